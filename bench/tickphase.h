#pragma once

// Where the head device's tick falls after the peripheral device's, read
// from the presses of one run, and the p99 of press -> head move that a
// healthy program cannot beat given that.
//
// Each press is answered at the peripheral's tick; the peripheral queues
// the move at the end of that tick, after the answer has gone out, and the
// head publishes it at its first tick after that. The benchmark times the
// head's ticks directly: as soon as it reads the peripheral's answer it asks
// the head device a question of its own, which the head answers at its
// first tick after the question came, the same tick that publishes a move
// queued before it (the head answers its requests before it publishes). A
// move that comes a whole period or more after the head answered was
// published late by the program, wherever the two ticks fell and however
// late either woke: the machine's wake-up delays move the head's answer
// and the move alike.
#include <vector>

struct TickPhase {
  int presses = 0;
  // The head's tick after the peripheral's answer: the circular median of
  // the answer -> head's answer times modulo the period, in [0, T).
  double phaseMs = 0;
  // The median time from the head's answer to the move, modulo the period
  // (around zero): the move's way through the server, which the answer
  // does not take.
  double publishMs = 0;
  // Presses whose move came a whole period or more after the head's tick
  // that answered the question: what a fault adds.
  int late = 0;
  // Each press's own answer -> move time with the whole periods a fault
  // adds left out: what LatencyFloorMs spreads over a tick.
  std::vector<double> expectedMs;
};

// From each press's answer -> move and answer -> head's answer times in ms
// (one each per press, in the same order; a move seen before the answer was
// read may be negative); periodMs > 0.
TickPhase ReadTickPhase(const std::vector<double>& answerToMoveMs, const std::vector<double>& answerToHeadMs,
                        double periodMs);

// The p99 of press -> move for presses landing anywhere in a tick: the wait
// for the peripheral's tick (up to one period), then each press's expected
// answer -> move time. With one phase it is 0.99 T + phase; where more than
// one press in a hundred waited for the head's next tick (the peripheral
// answered right after the head's tick), the p99 falls among them and rises
// towards 2 T + phase.
double LatencyFloorMs(const std::vector<double>& expectedMs, double periodMs);

// The budget of that p99: the floor, three quarters of a period (at least
// 3 ms) for the devices' usual wake-up delays, and twice the p99 of the
// wake-up delay the run measured of the machine (a thread sleeping at the
// devices' rate meanwhile): a press waits for two devices' wake-ups, the
// peripheral's and the head's, and on a busy machine either may come tens of
// milliseconds late. A press that waits a whole period more than the floor
// allows lands outside it, as soon as more than one in a hundred do, where
// the floor is 0.99 T + phase and the machine wakes threads within a few
// milliseconds; where it does not, the p99 cannot see a tick and the count
// of late presses (below) is what tells a fault.
double LatencyBudgetMs(double floorMs, double periodMs, double wakeLateP99Ms);

// The presses that may come late in a healthy run: a move can be counted
// late where the peripheral was held up between its answer and the end of
// its tick while the head's tick came in between, or where the server held
// a move up for half a period. Where the floor has risen towards 2 T + phase
// (many presses waited for the head's next tick), a fault that moves some
// presses a tick late stays within the p99's budget; counted here it does
// not, down to one press in ten: the question goes to the head only after
// the answer is read, so of the presses whose head tick came between the
// move and the question (which publish the move a tick before the head's
// answer and hide a tick of fault) there are at most a quarter.
constexpr double kLatePressesShare = 0.05;

// The figure's verdict on the presses of one run: the p99 within the budget
// of the floor and at most kLatePressesShare of the presses late.
bool LatencyWithinBudget(double p99Ms, const TickPhase& tick, double periodMs, double wakeLateP99Ms);
