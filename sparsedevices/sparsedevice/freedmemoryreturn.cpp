#include "freedmemoryreturn.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <mutex>

namespace {

void TrimHeaps() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace

FreedMemoryReturn::FreedMemoryReturn(int64_t leastIntervalNs, TrimFunction trim)
    : leastIntervalNs_(leastIntervalNs), trim_(trim), lastTrimNs_(-leastIntervalNs) {}

FreedMemoryReturn& FreedMemoryReturn::Process() {
  static FreedMemoryReturn process(kLeastIntervalNs, TrimHeaps);
  return process;
}

void FreedMemoryReturn::SetHeapLimits() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, kHeapBlockLimitBytes);
    mallopt(M_TRIM_THRESHOLD, kHeapFreeEndLimitBytes);
  });
#endif
}

bool FreedMemoryReturn::ReturnIfDue(int64_t freedAtNs, int64_t nowNs) {
  int64_t last = lastTrimNs_.load();
  // Started after the free (a time read later than the free's): it returns
  // that memory too.
  if (last > freedAtNs) return true;
  if (nowNs - last < leastIntervalNs_) return false;
  // One thread takes the turn; the others see the time it took.
  if (!lastTrimNs_.compare_exchange_strong(last, nowNs)) return last > freedAtNs;
  trim_();
  ++trims_;
  return true;
}
