#pragma once

// The program's process-level figures: `minidaz serve` and `joyrelay -x` as
// child processes with a HOME of their own, measured from outside through
// /proc, the server's request log and the server's broadcast endpoint.
#include <string>
#include <vector>

struct LatencyResult {
  bool ok = false;
  double hertz = 0;                // both devices' update rate
  int presses = 0;                 // measured presses
  int missed = 0;                  // presses that moved nothing within the deadline
  std::vector<int> missedPresses;  // their numbers, from 0
  double p50Ms = 0, p99Ms = 0;
  std::string error;
};

struct ProgramResult {
  bool started = false;
  std::string error;           // why the program could not be measured
  double startupMs = 0;        // exec -> every device reported initialised
  int devices = 0;             // devices reported initialised
  double idleCpuPercent = -1;  // of one core, over the idle window
  double serverIdleCpuPercent = -1;
  double floorIdleCpuPercent = -1;  // bare tick loops of as many threads at the same rate
  double idleSeconds = 0;
  double rssMb = -1;
  std::vector<LatencyResult> latencies;  // shipped rates, then 120 Hz
};

struct ProgramOptions {
  std::string minidaz;
  std::string joyrelay;
  std::string dataDir;
  double idleSeconds = 10;
  int presses = 300;
};

ProgramResult MeasureProgram(const ProgramOptions& options);
