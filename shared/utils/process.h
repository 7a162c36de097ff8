#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fdutils_posix.h"

// The id of the calling process.
uint32_t GetCurrentPid();

// Thrown when a child process cannot be started.
class ProcessException : public std::exception {
 public:
  explicit ProcessException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// How a process ended, or that it has not ended yet.
struct ProcessResult {
  enum State : int32_t {
    RUNNING = 0,  // no final result yet; code 0, or the error of a failed kill
    EXITED = 1,   // code: the exit status; 0xFFFFFFFF (-1) after our own Kill
    CRASHED = 2,  // code: the number of the signal that ended the process
    FAILED = 3,   // code: the errno of the failed wait; 0x80000000 without a
                  // handle or when the exit status cannot be read
  };

  int32_t code = 0;
  State state = RUNNING;
  std::string standardOutput;  // captured processes only
  std::string standardError;
};

// Collects a child's standard output and standard error, one thread each,
// while it runs.
class ProcessRunState {
 public:
  // Takes the descriptors given (invalid for none). With capture, starts the
  // two monitor threads; without, the output descriptors are closed.
  ProcessRunState(bool capture, UniqueFd standardOutput, UniqueFd standardError, UniqueFd standardInput);
  ~ProcessRunState();
  ProcessRunState(const ProcessRunState&) = delete;
  ProcessRunState& operator=(const ProcessRunState&) = delete;

  // Thread body: appends what arrives on the pipe to the text until end of
  // file, or until done is set and the pipe holds nothing more; wakeup
  // becomes readable when done is set. Closes the pipe.
  static void MonitorStandardStream(const std::atomic<bool>& done, int wakeup, int pipe,
                                    std::ostringstream& text);

  // Tells the monitors to stop and joins them.
  void Stop();
  // Stop, then the collected texts go into the result.
  void Finish(ProcessResult& result);

  // Hands over the write end of the child's standard input (-1 when none or
  // already taken).
  int TakeInputDescriptor();

 private:
  std::atomic<bool> done_{false};
  UniqueFd wakeup_;      // eventfd, signalled by Stop
  UniqueFd inputWrite_;  // write end of the child's standard input
  std::thread outputMonitor_;
  std::thread errorMonitor_;
  // Each written only by its monitor until Stop has joined it.
  std::ostringstream output_;
  std::ostringstream error_;
};

// A started or existing process. The handle is a pidfd, so a reused pid is
// never waited for or killed by mistake.
class Process {
 public:
  static constexpr int64_t kNoTimeout = std::numeric_limits<int64_t>::max();

  // Opens the process (no handle when pid is 0 or the open fails). Where the
  // kernel gives no pidfds at all, IsRunning still answers, from the
  // process's /proc entry; Wait and Kill need the handle.
  explicit Process(uint32_t pid);
  // Takes an existing pidfd.
  Process(int handle, uint32_t pid);
  Process(Process&& other) noexcept = default;
  Process& operator=(Process&& other) noexcept = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Stops the monitors, closes the handle. The process itself goes on.
  ~Process() = default;

  // Waits at most timeoutMs milliseconds (kNoTimeout: no limit; a negative
  // value counts as 0). RUNNING with code 0 when the process has not ended.
  ProcessResult Wait(int64_t timeoutMs);
  // Stores the final result (once), ending the run state.
  const ProcessResult& Finalize(const ProcessResult& result);
  // Kills the process and waits for its end.
  ProcessResult Kill();
  bool IsRunning() const;
  int GetHandle() const { return handle_.Get(); }
  uint32_t GetPid() const { return pid_; }
  // A stream writing to the child's standard input; the caller closes it.
  // Null without an input pipe, or when already taken.
  FILE* GetInputFileDescriptor();

  // Running processes whose executable's base name equals that of the given
  // name; every process without a name. Ascending pids.
  static std::vector<uint32_t> FindRunningProcesses(const char* executableName);

 private:
  friend class ProcessFactory;
  Process(UniqueFd handle, uint32_t pid, std::unique_ptr<ProcessRunState> runState);

  uint32_t pid_ = 0;
  UniqueFd handle_;
  bool withoutPidfds_ = false;  // opened by id where pidfd_open is missing or refused
  bool killed_ = false;  // our SIGKILL was delivered
  bool child_ = false;   // spawned by us: our Wait reaps it
  std::unique_ptr<ProcessRunState> runState_;
  std::unique_ptr<ProcessResult> result_;
};

bool IsProcessRunning(const char* executableName);
// Kills every running process of that executable; true when there was any.
bool KillProcesses(const char* executableName);

// The command line as logged: arguments joined by blanks, those holding a
// blank, tab, CR, LF, '|', '<', '>' or '^' put in double quotes. It is never
// run through a shell.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

// Describes a child process and starts it.
class ProcessFactory {
 public:
  // arguments[0] names the program; it is looked up on the search path.
  explicit ProcessFactory(const std::vector<std::string>& arguments);

  // NAME=value entries for the child, replacing inherited ones of that name.
  ProcessFactory& AddEnvironment(const std::vector<std::string>& entries);
  // Accepted for compatibility; these have no meaning here and are ignored.
  ProcessFactory& AttachDebugger();
  ProcessFactory& RunDetached();
  ProcessFactory& RunInConsole();

  ProcessFactory& CaptureOutput();
  ProcessFactory& PipeInput();
  ProcessFactory& SetWorkingDirectory(const std::string& directory);
  ProcessFactory& UseExecutableDirectory();

  // Throws ProcessException when the child cannot be started.
  Process Spawn();
  // Spawn and wait for the end.
  ProcessResult Run();

  const std::string& GetExecutable() const { return executable_; }

 private:
  std::vector<std::string> BuildEnvironment() const;

  std::string executable_;
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  std::string workingDirectory_;
  bool runInConsole_ = false;
  bool captureOutput_ = false;
  bool pipeInput_ = false;
  bool runDetached_ = false;
  bool debug_ = false;
};
