#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A second process for cross-process tests: this test binary run in its
// helper mode ("--helper <command> <args...>"), with pipes on its standard
// input and output. It inherits the environment (HOME included), so it shares
// this process's user configuration directory.
class HelperProcess {
 public:
  explicit HelperProcess(const std::vector<std::string>& arguments);
  ~HelperProcess();  // kills the helper when it still runs
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool IsRunning() const { return pid > 0; }
  // The next line of output (without "\n"); empty on time-out or end.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything up to the end of the output.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void WriteLine(const std::string& line);
  // The helper's end of input: helpers that hold something let go on it.
  void CloseInput();
  // Waits for the exit; the exit code, or -1 when it did not end normally.
  int Wait();
  void Kill();

 private:
  // Appends what arrives next; false at the deadline or the end of output.
  bool ReadMore(std::chrono::steady_clock::time_point deadline);

  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::string buffered;
};

// The helper side: runs one command; called by main for "--helper".
int RunHelper(const std::vector<std::string>& arguments);
