#pragma once

// Stand-ins for the outside peers of the remote-device code: the device
// bridge tool (a script found first on PATH) and the socket server on the
// device (a thread serving scripted answers).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "logcapture.h"
#include "osutils.h"
#include "tempdir.h"
#include "waitfor.h"

// The fake tool: records "$0" and its arguments, one line per run written in
// one call (runs may overlap); prints out.<subcommand> and err.<subcommand>
// from its directory; exits with ZQDB_FAKE_EXIT (0 when unset), or, when
// ZQDB_FAKE_EXIT_WHEN is set, only the runs having that argument do.
inline const char kFakeToolScript[] = R"(#!/bin/sh
dir=${0%/*}
sep=$(printf '\037')
record="$0$sep"
for argument in "$@"; do record="$record$argument$sep"; done
printf '%s\n' "$record" >> "$dir/argv.log"
subcommand=$1
if [ "$1" = "-s" ]; then subcommand=$3; fi
if [ -f "$dir/out.$subcommand" ]; then cat "$dir/out.$subcommand"; fi
if [ -f "$dir/err.$subcommand" ]; then cat "$dir/err.$subcommand" >&2; fi
code=${ZQDB_FAKE_EXIT:-0}
if [ -n "$ZQDB_FAKE_EXIT_WHEN" ]; then
  case "$sep$record" in
    *"$sep$ZQDB_FAKE_EXIT_WHEN$sep"*) ;;
    *) code=0 ;;
  esac
fi
exit "$code"
)";

using ArgumentList = std::vector<std::string>;

// One fake tool per process: the program reads the executable search list
// once per process, so its directory must stay the same for every test.
class FakeTool {
 public:
  static FakeTool& Instance() {
    static FakeTool tool;
    return tool;
  }

  const std::string& Directory() const { return dir_.path(); }
  std::string Path() const { return dir_ / "zqdb"; }

  // Forgets the records and the canned answers.
  void Reset() {
    for (const std::string& name : ListDirectory(dir_.path())) {
      if (name != "zqdb") RemoveFile(dir_ / name);
    }
  }

  void SetOutput(const std::string& subcommand, const std::string& standardOutput,
                 const std::string& standardError = "") {
    WriteFile(dir_ / ("out." + subcommand), standardOutput);
    WriteFile(dir_ / ("err." + subcommand), standardError);
  }

  // Every run so far, in the order the runs wrote them: "$0", then the arguments.
  std::vector<ArgumentList> Records() const {
    std::vector<ArgumentList> records;
    std::ifstream in(dir_ / "argv.log");
    std::string line;
    while (std::getline(in, line)) {
      ArgumentList record;
      size_t start = 0;
      for (size_t end; (end = line.find('\037', start)) != std::string::npos; start = end + 1) {
        record.push_back(line.substr(start, end - start));
      }
      records.push_back(record);
    }
    return records;
  }

 private:
  FakeTool() {
    WriteFile(dir_ / "zqdb", kFakeToolScript);
    chmod((dir_ / "zqdb").c_str(), 0755);
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  TempDir dir_;
};

// Sets environment variables and puts the old values back.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() { Restore(); }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    unsetenv(name.c_str());
  }
  void Restore() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    saved_.clear();
  }

 private:
  void Remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* value = getenv(name.c_str());
    saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A test with the fake tool first on PATH, fresh records and no answers;
// the environment is put back afterwards.
class FakeToolTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    tool.Reset();
    const char* path = getenv("PATH");
    environment.Set("PATH", tool.Directory() + (path != nullptr ? std::string(":") + path : std::string()));
    environment.Unset("ZQDB_FAKE_EXIT");
    environment.Unset("ZQDB_FAKE_EXIT_WHEN");
    environment.Unset("ZQ_SERIAL");
    ASSERT_EQ(FindExecutable("zqdb"), tool.Path())
        << "the executable search list was read before the fake tool was put on PATH";
  }
  void TearDown() override {
    environment.Restore();
    LogCaptureTest::TearDown();
  }

  // The tool's runs exit with code; with an argument given, only the runs
  // that have it among their arguments.
  void SetExitCode(int code, const std::string& onlyWith = "") {
    environment.Set("ZQDB_FAKE_EXIT", std::to_string(code));
    if (onlyWith.empty()) {
      environment.Unset("ZQDB_FAKE_EXIT_WHEN");
    } else {
      environment.Set("ZQDB_FAKE_EXIT_WHEN", onlyWith);
    }
  }

  bool Logged(const std::string& message) {
    for (const LogRecord& record : Records()) {
      if (record.message == message) return true;
    }
    return false;
  }
  std::string LogDump() {
    std::string out;
    for (const LogRecord& record : Records()) out += "  " + record.message + "\n";
    return out;
  }

  FakeTool& tool = FakeTool::Instance();
  ScopedEnvironment environment;
};

// The device's socket server: waits until the fake tool was asked to forward
// a local port to devicePort, binds that port on 127.0.0.1 and answers each
// request with the next scripted answer ("ERR" when the script is used up).
class FakeDeviceServer {
 public:
  struct Answer {
    bool silent = false;
    std::string bytes;
  };
  static Answer Reply(const std::string& bytes) { return Answer{false, bytes}; }
  static Answer Silence() { return Answer{true, ""}; }

  FakeDeviceServer(zmq::context_t& context, int32_t devicePort)
      : context_(context), devicePort_(devicePort), thread_([this] { Serve(); }) {}
  ~FakeDeviceServer() {
    stop_ = true;
    thread_.join();
  }
  FakeDeviceServer(const FakeDeviceServer&) = delete;
  FakeDeviceServer& operator=(const FakeDeviceServer&) = delete;

  void Script(const std::vector<Answer>& answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.insert(script_.end(), answers.begin(), answers.end());
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The identity each request came with.
  std::vector<std::string> Identities() {
    std::lock_guard<std::mutex> lock(mutex_);
    return identities_;
  }
  // The desktop port bound, 0 until the forwarding was seen.
  int32_t LocalPort() const { return localPort_; }

 private:
  int32_t FindForwardedPort() {
    const std::string remote = "tcp:" + std::to_string(devicePort_);
    for (const ArgumentList& record : FakeTool::Instance().Records()) {
      // zqdb [-s serial] forward --no-rebind tcp:<local> tcp:<remote>
      if (record.size() >= 5 && record[record.size() - 4] == "forward" && record[record.size() - 3] == "--no-rebind" &&
          record.back() == remote) {
        return std::stoi(record[record.size() - 2].substr(4));
      }
    }
    return 0;
  }

  // The program chose the port and let it go before the tool ran, so for a
  // moment any process of the machine may hold it (a connection's own port,
  // most often one that is refused or ends at once). Waits that out.
  bool BindWhenFree(zmq::socket_t& socket, int32_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      try {
        socket.bind("tcp://127.0.0.1:" + std::to_string(port));
        return true;
      } catch (const zmq::error_t& error) {
        if (stop_) return false;
        if (error.num() != EADDRINUSE || std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the fake device server could not bind port " << port << ": " << error.what();
          return false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Serve() {
    int32_t port = 0;
    while (!stop_ && (port = FindForwardedPort()) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (stop_) return;
    zmq::socket_t socket(context_, zmq::socket_type::router);
    socket.set(zmq::sockopt::linger, 0);
    // A client that gave up on an answer comes back with the same identity.
    socket.set(zmq::sockopt::router_handover, 1);
    if (!BindWhenFree(socket, port)) return;
    localPort_ = port;
    while (!stop_) {
      zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(5)) == 0) continue;
      // identity, empty delimiter, payload; whatever else arrives is read whole.
      std::vector<zmq::message_t> frames;
      do {
        frames.emplace_back();
        if (!socket.recv(frames.back())) break;
      } while (frames.back().more());
      if (frames.size() != 3) continue;
      zmq::message_t& identity = frames[0];
      zmq::message_t& payload = frames[2];
      Answer answer = Reply("ERRunscripted request");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.emplace_back(static_cast<const char*>(payload.data()), payload.size());
        identities_.emplace_back(static_cast<const char*>(identity.data()), identity.size());
        if (!script_.empty()) {
          answer = script_.front();
          script_.pop_front();
        }
      }
      if (answer.silent) continue;
      socket.send(identity, zmq::send_flags::sndmore);
      socket.send(zmq::message_t(), zmq::send_flags::sndmore);
      socket.send(zmq::message_t(answer.bytes.data(), answer.bytes.size()), zmq::send_flags::none);
    }
  }

  zmq::context_t& context_;
  const int32_t devicePort_;
  std::atomic<bool> stop_{false};
  std::atomic<int32_t> localPort_{0};
  std::mutex mutex_;
  std::deque<Answer> script_;          // guarded by mutex_
  std::vector<std::string> requests_;  // guarded by mutex_
  std::vector<std::string> identities_;  // guarded by mutex_
  std::thread thread_;                 // last: starts once the rest is built
};

// Answer bytes from a list of byte values.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}
