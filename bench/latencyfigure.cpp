#include "latencyfigure.h"

#include <algorithm>
#include <string>

#include "tickphase.h"

BenchFigure LatencyFigure(const LatencyResult& latency, const std::string& name, const std::string& failure) {
  BenchFigure figure;
  const double periodMs = 1000.0 / latency.hertz;
  figure.name = name + ", " + FormatDouble(latency.hertz, 0) + " Hz, p50/p99";
  if (!latency.ok) {
    figure.note = latency.error.empty() ? failure : latency.error;
    return figure;
  }
  // A press waits for the peripheral's next tick (up to one period), then
  // for the head device's first tick after the peripheral queued the move.
  // The run times that tick directly: the head answers a question sent as
  // soon as the peripheral's answer is read at its first tick after it,
  // the tick that publishes the move (it answers before it publishes), so
  // however late either device woke, a healthy move comes right after the
  // head's answer (or a tick before it, where the head's tick fell between
  // the move and the question). The floor is the p99 of presses spread
  // evenly over a tick, each waiting for its own head tick: 0.99 T + phase,
  // rising towards 2 T + phase where more than one in a hundred presses
  // were answered right after the head's tick and waited for its next.
  // Above the floor the tail pays the devices' wake-up delays: three
  // quarters of a period, and twice the p99 delay that a thread of the
  // benchmark sleeping at the devices' rate measured in the same run (on a
  // busy machine tens of milliseconds). A press that waits a whole period more
  // than that (an arrival answered "nothing" until the next tick, a move
  // published a tick after the head's answer, on every press or on some) is
  // the fault this figure guards: more than one in a hundred such presses
  // put the p99 about a period above the floor, outside the budget of three
  // quarters of one, while the floor is 0.99 T + phase; where it has risen
  // towards 2 T + phase they are counted instead, and more than one in twenty
  // fails the figure (kLatePressesShare).
  const double floor = latency.floorMs;
  const double budget = LatencyBudgetMs(floor, periodMs, latency.wakeLateP99Ms);
  figure.budget = "p99 <= " + FormatDouble(budget, 1) + " ms, <= " + FormatDouble(100 * kLatePressesShare, 0) + "% late";
  figure.baseline = "floor: head's tick " + FormatDouble(latency.phaseMs, 1) + " ms after the answer = " +
                    FormatDouble(floor, 1) + " ms";
  figure.value = FormatDouble(latency.p50Ms, 1) + " / " + FormatDouble(latency.p99Ms, 1) + " ms";
  figure.ratio = "p99 " + FormatDouble(latency.p99Ms, 1) + " ms";
  figure.ran = true;
  figure.pass = latency.p99Ms <= budget && latency.missed == 0 &&
                latency.latePresses <= kLatePressesShare * latency.presses;
  const double lateShare = latency.presses > 0 ? 100.0 * latency.latePresses / latency.presses : 0;
  figure.value += ", " + FormatDouble(lateShare, 1) + "% a tick late";
  figure.note = std::to_string(latency.presses) +
                " presses on one kept socket; press -> peripheral's answer p50/p99 " +
                FormatDouble(latency.answerP50Ms, 1) + " / " + FormatDouble(latency.answerP99Ms, 1) +
                " ms (0.99 T = " + FormatDouble(0.99 * periodMs, 1) +
                " ms; a thread of the benchmark sleeping at this rate woke p50/p99 " +
                FormatDouble(latency.wakeLateP50Ms, 2) + " / " + FormatDouble(latency.wakeLateP99Ms, 2) +
                " ms late); head's tick: its answer to a question sent when the peripheral's answer was read "
                "(circular median after the answer), the move " +
                FormatDouble(latency.publishMs, 2) + " ms after it through the server; " +
                std::to_string(latency.latePresses) + " presses moved a whole period or more after the head's tick";
  figure.note += "; budget: floor + " + FormatDouble(std::max(3.0, 0.75 * periodMs), 1) + " ms + 2 x " +
                 FormatDouble(latency.wakeLateP99Ms, 1) + " ms of the machine's wake-up delay";
  // Where the machine's wake-ups come later than a period, a press a tick
  // late hides in the p99: only the count of late presses can tell it.
  if (latency.wakeLateP99Ms > periodMs)
    figure.note += " (above a period: the p99 cannot see a tick's fault on this machine now, the late count can)";
  if (latency.missed > 0) {
    figure.note += "; " + std::to_string(latency.missed) + " moved nothing within 2 s (press";
    for (int press : latency.missedPresses) figure.note += " #" + std::to_string(press);
    figure.note += ")";
  }
  return figure;
}
