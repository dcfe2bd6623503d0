// The shared PIN store as both callbacks and hsm_logout_pin see it.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "hsm/hsm_pin.h"
#include "tests/pin/pin_test_support.h"

namespace {

using pin_test::PinStoreTest;
using pin_test::read_slot;
using pin_test::take_error;
using pin_test::write_slot;

// Fourth argument of semctl, which programs must define themselves: val carries the value for
// SETVAL, buf the status for IPC_STAT and IPC_SET.
union semaphore_argument {
    int val;
    semid_ds *buf;
};

// The unattended callback and both prompting ones; the refusal cases below expect all three to
// fail with the same message.
const hsm_pin_callback callbacks[] = {hsm_check_pin, hsm_prompt_pin, hsm_prompt_pin_stderr};

// What hsm_check_pin records for an empty slot, checked after several calls below.
const std::string no_pin =
    "hsm_check_pin(): No PIN in shared memory. Please login with \"vlm-hsmutil login\"";

// A bad request must return null before any store object is made, which the absence checks at the
// end confirm.
TEST_F(PinStoreTest, BadRequestsGiveNullWithoutTouchingTheStore) {
    struct test_case {
        unsigned int index;
        const char *repository;
        unsigned int mode;
    };
    // The store holds 100 slots of 256 bytes (25600 bytes), so indices 100 and 4000000000 lie past
    // its end; the null repository and modes 3 and 0xFFFFFFFF are rejected too.
    const test_case cases[] = {
        {100, "repo", PIN_ASK_FIRST},
        {100, "repo", PIN_STORE},
        {4000000000u, "repo", PIN_ASK_AGAIN},
        {0, nullptr, PIN_ASK_FIRST},
        {0, "repo", 3},
        {0, "repo", 0xFFFFFFFFu},
    };
    // Every callback meets every case; the stream output names the failing case.
    for (hsm_pin_callback callback : callbacks) {
        for (const test_case &c : cases) {
            EXPECT_EQ(callback(c.index, c.repository, c.mode), nullptr)
                << c.index << " " << (c.repository != nullptr ? c.repository : "(null)") << " "
                << c.mode;
        }
    }
    // PIN_STORE of the unattended callback has nothing to keep.
    const char *empty = hsm_check_pin(5, "repo", PIN_STORE);
    // Unlike the cases above, this request succeeds with an empty, non-null string.
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    // Even the successful PIN_STORE call made neither a semaphore nor a segment.
    EXPECT_FALSE(pin_test::semaphore_exists());
    EXPECT_FALSE(pin_test::segment_exists());
}

// Slots are written as the login tool would write them, then read and refused through
// hsm_check_pin.
TEST_F(PinStoreTest, CheckPinReadsAndWipesSlots) {
    open_empty_library();
    write_slot(3, "4321");
    write_slot(99, std::string(256, 'z'));  // a careless tool left no terminator

    const char *pin = hsm_check_pin(3, "repo", PIN_ASK_FIRST);
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, "4321");
    // The 256 unterminated bytes come back as 255 characters, so the returned PIN is always
    // terminated within the slot.
    pin = hsm_check_pin(99, "repo", PIN_ASK_FIRST);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(std::string(pin), std::string(255, 'z'));
    EXPECT_EQ(take_error(), "");

    // Empty slots, whatever the mode.
    EXPECT_EQ(hsm_check_pin(4, "repo", PIN_ASK_FIRST), nullptr);
    EXPECT_EQ(take_error(), no_pin);
    EXPECT_EQ(hsm_check_pin(4, "repo", PIN_ASK_AGAIN), nullptr);
    EXPECT_EQ(take_error(), no_pin);

    // A refused PIN is removed from the store.
    EXPECT_EQ(hsm_check_pin(3, "repo", PIN_ASK_AGAIN), nullptr);
    EXPECT_EQ(take_error(),
              "hsm_check_pin(): Removed bad PIN in shared memory. Please login again with "
              "\"vlm-hsmutil login\"");
    // slot_is_zero checks all 256 bytes, so a partial wipe would fail here.
    EXPECT_TRUE(pin_test::slot_is_zero(3));
    // After the removal the slot reads as empty, with the plain no-PIN message rather than the
    // removal one.
    EXPECT_EQ(hsm_check_pin(3, "repo", PIN_ASK_FIRST), nullptr);
    EXPECT_EQ(take_error(), no_pin);

    // Every call left the store unlocked.
    EXPECT_EQ(pin_test::semaphore_value(), 1);
}

// Standard input is /dev/null from SetUp, so if the prompt were reached it would read nothing
// rather than wait.
TEST_F(PinStoreTest, PromptTakesAStoredPinWithoutAsking) {
    write_slot(0, "stored");
    const char *pin = hsm_prompt_pin(0, "repo", PIN_ASK_FIRST);
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, "stored");
    EXPECT_EQ(pin_test::semaphore_value(), 1);
}

// Each case builds one wrongly made store, then expects every callback to return null with that
// case's message.
TEST_F(PinStoreTest, ConflictingStoreMakesEveryCallbackGiveNull) {
    // 25600 is 100 slots of 256 bytes; a segment of 100 or 30000 bytes is reported with its actual
    // size.
    auto bad_size = [](size_t size) {
        return "hsm_shm_open(): Bad memory size of the PIN store's shared memory (key "
               "0x564C4D4D): " +
               std::to_string(size) +
               " bytes instead of 25600, please read Getting Help/Troubleshooting on Velmora "
               "Wiki about this.";
    };
    // The test process creates every object here, so it is both owner and creator in the expected
    // messages.
    const uid_t us = geteuid();
    const gid_t our_group = getegid();
    // A group other than ours; giving an object to it needs root, as the IPC_SET assertions say.
    const gid_t other_group = our_group + 1;
    auto bad_memory = [&](const std::string &mode, gid_t group) {
        return pin_test::refused_segment(us, us, group, mode, 25600);
    };
    auto bad_semaphore = [&](const std::string &mode, gid_t group) {
        return pin_test::refused_semaphore(us, us, group, mode);
    };

    // IPC_EXCL makes creation fail if a previous case's object were still there; the logout before
    // each make removes it.
    auto segment = [](size_t size, int mode) {
        int id = shmget(HSM_PIN_SHM_KEY, size, IPC_CREAT | IPC_EXCL | mode);
        ASSERT_NE(id, -1);
    };
    auto semaphore = [](int mode) { ASSERT_TRUE(pin_test::make_semaphore(mode, 1)); };
    // Created valid in size and mode, then only its group is changed, so the group is the single
    // reason for refusal.
    auto segment_group = [&](gid_t group) {
        int id = shmget(HSM_PIN_SHM_KEY, 25600, IPC_CREAT | IPC_EXCL | 0660);
        ASSERT_NE(id, -1);
        shmid_ds status{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &status), 0);
        status.shm_perm.gid = group;
        ASSERT_EQ(shmctl(id, IPC_SET, &status), 0) << "changing the group needs root";
    };
    // The value is set to 1 before the group change, so a refusal cannot come from a taken
    // semaphore.
    auto semaphore_group = [&](gid_t group) {
        int id = semget(HSM_PIN_SEMAPHORE_KEY, 1, IPC_CREAT | IPC_EXCL | 0660);
        ASSERT_NE(id, -1);
        // The same union first carries the value for SETVAL, then points at the status buffer.
        semaphore_argument argument{};
        argument.val = 1;
        ASSERT_EQ(semctl(id, 0, SETVAL, argument), 0);
        semid_ds status{};
        // IPC_STAT fills status through buf, and IPC_SET reads the changed gid back from the same
        // buffer.
        argument.buf = &status;
        ASSERT_EQ(semctl(id, 0, IPC_STAT, argument), 0);
        status.sem_perm.gid = group;
        ASSERT_EQ(semctl(id, 0, IPC_SET, argument), 0) << "changing the group needs root";
    };
    struct test_case {
        const char *what;
        std::function<void()> make;
        std::string message;
    };
    // Our own store made wrongly; another user's is in pin_foreign_test.cc.
    const test_case cases[] = {
        {"smaller segment", [&] { segment(100, 0660); }, bad_size(100)},
        {"larger segment", [&] { segment(30000, 0660); }, bad_size(30000)},
        {"segment without group write", [&] { segment(25600, 0640); },
         bad_memory("0640", our_group)},
        {"segment only for its owner", [&] { segment(25600, 0600); },
         bad_memory("0600", our_group)},
        {"segment others may read", [&] { segment(25600, 0664); }, bad_memory("0664", our_group)},
        {"segment of another group", [&] { segment_group(other_group); },
         bad_memory("0660", other_group)},
        {"semaphore of another group", [&] { semaphore_group(other_group); },
         bad_semaphore("0660", other_group)},
        {"semaphore only for its owner", [&] { semaphore(0600); },
         bad_semaphore("0600", our_group)},
        {"semaphore for everyone", [&] { semaphore(0666); }, bad_semaphore("0666", our_group)},
    };
    // The global context must exist for the callbacks' messages to be recorded.
    open_empty_library();
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (hsm_pin_callback callback : callbacks) {
            // Logging out first clears the previous pass's objects so that make() can create its
            // own.
            ASSERT_EQ(hsm_logout_pin(), HSM_RC_OK);
            c.make();
            EXPECT_EQ(callback(0, "repo", PIN_ASK_FIRST), nullptr);
            EXPECT_EQ(take_error(), c.message);
            // A failure after the lock gives it back; a refused semaphore
            // is never taken.
            EXPECT_EQ(pin_test::semaphore_value(), 1);
        }
    }
}

// A semaphore made with value 0 stands for one held by another process; hsm_check_pin gives up
// after the 5 seconds in kSemaphoreTimeout.
TEST_F(PinStoreTest, ASemaphoreLeftTakenEndsTheWaitWithAMessage) {
    open_empty_library();
    write_slot(0, "stored");
    ASSERT_TRUE(pin_test::make_semaphore(0660, 0));
    EXPECT_EQ(hsm_check_pin(0, "repo", PIN_ASK_FIRST), nullptr);
    EXPECT_EQ(take_error(), pin_test::kSemaphoreTimeout);
    // Not ours to give back.
    EXPECT_EQ(pin_test::semaphore_value(), 0);
    // Frees it again before TearDown logs out and checks that nothing remains.
    ASSERT_TRUE(pin_test::set_semaphore_value(1));
}

TEST_F(PinStoreTest, LogoutRemovesTheStoreAndToleratesItsAbsence) {
    // With no store at all, logout still reports success.
    EXPECT_EQ(hsm_logout_pin(), HSM_RC_OK);  // nothing there
    write_slot(1, "1234");
    write_slot(99, std::string(256, 'z'));
    // write_slot makes only the segment; this call is what creates the semaphore, as the next
    // assertion shows.
    EXPECT_EQ(hsm_check_pin(1, "repo", PIN_ASK_FIRST) != nullptr, true);
    ASSERT_TRUE(pin_test::semaphore_exists());
    {
        // A process still using the store keeps the segment after its
        // removal: the PINs must be gone from it all the same.
        pin_test::attached_store still_attached;
        ASSERT_TRUE(still_attached.attached());
        EXPECT_EQ(hsm_logout_pin(), HSM_RC_OK);
        // all_zero covers the whole segment, so both slot 1 and slot 99 must have been cleared.
        EXPECT_TRUE(still_attached.all_zero());
    }
    EXPECT_FALSE(pin_test::semaphore_exists());
    EXPECT_FALSE(pin_test::segment_exists());
    // Without its semaphore (the login tool made only the segment so far).
    write_slot(2, "5678");
    ASSERT_FALSE(pin_test::semaphore_exists());
    {
        pin_test::attached_store still_attached;
        EXPECT_EQ(hsm_logout_pin(), HSM_RC_OK);
        EXPECT_TRUE(still_attached.all_zero());
    }
    // Logout removed the segment even though it never found a semaphore.
    EXPECT_FALSE(pin_test::segment_exists());
    // A new store starts empty.
    EXPECT_EQ(hsm_check_pin(1, "repo", PIN_ASK_FIRST), nullptr);
    EXPECT_EQ(read_slot(1), "");
}

}  // namespace
