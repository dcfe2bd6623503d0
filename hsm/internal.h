// Internal records and helpers shared by the units of keyport. Not
// installed; C++ only.
#ifndef KEYPORT_INTERNAL_H
#define KEYPORT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <optional>
#include <span>
#include <vector>

#include <ldns/ldns.h>
#include <p11-kit/pkcs11.h>

#include "hsm/keyport.h"
#include "hsm/owners.h"

// One loaded module, made per repository at attach time. Owned by the
// session of the global context; clones share it.
struct hsm_module_struct {
    int number;
    char *name;
    char *token_label;
    char *path;
    void *library;
    CK_FUNCTION_LIST_PTR functions;
    hsm_module_settings *settings;
    // What hsm_reconnect needs to log in again: the PIN the host configured
    // (never one a callback gave; wiped when freed), or null.
    char *pin;
    // The connection to the repository's token: a new number each time its
    // session is opened afresh (at attach, and by hsm_reconnect). Sessions
    // and keys note the generation their handles belong to. Changed under
    // _hsm_ctx_mutex.
    uint64_t generation;
};

struct hsm_session_struct {
    hsm_module *module;
    // CK_INVALID_HANDLE once the session is known to be lost: its number may
    // already name another session, so it is never used or closed again.
    CK_SESSION_HANDLE session;
    uint64_t generation;  // the module's generation when it was opened
};

struct hsm_context_struct {
    hsm_session *sessions[HSM_MAX_SESSIONS];
    uint64_t session_total;
    int error;                // 0: nothing pending
    const char *error_where;  // static text
    char error_message[512];
    ldns_rbtree_t *keycache;  // shared by the global context and its copies
    pthread_mutex_t *cache_lock;
};

namespace keyport {

using byte_vector = std::vector<CK_BYTE>;

// The pending-error code of a failure inside the library (memory, a
// malformed value, a token not found), beside the HSM_RC_* codes and the
// PKCS#11 results.
inline constexpr int kInternalFailure = -1;

// Results of check_rv; a failure reads as true in a condition.
inline constexpr int kRvOk = 0;
inline constexpr int kRvFailed = 1;

// What POSIX and System V calls answer on failure.
inline constexpr int kSystemFailure = -1;

// Results of hsm_random_buffer, fixed by the API.
inline constexpr int kRandomOk = 0;
inline constexpr int kRandomFailed = 1;
inline constexpr int kRandomNoBuffer = -1;

// Holds a pthread mutex for one scope.
class mutex_lock {
  public:
    explicit mutex_lock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~mutex_lock() { pthread_mutex_unlock(mutex_); }
    mutex_lock(const mutex_lock &) = delete;
    mutex_lock &operator=(const mutex_lock &) = delete;

  private:
    pthread_mutex_t *mutex_;
};

// Exhausted memory is handled one way: containers throw std::bad_alloc,
// and guard_memory catches it where the result for it is decided (every C
// entry point, and the few places whose callers go on without the value),
// records it and returns that result. A C allocation that fails is recorded
// through record_out_of_memory where it happens.

// What exhausted memory records: kInternalFailure, the action and the
// message of its place (the plain "Error allocating memory (OOM)" unless
// the place has its own).
struct memory_failure {
    memory_failure(const char *action_text, const char *message_text = kOutOfMemory)
        : action(action_text), message(message_text) {}

    static constexpr const char *kOutOfMemory = "Error allocating memory (OOM)";
    const char *action;
    const char *message;
};

// Records exhausted memory in ctx (when ctx is not null and nothing is
// pending).
void record_out_of_memory(hsm_context *ctx, const memory_failure &failure) noexcept;

// The body's result, or `result_on_failure` after recording `failure` when
// memory runs out; no exception leaves it.
// A size a module reports beyond what a container can hold at all (an
// attribute of more than 2^63 bytes, a slot table of more than 2^60 IDs)
// makes it throw std::length_error instead: that is exhausted memory too.
template <typename R, typename Body>
R guard_memory(hsm_context *ctx, const memory_failure &failure, R result_on_failure,
               Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        record_out_of_memory(ctx, failure);
        return result_on_failure;
    } catch (const std::length_error &) {
        record_out_of_memory(ctx, failure);
        return result_on_failure;
    }
}

// Records CK_RV failures: kRvOk for CKR_OK, else kRvFailed after recording
// the result's name under `action` (unless an error is already pending); a
// code without a name is recorded as "Unknown error (0x...)".
int check_rv(hsm_context *ctx, CK_RV rv, const char *action);

// The standard name of a PKCS#11 result, or "Unknown error".
const char *rv_name(CK_RV rv);

// One attribute to read: `type` in, `value` out.
struct attribute_read {
    CK_ATTRIBUTE_TYPE type;
    byte_vector *value;
};

// One C_GetAttributeValue call for attributes of one object, as they are
// set up (null pValue: the length alone). False after recording a failed
// call under `action`.
bool get_attribute_values(hsm_context *ctx, const hsm_session *session, CK_OBJECT_HANDLE object,
                          std::span<CK_ATTRIBUTE> attributes, const char *action);

// For a value that must come back exactly as long as its length read said
// (a public point): another length is recorded under `action` with
// `message`. Such a read takes an unavailable length for an empty value and
// leaves the verdict on it to its caller's checks of the value.
struct exact_length {
    const char *action;
    const char *message;
};

// Two-step read of several attributes of one object, one call each step:
// lengths first (a failed call recorded under length_action), then values
// into buffers of those lengths (value_action). A length of
// CK_UNAVAILABLE_INFORMATION is a failure, and a value longer than its
// buffer; a shorter one is kept short (unless `exact` says otherwise). False
// after recording the failure.
bool read_attributes(hsm_context *ctx, const hsm_session *session, CK_OBJECT_HANDLE object,
                     std::span<const attribute_read> reads, const char *length_action,
                     const char *value_action, const exact_length *exact = nullptr);

// One attribute, two-step, as above.
std::optional<byte_vector> read_attribute(hsm_context *ctx, const hsm_session *session,
                                          CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                          const char *length_action, const char *value_action,
                                          const exact_length *exact = nullptr);

// What a token's "attribute type invalid" answer means for a read: a
// failure, or an object that has no such attribute.
enum class type_invalid { fails, means_none };

// A variable-length attribute of one object (an ID, a label), read in one
// call into a small buffer, or in two steps when it is longer (the second
// step's failures recorded under second_action). nullopt after recording a
// failed read under `action`; empty when the object has no value.
std::optional<byte_vector> read_short_attribute(hsm_context *ctx, const hsm_session *session,
                                                CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                                const char *action, const char *second_action,
                                                type_invalid invalid = type_invalid::fails);

// The CKA_ID of an object: nullopt when it cannot be read (recorded), empty
// when the object has none.
std::optional<byte_vector> read_object_id(hsm_context *ctx, const hsm_session *session,
                                          CK_OBJECT_HANDLE object);

// The actions the steps of a failed search are recorded under.
struct find_actions {
    const char *init;
    const char *find;
    const char *final;
};

// Every object of the class on the session's token, in the token's order,
// or nullopt after recording a failed search: only a search that worked may
// say there are none.
std::optional<std::vector<CK_OBJECT_HANDLE>> find_all(hsm_context *ctx, const hsm_session *session,
                                                      CK_OBJECT_CLASS object_class,
                                                      const find_actions &actions);

// Hands the records to the caller as a C array of pointers: never null on
// success, even when empty, with *count (when not null) the number. When
// memory runs out: nullptr and *count 0 after recording `failure`, the
// records left to their owners.
template <typename T, typename Owner>
T **release_table(hsm_context *ctx, std::vector<Owner> &records, size_t *count,
                  const memory_failure &failure) {
    auto **table =
        static_cast<T **>(std::calloc(records.empty() ? 1 : records.size(), sizeof(T *)));
    if (table == nullptr) {
        record_out_of_memory(ctx, failure);
        if (count != nullptr) *count = 0;
        return nullptr;
    }
    for (size_t i = 0; i < records.size(); i++) table[i] = records[i].release();
    if (count != nullptr) *count = records.size();
    records.clear();
    return table;
}

// CKA_KEY_TYPE of the key's private object; a failed read or an empty value
// gives 0 (CKK_RSA), recorded under "Get attr value algorithm type".
CK_KEY_TYPE key_type_of(hsm_context *ctx, const hsm_session *session, const keyport_key *key);
// The same, but a failed read gives nullopt: a record built on the type
// must not guess it.
std::optional<CK_KEY_TYPE> read_key_type(hsm_context *ctx, const hsm_session *session,
                                         const keyport_key *key);
// CKA_KEY_TYPE of any object, read as read_key_type reads the private one.
std::optional<CK_KEY_TYPE> read_object_key_type(hsm_context *ctx, const hsm_session *session,
                                                CK_OBJECT_HANDLE object);

// The public point of an EC / Edwards key without its DER wrapper (and, for
// EC, without the leading 0x04), or nullopt after recording the failure.
std::optional<byte_vector> get_key_ecdsa_value(hsm_context *ctx, const hsm_session *session,
                                               const keyport_key *key);
std::optional<byte_vector> get_key_eddsa_value(hsm_context *ctx, const hsm_session *session,
                                               const keyport_key *key);

// Looks the key up by ID bytes in the sessions of ctx, in order; caller
// holds _hsm_ctx_mutex. The key of the first session that has it, a null
// key when no session has it, or nullopt when a search failed (recorded):
// a failed search proves nothing either way.
std::optional<key_ptr> find_key_by_id_bytes(hsm_context *ctx, std::span<const CK_BYTE> id);

// The private and public object of the ID on the session's token (0 for a
// missing one), or nullopt after recording a failed search.
struct key_handles {
    CK_OBJECT_HANDLE private_handle = 0;
    CK_OBJECT_HANDLE public_handle = 0;
};
std::optional<key_handles> find_key_handles(hsm_context *ctx, const hsm_session *session,
                                            std::span<const CK_BYTE> id);

// A new key for the private object `handle` of the session: a null key when
// the object has no CKA_ID, nullopt after recording a failed read or search.
std::optional<key_ptr> key_from_private_handle(hsm_context *ctx, const hsm_session *session,
                                               CK_OBJECT_HANDLE handle);

// Writes the bytes as lowercase hexadecimal, two characters each, into
// `out` (room for 2 * bytes.size() characters); no terminating zero.
void write_hex(std::span<const CK_BYTE> bytes, char *out);
// The bytes as a new zero-terminated lowercase hexadecimal text, for
// free(); nullptr when memory runs out.
char *new_hex_text(std::span<const CK_BYTE> bytes);

// The value without its leading zero bytes, keeping at least one byte of a
// non-empty value.
std::span<const CK_BYTE> strip_leading_zeroes(std::span<const CK_BYTE> value);

// DNSSEC DSA keys have primes of 64 + 8T bytes, T from 0 to 8. T for a prime
// of `prime_length` significant bytes (rounded up to the next such size), or
// nullopt when the prime is shorter than 64 or longer than 128 bytes.
std::optional<unsigned> dsa_t_of_prime_length(size_t prime_length);

}  // namespace keyport

extern "C" {
// The clock, provided by the program that links or loads the library.
int64_t time_now(void);
// The session of the named repository (NULL: the first session), recording
// HSM_RC_UNKNOWN_REPOSITORY when there is none.
hsm_session *hsm_find_repository_session(hsm_context *ctx, const char *repository);
// The session of the key's repository, or NULL; records nothing.
hsm_session *hsm_session_of_key(hsm_context *ctx, const keyport_key *key);
}

#endif
