#pragma once

// Figure 4's and 7's idle rows of the benchmark table: the program's CPU
// against its wake-up floor, and what an idle tick does, counted, against
// the floor's loops. The verdicts are plain functions of a measured
// IdleResult, so that recorded runs of healthy and faulty builds check them.
#include <string>

#include "benchtable.h"
#include "programbench.h"

// Program / wake-up floor. The floor's threads wake where the program's
// threads of the same rates do (read from /proc before each window): threads
// that wake together cost less than the same threads spread over a period,
// and a floor spread evenly cost more than a program whose devices tick in a
// cluster. On a machine at load 40 to 47 (the benchmark at nice -20) the
// median of a healthy build's windows read 0.97x to 1.03x, single windows
// 0.82x to 1.10x; a build whose idle ticks poll every pipe read 1.14x
// (windows 1.11x to 1.63x): too near the healthy spread to fail it without
// failing healthy runs. The messaging tests catch that one (a sleeping tick
// must wait on its idle pipes); the counted row below catches it now. The
// ratio moves with the machine: a wake-up is cheap on a quiet machine, so
// the tick's own work weighs more there. At load 3 to 38, with the floor
// taking only the phases the program's threads share, healthy medians read
// 1.12x to 1.49x (1.13x to 1.39x quiet with the earlier floor): the budget
// stands clear of them and catches a tick that costs three fifths more than
// its floor; the faults that figure 4 names fail its counted row.
inline constexpr double kIdleBudget = 1.6;
// A program cannot do less than its floor, but on a busy machine the two
// sides' wake-ups cost what the other processes leave them, window by
// window: a ratio below this one is noted as a measurement off by the
// machine, not counted against the program.
inline constexpr double kIdleFault = 0.95;

// What an idle tick does, counted: the wake-ups and system calls of the
// program's ticking threads per tick of its wake pattern against the
// floor's loops, which wake once per tick and make the calls a tick needs
// (the sleep on a quiet descriptor, the hellos). Counts do not move with
// the machine's load as CPU time does: at load 7 to 27 on 8 cores a healthy
// build read 1.00x of the floor's wake-ups and 1.04x to 1.12x of its system
// calls. A tick that asks every pipe instead of its arrival watch
// (ZQ_BENCH_FAULT=poll-pipes) read 3.7x the system calls; a second wake-up
// each period (two-wakes) 1.8x the wake-ups and 1.7x the calls.
inline constexpr double kCountsBudget = 1.4;

// The CPU of `instances` programs together against as many floors.
BenchFigure IdleFigure(const IdleResult& idle, int instances, const std::string& name,
                       const std::string& failure);

// The wake-ups and system calls per tick of one program's wake pattern
// (all `instances` together, divided among them) against the floor's. Where
// the system calls could not be counted the wake-ups alone judge the row:
// its budget, verdict and note say so, and the note says why and that a
// fault adding only system calls goes unseen.
BenchFigure IdleCountsFigure(const IdleResult& idle, int instances, const std::string& name,
                             const std::string& failure);
