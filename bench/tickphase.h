#pragma once

// Where the head device's tick falls after the peripheral device's, read
// from the presses of one run, and the p99 of press -> head move that a
// healthy program cannot beat given that.
//
// Each press is answered at the peripheral's tick and moves the head at the
// head's first tick after the answer. Taken modulo one period, a press's
// time from the answer to the move is the phase between the two ticks plus
// how late the two woke against each other; the whole periods it waited
// beyond that are what a fault adds (a move drained a tick later shifts
// every press by exactly one period, which the modulo leaves alone).
#include <vector>

struct TickPhase {
  int presses = 0;
  // The head's tick after the peripheral's answer: the circular median of
  // the answer -> move times modulo the period, in [0, T); just below zero
  // when the head's tick falls right before the answer, so that most
  // presses miss it and some catch it.
  double phaseMs = 0;
  // Presses answered after the head's tick had passed (the peripheral woke
  // later than the head by more than the phase): their move came at the
  // head's next tick, within a period of the answer.
  int missed = 0;
  // Presses whose move came a whole period or more later than the phase and
  // the two ticks' wake-ups explain. Information only: the program's own
  // path from an answer to a published move takes one or two of the head's
  // ticks, depending on where the press fell, so a healthy run counts many.
  int late = 0;
  double MissedShare() const { return presses > 0 ? static_cast<double>(missed) / presses : 0; }
  double LateShare() const { return presses > 0 ? static_cast<double>(late) / presses : 0; }
};

// From each press's answer -> move time in ms (a move seen before the
// answer is read may be negative); periodMs > 0.
TickPhase ReadTickPhase(const std::vector<double>& answerToMoveMs, double periodMs);

// The p99 of press -> move for presses landing anywhere in a tick: the wait
// for the peripheral's tick (up to one period), then the phase; a share
// `missedShare` of them waits one period more. With none missed it is
// 0.99 T + phase; once more than one in a hundred miss, the p99 falls among
// them and rises towards 2 T + phase.
double LatencyFloorMs(double phaseMs, double periodMs, double missedShare);

// The budget of that p99: the floor and three quarters of a period (at
// least 3 ms) for the devices' wake-up delays. A press that waits a whole
// period more than the floor allows lands outside it.
double LatencyBudgetMs(double floorMs, double periodMs);
