// Placeholder until the exercise program lands.
#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv) {
    int option;
    while ((option = getopt(argc, argv, "hgsdrc:")) != -1) {
        if (option == 'h') {
            std::fprintf(stderr, "usage: %s [-c config] [-gsdr]\n", argv[0]);
            return 0;
        }
    }
    std::fprintf(stderr, "usage: %s [-c config] [-gsdr]\n", argv[0]);
    return 1;
}
