// What the benchmarks measure: CPU time and the heap in use.
#ifndef VLM_BENCH_COMMON_BENCH_MEASURE_H
#define VLM_BENCH_COMMON_BENCH_MEASURE_H

#include <malloc.h>
#include <time.h>

#include <cstddef>
#include <functional>

namespace bench {

// CPU time of this thread: the machine is shared, and wall time would
// charge either side with whatever else runs.
inline double cpu_now() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The CPU time `work` takes.
inline double seconds(const std::function<void()> &work) {
    const double start = cpu_now();
    work();
    return cpu_now() - start;
}

// Bytes the heap hands out now.
inline size_t heap_in_use() {
    // Blocks above the allocator's mmap threshold are counted apart.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace bench

#endif
