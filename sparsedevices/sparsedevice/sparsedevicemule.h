#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger.h"
#include "manifestprocessor.h"
#include "osutils.h"
#include "sparsedevice.h"
#include "sparsedeviceapplicationservices.h"
#include "waitinterrupt.h"

// What the application sees of a device host: stop it, ask whether it runs
// or its device wants to quit, and reach the device for one use at a time.
class SparseDeviceMuleBase {
 public:
  virtual ~SparseDeviceMuleBase() = default;
  // Stops the host and joins its thread. Never on the host thread itself.
  virtual void StopDevice() = 0;
  // The host runs and holds a device.
  virtual bool IsRunning() = 0;
  // The device's identity record, valid while the returned pointer is held
  // (it keeps the device alive); empty without a device.
  virtual std::shared_ptr<SparseDeviceInfo> GetDeviceInfo() = 0;
  // The device exists and has asked to quit.
  virtual bool IsQuitRequested() = 0;
  virtual std::weak_ptr<SparseDevice> GetSparseDevice() = 0;
};

// Builds, initialises and starts a device of class T on a thread of its
// own and ticks it there until stopped. The device's pipes are made on that
// thread, and it is the one that talks to the server through them (see
// SparseDevice's Threads paragraph). Handler arguments, when T takes one,
// are owned on their way to T's constructor, which takes them over: a
// start that fails or throws deletes them.
//
// Threads: StartDevice and StopDevice run on the application's thread; the
// host thread builds, ticks and finally releases the device. The device
// pointer is written by the host thread and read by any thread, so it is
// guarded by deviceMutex_ and handed out as a copy.
template <typename T>
class SparseDeviceMule : public SparseDeviceMuleBase {
 public:
  SparseDeviceMule() = default;
  ~SparseDeviceMule() override { StopDevice(); }
  SparseDeviceMule(const SparseDeviceMule&) = delete;
  SparseDeviceMule& operator=(const SparseDeviceMule&) = delete;

  // Starts the host thread and returns once the device has been built (true)
  // or has failed (false). A host that still runs is stopped first.
  template <typename... Handler>
  bool StartDevice(const ManifestProcessor::ManifestData& entry, SparseDeviceApplicationServices* application,
                   std::unique_ptr<Handler>... handler) {
    StopDevice();
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = true;
    thread_ = std::thread([this, entry, application, ... handler = std::move(handler)]() mutable {
      UpdateLoop(entry, application, std::move(handler)...);
    });
    startSignal_.wait(lock, [this] { return started_ || !running_; });
    if (!HoldDevice()) {
      LOG_ERROR("Unable the build the sparse device.");
      running_ = false;
      started_ = false;
      return false;
    }
    return true;
  }

  void StopDevice() override {
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      started_ = false;
      ending = std::move(thread_);
    }
    if (!ending.joinable()) return;
    LOG_VERBOSE("Joining thread...");
    ending.join();
    LOG_VERBOSE("Joined!");
  }

  bool IsRunning() override { return running_ && HoldDevice() != nullptr; }

  std::shared_ptr<SparseDeviceInfo> GetDeviceInfo() override {
    std::shared_ptr<T> held = HoldDevice();
    if (held == nullptr || held->GetInfo() == nullptr) return nullptr;
    return std::shared_ptr<SparseDeviceInfo>(held, held->GetInfo());
  }

  bool IsQuitRequested() override {
    std::shared_ptr<T> held = HoldDevice();
    return held != nullptr && held->IsQuitRequested();
  }

  std::weak_ptr<SparseDevice> GetSparseDevice() override { return HoldDevice(); }
  std::weak_ptr<T> GetDevice() { return HoldDevice(); }

 private:
  std::shared_ptr<T> HoldDevice() {
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return device_;
  }

  template <typename... Handler>
  void UpdateLoop(ManifestProcessor::ManifestData entry, SparseDeviceApplicationServices* application,
                  std::unique_ptr<Handler>... handler) {
    SetCurrentThreadName(entry.deviceName);
    OnThreadStarted();
    std::shared_ptr<T> built;
    {
      // A StopDevice issued meanwhile waits until the build has ended.
      std::lock_guard<std::mutex> lock(mutex_);
      built = BuildInitedDevice<T>(entry, application, std::move(handler)...);
      std::lock_guard<std::mutex> deviceLock(deviceMutex_);
      device_ = built;
      started_ = true;
    }
    startSignal_.notify_all();
    if (built == nullptr) return;
    while (running_) {
      if (!built->IsQuitRequested()) {
        built->Update();
      } else {
        // Nothing to do until the application stops the host; don't spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    {
      std::lock_guard<std::mutex> deviceLock(deviceMutex_);
      device_.reset();
    }
    ReleaseOnHostThread(std::move(built));
  }

  // The device unregisters and drops its channels here, on the thread its
  // pipes belong to, even when another thread holds a copy at this moment
  // (a poll, a console command, an action): the host waits a little for
  // such a copy to go, and a holder that keeps it longer ends up destroying
  // a device with nothing left to send.
  static void ReleaseOnHostThread(std::shared_ptr<T> built) {
    built->Uninit();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (built.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    built.reset();
  }

  std::mutex mutex_;                     // the start hand-shake and the thread object
  std::condition_variable startSignal_;  // with mutex
  std::thread thread_;                   // guarded by mutex
  std::atomic<bool> running_{false};     // read by the host thread at every pass
  bool started_ = false;                 // guarded by mutex
  std::mutex deviceMutex_;               // guards device
  std::shared_ptr<T> device_;            // written by the host thread only
};

// Builds, initialises and starts one device; null on failure. Handler
// arguments go to T's constructor.
template <typename T, typename... Handler>
std::shared_ptr<T> BuildInitedDevice(const ManifestProcessor::ManifestData& entry,
                                     SparseDeviceApplicationServices* application,
                                     std::unique_ptr<Handler>... handler) {
  std::shared_ptr<T> built = std::make_shared<T>(std::move(handler)...);
  const bool ok = [&] {
    // A stop ends the build's waits for the server at once; the failed
    // device is then destroyed outside this scope, so that what it did
    // register is still unregistered.
    ScopedWaitInterrupt interrupt(application != nullptr ? application->GetStopDescriptor() : -1);
    if (!built->Init(entry, application)) {
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "BuildInitedDevice", "Failed to initialize sparse device");
      return false;
    }
    if (!built->FinishInit()) {
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "BuildInitedDevice",
                  "Failed to finish initialization of sparse device");
      return false;
    }
    if (!built->Start()) {
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "BuildInitedDevice", "Failed to start sparse device");
      return false;
    }
    return true;
  }();
  return ok ? built : nullptr;
}

// Registers one handler for each expected event type on every device's
// event dispatcher and records the types seen; unregisters it when gone.
// Used on the thread that ticks the devices.
class DeviceEventHandlerTracker {
 public:
  DeviceEventHandlerTracker(const std::vector<SparseDevice*>* devices,
                            const std::vector<std::string>* eventTypes, std::set<std::string>* seen);
  ~DeviceEventHandlerTracker();
  DeviceEventHandlerTracker(const DeviceEventHandlerTracker&) = delete;
  DeviceEventHandlerTracker& operator=(const DeviceEventHandlerTracker&) = delete;

  bool TakeNewEvent() { return std::exchange(newEvent_, false); }

 private:
  const std::vector<SparseDevice*>* devices_;
  const std::vector<std::string>* eventTypes_;
  std::set<std::string>* seen_;
  bool newEvent_ = false;
  std::shared_ptr<std::function<bool(AMessage*)>> handler_;
};

// Ticks the devices on the calling thread until each expected server event
// (a device registration) has been seen and nothing new came for settleMs,
// or until timeoutMs has passed (false). A settleMs of the largest value
// means a quarter of the time-out.
bool UpdateDevicesAndDetectEvents(const std::vector<SparseDevice*>& devices, int64_t timeoutMs,
                                  int64_t settleMs = std::numeric_limits<int64_t>::max());
