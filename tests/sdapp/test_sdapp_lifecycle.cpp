// The life of a device application against `minidaz serve`: start-up,
// the ways it is stopped, and what it does without a server or heartbeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sdappsupport.h"

namespace {

using namespace std::chrono_literals;

const char kWatchdogLine[] = "did not shut down cleanly";

// The device unregisters before the application does, each once.
void ExpectUnregistrationOrder(const std::vector<LoggedRequest>& requests) {
  std::vector<std::string> types = RequestTypes(requests);
  auto device = std::find(types.begin(), types.end(), "zq.daz.UnregisterSparseDevice");
  auto application = std::find(types.begin(), types.end(), "zq.daz.UnregisterDeviceApplication");
  ASSERT_NE(device, types.end());
  ASSERT_NE(application, types.end());
  EXPECT_LT(device - types.begin(), application - types.begin());
  EXPECT_EQ(CountType(requests, "zq.daz.UnregisterSparseDevice"), 1);
  EXPECT_EQ(CountType(requests, "zq.daz.UnregisterDeviceApplication"), 1);
}

TEST_F(SdAppTest, StartUpRegistersTheApplicationThenItsDevice) {
  ASSERT_TRUE(StartServer());
  SdAppProcess app(manifestPath);
  app.Start();
  ASSERT_TRUE(WaitForStartUp());
  std::vector<LoggedRequest> requests = Requests();
  std::vector<std::string> types = RequestTypes(requests);
  auto position = [&](const std::string& type) {
    return std::find(types.begin(), types.end(), type) - types.begin();
  };
  EXPECT_LT(position("zq.daz.RegisterDeviceApplication"), position("zq.daz.RegisterSparseDevice"));
  EXPECT_LT(position("zq.daz.ReportSparseDeviceInitialized"),
            position("zq.daz.GetServerHeartbeatEventAddress"));
  EXPECT_LT(position("zq.daz.GetServerHeartbeatEventAddress"),
            position("zq.daz.ReportDeviceApplicationInitialized"));

  const Json::Value& application = requests[position("zq.daz.RegisterDeviceApplication")].content;
  EXPECT_EQ(application["application_name"].asString(), "SdAppTest");
  EXPECT_EQ(application["application_label"].asString(), "SdAppTestLabel");
  const Json::Value& device = requests[position("zq.daz.RegisterSparseDevice")].content["description"];
  EXPECT_EQ(device["device_name"].asString(), "TestDevice");
  EXPECT_EQ(device["device_type"].asString(), "Generic");
  // The device carries the id the server gave the application.
  EXPECT_NE(device["device_application_id"].asUInt(), 0u) << device.toStyledString();

  app.Type("quit\n");
  ProcessResult result = app.Wait();
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 1);
}

// Each way of stopping a running application: the console, a request to its
// device, a signal. Every one unregisters the device, then the application,
// and ends with 1 without the watchdog.
enum class StopBy { Console, QuitApplication, Sigterm, Sigint, EndOfInputThenSigterm };
// The case's name, in the test's name and in ctest's listing.
void PrintTo(StopBy by, std::ostream* out) {
  switch (by) {
    case StopBy::Console:
      *out << "Console";
      return;
    case StopBy::QuitApplication:
      *out << "QuitApplication";
      return;
    case StopBy::Sigterm:
      *out << "Sigterm";
      return;
    case StopBy::Sigint:
      *out << "Sigint";
      return;
    case StopBy::EndOfInputThenSigterm:
      *out << "EndOfInputThenSigterm";
      return;
  }
}

class SdAppStopTest : public SdAppTest, public ::testing::WithParamInterface<StopBy> {};

TEST_P(SdAppStopTest, StopsInOrder) {
  ASSERT_TRUE(StartServer());
  SdAppProcess app(manifestPath);
  app.Start();
  ASSERT_TRUE(WaitForStartUp());
  switch (GetParam()) {
    case StopBy::Console:
      // Lines that are no commands change nothing.
      app.Type("HELP\n quit\nq \n\nhelp\n");
      app.Type("quit\n");
      break;
    case StopBy::QuitApplication: {
      ProcessResult answer = Send("zq.sd.QuitApplication");
      EXPECT_EQ(answer.code, 0) << answer.standardOutput << answer.standardError;
      EXPECT_NE(answer.standardOutput.find("zq.sd.QuitApplication.Reply"), std::string::npos);
      break;
    }
    case StopBy::Sigterm:
      app.Signal(SIGTERM);
      break;
    case StopBy::Sigint:
      app.Signal(SIGINT);
      break;
    case StopBy::EndOfInputThenSigterm:
      // The console ends quietly at the end of its input; the application
      // runs on until it is stopped.
      app.EndInput();
      ASSERT_FALSE(WaitFor([&] { return !app.IsRunning(); }, 1500ms));
      app.Signal(SIGTERM);
      break;
  }
  ProcessResult result = app.Wait();
  ASSERT_EQ(result.state, ProcessResult::EXITED) << result.standardError;
  EXPECT_EQ(result.code, 1) << result.standardError;
  EXPECT_EQ(result.standardError.find(kWatchdogLine), std::string::npos) << result.standardError;
  ExpectUnregistrationOrder(Requests());
  if (GetParam() == StopBy::Console) {
    EXPECT_NE(result.standardOutput.find("Sparse Device Input Commands:"), std::string::npos);
    EXPECT_NE(result.standardError.find("invalid sparse device input command"), std::string::npos);
  }
  if (GetParam() == StopBy::Sigterm) {
    EXPECT_NE((result.standardOutput + result.standardError).find("exiting from signal 15"),
              std::string::npos)
        << result.standardOutput << result.standardError;
  }
}

INSTANTIATE_TEST_SUITE_P(, SdAppStopTest,
                         ::testing::Values(StopBy::Console, StopBy::QuitApplication, StopBy::Sigterm,
                                           StopBy::Sigint, StopBy::EndOfInputThenSigterm),
                         [](const ::testing::TestParamInfo<StopBy>& info) { return ::testing::PrintToString(info.param); });

TEST_F(SdAppTest, WithoutServerSaysSoAndEndsWithZero) {
  SdAppProcess app(manifestPath);
  app.Start();
  ProcessResult result = app.Wait();
  ASSERT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 0);
  EXPECT_NE(result.standardError.find(
                "Did not detect a running Vodovov Uduzod Eduzid.\nPlease (re-)start it first, "
                "e.g. with 'RIGCMD -s'."),
            std::string::npos)
      << result.standardError;
}

TEST_F(SdAppTest, RefusedManifestEndsWithMinusOne) {
  std::ofstream(manifestPath) << R"({"ManifestType": "SparseDevice"})";
  SdAppProcess app(manifestPath);
  app.Start();
  ProcessResult result = app.Wait();
  ASSERT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 255);
}

// Takes 10 s of real time; its own case so it runs beside the others.
TEST_F(SdAppTest, StopsWithoutHeartbeatUnlessTheWatchIsOff) {
  ASSERT_TRUE(StartServer());
  SdAppProcess watched(manifestPath);
  const std::string unwatchedManifest = dir / "unwatched.json";
  std::ofstream(unwatchedManifest) << TestManifest("UnwatchedDevice");
  SdAppProcess unwatched(unwatchedManifest, {"ZQ_DEBUG_DAZ=1"});
  watched.Start();
  unwatched.Start();
  ASSERT_TRUE(WaitForRequest("zq.daz.ReportDeviceApplicationInitialized", 2));
  // Taken before the client starts: the heartbeat stops after this.
  const auto pausedAt = std::chrono::steady_clock::now();
  ProcessResult paused = MiniDazProcess::RunClient({"heartbeat", "pause"});
  ASSERT_EQ(paused.code, 0) << paused.standardError;

  ProcessResult result = watched.Wait(60000);
  const auto stoppedAfter = std::chrono::steady_clock::now() - pausedAt;
  ASSERT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 1);
  EXPECT_NE(result.standardError.find("Failed to observe heartbeat from Vodovov Uduzod Eduzid, exiting"),
            std::string::npos);
  // The application gives up ten seconds after the last heartbeat, which
  // came about a second before the pause; one that gave up at the first
  // missing heartbeat would stop within a second or two.
  EXPECT_GE(stoppedAfter, 5s);
  EXPECT_EQ(result.standardError.find(kWatchdogLine), std::string::npos) << result.standardError;

  EXPECT_TRUE(unwatched.IsRunning());
  unwatched.Type("quit\n");
  ProcessResult other = unwatched.Wait();
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.standardError.find("Failed to observe heartbeat"), std::string::npos);
}

TEST_F(SdAppTest, StoppingServerStopsTheApplication) {
  ASSERT_TRUE(StartServer());
  SdAppProcess app(manifestPath);
  app.Start();
  ASSERT_TRUE(WaitForStartUp());
  ProcessResult server = daz->Stop();
  EXPECT_EQ(server.code, 0) << server.standardError;
  ProcessResult result = app.Wait();
  ASSERT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 1) << result.standardError;
  EXPECT_EQ(result.standardError.find(kWatchdogLine), std::string::npos) << result.standardError;
  // The device was told while the server still listened.
  EXPECT_EQ(CountType(Requests(), "zq.daz.UnregisterSparseDevice"), 1);
}

}  // namespace
