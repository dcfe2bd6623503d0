// The shared PIN store as both callbacks and hsm_logout_pin see it.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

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

union semaphore_argument {
    int val;
    semid_ds *buf;
};

const hsm_pin_callback callbacks[] = {hsm_check_pin, hsm_prompt_pin};

const std::string no_pin =
    "hsm_check_pin(): No PIN in shared memory. Please login with \"vlm-hsmutil login\"";

TEST_F(PinStoreTest, BadRequestsGiveNullWithoutTouchingTheStore) {
    struct test_case {
        unsigned int index;
        const char *repository;
        unsigned int mode;
    };
    const test_case cases[] = {
        {100, "repo", PIN_ASK_FIRST},
        {100, "repo", PIN_STORE},
        {4000000000u, "repo", PIN_ASK_AGAIN},
        {0, nullptr, PIN_ASK_FIRST},
        {0, "repo", 3},
        {0, "repo", 0xFFFFFFFFu},
    };
    for (hsm_pin_callback callback : callbacks) {
        for (const test_case &c : cases) {
            EXPECT_EQ(callback(c.index, c.repository, c.mode), nullptr)
                << c.index << " " << (c.repository != nullptr ? c.repository : "(null)") << " "
                << c.mode;
        }
    }
    // PIN_STORE of the unattended callback has nothing to keep.
    const char *empty = hsm_check_pin(5, "repo", PIN_STORE);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    EXPECT_FALSE(pin_test::semaphore_exists());
    EXPECT_FALSE(pin_test::segment_exists());
}

TEST_F(PinStoreTest, CheckPinReadsAndWipesSlots) {
    open_empty_library();
    write_slot(3, "4321");
    write_slot(99, std::string(256, 'z'));  // a careless tool left no terminator

    const char *pin = hsm_check_pin(3, "repo", PIN_ASK_FIRST);
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, "4321");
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
    EXPECT_TRUE(pin_test::slot_is_zero(3));
    EXPECT_EQ(hsm_check_pin(3, "repo", PIN_ASK_FIRST), nullptr);
    EXPECT_EQ(take_error(), no_pin);

    // Every call left the store unlocked.
    EXPECT_EQ(pin_test::semaphore_value(), 1);
}

TEST_F(PinStoreTest, PromptTakesAStoredPinWithoutAsking) {
    write_slot(0, "stored");
    const char *pin = hsm_prompt_pin(0, "repo", PIN_ASK_FIRST);
    ASSERT_NE(pin, nullptr);
    EXPECT_STREQ(pin, "stored");
    EXPECT_EQ(pin_test::semaphore_value(), 1);
}

TEST_F(PinStoreTest, ConflictingStoreMakesBothCallbacksGiveNull) {
    const std::string bad_size =
        "hsm_shm_open(): Bad memory size, please read Getting Help/Troubleshooting on Velmora "
        "Wiki about this.";
    const std::string bad_memory =
        "hsm_shm_open(): Bad permissions on the shared memory, please read Getting "
        "Help/Troubleshooting on Velmora Wiki about this.";
    const std::string bad_semaphore =
        "hsm_sem_open(): Bad permissions on the semaphore, please read Getting "
        "Help/Troubleshooting on Velmora Wiki about this.";
    const gid_t other_group = getegid() + 1;

    auto segment = [](size_t size, int mode) {
        int id = shmget(HSM_PIN_SHM_KEY, size, IPC_CREAT | IPC_EXCL | mode);
        ASSERT_NE(id, -1);
    };
    auto segment_group = [&](gid_t group) {
        int id = shmget(HSM_PIN_SHM_KEY, 25600, IPC_CREAT | IPC_EXCL | 0660);
        ASSERT_NE(id, -1);
        shmid_ds status{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &status), 0);
        status.shm_perm.gid = group;
        ASSERT_EQ(shmctl(id, IPC_SET, &status), 0) << "changing the group needs root";
    };
    auto semaphore_group = [&](gid_t group) {
        int id = semget(HSM_PIN_SEMAPHORE_KEY, 1, IPC_CREAT | IPC_EXCL | 0660);
        ASSERT_NE(id, -1);
        semaphore_argument argument{};
        argument.val = 1;
        ASSERT_EQ(semctl(id, 0, SETVAL, argument), 0);
        semid_ds status{};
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
    const test_case cases[] = {
        {"smaller segment", [&] { segment(100, 0660); }, bad_size},
        {"larger segment", [&] { segment(30000, 0660); }, bad_size},
        {"segment without group write", [&] { segment(25600, 0640); }, bad_memory},
        {"segment of another group", [&] { segment_group(other_group); }, bad_memory},
        {"semaphore of another group", [&] { semaphore_group(other_group); }, bad_semaphore},
    };
    open_empty_library();
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (hsm_pin_callback callback : callbacks) {
            ASSERT_EQ(hsm_logout_pin(), HSM_RC_OK);
            c.make();
            EXPECT_EQ(callback(0, "repo", PIN_ASK_FIRST), nullptr);
            EXPECT_EQ(take_error(), c.message);
            // A failure after the lock gives it back.
            if (c.message != bad_semaphore) {
                EXPECT_EQ(pin_test::semaphore_value(), 1);
            }
        }
    }
}

TEST_F(PinStoreTest, LogoutRemovesTheStoreAndToleratesItsAbsence) {
    EXPECT_EQ(hsm_logout_pin(), HSM_RC_OK);  // nothing there
    write_slot(1, "1234");
    EXPECT_EQ(hsm_check_pin(1, "repo", PIN_ASK_FIRST) != nullptr, true);
    ASSERT_TRUE(pin_test::semaphore_exists());
    EXPECT_EQ(hsm_logout_pin(), HSM_RC_OK);
    EXPECT_FALSE(pin_test::semaphore_exists());
    EXPECT_FALSE(pin_test::segment_exists());
    // A new store starts empty.
    EXPECT_EQ(hsm_check_pin(1, "repo", PIN_ASK_FIRST), nullptr);
    EXPECT_EQ(read_slot(1), "");
}

}  // namespace
