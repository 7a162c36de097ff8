// Several programs of one user started at one server at the same moment, or
// one while another is still registering its devices: exactly one runs with
// every device, and each other is refused the names and ends as a second
// program does (exit 0), naming the one that holds them. One whose start
// fails gives its names back before the next one starts.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "devicestartlock.h"
#include "joyrelayprocess.h"

namespace {

using namespace std::chrono_literals;

const char kClosing[] = "Not every device started, so the program ends";

class SimultaneousStartTest : public ProgramTest {
 protected:
  using Programs = std::vector<std::unique_ptr<JoyrelayProcess>>;

  // Where a race runs: a server's request log, and the environment that
  // names the server to the programs (empty: the one server listed) and to
  // the clients; another spelling of its address for every other program.
  struct Arena {
    std::string log;
    std::vector<std::string> environment;
    std::vector<std::string> otherSpelling;
  };
  Arena OwnServer() { return {dir / "requests.log", {}, {}}; }

  static Programs StartPrograms(size_t count, const Arena& arena) {
    Programs programs;
    for (size_t i = 0; i < count; ++i) {
      const bool other = i % 2 == 1 && !arena.otherSpelling.empty();
      programs.push_back(
          std::make_unique<JoyrelayProcess>(Options(), other ? arena.otherSpelling : arena.environment));
    }
    for (auto& program : programs) program->Start();
    return programs;
  }
  static std::vector<std::string> Options() { return {"-x"}; }
  static int CountIn(const Arena& arena, const std::string& type) {
    int count = 0;
    for (const LoggedRequest& request : ReadRequestLog(arena.log)) count += request.type == type ? 1 : 0;
    return count;
  }
  static std::string Devices(const Arena& arena) {
    return ProcessFactory({MINIDAZ_PATH, "devices"})
        .AddEnvironment(arena.environment)
        .CaptureOutput()
        .Run()
        .standardOutput;
  }

  // Waits until one program is left running and has started all its devices,
  // checks how the others ended, then stops it. initializedBefore: the
  // count of started applications at the server before these programs.
  // The one that ran is put in *winnerIndex.
  static void ExpectExactlyOneRuns(const Arena& arena, Programs& programs, int initializedBefore,
                                   size_t* winnerIndex = nullptr) {
    auto running = [&] {
      size_t count = 0;
      for (auto& program : programs) count += program->IsRunning() ? 1 : 0;
      return count;
    };
    ASSERT_TRUE(WaitFor([&] { return running() <= 1; }, 180s)) << running() << " still running";
    ASSERT_EQ(running(), 1u) << "none of them runs";
    ASSERT_TRUE(WaitFor(
        [&] { return CountIn(arena, "zq.daz.ReportDeviceApplicationInitialized") > initializedBefore; },
        60s));
    const std::string devices = Devices(arena);
    for (const std::string& name : ShippedDeviceNames()) {
      EXPECT_NE(devices.find(name + "  label "), std::string::npos) << devices;
    }

    JoyrelayProcess* winner = nullptr;
    for (size_t i = 0; i < programs.size(); ++i) {
      if (!programs[i]->IsRunning()) continue;
      winner = programs[i].get();
      if (winnerIndex != nullptr) *winnerIndex = i;
    }
    ASSERT_NE(winner, nullptr);
    const std::string holder = "process " + std::to_string(winner->Pid()) + ")";
    for (auto& program : programs) {
      if (program.get() == winner) continue;
      const ProcessResult result = program->Wait(10000);
      EXPECT_EQ(result.state, ProcessResult::EXITED) << result.standardError;
      EXPECT_EQ(result.code, 0) << result.standardError;
      EXPECT_NE(result.standardError.find("is held by device"), std::string::npos) << result.standardError;
      EXPECT_NE(result.standardError.find(holder), std::string::npos) << holder << "\n"
                                                                      << result.standardError;
      EXPECT_NE(result.standardError.find(kClosing), std::string::npos) << result.standardError;
    }

    winner->Signal(SIGTERM);
    const ProcessResult ended = winner->Wait(30000);
    EXPECT_EQ(ended.state, ProcessResult::EXITED) << ended.standardError;
    EXPECT_EQ(ended.code, 1) << ended.standardError;
    EXPECT_EQ(Devices(arena), "");
  }
};

// A race, run in rounds: ten rounds, six of two programs and four of four,
// on five servers at once (two rounds on each, one after the other), so the
// case takes about as long as two rounds. Every other program names its
// server by the numeric address, the others as the registry lists it
// (localhost): one server all the same.
TEST_F(SimultaneousStartTest, StartedAtOnceExactlyOneRuns) {
  const std::vector<std::vector<size_t>> lanes = {{2, 4}, {2, 4}, {4, 2}, {4, 2}, {2, 2}};
  std::vector<std::unique_ptr<MiniDazProcess>> servers;
  std::vector<Arena> arenas;
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    const std::string log = dir / ("requests" + std::to_string(lane) + ".log");
    servers.push_back(std::make_unique<MiniDazProcess>(std::vector<std::string>{"--log", log},
                                                       "programdaz" + std::to_string(lane)));
    ASSERT_TRUE(servers.back()->Start());
    const std::string port = std::to_string(servers.back()->Port());
    arenas.push_back(
        {log, {"ZQ_DAZ_ADDRESS=SOCKET:localhost:" + port}, {"ZQ_DAZ_ADDRESS=SOCKET:127.0.0.1:" + port}});
  }
  std::vector<std::future<void>> running;
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    running.push_back(std::async(std::launch::async, [&, lane] {
      for (size_t round = 0; round < lanes[lane].size(); ++round) {
        SCOPED_TRACE("server " + std::to_string(lane) + ", round " + std::to_string(round) + ", " +
                     std::to_string(lanes[lane][round]) + " programs");
        const int initialized = CountIn(arenas[lane], "zq.daz.ReportDeviceApplicationInitialized");
        Programs programs = StartPrograms(lanes[lane][round], arenas[lane]);
        ExpectExactlyOneRuns(arenas[lane], programs, initialized);
        if (::testing::Test::HasFailure()) return;
      }
    }));
  }
  for (auto& lane : running) lane.get();
}

// The second starts while the first waits for the answer to its second
// device's registration. Without taking turns the second takes the third
// name meanwhile and holds it (its next answer is slow too) when the first
// comes to it: each is refused some names, and neither runs.
TEST_F(SimultaneousStartTest, OneStartedWhileAnotherRegistersWaitsAndIsRefused) {
  const std::string script = dir / "script.json";
  std::ofstream(script) << R"({"RegisterSparseDevice": {"delay_ms": 8000, "after": 1, "times": 1},
                               "CreateServerDataEventListenerAddress": {"delay_ms": 12000, "after": 1, "times": 1}})";
  ASSERT_TRUE(StartServer({"--script", script}));
  Programs programs;
  programs.push_back(std::make_unique<JoyrelayProcess>(Options()));
  programs.back()->Start();
  ASSERT_TRUE(WaitFor([&] { return Count("zq.daz.RegisterSparseDevice") >= 2; }, 60s));
  programs.push_back(std::make_unique<JoyrelayProcess>(Options()));
  programs.back()->Start();
  size_t winner = programs.size();
  ExpectExactlyOneRuns(OwnServer(), programs, 0, &winner);
  EXPECT_EQ(winner, 0u) << "the first one runs";
}

// A program whose start fails keeps its turn until it has given every name
// back: the one started meanwhile then takes them all and runs. The server
// answers the first program's second device late and refuses it, and each
// running device's last statistics wait before it unregisters, so a turn let
// go at the failure would find the names still held for seconds.
TEST_F(SimultaneousStartTest, AFailedStartGivesItsNamesBackBeforeTheNextStarts) {
  const std::string script = dir / "script.json";
  std::ofstream(script) << R"({"RegisterSparseDevice": {"generic_error": "not now", "delay_ms": 2000,
                                                        "after": 1, "times": 1},
                               "SparseDeviceStatsUpdate": {"delay_ms": 2000, "times": 1}})";
  ASSERT_TRUE(StartServer({"--stats", "--script", script}));
  JoyrelayProcess first(Options());
  first.Start();
  ASSERT_TRUE(WaitFor([&] { return Count("zq.daz.RegisterSparseDevice") >= 2; }, 60s));
  JoyrelayProcess second(Options());
  second.Start();

  const ProcessResult failed = first.Wait(120000);
  ASSERT_EQ(failed.state, ProcessResult::EXITED) << failed.standardError;
  EXPECT_EQ(failed.code, 0) << failed.standardError;
  EXPECT_NE(failed.standardError.find(kClosing), std::string::npos) << failed.standardError;
  const auto runs = [&] { return Count("zq.daz.ReportDeviceApplicationInitialized") >= 1; };
  WaitFor([&] { return runs() || !second.IsRunning(); }, 60s);
  ASSERT_TRUE(runs()) << second.Wait(1000).standardError;
  const std::string devices = MiniDazProcess::RunClient({"devices"}).standardOutput;
  for (const std::string& name : ShippedDeviceNames()) {
    EXPECT_NE(devices.find(name + "  label "), std::string::npos) << devices;
  }

  // The second program (application 2) asked for no name before the first
  // had unregistered.
  bool firstGone = false;
  for (const LoggedRequest& request : Requests()) {
    if (request.type == "zq.daz.UnregisterDeviceApplication" &&
        request.content["application_id"].asInt() == 1)
      firstGone = true;
    if (request.type == "zq.daz.RegisterSparseDevice" &&
        request.content["description"]["device_application_id"].asInt() == 2) {
      EXPECT_TRUE(firstGone) << request.content["description"]["device_name"].asString();
    }
  }

  second.Signal(SIGTERM);
  const ProcessResult ended = second.Wait(30000);
  EXPECT_EQ(ended.state, ProcessResult::EXITED) << ended.standardError;
  EXPECT_EQ(ended.code, 1) << ended.standardError;
  EXPECT_EQ(ended.standardError.find("is held by"), std::string::npos) << ended.standardError;
}

// Ctrl-C ends the wait for another program's start at once, as a stopped
// run: the waiting program registered no device, and its application
// unregisters. (The first is left unanswered, 15 s for each of its other
// devices.)
TEST_F(SimultaneousStartTest, AStopEndsTheWaitForAnotherProgramAtOnce) {
  const std::string script = dir / "script.json";
  std::ofstream(script) << R"({"RegisterSparseDevice": {"silent": true, "after": 1}})";
  ASSERT_TRUE(StartServer({"--script", script}));
  JoyrelayProcess first(Options());
  first.Start();
  ASSERT_TRUE(WaitFor([&] { return Count("zq.daz.RegisterSparseDevice") >= 2; }, 60s));
  // Its log, written as it goes, says when it waits: a stop while its
  // application still registers is another case.
  const std::string secondLog = dir / "second.log";
  std::vector<std::string> secondOptions = Options();
  secondOptions.insert(secondOptions.end(), {"--logfile", secondLog, "--no-logfile-buffer"});
  JoyrelayProcess second(secondOptions);
  second.Start();
  ASSERT_TRUE(WaitFor(
      [&] {
        std::ifstream in(secondLog);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("Waiting for another program to start its devices") != std::string::npos;
      },
      60s));

  const auto signalled = std::chrono::steady_clock::now();
  second.Signal(SIGINT);
  const ProcessResult result = second.Wait(60000);
  // The wait it ends would last 90 s.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
  ASSERT_EQ(result.state, ProcessResult::EXITED) << result.standardError;
  EXPECT_EQ(result.code, 1) << result.standardError;

  // The second program is application 2.
  int devices = 0, unregistered = 0;
  for (const LoggedRequest& request : Requests()) {
    if (request.type == "zq.daz.RegisterSparseDevice")
      devices += request.content["description"]["device_application_id"].asInt() == 2 ? 1 : 0;
    if (request.type == "zq.daz.UnregisterDeviceApplication")
      unregistered += request.content["application_id"].asInt() == 2 ? 1 : 0;
  }
  EXPECT_EQ(devices, 0);
  EXPECT_EQ(unregistered, 1);
}

// A program that waits its whole bound for the turn does not start beside
// the program that holds it: it ends as one refused its names does (exit 0),
// naming the holder's process, without asking for a device name. With one
// device in its manifest the bound is 30 s.
TEST_F(SimultaneousStartTest, AWaiterAtItsBoundDoesNotStart) {
  ASSERT_TRUE(StartServer());
  TempDir data;
  for (const auto& entry : std::filesystem::directory_iterator(ZQ_SOURCE_DATA_DIR)) {
    if (entry.path().filename() != "JoyrelayManifest.json")
      std::filesystem::create_symlink(entry.path(), data / entry.path().filename().string());
  }
  Json::Value manifest;
  std::ifstream(std::string(ZQ_SOURCE_DATA_DIR) + "JoyrelayManifest.json") >> manifest;
  Json::Value first = manifest["Manifests"][0];
  manifest["Manifests"] = Json::Value(Json::arrayValue);
  manifest["Manifests"].append(first);
  std::ofstream(data / "JoyrelayManifest.json") << manifest;

  DeviceStartLock holder("SOCKET:localhost:" + std::to_string(daz->Port()));
  ASSERT_EQ(holder.Acquire(0ms, -1, nullptr), DeviceStartLock::Outcome::kHeld);
  JoyrelayProcess waiter(Options(), {"ZQ_DAZ_DATA=" + data.path()});
  waiter.Start();
  const ProcessResult result = waiter.Wait(150000);
  ASSERT_EQ(result.state, ProcessResult::EXITED) << result.standardError;
  EXPECT_EQ(result.code, 0) << result.standardError;
  EXPECT_NE(result.standardError.find("(process " + std::to_string(getpid()) + ")"), std::string::npos)
      << result.standardError;
  EXPECT_EQ(Count("zq.daz.RegisterSparseDevice"), 0);
  EXPECT_EQ(Count("zq.daz.UnregisterDeviceApplication"), 1);
}

// A tester's ZQ_START_TURN_FOLDER that cannot be used (here a relative
// path) is refused, never replaced by the real home: the program says so,
// naming the setting and its value, and starts its devices without waiting
// for other programs, as when no place can be used.
TEST_F(SimultaneousStartTest, AnUnusableTurnFolderSettingIsSaidAndTheStartGoesOn) {
  ASSERT_TRUE(StartServer());
  JoyrelayProcess program(Options(), {"ZQ_START_TURN_FOLDER=turns"});
  program.Start();
  ASSERT_TRUE(WaitForStartUp());
  program.Signal(SIGTERM);
  const ProcessResult ended = program.Wait(30000);
  ASSERT_EQ(ended.state, ProcessResult::EXITED) << ended.standardError;
  EXPECT_EQ(ended.code, 1) << ended.standardError;
  EXPECT_NE(ended.standardError.find("Starting the devices without waiting for other programs"),
            std::string::npos)
      << ended.standardError;
  EXPECT_NE(ended.standardError.find("ZQ_START_TURN_FOLDER \"turns\": not an absolute path"),
            std::string::npos)
      << ended.standardError;
}

}  // namespace
