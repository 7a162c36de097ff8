#pragma once

// The test application (`sdapptest`) as a child process of a test, beside a
// `minidaz serve` child, and the request log of that server.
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

inline std::vector<std::string> RequestTypes(const std::vector<LoggedRequest>& requests) {
  std::vector<std::string> types;
  for (const LoggedRequest& request : requests) types.push_back(request.type);
  return types;
}

inline int CountType(const std::vector<LoggedRequest>& requests, const std::string& type) {
  int count = 0;
  for (const LoggedRequest& request : requests) count += request.type == type ? 1 : 0;
  return count;
}

// The manifest of one generic device with two producer channels and one
// float property.
inline std::string TestManifest(const std::string& deviceName = "TestDevice", float hertz = 10) {
  std::ostringstream out;
  out << R"({"ManifestType": "SparseDevice", "ApplicationName": "SdAppTest", "ApplicationLabel": "SdAppTestLabel",
    "DeviceName": ")"
      << deviceName << R"(", "DeviceType": "Generic", "UpdateHertz": )" << hertz << R"(,
    "CustomChannels": [{"ChannelName": "test.count", "ChannelType": "Integer"},
                       {"ChannelName": "test.pose", "ChannelType": "Transform"}],
    "ProducerChannels": ["test.pose", "test.count"],
    "ConfigurationProperties": {"gain": {"Type": "float", "Default": 1.5},
                                "steps": {"Type": "integer", "Default": 2}},
    "ConfigurationSettings": {"gain": 2.0}})";
  return out.str();
}

// sdapptest with its standard input on a pipe, so a test types console
// commands and decides when input ends.
class SdAppProcess : public ConsoleProcess {
 public:
  explicit SdAppProcess(const std::string& manifestPath, std::vector<std::string> environment = {})
      : ConsoleProcess({SDAPPTEST_PATH, "--manifest", manifestPath}, std::move(environment), 15000) {}
};

// A server with a request log and a manifest in a directory of the test.
class SdAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manifestPath = dir / "manifest.json";
    std::ofstream(manifestPath) << TestManifest();
    requestLogPath = dir / "requests.log";
  }
  // Starts minidaz with the request log and the given options.
  ::testing::AssertionResult StartServer(std::vector<std::string> options = {}) {
    options.insert(options.begin(), {"--log", requestLogPath});
    daz.emplace(options, "sdappdaz");
    return daz->Start();
  }
  std::vector<LoggedRequest> Requests() { return ReadRequestLog(requestLogPath); }
  bool WaitForRequest(const std::string& type, int count = 1,
                      std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
    return WaitFor([&] { return CountType(Requests(), type) >= count; }, deadline);
  }
  // Waits until the application and its device reported themselves
  // initialised.
  bool WaitForStartUp() {
    return WaitForRequest("zq.daz.ReportSparseDeviceInitialized") &&
           WaitForRequest("zq.daz.ReportDeviceApplicationInitialized");
  }
  // A request to the device through `minidaz send`: the answer's type and
  // content as printed.
  static ProcessResult Send(const std::string& type, const std::string& json = "{}") {
    return MiniDazProcess::RunClient({"send", "TestDevice", type, json, "--timeout", "5000"});
  }

  TempDir dir;
  std::string manifestPath;
  std::string requestLogPath;
  std::optional<MiniDazProcess> daz;
};
