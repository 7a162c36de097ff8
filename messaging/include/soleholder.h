#pragma once

#include <atomic>
#include <memory>

// True when `held` is the only holder of its object, so that the caller may
// change the object unseen. Whatever an earlier holder did with the object
// on another thread before it let go happens before the caller's next use:
// letting go counts down with release order, and the count read here is
// followed by an acquire fence. No count is written.
template <typename T>
bool IsSoleHolder(const std::shared_ptr<T>& held) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not follow fences: a copy counts up with
  // acquire-release order, which it does follow. Two holders: ours and the copy.
  std::shared_ptr<T> probe = held;
  return probe.use_count() == 2;
#else
  if (held.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
#endif
}
