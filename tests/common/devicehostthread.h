#pragma once

// The start and stop of a test's device host: one device on a thread of its
// own, as the application's host runs it (built, initialised, ticked and
// destroyed there, since its pipes belong to that thread). The hosts built
// on it decide how the device ticks and how a test reaches it.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "manifestprocessor.h"

template <typename Device>
class DeviceHostThread {
 public:
  using Maker = std::function<std::shared_ptr<Device>()>;

  DeviceHostThread() = default;
  ~DeviceHostThread() { Stop(); }
  DeviceHostThread(const DeviceHostThread&) = delete;
  DeviceHostThread& operator=(const DeviceHostThread&) = delete;

  // Ends the host's loop; the device is stopped and destroyed on its thread.
  // A host whose loop uses its own members stops in its own destructor.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::weak_ptr<Device> Weak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return weak_;
  }
  std::shared_ptr<Device> Lock() const { return Weak().lock(); }

 protected:
  // On a new thread: makes the device and runs Init, FinishInit and Start (a
  // failure destroys it, as the application's host does); then built()
  // under mutex_, then loop(device) until it returns, then the device's Stop
  // and its destruction. True when the device was built and runs.
  bool StartThread(const ManifestProcessor::ManifestData& data, Maker maker, std::function<void()> built,
                   std::function<void(Device&)> loop) {
    // Shared: the thread may still be inside set_value when this returns.
    auto started = std::make_shared<std::promise<bool>>();
    std::future<bool> result = started->get_future();
    thread_ = std::thread(
        [this, data, maker = std::move(maker), built = std::move(built), loop = std::move(loop), started] {
          std::shared_ptr<Device> device = maker();
          if (!device->Init(data, nullptr) || !device->FinishInit() || !device->Start()) {
            device.reset();
            started->set_value(false);
            return;
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            weak_ = device;
            if (built) built();
          }
          started->set_value(true);
          loop(*device);
          device->Stop();
          device.reset();
        });
    return result.get();
  }

  // Set by Stop; the loop ends when it sees it.
  bool Stopping() const { return stop_.load(); }

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // notified by Stop

 private:
  std::atomic<bool> stop_{false};  // written under mutex_, for waits on wake_
  std::weak_ptr<Device> weak_;     // guarded by mutex_
  std::thread thread_;
};
