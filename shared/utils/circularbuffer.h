#pragma once

#include <cstdint>
#include <cstdlib>
#include <list>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"

// The class name that a buffer's log lines carry; an item type may give its
// own (the observer queue's buffer does).
template <typename T>
struct CircularBufferLogName {
  static constexpr const char* kValue = "CircularBuffer";
};

// A bounded ring of items, oldest first. A push into a full ring replaces the
// oldest item. The slots are one raw block, allocated at construction and at
// resize only; exactly the slots of the `size` items from `head` onwards hold
// constructed objects. Not thread-safe: callers lock around it.
template <typename T>
class CircularBuffer {
 public:
  static constexpr uint64_t kDefaultCapacity = 20;

  explicit CircularBuffer(uint64_t capacity) {
    if (capacity == 0) {
      static const std::string function = FunctionName("::CircularBuffer");
      ZQ_LOG_FROM(false, LOG_LEVEL_WARNING, function.c_str(),
                  "Zero capacity passed to circular buffer. Using the default of %llu instead.",
                  static_cast<unsigned long long>(kDefaultCapacity));
      capacity = kDefaultCapacity;
    }
    items_ = Allocate(capacity);
    capacity_ = capacity;
  }

  ~CircularBuffer() {
    Clear();
    std::free(items_);
  }

  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  void Push(const T& item) { Emplace(item); }
  void Push(T&& item) { Emplace(std::move(item)); }

  // The oldest item; false (out untouched) when empty.
  bool PopFront(T& out) {
    if (IsEmpty()) return false;
    out = std::move(items_[head_]);
    items_[head_].~T();
    head_ = Next(head_);
    --size_;
    return true;
  }

  // The newest item; false (out untouched) when empty.
  bool PopBack(T& out) {
    if (IsEmpty()) return false;
    tail_ = Prev(tail_);
    out = std::move(items_[tail_]);
    items_[tail_].~T();
    --size_;
    return true;
  }

  // Appends every item, oldest first; true when there was any.
  bool PopAll(std::list<T>& list) {
    bool any = !IsEmpty();
    while (!IsEmpty()) {
      list.emplace_back();
      PopFront(list.back());
    }
    return any;
  }
  bool PopAll(std::vector<T>& items) {
    bool any = !IsEmpty();
    items.reserve(items.size() + size_);
    while (!IsEmpty()) {
      items.emplace_back();
      PopFront(items.back());
    }
    return any;
  }

  void Clear() {
    uint64_t slot = head_;
    for (uint64_t i = 0; i < size_; ++i) {
      items_[slot].~T();
      slot = Next(slot);
    }
    size_ = head_ = tail_ = 0;
  }

  // Keeps the newest items that fit, in their order; 0 and the current
  // capacity change nothing.
  void Resize(uint64_t newCapacity) {
    if (newCapacity == 0 || newCapacity == capacity_) {
      static const std::string function = FunctionName("::Resize");
      ZQ_LOG_FROM(false, LOG_LEVEL_WARNING, function.c_str(), "Resize ignored. Reason: %s",
                  newCapacity == 0 ? "capacity is zero" : "new capacity is identical to current");
      return;
    }
    T* block = Allocate(newCapacity);
    uint64_t keep = size_ < newCapacity ? size_ : newCapacity;
    for (uint64_t i = 0; i < keep; ++i) {
      tail_ = Prev(tail_);
      new (&block[newCapacity - 1 - i]) T(std::move(items_[tail_]));
      items_[tail_].~T();
    }
    // What is left are the oldest items that did not fit.
    for (uint64_t i = keep; i < size_; ++i) {
      tail_ = Prev(tail_);
      items_[tail_].~T();
    }
    std::free(items_);
    items_ = block;
    capacity_ = newCapacity;
    size_ = keep;
    head_ = keep == 0 ? 0 : newCapacity - keep;
    tail_ = 0;
  }

  uint64_t Capacity() const { return capacity_; }
  uint64_t Size() const { return size_; }
  bool IsEmpty() const { return size_ == 0; }
  bool IsFull() const { return size_ == capacity_; }

 private:
  static T* Allocate(uint64_t capacity) {
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* block = std::malloc(static_cast<size_t>(capacity) * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  // Log records keep the function name's pointer: callers keep the text in
  // a static.
  static std::string FunctionName(const char* method) {
    return std::string(CircularBufferLogName<T>::kValue) + method;
  }

  template <typename U>
  void Emplace(U&& item) {
    if (!IsFull()) {
      new (&items_[tail_]) T(std::forward<U>(item));
      tail_ = Next(tail_);
      ++size_;
    } else {
      // head == tail: the slot holds the oldest item.
      items_[tail_] = std::forward<U>(item);
      tail_ = Next(tail_);
      head_ = tail_;
    }
  }

  uint64_t Next(uint64_t slot) const { return slot + 1 == capacity_ ? 0 : slot + 1; }
  uint64_t Prev(uint64_t slot) const { return slot == 0 ? capacity_ - 1 : slot - 1; }

  uint64_t size_ = 0;      // items held
  uint64_t head_ = 0;      // slot of the oldest item
  uint64_t tail_ = 0;      // slot the next push writes
  uint64_t capacity_ = 0;  // never 0 after construction
  T* items_ = nullptr;
};
