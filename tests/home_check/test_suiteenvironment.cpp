// Every case the suite lists runs with HOME and the start turn's folder in
// the suite's stand-in for the user's home, whatever else ctest sets for it:
// a case that keeps no home of its own then writes there, where the checks
// around the suite see it, and never in the user's home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Variable(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "(unset)";
}

TEST(SuiteEnvironment, EveryCaseRunsInTheStandInForTheUsersHome) {
  EXPECT_EQ(Variable("HOME"), ZQ_SUITE_HOME);
  EXPECT_EQ(Variable("ZQ_START_TURN_FOLDER"), std::string(ZQ_SUITE_HOME) + "/.config/vurar");
  // Read before HOME where it is set.
  EXPECT_EQ(Variable("USERPROFILE"), "");
}

TEST(SuiteEnvironment, ThreadSanitizerBuildsKeepTheirSuppressions) {
  const std::string suppressions = ZQ_TSAN_SUPPRESSIONS;
  if (suppressions.empty()) GTEST_SKIP() << "not a ThreadSanitizer build";
  EXPECT_EQ(Variable("TSAN_OPTIONS"), "suppressions=" + suppressions);
}

}  // namespace
