// The failover half of bench_db: a primary with a synchronous streaming
// standby (scripts/start-postgres-pair.sh) in a temporary folder, and one
// connection of the database layer listing both:
//   (d) the primary is stopped as a crash would stop it and the standby
//       promoted, FAILOVERS times (the pair mended between them): the time
//       from the stop to the first successful guarded update, and the
//       promotion's own time apart, so that the difference shows what the
//       layer adds; and the throughput of guarded updates before and
//       after, beside raw libpq doing the same updates.
#ifndef VLM_BENCH_DB_BENCH_FAILOVER_H
#define VLM_BENCH_DB_BENCH_FAILOVER_H

namespace bench_failover {

// Prints the figures; exits with a message on any failure.
void run(int failovers);

}  // namespace bench_failover

#endif
