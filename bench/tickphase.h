#pragma once

// Where the head device's tick falls after the peripheral device's, read
// from the presses of one run, and the p99 of press -> head move that a
// healthy program cannot beat given that.
//
// Each press is answered at the peripheral's tick; the peripheral queues
// the move at the end of that tick, after the answer has gone out, and the
// head takes it at its first tick after that. Taken modulo one period, a
// press's time from the answer to the move is the phase between the two
// ticks plus how late the two woke against each other; the whole periods
// it waited beyond that are what a fault adds (a move drained a tick later
// shifts every press by exactly one period, which the modulo leaves alone).
#include <vector>

struct TickPhase {
  int presses = 0;
  // The head's tick after the peripheral's answer: the circular median of
  // the answer -> move times modulo the period, in [0, T); just below zero
  // when the head's tick falls right before the answer, so that most
  // presses miss it and some catch it.
  double phaseMs = 0;
  // Presses whose move waited for the head's next tick, within a period of
  // the answer, because the head's tick came before the move was queued:
  // answered after that tick (the peripheral woke later than the head by
  // more than the phase), or right before it (the head's tick came less
  // than the catch window after the answer; see ReadTickPhase).
  int missed = 0;
  // Presses whose move came a whole period or more later than the phase and
  // the two ticks' wake-ups explain: what a fault adds.
  int late = 0;
  // Each press's own answer -> move time with the misses in and the whole
  // periods a fault adds left out: what LatencyFloorMs spreads over a tick.
  std::vector<double> expectedMs;
};

// How soon after the answer (as the benchmark reads it) a head tick can take
// the press's move: the peripheral queues it after answering, and the move
// is read from the head's publication. A head tick that comes sooner takes
// the move at the next one, a period later; in runs where the phase fell
// there, nearly every press did. A press that waited reads the next tick,
// which may have woken late: the benchmark widens the window by how late the
// machine woke in the same run (p99).
constexpr double kCatchWindowMs = 1.0;
constexpr double kLeastCaughtShare = 0.05;

// From each press's answer -> move time in ms (a move seen before the
// answer is read may be negative); periodMs > 0. A press whose move came
// within catchMs after the answer, modulo a period, and yet waited a period
// counts as missed, not late, unless fewer than kLeastCaughtShare of the
// presses answered before the head's tick caught it (then every move came a
// tick late; a fault run counted about one in a hundred that seemed to,
// moves of the press before).
TickPhase ReadTickPhase(const std::vector<double>& answerToMoveMs, double periodMs,
                        double catchMs = kCatchWindowMs);

// The p99 of press -> move for presses landing anywhere in a tick: the wait
// for the peripheral's tick (up to one period), then each press's expected
// answer -> move time. With one phase and none missed it is 0.99 T + phase;
// once more than one in a hundred miss, the p99 falls among them and rises
// towards 2 T + phase.
double LatencyFloorMs(const std::vector<double>& expectedMs, double periodMs);

// The budget of that p99: the floor and three quarters of a period (at
// least 3 ms) for the devices' wake-up delays. A press that waits a whole
// period more than the floor allows lands outside it.
double LatencyBudgetMs(double floorMs, double periodMs);
