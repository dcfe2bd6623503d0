// purge: tidies up what the audit finds: finishes removals cut short,
// destroys public objects whose private key is gone and, with --orphans,
// the keys keyport made that no record names. Never an object another
// program labelled.
#include <string>
#include <vector>

#include "tools/keyportctl_audit.h"
#include "tools/keyportctl_commands.h"
#include "tools/keyportctl_output.h"

namespace keyportctl {

namespace {

// One step of the plan: an object to destroy, a record to delete, or a
// finding left alone (with why).
struct step {
    // object is set for destroy and for a kept object, record for delete_record and for a kept
    // removal; note is used only by keep.
    enum class kind { destroy, delete_record, keep } what;
    const token_object *object = nullptr;
    const recorded_key *record = nullptr;
    std::string note;
};

std::string object_text(const token_object &object) {
    return format("%s key %s in %s", object.is_private ? "private" : "public", object.id.c_str(),
                  object.repository.c_str());
}

// The steps come in the order run_purge acts and prints: unfinished removals, strays, foreign
// public objects kept, then orphans.
std::vector<step> plan(const findings &found, const open_tokens &tokens, bool orphans) {
    std::vector<step> steps;
    for (const unfinished_removal &removal : found.unfinished) {
        // A removal whose repository tokens cannot give is kept whole, record included, and only
        // listed.
        if (tokens.repository(removal.record->repository) == nullptr) {
            steps.push_back(
                {step::kind::keep, nullptr, removal.record,
                 format("the record of key %s in %s: its repository is not "
                        "configured",
                        removal.record->id.c_str(), removal.record->repository.c_str())});
            continue;
        }
        // The public object first, as a removal goes: a stop in between
        // leaves a private key, which every listing shows.
        for (bool private_pass : {false, true}) {
            for (const token_object *object : removal.objects) {
                if (object->is_private == private_pass) {
                    steps.push_back({step::kind::destroy, object, nullptr, {}});
                }
            }
        }
        // The record comes after every object of its removal, and a failed destroy ends the run
        // first, so a record is never deleted while one of its objects is still on a token.
        steps.push_back({step::kind::delete_record, nullptr, removal.record, {}});
    }
    for (const token_object *object : found.strays) {
        steps.push_back({step::kind::destroy, object, nullptr, {}});
    }
    for (const token_object *object : found.not_managed) {
        // Only foreign public objects with an ID get a line; foreign private ones and those
        // without an ID give no step.
        if (!object->is_private && !object->id.empty()) {
            steps.push_back(
                {step::kind::keep, object, nullptr,
                 format("foreign %s: labelled %s by another program", object_text(*object).c_str(),
                        object->label ? ("\"" + *object->label + "\"").c_str() : "with nothing")});
        }
    }
    for (const findings::orphan &orphan : found.orphans) {
        const token_object *key = orphan.key;
        // Without --orphans each orphan is kept with a note telling how to destroy it; its public
        // objects get no line.
        if (!orphans) {
            steps.push_back(
                {step::kind::keep, key, nullptr,
                 format("orphan %s (purge --orphans destroys it)", object_text(*key).c_str())});
            continue;
        }
        // The orphan's public objects go before its private key, as in a removal.
        for (const token_object *object : orphan.public_objects) {
            steps.push_back({step::kind::destroy, object, nullptr, {}});
        }
        steps.push_back({step::kind::destroy, key, nullptr, {}});
    }
    return steps;
}

}  // namespace

int run_purge(const invocation &command) {
    const bool dry_run = command.has("--dry-run");
    audit_run audit;
    if (const int status = audit.start(command); status != kSuccess) return status;
    const open_database &database = audit.database;
    const open_tokens &tokens = audit.tokens;
    const std::vector<step> steps = plan(audit.found, tokens, command.has("--orphans"));

    // Counted before anything runs. With more than one object to destroy and neither --dry-run nor
    // --yes, every step is printed as "would" and the run then fails; e.g. 3 destroys and no flags
    // print 3 "would destroy" lines and end in kFailure. A single destroy goes ahead without
    // --yes.
    size_t to_destroy = 0;
    for (const step &each : steps) to_destroy += each.what == step::kind::destroy ? 1 : 0;
    const bool held_back = !dry_run && !command.has("--yes") && to_destroy > 1;
    const bool acting = !dry_run && !held_back;
    for (const step &each : steps) {
        switch (each.what) {
            case step::kind::keep:
                print_line(stdout, "kept " + each.note);
                break;
            case step::kind::destroy:
                // The first failed destroy ends the run; what was destroyed before it stays
                // destroyed and is noted.
                if (acting && hsm_destroy_object(tokens.context(), each.object->object) != 0) {
                    return fail(format("cannot destroy the %s: %s",
                                       object_text(*each.object).c_str(),
                                       tokens.error_text("hsm_destroy_object() failed").c_str()));
                }
                if (acting) note_change_made("objects destroyed");
                print_line(stdout, format("%s %s", acting ? "destroyed" : "would destroy",
                                          object_text(*each.object).c_str()));
                break;
            case step::kind::delete_record: {
                const recorded_key &record = *each.record;
                if (acting) {
                    // The record is read afresh by its ID rather than taken from the audit's read,
                    // so the checks below see its present state.
                    hsm_key_ptr row(
                        hsm_key_new_get_by_locator(database.connection(), record.id.c_str()));
                    if (row == nullptr) {
                        return fail(format(
                            "cannot read the record of key %s: %s", record.id.c_str(),
                            found_nothing(database.connection()) ? "it is gone"
                                                                 : database.cause().c_str()));
                    }
                    // Guarded by the revision read: a record changed since
                    // the audit's read stays.
                    const char *repository = hsm_key_repository(row.get());
                    if (repository == nullptr || record.repository != repository) {
                        return fail(
                            format("the record of key %s read is of repository \"%s\", "
                                   "not %s; it stays",
                                   record.id.c_str(), repository != nullptr ? repository : "?",
                                   record.repository.c_str()));
                    }
                    // Only a record still in the delete state is deleted; any other state ends the
                    // run and the record stays.
                    if (hsm_key_state(row.get()) != HSM_KEY_STATE_DELETE) {
                        return fail(
                            format("the record of key %s is no longer marked for "
                                   "removal; it stays",
                                   record.id.c_str()));
                    }
                    if (hsm_key_delete(row.get()) != DB_OK) {
                        return fail(format("cannot delete the record of key %s: %s",
                                           record.id.c_str(), database.cause().c_str()));
                    }
                    note_change_made("records deleted");
                }
                print_line(stdout, format("%s the record of key %s in %s",
                                          acting ? "deleted" : "would delete", record.id.c_str(),
                                          record.repository.c_str()));
                break;
            }
        }
    }
    // Reached only after every step was printed, so the user sees what --yes would do before the
    // failure.
    if (held_back) {
        return fail(
            format("%zu objects would be destroyed; nothing was: give --yes to destroy "
                   "them, or --dry-run to only list them",
                   to_destroy));
    }
    return kSuccess;
}

}  // namespace keyportctl
