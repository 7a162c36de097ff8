#include "programbench.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <zmq.hpp>

#include "KeyMouseInput.pb.h"
#include "benchtable.h"
#include "channels.pb.h"
#include "dazrequests.pb.h"
#include "messageaddress.h"
#include "netutils.h"
#include "process.h"
#include "sparsedevicerequests.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kKeyMouse[] = "PeripheralKeyMouseSparseDevice";
const char kHead[] = "HeadposeSparseDevice";
const char kHeadChannel[] = "HeadPose";
constexpr int kDeviceCount = 5;
constexpr double kShippedHertz = 30;  // both devices in the shipped manifest
constexpr int kKeyW = 87;
constexpr int kKeyS = 83;
constexpr int kKeyA = 65;

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "SOCKET:localhost:40123" -> "tcp://127.0.0.1:40123"; empty when it is no socket address.
std::string Endpoint(const std::string& addressText) {
  MessageAddress address = MessageAddress::FromString(addressText);
  if (address.type != MessageAddress::SOCKET) return "";
  std::string hostPort = address.address;
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = hostPort.substr(0, colon);
  if (host == "localhost" || host == "*") host = "127.0.0.1";
  return "tcp://" + host + ":" + hostPort.substr(colon + 1);
}

// One request and its reply on a fresh raw REQ socket: the harness measures
// the program, so it keeps the program's transport out of its own path.
template <typename Request, typename Reply>
bool Ask(zmq::context_t& zmq, const std::string& endpoint, const Request& request, Reply* reply,
         int timeoutMs = 2000) {
  try {
    zmq::socket_t req(zmq, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, timeoutMs);
    req.set(zmq::sockopt::sndtimeo, timeoutMs);
    req.connect(endpoint);
    const std::string type = request.GetTypeName();
    const std::string bytes = request.SerializeAsString();
    req.send(zmq::buffer(std::string("bench")), zmq::send_flags::sndmore);
    req.send(zmq::buffer(type), zmq::send_flags::sndmore);
    req.send(zmq::buffer(bytes), zmq::send_flags::none);
    std::vector<std::string> frames;
    zmq::message_t frame;
    do {
      if (!req.recv(frame, zmq::recv_flags::none)) return false;
      frames.push_back(frame.to_string());
    } while (frame.more());
    return frames.size() == 3 && frames[1] == reply->GetTypeName() && reply->ParseFromString(frames[2]);
  } catch (const zmq::error_t&) {
    return false;
  }
}

// utime + stime of a process in seconds; negative when it cannot be read.
double CpuSeconds(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double RssMegabytes(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

int CountLines(const std::string& path, const std::string& type) {
  std::ifstream in(path);
  std::string line;
  int count = 0;
  const std::string needle = " " + type + " ";
  while (std::getline(in, line)) count += line.find(needle) != std::string::npos ? 1 : 0;
  return count;
}

// A HOME of the benchmark's own, removed at the end.
struct BenchHome {
  std::string dir;
  BenchHome() {
    std::string pattern = "/tmp/zqbench-home-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  ~BenchHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The head's pose as the broadcast endpoint shows it.
class HeadWatch {
 public:
  HeadWatch(zmq::context_t& zmq, const std::string& endpoint) : sub_(zmq, zmq::socket_type::sub) {
    sub_.set(zmq::sockopt::linger, 0);
    sub_.set(zmq::sockopt::subscribe, zq::ch::TransformChannelDataEvent().GetTypeName());
    sub_.connect(endpoint);
  }
  // The next head transform that moves the head, within the time-out; the
  // time it arrived. A relative transform moves it when its step is not
  // zero (two presses of one key send the same step), an absolute one when
  // its position differs from the last one seen.
  std::optional<Clock::time_point> NextMove(int timeoutMs) {
    auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return std::nullopt;
      zmq::pollitem_t item{sub_.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, milliseconds(left)) <= 0) continue;
      zmq::message_t header, payload;
      if (!sub_.recv(header, zmq::recv_flags::none)) continue;
      if (!header.more() || !sub_.recv(payload, zmq::recv_flags::none)) continue;
      Clock::time_point arrived = Clock::now();
      while (payload.more()) (void)sub_.recv(payload, zmq::recv_flags::none);
      std::string type, channel;
      int32_t id = 0;
      if (!ParseEvent(header, type, channel, id) || channel != kHeadChannel) continue;
      zq::ch::TransformChannelDataEvent event;
      if (!event.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) continue;
      const auto& p = event.transform().position();
      std::array<float, 3> position = {p.x(), p.y(), p.z()};
      bool moved;
      if (event.absolute_position()) {
        moved = !seen_ || position != last_;
        seen_ = true;
        last_ = position;
      } else {
        moved = position != std::array<float, 3>{};
      }
      if (moved) return arrived;
    }
  }
  // Waits until the head has not moved for quietMs (at most timeoutMs).
  bool Settle(int quietMs, int timeoutMs) {
    auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      if (!NextMove(quietMs)) return true;
    }
    return false;
  }

 private:
  static bool ParseEvent(const zmq::message_t& header, std::string& type, std::string& channel, int32_t& id) {
    const char* bytes = static_cast<const char*>(header.data());
    std::string text(bytes, header.size());
    size_t zero1 = text.find('\0');
    if (zero1 == std::string::npos) return false;
    size_t zero2 = text.find('\0', zero1 + 1);
    if (zero2 == std::string::npos || text.size() != zero2 + 5) return false;
    type = text.substr(0, zero1);
    channel = text.substr(zero1 + 1, zero2 - zero1 - 1);
    id = 0;
    return true;
  }

  zmq::socket_t sub_;
  bool seen_ = false;
  std::array<float, 3> last_{};
};

zq::sd::KeyInput Key(int code, bool pressed) {
  zq::sd::KeyInput input;
  auto* state = input.add_state();
  state->set_key_code(static_cast<zq::sd::KeyCode>(code));
  state->set_pressed(pressed);
  auto* mod = state->mutable_key_mod();
  mod->set_mod_shift(false);
  mod->set_mod_ctrl(false);
  mod->set_mod_alt(false);
  mod->set_mod_super(false);
  return input;
}

LatencyResult MeasureLatency(zmq::context_t& zmq, const std::string& keyMouse, const std::string& head,
                             const std::string& broadcast, double hertz, int presses) {
  LatencyResult result;
  result.hertz = hertz;
  for (const std::string& device : {keyMouse, head}) {
    zq::sd::SetDeviceMaximumUpdateRate rate;
    rate.set_update_hertz(static_cast<float>(hertz));
    zq::sd::SetDeviceMaximumUpdateRate_Reply answer;
    if (!Ask(zmq, device, rate, &answer)) {
      result.error = "SetDeviceMaximumUpdateRate was not answered";
      return result;
    }
  }
  const double periodMs = 1000.0 / hertz;
  const int quietMs = static_cast<int>(4 * periodMs) + 20;
  HeadWatch watch(zmq, broadcast);
  zq::sd::KeyInput_Reply reply;
  // The subscription reaches the server's publisher only after a while:
  // press until a move is seen.
  bool joined = false;
  for (int attempt = 0; attempt < 50 && !joined; ++attempt) {
    if (!Ask(zmq, keyMouse, Key(kKeyA, true), &reply)) break;
    joined = watch.NextMove(100).has_value();
    Ask(zmq, keyMouse, Key(kKeyA, false), &reply);
  }
  if (!joined) {
    result.error = "no head move seen on the broadcast endpoint";
    return result;
  }
  std::mt19937 random(24);
  std::uniform_real_distribution<double> phase(0, periodMs);
  std::vector<double> samples;
  for (int i = 0; i < presses; ++i) {
    const int key = i % 2 == 0 ? kKeyW : kKeyS;
    watch.Settle(quietMs, 2000);
    // Presses land anywhere within a tick.
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase(random)));
    Clock::time_point start = Clock::now();
    if (!Ask(zmq, keyMouse, Key(key, true), &reply)) {
      result.error = "KeyInput was not answered";
      return result;
    }
    std::optional<Clock::time_point> moved = watch.NextMove(2000);
    if (moved) {
      samples.push_back(std::chrono::duration<double, std::milli>(*moved - start).count());
    } else {
      ++result.missed;
      result.missedPresses.push_back(i);
    }
    if (!Ask(zmq, keyMouse, Key(key, false), &reply)) {
      result.error = "KeyInput was not answered";
      return result;
    }
  }
  result.presses = static_cast<int>(samples.size());
  result.p50Ms = Quantile(samples, 0.5);
  result.p99Ms = Quantile(samples, 0.99);
  result.ok = result.presses > 0;
  return result;
}

// The floor of a tick loop: `threads` threads that each, `hertz` times a
// second, sleep until their next tick, wait 1 ms for channel data on an idle
// socket and look once at two more sockets without waiting, which is what
// each device thread of the program does when nothing happens. The CPU they
// use, in percent of one core.
double TickFloorCpuPercent(int threads, double hertz, double seconds) {
  zmq::context_t zmq;
  std::atomic<int64_t> cpuNs{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      zmq::socket_t data(zmq, zmq::socket_type::sub), requests(zmq, zmq::socket_type::rep),
          events(zmq, zmq::socket_type::sub);
      data.bind("inproc://floor-data-" + std::to_string(t));
      requests.bind("inproc://floor-requests-" + std::to_string(t));
      events.bind("inproc://floor-events-" + std::to_string(t));
      timespec begin{}, end{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
      const auto period =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hertz));
      Clock::time_point next = Clock::now();
      const Clock::time_point stop =
          next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      while ((next += period) < stop) {
        std::this_thread::sleep_until(next);
        zmq::pollitem_t item{data.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, milliseconds(1));
        zmq::message_t message;
        (void)requests.recv(message, zmq::recv_flags::dontwait);
        (void)events.recv(message, zmq::recv_flags::dontwait);
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
      cpuNs += (end.tv_sec - begin.tv_sec) * 1000000000LL + (end.tv_nsec - begin.tv_nsec);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return 100.0 * static_cast<double>(cpuNs.load()) / 1e9 / seconds;
}

}  // namespace

ProgramResult MeasureProgram(const ProgramOptions& options) {
  ProgramResult result;
  BenchHome home;
  if (home.dir.empty()) {
    result.error = "no temporary HOME";
    return result;
  }
  const std::string log = home.dir + "/requests.log";
  // Children get the benchmark's HOME; the variables that would point them
  // at another server are cleared.
  const std::vector<std::string> environment = {"HOME=" + home.dir,
                                                "USERPROFILE=",
                                                "ZQ_DAZ_ADDRESS=",
                                                "ZQ_DAZ_NAME=",
                                                "ZQ_DAZ_DATA=" + options.dataDir,
                                                "DISPLAY=",
                                                "WAYLAND_DISPLAY="};
  zmq::context_t zmq;
  int32_t port = 0;
  std::optional<Process> server;
  std::string serverEndpoint;
  zq::daz::GetServerDataEventBroadcastAddress_Reply broadcast;
  for (int attempt = 0; attempt < 3 && serverEndpoint.empty(); ++attempt) {
    if (!GetEphemeralPort(port)) break;
    try {
      server.emplace(ProcessFactory({options.minidaz, "serve", "--name", "benchdaz", "--port",
                                     std::to_string(port), "--log", log})
                         .AddEnvironment(environment)
                         .CaptureOutput()
                         .Spawn());
    } catch (const std::exception& e) {
      result.error = std::string("minidaz did not start: ") + e.what();
      return result;
    }
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && server->IsRunning()) {
      if (Ask(zmq, endpoint, zq::daz::GetServerDataEventBroadcastAddress(), &broadcast, 200)) {
        serverEndpoint = endpoint;
        break;
      }
    }
    if (serverEndpoint.empty() && server->IsRunning()) server->Kill();
  }
  if (serverEndpoint.empty()) {
    result.error = "minidaz did not answer";
    return result;
  }

  std::optional<Process> app;
  Clock::time_point exec = Clock::now();
  try {
    app.emplace(ProcessFactory({options.joyrelay, "-x"})
                    .AddEnvironment(environment)
                    .CaptureOutput()
                    .PipeInput()
                    .Spawn());
  } catch (const std::exception& e) {
    result.error = std::string("joyrelay did not start: ") + e.what();
    server->Kill();
    return result;
  }
  // The request log is written as requests come; its lines name the devices
  // that reported themselves initialised.
  auto deadline = exec + std::chrono::seconds(30);
  while (Clock::now() < deadline && app->IsRunning()) {
    result.devices = CountLines(log, "zq.daz.ReportSparseDeviceInitialized");
    if (result.devices >= kDeviceCount) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  result.startupMs = Since(exec);
  result.started = result.devices >= kDeviceCount;
  if (!result.started) {
    result.error = "only " + std::to_string(result.devices) + " devices reported initialised";
  } else {
    const uint32_t pid = app->GetPid();
    // Idle: the program and the server, no input, after a second to settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double appBefore = CpuSeconds(pid), serverBefore = CpuSeconds(server->GetPid());
    Clock::time_point idleStart = Clock::now();
    // The floor runs in the same window, so that both see the same machine.
    result.floorIdleCpuPercent = TickFloorCpuPercent(kDeviceCount, kShippedHertz, options.idleSeconds);
    double appAfter = CpuSeconds(pid), serverAfter = CpuSeconds(server->GetPid());
    result.idleSeconds = Since(idleStart) / 1000.0;
    if (appBefore >= 0 && appAfter >= 0)
      result.idleCpuPercent = 100 * (appAfter - appBefore) / result.idleSeconds;
    if (serverBefore >= 0 && serverAfter >= 0) {
      result.serverIdleCpuPercent = 100 * (serverAfter - serverBefore) / result.idleSeconds;
    }
    result.rssMb = RssMegabytes(pid);

    // Input to published pose.
    auto deviceEndpoint = [&](const char* name) {
      zq::daz::GetDeviceRequestReplyAddress lookup;
      lookup.set_device_name(name);
      lookup.set_flag(false);
      lookup.set_requester_name("bench");
      zq::daz::GetDeviceRequestReplyAddress_Reply reply;
      return Ask(zmq, serverEndpoint, lookup, &reply) ? Endpoint(reply.address()) : std::string();
    };
    const std::string keyMouse = deviceEndpoint(kKeyMouse), head = deviceEndpoint(kHead);
    const std::string broadcastEndpoint = Endpoint(broadcast.address());
    for (double hertz : {kShippedHertz, 120.0}) {
      if (keyMouse.empty() || head.empty() || broadcastEndpoint.empty()) {
        LatencyResult failed;
        failed.hertz = hertz;
        failed.error = "the device or broadcast addresses were not answered";
        result.latencies.push_back(failed);
        continue;
      }
      result.latencies.push_back(
          MeasureLatency(zmq, keyMouse, head, broadcastEndpoint, hertz, options.presses));
    }
  }

  // Quit through the console, as a person would; then stop the server.
  if (FILE* input = app->GetInputFileDescriptor()) {
    fputs("quit\n", input);
    fflush(input);
  }
  if (app->Wait(10000).state == ProcessResult::RUNNING) app->Kill();
  kill(static_cast<pid_t>(server->GetPid()), SIGTERM);
  if (server->Wait(10000).state == ProcessResult::RUNNING) server->Kill();
  return result;
}
