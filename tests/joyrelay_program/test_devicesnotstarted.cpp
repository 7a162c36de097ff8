// A server that takes the program but not all of its devices (refused here;
// a registration it leaves unanswered fails the same way after 15 s): the
// program does not run without them. After the devices' own errors it says
// on standard error which did not start and that it ends, unregisters and
// exits with 0.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "joyrelayprocess.h"

namespace {

struct NotStartedCase {
  const char* name;
  const char* script;  // the server's answer to the devices' registrations
  int refused;         // how many of the five it refuses (the last ones)
};
void PrintTo(const NotStartedCase& c, std::ostream* out) { *out << c.name; }

class DevicesNotStartedTest : public ProgramTest, public ::testing::WithParamInterface<NotStartedCase> {};

const char kClosing[] = "Not every device started, so the program ends (not started: ";

// The names the closing line lists.
std::set<std::string> ListedNames(const std::string& standardError) {
  std::set<std::string> names;
  const size_t start = standardError.find(kClosing);
  if (start == std::string::npos) return names;
  const size_t from = start + sizeof(kClosing) - 1;
  const std::string list = standardError.substr(from, standardError.find(")\n", from) - from);
  for (size_t begin = 0; begin <= list.size();) {
    size_t end = list.find(", ", begin);
    if (end == std::string::npos) end = list.size();
    names.insert(list.substr(begin, end - begin));
    begin = end + 2;
  }
  return names;
}

TEST_P(DevicesNotStartedTest, SaysWhichDevicesDidNotStartAndEndsWithZero) {
  const NotStartedCase& param = GetParam();
  const std::string script = dir / "script.json";
  std::ofstream(script) << "{\"RegisterSparseDevice\": " << param.script << "}";
  ASSERT_TRUE(StartServer({"--script", script}));

  JoyrelayProcess app({"-x"});
  app.Start();
  ProcessResult result = app.Wait(60000);
  ASSERT_EQ(result.state, ProcessResult::EXITED) << result.standardError;
  EXPECT_EQ(result.code, 0) << result.standardError;

  // The refused ones are the last to ask.
  std::set<std::string> refused;
  int asked = 0;
  for (const LoggedRequest& request : Requests()) {
    if (request.type != "zq.daz.RegisterSparseDevice") continue;
    if (++asked > 5 - param.refused) refused.insert(request.content["description"]["device_name"].asString());
  }
  ASSERT_EQ(asked, 5);
  ASSERT_EQ(static_cast<int>(refused.size()), param.refused);
  EXPECT_EQ(ListedNames(result.standardError), refused) << result.standardError;
  // One closing line, after the devices' own errors.
  const size_t closing = result.standardError.find(kClosing);
  EXPECT_EQ(result.standardError.find(kClosing, closing + 1), std::string::npos) << result.standardError;
  EXPECT_GT(closing, result.standardError.rfind("Unable the build the sparse device.")) << result.standardError;

  // It never ran, and left the server in order.
  EXPECT_EQ(Count("zq.daz.ReportDeviceApplicationInitialized"), 0);
  EXPECT_EQ(Count("zq.daz.UnregisterSparseDevice"), 5 - param.refused);
  EXPECT_EQ(Count("zq.daz.UnregisterDeviceApplication"), 1);
}

INSTANTIATE_TEST_SUITE_P(, DevicesNotStartedTest,
                         ::testing::Values(NotStartedCase{"EveryDevice", R"({"generic_error": "not today"})", 5},
                                           NotStartedCase{"TheLastDevice",
                                                          R"({"generic_error": "not today", "after": 4})", 1}),
                         [](const ::testing::TestParamInfo<NotStartedCase>& info) { return info.param.name; });

}  // namespace
