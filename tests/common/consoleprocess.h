#pragma once

// A program as a child process of a test with its standard input on a pipe,
// so a test types console input and decides when input ends; its output is
// captured, and it is killed when the object goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

class ConsoleProcess {
 public:
  // arguments[0] is the program; defaultWaitMs bounds Wait().
  ConsoleProcess(std::vector<std::string> arguments, std::vector<std::string> environment,
                 int64_t defaultWaitMs)
      : arguments_(std::move(arguments)),
        environment_(std::move(environment)),
        defaultWaitMs_(defaultWaitMs) {}
  ~ConsoleProcess() {
    if (input_ != nullptr) fclose(input_);
    if (process_ && process_->IsRunning()) process_->Kill();
  }
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  void Start() {
    process_.emplace(
        ProcessFactory(arguments_).AddEnvironment(environment_).CaptureOutput().PipeInput().Spawn());
    input_ = process_->GetInputFileDescriptor();
  }
  void Type(const std::string& text) {
    ASSERT_NE(input_, nullptr);
    fputs(text.c_str(), input_);
    fflush(input_);
  }
  void EndInput() {
    if (input_ != nullptr) fclose(input_);
    input_ = nullptr;
  }
  void Signal(int signal) { kill(static_cast<pid_t>(process_->GetPid()), signal); }
  // SIGKILL and the end of the process: the program ends without a word to
  // anyone.
  ProcessResult Kill() { return process_->Kill(); }
  bool IsRunning() { return process_ && process_->IsRunning(); }
  int64_t Pid() { return process_ ? static_cast<int64_t>(process_->GetPid()) : 0; }
  // The end of the process within the time; RUNNING when it did not end.
  ProcessResult Wait() { return Wait(defaultWaitMs_); }
  ProcessResult Wait(int64_t timeoutMs) { return process_->Wait(timeoutMs); }

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  int64_t defaultWaitMs_;
  std::optional<Process> process_;
  FILE* input_ = nullptr;
};
