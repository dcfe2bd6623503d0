// A PIN store made by another user: the callbacks neither read nor write
// it, and hsm_logout_pin removes it without touching its slots. Each case
// runs in a child with a private System V IPC namespace (which needs root),
// where a grandchild makes the store as the user "nobody"; the machine's
// own store stays untouched.
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hsm/hsm_pin.h"
#include "tests/pin/pin_test_support.h"

namespace {

using pin_test::PinStoreTest;
using pin_test::take_error;

constexpr uid_t kRoot = 0;
const std::string kMarker = "planted-pin";

struct stranger {
    uid_t user;
    gid_t group;
};

// The user "nobody" and its own group, which root is no member of.
stranger nobody() {
    const passwd *account = getpwnam("nobody");
    return account != nullptr ? stranger{account->pw_uid, account->pw_gid} : stranger{65534, 65534};
}

// Runs `body` in a child with a private IPC namespace; its failures are
// reported through its exit status.
void in_private_ipc(const std::function<void()> &body) {
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (unshare(CLONE_NEWIPC) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWIPC) needs root";
        } else {
            body();
        }
        std::fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed (see above)";
}

// Runs `make` in a grandchild as `user` of `group`; whether it succeeded.
bool as_user(uid_t user, gid_t group, const std::function<bool()> &make) {
    pid_t child = fork();
    if (child == -1) return false;
    if (child == 0) {
        const bool made =
            setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(user) == 0 && make();
        _exit(made ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool nobodys_segment(gid_t group, int mode) {
    return as_user(nobody().user, group,
                   [&] { return pin_test::make_segment(25600, mode, kMarker); });
}

bool nobodys_semaphore(gid_t group, int mode) {
    return as_user(nobody().user, group, [&] { return pin_test::make_semaphore(mode, 1); });
}

bool our_segment() {
    return pin_test::make_segment(25600, 0660, kMarker);
}

// Hands the segment or the semaphore to `owner`, leaving its creator.
bool give_segment(uid_t owner) {
    shmid_ds status{};
    int id = shmget(HSM_PIN_SHM_KEY, 0, 0);
    if (id == -1 || shmctl(id, IPC_STAT, &status) != 0) return false;
    status.shm_perm.uid = owner;
    return shmctl(id, IPC_SET, &status) == 0;
}

bool give_semaphore(uid_t owner) {
    union {
        int val;
        semid_ds *buf;
    } argument{};
    semid_ds status{};
    argument.buf = &status;
    int id = semget(HSM_PIN_SEMAPHORE_KEY, 0, 0);
    if (id == -1 || semctl(id, 0, IPC_STAT, argument) != 0) return false;
    status.sem_perm.uid = owner;
    return semctl(id, 0, IPC_SET, argument) == 0;
}

TEST_F(PinStoreTest, AnotherUsersStoreIsNeitherReadNorWritten) {
    const stranger other = nobody();
    const gid_t our_group = getegid();
    ASSERT_EQ(geteuid(), kRoot) << "a private IPC namespace needs root";
    ASSERT_NE(other.group, our_group);
    struct test_case {
        const char *what;
        std::function<bool()> make;
        std::string message;
        bool segment_ours;  // so hsm_logout_pin wipes it
    };
    const test_case cases[] = {
        {"segment for everyone in our group", [&] { return nobodys_segment(our_group, 0666); },
         pin_test::refused_segment(other.user, other.user, our_group, "0666", 25600), false},
        {"segment in our group, made by a stranger",
         [&] { return nobodys_segment(our_group, 0660); },
         pin_test::refused_segment(other.user, other.user, our_group, "0660", 25600), false},
        {"segment made by a stranger, handed to root",
         [&] { return nobodys_segment(our_group, 0660) && give_segment(kRoot); },
         pin_test::refused_segment(kRoot, other.user, our_group, "0660", 25600), false},
        {"segment of the stranger's group", [&] { return nobodys_segment(other.group, 0660); },
         pin_test::refused_segment(other.user, other.user, other.group, "0660", 25600), false},
        {"semaphore for everyone in our group",
         [&] { return our_segment() && nobodys_semaphore(our_group, 0666); },
         pin_test::refused_semaphore(other.user, other.user, our_group, "0666"), true},
        {"semaphore of ours, handed to a stranger",
         [&] {
             return our_segment() && pin_test::make_semaphore(0660, 1) &&
                    give_semaphore(other.user);
         },
         pin_test::refused_semaphore(other.user, kRoot, our_group, "0660"), true},
    };
    // Reading (ASK_FIRST), wiping (ASK_AGAIN) and writing (PIN_STORE).
    struct call {
        hsm_pin_callback callback;
        unsigned int mode;
    };
    const call calls[] = {
        {hsm_check_pin, PIN_ASK_FIRST},     {hsm_check_pin, PIN_ASK_AGAIN},
        {hsm_prompt_pin, PIN_ASK_FIRST},    {hsm_prompt_pin, PIN_ASK_AGAIN},
        {hsm_prompt_pin, PIN_STORE},        {hsm_prompt_pin_stderr, PIN_ASK_FIRST},
        {hsm_prompt_pin_stderr, PIN_STORE},
    };
    open_empty_library();
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        in_private_ipc([&] {
            ASSERT_TRUE(c.make());
            for (const call &each : calls) {
                SCOPED_TRACE(each.mode);
                const char *pin = each.callback(0, "repo", each.mode);
                EXPECT_EQ(pin, nullptr) << (pin != nullptr ? pin : "");
                EXPECT_EQ(take_error(), c.message);
            }
            pin_test::attached_store still_attached;
            ASSERT_TRUE(still_attached.attached());
            EXPECT_EQ(still_attached.first_slot(), kMarker);
            EXPECT_EQ(pin_test::semaphore_value(), 1);
            EXPECT_EQ(hsm_logout_pin(), HSM_RC_OK);
            EXPECT_FALSE(pin_test::semaphore_exists());
            EXPECT_FALSE(pin_test::segment_exists());
            EXPECT_EQ(still_attached.all_zero(), c.segment_ours);
        });
    }
}

TEST_F(PinStoreTest, AStoreMadeByAnotherMemberOfTheGroupServesItsPin) {
    // Whoever of the group logged in first made the store.
    const stranger member = nobody();
    open_empty_library();
    in_private_ipc([&] {
        ASSERT_EQ(setegid(member.group), 0);
        ASSERT_TRUE(nobodys_semaphore(member.group, 0660));
        ASSERT_TRUE(nobodys_segment(member.group, 0660));
        for (hsm_pin_callback callback : {hsm_check_pin, hsm_prompt_pin, hsm_prompt_pin_stderr}) {
            const char *pin = callback(0, "repo", PIN_ASK_FIRST);
            ASSERT_NE(pin, nullptr) << take_error();
            EXPECT_EQ(pin, kMarker);
        }
        EXPECT_EQ(pin_test::semaphore_value(), 1);
    });
}

}  // namespace
