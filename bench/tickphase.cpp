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

// The median on the circle of the period, in [centre - T/2, centre + T/2)
// of the mean direction: values on both sides of a whole period stay
// together.
double CircularMedian(const std::vector<double>& values, double periodMs) {
  double sine = 0, cosine = 0;
  for (double x : values) {
    const double angle = 2 * kPi * Wrap(x, periodMs) / periodMs;
    sine += std::sin(angle);
    cosine += std::cos(angle);
  }
  const double centre = Wrap(std::atan2(sine, cosine) / (2 * kPi) * periodMs, periodMs);
  std::vector<double> unwrapped;
  unwrapped.reserve(values.size());
  for (double x : values) unwrapped.push_back(Around(x, centre, periodMs));
  const auto middle = unwrapped.begin() + static_cast<long>(unwrapped.size() / 2);
  std::nth_element(unwrapped.begin(), middle, unwrapped.end());
  return *middle;
}

}  // namespace

TickPhase ReadTickPhase(const std::vector<double>& answerToMoveMs, const std::vector<double>& answerToHeadMs,
                        double periodMs) {
  TickPhase result;
  const size_t count = std::min(answerToMoveMs.size(), answerToHeadMs.size());
  result.presses = static_cast<int>(count);
  if (count == 0 || !(periodMs > 0)) return result;
  const std::vector<double> toHead(answerToHeadMs.begin(), answerToHeadMs.begin() + static_cast<long>(count));
  result.phaseMs = Wrap(CircularMedian(toHead, periodMs), periodMs);

  // The head's answer -> move: near the publication's way through the server
  // where the tick that answered took the move, a period less where the tick
  // before it took the move but not the question (it came between the two),
  // whole periods more where the program published the move late. Modulo a
  // period all lie together, however many presses were late.
  std::vector<double> afterHead(count);
  for (size_t i = 0; i < count; ++i) afterHead[i] = answerToMoveMs[i] - answerToHeadMs[i];
  result.publishMs = CircularMedian(afterHead, periodMs);
  for (size_t i = 0; i < count; ++i) {
    const double periods = std::round((afterHead[i] - result.publishMs) / periodMs);
    const double late = std::max(0.0, periods);
    result.late += late > 0 ? 1 : 0;
    result.expectedMs.push_back(answerToMoveMs[i] - late * periodMs);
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

double LatencyBudgetMs(double floorMs, double periodMs, double wakeLateP99Ms) {
  return floorMs + std::max(3.0, 0.75 * periodMs) + 2 * std::max(0.0, wakeLateP99Ms);
}

bool LatencyWithinBudget(double p99Ms, const TickPhase& tick, double periodMs, double wakeLateP99Ms) {
  return p99Ms <= LatencyBudgetMs(LatencyFloorMs(tick.expectedMs, periodMs), periodMs, wakeLateP99Ms) &&
         tick.late <= kLatePressesShare * tick.presses;
}
