#pragma once

// How much memory this process holds, for tests that check that repeated
// work keeps it flat.
#include <cstddef>
#include <fstream>
#include <string>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// Bytes in use on the heap when a sanitizer's allocator counts them (its
// count leaves out what it holds back to catch late uses, which would look
// kept); else the resident set. True in `counted` for the former.
inline size_t HeldMemoryBytes(bool* counted = nullptr) {
  if (counted != nullptr) *counted = __sanitizer_get_current_allocated_bytes != nullptr;
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}
