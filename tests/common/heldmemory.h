#pragma once

// How much heap this process holds, for tests that check that repeated
// work keeps it flat, and a way to give back all it freed before a test
// reads the resident set.
#include <malloc.h>

#include <cstddef>
#include <cstdint>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
// jemalloc's, when it serves the process (the programs' builds link it).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

// Bytes in use on the heap, which move by the allocation where the resident
// set moves by the page: the sanitizer allocator's count where one runs (it
// leaves out what it holds back to catch late uses, which would look kept),
// else jemalloc's where it serves the process, else glibc's, over every
// arena and the chunks mapped on their own (the allocators also count the
// few small blocks each thread keeps cached for reuse).
inline size_t HeldMemoryBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  if (mallctl != nullptr) {
    // Its figures are taken anew at each epoch.
    uint64_t epoch = 1;
    size_t size = sizeof(epoch);
    mallctl("epoch", &epoch, &size, &epoch, size);
    size_t allocated = 0;
    size = sizeof(allocated);
    if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) == 0) return allocated;
  }
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

// Gives back to the system all the allocator keeps unused, in every arena
// (jemalloc) or the one heap (glibc; a sanitizer's allocator ignores it).
inline void ReturnAllFreedMemory() {
  if (__sanitizer_get_current_allocated_bytes == nullptr && mallctl != nullptr) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
    return;
  }
  malloc_trim(0);
}
