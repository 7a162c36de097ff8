#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amessagecontext.h"
#include "amessagepipeprovider.h"
#include "amessagepipes.h"
#include "logger.h"
#include "manifestprocessor.h"
#include "sparsedeviceapplicationservices.h"
#include "sparsedevicemule.h"

class DeviceStartLock;
class SparseDevice;

// What a program's command line gives the application.
struct SparseDeviceApplicationParams {
  std::string manifestPath;      // empty: the default manifest
  std::string applicationLabel;  // empty: the manifest's
  std::string applicationName;   // empty: the manifest's
  std::string deviceName;        // empty: the first entry's
  bool noAutoMapping = false;
  bool helpShown = false;
};

// Base of a process that hosts sparse devices: registers the process with
// the server as a device application, runs the devices that the derived
// application starts (RunDevices), and runs the main loop on the main thread:
// supervises the hosts, paces itself to the fastest device and watches the
// server's heartbeat. Console commands are read on a thread of their own;
// SIGINT, SIGTERM and SIGABRT are taken on a signal thread from construction
// on; a watchdog ends the process when a stop does not finish in time. A stop
// during start-up ends the start-up's waits for the server at once (see
// ScopedWaitInterrupt) and the run in order, as a stopped run.
//
// The constructor blocks the three signals for the calling thread, so every
// thread started later (device hosts included) inherits the block and only
// the signal thread takes them. Construct the application before starting
// any thread.
//
// The derived application owns its hosts: its destructor must call
// Shutdown() before they are destroyed (the base destructor then finds
// nothing left to stop).
//
// Threads: everything runs on the main thread except the console thread
// (ProcessInputThread and the console commands), the watchdog (Terminator),
// the signal thread and the device threads (the services of the base
// class). Both the console thread and the watchdog are joined before the
// application is gone.
class SparseDeviceApplication : public SparseDeviceApplicationServices {
 public:
  SparseDeviceApplication();
  ~SparseDeviceApplication() override;

  virtual std::string GetVersion() { return "unavailable"; }
  virtual bool ProcessParams(int argc, char** argv);
  // Starts one host per manifest entry (StartDeviceMule); true when every
  // device it meant to start has started.
  virtual bool RunDevices() = 0;
  // Stops the hosts whose device asked to quit; true when none runs any more.
  virtual bool PollDeviceMules();
  // The base console commands; false for a line that is none.
  virtual bool ProcessInputCommand(const std::string& line);
  virtual void PrintInputCommandHelp();
  virtual bool RegisterApplication();
  virtual bool ReportInitialization();
  virtual bool UnregisterApplication();
  virtual void StartInputThread();
  virtual bool OnInputThreadStart() { return true; }
  virtual bool OnDeviceStarted(std::shared_ptr<SparseDevice> /*device*/) { return true; }
  // Subscribes to the server heartbeat.
  virtual bool OnInitialization();
  virtual bool OnUninitialization();
  virtual bool SuspendDevices();
  virtual bool ResumeDevices();
  // The main loop's rate: the fastest device's, at least 1.
  virtual float GetUpdateHertz();
  // One pass of pacing and heartbeat watch.
  virtual bool OnUpdate();
  virtual void OnServerHeartbeat();

  // The whole life of a registered application; true when registration
  // succeeded and RunDevices returned true, and after a stop requested
  // during start-up (a stopped run). False at once, with a message for the
  // user, when no server runs.
  bool Run();
  // Initialisation, main loop and shut-down; false when initialisation or its
  // report failed.
  bool RunApplication();
  // Lets the console thread end, stops every running host (the derived
  // application's unlisted ones first); runs once, with the stop flag set.
  void Shutdown();
  // Stops the hosts the derived application starts and stops at run time,
  // outside the list; part of Shutdown, so they stop before the application
  // unregisters.
  virtual void StopUnlistedDeviceMules() {}
  // Starts the watchdog (the signal thread runs from construction on).
  void HookSignals();
  // A stop of every live application of the process.
  static void StopAllApplications();

  void Terminator();
  void ProcessInputThread();

  // The request/reply pipe to the server, made on demand; may be null.
  AMessagePipeRequestReply* GetServerRequestReply();
  static AMessageContext* GetMessageContext();
  static AMessagePipeProvider* GetPipeProvider();
  // A client pipe to another device's request/reply pipe, or null.
  AMessagePipeRequestReply* GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                      const std::string& requesterName);
  AMessagePipeRequestReply* GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                 const std::string& address,
                                                                 const std::string& requesterName);

  void HandleSuspend();
  void HandleResume();

  // Loads the manifest and applies the command line's overrides.
  bool ApplyParams(SparseDeviceApplicationParams params, const std::string& defaultManifestPath);
  bool ProcessManifest(const std::string& path);

  // Starts the host with the entry (the first manifest entry when the
  // entry names no type) and lists it; false when its device was not built,
  // and at once after a stop request. The handlers go to the device.
  template <typename T, typename... Handler>
  bool StartDeviceMule(SparseDeviceMule<T>* host, const ManifestProcessor::ManifestData& entry,
                       SparseDeviceApplication* application, std::unique_ptr<Handler>... handler) {
    if (IsStopRequested()) return false;
    const ManifestProcessor::ManifestData& used = entry.deviceType.empty() ? GetManifestData() : entry;
    if (!host->StartDevice(used, application, std::move(handler)...)) return false;
    OnDeviceStarted(std::shared_ptr<SparseDevice>(host->GetDevice().lock()));
    deviceMules_.push_back(host);
    return true;
  }

  const std::vector<SparseDeviceMuleBase*>& GetDeviceMules() const { return deviceMules_; }
  ManifestProcessor::ManifestData& GetManifestData() { return GetManifestProcessor().GetData(); }
  int64_t GetLastUpdateDuration() const { return lastUpdateDuration_; }
  bool IsShutdownDone() const { return shutdownDone_; }

 private:
  using Clock = std::chrono::steady_clock;

  // RunDevices once no other program of this user starts devices at this
  // server (see DeviceStartLock); false at once after a stop meanwhile, and
  // false without starting any when another program kept the turn for the
  // whole wait. The turn is left in turn for the caller to let go.
  bool StartDevicesInTurn(std::optional<DeviceStartLock>& turn);
  // Receives every waiting heartbeat without waiting; true when one came.
  bool DrainHeartbeats();
  // Reads one line of standard input, giving up at a stop; false at its end
  // or at a stop.
  bool ReadInputLine(std::string& line);

  // Main thread only.
  std::vector<SparseDeviceMuleBase*> deviceMules_;  // not owned
  std::atomic<bool> mainLoopRunning_{false};
  AMessagePipeRequestReply* serverPipe_ = nullptr;  // lent by the provider
  std::atomic<bool> shutdownPending_{true};
  std::atomic<bool> shutdownDone_{false};  // read by the watchdog
  std::thread inputThread_;
  std::thread terminatorThread_;
  AMessagePipeEventListener* heartbeatListener_ = nullptr;  // lent by the provider
  Clock::time_point lastUpdateTime_;
  int64_t lastUpdateDuration_ = 0;
  Clock::time_point lastHeartbeatTime_;
  bool heartbeatWatch_ = true;
  // Console thread only: what was read past the last line.
  std::string inputPending_;
};
