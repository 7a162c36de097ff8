// Figure 4's idle rows judged on the figures of recorded runs: healthy
// builds on a quiet and on a busy machine pass the counted row, and the
// builds with the faults it names (idle ticks that ask every pipe, a second
// wake-up each period) fail it; where system calls could not be counted the
// row says what it cannot see; the CPU row notes a program below its floor
// instead of failing it.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "idlefigures.h"

namespace {

// A run as the table read it: program / floor per tick, of wake-ups and of
// system calls (negative: the system calls could not be counted).
struct CountedRun {
  const char* build;
  int instances;
  double wakeRatio;
  double callRatio;
  bool pass;
};

std::ostream& operator<<(std::ostream& out, const CountedRun& run) {
  return out << run.build << " x" << run.instances << " wake-ups " << run.wakeRatio << "x calls "
             << run.callRatio << "x";
}

// The counts of `run` over windows of 3000 ticks, the floor at 1.00 wake-up
// and 1.40 system calls per tick (healthy runs read 1.32 to 1.48).
IdleResult Counted(const CountedRun& run) {
  IdleResult idle;
  idle.ok = true;
  idle.seconds = 10;
  idle.windows = 5;
  idle.ticks = 3000;
  idle.floorWakes = 3000;
  idle.floorSyscalls = 4200;
  idle.programWakes = std::llround(run.wakeRatio * 3000 * run.instances);
  if (run.callRatio >= 0) {
    idle.programSyscalls = std::llround(run.callRatio * 4200 * run.instances);
  } else {
    idle.floorSyscalls = -1;
    idle.countsUnavailable = "perf_event_paranoid is 2";
  }
  return idle;
}

class IdleCountsOfRecordedRuns : public ::testing::TestWithParam<CountedRun> {};

TEST_P(IdleCountsOfRecordedRuns, HealthyPassesAndTheNamedFaultsFail) {
  const CountedRun& run = GetParam();
  const BenchFigure figure = IdleCountsFigure(Counted(run), run.instances, "4 idle, per tick", "failed");
  EXPECT_TRUE(figure.ran);
  EXPECT_EQ(figure.pass, run.pass) << figure.ratio << ": " << figure.note;
  const bool counted = run.callRatio >= 0;
  EXPECT_EQ(figure.note.find("wake-ups alone judge") != std::string::npos, !counted) << figure.note;
  const std::string verdict = VerdictText(figure);
  if (counted) {
    EXPECT_EQ(verdict, run.pass ? "pass" : "FAIL");
  } else {
    // A run that cannot count system calls passes a fault that adds only
    // them: its verdict and note must say so, and why.
    EXPECT_EQ(verdict, std::string(run.pass ? "pass" : "FAIL") + " (system-call faults unseen)");
    EXPECT_NE(figure.budget.find("wake-ups only"), std::string::npos) << figure.budget;
    EXPECT_NE(figure.note.find("a fault that adds only system calls"), std::string::npos) << figure.note;
    EXPECT_NE(figure.note.find("cannot be seen in this run"), std::string::npos) << figure.note;
    EXPECT_NE(figure.note.find("perf_event_paranoid is 2"), std::string::npos) << figure.note;
  }
}

// The ends of what the builds read, quiet (load under 3) and busy (load 7 to
// 43); four programs together (figure 7) at what one program of the build
// read.
std::vector<CountedRun> CountedRuns() {
  return {
      {"healthy, quiet", 1, 1.00, 1.05, true},
      {"healthy, quiet", 1, 1.00, 1.10, true},
      {"healthy, busy", 1, 0.94, 1.12, true},
      {"healthy, busy", 1, 1.01, 0.98, true},
      {"healthy, four programs", 4, 1.01, 1.10, true},
      {"poll-pipes", 1, 1.00, 3.41, false},
      {"poll-pipes", 1, 0.98, 3.69, false},
      {"poll-pipes, four programs", 4, 1.00, 3.50, false},
      {"two-wakes", 1, 1.68, 1.61, false},
      {"two-wakes", 1, 1.79, 1.82, false},
      {"two-wakes, four programs", 4, 1.75, 1.70, false},
      // System calls not countable: the wake-ups alone judge the row, and
      // poll-pipes, which adds only system calls, passes.
      {"healthy, no system calls", 1, 1.01, -1, true},
      {"poll-pipes, no system calls", 1, 0.98, -1, true},
      {"two-wakes, no system calls", 1, 1.68, -1, false},
  };
}

// Each run named by its build and its place in the table.
std::string CountedRunName(const ::testing::TestParamInfo<CountedRun>& info) {
  std::string name;
  for (const char* c = info.param.build; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Runs, IdleCountsOfRecordedRuns, ::testing::ValuesIn(CountedRuns()), CountedRunName);

TEST(IdleCounts, UnreadWakeUpsOrNoTicksDoNotRun) {
  IdleResult idle = Counted({"healthy", 1, 1.0, 1.1, true});
  idle.programWakes = -1;
  BenchFigure figure = IdleCountsFigure(idle, 1, "4 idle, per tick", "failed");
  EXPECT_FALSE(figure.ran);
  EXPECT_FALSE(figure.pass);
  idle = Counted({"healthy", 1, 1.0, 1.1, true});
  idle.ticks = 0;
  figure = IdleCountsFigure(idle, 1, "4 idle, per tick", "the program did not start");
  EXPECT_FALSE(figure.ran);
  EXPECT_EQ(figure.note, "the program did not start");
}

// The CPU row: program / floor of the median window. It moves with the
// machine, so it guards only a tick that costs far more than its floor; a
// ratio below kIdleFault is the machine's doing and is noted, not failed.
TEST(IdleCpu, RecordedRatiosAgainstTheBudgetAndBelowTheFloor) {
  struct Case {
    const char* build;
    int instances;
    double ratio;
    bool pass;
    bool noted;  // below the floor: noted as the machine's
  };
  const Case cases[] = {
      {"healthy, quiet", 1, 1.16, true, false},
      {"healthy, busy", 1, 1.49, true, false},
      {"healthy, at load 40", 1, 0.97, true, false},
      {"healthy, busy window", 1, 0.82, true, true},
      {"healthy, busy, four programs", 4, 1.49, true, false},
      {"two-wakes, quiet", 1, 2.01, false, false},
      {"two-wakes, busy, four programs", 4, 2.08, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    IdleResult idle;
    idle.ok = true;
    idle.floorPercent = 1.25;
    idle.programPercent = c.ratio * 1.25 * c.instances;
    idle.serverPercent = 0.5;
    const BenchFigure figure = IdleFigure(idle, c.instances, "4 idle CPU", "failed");
    EXPECT_TRUE(figure.ran);
    EXPECT_EQ(figure.pass, c.pass) << figure.ratio;
    EXPECT_EQ(figure.note.rfind("below 0.95x of its floor", 0) == 0, c.noted) << figure.note;
  }
}

}  // namespace
