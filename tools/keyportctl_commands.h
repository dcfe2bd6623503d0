// The subcommands of keyportctl, each run on its parsed command line and
// giving the program's exit status.
#ifndef VLM_TOOLS_KEYPORTCTL_COMMANDS_H
#define VLM_TOOLS_KEYPORTCTL_COMMANDS_H

#include "tools/keyportctl_options.h"

namespace keyportctl {

// Keys on the tokens (keyportctl_keys.cc).
int run_keys(const invocation &command);
int run_generate(const invocation &command);
int run_remove(const invocation &command);
int run_adopt(const invocation &command);
// keyportctl_purge.cc
int run_purge(const invocation &command);
// keyportctl_dnskey.cc
int run_dnskey(const invocation &command);
// keyportctl_import.cc
int run_import_policies(const invocation &command);
int run_import_zones(const invocation &command);
// What the database holds (keyportctl_listings.cc).
int run_policies(const invocation &command);
int run_zones(const invocation &command);
int run_db_keys(const invocation &command);
int run_backup(const invocation &command);
// keyportctl_audit.cc
int run_audit(const invocation &command);
// keyportctl_logout.cc
int run_logout(const invocation &command);
// Making, checking, upgrading and copying a key database (keyportctl_db.cc).
int run_db(const invocation &command);

}  // namespace keyportctl

#endif
