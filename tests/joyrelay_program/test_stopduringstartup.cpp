// A stop (SIGINT, as Ctrl-C sends) while the program is still starting,
// waiting for a server that does not answer: the wait ends at once, what
// registered unregisters (devices before the application), and the program
// ends as a stopped run does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "joyrelayprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct StartupStopCase {
  const char* name;
  const char* silentRequest;   // the server never answers this one
  int devicesToUnregister;     // devices registered when the stop comes
  bool applicationRegistered;  // the application knows its id then
  bool handled = false;        // the server acts on the request, only the answer stays away
};
// ctest shows the case by its name.
void PrintTo(const StartupStopCase& c, std::ostream* out) { *out << c.name; }

class StopDuringStartUpTest : public ProgramTest, public ::testing::WithParamInterface<StartupStopCase> {};

TEST_P(StopDuringStartUpTest, EndsAtOnceAndInOrder) {
  const StartupStopCase& param = GetParam();
  const std::string script = dir / "script.json";
  std::ofstream(script) << "{\"" << param.silentRequest
                        << "\": " << (param.handled ? "{\"delay_ms\": 600000}" : "{\"silent\": true}") << "}";
  ASSERT_TRUE(StartServer({"--script", script}));
  JoyrelayProcess app({"-x"});
  app.Start();
  // The program waits for the unanswered request (up to 15 s each before a
  // stop could end it).
  ASSERT_TRUE(WaitFor([&] { return Count(param.silentRequest) >= 1; }, 30000ms));
  ASSERT_TRUE(app.IsRunning());
  const Clock::time_point signalled = Clock::now();
  app.Signal(SIGINT);

  if (param.applicationRegistered) {
    ASSERT_TRUE(WaitFor([&] { return Count("zq.daz.UnregisterDeviceApplication") >= 1; }, 30000ms));
    // Measured to the server's hearing of it, not to the process's end: the
    // wait it guards against is 15 s or more.
    EXPECT_LT(Clock::now() - signalled, 7s);
  }
  ProcessResult result = app.Wait(30000);
  ASSERT_EQ(result.state, ProcessResult::EXITED) << result.standardError;
  EXPECT_EQ(result.code, 1) << result.standardError;
  EXPECT_NE((result.standardOutput + result.standardError).find("exiting from signal 2"), std::string::npos)
      << result.standardOutput << result.standardError;
  EXPECT_EQ(result.standardError.find("did not shut down cleanly"), std::string::npos)
      << result.standardError;

  std::vector<std::string> types;
  for (const LoggedRequest& request : Requests()) types.push_back(request.type);
  EXPECT_EQ(Count("zq.daz.UnregisterSparseDevice"), param.devicesToUnregister);
  EXPECT_EQ(Count("zq.daz.UnregisterDeviceApplication"), param.applicationRegistered ? 1 : 0);
  if (param.devicesToUnregister > 0) {
    auto lastDevice = std::find(types.rbegin(), types.rend(), "zq.daz.UnregisterSparseDevice");
    auto application = std::find(types.rbegin(), types.rend(), "zq.daz.UnregisterDeviceApplication");
    EXPECT_LT(application - types.rbegin(), lastDevice - types.rbegin()) << "devices after the application";
  }
  // Nothing started after the stop, and nothing is left listed.
  EXPECT_EQ(Count("zq.daz.ReportDeviceApplicationInitialized"), 0);
  ProcessResult listed = MiniDazProcess::RunClient({"devices"});
  EXPECT_EQ(listed.code, 0) << listed.standardError;
  EXPECT_EQ(listed.standardOutput, "");
}

INSTANTIATE_TEST_SUITE_P(
    , StopDuringStartUpTest,
    ::testing::Values(
        // The application's own registration is unanswered: nothing to undo.
        StartupStopCase{"ApplicationRegistration", "zq.daz.RegisterDeviceApplication", 0, false},
        // The first device's registration is unanswered: the application
        // unregisters, no further device starts.
        StartupStopCase{"DeviceRegistration", "zq.daz.RegisterSparseDevice", 0, true},
        // The server registered the first device but has not answered yet:
        // the device is unregistered all the same.
        StartupStopCase{"DeviceRegistrationAnswer", "zq.daz.RegisterSparseDevice", 1, true, true},
        // The first device is registered and waits for its data address.
        StartupStopCase{"DataAddress", "zq.daz.CreateServerDataEventListenerAddress", 1, true},
        // All five devices run; the heartbeat address is unanswered.
        StartupStopCase{"HeartbeatAddress", "zq.daz.GetServerHeartbeatEventAddress", 5, true}),
    [](const ::testing::TestParamInfo<StartupStopCase>& info) { return std::string(info.param.name); });

}  // namespace
