/*
 * Gives the PIN tests direct access to the shared PIN store through System V calls on
 * HSM_PIN_SHM_KEY and HSM_PIN_SEMAPHORE_KEY, treating the segment as 256-byte slots found at index
 * times slot_size. Each slot helper looks the objects up anew and detaches before returning, while
 * attached_store keeps a read-only attachment for its lifetime to stand for a process still using
 * the store. It also builds the refusal messages the callbacks are expected to record, and runs a
 * body in a forked child on a pseudo-terminal whose answer comes back through a pipe. The fixtures
 * make each test start and end with no store and read standard input from /dev/null.
 */
#include "tests/pin/pin_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hsm/hsm_pin.h"
#include "hsm/owners.h"

namespace pin_test {
namespace {

// Bytes per slot; write_slot creates 100 of them, 25600 bytes in all.
constexpr std::size_t slot_size = 256;

union semaphore_argument {
    int val;
    semid_ds *buf;
};

// Sets semaphore 0 of the set; false on any semctl failure.
bool set_value(int id, int value) {
    semaphore_argument argument{};
    argument.val = value;
    return semctl(id, 0, SETVAL, argument) == 0;
}

// Size 0 and flags 0 only look up an existing segment; shmat's failure value (void *)-1 becomes
// nullptr.
void *attach_segment(int flags) {
    int id = shmget(HSM_PIN_SHM_KEY, 0, 0);
    if (id == -1) return nullptr;
    void *memory = shmat(id, nullptr, flags);
    return memory == reinterpret_cast<void *>(-1) ? nullptr : memory;
}

// False when tcgetattr fails, so a closed or non-terminal descriptor reads as echo off.
bool echo_on(int fd) {
    termios settings{};
    return tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

// Everything readable from fd until it has been quiet for a moment.
std::string drain(int fd) {
    std::string text;
    char buffer[512];
    pollfd waiting{fd, POLLIN, 0};
    // Each round waits up to 200 ms, so reading stops at the first quiet 200 ms, at end of file or
    // on an error.
    while (poll(&waiting, 1, 200) == 1 && (waiting.revents & POLLIN)) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Returns only at end of file, that is once every write end of the pipe is closed.
std::string read_all(int fd) {
    std::string text;
    char buffer[512];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

std::optional<std::string> read_slot(unsigned int index) {
    void *memory = attach_segment(SHM_RDONLY);
    if (memory == nullptr) return std::nullopt;
    // strnlen caps the length at 256, so a slot with no terminator gives all 256 bytes.
    const char *slot = static_cast<const char *>(memory) + index * slot_size;
    std::string text(slot, strnlen(slot, slot_size));
    shmdt(memory);
    return text;
}

bool slot_is_zero(unsigned int index) {
    void *memory = attach_segment(SHM_RDONLY);
    // A missing segment gives false, the same as a slot with data.
    if (memory == nullptr) return false;
    const char *slot = static_cast<const char *>(memory) + index * slot_size;
    bool zero = std::all_of(slot, slot + slot_size, [](char c) { return c == '\0'; });
    shmdt(memory);
    return zero;
}

void write_slot(unsigned int index, const std::string &text) {
    ASSERT_LE(text.size(), slot_size);
    // Without IPC_EXCL an existing segment is reused whatever its size; a new one gets 25600 bytes
    // and mode 0660.
    ASSERT_NE(shmget(HSM_PIN_SHM_KEY, 100 * slot_size, IPC_CREAT | 0660), -1);
    void *memory = attach_segment(0);
    ASSERT_NE(memory, nullptr);
    char *slot = static_cast<char *>(memory) + index * slot_size;
    // Zeroing the whole slot first leaves no tail of a longer earlier text; text of 256 bytes then
    // fills it with no terminator.
    std::memset(slot, 0, slot_size);
    std::memcpy(slot, text.data(), text.size());
    shmdt(memory);
}

bool semaphore_exists() {
    // Zero semaphores and no flags only look up the set; nothing is created.
    return semget(HSM_PIN_SEMAPHORE_KEY, 0, 0) != -1;
}
bool segment_exists() {
    return shmget(HSM_PIN_SHM_KEY, 0, 0) != -1;
}

int semaphore_value() {
    int id = semget(HSM_PIN_SEMAPHORE_KEY, 0, 0);
    // kNoSemaphore is -1, the same value semctl returns on failure, so both read as no semaphore.
    return id == -1 ? kNoSemaphore : semctl(id, 0, GETVAL);
}

bool set_semaphore_value(int value) {
    int id = semget(HSM_PIN_SEMAPHORE_KEY, 0, 0);
    return id != -1 && set_value(id, value);
}

bool make_semaphore(int mode, int value) {
    // IPC_EXCL makes this fail when the set exists; the low bits of mode become its permissions.
    int id = semget(HSM_PIN_SEMAPHORE_KEY, 1, IPC_CREAT | IPC_EXCL | mode);
    return id != -1 && set_value(id, value);
}

bool make_segment(std::size_t size, int mode, const std::string &marker) {
    int id = shmget(HSM_PIN_SHM_KEY, size, IPC_CREAT | IPC_EXCL | mode);
    // The marker and its terminator must fit in the segment.
    if (id == -1 || marker.size() >= size) return false;
    void *memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void *>(-1)) return false;
    // Copies the marker with its terminator to the start, which is slot 0.
    std::memcpy(memory, marker.c_str(), marker.size() + 1);
    return shmdt(memory) == 0;
}

// IPC_STAT gives the real segment size, so all_zero covers segments of any size; any failure
// leaves the object unattached.
attached_store::attached_store() {
    int id = shmget(HSM_PIN_SHM_KEY, 0, 0);
    shmid_ds status{};
    if (id == -1 || shmctl(id, IPC_STAT, &status) != 0) return;
    void *memory = shmat(id, nullptr, SHM_RDONLY);
    if (memory == reinterpret_cast<void *>(-1)) return;
    memory_ = static_cast<const char *>(memory);
    size_ = status.shm_segsz;
}

attached_store::~attached_store() {
    if (memory_ != nullptr) shmdt(memory_);
}

std::string attached_store::first_slot() const {
    if (memory_ == nullptr) return "";
    // At most one slot is read, or the whole segment when it is shorter than 256 bytes.
    return std::string(memory_, strnlen(memory_, std::min(size_, slot_size)));
}

// False when not attached, so a missing segment never counts as wiped.
bool attached_store::all_zero() const {
    return memory_ != nullptr &&
           std::all_of(memory_, memory_ + size_, [](char c) { return c == '\0'; });
}

std::string take_error() {
    // hsm_get_error(nullptr) reads the global context's error; text_ptr releases it, and null maps
    // to "" for comparisons.
    keyport::text_ptr error(hsm_get_error(nullptr));
    return error == nullptr ? "" : error.get();
}

namespace {

// The numeric ID stands in when no account entry exists, and likewise for groups below.
std::string user_name(uid_t user) {
    const passwd *account = getpwuid(user);
    return account != nullptr ? account->pw_name : std::to_string(user);
}

std::string group_name(gid_t group) {
    const struct group *entry = getgrgid(group);
    return entry != nullptr ? entry->gr_name : std::to_string(group);
}

// size is appended after the mode; the semaphore message passes an empty one.
std::string refusal(const std::string &what, uid_t owner, uid_t creator, gid_t group,
                    const std::string &mode, const std::string &size) {
    return "Refusing the PIN store's " + what + ": owner " + user_name(owner) + ", creator " +
           user_name(creator) + ", group " + group_name(group) + ", mode " + mode + size +
           "; it must have mode 0660, the group of this process (" + group_name(getegid()) +
           "), and an owner and creator of this group or root";
}

}  // namespace

std::string refused_segment(uid_t owner, uid_t creator, gid_t group, const std::string &mode,
                            std::size_t size) {
    return "hsm_shm_open(): " + refusal("shared memory (key 0x564C4D4D)", owner, creator, group,
                                        mode, ", size " + std::to_string(size));
}

std::string refused_semaphore(uid_t owner, uid_t creator, gid_t group, const std::string &mode) {
    return "hsm_sem_open(): " +
           refusal("semaphore (key 0x564C4D53)", owner, creator, group, mode, "");
}

terminal_run run_on_terminal(const std::function<const char *()> &body, const std::string &input,
                             const std::function<void()> &while_typing) {
    terminal_run run;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return run;
    }
    // The new terminal must echo, or echo_off_while_typing would be true without the child doing
    // anything.
    EXPECT_TRUE(echo_on(slave)) << "a new terminal echoes";
    int answer[2];
    if (pipe(answer) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    // Flushing before fork keeps buffered output from being written by both processes.
    std::fflush(nullptr);
    pid_t child = fork();
    // The child makes the slave its terminal, answers "P" plus the PIN or "N", and leaves with
    // _exit so no exit handlers of the test process run in it.
    if (child == 0) {
        close(master);
        close(answer[0]);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        close(slave);
        const char *pin = body();
        std::string message = pin != nullptr ? std::string("P") + pin : std::string("N");
        ssize_t written = write(answer[1], message.data(), message.size());
        _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    // Closing the parent's write end lets read_all see end of file once the child's end closes.
    close(answer[1]);

    // Wait for the child to turn echo off before typing: what the terminal
    // receives while echo is on is echoed at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (echo_on(slave) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stays false if the deadline passed with echo still on.
    run.echo_off_while_typing = !echo_on(slave);
    if (while_typing) while_typing();
    // Bytes written to the master arrive as the child's input on the slave.
    EXPECT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));

    std::string message = read_all(answer[0]);
    close(answer[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Read after the child exited, so it shows whether echo was restored.
    run.echo_restored = echo_on(slave);
    // Taken after the child's exit, so prompts and anything echoed are all collected.
    run.output = drain(master);
    close(master);
    close(slave);
    // An empty message from a child that died before answering leaves pin as nullopt, as "N" does.
    if (!message.empty() && message[0] == 'P') run.pin = message.substr(1);
    return run;
}

void PinStoreTest::SetUp() {
    // Removes any store left by an earlier run before the test starts.
    ASSERT_EQ(hsm_logout_pin(), HSM_RC_OK);
    saved_stdin_ = dup(STDIN_FILENO);
    int null_input = open("/dev/null", O_RDONLY);
    ASSERT_NE(null_input, -1);
    // Standard input becomes /dev/null; the saved copy is restored in TearDown.
    dup2(null_input, STDIN_FILENO);
    close(null_input);
}

void PinStoreTest::TearDown() {
    // The library is closed before logout, and the checks then confirm that no semaphore or
    // segment remains.
    hsm_close();
    EXPECT_EQ(hsm_logout_pin(), HSM_RC_OK);
    EXPECT_FALSE(semaphore_exists());
    EXPECT_FALSE(segment_exists());
    if (saved_stdin_ != -1) {
        dup2(saved_stdin_, STDIN_FILENO);
        close(saved_stdin_);
    }
}

void PinStoreTest::open_empty_library() {
    // With no repositories hsm_open2 returns HSM_RC_NO_REPOSITORY; take_error then discards its
    // message so no error is pending.
    ASSERT_EQ(hsm_open2(nullptr, hsm_check_pin), HSM_RC_NO_REPOSITORY);
    take_error();
}

void PinRepositoryTest::SetUp() {
    // The base SetUp runs first, so the store is already gone when the token is made.
    PinStoreTest::SetUp();
    store_.init_token("pin-token", "1234");
    repository_.reset(
        hsm_repository_new("repo", vlm_test::softhsm_module(), "pin-token", nullptr, 1, 0, 0));
    ASSERT_NE(repository_, nullptr);
}

}  // namespace pin_test
