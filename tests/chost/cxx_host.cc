// A C++ host that includes the public header before the standard library,
// as hosts do. ldns, which the header reaches, defines bool as a macro
// unless stdbool.h came first, and libstdc++ then fails to compile under
// clang: this file must compile as it is.
#include "hsm/keyport.h"

#include <string>
#include <vector>

int main() {
    std::vector<std::string> repositories{"default"};
    return repositories.front().size() == 7 ? 0 : 1;
}
