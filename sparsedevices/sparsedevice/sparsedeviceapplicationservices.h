#pragma once

#include <atomic>
#include <cstdint>

#include "fdutils_posix.h"
#include "manifestprocessor.h"

// What a sparse device may use of the application that hosts it: a few
// application-wide values read while the device initialises, the stop
// request and the notification flag. The application derives from this
// class and writes the values; devices hold a plain pointer to it, valid for
// their whole life (the application stops and joins every device first).
// Nothing here locks, blocks or logs.
class SparseDeviceApplicationServices {
 public:
  SparseDeviceApplicationServices();
  virtual ~SparseDeviceApplicationServices() = default;
  SparseDeviceApplicationServices(const SparseDeviceApplicationServices&) = delete;
  SparseDeviceApplicationServices& operator=(const SparseDeviceApplicationServices&) = delete;

  // Written on the main thread before the first device starts only.
  ManifestProcessor::ApplicationData& GetApplicationData() { return manifestProcessor_.GetApplicationData(); }
  // 0 while the application is not registered.
  uint32_t GetApplicationId() const { return applicationId_.load(); }

  bool IsStopRequested() const { return stopRequested_.load(); }
  // Sets the stop flag, then the notify flag, and makes the stop
  // descriptor readable; returns the old stop flag.
  bool RequestStop();
  // Readable once a stop was requested (and for good): threads that block
  // until they have something to do wait on it beside their own input, and
  // start-up waits watch it (ScopedWaitInterrupt). -1 when the system
  // refused one; then only the flag tells.
  int GetStopDescriptor() const { return stopDescriptor_.Get(); }
  // Raises the notify flag; returns its old value. Lock-free: callers hold
  // their device's event lock.
  bool Notify() { return notifyPending_.exchange(true); }
  // Clears the notify flag; true when it was set.
  bool TakeNotification() { return notifyPending_.exchange(false); }

 protected:
  void SetApplicationId(uint32_t id) { applicationId_.store(id); }
  ManifestProcessor& GetManifestProcessor() { return manifestProcessor_; }

 private:
  // Set by any thread, once, never cleared.
  std::atomic<bool> stopRequested_{false};
  // An eventfd, written once by the first stop request and never read.
  UniqueFd stopDescriptor_;
  // Starts set; raised by any thread, cleared only by TakeNotification.
  std::atomic<bool> notifyPending_{true};
  // Written by the main thread at registration and unregistration, read by
  // device threads when they (re-)initialise: atomic, since a device may
  // re-initialise while the application unregisters after a failed start.
  std::atomic<uint32_t> applicationId_{0};
  // Main thread only, before devices start.
  ManifestProcessor manifestProcessor_;
};
