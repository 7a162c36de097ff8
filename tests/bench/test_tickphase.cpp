// The key-input latency figure's floor: the head's tick timed by its answer
// to a question sent with each press's answer, the presses a program moved
// late told from those the machine's wake-ups moved, and a budget that a
// healthy program meets at any phase while a move a tick late fails it, on
// every press or on every other one.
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
  std::vector<double> answerToHead;  // answer -> the head's answer
  double wakeLateP99 = 0;            // a thread sleeping at the devices' rate: p99 of its wake-up delay
};

struct Model {
  double period = 1000.0 / 120;
  double phase = 4.0;     // the head's tick after the peripheral's answer, before wake-up delays
  double meanLate = 0.4;  // each tick's wake-up delay, exponential
  // A busy machine: on this share of the wake-ups the delay is longer by up
  // to tailMs (uniform).
  double tailShare = 0, tailMs = 0;
  // The benchmark's own thread wakes late as well to read the answer (by
  // the same delays): the move, if it came meanwhile, is read at once.
  bool benchLate = false;
  int ticksLate = 0;  // whole periods a faulty program adds to a move
  int lateEvery = 1;  // ... on every n-th press
  // The move is queued this long after the answer is read (it may be
  // before: the answer goes out first, then the peripheral ends its tick);
  // on `heldShare` of the presses the peripheral is held up after its answer
  // and queues it up to `heldMs` later.
  double queued = -0.05;
  double heldShare = 0, heldMs = 0;
  double questionMs = 0.15;  // the question reaches the head this long after the answer is read
  double replyMs = 0.1;      // the head's answer reaches the benchmark this long after its tick
  double publishMs = 0.3;    // the move reaches the benchmark through the server this long after its tick
  int count = 3000;
  unsigned seed = 7;
};

// Presses at random moments of a tick. The peripheral answers at its tick,
// woken late by an exponential delay; the head ticks every period from
// `phase` after the peripheral's tick, each tick woken late the same way. A
// tick answers the question when it came before it and publishes the move
// when it was queued before it.
Presses Simulate(const Model& m) {
  std::mt19937 random(m.seed);
  std::uniform_real_distribution<double> within(0, 1);
  std::exponential_distribution<double> exponential(1 / m.meanLate);
  auto late = [&](std::mt19937& r) {
    double delay = exponential(r);
    if (m.tailShare > 0 && within(r) < m.tailShare) delay += within(r) * m.tailMs;
    return delay;
  };
  Presses presses;
  for (int i = 0; i < m.count; ++i) {
    const double answerLate = late(random);
    const double read = m.benchLate ? late(random) : 0;
    double queued = m.queued;
    if (within(random) < m.heldShare) queued += within(random) * m.heldMs;
    // The head's ticks from a period before the answer, until one took the move
    // and one the question.
    double move = -1, head = -1;
    // The head's ticks keep their schedule however late the peripheral woke.
    const int first = static_cast<int>(std::floor((answerLate - m.phase) / m.period)) - 1;
    for (int k = first; move < 0 || head < 0; ++k) {
      const double tick = m.phase + k * m.period + late(random) - answerLate;
      if (move < 0 && tick >= queued) move = tick + m.publishMs;
      if (head < 0 && tick >= read + m.questionMs) head = tick + m.replyMs;
    }
    // Times from the moment the answer was read.
    move = std::max(move, read) - read;
    head -= read;
    if (i % m.lateEvery == 0) move += m.ticksLate * m.period;
    presses.answerToMove.push_back(move);
    presses.answerToHead.push_back(head);
    presses.latency.push_back(within(random) * m.period + answerLate + read + move);
  }
  // The benchmark's own thread, sleeping at the devices' rate meanwhile.
  std::vector<double> probe;
  for (int i = 0; i < m.count; ++i) probe.push_back(late(random));
  std::sort(probe.begin(), probe.end());
  presses.wakeLateP99 = probe[static_cast<size_t>(0.99 * static_cast<double>(probe.size()))];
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

// The figure's verdict on a run's presses.
bool Passes(const Presses& presses, double period) {
  const TickPhase tick = ReadTickPhase(presses.answerToMove, presses.answerToHead, period);
  return LatencyWithinBudget(P99(presses.latency), tick, period, presses.wakeLateP99);
}

struct PhaseCase {
  std::string name;
  Model model;
};

void PrintTo(const PhaseCase& c, std::ostream* out) { *out << c.name; }

Model At(double hertz, double phase, double meanLate = 0.4) {
  Model m;
  m.period = 1000.0 / hertz;
  m.phase = phase;
  m.meanLate = meanLate;
  return m;
}

// A machine at a load of 15 to 30 on 8 cores: wake-ups a millisecond or two
// late, three in a hundred up to tailMs later.
Model Busy(double hertz, double phase, double tailMs) {
  Model m = At(hertz, phase, 1.5);
  m.tailShare = 0.03;
  m.tailMs = tailMs;
  m.benchLate = true;
  return m;
}

class TickPhaseByPhase : public ::testing::TestWithParam<PhaseCase> {};

// Anywhere in the period, with wake-up delays that make some presses or
// most of them wait for the head's next tick: the phase is read back, a
// healthy program is within the budget and counts few presses late, and the
// same program moving every press a tick late, every other press or every
// tenth fails it (many presses, so that the tail's sampling noise stays out
// of it).
TEST_P(TickPhaseByPhase, HealthyPassesAndATickLateFailsOnEveryPressOrSome) {
  Model m = GetParam().model;
  const Presses healthy = Simulate(m);
  const TickPhase tick = ReadTickPhase(healthy.answerToMove, healthy.answerToHead, m.period);
  EXPECT_LT(CircularDistance(tick.phaseMs, m.phase, m.period), 3 * m.meanLate);
  EXPECT_LE(tick.late, kLatePressesShare / 2 * tick.presses);
  EXPECT_TRUE(Passes(healthy, m.period));

  m.ticksLate = 1;
  for (int every : {1, 2, 10}) {
    m.lateEvery = every;
    const Presses faulty = Simulate(m);
    const TickPhase late = ReadTickPhase(faulty.answerToMove, faulty.answerToHead, m.period);
    // The presses the fault moved are counted, but for those whose head
    // tick came between the move and the question.
    EXPECT_GE(late.late, late.presses * 6 / 10 / every) << "every " << every;
    EXPECT_LE(late.late, late.presses / every + 1) << "every " << every;
    EXPECT_FALSE(Passes(faulty, m.period)) << "every " << every;
  }
}

std::vector<PhaseCase> Phases() {
  std::vector<PhaseCase> cases;
  // Every phase of a 120 Hz tick in steps of a tenth of a millisecond
  // around the answer (where the head's tick and the move race), then of
  // half a millisecond; a 30 Hz tick at its ends and middle.
  for (int tenth = 0; tenth <= 20; ++tenth) {
    cases.push_back({"At120HzPhase0_" + std::to_string(tenth * 10) + "ms", At(120, tenth * 0.1)});
  }
  for (int half = 5; half <= 16; ++half) {
    cases.push_back({"At120HzPhase" + std::to_string(half / 2) + "_" + std::to_string(half % 2 * 50) + "ms",
                     At(120, half * 0.5)});
  }
  cases.push_back({"At120HzRightBeforeTheAnswer", At(120, 8.2)});
  cases.push_back({"At120HzSlowWakeUps", At(120, 1.1, 0.7)});
  Model held = At(120, 0.3);
  held.heldShare = 0.02;
  held.heldMs = 2;
  cases.push_back({"At120HzPeripheralHeldUpAfterItsAnswer", held});
  Model slowServer = At(120, 2.0);
  slowServer.publishMs = 3.5;
  cases.push_back({"At120HzSlowWayThroughTheServer", slowServer});
  cases.push_back({"At30HzRightAfter", At(30, 0.2)});
  cases.push_back({"At30HzMidPeriod", At(30, 16.4)});
  cases.push_back({"At30HzRightBefore", At(30, 33.0)});
  // A busy machine, whose wake-ups the benchmark's own sleeping thread
  // measures: the p99 pays them, the late presses do not.
  cases.push_back({"At120HzBusyMachine", Busy(120, 2.0, 40)});
  cases.push_back({"At120HzBusyMachineRightBeforeTheAnswer", Busy(120, 8.0, 60)});
  cases.push_back({"At30HzBusyMachine", Busy(30, 10.0, 60)});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Phases, TickPhaseByPhase, ::testing::ValuesIn(Phases()),
                         [](const ::testing::TestParamInfo<PhaseCase>& info) { return info.param.name; });

// The phase can change within a run (a device's tick that woke more than a
// period late starts its schedule again from then): here a quarter of the
// presses come after the head's tick moved to right before the answer,
// where they wait for its next one. Each press is held to its own head
// tick, so a healthy run passes and a move a tick late on every other press
// still fails.
TEST(TickPhase, APhaseThatMovesWithinTheRunIsFollowed) {
  auto run = [](int ticksLate) {
    Model first = At(120, 2.6, 0.3), second = At(120, 8.1, 0.1);
    first.count = 2250;
    second.count = 750;
    second.seed = 8;
    first.ticksLate = second.ticksLate = ticksLate;
    first.lateEvery = second.lateEvery = 2;
    Presses presses = Simulate(first);
    const Presses more = Simulate(second);
    presses.latency.insert(presses.latency.end(), more.latency.begin(), more.latency.end());
    presses.answerToMove.insert(presses.answerToMove.end(), more.answerToMove.begin(), more.answerToMove.end());
    presses.answerToHead.insert(presses.answerToHead.end(), more.answerToHead.begin(), more.answerToHead.end());
    return presses;
  };
  const double period = 1000.0 / 120;
  const Presses healthy = run(0), faulty = run(1);
  const TickPhase tick = ReadTickPhase(healthy.answerToMove, healthy.answerToHead, period);
  EXPECT_NEAR(tick.phaseMs, 2.6, 0.5);
  EXPECT_EQ(tick.late, 0);
  EXPECT_TRUE(Passes(healthy, period));
  EXPECT_FALSE(Passes(faulty, period));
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
