#pragma once

// The program's process-level figures: `minidaz serve` and `joyrelay -x` as
// child processes with a HOME of their own, measured from outside through
// /proc, the server's request log and the server's broadcast endpoint.
#include <cstdint>
#include <string>
#include <vector>

struct LatencyResult {
  bool ok = false;
  double hertz = 0;                // both devices' update rate
  int instances = 1;               // programs running on the server meanwhile
  int presses = 0;                 // measured presses
  int missed = 0;                  // presses that moved nothing within the deadline
  std::vector<int> missedPresses;  // their numbers, from 0
  double p50Ms = 0, p99Ms = 0;
  // From the press to the peripheral device's answer: the wait for its tick.
  double answerP50Ms = 0, answerP99Ms = 0;
  // The head device's tick after the peripheral's answer, in [0, T): the
  // head answers a question sent as soon as the peripheral's answer is read
  // at that tick (TickPhase).
  double phaseMs = 0;
  // The head's answer -> move, modulo a period: the move's way through the
  // server.
  double publishMs = 0;
  // Presses whose move came a whole period or more after the head's tick
  // that should have published it.
  int latePresses = 0;
  // The p99 press -> move that the presses' own head ticks allow (LatencyFloorMs).
  double floorMs = 0;
  // How late a thread of the benchmark that sleeps on an absolute schedule
  // at the same rate woke, during the presses: the machine's own wake-up
  // delay, which a device's tick pays as well.
  double wakeLateP50Ms = 0, wakeLateP99Ms = 0;
  std::string error;
};

// CPU of some processes over one window, beside the floor process run in
// that window.
struct IdleResult {
  bool ok = false;
  double programPercent = -1;  // of one core, all instances together
  double floorPercent = -1;    // one floor process
  double serverPercent = -1;
  double seconds = 0;
  std::string floorPattern;  // the wake-ups the floor makes, as text
  int windows = 1;                   // windows measured; the figures are the median one's
  std::vector<double> windowRatios;  // program / floor of each window, ascending
  // Counted over all windows (ThreadCounters): the programs' wake-ups and
  // system calls, all instances together, the floor's, and the ticks of one
  // wake pattern in that time. -1: not counted (countsUnavailable says why).
  int64_t programWakes = -1, floorWakes = -1;
  int64_t programSyscalls = -1, floorSyscalls = -1;
  double ticks = 0;
  std::string countsUnavailable;
  std::string error;
};

struct ProgramResult {
  bool started = false;
  std::string error;     // why the program could not be measured
  double startupMs = 0;  // exec -> every device reported initialised
  int devices = 0;       // devices reported initialised
  IdleResult idle;
  double rssMb = -1;
  std::vector<LatencyResult> latencies;  // shipped rates, then 120 Hz
  // Four instances on one server.
  int scaleInstances = 0;
  IdleResult scaleIdle;
  LatencyResult scaleLatency;
  std::string scaleError;
};

struct ProgramOptions {
  std::string minidaz;
  std::string joyrelay;
  std::string dataDir;
  std::string self;  // this executable, which also runs the floor process
  double idleSeconds = 10;  // one window of the idle figures
  int idleRounds = 5;       // windows; the median ratio's is reported
  int presses = 300;
  int scalePresses = 100;
  // Which of the figures to measure; start-up and memory always are.
  bool idle = true;     // one program idle
  bool latency = true;  // key input -> head pose
  bool scale = true;    // four programs
};

ProgramResult MeasureProgram(const ProgramOptions& options);

// The floor process: sleeps with the wake-up pattern the manifest gives the
// program (each device thread at its rate, the main loop at the fastest,
// the watchdog ten times a second) for `seconds`. Each device thread also
// says the protocol's hellos every 250 ms on a PUB socket of its own
// connected to `sink`: one per producer channel of `hellosJson` (a list per
// device of its channel names), then the device's own. Over the same window,
// after its own set-up and before its exit, it reads its own CPU time, that
// of the programs (`programPids`, comma-separated, summed) and of the server
// (0: none), and prints the four figures in seconds: its own, the programs',
// the server's (-1 when a process cannot be read) and the window's length.
// Its exit code: 0, or 2 when the manifest or the list cannot be read or the
// sink not reached.
int RunWakeFloor(const std::string& manifestPath, double seconds, const std::string& sink,
                 const std::string& hellosJson, const std::string& programPids, uint32_t serverPid);
