#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "transformdispatcher.h"

// Where a device keeps one of its dispatchers: the device's thread fills it
// once the channels exist and clears it before it deletes them; any thread
// takes a copy to move the pose. Clearing also detaches the dispatcher, so
// a copy that another thread still holds never reaches a deleted channel.
class TransformDispatcherSlot {
 public:
  TransformDispatcherSlot() = default;
  ~TransformDispatcherSlot() { Clear(); }
  TransformDispatcherSlot(const TransformDispatcherSlot&) = delete;
  TransformDispatcherSlot& operator=(const TransformDispatcherSlot&) = delete;

  // Any thread; empty while the device has no channels for it.
  std::shared_ptr<TransformDispatcher> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dispatcher_;
  }

  // Device thread. A dispatcher it replaces is detached.
  void Set(std::shared_ptr<TransformDispatcher> dispatcher) {
    std::shared_ptr<TransformDispatcher> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous = std::exchange(dispatcher_, std::move(dispatcher));
    }
    if (previous) previous->Detach();
  }

  // Device thread, before the channels go.
  void Clear() { Set(nullptr); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TransformDispatcher> dispatcher_;
};
