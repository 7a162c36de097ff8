/*
 * Checks the exact text the console handlers print: levels 1 and 2 go to standard error, higher
 * ones to standard output. The fixture gives the process's one logger two handlers of its own and
 * captures both streams; a test then logs, calls Finish() and compares. The colour tests do
 * without the fixture, as they need handlers made under other values of ZQLOG_COLOR.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "consolecapture.h"
#include "logger.h"
#include "logstream.h"
#include "process.h"
#include "stdiologhandler.h"
#include "terminalloghandler_posix.h"

namespace {

using consolecapture::CaptureStderr;
using consolecapture::CaptureStdout;
using consolecapture::GetCapturedStderr;
using consolecapture::GetCapturedStdout;

// A logger with plain console handlers writing to the real stdout/stderr.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Colour goes off before the handlers are made, so that the expected texts hold no escape
    // sequences.
    setenv("ZQLOG_COLOR", "0", 1);
    logger = Logger::Get();
    // The logger is shared by the whole process: it must keep no console handler here, or lines
    // would come out twice.
    logger->Reset(false);
    logger->AddHandler(std::make_shared<StdioLogHandler>(logger, 0));
    logger->AddHandler(std::make_shared<StdioLogHandler>(logger, 1));
    CaptureStdout();
    CaptureStderr();
  }
  void TearDown() override {
    logger->Reset(true);
    unsetenv("ZQLOG_COLOR");
  }
  // Ends both captures, so it comes after the last logging call and before any look at out or err.
  void Finish() {
    out = GetCapturedStdout();
    err = GetCapturedStderr();
  }
  Logger* logger = nullptr;
  std::string out, err;
};

// The first argument marks a user-facing message: it gets "error: ", "warning: " or, from level 3
// on, no prefix. Other lines carry a letter and the class name cut to 16 characters, but errors
// name the file without its directory and the line.
TEST_F(ConsoleTest, LineForms) {
  LogPrintf(false, "", "/src/sparsedevice.cpp", 40, "SparseDevice::RegisterChannel", 3, "registered %s", "ch");
  LogPrintf(false, "", "/src/sparsedevice.cpp", 120, "SparseDevice::RegisterChannel", 1, "failed");
  LogPrintf(false, "", "/src/x.cpp", 7, "PeripheralCommandHandler::OnKeyInput", 2, "warn");
  LogPrintf(true, "", "/src/x.cpp", 7, "A::B", 1, "bad option");
  LogPrintf(true, "", "/src/x.cpp", 7, "A::B", 2, "careful");
  LogPrintf(true, "", "/src/x.cpp", 7, "A::B", 3, "hello user");
  LogPrintf(true, "", "/src/x.cpp", 7, "A::B", 5, "user trace");
  LogPrintf(false, "", "nodir.cpp", 9, "f", 1, "plain file");
  Finish();
  EXPECT_EQ(out, "I [SparseDevice] registered ch\nhello user\nuser trace\n");
  EXPECT_EQ(err,
            "E [sparsedevice.cpp:120] failed\n"
            "W [PeripheralComman] warn\n"
            "error: bad option\n"
            "warning: careful\n"
            "E [nodir.cpp:9] plain file\n");
}

TEST_F(ConsoleTest, PidPrefixFromVerboseLevelOn) {
  LogPrintf(false, "", "f.cpp", 1, "A::B", 3, "quiet");
  // The tests that follow expect lines without the pid, so this level must not outlast the test.
  logger->SetLevel(4);
  LogPrintf(false, "", "f.cpp", 1, "A::B", 3, "loud");
  LogPrintf(true, "", "f.cpp", 1, "A::B", 3, "user");
  Finish();
  EXPECT_EQ(out, "I [A] quiet\n" + std::to_string(GetCurrentPid()) + " I [A] loud\nuser\n");
}

// Three empty messages give two lines: of the two LogPrintf calls, which differ just in the line
// number, one prints nothing.
TEST_F(ConsoleTest, EmptyRecords) {
  LogPrintf(false, "", "", 0, "A::B", 3, "%s", "");
  LogPrintf(false, "", "", 5, "A::B", 3, "%s", "");
  { ZQ_LOG_STREAM(3); }
  Finish();
  EXPECT_EQ(out, "I [A] \nI [ConsoleTest_Empt] \n");
}

TEST_F(ConsoleTest, UserFacingWarningStream) {
  { LogStream(1, "", __FILE__, __LINE__, "A::B", 2) << "look " << 42; }
  Finish();
  EXPECT_EQ(err, "warning: look 42\n");
  EXPECT_EQ(out, "");
}

TEST_F(ConsoleTest, LongMessageArrivesWhole) {
  std::string text(5000, 'z');
  // The "!" after the 5000 characters shows that the end was not cut off.
  LOG_INFO("%s!", text.c_str());
  Finish();
  EXPECT_EQ(out, "I [ConsoleTest_Long] " + text + "!\n");
}

// The name is the part before the last "::", so A::B::C gives B. TestBody and the lambda give file
// and line instead, while another plain function keeps its own name, 17 characters cut to 16.
TEST_F(ConsoleTest, ShortFunctionNames) {
  struct Case { const char* function; const char* file; int line; const char* expected; };
  for (const Case& c : {Case{"SparseDevice::RegisterChannel", "f.cpp", 1, "SparseDevice"},
                        Case{"ChannelFactory::Registrar::Register", "f.cpp", 1, "Registrar"},
                        Case{"PeripheralCommandHandler::OnKeyInput", "f.cpp", 1, "PeripheralComman"},
                        Case{"TestBody", "/a/b/test_x.cpp", 12, "test_x.cpp:12"},
                        Case{"my_lambda_fn", "", 12, "12"},
                        Case{"seventeen_chars_x", "f.cpp", 1, "seventeen_chars_"},
                        Case{"", "f.cpp", 1, ""}}) {
    LogRecord r;
    r.function = c.function;
    r.file = c.file;
    r.line = c.line;
    EXPECT_EQ(LogHandler::ShortFunctionName(r, 16), c.expected) << c.function;
  }
  // Nothing printed is compared here, but the captures SetUp() began still have to end.
  Finish();
}

// ZQLOG_COLOR: unset keeps the handler's default; "0", "off", "no", "false"
// turn colour off; anything else (case matters) turns it on.
TEST(ConsoleColor, Setting) {
  struct Case { const char* value; bool terminal; bool expected; };
  // The two unset rows show the defaults, on for the terminal handler and off for the plain one.
  // Each later row takes the handler whose default is the opposite of the expected result, so a
  // setting that was ignored would fail.
  for (const Case& c : {Case{nullptr, true, true}, Case{nullptr, false, false}, Case{"off", true, false},
                        Case{"0", true, false}, Case{"no", true, false}, Case{"false", true, false},
                        Case{"OFF", false, true}, Case{"1", false, true}, Case{"", false, true}}) {
    if (c.value == nullptr) unsetenv("ZQLOG_COLOR"); else setenv("ZQLOG_COLOR", c.value, 1);
    Logger* logger = Logger::Get();
    LogHandler* h = c.terminal ? static_cast<LogHandler*>(new TerminalLogHandler(logger, 0))
                               : static_cast<LogHandler*>(new StdioLogHandler(logger, 0));
    EXPECT_EQ(h->GetColor(), c.expected) << (c.value ? c.value : "(unset)") << " terminal=" << c.terminal;
    delete h;
  }
  unsetenv("ZQLOG_COLOR");
}

TEST(ConsoleColor, AnsiSequences) {
  setenv("ZQLOG_COLOR", "on", 1);
  Logger* logger = Logger::Get();
  logger->Reset(false);
  logger->AddHandler(std::make_shared<StdioLogHandler>(logger, 1));
  CaptureStderr();
  LogPrintf(false, "", "f.cpp", 3, "A::B", 2, "w");
  std::string err = GetCapturedStderr();
  logger->Reset(true);
  unsetenv("ZQLOG_COLOR");
  // The prefix and the message are coloured separately, and the last reset comes after the
  // newline.
  EXPECT_EQ(err, "\x1b[35mW [A] \x1b[m\x1b[1;33mw\n\x1b[m");
}

}  // namespace
