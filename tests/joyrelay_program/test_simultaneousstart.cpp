// Several programs of one user started at one server at the same moment, or
// one while another is still registering its devices: exactly one runs with
// every device, and each other is refused the names and ends as a second
// program does (exit 0), naming the one that holds them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "joyrelayprocess.h"

namespace {

using namespace std::chrono_literals;

const char kClosing[] = "Not every device started, so the program ends";

class SimultaneousStartTest : public ProgramTest {
 protected:
  using Programs = std::vector<std::unique_ptr<JoyrelayProcess>>;

  static Programs StartPrograms(size_t count) {
    Programs programs;
    for (size_t i = 0; i < count; ++i) programs.push_back(std::make_unique<JoyrelayProcess>(Options()));
    for (auto& program : programs) program->Start();
    return programs;
  }
  static std::vector<std::string> Options() { return {"-x"}; }

  // Waits until one program is left running and has started all its devices,
  // checks how the others ended, then stops it. initializedBefore: the
  // count of started applications at the server before these programs.
  // The one that ran is put in *winnerIndex.
  void ExpectExactlyOneRuns(Programs& programs, int initializedBefore, size_t* winnerIndex = nullptr) {
    auto running = [&] {
      size_t count = 0;
      for (auto& program : programs) count += program->IsRunning() ? 1 : 0;
      return count;
    };
    ASSERT_TRUE(WaitFor([&] { return running() <= 1; }, 180s)) << running() << " still running";
    ASSERT_EQ(running(), 1u) << "none of them runs";
    ASSERT_TRUE(WaitFor([&] { return Count("zq.daz.ReportDeviceApplicationInitialized") > initializedBefore; },
                        60s));
    const std::string devices = MiniDazProcess::RunClient({"devices"}).standardOutput;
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
      EXPECT_NE(result.standardError.find(holder), std::string::npos) << holder << "\n" << result.standardError;
      EXPECT_NE(result.standardError.find(kClosing), std::string::npos) << result.standardError;
    }

    winner->Signal(SIGTERM);
    const ProcessResult ended = winner->Wait(30000);
    EXPECT_EQ(ended.state, ProcessResult::EXITED) << ended.standardError;
    EXPECT_EQ(ended.code, 1) << ended.standardError;
    EXPECT_EQ(MiniDazProcess::RunClient({"devices"}).standardOutput, "");
  }
};

struct AtOnceCase {
  const char* name;
  size_t programs;
};
void PrintTo(const AtOnceCase& c, std::ostream* out) { *out << c.name; }

class StartedAtOnceTest : public SimultaneousStartTest, public ::testing::WithParamInterface<AtOnceCase> {};

// A race: a few cases of two rounds each, every case on a server of its own.
TEST_P(StartedAtOnceTest, ExactlyOneRuns) {
  ASSERT_TRUE(StartServer());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int initialized = Count("zq.daz.ReportDeviceApplicationInitialized");
    Programs programs = StartPrograms(GetParam().programs);
    ExpectExactlyOneRuns(programs, initialized);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(, StartedAtOnceTest,
                         ::testing::Values(AtOnceCase{"Two1", 2}, AtOnceCase{"Two2", 2}, AtOnceCase{"Two3", 2},
                                           AtOnceCase{"Four1", 4}, AtOnceCase{"Four2", 4}),
                         [](const ::testing::TestParamInfo<AtOnceCase>& info) { return info.param.name; });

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
  ExpectExactlyOneRuns(programs, 0, &winner);
  EXPECT_EQ(winner, 0u) << "the first one runs";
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

}  // namespace
