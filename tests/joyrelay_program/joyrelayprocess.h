#pragma once

// The joyrelay program as a child process of a test, with the shipped data,
// beside a `minidaz serve` child whose request log the test reads.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "consoleprocess.h"
#include "minidazprocess.h"
#include "process.h"
#include "requestlog.h"
#include "tempdir.h"
#include "waitfor.h"

// The five devices of the shipped manifest.
inline const std::vector<std::string>& ShippedDeviceNames() {
  static const std::vector<std::string> names = {"PeripheralKeyMouseSparseDevice", "HeadposeSparseDevice",
                                                 "HandTrackingSparseDevice", "InputSparseDevice",
                                                 "EyeTrackingSparseDevice"};
  return names;
}

// The environment of the program: the shipped data, no display.
inline std::vector<std::string> ProgramEnvironment() {
  return {std::string("ZQ_DAZ_DATA=") + ZQ_SOURCE_DATA_DIR, "DISPLAY=", "WAYLAND_DISPLAY="};
}

// The program with its standard input on a pipe.
class JoyrelayProcess : public ConsoleProcess {
 public:
  // environment: entries added to (or replacing those of) ProgramEnvironment.
  explicit JoyrelayProcess(const std::vector<std::string>& options,
                           const std::vector<std::string>& environment = {})
      : ConsoleProcess(Arguments(options), Environment(environment), 20000) {}

  // Runs the program to its end with standard input closed at once.
  static ProcessResult Run(const std::vector<std::string>& options) {
    return ProcessFactory(Arguments(options)).AddEnvironment(ProgramEnvironment()).CaptureOutput().Run();
  }

 private:
  static std::vector<std::string> Arguments(const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {JOYRELAY_PATH};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return arguments;
  }
  // Later entries win, so the caller's replace the program's.
  static std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> environment = ProgramEnvironment();
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
  }
};

// A server with a request log, and the program against it.
class ProgramTest : public ::testing::Test {
 protected:
  // The server with a request log and further options (a --script, say).
  ::testing::AssertionResult StartServer(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--log", dir / "requests.log"});
    daz.emplace(options, "programdaz");
    return daz->Start();
  }
  std::vector<LoggedRequest> Requests() { return ReadRequestLog(dir / "requests.log"); }
  int Count(const std::string& type) {
    int count = 0;
    for (const LoggedRequest& request : Requests()) count += request.type == type ? 1 : 0;
    return count;
  }
  // The application and all five devices reported themselves initialised.
  bool WaitForStartUp() {
    return WaitFor(
        [&] {
          return Count("zq.daz.ReportSparseDeviceInitialized") >= 5 &&
                 Count("zq.daz.ReportDeviceApplicationInitialized") >= 1;
        },
        std::chrono::milliseconds(30000));
  }
  // A request to a device through `minidaz send`; the answer as printed.
  static ProcessResult Send(const std::string& device, const std::string& type,
                            const std::string& json = "{}") {
    return MiniDazProcess::RunClient({"send", device, type, json, "--timeout", "5000"});
  }
  // The JSON part of an answer line "<type> <json>".
  static Json::Value AnswerJson(const ProcessResult& answer) {
    Json::Value value;
    size_t space = answer.standardOutput.find(' ');
    if (space == std::string::npos) return value;
    Json::CharReaderBuilder builder;
    std::istringstream json(answer.standardOutput.substr(space + 1));
    std::string errors;
    Json::parseFromStream(builder, json, &value, &errors);
    return value;
  }

  TempDir dir;
  std::optional<MiniDazProcess> daz;
};
