#pragma once

// How much heap this process holds, for tests that check that repeated
// work keeps it flat.
#include <malloc.h>

#include <cstddef>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// Bytes in use on the heap, which move by the allocation where the resident
// set moves by the page: the sanitizer allocator's count where one runs (it
// leaves out what it holds back to catch late uses, which would look kept),
// else glibc's, over every arena and the chunks mapped on their own (it also
// counts the few small chunks each thread keeps cached for reuse).
inline size_t HeldMemoryBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}
