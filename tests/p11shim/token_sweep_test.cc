// The token fault sweep: every public operation that touches the token, for
// every key type SoftHSM offers, replayed once for each (function, n) point
// of the PKCS#11 calls it makes, with the nth call of that function failed
// by each of three results. The test module makes the call on SoftHSM first
// and then replaces its result, as a real token fails. Each replay must
// report failure with a pending error naming the result, or have truly
// succeeded (checked against the token); and once the fault is gone the
// next operation on the same context must work. Keys are made beforehand:
// only the operation under test is replayed.
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/dns_records.h"
#include "tests/hsm/core_support.h"
#include "tests/p11shim/p11shim_client.h"

namespace {

using namespace core_test;
using keyport::rr_list_ptr;
using keyport::rr_ptr;
using keyport::sign_params_ptr;

// The label given to the token in SetUp and used to find it when the repository opens.
constexpr const char *kLabel = "sweep";
constexpr const char *kRepository = "repo0";
// Each point is replayed once with each of these results, so every point costs three replays.
constexpr CK_RV kResults[] = {CKR_DEVICE_ERROR, CKR_SESSION_HANDLE_INVALID, CKR_HOST_MEMORY};
// Every function the library calls.
constexpr const char *kFunctions[] = {
    "C_Initialize",
    "C_Finalize",
    "C_GetSlotList",
    "C_GetTokenInfo",
    "C_OpenSession",
    "C_CloseSession",
    "C_GetSessionInfo",
    "C_Login",
    "C_Logout",
    "C_DestroyObject",
    "C_GetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "C_DigestInit",
    "C_Digest",
    "C_SignInit",
    "C_Sign",
    "C_GenerateKey",
    "C_GenerateKeyPair",
    "C_GenerateRandom",
};

// Says how to make a key of one kind, and what hsm_get_key_info must report for it: type_name and
// bits. algorithm goes into the signing parameters.
struct key_kind {
    const char *name;
    uint32_t algorithm;
    keyport_key *(*generate)(hsm_context *ctx);
    const char *type_name;
    unsigned long bits;
};

// keys_, ids_ and dnskeys_ are filled in this order, so an index into this array is also an index
// into those vectors.
const key_kind kKinds[] = {
    {"RSA", LDNS_RSASHA256,
     [](hsm_context *ctx) { return hsm_generate_rsa_key(ctx, kRepository, 1024); }, "RSA", 1024},
    {"DSA", LDNS_DSA, [](hsm_context *ctx) { return hsm_generate_dsa_key(ctx, kRepository, 1024); },
     "DSA", 1024},
    {"P-256", LDNS_ECDSAP256SHA256,
     [](hsm_context *ctx) { return hsm_generate_ecdsa_key(ctx, kRepository, "P-256"); }, "ECDSA",
     256},
    {"P-384", LDNS_ECDSAP384SHA384,
     [](hsm_context *ctx) { return hsm_generate_ecdsa_key(ctx, kRepository, "P-384"); }, "ECDSA",
     384},
    {"Ed25519", LDNS_ED25519,
     [](hsm_context *ctx) { return hsm_generate_eddsa_key(ctx, kRepository, "edwards25519"); },
     "EDDSA", 255},
    {"Ed448", LDNS_ED448,
     [](hsm_context *ctx) { return hsm_generate_eddsa_key(ctx, kRepository, "edwards448"); },
     "EDDSA", 448},
};
constexpr size_t kProbeKind = 2;  // P-256: the quick signature of the probe

// One operation as the sweep replays it.
struct operation {
    // Starts each replay's trace, so a failure names the operation.
    std::string name;
    // Where its failures are recorded: the sweep's context, or the global one.
    bool global = false;
    // False for failures the library leaves unrecorded on purpose (random
    // numbers; teardown; the private context of hsm_keytag).
    bool records = true;
    // Runs before the clean run and before each replay, while no fault is armed. That is because
    // the shim is reset after it in both places.
    std::function<void()> prepare = [] {};
    // Runs the operation; true when it reported success.
    std::function<bool()> run;
    // After a reported success, with the faults gone: "" when it truly
    // happened, else what is wrong.
    std::function<std::string()> check = [] { return std::string(); };
    // Runs after every run, successful or not, and also without faults.
    std::function<void()> cleanup = [] {};
};

class TokenSweep : public CoreTest {
  protected:
    // Makes one key of each kind before any sweep, and keeps its ID and DNSKEY as the reference
    // that the checks compare against. The final reset drops the counts made here.
    void SetUp() override {
        store_.init_token(kLabel);
        open();
        for (const key_kind &kind : kKinds) {
            keys_.emplace_back(kind.generate(ctx_.get()));
            ASSERT_NE(keys_.back(), nullptr) << kind.name << ": " << take_error(ctx_.get());
            ids_.push_back(text_ptr(hsm_get_key_id(ctx_.get(), keys_.back().get())).get());
            sign_params_ptr params = params_for(kind);
            dnskeys_.emplace_back(hsm_get_dnskey(ctx_.get(), keys_.back().get(), params.get()));
            ASSERT_NE(dnskeys_.back(), nullptr) << take_error(ctx_.get());
        }
        shim_.reset();
    }
    // The printed replay count is points times the three results: 40 points print as 120 replays.
    void TearDown() override {
        keys_.clear();
        ctx_.reset();
        CoreTest::TearDown();
        std::printf("token sweep %s: %d points, %d replays\n",
                    testing::UnitTest::GetInstance()->current_test_info()->name(), points_,
                    points_ * static_cast<int>(std::size(kResults)));
    }

    // Opens the library with the single repository reached through the shim's path, then makes the
    // context the sweeps use.
    void open() {
        auto list = repositories({{kRepository, shim_.path(), kLabel}});
        ASSERT_EQ(hsm_open2(list.get(), nullptr), HSM_RC_OK) << take_error();
        ctx_.reset(hsm_create_context());
        ASSERT_NE(ctx_, nullptr) << take_error();
    }
    // The library as the next operation needs it, after an operation that
    // may have left it closed or half open.
    void reopen_if_needed() {
        // Keeps the library as it is only when it holds exactly one session and ctx_ exists.
        // Anything else, such as a failed open or a close, is torn down and opened afresh.
        if (_hsm_ctx != nullptr && _hsm_ctx->session_total == 1 && ctx_ != nullptr) return;
        ctx_.reset();
        hsm_close();
        open();
    }

    // The signer is always example.com. Callers that sign also set key_tag.
    sign_params_ptr params_for(const key_kind &kind) {
        sign_params_ptr params(hsm_sign_params_new());
        params->alg = kind.algorithm;
        params->signer = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_DNAME, "example.com.");
        return params;
    }

    // "" when a signature by the key of kind `index` verifies.
    std::string sign_and_verify(size_t index) {
        const key_kind &kind = kKinds[index];
        sign_params_ptr params = params_for(kind);
        // The key tag comes from the reference DNSKEY, so the RRSIG names the key that verifies
        // it.
        params->key_tag = ldns_calc_keytag(dnskeys_[index].get());
        rr_list_ptr rrset = vlm_test::a_rrset();
        rr_ptr rrsig(hsm_sign_rrset(ctx_.get(), rrset.get(), keys_[index].get(), params.get()));
        if (rrsig == nullptr) return std::string("no signature: ") + take_error(ctx_.get());
        if (!vlm_test::verifies(rrset.get(), rrsig.get(), dnskeys_[index].get()))
            return "bad signature";
        return "";
    }

    // The next operation on the context, once the fault is gone.
    std::string probe() {
        // Checks the context right after a replay. The listing must hold at least the SetUp keys,
        // because some sweeps leave more keys behind, and then a P-256 signature must verify.
        key_table listed;
        listed.keys = hsm_list_keys(ctx_.get(), &listed.count);
        if (listed.count < keys_.size())
            return "listing after the fault: " + take_error(ctx_.get());
        return sign_and_verify(kProbeKind);
    }

    // Every object on the token and in the sessions, found with the library's
    // own global session.
    std::set<CK_OBJECT_HANDLE> objects() {
        // Searches with the library's global session through the same module. It is only called
        // while no fault is armed, so its calls are never failed.
        const hsm_session *global = session(kRepository);
        CK_FUNCTION_LIST_PTR p11 = global->module->functions;
        std::set<CK_OBJECT_HANDLE> found;
        // An empty template matches every object. If the search cannot start, the set comes back
        // empty.
        if (p11->C_FindObjectsInit(global->session, nullptr, 0) != CKR_OK) return found;
        CK_OBJECT_HANDLE batch[64];
        CK_ULONG count = 0;
        // Stops at the first empty batch or error, whichever comes first.
        while (p11->C_FindObjects(global->session, batch, 64, &count) == CKR_OK && count > 0) {
            found.insert(batch, batch + count);
        }
        p11->C_FindObjectsFinal(global->session);
        return found;
    }
    // Destroys every object absent from the snapshot. This includes objects that a call reported
    // as failed still created, since the token really ran it.
    void destroy_objects_since(const std::set<CK_OBJECT_HANDLE> &before) {
        for (CK_OBJECT_HANDLE object : objects()) {
            if (!before.contains(object)) destroy_object(session(kRepository), object);
        }
    }

    // Replays the operation at every point; the number of points.
    void sweep(const operation &op) {
        // The clean run: resetting after prepare makes the counts cover the run alone. The clean
        // run must succeed and pass its check, or the sweep stops.
        op.prepare();
        shim_.reset();
        ASSERT_TRUE(op.run()) << op.name << ": " << take_error(op.global ? nullptr : ctx_.get());
        std::map<std::string, unsigned long> counts;
        // A function with a count of 0 adds no points.
        for (const char *function : kFunctions) counts[function] = shim_.calls(function);
        EXPECT_EQ(op.check(), "") << op.name;
        op.cleanup();

        // Each call becomes a point. For example, an operation making three C_FindObjects calls
        // and one C_Sign call has 4 points and 12 replays.
        for (const auto &[function, count] : counts) {
            for (unsigned long n = 1; n <= count; n++) {
                points_++;
                for (CK_RV rv : kResults) {
                    SCOPED_TRACE(op.name + ": " + function + " #" + std::to_string(n) + " " +
                                 keyport::rv_name(rv));
                    replay(op, function, n, rv);
                }
            }
        }
    }

    void replay(const operation &op, const std::string &function, unsigned long n, CK_RV rv) {
        op.prepare();
        // take_error is called here for its effect of taking pending errors off both the context
        // and the global state. Only errors from this run are then judged.
        take_error(ctx_.get());
        take_error();
        shim_.reset();
        // The call still reaches the token and only its result is replaced. Whatever the call did
        // stays done, which is what cleanup and check must allow for.
        shim_.fail_after(function, rv, n);
        const bool succeeded = op.run();
        // The error is read from the same place the operation records to: the global state for
        // global operations, otherwise the context.
        const std::string error = take_error(op.global ? nullptr : ctx_.get());
        // Disarmed before check and cleanup, so they run without faults.
        shim_.reset();
        // A replay can succeed when the operation gets over the fault. check must then find the
        // result genuinely done.
        if (succeeded) {
            EXPECT_EQ(op.check(), "") << "reported success";
            // A failure the operation got over must not stay behind to be
            // reported for the next one.
            if (op.records) {
                EXPECT_EQ(error, "") << "pending after a success";
            }
        } else if (op.records && function == "C_GenerateRandom") {
            // Random numbers fail without a word; what needed them says so.
            EXPECT_NE(error, "") << "failure without an error";
        } else if (op.records) {
            EXPECT_NE(error.find(keyport::rv_name(rv)), std::string::npos)
                << "failure without its error: \"" << error << "\"";
        }
        // Cleanup, draining and reopening come before the probe, so the probe sees only what the
        // replay left behind.
        op.cleanup();
        take_error(ctx_.get());
        take_error();
        reopen_if_needed();
        EXPECT_EQ(probe(), "") << "the next operation";
    }

    vlm_test::p11shim_client shim_;
    context_ptr ctx_;
    std::vector<key_ptr> keys_;
    std::vector<std::string> ids_;
    std::vector<rr_ptr> dnskeys_;
    int points_ = 0;
};

TEST_F(TokenSweep, OpenCopyCheckAndClose) {
    sweep({.name = "hsm_open2",
           .global = true,
           .prepare =
               [&] {
                   // Each run must open the library from nothing, so the library is closed first.
                   ctx_.reset();
                   hsm_close();
               },
           .run =
               [&] {
                   auto list = repositories({{kRepository, shim_.path(), kLabel}});
                   return hsm_open2(list.get(), nullptr) == HSM_RC_OK;
               },
           .check = [] { return hsm_check_context() == HSM_RC_OK ? "" : take_error(); },
           .cleanup =
               [&] {
                   // A failed open leaves the library open but without the token.
                   if (_hsm_ctx != nullptr && _hsm_ctx->session_total == 1) {
                       // A successful open or a successful fallback gives the next step a context
                       // again.
                       ctx_.reset(hsm_create_context());
                   }
               }});
    context_ptr copy;
    sweep({.name = "hsm_create_context",
           .global = true,
           .run =
               [&] {
                   // Makes a second context beside ctx_. The check lists keys through it to prove
                   // it reaches the token.
                   copy.reset(hsm_create_context());
                   return copy != nullptr;
               },
           .check =
               [&] {
                   key_table listed;
                   listed.keys = hsm_list_keys(copy.get(), &listed.count);
                   return listed.count == keys_.size() ? "" : take_error(copy.get());
               },
           .cleanup = [&] { copy.reset(); }});
    // Without a check, this sweep passes as long as each replay records the fault's error and the
    // probe afterwards works.
    sweep({.name = "hsm_check_context", .global = true, .run = [] {
               return hsm_check_context() == HSM_RC_OK;
           }});
    sweep({.name = "hsm_close",
           .global = true,
           .records = false,
           .run =
               [&] {
                   // The shared context is dropped before the close. Success means the library's
                   // global state is gone; cleanup opens it again for the next replay.
                   ctx_.reset();
                   hsm_close();
                   return _hsm_ctx == nullptr;
               },
           .cleanup = [&] { open(); }});
}

TEST_F(TokenSweep, ListingAndLookups) {
    size_t expected = 0;
    // Counts the keys with an unfaulted listing just before each run. The expected number then
    // matches the token as it is at that moment.
    auto count_keys = [&] {
        key_table listed;
        listed.keys = hsm_list_keys(ctx_.get(), &listed.count);
        expected = listed.count;
    };
    // Every listed key has its public object: a failed search for it fails
    // the listing instead.
    auto listed_whole = [&](const key_table &listed) {
        if (listed.count != expected) return std::string("wrong count");
        for (size_t i = 0; i < listed.count; i++) {
            if (listed.keys[i]->public_handle == 0) return std::string("no public handle");
        }
        return std::string();
    };
    key_table listed;
    // A listing that comes back short is only a failure when it has no keys at all. The check then
    // insists on the full count and on every public handle.
    sweep({.name = "hsm_list_keys",
           .prepare = count_keys,
           .run =
               [&] {
                   listed.keys = hsm_list_keys(ctx_.get(), &listed.count);
                   return listed.count > 0;
               },
           .check = [&] { return listed_whole(listed); },
           .cleanup =
               [&] { keyport_key_list_free(std::exchange(listed.keys, nullptr), listed.count); }});
    sweep({.name = "hsm_list_keys_repository",
           .prepare = count_keys,
           .run =
               [&] {
                   listed.keys = hsm_list_keys_repository(ctx_.get(), &listed.count, kRepository);
                   return listed.count > 0;
               },
           .check = [&] { return listed_whole(listed); },
           .cleanup =
               [&] { keyport_key_list_free(std::exchange(listed.keys, nullptr), listed.count); }});

    // The P-256 key and its handles serve as the known answer for the lookups.
    const keyport_key *known = keys_[kProbeKind].get();
    key_ptr found;
    sweep({.name = "hsm_find_key_by_id",
           .run =
               [&] {
                   found.reset(hsm_find_key_by_id(ctx_.get(), ids_[kProbeKind].c_str()));
                   return found != nullptr;
               },
           .check =
               [&] {
                   // The key found must carry the same private and public handles as the key made
                   // in SetUp.
                   return found->private_handle == known->private_handle &&
                                  found->public_handle == known->public_handle
                              ? ""
                              : "other handles";
               },
           .cleanup = [&] { found.reset(); }});
    text_ptr id;
    sweep({.name = "hsm_get_key_id",
           .run =
               [&] {
                   id.reset(hsm_get_key_id(ctx_.get(), known));
                   return id != nullptr;
               },
           .check = [&] { return ids_[kProbeKind] == id.get() ? "" : "another ID"; }});

    // Each lookup through the cache misses: a fresh key per replay.
    uint32_t next_id = 1000;
    key_pair pair;
    std::string fresh;
    const keyport_key *cached = nullptr;
    // The lookup must return the handles of the pair made for this run. The pairs are not removed,
    // so they accumulate over the replays.
    sweep({.name = "keycache_lookup",
           .prepare =
               [&] {
                   // next_id moves after each pair, so the clean run and every replay use a
                   // different ID.
                   pair = make_session_pair(session(kRepository), id_of(next_id));
                   fresh = hex(id_of(next_id++));
               },
           .run =
               [&] {
                   cached = keycache_lookup(ctx_.get(), fresh.c_str());
                   return cached != nullptr;
               },
           .check =
               [&] {
                   return cached->private_handle == pair.private_handle &&
                                  cached->public_handle == pair.public_handle
                              ? ""
                              : "other handles";
               }});
}

TEST_F(TokenSweep, KeyInformation) {
    for (size_t k = 0; k < std::size(kKinds); k++) {
        const key_kind &kind = kKinds[k];
        key_info_ptr info;
        // A replay counts as successful only if the description is whole and nothing is pending on
        // the context.
        sweep({.name = std::string("hsm_get_key_info ") + kind.name,
               .run =
                   [&] {
                       info.reset(hsm_get_key_info(ctx_.get(), keys_[k].get()));
                       // A size or an ID that cannot be read is the
                       // documented failure: 0 and "". A type that cannot
                       // be read is taken for RSA: only the pending error
                       // tells.
                       return info != nullptr && info->bits != 0 && info->id[0] != '\0' &&
                              ctx_->error == 0;
                   },
               .check =
                   [&] {
                       // Bits, ID and type name must all match the kind and the SetUp reference.
                       return info->bits == kind.bits && ids_[k] == info->id &&
                                      std::string(info->type_name) == kind.type_name
                                  ? ""
                                  : "wrong description";
                   },
               .cleanup = [&] { info.reset(); }});
        rr_ptr dnskey;
        sweep({.name = std::string("hsm_get_dnskey ") + kind.name,
               .run =
                   [&] {
                       sign_params_ptr params = params_for(kind);
                       dnskey.reset(hsm_get_dnskey(ctx_.get(), keys_[k].get(), params.get()));
                       return dnskey != nullptr;
                   },
               .check =
                   [&] {
                       // Must equal the DNSKEY built in SetUp for the same key.
                       return ldns_rr_compare(dnskey.get(), dnskeys_[k].get()) == 0
                                  ? ""
                                  : "another DNSKEY";
                   },
               .cleanup = [&] { dnskey.reset(); }});
        uint16_t tag = 0;
        // The key tag must equal the one computed from the reference DNSKEY.
        sweep({.name = std::string("hsm_keytag ") + kind.name,
               .records = false,
               .run = [&] { return hsm_keytag(ids_[k].c_str(), kind.algorithm, 0, &tag) == 0; },
               .check =
                   [&] {
                       return tag == ldns_calc_keytag(dnskeys_[k].get()) ? "" : "another key tag";
                   }});
    }
    std::string printed;
    sweep({.name = "hsm_print_tokeninfo",
           .run =
               [&] {
                   // Success is judged by the output reaching the serial line. The check then
                   // requires the output to begin with the repository line.
                   printed = capture_stdout([&] { hsm_print_tokeninfo(ctx_.get()); });
                   return printed.find("\tSerial:") != std::string::npos;
               },
           .check =
               [&] {
                   return printed.rfind("Repository: repo0\n", 0) == 0 ? "" : "printed: " + printed;
               }});
}

TEST_F(TokenSweep, Signing) {
    for (size_t k = 0; k < std::size(kKinds); k++) {
        const key_kind &kind = kKinds[k];
        rr_list_ptr rrset;
        rr_ptr rrsig;
        // Each run signs a freshly built rrset, and the check verifies that run's signature
        // against the reference DNSKEY.
        sweep({.name = std::string("hsm_sign_rrset ") + kind.name,
               .run =
                   [&] {
                       sign_params_ptr params = params_for(kind);
                       params->key_tag = ldns_calc_keytag(dnskeys_[k].get());
                       rrset = vlm_test::a_rrset();
                       rrsig.reset(
                           hsm_sign_rrset(ctx_.get(), rrset.get(), keys_[k].get(), params.get()));
                       return rrsig != nullptr;
                   },
               .check =
                   [&] {
                       return vlm_test::verifies(rrset.get(), rrsig.get(), dnskeys_[k].get())
                                  ? ""
                                  : "the signature does not verify";
                   },
               .cleanup = [&] { rrsig.reset(); }});
    }
}

TEST_F(TokenSweep, GenerationRemovalAndRandomNumbers) {
    std::set<CK_OBJECT_HANDLE> before;
    key_ptr made;
    for (const key_kind &kind : kKinds) {
        // Takes a snapshot of all objects before each run, so cleanup can remove whatever the run
        // created, finished or not.
        sweep({.name = std::string("generate ") + kind.name,
               .prepare = [&] { before = objects(); },
               .run =
                   [&] {
                       made.reset(kind.generate(ctx_.get()));
                       return made != nullptr;
                   },
               .check =
                   [&] {
                       // The pair is on the token, labelled with its ID.
                       text_ptr id(hsm_get_key_id(ctx_.get(), made.get()));
                       // The label is read straight from the private object, and it must match the
                       // key's ID as text.
                       auto label = keyport::read_attribute(ctx_.get(), session(kRepository),
                                                            made->private_handle, CKA_LABEL,
                                                            "label", "label");
                       key_info_ptr info(hsm_get_key_info(ctx_.get(), made.get()));
                       if (id == nullptr || !label || info == nullptr)
                           return take_error(ctx_.get());
                       if (std::string(label->begin(), label->end()) != id.get())
                           return std::string("label");
                       // A zero public handle or another type name means the pair found is not the
                       // pair asked for.
                       if (made->public_handle == 0 ||
                           std::string(info->type_name) != kind.type_name) {
                           return std::string("another pair");
                       }
                       return std::string();
                   },
               .cleanup =
                   [&] {
                       // Pairs a failed call made all the same go too.
                       made.reset();
                       destroy_objects_since(before);
                   }});
    }

    uint32_t next_id = 2000;
    byte_vector id;
    key_ptr doomed;
    // Each run removes a pair made just for it, with a new ID from 2000 upward.
    sweep({.name = "hsm_remove_key",
           .prepare =
               [&] {
                   id = id_of(next_id++);
                   make_session_pair(session(kRepository), id);
                   doomed.reset(hsm_find_key_by_id(ctx_.get(), hex(id).c_str()));
               },
           .run = [&] { return hsm_remove_key(ctx_.get(), doomed.get()) == 0; },
           .check =
               [&] {
                   // Nothing of the key is left behind.
                   for (CK_OBJECT_HANDLE object : objects()) {
                       // Scans every object's CKA_ID for the removed ID. Any match means part of
                       // the pair survived.
                       auto object_id = keyport::read_attribute(ctx_.get(), session(kRepository),
                                                                object, CKA_ID, "id", "id");
                       if (object_id && *object_id == id) return std::string("left on the token");
                   }
                   return std::string();
               },
           .cleanup =
               [&] {
                   // Destroys whatever a failed removal left, so the next run's scan starts clean.
                   for (CK_OBJECT_HANDLE object : objects()) {
                       auto object_id = keyport::read_attribute(ctx_.get(), session(kRepository),
                                                                object, CKA_ID, "id", "id");
                       if (object_id && *object_id == id)
                           destroy_object(session(kRepository), object);
                   }
                   doomed.reset();
               }});

    // Random numbers fail without a recorded error, so only the return value and the probe
    // afterwards are judged.
    sweep({.name = "hsm_random_buffer", .records = false, .run = [&] {
               unsigned char buffer[32];
               return hsm_random_buffer(ctx_.get(), buffer, sizeof buffer) == 0;
           }});
}

}  // namespace
