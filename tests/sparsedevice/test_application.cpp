// The device application without devices: its console commands, its
// manifest, its exchanges with a real server, stop requests and the
// watchdog.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "logcapture.h"
#include "minidazprocess.h"
#include "sparsedeviceapplication.h"
#include "tempdir.h"
#include "waitfor.h"
#include "zmqmessagemanager.h"

namespace {

using namespace std::chrono_literals;

// Stands in for an application with devices: RunDevices starts nothing, it counts its calls and
// returns the result a test has preset. The using declaration gives the tests access to the
// manifest processor.
class BareApplication : public SparseDeviceApplication {
 public:
  // Stop and shut down here, while the overrides of this class are still in place: once the base
  // destructor runs, a virtual call no longer reaches them. It also covers tests that leave early
  // or never call Run.
  ~BareApplication() override {
    RequestStop();
    Shutdown();
  }
  bool RunDevices() override {
    ++runDevicesCalls;
    return runDevicesResult;
  }
  using SparseDeviceApplication::GetManifestProcessor;
  bool runDevicesResult = true;
  int runDevicesCalls = 0;
};

// The request types minidaz logged, in order.
std::vector<std::string> LoggedTypes(const std::string& path) {
  // Each line is read as a time, a type and the remainder. Taking the remainder with getline keeps
  // spaces inside the request's JSON from being read as the next time and type. A file that can't
  // be opened gives an empty list.
  std::vector<std::string> types;
  std::ifstream in(path);
  std::string time;
  std::string type;
  std::string rest;
  while (in >> time >> type && std::getline(in, rest)) types.push_back(type);
  return types;
}

// Commands are compared as they stand: upper case, a leading or trailing blank, or extra letters
// make a line no command. An empty line does count as one.
TEST(SparseDeviceApplication, ConsoleCommandsAreWholeLines) {
  LogCapture log;
  BareApplication application;
  BareApplication other;
  struct Case {
    std::string line;
    bool command;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"help", true},
                                         {"h", true},
                                         {"HELP", false},
                                         {" quit", false},
                                         {"q ", false},
                                         {"quitting", false}}) {
    SCOPED_TRACE("'" + c.line + "'");
    EXPECT_EQ(application.ProcessInputCommand(c.line), c.command);
    // Checked for each line, so that neither help nor a near miss such as "quitting" raises the
    // stop flag.
    EXPECT_FALSE(application.IsStopRequested());
  }
  // "quit" stops every application of the process.
  EXPECT_TRUE(application.ProcessInputCommand("quit"));
  EXPECT_TRUE(application.IsStopRequested());
  EXPECT_TRUE(other.IsStopRequested());
}

// The second argument of ApplyParams is the manifest to fall back on when the parameters name
// none. Values set in the parameters then replace those from the manifest.
TEST(SparseDeviceApplication, ApplyParamsLoadsTheManifestAndOverrides) {
  LogCapture log;
  TempDir dir;
  std::ofstream(dir / "m.json") << R"({"ManifestType": "SparseDevice", "ApplicationName": "Name",
      "ApplicationLabel": "Label", "DeviceName": "Pad", "DeviceType": "Generic"})";
  BareApplication application;
  SparseDeviceApplicationParams params;
  EXPECT_TRUE(application.ApplyParams(params, dir / "m.json"));
  EXPECT_EQ(application.GetApplicationData().applicationName, "Name");
  EXPECT_EQ(application.GetManifestData().deviceName, "Pad");

  params.manifestPath = dir / "m.json";
  params.applicationName = "Other";
  params.deviceName = "Renamed";
  params.noAutoMapping = true;
  // The fallback doesn't exist, yet the call succeeds: the path in the parameters wins and the
  // fallback is not needed.
  EXPECT_TRUE(application.ApplyParams(params, dir / "missing.json"));
  EXPECT_EQ(application.GetApplicationData().applicationName, "Other");
  // No label was given in the parameters, so the manifest's own stays, next to the replaced name.
  EXPECT_EQ(application.GetApplicationData().applicationLabel, "Label");
  EXPECT_TRUE(application.GetApplicationData().noAutoMapping);
  EXPECT_EQ(application.GetManifestData().deviceName, "Renamed");
  // Loaded afresh, not appended.
  EXPECT_EQ(application.GetManifestProcessor().GetDataVector().size(), 1u);

  params.manifestPath = dir / "missing.json";
  EXPECT_FALSE(application.ApplyParams(params, ""));
}

// Run gives up before RunDevices when no server answers: it returns false, tells the user how to
// start one, and leaves the application id at 0.
TEST(SparseDeviceApplication, WithoutServerRunDoesNothing) {
  LogCapture log;
  BareApplication application;
  EXPECT_FALSE(application.Run());
  EXPECT_EQ(application.runDevicesCalls, 0);
  EXPECT_TRUE(log.Contains(
      "Did not detect a running Vodovov Uduzod Eduzid.\nPlease (re-)start it first, e.g. with 'RIGCMD -s'."));
  EXPECT_EQ(application.GetApplicationId(), 0u);
}

// Runs against minidaz with the given script; the request types it logged.
class ApplicationAgainstServer : public ::testing::Test {
 protected:
  // Runs after the test body, when the application local to RunWith is already destroyed, so no
  // application is left using the contexts.
  void TearDown() override { ZMQMessageManager::Get()->Cleanup(); }
  std::vector<std::string> RunWith(const std::string& script, bool runDevices, bool* result) {
    std::vector<std::string> options = {"--log", dir / "requests.log"};
    if (!script.empty()) {
      std::ofstream(dir / "script.json") << script;
      options.insert(options.end(), {"--script", dir / "script.json"});
    }
    MiniDazProcess daz(options);
    EXPECT_TRUE(daz.Start());
    // Declared after the server, hence destroyed before it: the destructor's shut-down still finds
    // minidaz alive.
    BareApplication application;
    application.GetApplicationData().applicationName = "Bare";
    application.runDevicesResult = runDevices;
    *result = application.Run();
    // The id is 0 again after every run, whether registering failed or the application
    // unregistered at the end.
    EXPECT_EQ(application.GetApplicationId(), 0u);
    // The log is read before the locals are destroyed, so an unregistration in the result was sent
    // by Run itself and not by the destructor.
    return LoggedTypes(dir / "requests.log");
  }
  LogCapture log{LOG_LEVEL_WARNING};
  TempDir dir;
};

TEST_F(ApplicationAgainstServer, WithoutRunningHostsTheLoopEndsAndUnregisters) {
  bool result = false;
  std::vector<std::string> types = RunWith("", true, &result);
  EXPECT_TRUE(result);
  EXPECT_EQ(types, (std::vector<std::string>{
                       "zq.daz.RegisterDeviceApplication", "zq.daz.GetServerHeartbeatEventAddress",
                       "zq.daz.ReportDeviceApplicationInitialized", "zq.daz.UnregisterDeviceApplication"}));
}

// Makes one step of the start fail at a time. Run returns false if registering or RunDevices
// fails; a failed heartbeat address or initialization report is only logged. Once registered, the
// application unregisters in every case.
TEST_F(ApplicationAgainstServer, FailuresOfTheStart) {
  struct Case {
    std::string script;
    bool runDevices;
    bool result;
    std::vector<std::string> types;
    std::string message;
  };
  // Escaping works on bytes: U+202E is three bytes in UTF-8 and is logged as \xe2\x80\xae, a line
  // break as \x0a. A case with an empty message skips the log check.
  const std::vector<Case> cases = {
      {R"({"RegisterDeviceApplication": {"error": "no room"}})",
       true,
       false,
       {"zq.daz.RegisterDeviceApplication"},
       "Failed to register: no room"},
      {"", false, false, {"zq.daz.RegisterDeviceApplication", "zq.daz.UnregisterDeviceApplication"}, ""},
      {R"({"ReportDeviceApplicationInitialized": {"error": "too late"}})",
       true,
       true,
       {"zq.daz.RegisterDeviceApplication", "zq.daz.GetServerHeartbeatEventAddress",
        "zq.daz.ReportDeviceApplicationInitialized", "zq.daz.UnregisterDeviceApplication"},
       "Failed to report initialization: too late"},
      // The server's text is shown escaped (these lines reach the user's
      // terminal): a line break, an escape sequence, a right-to-left override.
      {R"({"RegisterDeviceApplication": {"error": "no room\nE [DAZ] forged\u001b[2J"}})",
       true,
       false,
       {"zq.daz.RegisterDeviceApplication"},
       "Failed to register: no room\\x0aE [DAZ] forged\\x1b[2J"},
      {R"({"ReportDeviceApplicationInitialized": {"error": "too\u202e late"}})",
       true,
       true,
       {"zq.daz.RegisterDeviceApplication", "zq.daz.GetServerHeartbeatEventAddress",
        "zq.daz.ReportDeviceApplicationInitialized", "zq.daz.UnregisterDeviceApplication"},
       "Failed to report initialization: too\\xe2\\x80\\xae late"},
      {R"({"GetServerHeartbeatEventAddress": {"generic_error": "none"}})",
       true,
       true,
       {"zq.daz.RegisterDeviceApplication", "zq.daz.GetServerHeartbeatEventAddress",
        "zq.daz.UnregisterDeviceApplication"},
       "Failed to GetServerHeartbeatEventAddress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + (c.runDevices ? "" : " (devices fail)"));
    log.Clear();
    // All cases share one directory and one capture, so requests and messages of an earlier case
    // must not count for this one. On the first pass there is no file yet, and the failed removal
    // is ignored.
    std::remove((dir / "requests.log").c_str());
    // Starts as the opposite of what is expected, so the check below passes only if RunWith stores
    // the result.
    bool result = !c.result;
    EXPECT_EQ(RunWith(c.script, c.runDevices, &result), c.types);
    EXPECT_EQ(result, c.result);
    if (!c.message.empty()) {
      EXPECT_TRUE(log.Contains(c.message)) << log.Dump();
    }
  }
}

// The main loop sleeps for the period of the fastest device's rate; from
// 1001 Hz on ("unlimited") it does not sleep.
TEST(SparseDeviceApplication, MainLoopSleepsBelow1001HertzOnly) {
  class RatedApplication : public BareApplication {
   public:
    float GetUpdateHertz() override { return rate; }
    float rate = 10.0f;
  } application;
  LogCapture log(LOG_LEVEL_TRACE);
  // The logged period is 1000 / rate in whole milliseconds: 10 Hz gives 100, 30 Hz gives 33 (from
  // 33.3), 1000 Hz gives 1. The last rate is close to the largest float.
  const struct {
    float rate;
    const char* logged;  // null: no sleep
  } cases[] = {{10.0f, "Sleeping for [ 100 ]"}, {30.0f, "Sleeping for [ 33 ]"}, {1000.0f, "Sleeping for [ 1 ]"},
               {1001.0f, nullptr},              {2000.0f, nullptr},              {3.4e38f, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    application.rate = c.rate;
    log.Clear();
    EXPECT_TRUE(application.OnUpdate());
    std::vector<std::string> sleeps;
    for (const std::string& message : log.Messages())
      if (message.rfind("Sleeping for", 0) == 0) sleeps.push_back(message);
    // Compares the whole list, so a second sleep within one update fails as well as a missing or
    // wrong one.
    EXPECT_EQ(sleeps, c.logged != nullptr ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
  }
}

// Only the first application hooks the signals, yet SIGTERM must stop both. The flags and the
// message are waited for, as they need not be there when kill returns.
TEST(SparseDeviceApplication, SignalsStopEveryApplication) {
  LogCapture log(LOG_LEVEL_INFO);
  BareApplication first;
  BareApplication second;
  first.HookSignals();
  kill(getpid(), SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return first.IsStopRequested() && second.IsStopRequested(); }));
  EXPECT_TRUE(WaitFor([&] { return log.Contains("exiting from signal 15"); }));
  // The destructor calls Shutdown once more afterwards, so a repeated call has to be harmless.
  first.Shutdown();
  EXPECT_TRUE(first.IsShutdownDone());
}

// The block never leaves its loop, so the application's destructor can't run and only the watchdog
// can end the process. The expected exit code 1 and the label in the message show that it did.
TEST(SparseDeviceApplicationDeathTest, WatchdogEndsAHangingShutDown) {
  // In this style the child runs the test binary anew instead of going on from a bare fork, which
  // would carry over locks but not the threads holding them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BareApplication application;
        application.GetApplicationData().applicationLabel = "Hanging";
        application.HookSignals();
        application.RequestStop();
        // Shut-down never comes.
        while (true) std::this_thread::sleep_for(1s);
      },
      ::testing::ExitedWithCode(1), "Hanging: device application did not shut down cleanly!");
}

}  // namespace
