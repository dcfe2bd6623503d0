// The references: the work of `keyportctl import-zones` and `keyportctl
// audit` done with the underlying libraries as plainly as they allow, each
// run by this program in a child process of its own so that its time and
// peak memory are measured as keyportctl's are.
#ifndef VLM_BENCH_KEYPORTCTL_RAW_REFERENCE_H
#define VLM_BENCH_KEYPORTCTL_RAW_REFERENCE_H

namespace bench_ctl {

// Streams the zone list with libxml2's reader and, in one transaction,
// looks each zone up by name, finds its policy by name and inserts it, with
// statements prepared once; prints a line per zone and the count created.
int raw_import_zones(const char *database, const char *document);

// Lists the token's private and public keys in one search each, reads each
// key's ID, type and point length, reads every HSM key record in one query
// and matches the two in a hash table; prints the counts keyportctl's audit
// prints.
int raw_audit(const char *module, const char *label, const char *pin, const char *database);

}  // namespace bench_ctl

#endif
