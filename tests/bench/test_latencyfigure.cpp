// Figure 3's verdict on the figures of recorded runs: a healthy build
// passes quiet and at load, where the machine's wake-ups come tens of
// milliseconds late, and a build that moves presses a tick late fails, on
// every other press or on one in ten. (test_tickphase.cpp derives the floor
// and the late count from simulated presses; here the row's verdict on
// what a run read.)
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "latencyfigure.h"
#include "tickphase.h"

namespace {

struct LatencyRun {
  const char* build;
  double hertz;
  double floorMs;
  double wakeLateP99Ms;  // the benchmark's own thread sleeping at the devices' rate
  double p99Ms;
  int late;  // of 300 presses
  bool pass;
};

std::ostream& operator<<(std::ostream& out, const LatencyRun& run) {
  return out << run.build << " " << run.hertz << " Hz p99 " << run.p99Ms << " ms, " << run.late
             << "/300 late";
}

LatencyResult Latency(const LatencyRun& run) {
  LatencyResult latency;
  latency.ok = true;
  latency.hertz = run.hertz;
  latency.presses = 300;
  latency.floorMs = run.floorMs;
  latency.wakeLateP99Ms = run.wakeLateP99Ms;
  latency.p50Ms = run.floorMs / 2;
  latency.p99Ms = run.p99Ms;
  latency.latePresses = run.late;
  return latency;
}

class LatencyOfRecordedRuns : public ::testing::TestWithParam<LatencyRun> {};

TEST_P(LatencyOfRecordedRuns, HealthyPassesQuietAndBusyAndMovesATickLateFail) {
  const LatencyRun& run = GetParam();
  const BenchFigure figure = LatencyFigure(Latency(run), "3 key input -> head pose", "failed");
  EXPECT_TRUE(figure.ran);
  EXPECT_EQ(figure.pass, run.pass) << figure.budget << "; " << figure.note;
}

// Floors and wake-up delays as the runs read them (a budget B at 120 Hz
// with the machine's delay w stands for the floor B - 6.25 - 2 w). The
// issue's busy runs (load 15 to 31) read p99 44.0 to 85.7 ms against the
// earlier budgets 25.8 to 46.0 ms (floor + 6.2 ms), with the machine's p99
// wake-up delay at 5.6 to 60.7 ms; they pair here with delays of 12 and
// 30 ms.
std::vector<LatencyRun> LatencyRuns() {
  return {
      {"healthy, quiet", 120, 14.25, 0.25, 12.4, 0, true},
      {"healthy, load 16 to 24", 120, 17.75, 5.5, 21.3, 4, true},
      {"healthy, load 15 to 31", 120, 19.6, 12.0, 44.0, 9, true},
      {"healthy, load 15 to 31", 120, 39.8, 30.0, 85.7, 6, true},
      // The head's move held a tick on every other press: far over the count.
      {"late-move-2, load 16", 120, 17.75, 5.5, 30.0, 115, false},
      {"late-move-2, load 16", 30, 60.0, 5.5, 90.0, 142, false},
      // On one press in ten (7.7% to 11.0%), the p99 within its budget.
      {"late-move-10", 120, 17.75, 5.5, 25.0, 23, false},
      {"late-move-10", 30, 60.0, 5.5, 80.0, 33, false},
      // One press in twenty, quiet: 5.0% late passes the count, the p99 fails.
      {"late-move-20, quiet", 120, 13.05, 0.25, 20.5, 15, false},
  };
}

// Each run named by its build and its place in the table.
std::string LatencyRunName(const ::testing::TestParamInfo<LatencyRun>& info) {
  std::string name;
  for (const char* c = info.param.build; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Runs, LatencyOfRecordedRuns, ::testing::ValuesIn(LatencyRuns()), LatencyRunName);

// One press in twenty a tick late reads 3% to 5% late, where healthy runs
// read up to 3% on a busy machine: the figure cannot tell it on the count,
// only by the p99 where the machine wakes threads promptly. The count's line
// itself: one in twenty passes, one more fails.
TEST(LatencyFigure, LateCountPassesAtOneInTwentyAndFailsAbove) {
  LatencyRun run{"at the line", 120, 17.75, 5.5, 21.3, 15, true};
  EXPECT_TRUE(LatencyFigure(Latency(run), "3", "failed").pass);
  run.late = 16;
  EXPECT_FALSE(LatencyFigure(Latency(run), "3", "failed").pass);
}

TEST(LatencyFigure, APressThatMovedNothingFailsAndAFailedRunDoesNotRun) {
  LatencyResult latency = Latency({"healthy", 120, 17.75, 5.5, 21.3, 0, true});
  latency.missed = 1;
  latency.missedPresses = {7};
  BenchFigure figure = LatencyFigure(latency, "3", "failed");
  EXPECT_TRUE(figure.ran);
  EXPECT_FALSE(figure.pass);
  EXPECT_NE(figure.note.find("#7"), std::string::npos) << figure.note;
  latency.ok = false;
  figure = LatencyFigure(latency, "3", "the server did not start");
  EXPECT_FALSE(figure.ran);
  EXPECT_EQ(figure.note, "the server did not start");
}

}  // namespace
