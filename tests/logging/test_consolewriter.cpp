// Console output to a stream nobody reads: dropped and counted, never a
// writer held; a reader that reads gets everything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capturinghandler.h"
#include "consolewriter.h"
#include "logger.h"
#include "stdiologhandler.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pipe of one page, so that a few lines fill it.
class SmallPipe {
 public:
  SmallPipe() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    if (fds_[1] >= 0) fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    CloseReader();
    CloseWriter();
  }
  SmallPipe(const SmallPipe&) = delete;
  SmallPipe& operator=(const SmallPipe&) = delete;
  int Reader() const { return fds_[0]; }
  int Writer() const { return fds_[1]; }
  void CloseWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  void CloseReader() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  // Everything in the pipe now, without waiting for more.
  std::string Drain() {
    std::string text;
    char buffer[4096];
    pollfd entry{fds_[0], POLLIN, 0};
    while (poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0) {
      ssize_t n = read(fds_[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string Line(char fill, size_t size) { return std::string(size - 1, fill) + "\n"; }

// Writes, and takes the report when one is due.
ConsoleWriter::Outcome WriteAndReport(ConsoleWriter& writer, int fd, const std::string& text, std::string& report) {
  bool due = false;
  ConsoleWriter::Outcome outcome = writer.Write(fd, text, &due);
  report = due ? writer.TakeReport(fd, false) : std::string();
  return outcome;
}

// A writer with a short wait and no pause between reports.
ConsoleWriter QuickWriter() { return ConsoleWriter(milliseconds(50), milliseconds(50), milliseconds(0)); }

TEST(ConsoleWriter, FullPipeDropsCountsAndResumesWhenRead) {
  SmallPipe pipe;
  ASSERT_GE(pipe.Writer(), 0);
  ConsoleWriter writer = QuickWriter();
  const std::string line = Line('a', 1000);

  // Fill it: the first line that does not fit waits the bound once, and is
  // dropped (what of it fitted is written).
  std::string report;
  int written = 0;
  while (WriteAndReport(writer, pipe.Writer(), line, report) == ConsoleWriter::Outcome::kWritten && written < 100)
    ++written;
  ASSERT_LT(written, 100) << "a one-page pipe never filled";
  const uint64_t firstDrop = writer.DroppedBytes(pipe.Writer());
  EXPECT_GT(firstDrop, 0u);
  EXPECT_LE(firstDrop, line.size());
  EXPECT_EQ(report, "descriptor " + std::to_string(pipe.Writer()) + " takes no console output: " +
                        std::to_string(firstDrop) + " bytes dropped");

  // Stalled: later lines go at once, whole, without another wait.
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(writer.Write(pipe.Writer(), line), ConsoleWriter::Outcome::kDropped);
  }
  EXPECT_LT(Clock::now() - start, milliseconds(500)) << "each dropped line waited again";
  EXPECT_EQ(writer.DroppedBytes(pipe.Writer()), firstDrop + 20 * line.size());

  // Read again: output resumes, and the report counts what went since.
  std::string before = pipe.Drain();
  EXPECT_EQ(before.size() + firstDrop, written * line.size() + line.size());
  const std::string resumed = Line('b', 100);
  EXPECT_EQ(WriteAndReport(writer, pipe.Writer(), resumed, report), ConsoleWriter::Outcome::kWritten);
  EXPECT_EQ(pipe.Drain(), resumed);
  EXPECT_EQ(report, "descriptor " + std::to_string(pipe.Writer()) +
                        " takes console output again: " + std::to_string(20 * line.size()) +
                        " bytes dropped since the last report");
  EXPECT_EQ(writer.TakeReport(pipe.Writer(), true), "") << "all of it was reported";
}

TEST(ConsoleWriter, ReportsAtMostOncePerIntervalAndTheRestAtTheEnd) {
  SmallPipe pipe;
  ConsoleWriter writer(milliseconds(50), milliseconds(50), std::chrono::hours(1));
  const std::string line = Line('c', 3000);
  std::vector<std::string> reports;
  for (int i = 0; i < 10; ++i) {
    std::string report;
    WriteAndReport(writer, pipe.Writer(), line, report);
    if (!report.empty()) reports.push_back(report);
  }
  ASSERT_EQ(reports.size(), 1u);
  const uint64_t dropped = writer.DroppedBytes(pipe.Writer());
  const std::string end = writer.TakeReport(pipe.Writer(), true);
  const std::string first = reports[0];
  // The two counts make up the whole.
  auto count = [](const std::string& text) { return std::stoull(text.substr(text.find(": ") + 2)); };
  EXPECT_EQ(count(first) + count(end), dropped) << first << " / " << end;
  EXPECT_NE(end.find("did not take all console output"), std::string::npos) << end;
}

TEST(ConsoleWriter, AReaderThatReadsGetsEverythingHoweverSlowly) {
  SmallPipe pipe;
  ConsoleWriter writer(milliseconds(2000), milliseconds(2000), milliseconds(0));
  std::string received;
  // One byte per read: the pipe is full nearly all the time.
  std::thread reader([&] {
    char byte;
    while (read(pipe.Reader(), &byte, 1) == 1) received += byte;
  });
  std::vector<std::thread> writers;
  for (char fill : {'x', 'y', 'z'}) {
    writers.emplace_back([&writer, &pipe, fill] {
      for (int i = 0; i < 20; ++i) writer.Write(pipe.Writer(), Line(fill, 5000));
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(writer.DroppedBytes(pipe.Writer()), 0u);
  pipe.CloseWriter();  // the reader reads to the end
  reader.join();
  ASSERT_EQ(received.size(), 60u * 5000u);
  // Lines of different threads never mix, even past the atomic pipe size.
  for (size_t at = 0; at < received.size(); at += 5000) {
    EXPECT_EQ(received.substr(at, 5000), Line(received[at], 5000)) << "at " << at;
  }
}

TEST(ConsoleWriter, AClosedReaderFailsTheStream) {
  SmallPipe pipe;
  ConsoleWriter writer = QuickWriter();
  pipe.CloseReader();
  void (*kept)(int) = signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(writer.Write(pipe.Writer(), "lost\n"), ConsoleWriter::Outcome::kFailed);
  signal(SIGPIPE, kept);
}

// The console handlers through the process's writer: a full stream costs a
// logging thread one bounded wait, later lines nothing, and the log file
// hears how much went.
class StdioOnPipe : public StdioLogHandler {
 public:
  StdioOnPipe(Logger* owner, int target, FILE* stream) : StdioLogHandler(owner, target) { stream_ = stream; }
};

// The writer's reports among the records the log file received.
std::vector<LogRecord> Reports(CapturingHandler& file) {
  std::vector<LogRecord> reports;
  for (const LogRecord& record : file.Records()) {
    if (std::string(record.message).find("console output") != std::string::npos) reports.push_back(record);
  }
  return reports;
}

struct BlockedStreamCase {
  const char* name;
  int target;
  int level;
};

void PrintTo(const BlockedStreamCase& c, std::ostream* out) { *out << c.name; }

class BlockedConsoleHandler : public ::testing::TestWithParam<BlockedStreamCase> {};

TEST_P(BlockedConsoleHandler, DropsWhatTheStreamDoesNotTakeAndTellsTheLogFile) {
  const BlockedStreamCase& c = GetParam();
  SmallPipe pipe;
  FILE* stream = fdopen(dup(pipe.Writer()), "w");
  ASSERT_NE(stream, nullptr);
  const int fd = fileno(stream);
  ConsoleWriter::Get().Forget(fd);  // an earlier case's stream may have had the number
  const uint64_t droppedBefore = ConsoleWriter::Get().DroppedBytes(fd);
  std::shared_ptr<CapturingHandler> file;
  {
    Logger logger(false);
    auto console = std::make_shared<StdioOnPipe>(&logger, c.target, stream);
    file = std::make_shared<CapturingHandler>(&logger, LOG_TARGET_FILE);
    logger.AddHandler(console);
    logger.AddHandler(file);
    LogRecord record;
    record.file = "f.cpp";
    record.line = 1;
    record.function = "A::B";
    record.level = c.level;
    record.toStderr = c.level <= LOG_LEVEL_WARNING;
    record.message = std::string(900, 'm');

    // The one wait is bounded far below the time a stuck stream would
    // hold the thread (for ever).
    int lines = 0;
    Clock::duration longest{};
    while (ConsoleWriter::Get().DroppedBytes(fd) == droppedBefore && lines < 100) {
      const Clock::time_point start = Clock::now();
      logger.Deliver(record);
      longest = std::max(longest, Clock::now() - start);
      ++lines;
    }
    ASSERT_LT(lines, 100) << "the pipe never filled";
    EXPECT_LT(longest, milliseconds(5000));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 50; ++i) logger.Deliver(record);
    EXPECT_LT(Clock::now() - start, milliseconds(1000)) << "a stalled stream made every line wait";

    // The handler still writes once the stream is read.
    pipe.Drain();
    record.message = "after";
    logger.Deliver(record);
    EXPECT_NE(pipe.Drain().find("after\n"), std::string::npos);

    std::vector<LogRecord> reports = Reports(*file);
    ASSERT_EQ(reports.size(), 1u) << "one report as the stall began";
    EXPECT_EQ(reports[0].level, LOG_LEVEL_WARNING);
    EXPECT_NE(reports[0].message.find(" takes no console output: "), std::string::npos) << reports[0].message;
    // A logger without a log file (a passing one, made to compare settings
    // with) leaves the count for the one that has.
    {
      Logger passing(false);
      passing.AddHandler(std::make_shared<StdioOnPipe>(&passing, c.target, stream));
    }
  }  // the end of the logger reports the rest
  std::vector<LogRecord> reports = Reports(*file);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[1].message.find(" did not take all console output: "), std::string::npos)
      << reports[1].message;
  auto count = [](const std::string& text) { return std::stoull(text.substr(text.find(": ") + 2)); };
  EXPECT_EQ(count(reports[0].message) + count(reports[1].message),
            ConsoleWriter::Get().DroppedBytes(fd) - droppedBefore);
  fclose(stream);
}

INSTANTIATE_TEST_SUITE_P(Streams, BlockedConsoleHandler,
                         ::testing::Values(BlockedStreamCase{"StandardOutput", LOG_TARGET_STDOUT, LOG_LEVEL_INFO},
                                           BlockedStreamCase{"StandardError", LOG_TARGET_STDERR,
                                                             LOG_LEVEL_WARNING}),
                         [](const ::testing::TestParamInfo<BlockedStreamCase>& info) { return info.param.name; });

}  // namespace
