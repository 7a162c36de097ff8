#include "threadcost.h"

#include <time.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_BENCH_COUNT_ALLOCATIONS 0
#else
#define ZQ_BENCH_COUNT_ALLOCATIONS 1
#endif

#if ZQ_BENCH_COUNT_ALLOCATIONS
// The benchmark binary puts its own malloc in front of the C library's, for
// every library of the process (operator new of libstdc++ calls malloc too):
// each call is counted for the calling thread and handed on. Memory stays
// the C library's, so its free and the rest take it back unchanged.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
}

namespace {
// Constant-initialised: no allocation of its own, usable from the first call.
thread_local int64_t tAllocations = 0;
}  // namespace

extern "C" {
void* malloc(size_t size) {
  ++tAllocations;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  ++tAllocations;
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  ++tAllocations;
  return __libc_realloc(block, size);
}
}
#endif

ThreadCost ThreadCostNow() {
  ThreadCost cost;
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  cost.cpuNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
#if ZQ_BENCH_COUNT_ALLOCATIONS
  cost.allocations = tAllocations;
#else
  cost.allocations = -1;
#endif
  return cost;
}

bool HeapAllocationsCounted() { return ZQ_BENCH_COUNT_ALLOCATIONS != 0; }
