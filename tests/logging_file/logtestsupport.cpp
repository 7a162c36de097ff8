/*
 * Support for the file log tests: the process gets a home directory of its own, and each test gets
 * the process-wide logger with a capturing handler in the console's place. Records made by LogAt
 * pass through the logger to that handler and to the file handlers a test adds, and the tests then
 * compare the captured messages with the lines of the file. Since the logger is shared by the
 * process, SetUp and TearDown reset it around each test.
 */
#include "logtestsupport.h"

#include <getopt.h>

#include <cstdlib>
#include <memory>

#include "loggingoptions.h"
#include "stringutils.h"

namespace {

const char* const kFile = "/src/logging/sample.cpp";
const char* const kFunction = "Sample::Run";

// Well-known directories are computed once per process: give the whole test
// process a home of its own, unless a parent already chose one.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // In such a child home_ stays null, HOME keeps the parent's value, and the reset in TearDown
    // does nothing.
    if (getenv(kChildVariable) != nullptr) return;
    home_ = std::make_unique<TempDir>();
    setenv("HOME", home_->path().c_str(), 1);
    unsetenv("USERPROFILE");
    unsetenv("DAZ_TEST_DIR");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

[[maybe_unused]] ::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

}  // namespace

void FileLogTest::SetUp() {
  logger = Logger::Get();
  logger->Reset(false);
  auto shared = std::make_shared<CapturingHandler>(logger);
  console = shared.get();  // lent by the logger
  logger->AddHandler(shared);
}

void FileLogTest::TearDown() { logger->Reset(true); }

TestFileLogHandler* FileLogTest::AddFileHandler(const std::string& path) {
  auto handler = std::make_shared<TestFileLogHandler>(logger);
  handler->SetFileName(path);
  logger->AddHandler(handler);
  // The logger's list keeps the handler alive, so the returned pointer must not be used after
  // DropFileHandler or a reset.
  return handler.get();
}

void FileLogTest::DropFileHandler(TestFileLogHandler* handler) { logger->RemoveHandler(handler); }

std::vector<std::string> FileLogTest::ConsoleMessages() {
  std::vector<std::string> messages;
  for (const LogRecord& record : console->Records()) messages.push_back(record.message);
  return messages;
}

bool FileLogTest::ConsoleHas(const std::string& message) {
  for (const std::string& m : ConsoleMessages()) {
    if (m == message) return true;
  }
  return false;
}

void LogAt(int line, int level, const std::string& message) {
  // The text is passed as an argument of "%s", so a percent sign in it is not taken as a format.
  LogPrintf(false, "", kFile, line, kFunction, level, "%s", message.c_str());
}

std::vector<std::string> ReadLines(const std::string& path) { return SplitLines(ReadTextFile(path), false); }

bool ParseLoggingWords(const std::vector<std::string>& words, Logger* logger, bool* helpShown,
                       std::vector<std::string>* unknown) {
  std::vector<std::string> storage = {"program"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of storage, which must not grow or change from here on.
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  optind = 0;  // full re-initialisation of getopt
  opterr = 0;
  for (;;) {
    int code = getopt_long(argc, argv.data(), kLoggingShortOptions, kLoggingLongOptions, nullptr);
    if (code == -1) break;
    if (code == '?') {
      // getopt has already stepped past an unknown long option: for "program --nope" optind is 2,
      // and argv[1] is recorded.
      if (unknown != nullptr) unknown->push_back(argv[optind - 1]);
      continue;
    }
    if (!HandleLoggingOption(code, optarg, argc, argv.data(), helpShown, logger)) return false;
  }
  return true;
}
