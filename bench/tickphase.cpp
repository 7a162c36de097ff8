#include "tickphase.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// x modulo the period, in [0, T).
double Wrap(double x, double periodMs) {
  double r = std::fmod(x, periodMs);
  if (r < 0) r += periodMs;
  return r >= periodMs ? 0 : r;
}

// x modulo the period, in [centre - T/2, centre + T/2).
double Around(double x, double centre, double periodMs) {
  return centre - periodMs / 2 + Wrap(x - (centre - periodMs / 2), periodMs);
}

}  // namespace

TickPhase ReadTickPhase(const std::vector<double>& answerToMoveMs, double periodMs, double catchMs) {
  TickPhase result;
  result.presses = static_cast<int>(answerToMoveMs.size());
  if (answerToMoveMs.empty() || !(periodMs > 0)) return result;
  // The median on the circle: unwrapped around the mean direction, so that
  // values on both sides of a whole period stay together.
  double sine = 0, cosine = 0;
  for (double x : answerToMoveMs) {
    const double angle = 2 * kPi * Wrap(x, periodMs) / periodMs;
    sine += std::sin(angle);
    cosine += std::cos(angle);
  }
  const double centre = Wrap(std::atan2(sine, cosine) / (2 * kPi) * periodMs, periodMs);
  std::vector<double> unwrapped;
  unwrapped.reserve(answerToMoveMs.size());
  for (double x : answerToMoveMs) unwrapped.push_back(Around(x, centre, periodMs));
  std::nth_element(unwrapped.begin(), unwrapped.begin() + static_cast<long>(unwrapped.size() / 2), unwrapped.end());
  result.phaseMs = Wrap(unwrapped[unwrapped.size() / 2], periodMs);

  // Counts the presses against `phase`; `window` is the catch window (0:
  // none). Returns the share of the presses answered before the head's tick
  // (own phase 0 or more) that caught it.
  auto count = [&](double phase, double window, int& early) {
    result.missed = result.late = early = 0;
    result.expectedMs.clear();
    int caught = 0, before = 0;
    for (double x : answerToMoveMs) {
      // This press's own phase: below zero when the peripheral answered
      // after the head's tick, below the catch window when the head's tick
      // came before the move was queued; either way the head's next tick
      // took the move, when it waited (a press of the window may still
      // have caught its tick).
      const double own = Around(x, phase, periodMs);
      const bool waited = x - own > periodMs / 2;
      const bool missed = own < window && waited;
      const double expected = missed ? own + periodMs : own;
      before += own >= 0 ? 1 : 0;
      caught += own >= 0 && !waited ? 1 : 0;
      result.missed += missed ? 1 : 0;
      result.late += x - expected > periodMs / 2 ? 1 : 0;
      early += x - expected < -periodMs / 2 ? 1 : 0;
      result.expectedMs.push_back(expected);
    }
    return before > 0 ? static_cast<double>(caught) / before : 1.0;
  };
  // The catch window holds where the run shows the head's ticks taking
  // moves: a program that moves every press a tick late catches none (but
  // for the odd move of an earlier press that came late), and its presses
  // right after the answer are late like all the others.
  auto countAll = [&](double phase, int& early) {
    if (count(phase, catchMs, early) < kLeastCaughtShare) count(phase, 0, early);
  };
  int early = 0;
  countAll(result.phaseMs, early);
  // No move comes before the head's first tick after the answer: a press
  // that seems to is one that caught a head tick right after the
  // peripheral's, so the phase is just below zero (most presses miss it),
  // not just below a period.
  if (early > 0 && result.phaseMs >= periodMs / 2) {
    result.phaseMs -= periodMs;
    countAll(result.phaseMs, early);
  }
  return result;
}

double LatencyFloorMs(const std::vector<double>& expectedMs, double periodMs) {
  if (expectedMs.empty() || !(periodMs > 0)) return 0;
  // press -> move = u T + e for each press's expected e, u uniform in [0, 1):
  // the x at which one press in a hundred lies above it, found by halving.
  auto above = [&](double x) {
    double share = 0;
    for (double e : expectedMs) share += std::clamp((e + periodMs - x) / periodMs, 0.0, 1.0);
    return share / static_cast<double>(expectedMs.size());
  };
  double low = *std::min_element(expectedMs.begin(), expectedMs.end());
  double high = *std::max_element(expectedMs.begin(), expectedMs.end()) + periodMs;
  for (int i = 0; i < 60; ++i) {
    const double middle = (low + high) / 2;
    (above(middle) > 0.01 ? low : high) = middle;
  }
  return high;
}

double LatencyBudgetMs(double floorMs, double periodMs) { return floorMs + std::max(3.0, 0.75 * periodMs); }
