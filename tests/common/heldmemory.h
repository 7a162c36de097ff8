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

// The bytes jemalloc's threads keep cached for reuse: freed blocks of up
// to 32 KiB, which it counts as allocated.
inline size_t CachedMemoryBytes() {
  size_t cached = 0;
  for (const char* name : {"stats.arenas.4096.tcache_bytes", "stats.arenas.4096.tcache_stashed_bytes"}) {
    size_t bytes = 0;
    size_t size = sizeof(bytes);
    if (mallctl != nullptr && mallctl(name, &bytes, &size, nullptr, 0) == 0) cached += bytes;
  }
  return cached;
}

// Bytes in use on the heap, which move by the allocation where the resident
// set moves by the page: the sanitizer allocator's count where one runs (it
// leaves out what it holds back to catch late uses, which would look kept),
// else jemalloc's where it serves the process, without what its threads'
// caches keep (that moves with their refills and clean-ups, which follow
// each thread's allocations and the timing of the threads: some 80 kB
// between two samples), else glibc's, over every arena and the chunks
// mapped on their own (the C library also counts the few small blocks each
// thread keeps cached for reuse).
inline size_t HeldMemoryBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  if (mallctl != nullptr) {
    // Its figures are taken anew at each epoch.
    uint64_t epoch = 1;
    size_t size = sizeof(epoch);
    mallctl("epoch", &epoch, &size, &epoch, size);
    size_t allocated = 0;
    size = sizeof(allocated);
    if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) == 0) {
      const size_t cached = CachedMemoryBytes();
      return cached < allocated ? allocated - cached : 0;
    }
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
