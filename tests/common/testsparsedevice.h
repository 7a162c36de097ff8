#pragma once

// A small device on the framework for tests: by default one producer channel
// ("<name>.count", Integer) and one observer channel ("<other>.position",
// Vec3), both described in its manifest entry. It counts what the framework
// calls on it; a test may give it a device-specific command handler.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manifestprocessor.h"
#include "sparsedevice.h"

class TestSparseDevice : public SparseDevice {
 public:
  struct Channels {
    std::vector<std::pair<std::string, std::string>> producers;  // {name, data type}
    std::vector<std::pair<std::string, std::string>> observers;
  };

  TestSparseDevice() : SparseDevice(SparseDeviceType::Generic) {}
  // Takes the handler over as the device's own (key 1).
  explicit TestSparseDevice(std::unique_ptr<ASparseDeviceCommandHandler> ownHandler);

  // The default channels of a device named `name` that observes `other`.
  static Channels DefaultChannels(const std::string& name, const std::string& other);
  // A manifest entry, read through the manifest reader; `extra` is added to
  // the entry's JSON object text (for example R"("UpdateHertz": 50)").
  static ManifestProcessor::ManifestData MakeEntry(const std::string& name, const Channels& channels,
                                                   const std::string& extra = std::string());
  static ManifestProcessor::ManifestData MakeDefaultEntry(const std::string& name, const std::string& other) {
    return MakeEntry(name, DefaultChannels(name, other));
  }

  // Init and FinishInit, as a device host runs them.
  bool InitAndFinish(const ManifestProcessor::ManifestData& entry,
                     SparseDeviceApplicationServices* app = nullptr) {
    return Init(entry, app) && FinishInit();
  }

  // Shortens the device's requests to the server (15 s otherwise), so that
  // a silent server fails a test quickly.
  void SetRequestTimeout(int64_t ms) { serverRequestTimeoutMs_ = ms; }
  // Puts a handler under key 0, where the common handler goes.
  void SetCommonHandler(std::unique_ptr<ASparseDeviceCommandHandler> handler) {
    SetCommandHandler(0, std::move(handler));
  }
  // Pending events that no tick has sent yet.
  size_t PendingEventCount() {
    std::lock_guard<std::mutex> lock(pendingEventsMutex_);
    return pendingEvents_.size();
  }
  // Their serialized payloads, in order.
  std::vector<std::string> PendingPayloads() {
    std::lock_guard<std::mutex> lock(pendingEventsMutex_);
    std::vector<std::string> payloads;
    for (const auto& event : pendingEvents_) payloads.push_back(event.second);
    return payloads;
  }

  // Counters of the hooks; any thread may read them.
  std::atomic<int> configurationChanges{0};
  std::atomic<int> postInits{0};
  std::atomic<int> updates{0};
  // Names of other devices that the server unregistered.
  std::vector<std::string> UnregisteredDevices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unregistered_;
  }

 protected:
  void OnConfigurationChanged() override { ++configurationChanges; }
  bool OnPostInit() override {
    ++postInits;
    return true;
  }
  bool OnUpdate() override {
    ++updates;
    return true;
  }
  void OnDeviceUnregistered(const std::string& deviceName) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unregistered_.push_back(deviceName);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> unregistered_;
};
