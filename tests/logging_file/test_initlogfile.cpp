/*
 * Checks which file the start-up log opens and where its opening notice goes. The choice depends
 * on environment variables and on directories computed once per process, so the StartupLog tests
 * run StartupLogChild.Run in a child process with a chosen environment and look at its result and
 * at the files left behind. The remaining tests run in this process, on the shared logger, and
 * cover a file name that is already set and the guard that redirects records to standard error.
 */
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "consolecapture.h"
#include "initlogfile.h"
#include "logtestsupport.h"
#include "osutils.h"
#include "stdiologhandler.h"
#include "stringutils.h"

namespace {

using consolecapture::CaptureStderr;
using consolecapture::CaptureStdout;
using consolecapture::GetCapturedStderr;
using consolecapture::GetCapturedStdout;

// Carries the path the child should find its log at, since a test case takes no arguments.
const char* const kExpectVariable = "ZQ_LOGFILE_TEST_EXPECT";

// Runs only as a child of the tests below, with the environment they chose:
// the start-up log opens the expected file and reports it on standard error.
TEST(StartupLogChild, Run) {
  if (getenv(kChildVariable) == nullptr) GTEST_SKIP() << "child-only case";
  std::string expected = getenv(kExpectVariable);
  // Both captures must begin before InitLogFile, or the opening notice would escape them.
  CaptureStdout();
  CaptureStderr();
  InitLogFile();
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Logging to " + expected + "\n");
  std::vector<std::string> lines = ReadLines(expected);
  // Only the header: the notice is not written to the file it announces.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWith(lines[0], "*** " + GetExecutableName() + " pid ")) << lines[0];

  // Later records reach the file too.
  CaptureStdout();
  LOG_INFO("after start-up");
  GetCapturedStdout();
  Logger::Get()->Reset(false);  // writes out the batch
  lines = ReadLines(expected);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("after start-up"), std::string::npos);
}

class StartupLog : public ::testing::Test {
 protected:
  void RunChild(const std::optional<std::string>& testDir, const std::string& expected) {
    std::map<std::string, std::optional<std::string>> environment = {
        {"HOME", home.path()}, {"USERPROFILE", std::nullopt}, {"DAZ_TEST_DIR", testDir},
        {kChildVariable, "1"}, {kExpectVariable, expected},
    };
    // A failed expectation in the child shows here only as a result other than 0.
    EXPECT_EQ(RunTestInChild("StartupLogChild.Run", environment), 0);
  }
  TempDir home;
  TempDir tests;
};

TEST_F(StartupLog, TestDirectoryGetsDAZTests) {
  std::string testDir = tests.path().substr(0, tests.path().size() - 1);  // without the trailing '/'
  RunChild(testDir, testDir + "/DAZTests.log");
  // The test directory replaces the default place, so no second file may appear there.
  EXPECT_FALSE(FileExists(home / ".config/vurar/logfile.txt"));
}

TEST_F(StartupLog, DefaultFileInUserConfigDirectory) {
  RunChild(std::nullopt, home / ".config/vurar/logfile.txt");
  EXPECT_FALSE(FileExists(tests / "DAZTests.log"));
}

TEST_F(FileLogTest, ConfiguredFileNameIsKeptInTestMode) {
  TestFileLogHandler* file = AddFileHandler(dir / "mine.log");
  setenv("DAZ_TEST_DIR", dir.path().c_str(), 1);
  CaptureStderr();
  InitLogFile();
  std::string err = GetCapturedStderr();
  // Removed again so that later tests in this process do not run in test mode.
  unsetenv("DAZ_TEST_DIR");
  EXPECT_EQ(file->GetFileName(), dir / "mine.log");
  // InitLogFile opens the file without waiting for a first record, so the header is already there.
  EXPECT_EQ(ReadLines(dir / "mine.log").size(), 1u);
  EXPECT_FALSE(FileExists(dir / "DAZTests.log"));
  // The opening notice went to standard error only.
  EXPECT_EQ(err, "Logging to " + (dir / "mine.log") + "\n");
  EXPECT_FALSE(ConsoleHas("Logging to " + (dir / "mine.log")));
}

TEST_F(FileLogTest, RedirectGuardSendsEverythingToStandardError) {
  // Colour sequences would stand between "] " and the message and break the searches below.
  unsetenv("ZQLOG_COLOR");
  logger->AddHandler(std::make_shared<StdioLogHandler>(logger, LOG_TARGET_STDOUT));
  logger->AddHandler(std::make_shared<StdioLogHandler>(logger, LOG_TARGET_STDERR));
  TestFileLogHandler* file = AddFileHandler(dir / "app.log");
  CaptureStdout();
  CaptureStderr();
  {
    // The redirection lasts as long as this scope; the record after it must reach the usual
    // handlers again.
    LogRedirectGuard guard(logger);
    LOG_INFO("redirected");
  }
  LOG_INFO("normal");
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  // Dropping the handler writes out its batch, without which "normal" might not be in the file
  // yet.
  DropFileHandler(file);
  EXPECT_NE(err.find("] redirected\n"), std::string::npos) << err;
  EXPECT_EQ(out.find("redirected"), std::string::npos) << out;
  EXPECT_NE(out.find("] normal\n"), std::string::npos) << out;
  std::vector<std::string> seen = ConsoleMessages();
  // The guard keeps the record from the other handlers too, not just from standard output.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "redirected"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "normal"), 1);
  std::string contents = ReadTextFile(dir / "app.log");
  EXPECT_EQ(contents.find("redirected"), std::string::npos);
  EXPECT_NE(contents.find("normal"), std::string::npos);
}

}  // namespace
