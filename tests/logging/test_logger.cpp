/*
 * Tests the logger by reading back what a capturing handler received. The fixture empties the
 * process-wide logger, adds that handler and keeps a plain pointer to it; tests then log through
 * LogPrintf or the macros and inspect Records(). The logger outlives each test, so SetUp and
 * TearDown both reset it. The fatal tests do without the fixture, since EXPECT_DEATH runs their
 * statements in a child process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "capturinghandler.h"
#include "logger.h"
#include "logstream.h"

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = Logger::Get();
    // Passing false leaves no console handlers, so capture is the sole entry; HandlerList counts
    // on this.
    logger->Reset(false);
    auto shared = std::make_shared<CapturingHandler>(logger);
    // Once SetUp returns, the logger holds the last share, so this pointer dangles after capture
    // is removed or the logger is reset.
    capture = shared.get();  // lent by the logger
    logger->AddHandler(shared);
  }
  void TearDown() override { logger->Reset(true); }
  Logger* logger = nullptr;
  CapturingHandler* capture = nullptr;  // the logger owns it
};

TEST_F(LoggerTest, NullFormatDoesNothing) {
  LogPrintf(false, "", "f.cpp", 1, "A::B", 0, nullptr);
  EXPECT_TRUE(capture->Records().empty());
}

TEST_F(LoggerTest, RecordFields) {
  // A null file or function must reach the handler as an empty string, so the checks below can
  // compare them as text.
  LogPrintf(true, "", nullptr, 12, nullptr, 2, "x=%d", 5);
  LogPrintf(false, "tag", "f.cpp", 13, "A::B", 3, "y");
  auto r = capture->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].tag, nullptr);
  EXPECT_STREQ(r[0].file, "");
  EXPECT_STREQ(r[0].function, "");
  EXPECT_EQ(r[0].message, "x=5");
  EXPECT_TRUE(r[0].toStderr);
  EXPECT_TRUE(r[0].userFacing);
  EXPECT_STREQ(r[1].tag, "tag");
  EXPECT_FALSE(r[1].toStderr);
  // The bound is 1.6e9 seconds, which falls in September 2020 when counted from 1970. A time in
  // microseconds, about 1.6e15, would fail.
  EXPECT_GT(r[1].time, 16000000000000000LL);  // after 2020, in 100-ns ticks
}

TEST_F(LoggerTest, LongMessagesArriveWhole) {
  // 4095 characters and their terminator fill 4096 bytes exactly, while 4096 characters need one
  // byte more, so the first two sizes sit on either side of that edge.
  for (size_t n : {4095u, 4096u, 5000u, 20000u}) {
    std::string text(n, 'x');
    text.back() = 'y';
    LogPrintf(false, "", "f.cpp", 1, "A::B", 3, "%s%s", "", text.c_str());
    EXPECT_EQ(capture->Records().back().message, text) << n;
  }
}

TEST_F(LoggerTest, PercentSFormatIsVerbatim) {
  // The percent signs are in the argument, not the format, so expanding them would read arguments
  // that were never passed.
  LogPrintf(false, "", "f.cpp", 1, "A::B", 3, "%s", "100% %d %s");
  EXPECT_EQ(capture->Records().back().message, "100% %d %s");
}

TEST_F(LoggerTest, FilterDecidesAndNestsWithRestore) {
  // SetFilter returns the filter it replaces, which lets callers nest and restore. Here level 3
  // fails 3 < 3 and is dropped, while level 1 passes; after the inner filter is undone, level 2
  // passes again.
  LogFilter outer = logger->SetFilter([](const LogRecord& r) { return r.level < 3; });
  LogPrintf(false, "", "f", 1, "A::B", 3, "dropped");
  LogPrintf(false, "", "f", 1, "A::B", 1, "kept");
  LogFilter previous = logger->SetFilter([](const LogRecord&) { return false; });
  LogPrintf(false, "", "f", 1, "A::B", 1, "dropped too");
  logger->SetFilter(previous);
  LogPrintf(false, "", "f", 1, "A::B", 2, "kept too");
  logger->SetFilter(outer);
  auto r = capture->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].message, "kept");
  EXPECT_EQ(r[1].message, "kept too");
}

TEST_F(LoggerTest, UserFacingOnlyHandlers) {
  capture->SetUserFacingOnly(true);
  LogPrintf(false, "", "f", 1, "A::B", 3, "not for users");
  LogPrintf(true, "", "f", 1, "A::B", 3, "for users");
  auto r = capture->Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message, "for users");
}

// Handlers are taken only shared: taking over a raw pointer that someone
// still shares would make a second owner.
template <typename Handler>
concept TakesRawHandler = requires(Logger& logger, Handler* handler) {
  // This is checked for validity at compile time and never run.
  logger.AddHandler(handler);
};
static_assert(!TakesRawHandler<CapturingHandler>);

TEST_F(LoggerTest, HandlerList) {
  EXPECT_FALSE(logger->AddHandler(nullptr));
  // Target 7 finds capture itself, so this is a second add of a listed handler and must be
  // refused.
  EXPECT_FALSE(logger->AddHandler(logger->FindHandler(7)));
  EXPECT_EQ(logger->GetHandlers().size(), 1u);
  EXPECT_EQ(logger->FindHandler(7).get(), capture);
  EXPECT_EQ(logger->FindHandler(0), nullptr);
  // This handler lives on the stack and was never added, so removal must report false and leave
  // the list alone.
  CapturingHandler other(logger, 9);
  EXPECT_FALSE(logger->RemoveHandler(&other));
  EXPECT_FALSE(logger->RemoveHandler(nullptr));
  EXPECT_TRUE(logger->RemoveHandler(capture));  // the logger's share was the last
  EXPECT_TRUE(logger->GetHandlers().empty());
  capture = nullptr;
}

TEST_F(LoggerTest, ResetAddsOnlyMissingConsoleHandlers) {
  logger->AddHandler(CreateLogHandler(logger, 0));
  logger->Reset(false);  // deletes capture and the first out
  // A handler for target 0 is already present when Reset(true) runs, and the result must still be
  // two handlers, not three.
  logger->AddHandler(CreateLogHandler(logger, 0));
  logger->Reset(true);
  // Reset replaced everything: two console handlers, targets 0 and 1.
  auto handlers = logger->GetHandlers();
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_EQ(handlers[0]->GetTarget(), 0);
  EXPECT_EQ(handlers[1]->GetTarget(), 1);
  EXPECT_EQ(logger->GetLevel(), 3);
  EXPECT_EQ(logger->GetOrCreateHandler(42), nullptr);
}

TEST_F(LoggerTest, LevelAndCallSiteMacros) {
  // SetLevel returns the previous level, here the 3 that Reset leaves. At level 2 the info call is
  // dropped and the warning passes.
  EXPECT_EQ(logger->SetLevel(2), 3);
  LOG_INFO("hidden");
  LOG_WARNING("shown %d", 1);
  logger->SetLevel(5);
  LOG_TRACE("trace");
  auto r = capture->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].message, "shown 1");
  EXPECT_EQ(r[0].level, 2);
  // GoogleTest turns this test into a class named from the suite and test names, with TestBody as
  // its method; renaming the test changes this text.
  EXPECT_STREQ(r[0].function, "LoggerTest_LevelAndCallSiteMacros_Test::TestBody");
  EXPECT_EQ(r[1].level, 5);
}

// The level test of every log call reads a copy of the process logger's
// level: it must follow each change of that logger, and of no other.
TEST_F(LoggerTest, LevelTestFollowsTheProcessLoggerOnly) {
  for (int set = LOG_LEVEL_FATAL; set <= LOG_LEVEL_TRACE; ++set) {
    logger->SetLevel(set);
    for (int asked = LOG_LEVEL_FATAL; asked <= LOG_LEVEL_TRACE; ++asked)
      EXPECT_EQ(IsLogLevelEnabled(asked), asked <= set) << "level " << set << ", asked " << asked;
  }
  // The loop left the process logger at LOG_LEVEL_TRACE. If this second logger wrote to the shared
  // copy, its fatal level or its Reset would make the trace check fail.
  Logger other(false);
  other.SetLevel(LOG_LEVEL_FATAL);
  other.Reset(false);
  EXPECT_TRUE(IsLogLevelEnabled(LOG_LEVEL_TRACE));
  logger->Reset(false);
  EXPECT_TRUE(IsLogLevelEnabled(LOG_LEVEL_INFO));
  EXPECT_FALSE(IsLogLevelEnabled(LOG_LEVEL_VERBOSE));
}

TEST_F(LoggerTest, RecordsMatchBySiteAndText) {
  // One source line run twice gives two records from the same site; the next call has the same
  // text but must stay on its own line to differ.
  for (int i = 0; i < 2; ++i) LOG_INFO("same");
  LOG_INFO("same");
  auto r = capture->Records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].Matches(r[1]));
  EXPECT_FALSE(r[1].Matches(r[2]));  // another line
}

TEST_F(LoggerTest, LogStreamLogsOnceWhenDestroyed) {
  { ZQ_LOG_STREAM(3) << "a=" << 1 << " b=" << 2.5; }
  { ZQ_LOG_STREAM(3); }
  auto r = capture->Records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].message, "a=1 b=2.5");
  // A stream that nothing was written to still sends one record, with an empty message.
  EXPECT_EQ(r[1].message, "");
}

// A handler removed by one thread while others log through it is not
// deleted under their feet.
TEST_F(LoggerTest, RemovingWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) LogPrintf(false, "", "f", 1, "A::B", 3, "%s", "spin");
    });
  }
  for (int i = 0; i < 200; ++i) {
    // h keeps its own share until the end of the iteration, so the handler outlives the
    // RemoveHandler call that takes it.
    auto h = std::make_shared<CapturingHandler>(logger, 100 + i);
    logger->AddHandler(h);
    EXPECT_TRUE(logger->RemoveHandler(h));
  }
  // This must come before the joins, or the threads would loop forever. They use stop by
  // reference, so they must also be joined before it goes out of scope.
  stop = true;
  for (auto& t : threads) t.join();
  SUCCEED();
}

// Says on standard error when it is deleted.
class ReportingHandler : public CapturingHandler {
 public:
  using CapturingHandler::CapturingHandler;
  // EXPECT_DEATH matches the child's standard error, so writing there makes the deletion visible
  // to the test.
  ~ReportingHandler() override { fputs("handler deleted\n", stderr); }
};

// Even an undelivered fatal record deletes the handlers (so the file handler
// writes out its batch) before the process aborts.
TEST(LoggerFatal, FatalRecordRemovesHandlersAndAborts) {
  // The filter rejects the record, so the expected text can come just from the destructor. Both
  // the abort and that text are needed to pass.
  EXPECT_DEATH(
      {
        Logger* logger = Logger::Get();
        logger->AddHandler(std::make_shared<ReportingHandler>(logger));
        logger->SetFilter([](const LogRecord&) { return false; });
        LogPrintf(false, "", "f", 1, "A::B", 0, "bye");
      },
      "handler deleted");
}

TEST(LoggerFatal, FailedCheckPrintsPrefixAndAborts) {
  // The pattern is a regular expression, so brackets and asterisks are escaped; the digits are
  // left open so that moving the check does not break the test.
  EXPECT_DEATH({ ZQ_CHECK(1 + 1 == 3); }, "F \\[test_logger.cpp:[0-9]+\\] \\*\\*\\*\\* CHECK FAILED \\(aborting\\) \\*\\*\\*\\* ");
}

}  // namespace
