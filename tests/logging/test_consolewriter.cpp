// Console output to a stream that takes nothing (a pipe or terminal nobody
// reads, a socket), or whose reader left: dropped and counted, never a
// caller held or the process ended; a reader that keeps up gets everything,
// and two descriptors of one stream get their lines whole and in the order
// they were queued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capturinghandler.h"
#include "consolewriter.h"
#include "forkedchildren.h"
#include "logger.h"
#include "stdiologhandler.h"
#include "waitfor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stream of a kind, its write end given to the writer and its read end
// kept by the test.
class TestStream {
 public:
  enum class Kind { kPipe, kTerminal, kSocket };

  // pipeSize: 0 keeps the system's default.
  explicit TestStream(Kind kind, int pipeSize = 4096) : kind_(kind) {
    if (kind == Kind::kPipe) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      reader_ = fds[0];
      writer_ = fds[1];
      if (pipeSize > 0) fcntl(writer_, F_SETPIPE_SZ, pipeSize);  // a few lines fill it
    } else if (kind == Kind::kTerminal) {
      reader_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (reader_ < 0 || grantpt(reader_) != 0 || unlockpt(reader_) != 0) return;
      writer_ = open(ptsname(reader_), O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios settings{};
      if (writer_ >= 0 && tcgetattr(writer_, &settings) == 0) {
        cfmakeraw(&settings);  // bytes as written, no "\r\n"
        tcsetattr(writer_, TCSANOW, &settings);
      }
    } else {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
      reader_ = fds[0];
      writer_ = fds[1];
      const int size = 4096;
      setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
  }
  ~TestStream() {
    CloseReader();
    CloseWriter();
  }
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;

  bool Valid() const { return reader_ >= 0 && writer_ >= 0; }
  int Writer() const { return writer_; }
  int Reader() const { return reader_; }
  void CloseWriter() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }
  void CloseReader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
  }
  // Everything in the stream now, without waiting for more.
  std::string Drain() {
    std::string text;
    char buffer[4096];
    pollfd entry{reader_, POLLIN, 0};
    while (poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0) {
      ssize_t n = read(reader_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  // Reads the count of bytes, at most chunk bytes a read, at the given
  // rate (bytes a second, 0: as fast as it can) until writerDone is set, or
  // until the deadline; once writerDone is set, an empty stream is the end.
  std::string ReadBytes(size_t count, milliseconds deadline, size_t chunk = 65536, int rate = 0,
                        const std::atomic<bool>* writerDone = nullptr) {
    std::string text;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + deadline;
    char buffer[65536];
    Clock::time_point lastTurn = start;
    longestPause_ = Clock::duration::zero();
    while (text.size() < count && Clock::now() < end) {
      // How long the reader was kept from its next turn (by the scheduler).
      const Clock::time_point now = Clock::now();
      longestPause_ = std::max(longestPause_, now - lastTurn);
      lastTurn = now;
      const bool done = writerDone != nullptr && *writerDone;
      size_t allowed = std::min(chunk, sizeof(buffer));
      if (rate > 0 && !done) {
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const size_t due = static_cast<size_t>(seconds * rate);
        if (due <= text.size()) {
          // The slow reader's pace, the case under test: it reads a little
          // every 10 ms.
          std::this_thread::sleep_for(milliseconds(10));
          continue;
        }
        allowed = std::min(allowed, due - text.size());
      }
      pollfd entry{reader_, POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) {
        if (done) break;
        continue;
      }
      ssize_t n = read(reader_, buffer, std::min(allowed, count - text.size()));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  // The longest the last ReadBytes went between two turns of its loop (some
  // 20 ms at most when it runs as it should).
  Clock::duration LongestPause() const { return longestPause_; }
  // Reads until the text received ends with the tail, or the deadline.
  std::string ReadUntil(const std::string& tail, milliseconds deadline) {
    std::string text;
    const Clock::time_point end = Clock::now() + deadline;
    char buffer[4096];
    while (Clock::now() < end &&
           (text.size() < tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail) != 0)) {
      pollfd entry{reader_, POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) continue;
      ssize_t n = read(reader_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  Kind kind_;
  int reader_ = -1;
  int writer_ = -1;
  Clock::duration longestPause_{};
};

const char* KindName(TestStream::Kind kind) {
  switch (kind) {
    case TestStream::Kind::kPipe:
      return "Pipe";
    case TestStream::Kind::kTerminal:
      return "Terminal";
    case TestStream::Kind::kSocket:
      return "Socket";
  }
  return "?";
}

void PrintTo(TestStream::Kind kind, std::ostream* out) { *out << KindName(kind); }

// A line of the given size that tells its number.
std::string Line(char fill, size_t size, int number = 0) {
  std::string head = std::to_string(number) + ":";
  return head + std::string(size - head.size() - 1, fill) + "\n";
}

// Runs the body on a thread of its own: false when it has not finished
// within the deadline. What it uses it must own: a body that never ends is
// left behind, holding it.
bool FinishesWithin(std::function<void()> body, milliseconds deadline) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  return finished.wait_for(deadline) == std::future_status::ready;
}

// Writes, and takes the report when one is due.
ConsoleWriter::Outcome WriteAndReport(ConsoleWriter& writer, int fd, const std::string& text,
                                      std::string& report) {
  bool due = false;
  ConsoleWriter::Outcome outcome = writer.Write(fd, text, &due);
  report = due ? writer.TakeReport(fd, false) : std::string();
  return outcome;
}

// The count of a report line: "...: N bytes dropped...".
uint64_t ReportedCount(const std::string& text) { return std::stoull(text.substr(text.find(": ") + 2)); }

class StuckStream : public ::testing::TestWithParam<TestStream::Kind> {};

// The stream takes nothing: once its queue is full, lines are dropped at
// once; the stream's own flags stay as they were, and another stream keeps
// getting its output meanwhile. Once read, the stream gets everything that
// was taken, whole and in order.
TEST_P(StuckStream, DropsWhatDoesNotFitAndResumesWhenRead) {
  auto stream = std::make_shared<TestStream>(GetParam());
  auto other = std::make_shared<TestStream>(TestStream::Kind::kPipe);
  ASSERT_TRUE(stream->Valid() && other->Valid());
  const int flagsBefore = fcntl(stream->Writer(), F_GETFL);
  auto writer = std::make_shared<ConsoleWriter>(milliseconds(100), milliseconds(0), 4096);
  const int fd = stream->Writer();

  struct Filled {
    int taken = 0;
    int dropped = 0;  // of those lines
    std::string firstReport;
    Clock::duration droppingAtOnce{};
    std::string laterTaken;  // of the 50 later lines (a terminal may free some room late)
    int laterDropped = 0;
  };
  auto filled = std::make_shared<Filled>();
  const bool finished = FinishesWithin(
      [stream, other, writer, filled, fd] {
        // Until the queue is full and the writer has filled the stream too
        // (it wrote nothing for its quiet bound): nothing makes room then.
        bool quiet = false;
        bool stuck = false;
        while (!stuck && filled->taken < 2000) {
          const int before = filled->taken;
          std::string report;
          while (filled->taken < 2000 && WriteAndReport(*writer, fd, Line('a', 1000, filled->taken),
                                                        report) == ConsoleWriter::Outcome::kTaken)
            ++filled->taken;
          if (filled->dropped++ == 0) filled->firstReport = report;
          stuck = quiet && filled->taken == before;
          quiet = !writer->Flush(milliseconds(5000));
        }
        // Later lines go at once.
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < 50; ++i) {
          const std::string line = Line('b', 1000, i);
          if (writer->Write(fd, line) == ConsoleWriter::Outcome::kTaken) {
            filled->laterTaken += line;
          } else {
            ++filled->laterDropped;
          }
        }
        filled->droppingAtOnce = Clock::now() - start;
        writer->Write(other->Writer(), "other\n");
      },
      milliseconds(20000));
  ASSERT_TRUE(finished) << KindName(GetParam()) << ": a write blocked";
  ASSERT_LT(filled->taken, 2000) << "the stream never filled";
  EXPECT_LT(filled->droppingAtOnce, milliseconds(2500)) << "dropped lines waited";
  EXPECT_EQ(other->ReadUntil("other\n", milliseconds(10000)), "other\n") << "the stuck stream held another";
  EXPECT_EQ(fcntl(stream->Writer(), F_GETFL), flagsBefore) << "the shared description was changed";

  // The lines that found no room, and most of the 50 after them.
  EXPECT_GT(filled->laterDropped, 25);
  EXPECT_EQ(writer->DroppedBytes(fd), (filled->dropped + filled->laterDropped) * 1000u);
  EXPECT_EQ(filled->firstReport,
            "descriptor " + std::to_string(fd) + " falls behind the console output: 1000 bytes dropped");

  // Read: everything taken arrives, in order, and output resumes.
  std::string expected;
  for (int i = 0; i < filled->taken; ++i) expected += Line('a', 1000, i);
  expected += filled->laterTaken;
  const std::string resumed = Line('c', 100, 7);
  std::string received;
  const Clock::time_point end = Clock::now() + milliseconds(20000);
  while (received.size() < expected.size() && Clock::now() < end)
    received += stream->ReadUntil("\n", milliseconds(200));
  EXPECT_EQ(received, expected);
  // The writer has seen its last write through (the reader may be first).
  EXPECT_TRUE(WaitFor([&] { return writer->Flush(milliseconds(1000)); }, milliseconds(10000)));
  std::string report;
  EXPECT_EQ(WriteAndReport(*writer, fd, resumed, report), ConsoleWriter::Outcome::kTaken);
  EXPECT_EQ(stream->ReadUntil(resumed, milliseconds(10000)), resumed);
  EXPECT_EQ(report, "descriptor " + std::to_string(fd) + " takes console output again: " +
                        std::to_string(filled->laterDropped * 1000) + " bytes dropped since the last report");
  EXPECT_TRUE(writer->Flush(milliseconds(5000)));
  EXPECT_EQ(writer->TakeReport(fd, true), "") << "all of it was reported";
}

INSTANTIATE_TEST_SUITE_P(Kinds, StuckStream,
                         ::testing::Values(TestStream::Kind::kPipe, TestStream::Kind::kTerminal,
                                           TestStream::Kind::kSocket),
                         [](const ::testing::TestParamInfo<TestStream::Kind>& info) {
                           return KindName(info.param);
                         });

struct LeftCase {
  const char* name;
  TestStream::Kind kind;
  bool afterFirstLine;  // the reader leaves once the writer has written to it
  const char* failure;
};

void PrintTo(const LeftCase& c, std::ostream* out) { *out << c.name; }

class ReaderLeaves : public ::testing::TestWithParam<LeftCase> {};

// A stream whose reader left fails: no signal ends the process, what was
// queued and all later output is dropped and counted, and the report says
// so once.
TEST_P(ReaderLeaves, TheStreamFailsAndTheProcessRunsOn) {
  const LeftCase& c = GetParam();
  TestStream stream(c.kind);
  ASSERT_TRUE(stream.Valid());
  ConsoleWriter writer(milliseconds(100), milliseconds(0));
  const int fd = stream.Writer();
  if (c.afterFirstLine) {
    ASSERT_EQ(writer.Write(fd, "first\n"), ConsoleWriter::Outcome::kTaken);
    EXPECT_EQ(stream.ReadUntil("first\n", milliseconds(10000)), "first\n");
  }
  stream.CloseReader();
  // Taken, then found failed by the writer thread.
  EXPECT_EQ(writer.Write(fd, "lost\n"), ConsoleWriter::Outcome::kTaken);
  writer.Flush(milliseconds(5000));
  std::string report;
  EXPECT_EQ(WriteAndReport(writer, fd, "later\n", report), ConsoleWriter::Outcome::kFailed);
  EXPECT_EQ(report, "descriptor " + std::to_string(fd) + " failed (" + c.failure +
                        "): 11 bytes dropped; later output to it is dropped");
  EXPECT_EQ(WriteAndReport(writer, fd, "more\n", report), ConsoleWriter::Outcome::kFailed);
  EXPECT_EQ(report, "") << "said once";
  EXPECT_EQ(writer.TakeReport(fd, true),
            "descriptor " + std::to_string(fd) +
                " did not take all console output: 5 bytes dropped since the last report");
  EXPECT_EQ(writer.DroppedBytes(fd), 16u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReaderLeaves,
    ::testing::Values(LeftCase{"PipeClosedAtOnce", TestStream::Kind::kPipe, false, "its reader left"},
                      LeftCase{"PipeClosedLater", TestStream::Kind::kPipe, true, "its reader left"},
                      LeftCase{"SocketClosedLater", TestStream::Kind::kSocket, true, "its reader left"},
                      LeftCase{"TerminalHungUp", TestStream::Kind::kTerminal, true, "Input/output error"}),
    [](const ::testing::TestParamInfo<LeftCase>& info) { return info.param.name; });

TEST(ConsoleWriter, ReportsAtMostOncePerIntervalAndTheRestAtTheEnd) {
  TestStream stream(TestStream::Kind::kPipe);
  // The queue holds two lines: more than the pipe (4 kB) takes.
  ConsoleWriter writer(milliseconds(50), std::chrono::hours(1), 8192);
  const std::string line = Line('c', 3000);
  std::vector<std::string> reports;
  for (int i = 0; i < 10; ++i) {
    std::string report;
    WriteAndReport(writer, stream.Writer(), line, report);
    if (!report.empty()) reports.push_back(report);
  }
  ASSERT_EQ(reports.size(), 1u);
  // What is still queued at the end counts too.
  EXPECT_FALSE(writer.Flush(milliseconds(5000)));
  const std::string end = writer.TakeReport(stream.Writer(), true);
  const uint64_t dropped = writer.DroppedBytes(stream.Writer());
  EXPECT_EQ(ReportedCount(reports[0]) + ReportedCount(end), dropped) << reports[0] << " / " << end;
  EXPECT_GT(dropped, ReportedCount(reports[0]) + 7 * line.size()) << "the queued line was counted";
  EXPECT_NE(end.find("did not take all console output"), std::string::npos) << end;
}

// A burst that fits the queue, read a byte at a time: the pipe is full
// nearly all the time, and the reader still gets every line whole.
TEST(ConsoleWriter, AByteAtATimeReaderGetsEveryLineOfABurstThatFits) {
  TestStream stream(TestStream::Kind::kPipe);
  std::string received;
  std::thread reader([&] {
    char byte;
    while (read(stream.Reader(), &byte, 1) == 1) received += byte;
  });
  {
    ConsoleWriter writer(milliseconds(2000), milliseconds(0), 300 * 1000);
    std::vector<std::thread> writers;
    for (char fill : {'x', 'y', 'z'}) {
      writers.emplace_back([&writer, &stream, fill] {
        for (int i = 0; i < 20; ++i) writer.Write(stream.Writer(), Line(fill, 5000));
      });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_TRUE(writer.Flush(milliseconds(60000)));
    EXPECT_EQ(writer.DroppedBytes(stream.Writer()), 0u);
  }                      // the writer lets go of its own description of the pipe
  stream.CloseWriter();  // the reader reads to the end
  reader.join();
  ASSERT_EQ(received.size(), 60u * 5000u);
  // Lines of different threads never mix, even past the atomic pipe size.
  for (size_t at = 0; at < received.size(); at += 5000) {
    EXPECT_EQ(received.substr(at, 5000), Line(received[at + 2], 5000)) << "at " << at;
  }
}

// Standard output and error on one file (2>&1 > file): lines come out in
// the order they were written, across the two streams.
TEST(ConsoleWriter, TwoStreamsOnOneFileKeepTheOrderOfTheirLines) {
  char path[] = "/tmp/zqtest-console-XXXXXX";
  const int first = mkstemp(path);
  ASSERT_GE(first, 0);
  unlink(path);
  const int second = dup(first);
  std::string expected;
  {
    ConsoleWriter writer(milliseconds(2000), milliseconds(0));
    for (int i = 0; i < 2000; ++i) {
      const std::string line = Line(i % 3 == 0 ? 'e' : 'o', 40, i);
      writer.Write(i % 3 == 0 ? second : first, line);
      expected += line;
    }
    EXPECT_TRUE(writer.Flush(milliseconds(20000)));
  }
  std::string written(expected.size() + 1, '\0');
  EXPECT_EQ(pread(first, written.data(), written.size(), 0), static_cast<ssize_t>(expected.size()));
  written.resize(expected.size());
  EXPECT_TRUE(written == expected) << "the lines were reordered";
  close(second);
  close(first);
}

struct SinkCase {
  const char* name;
  TestStream::Kind kind;
  int pipeSize;  // 0: the default
};

void PrintTo(const SinkCase& c, std::ostream* out) { *out << c.name; }

// The first byte where the two differ, to show where order or a line broke.
std::string FirstDifference(const std::string& received, const std::string& expected) {
  size_t at = 0;
  while (at < received.size() && at < expected.size() && received[at] == expected[at]) ++at;
  return "the first difference at byte " + std::to_string(at) + " of " + std::to_string(expected.size()) +
         " (received " + std::to_string(received.size()) + "): \"" + received.substr(at, 40) + "\" for \"" +
         expected.substr(at, 40) + "\"";
}

class OneSink : public ::testing::TestWithParam<SinkCase> {};

// Standard output and error on one pipe or terminal (2>&1 | less): the
// pipe takes part of a piece when it fills, and the other descriptor must
// not write its later lines in between, or into the middle of a line.
TEST_P(OneSink, TwoDescriptorsGetTheirLinesWholeAndInTheOrderQueued) {
  const SinkCase& c = GetParam();
  TestStream stream(c.kind, c.pipeSize);
  ASSERT_TRUE(stream.Valid());
  const int output = stream.Writer();
  const int error = dup(output);
  ASSERT_GE(error, 0);
  std::string expected;
  std::vector<std::pair<int, std::string>> lines;
  for (int i = 0; i < 2000; ++i) {
    lines.emplace_back(i % 2 == 0 ? output : error, Line(i % 2 == 0 ? 'o' : 'e', 200, i));
    expected += lines.back().second;
  }
  std::string received;
  // Small reads: the pipe fills now and then.
  std::thread reader([&] { received = stream.ReadBytes(expected.size(), milliseconds(60000), 1000); });
  {
    ConsoleWriter writer(milliseconds(5000), milliseconds(0));
    for (const auto& [fd, line] : lines) EXPECT_EQ(writer.Write(fd, line), ConsoleWriter::Outcome::kTaken);
    EXPECT_TRUE(writer.Flush(milliseconds(60000)));
    EXPECT_EQ(writer.DroppedBytes(output) + writer.DroppedBytes(error), 0u);
  }
  reader.join();
  EXPECT_TRUE(received == expected) << FirstDifference(received, expected);
  close(error);
}

INSTANTIATE_TEST_SUITE_P(Streams, OneSink,
                         ::testing::Values(SinkCase{"SmallPipe", TestStream::Kind::kPipe, 4096},
                                           SinkCase{"DefaultPipe", TestStream::Kind::kPipe, 0},
                                           SinkCase{"Terminal", TestStream::Kind::kTerminal, 0}),
                         [](const ::testing::TestParamInfo<SinkCase>& info) { return info.param.name; });

class SlowReader : public ::testing::TestWithParam<int> {};

// A reader far slower than the page (4 kB) a pipe frees at a time per
// quarter second, of a burst that fits the queue: the caller never waits,
// and the reader gets every byte in order.
TEST_P(SlowReader, GetsEveryByteOfABurstThatFitsAndTheCallerNeverWaits) {
  const int rate = GetParam();
  TestStream stream(TestStream::Kind::kPipe, 4096);
  ASSERT_TRUE(stream.Valid());
  const int fd = stream.Writer();
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += Line('s', 1000, i);
  std::string received;
  std::thread reader([&] { received = stream.ReadBytes(expected.size(), milliseconds(60000), 65536, rate); });
  // The program's quiet bound and queue.
  ConsoleWriter writer(milliseconds(250), milliseconds(0));
  int taken = 0;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 10; ++i)
    taken += writer.Write(fd, Line('s', 1000, i)) == ConsoleWriter::Outcome::kTaken;
  const Clock::duration queuing = Clock::now() - start;
  reader.join();
  EXPECT_EQ(taken, 10);
  // The reader needs seconds for it.
  EXPECT_LT(queuing, milliseconds(1000)) << "a caller waited for the reader";
  EXPECT_TRUE(writer.Flush(milliseconds(5000)));
  EXPECT_EQ(writer.DroppedBytes(fd), 0u);
  EXPECT_EQ(writer.TakeReport(fd, true), "");
  EXPECT_TRUE(received == expected) << FirstDifference(received, expected);
}

INSTANTIATE_TEST_SUITE_P(BytesPerSecond, SlowReader, ::testing::Values(8000, 2000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param);
                         });

TEST(ConsoleWriter, AWriteNeverWaitsForRoom) {
  auto stream = std::make_shared<TestStream>(TestStream::Kind::kPipe);
  // A long quiet bound: a wait would show.
  auto writer = std::make_shared<ConsoleWriter>(milliseconds(10000), milliseconds(0), 4096);
  auto dropped = std::make_shared<int>(0);
  const Clock::time_point start = Clock::now();
  const bool finished = FinishesWithin(
      [stream, writer, dropped] {
        for (int i = 0; i < 40; ++i) {
          if (writer->Write(stream->Writer(), Line('n', 1000)) == ConsoleWriter::Outcome::kDropped)
            ++*dropped;
        }
      },
      milliseconds(30000));
  ASSERT_TRUE(finished);
  EXPECT_LT(Clock::now() - start, milliseconds(5000)) << "a line waited for room";
  EXPECT_GT(*dropped, 0);
  EXPECT_EQ(writer->DroppedBytes(stream->Writer()), static_cast<uint64_t>(*dropped) * 1000u);
}

// A pseudo-terminal's master side (the writer cannot make a description of
// its own for it: it writes blocking) whose other side nobody reads.
struct BlockingSink {
  BlockingSink() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    other = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (other >= 0 && tcgetattr(other, &settings) == 0) {
      cfmakeraw(&settings);  // no echo, bytes as written
      tcsetattr(other, TCSANOW, &settings);
    }
  }
  ~BlockingSink() {
    if (other >= 0) close(other);
    if (master >= 0) close(master);
  }
  // Reads the other side until the count came or the deadline passed; what
  // was read goes to text, when given.
  size_t Read(size_t count, milliseconds deadline, std::string* text = nullptr) {
    size_t got = 0;
    char buffer[65536];
    const Clock::time_point end = Clock::now() + deadline;
    while (got < count && Clock::now() < end) {
      pollfd entry{other, POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) continue;
      const ssize_t n = read(other, buffer, sizeof(buffer));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (text != nullptr) text->append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  int master = -1;
  int other = -1;
};

// The writer thread held in a blocking write to one sink holds the output
// of the other streams, never their callers: they queue what fits and drop
// the rest at once, counted; the rest comes out once the sink is read.
TEST(ConsoleWriter, AWriterHeldOnABlockingSinkHoldsNoCallerOfAnotherStream) {
  auto sink = std::make_shared<BlockingSink>();
  auto pipe = std::make_shared<TestStream>(TestStream::Kind::kPipe);
  ASSERT_TRUE(sink->other >= 0 && pipe->Valid());
  auto writer = std::make_shared<ConsoleWriter>(milliseconds(250), milliseconds(0), 16 * 1024);
  // The writer has written to the pipe before: it knows what the pipe is.
  ASSERT_EQ(writer->Write(pipe->Writer(), "first\n"), ConsoleWriter::Outcome::kTaken);
  ASSERT_EQ(pipe->ReadUntil("first\n", milliseconds(10000)), "first\n");
  // Far more than the terminal holds: the writer thread takes it first and
  // is held in its write until the other side is read.
  const size_t held = 512 * 1024;
  ASSERT_EQ(writer->Write(sink->master, std::string(held, 't')), ConsoleWriter::Outcome::kTaken);
  auto taken = std::make_shared<std::string>();
  const bool finished = FinishesWithin(
      [writer, pipe, taken] {
        for (int i = 0; i < 100; ++i) {
          const std::string line = Line('p', 1000, i);
          if (writer->Write(pipe->Writer(), line) == ConsoleWriter::Outcome::kTaken) *taken += line;
        }
      },
      milliseconds(10000));
  ASSERT_TRUE(finished) << "a caller of the pipe waited for the writer held on the terminal";
  EXPECT_EQ(taken->size(), 16u * 1000u) << "the queue holds 16 lines";
  EXPECT_EQ(writer->DroppedBytes(pipe->Writer()), 84u * 1000u);

  EXPECT_EQ(sink->Read(held, milliseconds(30000)), held);
  EXPECT_EQ(pipe->ReadBytes(taken->size(), milliseconds(30000)), *taken);
  EXPECT_TRUE(writer->Flush(milliseconds(5000)));
}

// The ending report while the writer thread is in the middle of a piece
// (held in a blocking write): the piece is being written, not dropped; only
// what is queued behind it is. The count of what is queued stays true, so
// lines queued afterwards are queued and written, not dropped as if the
// queue were full.
TEST(ConsoleWriter, TheEndingReportWhileAPieceIsWrittenCountsOnlyWhatIsDropped) {
  auto sink = std::make_shared<BlockingSink>();
  ASSERT_TRUE(sink->other >= 0);
  auto writer = std::make_shared<ConsoleWriter>(milliseconds(250), milliseconds(0));
  const int fd = sink->master;
  // Far more than the terminal holds: the writer thread is held in its
  // write once the first bytes arrive.
  const std::string held(256 * 1024, 't');
  ASSERT_EQ(writer->Write(fd, held), ConsoleWriter::Outcome::kTaken);
  pollfd entry{sink->other, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 30000), 1) << "the writer never began";
  const std::string queued = Line('q', 1000, 1);
  ASSERT_EQ(writer->Write(fd, queued), ConsoleWriter::Outcome::kTaken);

  EXPECT_EQ(writer->TakeReport(fd, true),
            "descriptor " + std::to_string(fd) + " did not take all console output: 1000 bytes dropped");
  const std::string after = Line('a', 100, 2);
  EXPECT_EQ(writer->Write(fd, after), ConsoleWriter::Outcome::kTaken);
  std::string received;
  sink->Read(held.size() + after.size(), milliseconds(30000), &received);
  EXPECT_TRUE(received == held + after) << FirstDifference(received, held + after);
  EXPECT_TRUE(writer->Flush(milliseconds(5000)));
  // Once the piece is through, the stream's queue is empty, not overfull.
  const std::string next = Line('n', 100, 3);
  EXPECT_EQ(writer->Write(fd, next), ConsoleWriter::Outcome::kTaken);
  received.clear();
  sink->Read(next.size(), milliseconds(30000), &received);
  EXPECT_EQ(received, next);
  EXPECT_TRUE(writer->Flush(milliseconds(5000)));
  EXPECT_EQ(writer->DroppedBytes(fd), queued.size());
  EXPECT_EQ(writer->TakeReport(fd, true), "") << "all of it was reported";
}

// The console handlers through the process's writer: a full stream costs a
// logging thread nothing, and the log file hears how much went.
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
  TestStream pipe(TestStream::Kind::kPipe);
  // A number no earlier case had: the process's writer keeps what it knows
  // of a descriptor.
  static int nextNumber = 200;
  FILE* stream = fdopen(fcntl(pipe.Writer(), F_DUPFD_CLOEXEC, nextNumber++), "w");
  ASSERT_NE(stream, nullptr);
  const int fd = fileno(stream);
  nextNumber = fd + 1;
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

    // No line waits (a stuck stream would hold the thread for ever).
    int lines = 0;
    Clock::duration longest{};
    while (ConsoleWriter::Get().DroppedBytes(fd) == droppedBefore && lines < 5000) {
      const Clock::time_point start = Clock::now();
      logger.Deliver(record);
      longest = std::max(longest, Clock::now() - start);
      ++lines;
    }
    ASSERT_LT(lines, 5000) << "the queue never filled";
    EXPECT_LT(longest, milliseconds(5000));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 50; ++i) logger.Deliver(record);
    EXPECT_LT(Clock::now() - start, milliseconds(1000)) << "a full stream made every line wait";

    // The handler still writes once the stream is read: what was queued
    // comes out, then the next line.
    std::string read;
    std::thread reader([&] { read = pipe.ReadUntil("after\n", milliseconds(30000)); });
    EXPECT_TRUE(WaitFor([] { return ConsoleWriter::Get().Flush(milliseconds(1000)); }, milliseconds(20000)));
    record.message = "after";
    logger.Deliver(record);
    reader.join();
    EXPECT_NE(read.find("after\n"), std::string::npos);

    std::vector<LogRecord> reports = Reports(*file);
    ASSERT_EQ(reports.size(), 1u) << "one report as the queue filled";
    EXPECT_EQ(reports[0].level, LOG_LEVEL_WARNING);
    EXPECT_NE(reports[0].message.find(" falls behind the console output: "), std::string::npos)
        << reports[0].message;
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
  EXPECT_EQ(ReportedCount(reports[0].message) + ReportedCount(reports[1].message),
            ConsoleWriter::Get().DroppedBytes(fd) - droppedBefore);
  fclose(stream);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BlockedConsoleHandler,
    ::testing::Values(BlockedStreamCase{"StandardOutput", LOG_TARGET_STDOUT, LOG_LEVEL_INFO},
                      BlockedStreamCase{"StandardError", LOG_TARGET_STDERR, LOG_LEVEL_WARNING}),
    [](const ::testing::TestParamInfo<BlockedStreamCase>& info) { return info.param.name; });

// Reads the descriptor at the rate (bytes a second, counted from the first
// byte), 1000 bytes at most a read and one read a millisecond or so: a
// pipe written faster is full nearly all the time, and gets a page of room
// now and then. Until the count came, the end of the stream or the
// deadline; the longest the reader was kept from its turn goes to pause.
std::string ReadSteadily(int fd, size_t count, int rate, milliseconds deadline, Clock::duration* pause = nullptr) {
  std::string text;
  std::optional<Clock::time_point> first;
  const Clock::time_point end = Clock::now() + deadline;
  Clock::time_point lastTurn = Clock::now();
  Clock::duration longest{};
  char buffer[1000];
  while (text.size() < count && Clock::now() < end) {
    const Clock::time_point now = Clock::now();
    longest = std::max(longest, now - lastTurn);
    lastTurn = now;
    size_t allowed = std::min(sizeof(buffer), count - text.size());
    if (first) {
      const size_t due = static_cast<size_t>(std::chrono::duration<double>(now - *first).count() * rate);
      if (due <= text.size()) {
        std::this_thread::sleep_for(milliseconds(1));
        continue;
      }
      allowed = std::min(allowed, due - text.size());
    }
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 20) <= 0) continue;
    const ssize_t n = read(fd, buffer, allowed);
    if (n <= 0) break;
    if (!first) first = Clock::now();
    text.append(buffer, static_cast<size_t>(n));
  }
  if (pause != nullptr) *pause = longest;
  return text;
}

// Standard output and error on one pipe (2>&1) read steadily: a line to
// standard error behind a backlog of standard output waits for its turn
// longer than the quiet bound, yet the sink takes output all the while:
// Flush waits for it and the line arrives. Once nobody reads the sink,
// Flush gives up on both streams after the quiet bound.
TEST(ConsoleWriter, ALineBehindABacklogOfTheOtherStreamOfItsSinkIsWaitedFor) {
  // Two pages: the reader frees one at a time, and the writer fills it.
  TestStream stream(TestStream::Kind::kPipe, 8192);
  ASSERT_TRUE(stream.Valid());
  const int output = stream.Writer();
  const int error = dup(output);
  ASSERT_GE(error, 0);
  ConsoleWriter writer(milliseconds(500), milliseconds(0));
  // Some 1.5 s of output for a reader of 1 MiB/s: three quiet bounds.
  std::string expected;
  for (int i = 0; i < 1500; ++i) {
    const std::string line = Line('o', 1000, i);
    ASSERT_EQ(writer.Write(output, line), ConsoleWriter::Outcome::kTaken);
    expected += line;
  }
  // A line a full pipe takes only whole (4 kB at most): it waits for room
  // when its turn comes.
  const std::string last = Line('e', 4000, 1500);
  ASSERT_EQ(writer.Write(error, last), ConsoleWriter::Outcome::kTaken);
  expected += last;
  std::string received;
  Clock::duration pause{};
  std::thread reader(
      [&] { received = ReadSteadily(stream.Reader(), expected.size(), 1 << 20, milliseconds(60000), &pause); });
  const Clock::time_point start = Clock::now();
  const bool flushed = writer.Flush(milliseconds(30000));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  reader.join();
  EXPECT_TRUE(flushed) << "Flush gave up after " << took.count() << " ms while the sink was read (the reader's "
                       << "longest pause: " << std::chrono::duration_cast<milliseconds>(pause).count() << " ms)";
  EXPECT_TRUE(received == expected) << FirstDifference(received, expected);
  EXPECT_EQ(writer.DroppedBytes(output) + writer.DroppedBytes(error), 0u);

  // Nobody reads now: what the pipe does not take stays queued, and Flush
  // gives up after the quiet bound, not its longest wait.
  for (int i = 0; i < 200; ++i) writer.Write(output, Line('s', 1000, i));
  writer.Write(error, last);
  const Clock::time_point stuck = Clock::now();
  EXPECT_FALSE(writer.Flush(milliseconds(60000)));
  EXPECT_LT(Clock::now() - stuck, milliseconds(30000)) << "Flush waited for a sink that takes nothing";
  close(error);
}

// A child forked while threads of the process write (a death test's child,
// a tool that forks) has no writer thread: it writes for itself, and
// nothing it may call (a write, a flush, the ending report, the last chance
// exit() gives) waits for the writer's lock, which a thread of the parent
// may have held when it forked.
TEST(ConsoleWriterFork, AChildForkedWhileThreadsWriteEndsOnExit) {
  TestStream stream(TestStream::Kind::kPipe, 0);
  ASSERT_TRUE(stream.Valid());
  // A number no other case uses: the process's writer keeps what it knows
  // of a descriptor.
  const int fd = fcntl(stream.Writer(), F_DUPFD_CLOEXEC, 300);
  ASSERT_GE(fd, 0);
  ConsoleWriter& writer = ConsoleWriter::Get();
  std::atomic<bool> stopWriting{false};
  std::atomic<bool> stopReading{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    char buffer[65536];
    while (!stopReading) {
      pollfd entry{stream.Reader(), POLLIN, 0};
      if (poll(&entry, 1, 20) <= 0) continue;
      const ssize_t n = read(stream.Reader(), buffer, sizeof(buffer));
      if (n > 0) received += static_cast<uint64_t>(n);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&writer, &stopWriting, fd, t] {
      const std::string line = Line('w', 100, t);
      while (!stopWriting) writer.Write(fd, line);
    });
  }
  std::vector<pid_t> children;
  for (int i = 0; i < 20; ++i) {
    // Amid the writing: more output came since the last fork.
    const uint64_t before = received;
    WaitFor([&] { return received > before; }, milliseconds(10000));
    const pid_t pid = fork();
    if (pid == 0) {
      MarkForkedByTest();
      writer.Write(fd, "the child\n");
      writer.Flush(milliseconds(1000));
      (void)writer.TakeReport(fd, true);
      (void)writer.DroppedBytes(fd);
      exit(0);  // the writer's last chance, and the rest of the end of a process
    }
    if (pid > 0) children.push_back(pid);
  }
  const size_t forked = children.size();
  // A child ends within a second or so; one waiting for the lock never does.
  const ChildrenEnded ended = WaitForChildren(std::move(children), milliseconds(30000));
  stopWriting = true;
  for (std::thread& thread : writers) thread.join();
  // Written out before the descriptor goes (a busy machine may keep the
  // reader from its turn for longer than the writer's quiet bound).
  EXPECT_TRUE(WaitFor([&] { return writer.Flush(milliseconds(1000)); }, milliseconds(20000)));
  stopReading = true;
  reader.join();
  EXPECT_EQ(forked, 20u);
  EXPECT_EQ(ended.killed, 0u) << ended.killed << " of " << forked << " children never ended";
  EXPECT_EQ(ended.cleanly, forked) << ended.otherwise << " ended otherwise";
  close(fd);
}

// A program's fatal error behind a backlog of 600 lines of 1 kB on
// standard output, both streams on one pipe read at 1 MiB/s: the fatal line
// arrives before the program ends (its flush waits at most a second, the
// backlog takes half of one).
TEST(ConsoleWriterProgram, AFatalErrorsLastWordsBehindABacklogArrive) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Two pages: the reader frees one at a time, and the writer fills it.
  fcntl(fds[1], F_SETPIPE_SZ, 8192);
  // A fatal line of 4 kB, which a full pipe takes only whole.
  std::vector<std::string> arguments = {CONSOLELASTWORDS_PATH, "600", "1000", "4000"};
  std::vector<char*> argv;
  for (std::string& word : arguments) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, CONSOLELASTWORDS_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);  // the program holds the only write end: its end is the end of the stream
  ASSERT_EQ(spawned, 0);

  // 1 MiB/s from the first byte (the start of a program may take a while)
  // to the end of the stream.
  Clock::duration pause{};
  const std::string received = ReadSteadily(fds[0], SIZE_MAX, 1 << 20, milliseconds(60000), &pause);
  close(fds[0]);
  std::vector<pid_t> children = {pid};
  int status = 0;
  const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, milliseconds(30000));
  if (!ended) WaitForChildren(children, milliseconds(0));
  ASSERT_TRUE(ended) << "the program did not end";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  size_t lines = 0;
  for (size_t at = received.find("line "); at != std::string::npos; at = received.find("line ", at + 1)) ++lines;
  EXPECT_EQ(lines, 600u);
  EXPECT_NE(received.find(" the last words "), std::string::npos)
      << "the fatal line was lost; received " << received.size() << " bytes ending \""
      << received.substr(received.size() - std::min<size_t>(received.size(), 80)) << "\" (the reader's longest pause: "
      << std::chrono::duration_cast<milliseconds>(pause).count() << " ms)";
}

}  // namespace
