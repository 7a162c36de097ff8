#pragma once

// `minidaz serve` as a child process of a test, for tests that talk to a real
// server. The test target defines MINIDAZ_PATH and links isolatedhome.cpp, so
// the server registers in the test process's own registry and the transport
// of the test finds it there.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "netutils.h"
#include "process.h"
#include "serverregistry.h"
#include "waitfor.h"

class MiniDazProcess {
 public:
  explicit MiniDazProcess(std::vector<std::string> options = {}, std::string name = "testdaz")
      : name_(std::move(name)), options_(std::move(options)) {}
  ~MiniDazProcess() {
    if (process_ && process_->IsRunning()) process_->Kill();
    ForgetEntry();
  }
  MiniDazProcess(const MiniDazProcess&) = delete;
  MiniDazProcess& operator=(const MiniDazProcess&) = delete;

  // Starts the server on a free port and waits until it is in the registry.
  // Another test may take the free port first: then it tries another.
  ::testing::AssertionResult Start() {
    std::string failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!GetEphemeralPort(port_)) return ::testing::AssertionFailure() << "no free port";
      std::vector<std::string> args = {MINIDAZ_PATH, "serve",  "--name",
                                       name_,        "--port", std::to_string(port_)};
      args.insert(args.end(), options_.begin(), options_.end());
      process_.emplace(ProcessFactory(args).CaptureOutput().Spawn());
      // Returns as soon as the server is listed: the deadline only has to
      // outlast a start-up on a machine crowded by other builds and tests.
      bool listed = WaitFor(
          [&] {
            ServerDescriptor found;
            return !process_->IsRunning() || (ServerRegistry::Get().FindServerByName(name_, found, 1000) &&
                                              found.pid == process_->GetPid());
          },
          std::chrono::seconds(60));
      if (listed && process_->IsRunning()) return ::testing::AssertionSuccess();
      ProcessResult result = process_->IsRunning() ? process_->Kill() : process_->Wait(5000);
      failure = result.standardError;
      if (failure.find("Address already in use") == std::string::npos) break;
    }
    return ::testing::AssertionFailure() << "minidaz did not come up: " << failure;
  }

  // SIGTERM, then the end of the process.
  ProcessResult Stop() {
    kill(static_cast<pid_t>(process_->GetPid()), SIGTERM);
    ProcessResult result = process_->Wait(10000);
    if (result.state == ProcessResult::RUNNING) result = process_->Kill();
    return result;
  }

  bool IsRunning() { return process_ && process_->IsRunning(); }
  // A server killed rather than stopped leaves its registry entry, which
  // the next case of the same test process (they share one HOME) would
  // take for a running server: removed here once the server is gone.
  void ForgetEntry() {
    if (!process_ || process_->IsRunning()) return;
    ServerDescriptor found;
    if (ServerRegistry::Get().FindServerByName(name_, found, 1000) && found.pid == process_->GetPid())
      ServerRegistry::Get().RemoveServer(found, 1000);
  }
  int32_t Port() const { return port_; }
  const std::string& Name() const { return name_; }

  // A client subcommand (`minidaz request ...`, `minidaz publish ...`) run to
  // its end; it finds this server through the registry.
  static ProcessResult RunClient(const std::vector<std::string>& args) {
    std::vector<std::string> full = {MINIDAZ_PATH};
    full.insert(full.end(), args.begin(), args.end());
    return ProcessFactory(full).CaptureOutput().Run();
  }

 private:
  std::string name_;
  std::vector<std::string> options_;
  int32_t port_ = 0;
  std::optional<Process> process_;
};
