// A device that the server drops while it registers again after an earlier
// drop: the server holds back the data address of that registration, and
// the test drops the device once more meanwhile, so its channels are
// refused. Every kind of device of the program comes back on its own after
// a short pause and answers again; a stop in that moment leaves nothing
// registered.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "joyrelayprocess.h"

namespace {

using namespace std::chrono_literals;

const char kDataAddress[] = "zq.daz.CreateServerDataEventListenerAddress";

class ReregistrationTest : public ProgramTest {
 protected:
  // The server holds back the data address of the first registration after
  // the five of the start (the first re-registration) for holdMs.
  void StartProgram(int64_t holdMs) {
    const std::string script = dir / "script.json";
    std::ofstream(script) << "{\"" << kDataAddress << "\": {\"delay_ms\": " << holdMs
                          << ", \"after\": 5, \"times\": 1}}";
    ASSERT_TRUE(StartServer({"--script", script}));
    app.emplace(std::vector<std::string>{"-x"});
    app->Start();
    ASSERT_TRUE(WaitForStartUp());
  }

  static ::testing::AssertionResult Prune(const std::string& device) {
    ProcessResult pruned =
        MiniDazProcess::RunClient({"request", "PruneDevice", R"({"device_name": ")" + device + "\"}"});
    if (pruned.code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << pruned.standardOutput << pruned.standardError;
  }

  // Drops the device, waits until it asks for the data address of its new
  // registration (held back), and drops it again; the id of that
  // registration.
  int32_t PruneWhileRegistering(const std::string& device) {
    EXPECT_TRUE(Prune(device));
    EXPECT_TRUE(WaitFor([&] { return Count(kDataAddress) >= 6; }, 30000ms)) << device;
    int32_t heldId = 0;
    for (const LoggedRequest& request : Requests()) {
      if (request.type == kDataAddress) heldId = request.content["device_id"].asInt();
    }
    EXPECT_TRUE(Prune(device)) << "the new registration of " << device;
    return heldId;
  }

  // Whether the request of that type for the registration came after the
  // second drop.
  bool AfterSecondPrune(const std::string& type, int32_t id) {
    int prunes = 0;
    for (const LoggedRequest& request : Requests()) {
      prunes += request.type == "zq.daz.PruneDevice" ? 1 : 0;
      if (prunes == 2 && request.type == type && request.content["device_id"].asInt() == id) return true;
    }
    return false;
  }

  std::optional<JoyrelayProcess> app;
};

class ReregistrationOfEachDevice : public ReregistrationTest,
                                   public ::testing::WithParamInterface<std::string> {};

TEST_P(ReregistrationOfEachDevice, ComesBackAfterADropDuringItsRegistration) {
  const std::string device = GetParam();
  // Held long enough for the second drop to land first on a busy machine,
  // and well within the device's 15 s wait for the answer.
  ASSERT_NO_FATAL_FAILURE(StartProgram(10000));
  const int32_t heldId = PruneWhileRegistering(device);
  ASSERT_NE(heldId, 0);

  // The server refused the channels of the dropped registration; the next
  // attempt registers the device and reports it initialised.
  ASSERT_TRUE(
      WaitFor([&] { return AfterSecondPrune("zq.daz.RegisterSparseDeviceChannels", heldId); }, 60000ms))
      << "the drop did not land while " << device << " registered";
  EXPECT_TRUE(WaitFor([&] { return Count("zq.daz.ReportSparseDeviceInitialized") >= 6; }, 30000ms)) << device;
  ProcessResult answer = Send(device, "zq.sd.RequestStats");
  EXPECT_EQ(answer.code, 0) << answer.standardOutput << answer.standardError;
  ProcessResult listed = MiniDazProcess::RunClient({"devices"});
  EXPECT_NE(listed.standardOutput.find(device + "  label"), std::string::npos) << listed.standardOutput;

  app->Type("quit\n");
  ProcessResult result = app->Wait();
  EXPECT_EQ(result.code, 1);
  const std::string output = result.standardOutput + result.standardError;
  EXPECT_NE(
      output.find(device + " could not register with the server again (attempt 1); next attempt in 1000 ms"),
      std::string::npos)
      << output;
  app.reset();
}

INSTANTIATE_TEST_SUITE_P(, ReregistrationOfEachDevice, ::testing::ValuesIn(ShippedDeviceNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A stop while the device waits for the data address of its new
// registration: that registration ends before the application's.
TEST_F(ReregistrationTest, AStopDuringTheRegistrationUnregistersIt) {
  const std::string device = "HeadposeSparseDevice";
  ASSERT_NO_FATAL_FAILURE(StartProgram(600000));
  ASSERT_TRUE(Prune(device));
  ASSERT_TRUE(WaitFor([&] { return Count(kDataAddress) >= 6; }, 30000ms));
  app->Signal(SIGINT);
  ProcessResult result = app->Wait();
  app.reset();
  EXPECT_EQ(result.code, 1) << result.standardError;
  EXPECT_EQ(result.standardError.find("did not shut down cleanly"), std::string::npos)
      << result.standardError;

  int32_t heldId = 0;
  int unregisteredAt = -1, applicationAt = -1;
  const std::vector<LoggedRequest> requests = Requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    const LoggedRequest& request = requests[i];
    if (request.type == kDataAddress) heldId = request.content["device_id"].asInt();
    if (request.type == "zq.daz.UnregisterSparseDevice" && request.content["device_id"].asInt() == heldId)
      unregisteredAt = static_cast<int>(i);
    if (request.type == "zq.daz.UnregisterDeviceApplication") applicationAt = static_cast<int>(i);
  }
  EXPECT_GE(unregisteredAt, 0) << "registration " << heldId << " of " << device << " not ended";
  EXPECT_LT(unregisteredAt, applicationAt);
  ProcessResult listed = MiniDazProcess::RunClient({"devices"});
  EXPECT_EQ(listed.standardOutput, "");
}

}  // namespace
