// A child forked while threads of the process log through the process-wide
// logger, to the console and a log file, can log and ends: nothing it calls
// waits for a lock or a busy mark that a thread of the parent held at the
// fork.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "consolewriter.h"
#include "fileloghandler.h"
#include "forkedchildren.h"
#include "logger.h"
#include "tempdir.h"
#include "waitfor.h"

namespace {

using std::chrono::milliseconds;

// Standard output goes to /dev/null while it lives: the threads' trace
// lines are not for the test's output.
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

// How often the text is in the directory's files.
size_t CountInFiles(const std::string& directory, const std::string& text) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) ++count;
    }
  }
  return count;
}

struct ForkCase {
  const char* name;
  bool childLogs;  // a line before exit(0)
};

void PrintTo(const ForkCase& forkCase, std::ostream* out) { *out << forkCase.name; }

class LoggerFork : public ::testing::TestWithParam<ForkCase> {};

// 50 children, each forked while four threads log at trace level to the
// console and a log file that rotates at 1 MiB (so that some forks come
// amid a rotation): each ends within 10 s, and the line a child logs is
// in the log file once.
TEST_P(LoggerFork, ChildrenForkedWhileThreadsLogEnd) {
  constexpr int kChildren = 50;
  TempDir dir;
  Logger* logger = Logger::Get();
  logger->Reset(true);  // the console's handlers
  std::shared_ptr<FileLogHandler> file = logger->GetOrCreateFileHandler();
  ASSERT_NE(file, nullptr);
  file->SetFileName(dir / "forks.log");
  file->SetMaxSize(1 << 20);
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
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      // Amid the logging: the threads logged since the last fork.
      const uint64_t before = logged;
      WaitFor([&] { return logged > before + 4; }, milliseconds(10000));
      const pid_t pid = fork();
      if (pid == 0) {
        MarkForkedByTest();
        if (GetParam().childLogs) LOG_INFO("forked child %d logs", i);
        exit(0);  // atexit handlers and static objects: the logger's end
      }
      if (pid > 0) children.push_back(pid);
    }
    // What a child meets was settled at its fork.
    stop = true;
    for (std::thread& thread : threads) thread.join();
    forked = children.size();
    ended = WaitForChildren(std::move(children), milliseconds(10000));
    logger->Reset(true);  // the file handler writes out its batch and goes
  }

  EXPECT_EQ(forked, static_cast<size_t>(kChildren));
  EXPECT_EQ(ended.killed, 0u) << ended.killed << " of " << forked << " children never ended";
  EXPECT_EQ(ended.cleanly, forked) << ended.otherwise << " ended otherwise";
  if (GetParam().childLogs) {
    std::string notOnce;  // the children whose line is not in the file once, and how often it is
    for (int i = 0; i < kChildren; ++i) {
      const size_t count = CountInFiles(dir.path(), "forked child " + std::to_string(i) + " logs");
      if (count != 1) notOnce += " " + std::to_string(i) + ":" + std::to_string(count);
    }
    EXPECT_EQ(notOnce, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Child, LoggerFork,
                         ::testing::Values(ForkCase{"LogsALine", true}, ForkCase{"LogsNothing", false}),
                         [](const ::testing::TestParamInfo<ForkCase>& info) { return std::string(info.param.name); });

}  // namespace
