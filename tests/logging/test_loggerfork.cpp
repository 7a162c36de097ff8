// A child forked while threads of the process log through the process-wide
// logger, to the console and a log file, can log and ends: nothing it calls
// waits for a lock or a busy mark that a thread of the parent held at the
// fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "consolewriter.h"
#include "fileloghandler.h"
#include "forkedchildren.h"
#include "logger.h"
#include "loghandler.h"
#include "tempdir.h"
#include "waitfor.h"

// Defined by the sanitizers' runtimes (the tests' own code is not always
// instrumented, so the compiler may not say).
extern "C" void __asan_init() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));

namespace {

using std::chrono::milliseconds;

constexpr int kChildren = 50;

// A file handler makes the user's configuration folder: the test process
// gets a home of its own, removed when the tests end in it (not by the
// children they fork, which end with exit()).
class OwnHome : public ::testing::Environment {
 public:
  ~OwnHome() override { (void)home_.release(); }
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    setenv("HOME", home_->path().c_str(), 1);
    unsetenv("USERPROFILE");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

[[maybe_unused]] ::testing::Environment* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

// Standard output goes to /dev/null while it lives: the trace lines are
// not for the test's output.
class QuietStandardOutput {
 public:
  QuietStandardOutput() {
    ConsoleWriter::Get().Flush(milliseconds(10000));  // what was queued before goes where it was meant to
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStandardOutput() {
    ConsoleWriter::Get().Flush(milliseconds(10000));
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  QuietStandardOutput(const QuietStandardOutput&) = delete;
  QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

 private:
  int saved_ = -1;
};

// Forks the children; each logs a line (or not) and calls exit(0).
std::vector<pid_t> ForkChildren(bool childLogs, const std::function<void()>& beforeEach = nullptr) {
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    if (beforeEach) beforeEach();
    const pid_t pid = fork();
    if (pid == 0) {
      MarkForkedByTest();
      if (childLogs) LOG_USER_INFO("forked child %d logs", i);
      exit(0);  // atexit handlers and static objects: the logger's end
    }
    if (pid > 0) children.push_back(pid);
  }
  return children;
}

// The children whose line is not in the directory's files once, each with
// how often it is there; empty when all are.
std::string ChildLinesNotOnce(const std::string& directory) {
  std::vector<size_t> counts(kChildren, 0);
  const std::string said = "forked child ";
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(said);
      if (at == std::string::npos) continue;
      const int child = atoi(line.c_str() + at + said.size());
      if (child >= 0 && child < kChildren && line.find(" logs", at) != std::string::npos) ++counts[child];
    }
  }
  std::string notOnce;
  for (int i = 0; i < kChildren; ++i) {
    if (counts[i] != 1) notOnce += " " + std::to_string(i) + ":" + std::to_string(counts[i]);
  }
  return notOnce;
}

void ExpectAllEnded(size_t forked, const ChildrenEnded& ended) {
  EXPECT_EQ(forked, static_cast<size_t>(kChildren));
  EXPECT_EQ(ended.killed, 0u) << ended.killed << " of " << forked << " children never ended";
  EXPECT_EQ(ended.cleanly, forked) << ended.otherwise << " ended otherwise";
}

struct ChildCase {
  const char* name;
  bool logs;  // a line before exit(0)
};
const ChildCase kChildCases[] = {{"LogsALine", true}, {"LogsNothing", false}};

void PrintTo(const ChildCase& childCase, std::ostream* out) { *out << childCase.name; }

class LoggerFork : public ::testing::TestWithParam<ChildCase> {};

// 50 children, each forked at whatever moment while four threads log at
// trace level to the console and a log file: each ends within 10 s, and the
// line it logs is in the log file once.
TEST_P(LoggerFork, ChildrenForkedWhileThreadsLogEnd) {
  if (__asan_init != nullptr || __tsan_init != nullptr) {
    GTEST_SKIP() << "the sanitizer's allocator is not safe across fork here: a child waits for ever on an "
                    "allocator lock that a thread of the parent held at the fork (LoggerForkHeld forks while "
                    "no thread allocates, and runs under it)";
  }
  const bool childLogs = GetParam().logs;
  TempDir dir;
  Logger* logger = Logger::Get();
  logger->Reset(true);  // the console's handlers
  std::shared_ptr<FileLogHandler> file = logger->GetOrCreateFileHandler();
  ASSERT_NE(file, nullptr);
  file->SetFileName(dir / "forks.log");
  file.reset();  // the logger's alone: a reset writes it out

  size_t forked = 0;
  ChildrenEnded ended;
  {
    QuietStandardOutput quiet;
    logger->SetLevel(LOG_LEVEL_TRACE);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> logged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&stop, &logged, t] {
        for (uint64_t i = 0; !stop; ++i) {
          LOG_TRACE("thread %d, line %llu", t, static_cast<unsigned long long>(i));
          ++logged;
        }
      });
    }
    std::vector<pid_t> children = ForkChildren(childLogs, [&logged] {
      // Amid the logging: the threads logged since the last fork.
      const uint64_t before = logged;
      WaitFor([&] { return logged > before + 4; }, milliseconds(10000));
    });
    // What a child meets was settled at its fork.
    stop = true;
    for (std::thread& thread : threads) thread.join();
    forked = children.size();
    ended = WaitForChildren(std::move(children), milliseconds(10000));
    logger->Reset(true);  // the file handler writes out its batch and goes
  }
  ExpectAllEnded(forked, ended);
  if (childLogs) {
    EXPECT_EQ(ChildLinesNotOnce(dir.path()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Child, LoggerFork, ::testing::ValuesIn(kChildCases),
                         [](const ::testing::TestParamInfo<ChildCase>& info) { return std::string(info.param.name); });

// Holds the threads of the parent that reach it until it opens; passes
// everyone in a forked child.
class Gate {
 public:
  void Stop() {
    if (getpid() != parent_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++stopped_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitStopped(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const pid_t parent_ = getpid();
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t stopped_ = 0;  // guarded by mutex_
  bool open_ = false;   // guarded by mutex_
};

constexpr const char* kStopInTheHandler = "stop in the first handler";

// The first handler: stops a record that asks for it, and the file
// handler's notice that it opened a new file (logged holding its lock).
class StoppingHandler : public LogHandler {
 public:
  StoppingHandler(Logger* owner, Gate& gate) : LogHandler(owner, 100), gate_(gate) {}
  void Write(const LogRecord& record) override {
    if (record.message == kStopInTheHandler || record.message.rfind("Logging to ", 0) == 0) gate_.Stop();
  }

 private:
  Gate& gate_;
};

// A filter whose copy, which a delivery makes holding the logger's lock,
// stops at the gate while armed.
struct StoppingFilter {
  Gate* gate;
  std::atomic<bool>* armed;
  StoppingFilter(Gate* g, std::atomic<bool>* a) : gate(g), armed(a) {}
  StoppingFilter(const StoppingFilter& other) : gate(other.gate), armed(other.armed) {
    if (*armed) gate->Stop();
  }
  bool operator()(const LogRecord&) const { return true; }
};

// What a thread of the parent holds, stopped in the middle of a logging
// call, while the test forks.
enum class Held {
  kBusyMarks,        // writing to the first handler: a busy mark on every handler
  kFileHandlerLock,  // the file handler's lock, opening the file (and marks)
  kLoggerLock,       // the logger's own lock
};

struct HeldCase {
  const char* name;
  Held held;
};
const HeldCase kHeldCases[] = {
    {"BusyMarks", Held::kBusyMarks},
    {"FileHandlerLock", Held::kFileHandlerLock},
    {"LoggerLock", Held::kLoggerLock},
};

void PrintTo(const HeldCase& heldCase, std::ostream* out) { *out << heldCase.name; }

class LoggerForkHeld : public ::testing::TestWithParam<std::tuple<HeldCase, ChildCase>> {};

// 50 children forked while a thread of the parent is stopped holding a
// lock or count of the logger (so that no thread is inside the sanitizers'
// allocator either): each ends within 10 s, and the line it logs is in the
// log files once.
TEST_P(LoggerForkHeld, ChildrenForkedWhileAThreadHoldsLoggingLocksEnd) {
  const Held held = std::get<0>(GetParam()).held;
  const bool childLogs = std::get<1>(GetParam()).logs;
  TempDir dir;
  Gate gate;
  std::atomic<bool> armed{false};
  Logger* logger = Logger::Get();
  // The stopping handler first, then the file, then the console: a stopped
  // thread has queued nothing for the console writer's thread.
  logger->Reset(false);
  logger->AddHandler(std::make_shared<StoppingHandler>(logger, gate));
  std::shared_ptr<FileLogHandler> file = logger->GetOrCreateFileHandler();
  ASSERT_NE(file, nullptr);
  file->SetFileName(dir / "forks.log");
  file.reset();
  logger->GetOrCreateHandler(LOG_TARGET_STDOUT);
  logger->GetOrCreateHandler(LOG_TARGET_STDERR);
  logger->SetFilter(StoppingFilter(&gate, &armed));

  size_t forked = 0;
  ChildrenEnded ended;
  {
    QuietStandardOutput quiet;
    logger->SetLevel(LOG_LEVEL_TRACE);
    std::thread holder([held, &armed] {
      if (held == Held::kLoggerLock) armed = true;
      LOG_TRACE("%s", held == Held::kBusyMarks ? kStopInTheHandler : "a line for the file");
    });
    const bool stopped = gate.WaitStopped(1);
    EXPECT_TRUE(stopped) << "the thread did not stop in its logging call";
    armed = false;
    std::vector<pid_t> children = stopped ? ForkChildren(childLogs) : std::vector<pid_t>();
    gate.Open();
    holder.join();
    forked = children.size();
    ended = WaitForChildren(std::move(children), milliseconds(10000));
    logger->SetFilter(LogFilter());
    logger->Reset(true);
  }
  ExpectAllEnded(forked, ended);
  if (childLogs) {
    EXPECT_EQ(ChildLinesNotOnce(dir.path()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Child, LoggerForkHeld,
                         ::testing::Combine(::testing::ValuesIn(kHeldCases), ::testing::ValuesIn(kChildCases)),
                         [](const ::testing::TestParamInfo<std::tuple<HeldCase, ChildCase>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
