#include "floorphases.h"

#include <cmath>

std::vector<std::optional<double>> FloorLoopPhases(std::vector<ThreadWakes> wakes,
                                                   const std::vector<double>& loopHertz) {
  auto sameRate = [](double a, double b) { return std::fabs(a - b) <= 0.2 * b; };
  // The other threads within a tenth of a period of each one's phase (the
  // phases read under load scatter by a millisecond or two).
  std::vector<int> sharing(wakes.size(), 0);
  for (size_t i = 0; i < wakes.size(); ++i) {
    for (size_t j = 0; j < wakes.size(); ++j) {
      if (i == j || !sameRate(wakes[i].hertz, wakes[j].hertz)) continue;
      const double period = 1 / wakes[i].hertz;
      const double apart = std::fabs(std::remainder(wakes[i].phaseS - wakes[j].phaseS, period));
      sharing[i] += apart < 0.1 * period ? 1 : 0;
    }
  }
  // With no phase shared, the first thread's.
  std::optional<double> cluster;
  if (!wakes.empty()) cluster = wakes.front().phaseS;
  int clusterSize = 0;
  for (size_t i = 0; i < wakes.size(); ++i) {
    if (sharing[i] > clusterSize) {
      clusterSize = sharing[i];
      cluster = wakes[i].phaseS;
    }
  }
  auto phaseOf = [&](double hertz) -> std::optional<double> {
    for (size_t i = 0; i < wakes.size(); ++i) {
      if (!sameRate(wakes[i].hertz, hertz)) continue;
      const bool shared = sharing[i] > 0;
      const double phase = wakes[i].phaseS;
      wakes.erase(wakes.begin() + static_cast<long>(i));
      sharing.erase(sharing.begin() + static_cast<long>(i));
      return shared ? std::optional<double>(phase) : cluster;
    }
    return cluster;
  };
  std::vector<std::optional<double>> phases;
  for (double hertz : loopHertz) phases.push_back(phaseOf(hertz));
  return phases;
}
