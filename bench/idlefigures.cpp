/*
 * Turns one measured IdleResult into two table rows: CPU time against the floor's, and wake-ups
 * and system calls per tick against the floor's. Both rows return early with a note and ran still
 * false when there is nothing to compare, which keeps the divisions behind those checks. The
 * program's numbers cover all instances together while the floor's cover one process, so each row
 * scales by the instance count before it takes a ratio.
 */
#include "idlefigures.h"

#include <string>

BenchFigure IdleFigure(const IdleResult& idle, int instances, const std::string& name,
                       const std::string& failure) {
  BenchFigure figure;
  figure.name = name;
  figure.budget = "<= " + FormatDouble(kIdleBudget, 2) + "x floor";
  if (!idle.ok) {
    // The measurement's own error is the more specific one; the caller's failure text stands in
    // when it is empty.
    figure.note = idle.error.empty() ? failure : idle.error;
    return figure;
  }
  // Scales the single floor up to the programs: with 4 instances and a floor of 0.50%, the floor
  // is 2.00%, and programs at 2.40% together read 1.20x.
  const double floor = instances * idle.floorPercent;
  const double ratio = idle.programPercent / floor;
  figure.value = FormatDouble(idle.programPercent, 2) + "%";
  figure.baseline = (instances > 1 ? std::to_string(instances) + " x " : std::string()) + "wake-up floor " +
                    FormatDouble(floor, 2) + "%";
  figure.ratio = FormatDouble(ratio, 2) + "x";
  figure.ran = true;
  figure.pass = ratio <= kIdleBudget;
  std::string windows;
  if (idle.windows > 1) {
    windows = "the median of " + std::to_string(idle.windows) + " windows (ratios";
    // The window ratios are set against one floor, so they are divided here to match the row's
    // ratio: 4.80 for 4 instances prints as 1.20.
    for (double r : idle.windowRatios) windows += " " + FormatDouble(r / instances, 2);
    windows += "); ";
  }
  figure.note = windows + "minidaz meanwhile " + FormatDouble(idle.serverPercent, 2) +
                "%; floor: a process that only sleeps and says hellos: " + idle.floorPattern;
  // Only the note changes: a ratio this low is under the budget, so the figure has already passed.
  if (ratio < kIdleFault)
    figure.note = "below " + FormatDouble(kIdleFault, 2) +
                  "x of its floor: the machine moved the measurement (not counted against the program); " +
                  figure.note;
  return figure;
}

BenchFigure IdleCountsFigure(const IdleResult& idle, int instances, const std::string& name,
                             const std::string& failure) {
  BenchFigure figure;
  figure.name = name;
  figure.budget = "<= " + FormatDouble(kCountsBudget, 2) + "x floor each";
  if (!idle.ok || idle.ticks <= 0) {
    figure.note = idle.error.empty() ? failure : idle.error;
    return figure;
  }
  // A negative count means it was not read; a floor of zero would leave nothing to divide by.
  if (idle.programWakes < 0 || idle.floorWakes <= 0) {
    figure.note = "the threads' wake-ups could not be read from /proc";
    return figure;
  }
  // Per tick of one program's wake pattern.
  auto perTick = [&](int64_t count, int copies) { return static_cast<double>(count) / (idle.ticks * copies); };
  // For 4 programs with 440 wake-ups over 100 ticks this gives 1.10 per tick; a floor with 100
  // wake-ups gives 1.00, so the ratio is 1.10x.
  const double wakes = perTick(idle.programWakes, instances), floorWakes = perTick(idle.floorWakes, 1);
  const double wakeRatio = wakes / floorWakes;
  const bool syscalls = idle.programSyscalls >= 0 && idle.floorSyscalls > 0;
  const double calls = syscalls ? perTick(idle.programSyscalls, instances) : -1;
  const double floorCalls = syscalls ? perTick(idle.floorSyscalls, 1) : -1;
  // Zero when the calls were not counted, so that the verdict below rests on the wake-ups alone.
  const double callRatio = syscalls ? calls / floorCalls : 0;
  figure.value = FormatDouble(wakes, 2) + " wake-ups, " + (syscalls ? FormatDouble(calls, 2) : std::string("-")) +
                 " system calls";
  figure.baseline = "floor " + FormatDouble(floorWakes, 2) + ", " +
                    (syscalls ? FormatDouble(floorCalls, 2) : std::string("-"));
  figure.ratio = FormatDouble(wakeRatio, 2) + "x, " + (syscalls ? FormatDouble(callRatio, 2) + "x" : std::string("-"));
  figure.ran = true;
  figure.pass = wakeRatio <= kCountsBudget && callRatio <= kCountsBudget;
  // The ticks are summed over the windows, so dividing by both the seconds and the windows gives
  // the rate: 9000 ticks in 3 windows of 30 s are 100 a second.
  figure.note = "per tick of each program's threads (" + FormatDouble(idle.ticks / idle.seconds / idle.windows, 0) +
                " a second), counted over " + std::to_string(idle.windows) + (idle.windows == 1 ? " window" : " windows") +
                ": voluntary context switches and system calls (the raw_syscalls:sys_enter trace point) of the "
                "threads that tick, the transport's and the allocator's own threads left out";
  if (!syscalls) {
    // A tick that makes more calls than it needs wakes no more often: such a
    // fault passes this run, and the row must not read as having checked it.
    figure.budget += ", wake-ups only";
    figure.blindTo = "system-call faults";
    figure.note +=
        "; system calls not counted because " +
        (idle.countsUnavailable.empty() ? std::string("a counter could not be read")
                                        : idle.countsUnavailable) +
        ". The wake-ups alone judge the figure, so a fault that adds only system calls (an idle tick "
        "asking every pipe, for one) cannot be seen in this run; bench/README.md says how to allow the "
        "count";
  }
  return figure;
}
