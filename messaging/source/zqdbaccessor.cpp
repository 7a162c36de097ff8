/*
 * Runs the zqdb command-line tool as a child process and turns its exit code and captured output
 * into answers about devices, packages and port mappings. Queries and single port calls go through
 * Run, which puts the serial on the command line and turns a failed start into false; the caller
 * then judges the exit with Succeeded. Port calls that succeed also update two sets guarded by
 * mutex_. CleanupPorts, which the destructor calls as well, empties those sets and removes the
 * mappings in parallel. SelectDevice comes before all this, when no serial is known yet: it lists
 * the devices through a temporary accessor and picks one.
 */
#include "zqdbaccessor.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <future>
#include <sstream>

#include "jsonutils.h"
#include "logger.h"
#include "osutils.h"
#include "process.h"
#include "stringutils.h"

namespace {

// Set once an answer of "zqdb ps -j" did not have the expected form; never
// cleared. Any thread that asks for a package state may set it.
std::atomic<bool> formatChanged{false};

// GetPackageState casts the index of a match to PackageState, so the order here must follow the
// values of that enumeration: "Running" stands for 2, "SigkillSent" for 6.
const char* const kStateTexts[] = {"NotReady", "StartNotReg", "Running", "OnPause", "Paused", "OnStop", "SigkillSent"};

// Log records keep the pointer to the function name, so these are literals, which live as long as
// the program.
const char* const kRemoveForwardedFunction = "ZqdbAccessor::CleanupPorts::RemoveForwardedPort";
const char* const kRemoveReversedFunction = "ZqdbAccessor::CleanupPorts::RemoveReversedPort";

// Port 8080 becomes "tcp:8080".
std::string PortArgument(int32_t port) { return "tcp:" + std::to_string(port); }

// The exit code counts only when the process ended by itself; any other end is a failure, whatever
// the code holds.
bool Succeeded(const ProcessResult& result) { return result.state == ProcessResult::EXITED && result.code == 0; }

// Runs the tool to its end; throws ProcessException when it cannot start.
ProcessResult RunTool(const std::vector<std::string>& commandLine) {
  return ProcessFactory(commandLine).CaptureOutput().Run();
}

}  // namespace

// A failed search does not fail the construction; IsConfigured reports it later.
ZqdbAccessor::ZqdbAccessor(const std::string& serial) : serial_(serial), toolPath_(FindExecutable("zqdb")) {
  LOG_VERBOSE("zqdb located at %s", toolPath_.c_str());
}

// CleanupPorts locks mutex_ again on this thread, hence the recursive mutex. Its removal tasks run
// on other threads while this one holds the lock and waits for them, so a task that took mutex_
// would deadlock.
ZqdbAccessor::~ZqdbAccessor() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  CleanupPorts(true);
}

// With serial "abc" and the argument "get-state" the result is the tool path, "-s", "abc",
// "get-state". An empty serial leaves out "-s", so the command is not tied to one device.
std::vector<std::string> ZqdbAccessor::BuildCommandLine(const std::vector<std::string>& arguments) const {
  std::vector<std::string> commandLine{toolPath_};
  if (!serial_.empty()) {
    commandLine.push_back("-s");
    commandLine.push_back(serial_);
  }
  commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
  return commandLine;
}

// False means only that the tool could not start, and leaves result as it was. A tool that ran and
// failed still gives true, so callers must check Succeeded before they use the output. The
// function name is passed in so that the log line names the caller.
bool ZqdbAccessor::Run(const char* function, const std::vector<std::string>& arguments, ProcessResult& result) const {
  try {
    result = RunTool(BuildCommandLine(arguments));
    return true;
  } catch (const ProcessException& error) {
    ZQ_LOG_FROM(true, LOG_LEVEL_ERROR, function, "Failed to run zqdb: %s", error.what());
    return false;
  }
}

bool ZqdbAccessor::IsConfigured() const {
  // An absolute path is the sign that the search in the constructor found the tool; the file
  // itself is not looked up again.
  if (IsAbsolutePath(toolPath_)) return true;
  ZQ_LOG_IF_LEVEL(true, LOG_LEVEL_ERROR, "Failed to locate 'zqdb': please run 'envsetup'");
  return false;
}

bool ZqdbAccessor::IsConnected() {
  ProcessResult result;
  if (!Run(ZQ_FUNCTION, {"get-state"}, result)) return false;
  // A failed exit gives false without a log line here; only a successful exit with unexpected text
  // is logged.
  if (!Succeeded(result)) return false;
  if (result.standardOutput.find("device") != std::string::npos) return true;
  LOG_ERROR("Unexpected device state: %s%s", result.standardError.c_str(), result.standardOutput.c_str());
  return false;
}

bool ZqdbAccessor::GetConnectedDevices(std::vector<std::string>& devices) {
  devices.clear();
  ProcessResult result;
  if (!Run(ZQ_FUNCTION, {"devices"}, result)) return false;
  if (!Succeeded(result)) {
    LOG_ERROR("Error %d detecting devices:\n%s\n%s\n", result.code, result.standardOutput.c_str(),
              result.standardError.c_str());
    return false;
  }
  // "<serial>\t<state>" per device; the header and blank lines have no tab.
  for (const std::string& line : SplitLines(result.standardOutput, false)) {
    size_t tab = line.find('\t');
    // "abc\tdevice" yields "abc". The text after the tab is dropped, so a device is listed
    // whatever its state.
    if (tab != std::string::npos) devices.push_back(line.substr(0, tab));
  }
  return true;
}

// The return value tells whether there is an answer, not whether the package runs. False with
// Unknown covers a failed tool, unparsable output and a package that is not listed; true with
// Unknown means that it is listed with a state text not in kStateTexts.
bool ZqdbAccessor::GetPackageState(PackageState& state, const std::string& package, const std::string& component) {
  state = PackageState::Unknown;
  ProcessResult result;
  if (!Run(ZQ_FUNCTION, {"ps", "-j"}, result)) return false;
  if (!Succeeded(result)) {
    LOG_ERROR("Error %d checking processes\n%s\n%s\n", result.code, result.standardOutput.c_str(),
              result.standardError.c_str());
    return false;
  }
  LOG_VERBOSE("zqdb output:\n%s\n%s", result.standardOutput.c_str(), result.standardError.c_str());

  Json::Value root;
  std::ostringstream errors;
  if (!GetJsonRootOfString(result.standardOutput, root, errors)) {
    LOG_ERROR("failed to parse 'zqdb ps -j' output: %s", LoggedLines(errors.str()).c_str());
    return false;
  }

  if (!root.isArray()) {
    // exchange returns the old value, so of several threads that meet this only the first one logs
    // it.
    if (!formatChanged.exchange(true)) LOG_ERROR("format of 'zqdb ps -j' changed!");
  } else {
    for (const Json::Value& element : root) {
      // A null element has no members; any other kind but an object cannot
      // be asked for members at all (the JSON library would throw).
      bool wellFormed = (element.isObject() || element.isNull()) && element["package"].isString() &&
                        element["component"].isString() && element["state"].isString();
      if (!wellFormed) {
        LOG_ERROR("format of 'zqdb ps -j' changed!");
        formatChanged = true;
        // One bad element does not end the search: a later well-formed one can still give the real
        // state.
        continue;
      }
      // Both names must match exactly, and the first match decides; later duplicates are not
      // looked at.
      if (element["package"].asString() != package || element["component"].asString() != component) continue;

      const std::string stateText = element["state"].asString();
      // The state is the device's word, shown escaped.
      LOG_VERBOSE("Package %s%s is in state %s on %s", package.c_str(), component.c_str(),
                  LoggedText(stateText).c_str(), serial_.c_str());
      for (int32_t value = 0; value < static_cast<int32_t>(std::size(kStateTexts)); ++value) {
        if (stateText == kStateTexts[value]) {
          state = static_cast<PackageState>(value);
          return true;
        }
      }
      LOG_WARNING("Unknown package state '%s' for %s%s", LoggedText(stateText).c_str(), package.c_str(),
                  component.c_str());
      state = PackageState::Unknown;
      return true;
    }
    // With a readable format, a package that is not listed is a real answer. Once the flag is set,
    // by this call or an earlier one on any accessor, absence proves nothing and the assumption
    // below applies.
    if (!formatChanged) return false;
  }

  // The answer, now or earlier, was not what we can read: rather than
  // block the caller, take the package to be running.
  LOG_WARNING("Assuming package %s is (still) running", package.c_str());
  state = PackageState::Running;
  return true;
}

bool ZqdbAccessor::ForwardPort(int32_t localPort, int32_t remotePort) {
  ProcessResult result;
  if (!Run(ZQ_FUNCTION, {"forward", "--no-rebind", PortArgument(localPort), PortArgument(remotePort)}, result)) {
    return false;
  }
  if (!Succeeded(result)) {
    LOG_ERROR("Error %d forwarding port %d to %d:\n%s\n%s\n", result.code, localPort, remotePort,
              result.standardOutput.c_str(), result.standardError.c_str());
    return false;
  }
  LOG_VERBOSE("Forwarded local port %d to remote port %d", localPort, remotePort);
  // The lock is taken only after the tool has finished, so a slow run does not block other
  // threads. A port is recorded only on success, which keeps CleanupPorts from removing mappings
  // that were not made here.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  forwardedPorts_.insert(localPort);
  return true;
}

// The tool takes the remote port first here, and that port identifies the mapping.
// ReversePort(9000, 7000) runs "reverse --no-rebind tcp:7000 tcp:9000" and records 7000, while
// ForwardPort records the local port.
bool ZqdbAccessor::ReversePort(int32_t localPort, int32_t remotePort) {
  ProcessResult result;
  if (!Run(ZQ_FUNCTION, {"reverse", "--no-rebind", PortArgument(remotePort), PortArgument(localPort)}, result)) {
    return false;
  }
  if (!Succeeded(result)) {
    LOG_ERROR("Error %d reversing port %d to %d:\n%s\n%s\n", result.code, localPort, remotePort,
              result.standardOutput.c_str(), result.standardError.c_str());
    return false;
  }
  LOG_VERBOSE("Reversed local port %d to remote port %d", localPort, remotePort);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  reversedPorts_.insert(remotePort);
  return true;
}

// The local port alone identifies the mapping; remotePort serves the log line. After a failure the
// port stays in the set, so CleanupPorts will try it again.
bool ZqdbAccessor::UnforwardPort(int32_t localPort, int32_t remotePort) {
  ProcessResult result;
  if (!Run(ZQ_FUNCTION, {"forward", "--remove", PortArgument(localPort)}, result)) return false;
  if (!Succeeded(result)) {
    LOG_ERROR("Error %d un-forwarding port %d:\n%s\n%s\n", result.code, localPort, result.standardOutput.c_str(),
              result.standardError.c_str());
    return false;
  }
  LOG_VERBOSE("Un-forwarded local port %d to %d", localPort, remotePort);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  forwardedPorts_.erase(localPort);
  return true;
}

// Mirrors UnforwardPort with the remote port as the key, matching what ReversePort recorded.
bool ZqdbAccessor::UnreversePort(int32_t localPort, int32_t remotePort) {
  ProcessResult result;
  if (!Run(ZQ_FUNCTION, {"reverse", "--remove", PortArgument(remotePort)}, result)) return false;
  if (!Succeeded(result)) {
    LOG_ERROR("Error %d un-reversing port %d\n%s\n%s\n", result.code, remotePort, result.standardOutput.c_str(),
              result.standardError.c_str());
    return false;
  }
  LOG_VERBOSE("Un-reversed local port %d to remote port %d", localPort, remotePort);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  reversedPorts_.erase(remotePort);
  return true;
}

bool ZqdbAccessor::CleanupPorts(bool stopOnForwardFailure) {
  std::vector<int32_t> forwarded;
  std::vector<int32_t> reversed;
  {
    // Copying and emptying the sets in one locked step means that two calls at once never work on
    // the same recorded entry. It also means that a removal which fails is not tried again by a
    // later call.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    forwarded.assign(forwardedPorts_.begin(), forwardedPorts_.end());
    reversed.assign(reversedPorts_.begin(), reversedPorts_.end());
    forwardedPorts_.clear();
    reversedPorts_.clear();
  }

  // One removal on a task of its own; throws when the tool cannot start.
  auto removal = [this](bool forward, int32_t port) {
    const char* function = forward ? kRemoveForwardedFunction : kRemoveReversedFunction;
    // RunTool is called directly rather than through Run, so that a failed start leaves the task
    // as an exception and reaches the caller through the future.
    ProcessResult result = RunTool(BuildCommandLine({forward ? "forward" : "reverse", "--remove", PortArgument(port)}));
    const bool removed = Succeeded(result);
    const char* output = result.standardOutput.c_str();
    const char* error = result.standardError.c_str();
    if (forward && removed) {
      ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, function, "Removed forwarded port %d", port);
    } else if (forward) {
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Error %d removing forwarded port %d:\n%s\n%s\n", result.code,
                  port, output, error);
    } else if (removed) {
      ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, function, "Removed reversed port %d", port);
    } else {
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Error %d removing reversed port mapping to %d:\n%s\n%s\n",
                  result.code, port, output, error);
    }
    return removed;
  };

  try {
    bool failed = false;
    {
      // Every task is waited for before the block is left, also when one
      // of them throws: the futures of std::async wait when destroyed.
      std::vector<std::future<bool>> tasks;
      for (int32_t port : forwarded) {
        // Without the async policy the library may defer the tasks and run them one by one inside
        // get().
        tasks.push_back(std::async(std::launch::async, removal, true, port));
      }
      for (std::future<bool>& task : tasks) {
        // A std::exception from a task is thrown again here and goes to the handler below, so the
        // reversed ports are then skipped whatever stopOnForwardFailure says.
        if (!task.get()) failed = true;
      }
    }
    // Without the stop flag the reversed ports are still tried, but the failure is remembered and
    // the result stays false.
    if (failed && stopOnForwardFailure) return false;
    {
      std::vector<std::future<bool>> tasks;
      for (int32_t port : reversed) {
        tasks.push_back(std::async(std::launch::async, removal, false, port));
      }
      for (std::future<bool>& task : tasks) {
        if (!task.get()) failed = true;
      }
    }
    return !failed;
  } catch (const std::exception& error) {
    ZQ_LOG_IF_LEVEL(true, LOG_LEVEL_ERROR, "Failed to remove forwarded/reversed port via zqdb. Reason: %s",
                    error.what());
    return false;
  }
}

bool ZqdbAccessor::SelectDevice(std::string& serial, std::string& errorText) {
  serial.clear();
  errorText.clear();
  std::vector<std::string> devices;
  bool listed = false;
  {
    // The empty serial makes the listing cover every device. No ports are recorded on this
    // accessor, so its destructor starts no removals.
    ZqdbAccessor accessor("");
    listed = accessor.GetConnectedDevices(devices);
  }
  if (!listed) {
    errorText = "Failed to talk to zqdb.";
    return false;
  }
  if (devices.empty()) {
    errorText = "No Corvane devices connected.";
    return false;
  }
  if (const char* chosen = getenv("ZQ_SERIAL"); chosen != nullptr) {
    // A set variable decides even when it is empty or when only one device is connected. If it
    // matches no device, serial still holds its value although the call returns false.
    serial = chosen;
    for (const std::string& device : devices) {
      if (device == serial) return true;
    }
    errorText = "ZQ_SERIAL refers to '" + serial + "' which is not currently connected";
    return false;
  }
  if (devices.size() == 1) {
    serial = devices.front();
    return true;
  }
  errorText = "More than one Corvane device connected.  Specify one with ZQ_SERIAL=<...> or with --device <...>:\n";
  for (const std::string& device : devices) errorText += "\n\t" + device;
  return false;
}
