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
// woken late by an exponential delay, and queues the move `queued` after the
// answer; the head reads at `phase` after the peripheral's tick, woken late
// the same way, and moves at the first read after the move was queued.
// `ticksLate` whole periods more model a move published late; `everyOther`
// puts them on every other press only.
Presses Simulate(double phase, double period, double meanLate, int ticksLate, bool everyOther = false,
                 int count = 3000, double queued = 0, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> within(0, 1);
  std::exponential_distribution<double> late(1 / meanLate);
  Presses presses;
  for (int i = 0; i < count; ++i) {
    const double answerLate = late(random), headLate = late(random);
    double move = phase + headLate - answerLate;
    if (move < queued) {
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
  return LatencyBudgetMs(LatencyFloorMs(tick.expectedMs, period), period);
}

struct PhaseCase {
  std::string name;
  double period, phase, meanLate;
  double queued = 0;  // the move queued this long after the answer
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
  const Presses healthy = Simulate(c.phase, c.period, c.meanLate, 0, false, 3000, c.queued);
  const Presses faulty = Simulate(c.phase, c.period, c.meanLate, 1, false, 3000, c.queued);

  const TickPhase tick = ReadTickPhase(healthy.answerToMove, c.period);
  EXPECT_LT(CircularDistance(tick.phaseMs, c.phase, c.period), 2 * c.meanLate);
  EXPECT_NEAR(tick.missed, healthy.missed, 0.02 * healthy.latency.size());
  EXPECT_EQ(tick.late, 0);
  EXPECT_LE(P99(healthy.latency), Budget(healthy, c.period));

  // Every press late: the presses that waited inside the catch window are
  // late too, and only those answered after the head's tick stay missed.
  const TickPhase late = ReadTickPhase(faulty.answerToMove, c.period);
  EXPECT_NEAR(late.phaseMs, tick.phaseMs, 1e-9);
  if (c.queued == 0) {
    EXPECT_EQ(late.missed, tick.missed);
  }
  EXPECT_LE(late.missed, tick.missed);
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
                      // The head's tick right after the answer, before the
                      // move was queued: most presses wait for the next one
                      // and some catch it (where none do, every move looks
                      // a tick late, as in a program that moves them so).
                      PhaseCase{"At120HzBeforeTheMoveIsQueued", 1000.0 / 120, 0.3, 0.3, 0.6},
                      PhaseCase{"At120HzAtTheEdgeOfTheCatchWindow", 1000.0 / 120, 0.9, 0.2, 0.9},
                      PhaseCase{"At30HzRightAfter", 1000.0 / 30, 0.2, 0.4},
                      PhaseCase{"At30HzMidPeriod", 1000.0 / 30, 16.4, 0.4}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return info.param.name; });

// Every other press a tick late is told apart from the misses that wake-up
// delays cause. (Inside the catch window it is not: there a press that
// waited a period counts as missed while other presses catch their ticks.)
TEST(TickPhase, CountsPressesMovedATickLateApartFromMisses) {
  const double period = 1000.0 / 120;
  const Presses presses = Simulate(4.0, period, 0.4, 1, true);
  const TickPhase tick = ReadTickPhase(presses.answerToMove, period);
  EXPECT_EQ(tick.late, tick.presses / 2);
  EXPECT_NEAR(tick.missed, presses.missed, 0.02 * presses.latency.size());
}

// A program that moves every press a tick late, its phase inside the catch
// window: the odd move of an earlier press seen right after an answer (one
// in a hundred) does not open the window for the others.
TEST(TickPhase, EveryPressATickLateInsideTheCatchWindowIsLate) {
  const double period = 1000.0 / 120;
  Presses faulty = Simulate(0.8, period, 0.4, 1);
  for (size_t i = 0; i < faulty.answerToMove.size(); i += 100) faulty.answerToMove[i] = 0.5;
  const TickPhase tick = ReadTickPhase(faulty.answerToMove, period, 2.5);
  EXPECT_GE(tick.late, tick.presses * 98 / 100);
  EXPECT_GT(P99(faulty.latency), LatencyBudgetMs(LatencyFloorMs(tick.expectedMs, period), period) + 0.2 * period);
}

// The phase can change within a run (a device's tick that woke more than a
// period late starts its schedule again from then): here a quarter of the
// presses come after the head's tick moved to right after the answer, where
// they wait for its next one. They count as missed, not late, and a move a
// tick late still fails.
TEST(TickPhase, APhaseThatMovesWithinTheRunIsFollowed) {
  const double period = 1000.0 / 120;
  auto run = [&](int ticksLate) {
    Presses first = Simulate(2.6, period, 0.3, ticksLate, false, 2250, 0.6, 7);
    const Presses second = Simulate(0.3, period, 0.1, ticksLate, false, 750, 0.6, 8);
    first.latency.insert(first.latency.end(), second.latency.begin(), second.latency.end());
    first.answerToMove.insert(first.answerToMove.end(), second.answerToMove.begin(), second.answerToMove.end());
    first.missed += second.missed;
    return first;
  };
  const Presses healthy = run(0), faulty = run(1);
  const TickPhase tick = ReadTickPhase(healthy.answerToMove, period);
  EXPECT_NEAR(tick.phaseMs, 2.6, 0.5);
  EXPECT_NEAR(tick.missed, healthy.missed, 0.02 * healthy.latency.size());
  EXPECT_GT(tick.missed, 700);
  EXPECT_EQ(tick.late, 0);
  EXPECT_LE(P99(healthy.latency), Budget(healthy, period));
  EXPECT_GT(P99(faulty.latency), Budget(faulty, period) + 0.2 * period);
}

// The floor is the p99 of presses spread evenly over a tick, a share of
// which waits one period more, with no wake-up delay at all; with two phases
// in one run, the p99 of both together.
TEST(TickPhase, FloorIsThePercentileOfEvenlySpreadPresses) {
  const double period = 10;
  struct Case {
    double phase, share, secondPhase, secondShare;
  };
  for (const Case& c : {Case{2, 0, 2, 0}, Case{2, 0.005, 2, 0}, Case{2, 0.01, 2, 0}, Case{2, 0.03, 2, 0},
                        Case{2, 0.2, 2, 0}, Case{2, 1.0, 2, 0}, Case{2, 0, 7, 0.25}, Case{2, 0.01, 0.5, 0.5}}) {
    std::vector<double> latency, expected;
    const int count = 100000;
    for (int i = 0; i < count; ++i) {
      const double waited = period * (i + 0.5) / count;
      // The second phase and the missed presses, each spread evenly over
      // the tick.
      const bool second = std::floor((i + 1) * c.secondShare) > std::floor(i * c.secondShare);
      const bool missed = std::floor((i + 1) * c.share) > std::floor(i * c.share);
      expected.push_back((second ? c.secondPhase : c.phase) + (missed ? period : 0));
      latency.push_back(waited + expected.back());
    }
    EXPECT_NEAR(LatencyFloorMs(expected, period), P99(latency), 0.05)
        << "phase " << c.phase << ", missed share " << c.share << ", second phase " << c.secondPhase;
  }
}

}  // namespace
