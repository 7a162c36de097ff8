#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "circularbuffer.h"
#include "idata.h"

// The bounded queue of received items of an observer channel. Every
// operation holds the queue's mutex for its whole duration, so the device
// thread can push while device code on any thread pops. Only the ring and
// the logger run under the mutex.
class CircularBufferDataQueue {
 public:
  static constexpr uint64_t kCapacity = 20;

  CircularBufferDataQueue() : buffer_(kCapacity) {}
  virtual ~CircularBufferDataQueue() = default;
  CircularBufferDataQueue(const CircularBufferDataQueue&) = delete;
  CircularBufferDataQueue& operator=(const CircularBufferDataQueue&) = delete;

  // A full queue discards its oldest item.
  void PushNewData(const std::shared_ptr<IData>& data);
  // The newest item, or empty.
  std::shared_ptr<IData> PopLatestData();
  // The oldest item, or empty.
  std::shared_ptr<IData> PopOldestData();
  // Appends every item, oldest first; true when there was any.
  bool PopAllData(std::list<std::shared_ptr<IData>>& list);
  void ClearData();
  void Resize(uint64_t capacity);

  uint64_t Capacity();
  uint64_t Size();

 protected:
  // Called with the mutex held.
  virtual void PushNewDataImplementation(const std::shared_ptr<IData>& data);

 private:
  std::mutex mutex_;
  CircularBuffer<std::shared_ptr<IData>> buffer_;  // guarded by mutex_
};
