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

TickPhase ReadTickPhase(const std::vector<double>& answerToMoveMs, double periodMs) {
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

  auto count = [&](double phase, int& missed, int& late, int& early) {
    missed = late = early = 0;
    for (double x : answerToMoveMs) {
      // This press's own phase: below zero when the peripheral answered
      // after the head's tick, whose next tick then took the move.
      const double own = Around(x, phase, periodMs);
      const double expected = own < 0 ? own + periodMs : own;
      missed += own < 0 ? 1 : 0;
      late += x - expected > periodMs / 2 ? 1 : 0;
      early += x - expected < -periodMs / 2 ? 1 : 0;
    }
  };
  int early = 0;
  count(result.phaseMs, result.missed, result.late, early);
  // No move comes before the head's first tick after the answer: a press
  // that seems to is one that caught a head tick right after the
  // peripheral's, so the phase is just below zero (most presses miss it),
  // not just below a period.
  if (early > 0 && result.phaseMs >= periodMs / 2) {
    result.phaseMs -= periodMs;
    count(result.phaseMs, result.missed, result.late, early);
  }
  return result;
}

double LatencyFloorMs(double phaseMs, double periodMs, double missedShare) {
  const double f = std::clamp(missedShare, 0.0, 1.0);
  // press -> move = u T + phase (+ T for a missed press), u uniform in [0, 1):
  // the x at which one press in a hundred lies above it.
  if (f <= 0.01) return phaseMs + periodMs * (1 - (0.01 - f) / (1 - f));
  return phaseMs + periodMs * (2 - 0.01 / f);
}

double LatencyBudgetMs(double floorMs, double periodMs) { return floorMs + std::max(3.0, 0.75 * periodMs); }
