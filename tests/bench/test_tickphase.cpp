// The key-input latency figure's floor: the phase between the two devices'
// ticks read from the presses, the presses that missed the head's tick, and
// a budget that a healthy program meets at any phase while a move a tick
// late fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tickphase.h"

namespace {

struct Presses {
  std::vector<double> latency;       // press -> move
  std::vector<double> answerToMove;  // answer -> move
  int missed = 0;                    // answered after the head's tick
};

// Presses at random moments of a tick. The peripheral answers at its tick,
// woken late by an exponential delay; the head reads at `phase` after the
// peripheral's tick, woken late the same way, and moves at the first read
// after the answer. `ticksLate` whole periods more model a move published
// late; `everyOther` puts them on every other press only.
Presses Simulate(double phase, double period, double meanLate, int ticksLate, bool everyOther = false,
                 int count = 3000) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> within(0, 1);
  std::exponential_distribution<double> late(1 / meanLate);
  Presses presses;
  for (int i = 0; i < count; ++i) {
    const double answerLate = late(random), headLate = late(random);
    double move = phase + headLate - answerLate;
    if (move < 0) {
      move += period;
      ++presses.missed;
    }
    if (!everyOther || i % 2 == 0) move += ticksLate * period;
    presses.answerToMove.push_back(move);
    presses.latency.push_back(within(random) * period + answerLate + move);
  }
  return presses;
}

double P99(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(std::ceil(0.99 * static_cast<double>(samples.size()))) - 1];
}

double CircularDistance(double a, double b, double period) {
  const double d = std::fabs(std::fmod(a - b, period));
  return std::min(d, period - d);
}

double Budget(const Presses& presses, double period) {
  const TickPhase tick = ReadTickPhase(presses.answerToMove, period);
  return LatencyBudgetMs(LatencyFloorMs(tick.phaseMs, period, tick.MissedShare()), period);
}

struct PhaseCase {
  std::string name;
  double period, phase, meanLate;
};

void PrintTo(const PhaseCase& c, std::ostream* out) { *out << c.name; }

class TickPhaseByPhase : public ::testing::TestWithParam<PhaseCase> {};

// Anywhere in the period, with wake-up delays that make some presses or
// most of them miss the head's tick: the phase is read back, the misses are
// counted as such, a healthy program is within the budget and the same
// program moving every press a tick late is not, by about a quarter period
// (many presses, so that the tail's sampling noise stays out of it).
TEST_P(TickPhaseByPhase, HealthyPassesAndATickLateFails) {
  const PhaseCase& c = GetParam();
  const Presses healthy = Simulate(c.phase, c.period, c.meanLate, 0);
  const Presses faulty = Simulate(c.phase, c.period, c.meanLate, 1);

  const TickPhase tick = ReadTickPhase(healthy.answerToMove, c.period);
  EXPECT_LT(CircularDistance(tick.phaseMs, c.phase, c.period), 2 * c.meanLate);
  EXPECT_NEAR(tick.missed, healthy.missed, 0.02 * healthy.latency.size());
  EXPECT_EQ(tick.late, 0);
  EXPECT_LE(P99(healthy.latency), Budget(healthy, c.period));

  const TickPhase late = ReadTickPhase(faulty.answerToMove, c.period);
  EXPECT_NEAR(late.phaseMs, tick.phaseMs, 1e-9);
  EXPECT_EQ(late.missed, tick.missed);
  EXPECT_EQ(late.late, late.presses);
  EXPECT_GT(P99(faulty.latency), Budget(faulty, c.period) + 0.2 * c.period);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, TickPhaseByPhase,
    ::testing::Values(PhaseCase{"At120HzRightAfter", 1000.0 / 120, 0.05, 0.4},
                      PhaseCase{"At120HzOneMillisecond", 1000.0 / 120, 1.1, 0.4},
                      PhaseCase{"At120HzMidPeriod", 1000.0 / 120, 4.0, 0.4},
                      PhaseCase{"At120HzRightBefore", 1000.0 / 120, 8.2, 0.4},
                      PhaseCase{"At120HzSlowWakeUps", 1000.0 / 120, 1.1, 0.7},
                      PhaseCase{"At30HzRightAfter", 1000.0 / 30, 0.2, 0.4},
                      PhaseCase{"At30HzMidPeriod", 1000.0 / 30, 16.4, 0.4}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return info.param.name; });

// Every other press a tick late is told apart from the misses that wake-up
// delays cause.
TEST(TickPhase, CountsPressesMovedATickLateApartFromMisses) {
  const double period = 1000.0 / 120;
  const Presses presses = Simulate(1.1, period, 0.4, 1, true);
  const TickPhase tick = ReadTickPhase(presses.answerToMove, period);
  EXPECT_EQ(tick.late, tick.presses / 2);
  EXPECT_NEAR(tick.missed, presses.missed, 0.02 * presses.latency.size());
}

// The floor is the p99 of presses spread evenly over a tick, a share of
// which waits one period more, with no wake-up delay at all.
TEST(TickPhase, FloorIsThePercentileOfEvenlySpreadPresses) {
  const double period = 10, phase = 2;
  for (double share : {0.0, 0.005, 0.01, 0.03, 0.2, 1.0}) {
    std::vector<double> latency;
    const int count = 100000;
    for (int i = 0; i < count; ++i) {
      const double waited = period * (i + 0.5) / count;
      // That share of the presses missed, spread evenly over the tick.
      const bool missed = std::floor((i + 1) * share) > std::floor(i * share);
      latency.push_back(waited + phase + (missed ? period : 0));
    }
    EXPECT_NEAR(LatencyFloorMs(phase, period, share), P99(latency), 0.05) << "missed share " << share;
  }
}

}  // namespace
