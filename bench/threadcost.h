#pragma once

// What the calling thread has spent so far: its CPU time (the thread's own
// clock) and the heap allocations it made. The difference of two readings
// on one thread is what that thread spent between them.
#include <cstdint>

struct ThreadCost {
  int64_t cpuNs = 0;
  int64_t allocations = 0;  // -1: not counted in this build
};

ThreadCost ThreadCostNow();

// Whether ThreadCostNow counts allocations: every malloc, calloc and realloc
// of the process, operator new included. Not under the sanitizers, which
// bring their own allocator.
bool HeapAllocationsCounted();
