// What the protocol-buffer library says, once the application is made,
// goes through the program's logger at its own level (never straight to
// standard error); a fatal message is the logger's fatal end: its line is
// written out before the process ends.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fakejoystickbackend.h"
#include "joyrelayapplication.h"
#include "logcapture.h"
#include "stdiologhandler.h"

namespace {

struct LibraryCase {
  google::protobuf::LogLevel level;
  int ours;  // 0 (fatal): not passed on as such
};

TEST(ProtobufLog, TheLibrarysMessagesReachTheLoggerAtTheirLevel) {
  JoyrelayApplication app(std::make_unique<FakeJoystickBackend>());
  LogCapture log(LOG_LEVEL_TRACE);
  const LibraryCase cases[] = {
      {google::protobuf::LOGLEVEL_INFO, LOG_LEVEL_VERBOSE},
      {google::protobuf::LOGLEVEL_WARNING, LOG_LEVEL_WARNING},
      {google::protobuf::LOGLEVEL_ERROR, LOG_LEVEL_ERROR},
  };
  for (const LibraryCase& c : cases) {
    log.Clear();
    const std::string text = "library says " + std::to_string(static_cast<int>(c.level));
    google::protobuf::internal::LogFinisher() = google::protobuf::internal::LogMessage(c.level, "lib.cc", 7)
                                                << text;
    const std::vector<LogRecord> records = log.Records();
    ASSERT_EQ(records.size(), 1u) << text << "\n" << log.Dump();
    EXPECT_EQ(records[0].message, text);
    EXPECT_EQ(records[0].level, c.ours) << text;
    EXPECT_EQ(std::string(records[0].function), "protobuf");
    EXPECT_EQ(std::string(records[0].file), "lib.cc");
    EXPECT_EQ(records[0].line, 7);
  }
}

// The console handler writes it as the program's fatal line ("F", where
// an error is "E"), before the logger ends the process: a mapped error
// would end in the library's own abort, its line perhaps still queued.
TEST(ProtobufLogDeathTest, AFatalMessageIsTheLoggersFatalEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        JoyrelayApplication app(std::make_unique<FakeJoystickBackend>());
        Logger* logger = Logger::Get();
        logger->Reset(false);
        logger->AddHandler(std::make_shared<StdioLogHandler>(logger, LOG_TARGET_STDERR));
        google::protobuf::internal::LogFinisher() =
            google::protobuf::internal::LogMessage(google::protobuf::LOGLEVEL_FATAL, "lib.cc", 9)
            << "last words";
      },
      "F \\[lib\\.cc:9\\] last words");
}

}  // namespace
