#pragma once

// What the device tests against a real minidaz share: the server with its
// request log, ticking devices until a condition holds, and an application
// stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logcapture.h"
#include "minidazprocess.h"
#include "sparsedeviceapplicationservices.h"
#include "testsparsedevice.h"
#include "zmqmessagemanager.h"

// The face of an application, with the values a test chooses.
class TestApplication : public SparseDeviceApplicationServices {
 public:
  TestApplication(uint32_t id, const std::string& label, bool noAutoMapping = false) {
    SetApplicationId(id);
    GetManifestProcessor().GetApplicationData().applicationName = "TestApp";
    GetManifestProcessor().GetApplicationData().applicationLabel = label;
    GetManifestProcessor().GetApplicationData().noAutoMapping = noAutoMapping;
  }
};

// One line of minidaz's request log.
struct LoggedRequest {
  std::string type;
  std::string content;  // the request as JSON
};

class DeviceServerTest : public ::testing::Test {
 protected:
  void SetUp() override { log = std::make_unique<LogCapture>(LOG_LEVEL_VERBOSE); }
  void TearDown() override {
    // Devices are gone by now (tests keep them local); the contexts follow.
    ZMQMessageManager::Get()->Cleanup();
    log.reset();
  }

  // minidaz with a request log, the given options and, when not empty, the
  // script text.
  ::testing::AssertionResult StartServer(std::vector<std::string> options = {},
                                         const std::string& script = "") {
    const std::string home = getenv("HOME");
    // The cases of one test process share HOME: each case logs to a file of
    // its own (kept when it starts the server again), so that no case counts
    // what an earlier one sent.
    static int cases = 0;
    if (logPath.empty()) logPath = home + "/requests-" + std::to_string(++cases) + ".log";
    options.insert(options.end(), {"--log", logPath});
    if (!script.empty()) {
      const std::string scriptPath = home + "/script.json";
      std::ofstream(scriptPath) << script;
      options.insert(options.end(), {"--script", scriptPath});
    }
    daz = std::make_unique<MiniDazProcess>(options);
    return daz->Start();
  }

  std::vector<LoggedRequest> Requests() {
    std::vector<LoggedRequest> requests;
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) {
      const size_t first = line.find(' ');
      const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
      if (second == std::string::npos) continue;
      requests.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return requests;
  }
  // The logged request types, without the package "zq.daz.".
  std::vector<std::string> RequestTypes() {
    std::vector<std::string> types;
    for (const LoggedRequest& r : Requests()) {
      types.push_back(r.type.rfind("zq.daz.", 0) == 0 ? r.type.substr(7) : r.type);
    }
    return types;
  }
  int CountRequests(const std::string& type) {
    int count = 0;
    for (const std::string& t : RequestTypes()) count += t == type ? 1 : 0;
    return count;
  }

  // Ticks the devices in turn until the condition holds.
  static bool TickUntil(const std::vector<SparseDevice*>& devices, const std::function<bool()>& condition,
                        std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      for (SparseDevice* device : devices) device->Update();
      if (condition()) return true;
    }
    return condition();
  }

  // `minidaz publish` of a server event (fields as JSON), repeated while
  // the devices tick, until the condition holds: a new subscriber misses
  // what was published before its subscription arrived.
  bool PublishUntil(const std::string& type, const std::string& fields,
                    const std::vector<SparseDevice*>& devices, const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      ProcessResult published = MiniDazProcess::RunClient({"publish", type, fields});
      if (published.code != 0) {
        ADD_FAILURE() << "publish failed: " << published.standardOutput << published.standardError;
        return false;
      }
      if (TickUntil(devices, condition, std::chrono::milliseconds(200))) return true;
    }
    return false;
  }

  bool Logged(const std::string& text) { return log->Contains(text); }

  std::unique_ptr<LogCapture> log;
  std::unique_ptr<MiniDazProcess> daz;
  std::string logPath;
};
