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

class JoyrelayProcess {
 public:
  // environment: entries added to (or replacing those of) ProgramEnvironment.
  explicit JoyrelayProcess(std::vector<std::string> options, std::vector<std::string> environment = {})
      : options_(std::move(options)), environment_(std::move(environment)) {}
  ~JoyrelayProcess() {
    if (input_ != nullptr) fclose(input_);
    if (process_ && process_->IsRunning()) process_->Kill();
  }

  void Start() {
    std::vector<std::string> args = {JOYRELAY_PATH};
    args.insert(args.end(), options_.begin(), options_.end());
    process_.emplace(ProcessFactory(args)
                         .AddEnvironment(ProgramEnvironment())
                         .AddEnvironment(environment_)
                         .CaptureOutput()
                         .PipeInput()
                         .Spawn());
    input_ = process_->GetInputFileDescriptor();
  }
  void Type(const std::string& text) {
    ASSERT_NE(input_, nullptr);
    fputs(text.c_str(), input_);
    fflush(input_);
  }
  void Signal(int signal) { kill(static_cast<pid_t>(process_->GetPid()), signal); }
  bool IsRunning() { return process_ && process_->IsRunning(); }
  int64_t Pid() { return process_ ? static_cast<int64_t>(process_->GetPid()) : 0; }
  ProcessResult Wait(int64_t timeoutMs = 20000) { return process_->Wait(timeoutMs); }
  // SIGKILL: the program ends without a word to the server.
  ProcessResult Kill() { return process_->Kill(); }

  // Runs the program to its end with standard input closed at once.
  static ProcessResult Run(const std::vector<std::string>& options) {
    std::vector<std::string> args = {JOYRELAY_PATH};
    args.insert(args.end(), options.begin(), options.end());
    return ProcessFactory(args).AddEnvironment(ProgramEnvironment()).CaptureOutput().Run();
  }

 private:
  std::vector<std::string> options_;
  std::vector<std::string> environment_;
  std::optional<Process> process_;
  FILE* input_ = nullptr;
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
