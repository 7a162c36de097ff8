#pragma once

#include <cstdint>
#include <cstdlib>

#include "idata.h"

// Base of the items whose payload lives in shared memory. The value and the
// block are set at construction only and released at destruction.
class ISharedMemoryData : public IData {
 public:
  ISharedMemoryData() = default;
  explicit ISharedMemoryData(int64_t value) : value_(value) {}
  ~ISharedMemoryData() override {
    std::free(block_);
    block_ = nullptr;
    value_ = 0;
  }
  ISharedMemoryData(const ISharedMemoryData&) = delete;
  ISharedMemoryData& operator=(const ISharedMemoryData&) = delete;

 protected:
  int64_t value_ = 0;
  void* block_ = nullptr;  // owned, allocated with malloc
};
