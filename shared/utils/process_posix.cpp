#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "logger.h"
#include "osutils.h"
#include "process.h"

extern char** environ;

namespace {

// 0x80000000: no handle, or the exit status could not be read.
constexpr int32_t kInvalidHandleCode = INT32_MIN;
// The exit code our own Kill leaves (0xFFFFFFFF).
constexpr int32_t kKilledCode = -1;

int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int SendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// True when the pidfd reports the process's end (or is unusable).
bool HasEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int n;
  do {
    n = poll(&entry, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

// Whether the process with this /proc entry still runs, read from the state
// in its stat line: a zombie or a dead process has ended.
bool ProcEntryRunning(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsValid()) return false;
  // "pid (name) state ...": the name is at most 16 bytes, so the state is
  // well inside the first read.
  char line[256];
  ssize_t length;
  do {
    length = read(fd.Get(), line, sizeof(line) - 1);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return false;
  line[length] = '\0';
  const char* nameEnd = strrchr(line, ')');
  if (nameEnd == nullptr || nameEnd[1] != ' ' || nameEnd[2] == '\0') return false;
  const char state = nameEnd[2];
  return state != 'Z' && state != 'X' && state != 'x';
}

// A kernel without pidfd_open (before Linux 5.3), or a sandbox or a checker
// such as valgrind that refuses it, gives no pidfds at all.
bool PidfdsMissing(int error) { return error == ENOSYS || error == EPERM; }

ProcessResult MakeResult(ProcessResult::State state, int32_t code) {
  ProcessResult result;
  result.state = state;
  result.code = code;
  return result;
}

// A close-on-exec pipe whose ends never take the standard descriptors 0-2,
// so the dup2 in the child always clears close-on-exec.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  bool Open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd = UniqueFd(ends[0]);
    writeEnd = UniqueFd(ends[1]);
    return Raise(readEnd) && Raise(writeEnd);
  }
  static bool Raise(UniqueFd& fd) {
    if (fd.Get() > 2) return true;
    UniqueFd raised(fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3));
    int error = errno;
    fd = std::move(raised);
    errno = error;
    return fd.IsValid();
  }
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* Get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The program to start for a name: a name with a '/' as it is, else the
// executable search of the platform utilities (our own directory, then
// PATH), else the name unchanged (starting it then fails with a
// clear error).
std::string ResolveProgram(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  return FindExecutable(name);
}

std::string EnvironmentName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

uint32_t GetCurrentPid() { return static_cast<uint32_t>(getpid()); }

// ---------------------------------------------------------------------------
// ProcessRunState

ProcessRunState::ProcessRunState(bool capture, UniqueFd standardOutput, UniqueFd standardError,
                                 UniqueFd standardInput)
    : inputWrite_(std::move(standardInput)) {
  if (!capture) return;
  wakeup_ = UniqueFd(eventfd(0, EFD_CLOEXEC));
  if (!wakeup_.IsValid()) {
    // The monitors then end only at end of file.
    int error = errno;
    LOG_ERROR("eventfd failed: %s", GetErrorString(error).c_str());
  }
  // Each monitor closes its pipe.
  if (standardOutput.IsValid()) {
    outputMonitor_ = std::thread(MonitorStandardStream, std::cref(done_), wakeup_.Get(), standardOutput.Release(),
                                 std::ref(output_));
  }
  if (standardError.IsValid()) {
    errorMonitor_ = std::thread(MonitorStandardStream, std::cref(done_), wakeup_.Get(), standardError.Release(),
                                std::ref(error_));
  }
}

ProcessRunState::~ProcessRunState() { Stop(); }

void ProcessRunState::MonitorStandardStream(const std::atomic<bool>& done, int wakeup, int pipe,
                                            std::ostringstream& text) {
  // Non-blocking reads let a stopping monitor take what is waiting and no
  // more, even when a grandchild still holds the pipe's write end.
  int flags = fcntl(pipe, F_GETFL);
  if (flags >= 0) fcntl(pipe, F_SETFL, flags | O_NONBLOCK);

  char buffer[4096];
  for (;;) {
    bool stopping = done.load();
    if (!stopping) {
      pollfd entries[2] = {{pipe, POLLIN, 0}, {wakeup, POLLIN, 0}};
      int n = poll(entries, wakeup >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        LOG_ERROR("error reading stdout/stderr: %s", GetErrorString(error).c_str());
        break;
      }
      if (entries[0].revents == 0) continue;  // woken: look at done again
    }
    ssize_t count = read(pipe, buffer, sizeof(buffer));
    if (count > 0) {
      text.write(buffer, count);
      continue;
    }
    if (count == 0) break;  // every writer has gone
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (stopping) break;
      continue;
    }
    int error = errno;
    LOG_ERROR("error reading stdout/stderr: %s", GetErrorString(error).c_str());
    break;
  }
  close(pipe);
}

void ProcessRunState::Stop() {
  done_.store(true);
  if (wakeup_.IsValid()) {
    uint64_t one = 1;
    ssize_t ignored = write(wakeup_.Get(), &one, sizeof(one));
    (void)ignored;
  }
  if (outputMonitor_.joinable()) outputMonitor_.join();
  if (errorMonitor_.joinable()) errorMonitor_.join();
}

void ProcessRunState::Finish(ProcessResult& result) {
  Stop();
  result.standardOutput = output_.str();
  result.standardError = error_.str();
}

int ProcessRunState::TakeInputDescriptor() { return inputWrite_.Release(); }

// ---------------------------------------------------------------------------
// Process

Process::Process(uint32_t pid) : pid_(pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return;
  const int pidfd = OpenPidfd(static_cast<pid_t>(pid));
  if (pidfd < 0) {
    const int error = errno;
    withoutPidfds_ = PidfdsMissing(error);
    return;
  }
  handle_ = UniqueFd(pidfd);
}

Process::Process(int handle, uint32_t pid) : pid_(pid), handle_(handle) {}

Process::Process(UniqueFd handle, uint32_t pid, std::unique_ptr<ProcessRunState> runState)
    : pid_(pid), handle_(std::move(handle)), child_(true), runState_(std::move(runState)) {}

ProcessResult Process::Wait(int64_t timeoutMs) {
  if (result_) return *result_;
  if (!handle_.IsValid()) return MakeResult(ProcessResult::FAILED, kInvalidHandleCode);

  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeoutMs == kNoTimeout;
  if (timeoutMs < 0) timeoutMs = 0;
  const Clock::time_point start = Clock::now();
  for (;;) {
    int pollTimeout = -1;
    if (!unlimited) {
      int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      pollTimeout = static_cast<int>(std::clamp<int64_t>(timeoutMs - elapsed, 0, INT_MAX));
    }
    pollfd entry{handle_.Get(), POLLIN, 0};
    int n = poll(&entry, 1, pollTimeout);
    if (n > 0) {
      if (entry.revents & POLLNVAL) return MakeResult(ProcessResult::FAILED, kInvalidHandleCode);
      break;
    }
    if (n == 0) {
      if (pollTimeout == 0) return MakeResult(ProcessResult::RUNNING, 0);
      continue;  // a long limit is waited for in pieces
    }
    if (errno == EINTR) continue;
    return MakeResult(ProcessResult::FAILED, errno);
  }

  // The process has ended. Only a child's status can be read; a process
  // opened by id leaves the status (and the reaping) to the child's owner.
  siginfo_t info{};
  int options = WEXITED | WNOHANG | (child_ ? 0 : WNOWAIT);
  int status = waitid(P_PID, static_cast<id_t>(pid_), &info, options);
  if (status == 0 && info.si_pid == 0) return MakeResult(ProcessResult::RUNNING, 0);
  handle_.Reset();
  if (status != 0) {
    // Not our child: after our SIGKILL it is known how it ended.
    return Finalize(killed_ ? MakeResult(ProcessResult::EXITED, kKilledCode)
                            : MakeResult(ProcessResult::FAILED, kInvalidHandleCode));
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    if (killed_ && info.si_status == SIGKILL) return Finalize(MakeResult(ProcessResult::EXITED, kKilledCode));
    return Finalize(MakeResult(ProcessResult::CRASHED, info.si_status));
  }
  return Finalize(MakeResult(ProcessResult::EXITED, info.si_status));
}

const ProcessResult& Process::Finalize(const ProcessResult& result) {
  LOG_VERBOSE("The result of finalizing pid %d is %d / 0x%x", static_cast<int>(pid_), static_cast<int>(result.state),
              static_cast<unsigned>(result.code));
  result_ = std::make_unique<ProcessResult>(result);
  if (runState_) {
    runState_->Finish(*result_);
    runState_.reset();
  }
  return *result_;
}

ProcessResult Process::Kill() {
  if (!result_ && handle_.IsValid()) {
    if (SendSignal(handle_.Get(), SIGKILL) == 0) {
      killed_ = true;
    } else if (errno != ESRCH) {
      // Waiting without limit for a process we may not kill would hang.
      int error = errno;
      LOG_ERROR("Failed to terminate process %u: %s", pid_, GetErrorString(error).c_str());
      return MakeResult(ProcessResult::RUNNING, error);
    }
  }
  return Wait(kNoTimeout);
}

bool Process::IsRunning() const {
  if (result_) return false;
  if (!handle_.IsValid()) return withoutPidfds_ && ProcEntryRunning(static_cast<pid_t>(pid_));
  return !HasEnded(handle_.Get());
}

FILE* Process::GetInputFileDescriptor() {
  if (!runState_) return nullptr;
  int fd = runState_->TakeInputDescriptor();
  if (fd < 0) {
    LOG_ERROR("Failed to map input to file: %s", GetErrorString(EBADF).c_str());
    return nullptr;
  }
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    int error = errno;
    LOG_ERROR("Failed to map input to file: %s", GetErrorString(error).c_str());
    close(fd);
  }
  return stream;
}

std::vector<uint32_t> Process::FindRunningProcesses(const char* executableName) {
  std::vector<uint32_t> pids;
  std::string target = executableName != nullptr ? GetBaseName(executableName) : std::string();

  DIR* directory = opendir("/proc");
  if (directory == nullptr) {
    int error = errno;
    LOG_ERROR("Failed to list processes in /proc: %s", GetErrorString(error).c_str());
    return pids;
  }
  while (dirent* entry = readdir(directory)) {
    char* end = nullptr;
    errno = 0;
    unsigned long pid = strtoul(entry->d_name, &end, 10);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || *end != '\0' || errno != 0 || pid == 0 ||
        pid > static_cast<unsigned long>(INT_MAX)) {
      continue;
    }
    if (executableName != nullptr) {
      char path[PATH_MAX];
      std::string link = "/proc/" + std::string(entry->d_name) + "/exe";
      ssize_t length = readlink(link.c_str(), path, sizeof(path) - 1);
      if (length <= 0) continue;  // kernel thread, or not ours to inspect
      if (GetBaseName(std::string(path, static_cast<size_t>(length))) != target) continue;
    }
    if (Process(static_cast<uint32_t>(pid)).IsRunning()) pids.push_back(static_cast<uint32_t>(pid));
  }
  closedir(directory);
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool IsProcessRunning(const char* executableName) {
  return !Process::FindRunningProcesses(executableName).empty();
}

bool KillProcesses(const char* executableName) {
  std::vector<uint32_t> pids = Process::FindRunningProcesses(executableName);
  for (uint32_t pid : pids) Process(pid).Kill();
  return !pids.empty();
}

// ---------------------------------------------------------------------------
// ProcessFactory

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ' ';
    const std::string& argument = arguments[i];
    if (argument.find_first_of(" \t\r\n|<>^") != std::string::npos) {
      line += '"';
      line += argument;
      line += '"';
    } else {
      line += argument;
    }
  }
  return line;
}

ProcessFactory::ProcessFactory(const std::vector<std::string>& arguments)
    : executable_(arguments.empty() ? std::string() : ResolveProgram(arguments[0])), arguments_(arguments) {}

ProcessFactory& ProcessFactory::AddEnvironment(const std::vector<std::string>& entries) {
  environment_.insert(environment_.end(), entries.begin(), entries.end());
  return *this;
}

ProcessFactory& ProcessFactory::AttachDebugger() {
  debug_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::CaptureOutput() {
  captureOutput_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::PipeInput() {
  pipeInput_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::RunDetached() {
  runDetached_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::RunInConsole() {
  runInConsole_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::SetWorkingDirectory(const std::string& directory) {
  workingDirectory_ = directory;
  return *this;
}

ProcessFactory& ProcessFactory::UseExecutableDirectory() {
  workingDirectory_ = GetDirectoryName(executable_);
  return *this;
}

std::vector<std::string> ProcessFactory::BuildEnvironment() const {
  std::vector<std::string> block;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) block.emplace_back(*entry);
  // An entry given for the child replaces the inherited one of that name;
  // with two of a name the child would most likely see the inherited one.
  for (const std::string& entry : environment_) {
    std::string name = EnvironmentName(entry);
    block.erase(std::remove_if(block.begin(), block.end(),
                               [&](const std::string& existing) { return EnvironmentName(existing) == name; }),
                block.end());
    block.push_back(entry);
  }
  return block;
}

Process ProcessFactory::Spawn() {
  if (arguments_.empty()) throw ProcessException("Failed to execute: no program given");

  const std::string commandLine = JoinCommandLine(arguments_);
  std::string described = workingDirectory_ + "> ";
  for (const std::string& entry : environment_) described += entry + " ";
  described += commandLine;
  LOG_VERBOSE("Spawning process: %s", described.c_str());

  // Consoles, detaching and debugger attachment do not exist here.
  if (runInConsole_ && runDetached_) {
    LOG_WARNING("Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()");
  }
  if (runInConsole_) LOG_INFO("RunInConsole() has no effect on this platform; ignored");
  if (runDetached_ && !runInConsole_) LOG_INFO("RunDetached() has no effect on this platform; ignored");
  if (debug_) LOG_INFO("AttachDebugger() has no effect on this platform; ignored");

  Pipe output, error, input;
  if (captureOutput_ && (!output.Open() || !error.Open())) {
    int code = errno;
    throw ProcessException("Failed to create pipes: " + GetErrorString(code));
  }
  if (pipeInput_ && !input.Open()) {
    int code = errno;
    throw ProcessException("Failed to create pipes: " + GetErrorString(code));
  }

  SpawnActions actions;
  if (captureOutput_) {
    posix_spawn_file_actions_adddup2(actions.Get(), output.writeEnd.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.Get(), error.writeEnd.Get(), STDERR_FILENO);
  }
  if (pipeInput_) posix_spawn_file_actions_adddup2(actions.Get(), input.readEnd.Get(), STDIN_FILENO);
  if (!workingDirectory_.empty()) posix_spawn_file_actions_addchdir_np(actions.Get(), workingDirectory_.c_str());

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this process's signal thread has arranged for itself.
  SpawnAttributes attributes;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attributes.Get(), &none);
  posix_spawnattr_setsigdefault(attributes.Get(), &defaults);
  posix_spawnattr_setflags(attributes.Get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const std::string& argument : arguments_) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  std::vector<char*> envp;
  char** childEnvironment = environ;
  if (!environment_.empty()) {
    environment = BuildEnvironment();
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    childEnvironment = envp.data();
  }

  pid_t pid = 0;
  int result = posix_spawn(&pid, executable_.c_str(), actions.Get(), attributes.Get(), argv.data(), childEnvironment);
  if (result != 0) throw ProcessException("Failed to execute: " + GetErrorString(result));

  // Only the child holds the write ends now, so the monitors see end of
  // file when it (and anything it started on them) is gone.
  output.writeEnd.Reset();
  error.writeEnd.Reset();
  input.readEnd.Reset();

  // Our unreaped child keeps its pid, so this opens that very process.
  UniqueFd handle(OpenPidfd(pid));
  if (!handle.IsValid()) {
    int code = errno;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw ProcessException("Failed to execute: " + GetErrorString(code));
  }

  auto runState = std::make_unique<ProcessRunState>(captureOutput_, std::move(output.readEnd),
                                                    std::move(error.readEnd), std::move(input.writeEnd));
  return Process(std::move(handle), static_cast<uint32_t>(pid), std::move(runState));
}

ProcessResult ProcessFactory::Run() {
  Process process = Spawn();
  return process.Wait(Process::kNoTimeout);
}
