/*
 * Puts a mutex around a ring buffer of shared data items, so that one thread can push while
 * another pops. Items go in one at a time or as a batch and come out newest first, oldest first or
 * all at once.
 */
#include "circularbufferdataqueue.h"

#include "logger.h"

void CircularBufferDataQueue::PushNewData(std::shared_ptr<IData> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  PushNewDataImplementation(std::move(data));
}

// The whole batch goes in under one lock, so a reader cannot see half of it. The caller's vector
// comes back empty.
void CircularBufferDataQueue::PushNewData(std::vector<std::shared_ptr<IData>>& items) {
  if (items.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::shared_ptr<IData>& item : items) PushNewDataImplementation(std::move(item));
  }
  items.clear();
}

// The caller must hold mutex_: it is not recursive, so it must not be locked again here.
void CircularBufferDataQueue::PushNewDataImplementation(std::shared_ptr<IData> data) {
  // Tested before the push, because a buffer that is full afterwards may just have taken its last
  // free slot without losing anything.
  if (buffer_.IsFull()) LOG_VERBOSE("Observer buffer full - older data will be discarded.");
  buffer_.Push(std::move(data));
}

std::shared_ptr<IData> CircularBufferDataQueue::PopLatestData() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<IData> item;
  buffer_.PopBack(item);
  return item;
}

std::shared_ptr<IData> CircularBufferDataQueue::PopOldestData() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<IData> item;
  buffer_.PopFront(item);
  return item;
}

bool CircularBufferDataQueue::PopAllData(std::list<std::shared_ptr<IData>>& list) {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.PopAll(list);
}

bool CircularBufferDataQueue::PopAllData(std::vector<std::shared_ptr<IData>>& items) {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.PopAll(items);
}

void CircularBufferDataQueue::ClearData() {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_.Clear();
}

void CircularBufferDataQueue::Resize(uint64_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_.Resize(capacity);
}

uint64_t CircularBufferDataQueue::Capacity() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.Capacity();
}

uint64_t CircularBufferDataQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.Size();
}
