#pragma once

// Gives the memory that large requests and events took back to the system,
// at a rate that does not grow with how many of them come.
#include <atomic>
#include <cstddef>
#include <cstdint>

// The C library keeps what the program freed in its heap for later
// allocations, and pages inside the heap stay resident: after a large
// request (decoded at some ten times its size) or a large batch of events
// the process would keep that peak for good. Trimming gives those pages
// back, but it walks the heap under the heap's lock, holding up the other
// threads, and every page it gives back is faulted in afresh by the next
// large message: done after each large message, a stream of them cost ten
// times their work and held up the other devices. So a device notes when
// it freed a large message and asks at the end of its tick (ReturnIfDue):
// the process trims at most once per least interval, and one trim that
// starts after a device's large message was freed returns that message's
// memory as well.
//
// Threads. One instance (Process()) serves the host threads of all devices;
// the start of the last trim is atomic: the thread that moves it on trims,
// and the others count that trim as theirs; the count of trims is atomic.
class FreedMemoryReturn {
 public:
  using TrimFunction = void (*)();

  // A message (or a batch of events) of this many bytes or more is large:
  // it is worth a trim. Normal input never comes near it.
  static constexpr size_t kLargeBytes = 1024 * 1024;
  // The least time between two trims of the process: memory comes back
  // within about this long (and a tick) after the large message that freed
  // it. Each trim also makes the next large messages fault the pages it gave
  // back in again: twice a second kept that to about a tenth of their work.
  static constexpr int64_t kLeastIntervalNs = 500LL * 1000 * 1000;

  // The heap limits of SetHeapLimits: blocks below the first come from the
  // heap, and the heap's free end above the second goes back when a block
  // next to it is freed.
  static constexpr int kHeapBlockLimitBytes = 32 * 1024 * 1024;
  static constexpr int kHeapFreeEndLimitBytes = 16 * 1024 * 1024;

  FreedMemoryReturn(int64_t leastIntervalNs, TrimFunction trim);

  // The process's one instance: trims the heap of the C library.
  static FreedMemoryReturn& Process();

  // Once per process, before any thread starts (a thread started before
  // keeps a heap of its own); Init calls it too, for hosts that did not.
  // - One heap for all threads: a trim gives back the free end of that
  //   heap, but never the free end of a thread's own heap, which the
  //   transport's and the devices' threads then kept (some 100 MB after a
  //   few large events).
  // - Fixed limits, which the C library would otherwise move after each
  //   large block it frees: blocks up to 32 MiB (the most it would reach)
  //   come from the heap and are reused, rather than getting pages of their
  //   own that each large request faults in afresh; the free end goes back
  //   on a free only above 16 MiB, which a stream of requests of a few
  //   megabytes each stays below. The trims give back the rest.
  static void SetHeapLimits();

  // Memory freed at freedAtNs (monotonic clock, as of the free) goes back:
  // true when a trim that started after that time returns it (this call's,
  // which runs when the last one started at least the least interval before
  // nowNs and no other thread took the turn, or another thread's); false
  // when it waits for a later call.
  bool ReturnIfDue(int64_t freedAtNs, int64_t nowNs);

  // Trims run so far.
  uint64_t Trims() const { return trims_.load(); }

 private:
  const int64_t leastIntervalNs_;
  const TrimFunction trim_;
  // Monotonic ns of the last trim's start; moved on by the thread that trims.
  std::atomic<int64_t> lastTrimNs_;
  std::atomic<uint64_t> trims_{0};
};
