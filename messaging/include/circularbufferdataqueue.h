#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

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
  void PushNewData(std::shared_ptr<IData> data);
  // Each item in turn, as PushNewData would, under one lock; empties `items`.
  void PushNewData(std::vector<std::shared_ptr<IData>>& items);
  // The newest item, or empty.
  std::shared_ptr<IData> PopLatestData();
  // The oldest item, or empty.
  std::shared_ptr<IData> PopOldestData();
  // Appends every item, oldest first; true when there was any.
  bool PopAllData(std::list<std::shared_ptr<IData>>& list);
  // The same into a vector, which a caller can keep from one take to the
  // next: no allocation per item.
  bool PopAllData(std::vector<std::shared_ptr<IData>>& items);
  void ClearData();
  void Resize(uint64_t capacity);

  uint64_t Capacity();
  uint64_t Size();

 protected:
  // Called with the mutex held.
  virtual void PushNewDataImplementation(std::shared_ptr<IData> data);

 private:
  std::mutex mutex_;
  CircularBuffer<std::shared_ptr<IData>> buffer_;  // guarded by mutex_
};
