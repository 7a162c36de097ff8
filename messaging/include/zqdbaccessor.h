#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

struct ProcessResult;

// Runs the device-bridge tool "zqdb" for one physical device: device list and
// state, package state, TCP port forwarding (desktop port to device port) and
// reversal (device port to desktop port). Every forwarding and reversal made
// here is recorded and removed again when the accessor is destroyed.
//
// The tool always runs as a child process from an argument vector, never
// through a shell: a serial is one argument whatever it holds.
class ZqdbAccessor {
 public:
  // The state of a package on the device, from the tool's state texts.
  enum class PackageState : int32_t {
    NotReady = 0,
    StartNotReg = 1,
    Running = 2,
    OnPause = 3,
    Paused = 4,
    OnStop = 5,
    SigkillSent = 6,
    Unknown = 7,
  };

  // An empty serial talks to the tool's default device.
  explicit ZqdbAccessor(const std::string& serial);
  // Removes every forwarding and reversal still recorded.
  ~ZqdbAccessor();
  ZqdbAccessor(const ZqdbAccessor&) = delete;
  ZqdbAccessor& operator=(const ZqdbAccessor&) = delete;

  // Whether the tool was found on the search path.
  bool IsConfigured() const;
  // Whether the device is connected and ready.
  bool IsConnected();
  // The serials of every connected device.
  bool GetConnectedDevices(std::vector<std::string>& devices);
  bool GetPackageState(PackageState& state, const std::string& package, const std::string& component);

  bool ForwardPort(int32_t localPort, int32_t remotePort);
  bool ReversePort(int32_t localPort, int32_t remotePort);
  bool UnforwardPort(int32_t localPort, int32_t remotePort);
  bool UnreversePort(int32_t localPort, int32_t remotePort);
  // Removes every recorded forwarding, then every recorded reversal (not
  // when a forwarding removal failed and stopOnForwardFailure is set). The
  // records are forgotten whatever happens.
  bool CleanupPorts(bool stopOnForwardFailure);

  // The tool's argument vector: the tool, "-s" and the serial when there is
  // one, then the arguments.
  std::vector<std::string> BuildCommandLine(const std::vector<std::string>& arguments) const;

  // Picks the device to use among the connected ones (ZQ_SERIAL chooses when
  // set). On failure errorText says why.
  static bool SelectDevice(std::string& serial, std::string& errorText);

  const std::string& GetSerial() const { return serial_; }
  const std::string& GetToolPath() const { return toolPath_; }

 private:
  // Runs the tool to its end with its output captured. A tool that cannot
  // be started is logged under function and answers false.
  bool Run(const char* function, const std::vector<std::string>& arguments, ProcessResult& result) const;

  const std::string serial_;
  const std::string toolPath_;
  // Guards the two port sets; any thread may forward, reverse or clean up.
  std::recursive_mutex mutex_;
  std::unordered_set<int32_t> forwardedPorts_;  // local ports
  std::unordered_set<int32_t> reversedPorts_;   // remote ports
};
