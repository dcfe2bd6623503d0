// Test-side handle on our test PKCS#11 module (see p11shim.h for what each
// control does and for the GOST emulation, summarised here):
//   - CKM_GOSTR3410_KEY_PAIR_GEN makes an EC P-256 pair on SoftHSM, keeping
//     the caller's CKA_ID, CKA_LABEL and the rest; both objects then read
//     CKA_KEY_TYPE = CKK_GOSTR3410, and the public one's CKA_VALUE is the
//     64 bytes X || Y of the point.
//   - CKM_GOSTR3411 is SHA-256 (32 bytes); CKM_GOSTR3410 is ECDSA over the
//     given data, so a signature (r || s) verifies as ECDSA P-256 with X || Y.
//
// Usage:
//   vlm_test::p11shim_client shim;                     // module of VLM_P11SHIM
//   shim.fail("C_Login", CKR_DEVICE_ERROR);            // next C_Login fails
//   shim.fail("C_FindObjects", CKR_GENERAL_ERROR, 0);  // every call fails
//   ... repositories with module vlm_test::p11shim_module() ...
//   EXPECT_EQ(shim.calls("C_Sign"), 1u);
//
// The handle dlopens the same path the library loads, so both reach the one
// instance of the module; holding it also keeps the module (and its control
// state) loaded across hsm_close. The constructor resets the state, so each
// test starts clean.
//
// A program the test runs as a child is steered by a script instead (see
// p11shim.h for the directives):
//   vlm_test::p11shim_script script(dir.file("script"),
//                                   {"count " + dir.file("calls"), "kill * 7"});
//   ... run keyportctl: it is killed at its seventh PKCS#11 call ...
//   auto calls = vlm_test::p11shim_counted_calls(dir.file("calls"));
//   EXPECT_EQ(calls["*"], 7u);
#ifndef VLM_TESTS_P11SHIM_CLIENT_H
#define VLM_TESTS_P11SHIM_CLIENT_H

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/owned.h"
#include "tests/p11shim/p11shim.h"

namespace vlm_test {

class p11shim_client {
  public:
    // Path: the argument, else $VLM_P11SHIM, else the path known at build
    // time.
    explicit p11shim_client(const char *path = nullptr)
        : path_(choose_path(path)), library_(dlopen(path_.c_str(), RTLD_NOW)) {
        if (library_ == nullptr) throw std::runtime_error("cannot load p11shim: " + path_);
        bind_all();
        reset_();
    }
    // The module is unloaded after the reset.
    ~p11shim_client() { reset_(); }
    p11shim_client(const p11shim_client &) = delete;
    p11shim_client &operator=(const p11shim_client &) = delete;

    // Path to give a repository as its module.
    const std::string &path() const { return path_; }

    // The nth call of `function` from now on fails with rv (1: the next
    // one; 0: every one). Throws for a name that is no PKCS#11 function.
    void fail(const std::string &function, CK_RV rv, unsigned long nth = 1) {
        check(fail_(function.c_str(), rv, nth), function);
    }
    // As fail(), but SoftHSM makes the call first and only its result is
    // replaced (see p11shim_fail_after).
    void fail_after(const std::string &function, CK_RV rv, unsigned long nth = 1) {
        check(fail_after_(function.c_str(), rv, nth), function);
    }
    // The length read of `type` reports `length`.
    void attribute_length(CK_ATTRIBUTE_TYPE type, unsigned long length) {
        check(attribute_length_(type, length), "attribute_length");
    }
    // C_GetSlotList without a list reports `count` slots.
    void slot_count(unsigned long count) { check(slot_count_(count), "slot_count"); }
    // Every object (or only objects of `object_class`) reads `value` for
    // attribute `type`.
    void set_attribute(CK_ATTRIBUTE_TYPE type, const std::vector<CK_BYTE> &value) {
        check(set_attribute_(type, value.data(), value.size(), 0, 0), "set_attribute");
    }
    void set_attribute(CK_ATTRIBUTE_TYPE type, const std::vector<CK_BYTE> &value,
                       CK_OBJECT_CLASS object_class) {
        check(set_attribute_(type, value.data(), value.size(), 1, object_class), "set_attribute");
    }
    // The value read of `type` reports `length` instead of the true length.
    void second_length(CK_ATTRIBUTE_TYPE type, unsigned long length) {
        check(second_length_(type, length), "second_length");
    }
    // Initialised tokens (only those labelled real_label, if given) report
    // `label`: its first 32 bytes, blank-padded.
    void token_label(const std::string &label) { token_label_(nullptr, label.c_str()); }
    void token_label(const std::string &label, const std::string &real_label) {
        token_label_(real_label.c_str(), label.c_str());
    }
    unsigned long calls(const std::string &function) const {
        unsigned long n = calls_(function.c_str());
        if (n == static_cast<unsigned long>(P11SHIM_REFUSED)) {
            throw std::invalid_argument("no PKCS#11 function " + function);
        }
        return n;
    }
    void reset() { reset_(); }

    // CK_UNAVAILABLE_INFORMATION until the first C_SignInit / C_DigestInit.
    CK_MECHANISM_TYPE last_sign_mechanism() const { return last_sign_mechanism_(); }
    CK_MECHANISM_TYPE last_digest_mechanism() const { return last_digest_mechanism_(); }
    std::vector<CK_BYTE> last_sign_data() const { return data_of(last_sign_data_); }
    std::vector<CK_BYTE> last_digest_data() const { return data_of(last_digest_data_); }

  private:
    static std::string choose_path(const char *path) {
        if (path != nullptr && *path != '\0') return path;
        if (const char *env = std::getenv("VLM_P11SHIM"); env != nullptr && *env != '\0') {
            return env;
        }
#ifdef VLM_P11SHIM_PATH
        return VLM_P11SHIM_PATH;
#else
        throw std::runtime_error("VLM_P11SHIM is not set");
#endif
    }

    void bind_all() {
        bind(fail_, "p11shim_fail");
        bind(fail_after_, "p11shim_fail_after");
        bind(attribute_length_, "p11shim_attribute_length");
        bind(slot_count_, "p11shim_slot_count");
        bind(set_attribute_, "p11shim_set_attribute");
        bind(second_length_, "p11shim_second_length");
        bind(token_label_, "p11shim_token_label");
        bind(calls_, "p11shim_calls");
        bind(last_sign_mechanism_, "p11shim_last_sign_mechanism");
        bind(last_digest_mechanism_, "p11shim_last_digest_mechanism");
        bind(last_sign_data_, "p11shim_last_sign_data");
        bind(last_digest_data_, "p11shim_last_digest_data");
        bind(reset_, "p11shim_reset");
    }

    template <typename F>
    void bind(F &function, const char *name) {
        function = reinterpret_cast<F>(dlsym(library_.get(), name));
        if (function == nullptr) throw std::runtime_error(std::string("p11shim lacks ") + name);
    }

    static void check(int result, const std::string &what) {
        if (result != 0) throw std::invalid_argument("p11shim refused " + what);
    }

    template <typename F>
    static std::vector<CK_BYTE> data_of(F read) {
        std::vector<CK_BYTE> data(read(nullptr, 0));
        read(data.data(), data.size());
        return data;
    }

    std::string path_;
    vlm::owned<void, dlclose> library_;
    decltype(&p11shim_fail) fail_ = nullptr;
    decltype(&p11shim_fail_after) fail_after_ = nullptr;
    decltype(&p11shim_attribute_length) attribute_length_ = nullptr;
    decltype(&p11shim_slot_count) slot_count_ = nullptr;
    decltype(&p11shim_set_attribute) set_attribute_ = nullptr;
    decltype(&p11shim_second_length) second_length_ = nullptr;
    decltype(&p11shim_token_label) token_label_ = nullptr;
    decltype(&p11shim_calls) calls_ = nullptr;
    decltype(&p11shim_last_sign_mechanism) last_sign_mechanism_ = nullptr;
    decltype(&p11shim_last_digest_mechanism) last_digest_mechanism_ = nullptr;
    decltype(&p11shim_last_sign_data) last_sign_data_ = nullptr;
    decltype(&p11shim_last_digest_data) last_digest_data_ = nullptr;
    decltype(&p11shim_reset) reset_ = nullptr;
};

// Writes `lines`, one directive each, to the script file `path` and names
// it in P11SHIM_SCRIPT while the object lives, so that the child processes
// started meanwhile read it; the earlier value comes back after. The test's
// own process reads it too if its first call into the module falls in that
// time.
class p11shim_script {
  public:
    p11shim_script(const std::string &path, const std::vector<std::string> &lines) : path_(path) {
        std::ofstream file(path, std::ios::trunc);
        for (const std::string &line : lines) file << line << '\n';
        file.close();
        if (!file) throw std::runtime_error("cannot write the p11shim script " + path);
        if (const char *earlier = std::getenv("P11SHIM_SCRIPT"); earlier != nullptr) {
            earlier_ = earlier;
        }
        setenv("P11SHIM_SCRIPT", path.c_str(), 1);
    }
    ~p11shim_script() {
        if (earlier_) {
            setenv("P11SHIM_SCRIPT", earlier_->c_str(), 1);
        } else {
            unsetenv("P11SHIM_SCRIPT");
        }
    }
    p11shim_script(const p11shim_script &) = delete;
    p11shim_script &operator=(const p11shim_script &) = delete;

    const std::string &path() const { return path_; }

  private:
    std::string path_;
    std::optional<std::string> earlier_;
};

// The calls a script's count file holds, by function name; "*" holds them
// all. A file that does not exist holds none.
inline std::map<std::string, unsigned long> p11shim_counted_calls(const std::string &path) {
    std::map<std::string, unsigned long> calls;
    std::ifstream file(path);
    for (std::string function; std::getline(file, function);) {
        calls[function]++;
        calls["*"]++;
    }
    return calls;
}

}  // namespace vlm_test

#endif
