/* p11shim: a PKCS#11 module for tests that forwards every call to SoftHSM 2
 * and can be steered through the control functions below, exported from the
 * module itself. Tests reach them with p11shim_client.h, which dlopens the
 * same path the library loads, so both talk to the same instance.
 *
 * Conventions
 * - Control state lives until p11shim_reset(); C_Initialize and C_Finalize
 *   leave it alone, so it survives a close and reopen of the library.
 * - Function names are the PKCS#11 names ("C_Sign"); an unknown name makes
 *   the control function return P11SHIM_REFUSED (converted to unsigned long
 *   for counts), as does any other argument it cannot take.
 * - Only calls made by the module's caller are counted or failed; what the
 *   module asks SoftHSM for itself is invisible here.
 * - All control functions are thread-safe.
 *
 * A child process (a program the test runs) is steered by a script instead:
 * when P11SHIM_SCRIPT names a file, the module reads it at its first call
 * in the process, C_GetFunctionList included, before acting on that call.
 * One directive a line; blank lines and lines starting with '#' are
 * skipped. An unreadable file or a malformed line writes one line naming
 * the file, the line and the fault to standard error, then aborts. RV is
 * decimal or hexadecimal (0x30); PATH is the rest of the line. N counts the
 * calls of FUNCTION from the process's first call; "*" as FUNCTION counts
 * the caller's calls of every function.
 *   fail FUNCTION RV N        as p11shim_fail (N 0: every call)
 *   fail-after FUNCTION RV N  as p11shim_fail_after
 *   kill FUNCTION N           at the Nth call (N >= 1), before it is
 *                             forwarded, raises SIGKILL in the process
 *   count PATH                every call appends "FUNCTION\n" to PATH
 *                             (created with mode 0600) in one write, so
 *                             lines survive a kill and interleave whole
 *                             between processes; the killing call is
 *                             counted, as the last line. At most once.
 *   report-process PATH       when the script is read, writes to PATH
 *                             "dumpable N\ncore-limit N\n": the process's
 *                             PR_GET_DUMPABLE and its soft RLIMIT_CORE
 *   lock-sqlite FUNCTION N PATH
 *                             at the Nth call (N >= 1) opens the existing
 *                             SQLite database PATH on a connection of its
 *                             own and runs BEGIN EXCLUSIVE; the lock is held
 *                             until the process ends. Failing to lock aborts
 *                             as above. The program's own connections see
 *                             it as another process's lock only if they use
 *                             the same shared libsqlite3.
 * At one call, count comes first, then lock-sqlite, kill and the fail rules.
 * The script's fail rules are ordinary rules, forgotten by p11shim_reset;
 * the counts of kill, count and lock-sqlite are per process and untouched
 * by it. A module that read a script stays loaded until the process ends,
 * so those counts run on across a close and reopen of the library.
 *
 * GOST R 34.10-2001 / 34.11-94, which no available token implements, are
 * emulated by a fixed transformation on top of SoftHSM:
 * - CKM_GOSTR3410_KEY_PAIR_GEN generates an EC P-256 pair
 *   (CKM_EC_KEY_PAIR_GEN). The caller's templates are kept except that
 *   CKA_GOSTR3410_PARAMS, CKA_GOSTR3411_PARAMS and CKA_GOST28147_PARAMS are
 *   dropped, CKA_KEY_TYPE CKK_GOSTR3410 becomes CKK_EC, the public template
 *   gets CKA_EC_PARAMS of P-256, and both objects get CKA_SUBJECT
 *   "p11shim:GOSTR3410" as the mark that makes them GOST keys (a caller's
 *   CKA_SUBJECT is replaced).
 * - Objects carrying the mark read CKA_KEY_TYPE = CKK_GOSTR3410; the public
 *   object's CKA_VALUE reads the 64 bytes X || Y of the P-256 point (big
 *   endian, as in CKA_EC_POINT).
 * - CKM_GOSTR3411 digests with CKM_SHA256 (32 bytes).
 * - CKM_GOSTR3410 signs the given data with CKM_ECDSA: the signature is
 *   r || s, 64 bytes, verifiable as ECDSA P-256 with the point X || Y over
 *   the same data (the data is used as the hash, unchanged).
 * - C_GetMechanismList adds the three mechanisms; C_GetMechanismInfo
 *   describes them (512-bit keys).
 */
#ifndef VLM_TESTS_P11SHIM_H
#define VLM_TESTS_P11SHIM_H

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of a control function that refuses its arguments. */
#define P11SHIM_REFUSED (-1)

/* Makes the nth call of `function` from now on fail with rv (1: the next
 * call); nth 0 fails every call from now on. Rules add up. The call never
 * reaches SoftHSM, so the token's state stays as it was (a search stays
 * open after a failed C_FindObjectsFinal). */
int p11shim_fail(const char *function, CK_RV rv, unsigned long nth);

/* As p11shim_fail, but the call goes to SoftHSM first and only its result
 * is replaced by rv, as a real token fails: whatever the call did stays done
 * (a failed C_Sign has ended its operation, a failed C_FindObjectsFinal has
 * ended its search, a failed C_GenerateKeyPair may have made the pair).
 * A failed C_OpenSession, C_FindObjectsInit, C_SignInit or C_DigestInit
 * leaves nothing open on a real token, so what SoftHSM opened is closed or
 * ended again. */
int p11shim_fail_after(const char *function, CK_RV rv, unsigned long nth);

/* The length read of attribute `type` (pValue NULL) reports `length`
 * whatever the value; value reads are left alone. */
int p11shim_attribute_length(CK_ATTRIBUTE_TYPE type, unsigned long length);

/* C_GetSlotList without a list reports `count` slots; the list itself is
 * SoftHSM's. */
int p11shim_slot_count(unsigned long count);

/* C_GetAttributeValue reports `value` (length bytes, may be 0) for the
 * attribute `type` of every object, or with class_filter set only of
 * objects of class object_class, whatever the token holds. A later call for
 * the same type and filter replaces the earlier one. */
int p11shim_set_attribute(CK_ATTRIBUTE_TYPE type, const void *value, unsigned long length,
                          int class_filter, CK_OBJECT_CLASS object_class);

/* The value read of `type` (pValue not NULL) reports ulValueLen = length
 * after the value has been written, while the length read reports the true
 * length; the bytes written stay within the caller's buffer. */
int p11shim_second_length(CK_ATTRIBUTE_TYPE type, unsigned long length);

/* C_GetTokenInfo reports `label` (its first 32 bytes, blank-padded) for the
 * initialised tokens whose real label is `real_label` (NULL: every
 * initialised token). A NULL label removes the override. */
int p11shim_token_label(const char *real_label, const char *label);

/* Calls of `function` since the last reset. */
unsigned long p11shim_calls(const char *function);

/* Mechanism of the last C_SignInit / C_DigestInit as the caller gave it, or
 * CK_UNAVAILABLE_INFORMATION when there was none. */
CK_MECHANISM_TYPE p11shim_last_sign_mechanism(void);
CK_MECHANISM_TYPE p11shim_last_digest_mechanism(void);

/* The data of the last C_Sign / C_Digest: copies at most size bytes into
 * buffer (may be NULL with size 0) and returns the full length. */
unsigned long p11shim_last_sign_data(unsigned char *buffer, unsigned long size);
unsigned long p11shim_last_digest_data(unsigned char *buffer, unsigned long size);

/* Forgets every rule, override, count and record. */
void p11shim_reset(void);

#ifdef __cplusplus
}
#endif

#endif
