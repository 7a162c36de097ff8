#pragma once

// Where the loops of figure 4's wake-up floor wake: at the phases the
// program's threads of the same rates share, read from outside while the
// program idles.
#include <optional>
#include <vector>

// One thread of the program that wakes on a schedule of its own.
struct ThreadWakes {
  double hertz = 0;   // wake-ups a second
  double phaseS = 0;  // seconds after the origin, modulo 1 / hertz
};

// Each floor loop's phase (seconds after the origin, modulo its period), in
// the order of `loopHertz`. Each loop takes the first thread of its rate
// (within a fifth) not yet taken: its phase where two or more of the
// program's threads of a rate share it (within a tenth of a period),
// otherwise the phase of the program's largest cluster, or of its first
// thread where no phase is shared. A loop that no thread matches wakes with
// that cluster too; threads that no loop matches are left out. nullopt for
// every loop where no thread was read.
std::vector<std::optional<double>> FloorLoopPhases(std::vector<ThreadWakes> wakes,
                                                   const std::vector<double>& loopHertz);
