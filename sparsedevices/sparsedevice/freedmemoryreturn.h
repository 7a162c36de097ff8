#pragma once

// Gives the memory that large requests and events took back to the system,
// at a rate that does not grow with how many of them come.
#include <atomic>
#include <cstddef>
#include <cstdint>

// An allocator keeps what the program freed for later allocations, and those
// pages stay resident: after a large request (decoded at some ten times its
// size) or a large batch of events the process would keep that peak for
// good. Giving pages back costs twice: the call that returns them, and the
// next large message, which faults every page it gets back in afresh. Done
// after each large message, a stream of them cost ten times their work and
// held up the other devices. So a device notes when it freed a large
// message and asks at the end of its tick (ReturnIfDue): at most once per
// least interval per instance (ForThisThread), and one return that starts
// after a device's large message was freed covers that message as well.
//
// Which memory a return reaches depends on the allocator of the build:
// - jemalloc (the programs' builds; ZQ_JEMALLOC in CMake): each thread
//   allocates from an arena of its own, and freed memory goes back to the
//   arena that allocated it. ConfigureAllocator starts its background
//   thread, which gives back what arenas keep unused some ten seconds after
//   it was freed (the transport's receive buffers among them, which a
//   stream of large requests reuses); blocks of 12 MiB and more come from an
//   arena of their own that gives them back at their free. A return empties
//   the calling thread's cache of freed blocks into the arenas, then purges
//   the calling thread's own arena: the decoding of a large request, made on
//   the device's thread, goes back within a tick and the interval, and the
//   transport's thread is left alone (its pages faulted in afresh held up
//   every device's messages). Each thread paces its own returns.
// - the C library's heaps (-DZQ_JEMALLOC=OFF; a sanitizer's allocator
//   replaces them in those builds): one heap for all threads, and a return
//   trims it under its lock, holding up the other threads: one instance
//   paces the returns of the whole process, and one trim covers what any
//   thread freed before it started.
//
// Threads. The start of an instance's last return is atomic: the thread that
// moves it on returns the memory, and the others count that return as
// theirs; the counts of returns are atomic.
class FreedMemoryReturn {
 public:
  using ReturnFunction = void (*)();

  // A message (or a batch of events) of this many bytes or more is large:
  // it is worth a return. Normal input never comes near it.
  static constexpr size_t kLargeBytes = 1024 * 1024;
  // The least time between two returns of an instance: memory comes back
  // within about this long (and a tick) after the large message that freed
  // it. Each return also makes the next large messages fault the pages it
  // gave back in again: twice a second kept that to about a tenth of their
  // work.
  static constexpr int64_t kLeastIntervalNs = 500LL * 1000 * 1000;

  // With the C library's heaps, the limits of ConfigureAllocator: blocks
  // below the first come from the heap, and the heap's free end above the
  // second goes back when a block next to it is freed.
  static constexpr int kHeapBlockLimitBytes = 32 * 1024 * 1024;
  static constexpr int kHeapFreeEndLimitBytes = 16 * 1024 * 1024;
  // With jemalloc, blocks of this size and more come from an arena that
  // gives them back at their free (its oversize threshold, set in the
  // settings the program carries; the environment's MALLOC_CONF overrides
  // them).
  static constexpr size_t kReturnedAtFreeBytes = 12 * 1024 * 1024;
  // With jemalloc, how long after their free the background thread gives
  // back the pages that arenas keep unused (their dirty decay time, set in
  // the same settings). Long enough that a stream of large requests reuses
  // the transport's buffers rather than faulting them in again.
  static constexpr int kUnusedReturnedAfterMs = 10000;

  FreedMemoryReturn(int64_t leastIntervalNs, ReturnFunction returnMemory);

  // The instance that paces the returns of what this thread freed: with
  // jemalloc, this thread's own (a return purges its arena); with the C
  // library's heaps, the process's one instance (a trim returns every
  // thread's).
  static FreedMemoryReturn& ForThisThread();

  // Once per process, before any thread starts (with the C library's heaps,
  // a thread started before keeps a heap of its own); Init calls it too,
  // for hosts that did not.
  // - jemalloc: starts its background thread, which gives back in time
  //   what the arenas keep unused (without it, only an arena's next
  //   allocations would). False, logged, when it cannot start.
  // - the C library's heaps: one heap for all threads, whose free end a
  //   trim gives back (a thread's own heap's it never does: the transport's
  //   and the devices' threads kept some 100 MB after a few large events);
  //   and fixed limits, which the C library would otherwise move after each
  //   large block it frees: blocks up to 32 MiB (the most it would reach)
  //   come from the heap and are reused, rather than getting pages of their
  //   own that each large request faults in afresh; the free end goes back
  //   on a free only above 16 MiB, which a stream of requests of a few
  //   megabytes each stays below. The trims give back the rest.
  static bool ConfigureAllocator();

  // Memory freed at freedAtNs (monotonic clock, as of the free) goes back:
  // true when a return that started after that time covers it (this
  // call's, which runs when the last one started at least the least
  // interval before nowNs and no other thread took the turn, or another
  // thread's); false when it waits for a later call.
  bool ReturnIfDue(int64_t freedAtNs, int64_t nowNs);

  // Returns this instance ran so far.
  uint64_t Returns() const { return returns_.load(); }
  // Returns every instance of the process ran so far.
  static uint64_t ReturnsInProcess() { return returnsInProcess_.load(); }

 private:
  const int64_t leastIntervalNs_;
  const ReturnFunction returnMemory_;
  // Monotonic ns of the last return's start; moved on by the thread that
  // returns.
  std::atomic<int64_t> lastReturnNs_;
  std::atomic<uint64_t> returns_{0};
  static std::atomic<uint64_t> returnsInProcess_;
};
