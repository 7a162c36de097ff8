#pragma once

// Figure 3's (and 7's) key input -> head pose row of the benchmark table:
// the p99 within the budget that the presses' own head ticks and the
// machine's measured wake-up delay allow, and at most one press in twenty a
// tick late. A plain function of a measured LatencyResult, so that recorded
// runs of healthy and faulty builds check its verdict.
#include <string>

#include "benchtable.h"
#include "programbench.h"

BenchFigure LatencyFigure(const LatencyResult& latency, const std::string& name, const std::string& failure);
