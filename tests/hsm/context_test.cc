// Repositories, opening with PINs and callbacks, slots, context copies,
// checks and closing, on private SoftHSM tokens.
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/hsm/core_support.h"

namespace {

using namespace core_test;

// hsm_repository_new refuses a null name, module or token label but accepts a null PIN. It copies
// its strings: changing name[] afterwards leaves repository->name as "name". The last three
// arguments land in keep_public_key, extractable and backup_required, in that order.
TEST(RepositoryTest, NewCopiesAndRefusesMissingFields) {
    EXPECT_EQ(repository_ptr(hsm_repository_new(nullptr, "m", "l", "p", 1, 0, 0)), nullptr);
    EXPECT_EQ(repository_ptr(hsm_repository_new("n", nullptr, "l", "p", 1, 0, 0)), nullptr);
    EXPECT_EQ(repository_ptr(hsm_repository_new("n", "m", nullptr, "p", 1, 0, 0)), nullptr);

    char name[] = "name";
    hsm_repository *repository = hsm_repository_new(name, "module", "label", nullptr, 0, 1, 1);
    ASSERT_NE(repository, nullptr);
    name[0] = 'X';
    EXPECT_STREQ(repository->name, "name");
    EXPECT_STREQ(repository->module, "module");
    EXPECT_STREQ(repository->token_label, "label");
    EXPECT_EQ(repository->pin, nullptr);
    EXPECT_EQ(repository->keep_public_key, 0);
    EXPECT_EQ(repository->extractable, 1);
    EXPECT_EQ(repository->backup_required, 1);
    // The two entries chained through next let the single hsm_repository_free call below show it
    // releases the whole list. Freeing null does nothing.
    repository->next = hsm_repository_new("b", "m", "l", "pin", 1, 0, 0);
    repository->next->next = hsm_repository_new("c", "m", "l", "pin", 1, 0, 0);
    hsm_repository_free(repository);  // the whole list; the sanitizer build sees any leak
    hsm_repository_free(nullptr);
}

class ContextTest : public CoreTest {};

// With no list, hsm_open2 fails and records an error. take_error returns that error once, and a
// second take is empty. hsm_close runs before the next open.
TEST_F(ContextTest, OpenWithoutRepositories) {
    EXPECT_EQ(hsm_open2(nullptr, nullptr), HSM_RC_NO_REPOSITORY);
    EXPECT_EQ(take_error(nullptr), "hsm_open2(): No repositories found");
    EXPECT_EQ(take_error(nullptr), "");
    hsm_close();

    // Repositories lacking a field are skipped without a word.
    hsm_repository incomplete{};
    incomplete.name = const_cast<char *>("repo");
    incomplete.module = const_cast<char *>(vlm_test::softhsm_module());
    EXPECT_EQ(hsm_open2(&incomplete, nullptr), HSM_RC_NO_REPOSITORY);
}

// The walk stops at the first repository with neither a PIN nor a callback. hsm_open2 fails, yet
// _hsm_ctx exists with no sessions, so repo1 is never reached.
TEST_F(ContextTest, NoPinAndNoCallbackStopsTheWalk) {
    store_.init_token("one");
    store_.init_token("two");
    auto list = repositories({{"repo0", vlm_test::softhsm_module(), "one", nullptr},
                              {"repo1", vlm_test::softhsm_module(), "two"}});
    EXPECT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_FAILURE);
    EXPECT_EQ(take_error(), "hsm_open2(): No pin or callback function");
    ASSERT_NE(_hsm_ctx, nullptr);
    EXPECT_EQ(_hsm_ctx->session_total, 0u);
}

// open_tokens yields one session per label, in list order, named repo0 upward. A null repository
// name finds the first session. Unknown names fail and record an error naming them.
// hsm_token_attached on a null context gives 0.
TEST_F(ContextTest, SeveralTokensInOrder) {
    open_tokens({"alpha", "beta", "gamma"});
    ASSERT_EQ(_hsm_ctx->session_total, 3u);
    const char *names[] = {"repo0", "repo1", "repo2"};
    const char *labels[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(_hsm_ctx->sessions[i]->module->name, names[i]);
        EXPECT_STREQ(_hsm_ctx->sessions[i]->module->token_label, labels[i]);
        EXPECT_EQ(hsm_find_repository_session(_hsm_ctx, names[i]), _hsm_ctx->sessions[i]);
        EXPECT_EQ(hsm_token_attached(_hsm_ctx, names[i]), 1);
    }
    EXPECT_EQ(hsm_find_repository_session(_hsm_ctx, nullptr), _hsm_ctx->sessions[0]);
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);
    EXPECT_EQ(take_error(), "");

    EXPECT_EQ(hsm_token_attached(_hsm_ctx, "nope"), 0);
    EXPECT_EQ(take_error(), "hsm_token_attached(): Can't find repository: nope");
    EXPECT_EQ(hsm_find_repository_session(_hsm_ctx, "nope"), nullptr);
    EXPECT_EQ(take_error(), "hsm_find_repository_session(): Can't find repository: nope");
    EXPECT_EQ(hsm_token_attached(nullptr, "repo0"), 0);
}

// A wrong configured PIN ends the walk with HSM_RC_BAD_PIN, and no session is kept, not even for
// repo1.
TEST_F(ContextTest, WrongConfiguredPinEndsTheWalk) {
    store_.init_token("one");
    store_.init_token("two");
    auto list = repositories({{"repo0", vlm_test::softhsm_module(), "one", "9999"},
                              {"repo1", vlm_test::softhsm_module(), "two"}});
    EXPECT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_BAD_PIN);
    EXPECT_EQ(take_error(), "hsm_session_init(): Incorrect PIN for repository repo0");
    EXPECT_EQ(_hsm_ctx->session_total, 0u);
}

// repo0 opens, then repo1's label matches no token, so the walk stops there. The one session
// already opened stays, and repo2 is never tried.
TEST_F(ContextTest, SessionsBeforeAFailureStay) {
    store_.init_token("one");
    auto list = repositories({{"repo0", vlm_test::softhsm_module(), "one"},
                              {"repo1", vlm_test::softhsm_module(), "missing"},
                              {"repo2", vlm_test::softhsm_module(), "one"}});
    EXPECT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_FAILURE);
    EXPECT_EQ(take_error(), "hsm_get_slot_id(): could not find token with the name missing");
    EXPECT_EQ(_hsm_ctx->session_total, 1u);
}

// Labels are matched over 32 blank-padded bytes. "short" and "short " match the token "short", but
// "shor" does not. A label longer than 32 is cut, so full plus "-and-more" matches, while the
// first 31 characters of full do not.
TEST_F(ContextTest, LabelsArePaddedOrCutToThirtyTwoBytes) {
    const std::string full = "abcdefghijklmnopqrstuvwxyz012345";  // 32 characters
    store_.init_token(full);
    store_.init_token("short");
    struct test_case {
        std::string label;
        int result;
    } cases[] = {
        {full, HSM_RC_OK},
        {full + "-and-more", HSM_RC_OK},  // only the first 32 bytes count
        {"short", HSM_RC_OK},
        {"shor", HSM_RC_FAILURE},  // a prefix is not the label
        {"short ", HSM_RC_OK},     // the blank padding itself
        {full.substr(0, 31), HSM_RC_FAILURE},
    };
    for (const test_case &c : cases) {
        auto list = repositories({{"repo", vlm_test::softhsm_module(), c.label}});
        EXPECT_EQ(hsm_open2(list.get(), nullptr), c.result) << "'" << c.label << "'";
        // Closing between cases makes each open start with no context.
        hsm_close();
    }
}

// With two tokens labelled "twin", the session sits on the first matching slot in C_GetSlotList
// order. The loop finds that slot and counts both twins to prove two exist.
TEST_F(ContextTest, TheFirstOfTwoSlotsWithTheSameLabelWins) {
    store_.init_token("twin");
    store_.init_token("twin");
    auto list = repositories({{"repo", vlm_test::softhsm_module(), "twin"}});
    ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << take_error();

    const hsm_session *session = _hsm_ctx->sessions[0];
    CK_FUNCTION_LIST_PTR p11 = session->module->functions;
    CK_ULONG count = 0;
    // Standard PKCS#11 two-call pattern: the first call with a null list only fills count, and the
    // second fills the vector.
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    CK_SLOT_ID first = 0;
    int twins = 0;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info;
        ASSERT_EQ(p11->C_GetTokenInfo(slot, &info), CKR_OK);
        // The trailing blank in "twin " matches only the padded label, not a longer label that
        // starts with "twin".
        if (std::memcmp(info.label, "twin ", 5) == 0 && twins++ == 0) first = slot;
    }
    ASSERT_EQ(twins, 2);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(session->session, &info), CKR_OK);
    EXPECT_EQ(info.slotID, first);
}

// Each unloadable path fails with HSM_RC_MODULE_LOAD and an error naming the path and the reason.
// libc.so.6 loads but has no C_GetFunctionList. An empty path is refused before any load.
TEST_F(ContextTest, ModulesThatCannotBeLoadedSayWhy) {
    store_.init_token("one");
    const std::string text_file = store_.dir() + "/not-a-module.so";
    std::ofstream(text_file) << "this is no shared object\n";
    // dlopen would wait for ever on a FIFO; a folder is no module either.
    const std::string fifo = store_.dir() + "/module-fifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char *reason;
    } cases[] = {
        {store_.dir() + "/does-not-exist.so", "No such file or directory"},
        {text_file, "file too short"},  // dlerror's words
        {"no-such-module.so", "cannot open shared object file: No such file or directory"},
        {"libc.so.6", "no C_GetFunctionList in the module"},
        {"", "no module path"},
        {fifo, "not a regular file"},
        {store_.dir(), "not a regular file"},
    };
    for (const auto &c : cases) {
        auto list = repositories({{"repo", c.path, "one"}});
        EXPECT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_MODULE_LOAD) << c.path;
        EXPECT_EQ(take_error(),
                  "hsm_session_init(): PKCS#11 module load failed: " + c.path + ": " + c.reason);
        hsm_close();
    }
    // Called directly, a missing path is a load failure too.
    ASSERT_EQ(hsm_open2(nullptr, nullptr), HSM_RC_NO_REPOSITORY);
    take_error();
    // A null module path appears in the message as "(null)".
    EXPECT_EQ(hsm_attach("repo", "one", nullptr, "1234", nullptr), HSM_RC_MODULE_LOAD);
    EXPECT_EQ(take_error(),
              "hsm_session_init(): PKCS#11 module load failed: (null): no module path");
    // A null PIN fails without a word.
    EXPECT_EQ(hsm_attach("repo", "one", vlm_test::softhsm_module(), nullptr, nullptr),
              HSM_RC_FAILURE);
    EXPECT_EQ(take_error(), "");
}

// Without a prior hsm_open2, hsm_attach fails with HSM_RC_FAILURE, and hsm_check_context also
// reports failure.
TEST_F(ContextTest, AttachNeedsAnOpenLibrary) {
    store_.init_token("one");
    EXPECT_EQ(hsm_attach("repo", "one", vlm_test::softhsm_module(), "1234", nullptr),
              HSM_RC_FAILURE);
    EXPECT_EQ(hsm_check_context(), HSM_RC_FAILURE);
}

// hsm_create_context returns null before open and after close. While open, it gives a new context
// that shares modules, keycache and cache_lock with _hsm_ctx but has new session handles and error
// 0. Freeing the copy leaves the original passing hsm_check_context.
TEST_F(ContextTest, CopiesHaveSessionsOfTheirOwn) {
    EXPECT_EQ(context_ptr(hsm_create_context()), nullptr);
    open_tokens({"one", "two"});
    context_ptr copy(hsm_create_context());
    ASSERT_NE(copy, nullptr) << take_error();
    ASSERT_EQ(copy->session_total, 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(copy->sessions[i]->module, _hsm_ctx->sessions[i]->module);
        EXPECT_NE(copy->sessions[i]->session, _hsm_ctx->sessions[i]->session);
    }
    EXPECT_EQ(copy->keycache, _hsm_ctx->keycache);
    EXPECT_EQ(copy->cache_lock, _hsm_ctx->cache_lock);
    EXPECT_EQ(copy->error, 0);

    // The copy's sessions are logged in through the application's login.
    CK_SESSION_INFO info;
    ASSERT_EQ(
        copy->sessions[1]->module->functions->C_GetSessionInfo(copy->sessions[1]->session, &info),
        CKR_OK);
    // In PKCS#11, CKS_RW_USER_FUNCTIONS is a read-write session with the user logged in.
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    copy.reset();
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);

    hsm_close();
    EXPECT_EQ(context_ptr(hsm_create_context()), nullptr);
    hsm_close();  // closing twice is harmless
}

// Logging the session out directly through the module makes hsm_check_context fail with "Session
// not logged in".
TEST_F(ContextTest, CheckFindsALoggedOutSession) {
    open_tokens({"one"});
    const hsm_session *session = _hsm_ctx->sessions[0];
    ASSERT_EQ(session->module->functions->C_Logout(session->session), CKR_OK);
    EXPECT_EQ(hsm_check_context(), HSM_RC_FAILURE);
    EXPECT_EQ(take_error(), "hsm_check_context(): Session not logged in");
}

// hsm_close sets _hsm_ctx to null, and a later hsm_open2 builds a fresh working context.
TEST_F(ContextTest, ReopenAfterClose) {
    open_tokens({"one"});
    hsm_close();
    EXPECT_EQ(_hsm_ctx, nullptr);
    auto list = repositories({{"repo0", vlm_test::softhsm_module(), "one"}});
    ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << take_error();
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);
}

// The PIN callback protocol, driven by a scripted callback.
struct pin_script {
    // Arguments of one callback call, kept in call order for the checks.
    struct callback_call {
        unsigned index;
        std::string repository;
        unsigned mode;
    };
    std::vector<callback_call> calls;
    std::deque<std::string> answers;       // "": answer null
    // Each answer is copied into its own NUL-terminated buffer, so the library gets writable
    // memory the test can inspect afterwards.
    std::vector<std::vector<char>> given;  // buffers handed to the library
};
// Global because the callback is a plain function pointer with no user data. Each test points it
// at a local script and sets it back to null.
pin_script *script = nullptr;

// A PIN_STORE call returns null without using an answer. An empty queue or an empty answer also
// returns null.
char *scripted_pin(unsigned int index, const char *repository, unsigned int mode) {
    script->calls.push_back({index, repository, mode});
    if (mode == PIN_STORE) return nullptr;
    if (script->answers.empty()) return nullptr;
    std::string answer = script->answers.front();
    script->answers.pop_front();
    if (answer.empty()) return nullptr;
    script->given.emplace_back(answer.begin(), answer.end());
    script->given.back().push_back('\0');
    return script->given.back().data();
}

// The first ask uses PIN_ASK_FIRST and retries use PIN_ASK_AGAIN, with at most three asks. Success
// is followed by PIN_STORE. "three refusals" asks with "1", "2" and "3", never reaches "1234", and
// ends with HSM_RC_BAD_PIN. A null answer stops asking at once. An error is recorded only when a
// wrong PIN was tried, so "null at once" leaves none.
TEST_F(ContextTest, PinCallbackProtocol) {
    struct test_case {
        const char *name;
        std::vector<std::string> answers;
        int result;
        std::vector<unsigned> modes;
        const char *error;
    } cases[] = {
        {"right at once", {"1234"}, HSM_RC_OK, {PIN_ASK_FIRST, PIN_STORE}, ""},
        // The first refusal stays pending: first failure wins.
        {"right at the third try",
         {"1", "2", "1234"},
         HSM_RC_OK,
         {PIN_ASK_FIRST, PIN_ASK_AGAIN, PIN_ASK_AGAIN, PIN_STORE},
         "hsm_session_init(): Incorrect PIN for repository repo0"},
        {"three refusals",
         {"1", "2", "3", "1234"},
         HSM_RC_BAD_PIN,
         {PIN_ASK_FIRST, PIN_ASK_AGAIN, PIN_ASK_AGAIN},
         "hsm_session_init(): Incorrect PIN for repository repo0"},
        {"null at once", {""}, HSM_RC_BAD_PIN, {PIN_ASK_FIRST}, ""},
        {"null after a refusal",
         {"1", ""},
         HSM_RC_BAD_PIN,
         {PIN_ASK_FIRST, PIN_ASK_AGAIN},
         "hsm_session_init(): Incorrect PIN for repository repo0"},
    };
    store_.init_token("one");
    for (const test_case &c : cases) {
        SCOPED_TRACE(c.name);
        pin_script current;
        current.answers.assign(c.answers.begin(), c.answers.end());
        script = &current;
        auto list = repositories({{"repo0", vlm_test::softhsm_module(), "one", nullptr}});
        EXPECT_EQ(hsm_open2(list.get(), scripted_pin), c.result);
        EXPECT_EQ(take_error(), c.error);
        std::vector<unsigned> modes;
        for (const auto &call : current.calls) {
            modes.push_back(call.mode);
            EXPECT_EQ(call.index, 0u);
            EXPECT_EQ(call.repository, "repo0");
        }
        EXPECT_EQ(modes, c.modes);
        // Every buffer handed to the library must be all zeros once hsm_open2 returns.
        for (const auto &buffer : current.given) {
            for (char ch : buffer) EXPECT_EQ(ch, '\0') << "answer not wiped";
        }
        hsm_close();
        script = nullptr;
    }
}

// index is the session's position: repo0's calls carry 0 and repo1's carry 1, each PIN_ASK_FIRST
// followed by that session's own PIN_STORE.
TEST_F(ContextTest, CallbackIndexIsTheSessionPosition) {
    store_.init_token("one", "1234");
    store_.init_token("two", "1234");
    pin_script current;
    current.answers = {"1234", "1234"};
    script = &current;
    auto list = repositories({{"repo0", vlm_test::softhsm_module(), "one", nullptr},
                              {"repo1", vlm_test::softhsm_module(), "two", nullptr}});
    EXPECT_EQ(hsm_open2(list.get(), scripted_pin), HSM_RC_OK);
    ASSERT_EQ(current.calls.size(), 4u);
    const unsigned expected[][2] = {
        {0, PIN_ASK_FIRST}, {0, PIN_STORE}, {1, PIN_ASK_FIRST}, {1, PIN_STORE}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(current.calls[i].index, expected[i][0]);
        EXPECT_EQ(current.calls[i].mode, expected[i][1]);
    }
    script = nullptr;
}

// hsm_print_ctx prints the session count, then each session's addresses, module path, repository
// name, token label and handle. hsm_print_tokeninfo prints token info fields at their fixed
// PKCS#11 widths. Null arguments print nothing at all.
TEST_F(ContextTest, PrintersShowContextSessionsAndTokens) {
    open_tokens({"one", "two"});
    const hsm_session *s0 = _hsm_ctx->sessions[0];
    const hsm_session *s1 = _hsm_ctx->sessions[1];
    char expected[2048];
    std::snprintf(expected, sizeof expected,
                  "CTX Sessions: 2\n"
                  "\tSession at %p\n"
                  "\t\tmodule at %p (sym %p)\n\t\tmodule path: %s\n\t\trepository name: repo0\n"
                  "\t\ttoken label: one\n\t\tsess handle: %u\n"
                  "\tSession at %p\n"
                  "\t\tmodule at %p (sym %p)\n\t\tmodule path: %s\n\t\trepository name: repo1\n"
                  "\t\ttoken label: two\n\t\tsess handle: %u\n",
                  static_cast<const void *>(s0), static_cast<const void *>(s0->module),
                  static_cast<void *>(s0->module->functions), vlm_test::softhsm_module(),
                  static_cast<unsigned>(s0->session), static_cast<const void *>(s1),
                  static_cast<const void *>(s1->module), static_cast<void *>(s1->module->functions),
                  vlm_test::softhsm_module(), static_cast<unsigned>(s1->session));
    EXPECT_EQ(capture_stdout([] { hsm_print_ctx(_hsm_ctx); }), expected);

    std::string tokens;
    for (const hsm_session *s : {s0, s1}) {
        CK_SESSION_INFO session_info;
        ASSERT_EQ(s->module->functions->C_GetSessionInfo(s->session, &session_info), CKR_OK);
        CK_TOKEN_INFO info;
        ASSERT_EQ(s->module->functions->C_GetTokenInfo(session_info.slotID, &info), CKR_OK);
        // Takes exactly n bytes without stopping at a NUL, since PKCS#11 token info strings are
        // blank padded and not terminated.
        auto field = [](const CK_UTF8CHAR *bytes, size_t n) {
            return std::string(reinterpret_cast<const char *>(bytes), n);
        };
        if (!tokens.empty()) tokens += "\n";
        tokens += std::string("Repository: ") + s->module->name +
                  "\n\tModule:        " + vlm_test::softhsm_module() +
                  "\n\tSlot:          " + std::to_string(session_info.slotID) +
                  "\n\tToken Label:   " + field(info.label, 32) +
                  "\n\tManufacturer:  " + field(info.manufacturerID, 32) +
                  "\n\tModel:         " + field(info.model, 16) +
                  "\n\tSerial:        " + field(info.serialNumber, 16) + "\n";
    }
    EXPECT_EQ(capture_stdout([] { hsm_print_tokeninfo(_hsm_ctx); }), tokens);
    // "one" followed by 29 blanks fills the 32-byte label, showing the padding is printed as is.
    EXPECT_NE(tokens.find("Token Label:   one                             \n"), std::string::npos);
    EXPECT_EQ(capture_stdout([] {
                  hsm_print_ctx(nullptr);
                  hsm_print_session(nullptr);
                  hsm_print_tokeninfo(nullptr);
              }),
              "");
}

// The loop makes HSM_MAX_SESSIONS + 1 tokens. For a limit of 100 that is t0 through t100, so repo0
// to repo99 open, the 101st is refused with the error below, and the context stays usable.
TEST_F(ContextTest, AFullContextRefusesTheHundredAndFirstSession) {
    std::vector<repository_spec> repos;
    for (int i = 0; i <= HSM_MAX_SESSIONS; i++) {
        const std::string label = "t" + std::to_string(i);
        store_.init_token(label);
        repos.push_back({"repo" + std::to_string(i), vlm_test::softhsm_module(), label});
    }
    auto list = repositories(repos);
    EXPECT_EQ(hsm_open2(list.get(), nullptr), 1);
    EXPECT_EQ(take_error(), "hsm_session_init(): Too many sessions (at most 100)");
    ASSERT_EQ(_hsm_ctx->session_total, static_cast<uint64_t>(HSM_MAX_SESSIONS));
    EXPECT_STREQ(_hsm_ctx->sessions[HSM_MAX_SESSIONS - 1]->module->name, "repo99");
    EXPECT_EQ(hsm_check_context(), HSM_RC_OK);
}

}  // namespace
