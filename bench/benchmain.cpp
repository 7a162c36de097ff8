// zq_bench: the benchmarks of the transport and the program.
//
//   zq_bench --table [--short]     every figure against its baseline and budget,
//                                  as one table (what bench/run prints)
//   zq_bench --table --events-only [--short]
//                                  figure 2 alone
//   zq_bench --table --figures 3,4 [--short]
//                                  only the figures listed (1 to 7)
//   zq_bench --wake-floor MANIFEST SECONDS SINK HELLOS PIDS SERVER
//                                  the idle floor process the table runs
//   zq_bench [benchmark options]   the transport cases under Google Benchmark
//
// With --table the exit code is 0 when every figure is within budget, 1 when
// one is not, 2 when a figure could not be measured at all.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "benchtable.h"
#include "idlefigures.h"
#include "latencyfigure.h"
#include "programbench.h"
#include "transportbench.h"

namespace {

struct TableOptions {
  bool shortRun = false;
  std::set<int> figures;  // the figures to measure; empty: all
  ProgramOptions program;
  bool Wants(int figure) const { return figures.empty() || figures.count(figure) > 0; }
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

// Allocations per event as text; "-" where the build does not count them.
std::string AllocationsText(int64_t allocations, int64_t events) {
  if (allocations < 0 || events <= 0) return "-";
  return FormatDouble(static_cast<double>(allocations) / static_cast<double>(events), 1);
}

// Both threads' costs of one kind of stream, as the note prints them.
std::string StreamCostText(const StreamResult& r) {
  return "sender " + FormatDouble(r.PerEvent(r.senderCpuNs) / 1000, 2) + " + receiver " +
         FormatDouble(r.PerEvent(r.receiverCpuNs) / 1000, 2) + " us, allocations " +
         AllocationsText(r.senderAllocations, r.delivered) + " + " + AllocationsText(r.receiverAllocations, r.delivered);
}

// Rounds of both kinds, each round the two side by side burst by burst
// (MeasureStreamsSideBySide), each kind first in every other round. False
// when a round could not be measured.
bool SideBySideBursts(int rounds, int64_t count, std::vector<StreamResult>& raw, std::vector<StreamResult>& project) {
  // A first short round, not counted: the first streams of a process run slower.
  StreamResult p, r;
  if (!MeasureStreamsSideBySide(count / 10, false, p, r)) return false;
  for (int round = 0; round < rounds; ++round) {
    if (!MeasureStreamsSideBySide(count, round % 2 == 1, p, r)) return false;
    raw.push_back(r);
    project.push_back(p);
  }
  return true;
}

// Alternating rounds of both kinds, so that a slow spell of the machine
// falls on both; each kind goes first in every other round. False when a
// round could not be measured.
bool AlternatingStreams(int rounds, int64_t count, StreamMode mode, std::vector<StreamResult>& raw,
                        std::vector<StreamResult>& project) {
  // A first short round of each, not counted: the first streams of a
  // process run slower.
  if (!MeasureStream(false, count / 10, mode).ok || !MeasureStream(true, count / 10, mode).ok) return false;
  for (int round = 0; round < rounds; ++round) {
    const bool projectFirst = round % 2 == 1;
    StreamResult first = MeasureStream(projectFirst, count, mode);
    StreamResult second = MeasureStream(!projectFirst, count, mode);
    if (!first.ok || !second.ok) return false;
    raw.push_back(projectFirst ? second : first);
    project.push_back(projectFirst ? first : second);
  }
  return true;
}

// The result with the median of key.
template <typename Key>
StreamResult MedianStream(std::vector<StreamResult> results, Key key) {
  std::sort(results.begin(), results.end(),
            [&](const StreamResult& a, const StreamResult& b) { return key(a) < key(b); });
  return results[(results.size() - 1) / 2];
}

int64_t Lost(const std::vector<StreamResult>& results, int64_t count) {
  int64_t lost = 0;
  for (const StreamResult& r : results) lost += count - r.delivered;
  return lost;
}

// Figure 2's budget. Every received event becomes a message object that is
// filtered to its observer and decoded there, and the observer queues its
// items: that path costs a healthy build 1.23x to 1.32x of raw PUB/SUB, which
// decodes into one message. Without message objects it read 1.16x to 1.20x.
// An events path that regressed to 2.0x of raw still fails far from the bound.
constexpr double kEventsBudget = 1.5;

// Channel events through the project's channels against raw PUB/SUB. The
// figure is the CPU that the sending and the receiving thread spend per
// event, taken in bursts of a window each: steady on a shared machine,
// where the rate of a stream swings with how the threads get their cores.
// The rate of a sustained stream is printed beside it for information.
// Nothing may be lost in either.
void StreamFigures(const TableOptions& options, std::vector<BenchFigure>& figures) {
  BenchFigure cpu;
  cpu.name = "2 channel events, TCP, CPU per event";
  cpu.budget = "<= " + FormatDouble(kEventsBudget, 2) + "x raw, none lost";
  BenchFigure rate;
  rate.name = "2 channel events, TCP, sustained/s";
  rate.budget = "information, none lost";
  const int64_t count = options.shortRun ? 20000 : 200000;
  const int cpuRounds = options.shortRun ? 1 : 5;
  const int rateRounds = options.shortRun ? 1 : 3;
  std::vector<StreamResult> raw, project, rawStream, projectStream;
  if (!SideBySideBursts(cpuRounds, count, raw, project) ||
      !AlternatingStreams(rateRounds, count, StreamMode::kStream, rawStream, projectStream)) {
    cpu.note = rate.note = "a stream could not be measured";
    figures.push_back(cpu);
    figures.push_back(rate);
    return;
  }

  // The round of the median ratio, both of its sides: the two kinds of one
  // round ran in the same moments, so their ratio is what varies least.
  std::vector<size_t> byRatio(raw.size());
  for (size_t i = 0; i < byRatio.size(); ++i) byRatio[i] = i;
  auto roundRatio = [&](size_t i) { return project[i].CpuPerEventUs() / raw[i].CpuPerEventUs(); };
  std::sort(byRatio.begin(), byRatio.end(), [&](size_t a, size_t b) { return roundRatio(a) < roundRatio(b); });
  const size_t medianRound = byRatio[(byRatio.size() - 1) / 2];
  const StreamResult& rawCpu = raw[medianRound];
  const StreamResult& projectCpu = project[medianRound];
  const int64_t lostRaw = Lost(raw, count), lostProject = Lost(project, count);
  const std::string total = std::to_string(count * cpuRounds);
  const double ratio = roundRatio(medianRound);
  cpu.value = FormatDouble(projectCpu.CpuPerEventUs(), 2) + " us (lost " + std::to_string(lostProject) + "/" + total + ")";
  cpu.baseline = "raw PUB/SUB " + FormatDouble(rawCpu.CpuPerEventUs(), 2) + " us (lost " + std::to_string(lostRaw) + "/" +
                 total + ")";
  cpu.ratio = FormatDouble(ratio, 2) + "x";
  cpu.ran = true;
  cpu.pass = ratio <= kEventsBudget && lostRaw == 0 && lostProject == 0;
  std::string ratios;
  for (size_t i = 0; i < raw.size(); ++i) {
    ratios += ' ';
    ratios += FormatDouble(project[i].CpuPerEventUs() / raw[i].CpuPerEventUs(), 2);
  }
  cpu.note = std::to_string(cpuRounds) + " rounds of " + std::to_string(count) +
             " events of each kind in bursts of 400, the two kinds' bursts in turn, each taken by the receiver "
             "after it was sent; CPU of the sending and the receiving thread per event, the round of the median "
             "ratio (ratios by round:" +
             ratios + "); program: " + StreamCostText(projectCpu) + "; raw: " + StreamCostText(rawCpu);

  auto rateKey = [](const StreamResult& r) { return r.MessagesPerSecond(); };
  const StreamResult rawRate = MedianStream(rawStream, rateKey), projectRate = MedianStream(projectStream, rateKey);
  const int64_t lostRawStream = Lost(rawStream, count), lostProjectStream = Lost(projectStream, count);
  const std::string streamTotal = std::to_string(count * rateRounds);
  rate.value = FormatDouble(projectRate.MessagesPerSecond() / 1e6, 3) + " M/s (lost " +
               std::to_string(lostProjectStream) + "/" + streamTotal + ")";
  rate.baseline = "raw PUB/SUB " + FormatDouble(rawRate.MessagesPerSecond() / 1e6, 3) + " M/s (lost " +
                  std::to_string(lostRawStream) + "/" + streamTotal + ")";
  rate.ratio = FormatDouble(100 * projectRate.MessagesPerSecond() / rawRate.MessagesPerSecond(), 0) + "%";
  rate.ran = true;
  rate.pass = lostRawStream == 0 && lostProjectStream == 0;
  rate.note = std::to_string(rateRounds) + " alternating rounds of " + std::to_string(count) +
              " events, at most 400 in flight, the median of each; it swings with how the threads get their cores";
  figures.push_back(cpu);
  figures.push_back(rate);
}

void ProgramFigures(const TableOptions& options, std::vector<BenchFigure>& figures) {
  ProgramOptions program = options.program;
  program.idle = options.Wants(4);
  program.latency = options.Wants(3);
  program.scale = options.Wants(7);
  ProgramResult result = MeasureProgram(program);
  const double waitMs = 500;  // the input device's start-up wait

  if (options.Wants(3)) {
    for (const LatencyResult& latency : result.latencies)
      figures.push_back(LatencyFigure(latency, "3 key input -> head pose", result.error));
    if (result.latencies.empty()) {
      BenchFigure figure;
      figure.name = "3 key input -> head pose";
      figure.note = result.error;
      figures.push_back(figure);
    }
  }

  if (options.Wants(4)) {
    figures.push_back(IdleFigure(
        result.idle, 1, "4 idle CPU of joyrelay -x, " + FormatDouble(options.program.idleSeconds, 0) + " s",
        result.error));
    figures.push_back(IdleCountsFigure(result.idle, 1, "4 idle joyrelay -x, per tick", result.error));
  }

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
  if (options.Wants(5)) figures.push_back(startup);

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
  if (options.Wants(6)) figures.push_back(memory);
  if (!options.Wants(7)) return;

  const std::string scaleFailure = !result.error.empty() ? result.error : result.scaleError;
  figures.push_back(IdleFigure(result.scaleIdle, 4, "7 four programs, idle CPU together", scaleFailure));
  figures.push_back(IdleCountsFigure(result.scaleIdle, 4, "7 four programs, idle, per tick", scaleFailure));
  LatencyResult scaleLatency = result.scaleLatency;
  if (scaleLatency.hertz == 0) scaleLatency.hertz = 30;
  figures.push_back(LatencyFigure(scaleLatency, "7 four programs, key input -> head pose", scaleFailure));
}

int RunTable(const TableOptions& options) {
  std::vector<BenchFigure> figures;
  if (options.Wants(1)) RoundTripFigure(options, figures);
  if (options.Wants(2)) StreamFigures(options, figures);
  bool program = false;
  for (int figure = 3; figure <= 7; ++figure) program = program || options.Wants(figure);
  if (program) ProgramFigures(options, figures);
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
          "usage: zq_bench --table [--short] [--events-only | --figures LIST] [--minidaz PATH] [--joyrelay PATH] [--data DIR]\n"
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
    } else if (arg == "--events-only") {
      options.figures = {2};
    } else if (table && arg == "--figures" && i + 1 < argc) {
      // Numbers 1 to 7, comma-separated.
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, comma - at);
        char* end = nullptr;
        const long figure = strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || figure < 1 || figure > 7) {
          fprintf(stderr, "zq_bench: --figures takes numbers from 1 to 7, comma-separated, not '%s'\n", list.c_str());
          return 2;
        }
        options.figures.insert(static_cast<int>(figure));
        at = comma + 1;
      }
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
