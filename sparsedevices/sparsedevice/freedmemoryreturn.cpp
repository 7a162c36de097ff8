#include "freedmemoryreturn.h"

#ifdef ZQ_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <cerrno>
#include <string>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>

#include "logger.h"

#ifdef ZQ_JEMALLOC
// jemalloc reads these settings of the program at its start, before the
// environment's MALLOC_CONF, which overrides them (bench/large-requests
// turns the returns off so). Unused pages go back ten seconds after they
// were freed, at once rather than left to the system's reclaim (no "muzzy"
// pages, which stay resident until it needs them); blocks of
// kReturnedAtFreeBytes and more go back at their free.
extern "C" {
const char* malloc_conf = "dirty_decay_ms:10000,muzzy_decay_ms:0,oversize_threshold:12582912";
}
static_assert(FreedMemoryReturn::kUnusedReturnedAfterMs == 10000, "malloc_conf's dirty_decay_ms");
static_assert(FreedMemoryReturn::kReturnedAtFreeBytes == 12582912, "malloc_conf's oversize_threshold");
#endif

std::atomic<uint64_t> FreedMemoryReturn::returnsInProcess_{0};

namespace {

#ifdef ZQ_JEMALLOC
// Gives the blocks this thread's cache keeps back to their arenas, then
// purges the unused pages of the arena this thread allocates from. The
// cache holds freed blocks of every small size, and the pages under them,
// which a purge alone leaves resident.
void PurgeThisThreadsArena() {
  int error = mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  // A thread without a cache has nothing to flush.
  if (error == EFAULT || error == EAGAIN) error = 0;
  unsigned arena = 0;
  size_t size = sizeof(arena);
  if (error == 0) error = mallctl("thread.arena", &arena, &size, nullptr, 0);
  if (error == 0) error = mallctl(("arena." + std::to_string(arena) + ".purge").c_str(), nullptr, nullptr, nullptr, 0);
  if (error != 0) {
    static std::once_flag logged;
    std::call_once(logged, [error] { LOG_WARNING("Freed memory cannot be given back: jemalloc error %d", error); });
  }
}
#else
void TrimHeaps() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
#endif

}  // namespace

FreedMemoryReturn::FreedMemoryReturn(int64_t leastIntervalNs, ReturnFunction returnMemory)
    : leastIntervalNs_(leastIntervalNs), returnMemory_(returnMemory), lastReturnNs_(-leastIntervalNs) {}

FreedMemoryReturn& FreedMemoryReturn::ForThisThread() {
#ifdef ZQ_JEMALLOC
  thread_local FreedMemoryReturn own(kLeastIntervalNs, PurgeThisThreadsArena);
  return own;
#else
  static FreedMemoryReturn process(kLeastIntervalNs, TrimHeaps);
  return process;
#endif
}

bool FreedMemoryReturn::ConfigureAllocator() {
  static bool configured = true;
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef ZQ_JEMALLOC
    // Started here rather than in malloc_conf: jemalloc warns that a
    // background thread asked for there may deadlock its own start.
    bool enable = true;
    const int error = mallctl("background_thread", nullptr, nullptr, &enable, sizeof(enable));
    if (error != 0) {
      LOG_WARNING("jemalloc's background thread cannot start (error %d): freed memory goes back only as "
                  "the program allocates",
                  error);
      configured = false;
    }
#elif defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, kHeapBlockLimitBytes);
    mallopt(M_TRIM_THRESHOLD, kHeapFreeEndLimitBytes);
#endif
  });
  return configured;
}

bool FreedMemoryReturn::ReturnIfDue(int64_t freedAtNs, int64_t nowNs) {
  int64_t last = lastReturnNs_.load();
  // Started after the free (a time read later than the free's): it returns
  // that memory too.
  if (last > freedAtNs) return true;
  if (nowNs - last < leastIntervalNs_) return false;
  // One thread takes the turn; the others see the time it took.
  if (!lastReturnNs_.compare_exchange_strong(last, nowNs)) return last > freedAtNs;
  returnMemory_();
  ++returns_;
  ++returnsInProcess_;
  return true;
}
