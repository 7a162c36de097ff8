#pragma once

// A fixture for the action factories' tests: what a factory logs when it
// builds nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "peripheralactiontype.h"

class ActionFactoryTest : public LogCaptureTest {
 protected:
  // function: the factory's CreateAction as it names itself in the log.
  // Records noisier than `noisiest` are not counted.
  explicit ActionFactoryTest(std::string function, int noisiest = LOG_LEVEL_TRACE)
      : function_(std::move(function)), noisiest_(noisiest) {}

  // The one record logged since the last ClearLog, from the factory.
  void ExpectOnlyRecord(int level, bool userFacing, const std::string& message) {
    std::vector<LogRecord> records;
    for (const LogRecord& r : Records())
      if (r.level <= noisiest_) records.push_back(r);
    ASSERT_EQ(records.size(), 1u) << message;
    EXPECT_EQ(records[0].level, level) << message;
    EXPECT_EQ(records[0].userFacing, userFacing) << message;
    EXPECT_EQ(records[0].message, message);
    EXPECT_EQ(std::string(records[0].function), function_) << message;
  }

  // Types of other factories build nothing, with one verbose line that is
  // not for the user.
  template <typename Factory>
  void ExpectOtherTypesRefused(Factory& factory, const std::vector<int32_t>& types,
                               const std::vector<std::string>& arguments) {
    for (int32_t type : types) {
      SCOPED_TRACE(type);
      ClearLog();
      EXPECT_EQ(factory.CreateAction(static_cast<PeripheralActionType>(type), arguments), nullptr);
      ExpectOnlyRecord(LOG_LEVEL_VERBOSE, false,
                       "PeripheralActionType " + std::to_string(type) + " not supported in this factory");
    }
  }

 private:
  std::string function_;
  int noisiest_;
};
