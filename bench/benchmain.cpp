// zq_bench: the benchmarks of the transport and the program.
//
//   zq_bench --table [--short]     every figure against its baseline and budget,
//                                  as one table (what bench/run prints)
//   zq_bench --wake-floor MANIFEST SECONDS SINK HELLOS PIDS SERVER
//                                  the idle floor process the table runs
//   zq_bench [benchmark options]   the transport cases under Google Benchmark
//
// With --table the exit code is 0 when every figure is within budget, 1 when
// one is not, 2 when a figure could not be measured at all.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchtable.h"
#include "programbench.h"
#include "transportbench.h"

namespace {

struct TableOptions {
  bool shortRun = false;
  ProgramOptions program;
};

// Round trips of both kinds in alternating rounds, so that a slow spell of
// the machine falls on both.
void RoundTripFigure(const TableOptions& options, std::vector<BenchFigure>& figures) {
  BenchFigure figure;
  figure.name = "1 request/reply round trip, TCP, median";
  figure.budget = "<= 1.50x raw";
  const int rounds = options.shortRun ? 2 : 5;
  const int perRound = options.shortRun ? 1000 : 4000;
  std::vector<double> raw, project;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> r = MeasureRoundTrips(false, perRound);
    std::vector<double> p = MeasureRoundTrips(true, perRound);
    if (r.empty() || p.empty()) {
      figure.note = "a round trip failed";
      figures.push_back(figure);
      return;
    }
    raw.insert(raw.end(), r.begin(), r.end());
    project.insert(project.end(), p.begin(), p.end());
  }
  double rawMedian = Quantile(raw, 0.5), projectMedian = Quantile(project, 0.5);
  double ratio = projectMedian / rawMedian;
  figure.value = FormatDouble(projectMedian, 1) + " us";
  figure.baseline = "raw REQ/REP " + FormatDouble(rawMedian, 1) + " us";
  figure.ratio = FormatDouble(ratio, 2) + "x";
  figure.ran = true;
  figure.pass = ratio <= 1.5;
  figures.push_back(figure);
}

// A sustained stream with a bounded window in flight: nothing is dropped on
// either side, so the ratio compares what each path carries.
void ThroughputFigure(const TableOptions& options, std::vector<BenchFigure>& figures) {
  BenchFigure figure;
  figure.name = "2 channel events, TCP, sustained/s";
  figure.budget = ">= 50% of raw, none lost";
  const int64_t count = options.shortRun ? 20000 : 200000;
  const int rounds = options.shortRun ? 1 : 3;
  // The best round of each kind: a preempted receiver only ever makes a
  // round slower.
  BurstResult bestRaw, bestProject;
  int64_t lostRaw = 0, lostProject = 0;
  for (int round = 0; round < rounds; ++round) {
    BurstResult r = MeasureBurst(false, count);
    BurstResult p = MeasureBurst(true, count);
    if (!r.ok || !p.ok) {
      figure.note = "a stream could not be measured";
      figures.push_back(figure);
      return;
    }
    lostRaw += count - r.delivered;
    lostProject += count - p.delivered;
    if (r.MessagesPerSecond() > bestRaw.MessagesPerSecond()) bestRaw = r;
    if (p.MessagesPerSecond() > bestProject.MessagesPerSecond()) bestProject = p;
  }
  double ratio = bestProject.MessagesPerSecond() / bestRaw.MessagesPerSecond();
  const std::string total = std::to_string(count * rounds);
  figure.value = FormatDouble(bestProject.MessagesPerSecond() / 1e6, 3) + " M/s (lost " +
                 std::to_string(lostProject) + "/" + total + ")";
  figure.baseline = "raw PUB/SUB " + FormatDouble(bestRaw.MessagesPerSecond() / 1e6, 3) + " M/s (lost " +
                    std::to_string(lostRaw) + "/" + total + ")";
  figure.ratio = FormatDouble(100 * ratio, 0) + "%";
  figure.ran = true;
  figure.pass = ratio >= 0.5 && lostRaw == 0 && lostProject == 0;
  figure.note = std::to_string(rounds) + " rounds of " + std::to_string(count) +
                " events, at most 400 in flight; the best round of each";
  figures.push_back(figure);
}

BenchFigure LatencyFigure(const LatencyResult& latency, const std::string& name, const std::string& failure) {
  BenchFigure figure;
  const double periodMs = 1000.0 / latency.hertz;
  figure.name = name + ", " + FormatDouble(latency.hertz, 0) + " Hz, p50/p99";
  if (!latency.ok) {
    figure.note = latency.error.empty() ? failure : latency.error;
    return figure;
  }
  // A press waits for the peripheral's next tick (up to one period), then
  // for the head device's tick, which follows the peripheral's by a phase
  // fixed when the devices were built: p99 of the press alone is 0.99 T.
  const double floor = 0.99 * periodMs + latency.phaseMs;
  const double budget = floor + 3;
  figure.budget = "p99 <= " + FormatDouble(budget, 1) + " ms";
  figure.baseline =
      "floor 0.99 T + phase " + FormatDouble(latency.phaseMs, 1) + " = " + FormatDouble(floor, 1) + " ms";
  figure.value = FormatDouble(latency.p50Ms, 1) + " / " + FormatDouble(latency.p99Ms, 1) + " ms";
  figure.ratio = "p99 " + FormatDouble(latency.p99Ms, 1) + " ms";
  figure.ran = true;
  figure.pass = latency.p99Ms <= budget && latency.missed == 0;
  const double missedShare = latency.presses > 0 ? 100.0 * latency.missedHeadTick / latency.presses : 0;
  figure.value += ", " + FormatDouble(missedShare, 1) + "% missed the head's tick";
  figure.note = std::to_string(latency.presses) +
                " presses on one kept socket; press -> peripheral's answer p50/p99 " +
                FormatDouble(latency.answerP50Ms, 1) + " / " + FormatDouble(latency.answerP99Ms, 1) +
                " ms (0.99 T = " + FormatDouble(0.99 * periodMs, 1) +
                " ms); phase: the median time from the peripheral's answer to the head's move; " +
                std::to_string(latency.missedHeadTick) + " presses missed the head's tick (moved more than "
                "half a period after the phase)";
  if (latency.missed > 0) {
    figure.note += "; " + std::to_string(latency.missed) + " moved nothing within 2 s (press";
    for (int press : latency.missedPresses) figure.note += " #" + std::to_string(press);
    figure.note += ")";
  }
  return figure;
}

constexpr double kIdleBudget = 1.15;  // program / wake-up floor
// A program cannot do less than its floor: a ratio below this one means
// the measurement is wrong, not that the program is good.
constexpr double kIdleFault = 0.95;

BenchFigure IdleFigure(const IdleResult& idle, int instances, const std::string& name,
                       const std::string& failure) {
  BenchFigure figure;
  figure.name = name;
  figure.budget = "<= " + FormatDouble(kIdleBudget, 2) + "x floor";
  if (!idle.ok) {
    figure.note = idle.error.empty() ? failure : idle.error;
    return figure;
  }
  const double floor = instances * idle.floorPercent;
  const double ratio = idle.programPercent / floor;
  figure.value = FormatDouble(idle.programPercent, 2) + "%";
  figure.baseline = (instances > 1 ? std::to_string(instances) + " x " : std::string()) + "wake-up floor " +
                    FormatDouble(floor, 2) + "%";
  figure.ratio = FormatDouble(ratio, 2) + "x";
  figure.ran = true;
  figure.pass = ratio <= kIdleBudget && ratio >= kIdleFault;
  std::string windows;
  if (idle.windows > 1) {
    windows = "the median of " + std::to_string(idle.windows) + " windows (ratios";
    for (double r : idle.windowRatios) windows += " " + FormatDouble(r / instances, 2);
    windows += "); ";
  }
  figure.note = windows + "minidaz meanwhile " + FormatDouble(idle.serverPercent, 2) +
                "%; floor: a process that only sleeps and says hellos: " + idle.floorPattern;
  if (ratio < kIdleFault)
    figure.note = "below " + FormatDouble(kIdleFault, 2) + "x of its floor: a measurement fault; " + figure.note;
  return figure;
}

void ProgramFigures(const TableOptions& options, std::vector<BenchFigure>& figures) {
  ProgramResult result = MeasureProgram(options.program);
  const double waitMs = 500;  // the input device's start-up wait

  for (const LatencyResult& latency : result.latencies)
    figures.push_back(LatencyFigure(latency, "3 key input -> head pose", result.error));
  if (result.latencies.empty()) {
    BenchFigure figure;
    figure.name = "3 key input -> head pose";
    figure.note = result.error;
    figures.push_back(figure);
  }

  figures.push_back(IdleFigure(
      result.idle, 1, "4 idle CPU of joyrelay -x, " + FormatDouble(options.program.idleSeconds, 0) + " s",
      result.error));

  BenchFigure startup;
  startup.name = "5 start-up, exec -> devices initialised";
  startup.budget = "< " + FormatDouble(1000 + waitMs, 0) + " ms";
  startup.baseline = "input device wait " + FormatDouble(waitMs, 0) + " ms";
  if (result.started) {
    startup.value = FormatDouble(result.startupMs, 0) + " ms";
    startup.ratio = startup.value;
    startup.ran = true;
    startup.pass = result.startupMs < 1000 + waitMs;
  } else {
    startup.note = result.error;
  }
  figures.push_back(startup);

  BenchFigure memory;
  memory.name = "6 resident set after start-up";
  memory.budget = "< 30 MB";
  if (result.started && result.rssMb >= 0) {
    memory.value = FormatDouble(result.rssMb, 1) + " MB";
    memory.baseline = "-";
    memory.ratio = memory.value;
    memory.ran = true;
    memory.pass = result.rssMb < 30;
  } else {
    memory.note = result.error;
  }
  figures.push_back(memory);

  const std::string scaleFailure = !result.error.empty() ? result.error : result.scaleError;
  figures.push_back(IdleFigure(result.scaleIdle, 4, "7 four programs, idle CPU together", scaleFailure));
  LatencyResult scaleLatency = result.scaleLatency;
  if (scaleLatency.hertz == 0) scaleLatency.hertz = 30;
  figures.push_back(LatencyFigure(scaleLatency, "7 four programs, key input -> head pose", scaleFailure));
}

int RunTable(const TableOptions& options) {
  std::vector<BenchFigure> figures;
  RoundTripFigure(options, figures);
  ThroughputFigure(options, figures);
  ProgramFigures(options, figures);
  PrintBenchTable(figures);
  bool allRan = true, allPass = true;
  for (const BenchFigure& figure : figures) {
    allRan = allRan && figure.ran;
    allPass = allPass && figure.pass;
  }
  return !allRan ? 2 : (allPass ? 0 : 1);
}

void Usage() {
  fprintf(stderr,
          "usage: zq_bench --table [--short] [--minidaz PATH] [--joyrelay PATH] [--data DIR]\n"
          "       zq_bench --wake-floor MANIFEST SECONDS SINK HELLOS PIDS SERVER\n"
          "       zq_bench [Google Benchmark options]\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--wake-floor")
    return RunWakeFloor(argv[2], atof(argv[3]), argv[4], argv[5], argv[6],
                        static_cast<uint32_t>(strtoul(argv[7], nullptr, 10)));
  bool table = false;
  TableOptions options;
  options.program.minidaz = MINIDAZ_PATH;
  options.program.joyrelay = JOYRELAY_PATH;
  options.program.dataDir = ZQ_SOURCE_DATA_DIR;
  {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    options.program.self = length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string(argv[0]);
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    if (arg == "--table") {
      table = true;
    } else if (arg == "--short") {
      options.shortRun = true;
    } else if (table && ((arg == "--minidaz" && value(options.program.minidaz)) ||
                         (arg == "--joyrelay" && value(options.program.joyrelay)) ||
                         (arg == "--data" && value(options.program.dataDir)))) {
    } else if (table) {
      Usage();
      return 2;
    }
  }
  if (table) {
    if (options.shortRun) {
      options.program.idleSeconds = 3;
      options.program.idleRounds = 1;
      options.program.presses = 30;
      options.program.scalePresses = 10;
    }
    return RunTable(options);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
