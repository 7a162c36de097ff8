// Where figure 4's floor loops wake: with the phases the program's threads
// share, so that a program whose devices tick in a cluster is measured
// against a floor that ticks in the same cluster, and a program whose
// threads spread over the period pays for that itself instead of making its
// floor dearer as well.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "floorphases.h"

namespace {

constexpr double kHertz = 30;
constexpr double kMs = 1e-3;

std::vector<ThreadWakes> AtMs(const std::vector<double>& phasesMs, double hertz = kHertz) {
  std::vector<ThreadWakes> wakes;
  for (double ms : phasesMs) wakes.push_back({hertz, ms * kMs});
  return wakes;
}

TEST(FloorPhases, LoopsFollowTheSharedPhasesAndALoneThreadJoinsTheLargestCluster) {
  struct Case {
    const char* program;
    std::vector<double> threadsMs;
    std::vector<double> loopsMs;  // the phase each of four loops at 30 Hz takes
  };
  const Case cases[] = {
      // A healthy build's device threads as read from /proc: three within a
      // tenth of the period (3.3 ms) of another, one alone at 31.0 ms, which
      // wakes with the thread at 15.3 ms (the two others near it).
      {"healthy", {12.3, 15.3, 16.4, 31.0}, {12.3, 15.3, 16.4, 15.3}},
      // The spread-ticks build: no two within a tenth of the period, so every
      // loop wakes with the first thread.
      {"spread-ticks", {6.7, 18.9, 24.2, 28.3}, {6.7, 6.7, 6.7, 6.7}},
      // Two clusters: each keeps its phase.
      {"two clusters", {2.0, 3.0, 20.0, 21.0}, {2.0, 3.0, 20.0, 21.0}},
      // Phases near the period's end and start are near each other.
      {"across the period's end", {0.5, 33.0, 17.0, 9.0}, {0.5, 33.0, 0.5, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::vector<std::optional<double>> phases =
        FloorLoopPhases(AtMs(c.threadsMs), std::vector<double>(c.loopsMs.size(), kHertz));
    ASSERT_EQ(phases.size(), c.loopsMs.size());
    for (size_t i = 0; i < phases.size(); ++i) {
      ASSERT_TRUE(phases[i].has_value()) << i;
      EXPECT_NEAR(*phases[i] / kMs, c.loopsMs[i], 1e-9) << "loop " << i;
    }
  }
}

// A program whose threads spread over the period gets a floor that wakes
// once per period for all its loops, as a clustered program's floor does: its
// spread cannot make the floor dearer.
TEST(FloorPhases, ASpreadProgramGetsAFloorThatWakesTogether) {
  const std::vector<double> loops(4, kHertz);
  std::set<double> spreadFloor;
  for (const std::optional<double>& phase : FloorLoopPhases(AtMs({6.7, 18.9, 24.2, 28.3}), loops))
    spreadFloor.insert(phase.value_or(-1));
  EXPECT_EQ(spreadFloor.size(), 1u);
}

TEST(FloorPhases, RatesLoopsWithoutThreadsAndThreadsWithoutLoops) {
  // A device thread at 30 Hz and a watchdog at 10 Hz at the same moment do
  // not share it (other rates); the devices' cluster at 4 ms is the largest.
  std::vector<ThreadWakes> wakes = AtMs({4.0, 4.5, 20.0});
  wakes.push_back({10.0, 20.0 * kMs});
  wakes.push_back({500.0, 1.0 * kMs});  // a thread no loop matches: left out
  // Three loops at 30 Hz, a second watchdog loop no thread is left for, a
  // loop of a rate no thread has.
  const std::vector<std::optional<double>> phases =
      FloorLoopPhases(wakes, {kHertz, kHertz, kHertz, 10.0, 10.0, 60.0});
  const std::vector<double> expectedMs = {4.0, 4.5, 4.0, 4.0, 4.0, 4.0};
  ASSERT_EQ(phases.size(), expectedMs.size());
  for (size_t i = 0; i < phases.size(); ++i) {
    ASSERT_TRUE(phases[i].has_value()) << i;
    EXPECT_NEAR(*phases[i] / kMs, expectedMs[i], 1e-9) << "loop " << i;
  }
  // Nothing read: no phase, the floor's loops start where they may.
  for (const std::optional<double>& phase : FloorLoopPhases({}, {kHertz, 10.0}))
    EXPECT_FALSE(phase.has_value());
}

}  // namespace
