#include "programbench.h"

#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <zmq.hpp>

#include "KeyMouseInput.pb.h"
#include "benchtable.h"
#include "channels.pb.h"
#include "dazrequests.pb.h"
#include "benchprobes.h"
#include "floorphases.h"
#include "netutils.h"
#include "process.h"
#include "sparsedevicerequests.pb.h"
#include "threadcounters.h"
#include "tickphase.h"
#include "zmqmessagepipes.h"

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

// A REQ socket kept for many requests to one endpoint, so that a measured
// press pays no connection set-up. The request is sent and its answer read
// in two steps, so the caller can watch another socket meanwhile.
class Requester {
 public:
  Requester(zmq::context_t& zmq, const std::string& endpoint) : req_(zmq, zmq::socket_type::req) {
    req_.set(zmq::sockopt::linger, 0);
    req_.set(zmq::sockopt::sndtimeo, 2000);
    req_.connect(endpoint);
  }
  template <typename Request>
  bool Send(const Request& request) {
    try {
      req_.send(zmq::buffer(std::string("bench")), zmq::send_flags::sndmore);
      req_.send(zmq::buffer(request.GetTypeName()), zmq::send_flags::sndmore);
      return req_.send(zmq::buffer(request.SerializeAsString()), zmq::send_flags::none).has_value();
    } catch (const zmq::error_t&) {
      return false;
    }
  }
  // Reads a waiting answer (the socket is readable); true when it is `Reply`.
  template <typename Reply>
  bool Read(Reply* reply) {
    std::vector<std::string> frames;
    zmq::message_t frame;
    try {
      do {
        if (!req_.recv(frame, zmq::recv_flags::none)) return false;
        frames.push_back(frame.to_string());
      } while (frame.more());
    } catch (const zmq::error_t&) {
      return false;
    }
    return frames.size() == 3 && frames[1] == reply->GetTypeName() && reply->ParseFromString(frames[2]);
  }
  template <typename Request, typename Reply>
  bool Ask(const Request& request, Reply* reply, int timeoutMs = 2000) {
    if (!Send(request)) return false;
    zmq::pollitem_t item{req_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, milliseconds(timeoutMs)) <= 0) return false;
    return Read(reply);
  }
  void* Handle() { return req_.handle(); }

 private:
  zmq::socket_t req_;
};

// Transform events on the head channel as the broadcast endpoint shows
// them. Several programs may publish a head channel there: the watch keeps
// to one device id once it knows it.
class HeadWatch {
 public:
  HeadWatch(zmq::context_t& zmq, const std::string& endpoint) : sub_(zmq, zmq::socket_type::sub) {
    sub_.set(zmq::sockopt::linger, 0);
    sub_.set(zmq::sockopt::subscribe, zq::ch::TransformChannelDataEvent().GetTypeName());
    sub_.connect(endpoint);
  }
  void* Handle() { return sub_.handle(); }
  void KeepToDevice(int32_t id) { device_ = id; }
  int32_t LastDevice() const { return lastDevice_; }

  // Reads what is waiting; true when it moved the head. A relative transform
  // moves it when its step is not zero (two presses of one key send the same
  // step), an absolute one when its position differs from the last seen.
  bool ReadMove() {
    bool movedAny = false;
    zmq::message_t header, payload;
    while (sub_.recv(header, zmq::recv_flags::dontwait)) {
      if (!header.more() || !sub_.recv(payload, zmq::recv_flags::none)) continue;
      while (payload.more()) (void)sub_.recv(payload, zmq::recv_flags::none);
      std::string channel;
      int32_t id = 0;
      if (!ParseEvent(header, channel, id) || channel != kHeadChannel) continue;
      if (device_ != 0 && id != device_) continue;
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
      if (moved) {
        lastDevice_ = id;
        movedAny = true;
      }
    }
    return movedAny;
  }
  // The next move within the time-out; the time it was seen.
  std::optional<Clock::time_point> NextMove(int timeoutMs) {
    auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (true) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return std::nullopt;
      zmq::pollitem_t item{sub_.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, milliseconds(left)) <= 0) continue;
      Clock::time_point arrived = Clock::now();
      if (ReadMove()) return arrived;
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
  static bool ParseEvent(const zmq::message_t& header, std::string& channel, int32_t& id) {
    std::string text(static_cast<const char*>(header.data()), header.size());
    size_t zero1 = text.find('\0');
    if (zero1 == std::string::npos) return false;
    size_t zero2 = text.find('\0', zero1 + 1);
    if (zero2 == std::string::npos || text.size() != zero2 + 5) return false;
    channel = text.substr(zero1 + 1, zero2 - zero1 - 1);
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
      value |= static_cast<uint32_t>(static_cast<uint8_t>(text[zero2 + 1 + i])) << (8 * i);
    id = static_cast<int32_t>(value);
    return true;
  }

  zmq::socket_t sub_;
  int32_t device_ = 0;
  int32_t lastDevice_ = 0;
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

bool SetRates(zmq::context_t& zmq, const std::vector<std::string>& devices, double hertz) {
  for (const std::string& device : devices) {
    zq::sd::SetDeviceMaximumUpdateRate rate;
    rate.set_update_hertz(static_cast<float>(hertz));
    zq::sd::SetDeviceMaximumUpdateRate_Reply answer;
    if (!Ask(zmq, device, rate, &answer)) return false;
  }
  return true;
}

// A thread that sleeps on an absolute schedule at a device's rate, as a
// tick does, and notes how late each wake-up came.
class WakeProbe {
 public:
  explicit WakeProbe(double periodMs)
      : thread_([this, period = std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::milli>(periodMs))] {
          Clock::time_point next = Clock::now();
          while (!stop_.load()) {
            next += period;
            std::this_thread::sleep_until(next);
            late_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - next).count());
          }
        }) {}
  ~WakeProbe() { Stop(); }
  // Ends the probe; the lateness of each wake-up, in ms.
  std::vector<double> Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return late_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> late_;  // the probe's thread only, until joined
  std::thread thread_;
};

// Presses at random moments within a tick, each on one kept REQ socket to
// the peripheral device, timed from the send to the head's move on the
// broadcast endpoint. The answer and the move are watched together, so
// neither time waits for the other's reading. As soon as the answer is
// read, the head device is asked its rate on a kept socket of its own: it
// answers at its first tick after that, the tick that publishes the move
// (TickPhase).
LatencyResult MeasureLatency(zmq::context_t& zmq, const std::string& keyMouse, const std::string& head,
                             const std::string& broadcast, double hertz, int presses, int instances) {
  LatencyResult result;
  result.hertz = hertz;
  result.instances = instances;
  if (!SetRates(zmq, {keyMouse, head}, hertz)) {
    result.error = "SetDeviceMaximumUpdateRate was not answered";
    return result;
  }
  const double periodMs = 1000.0 / hertz;
  const int quietMs = static_cast<int>(4 * periodMs) + 20;
  Requester requester(zmq, keyMouse);
  Requester headTicks(zmq, head);
  HeadWatch watch(zmq, broadcast);
  zq::sd::KeyInput_Reply reply;
  zq::sd::GetDeviceMaximumUpdateRate_Reply rate;
  // The subscription reaches the server's publisher only after a while:
  // press until a move is seen; that move names the head device to watch.
  bool joined = false;
  for (int attempt = 0; attempt < 50 && !joined; ++attempt) {
    if (!requester.Ask(Key(kKeyA, true), &reply)) break;
    joined = watch.NextMove(100).has_value();
    if (!requester.Ask(Key(kKeyA, false), &reply)) break;
  }
  if (!joined) {
    result.error = "no head move seen on the broadcast endpoint";
    return result;
  }
  if (!headTicks.Ask(zq::sd::GetDeviceMaximumUpdateRate(), &rate)) {
    result.error = "the head device did not answer GetDeviceMaximumUpdateRate";
    return result;
  }
  watch.KeepToDevice(watch.LastDevice());
  std::mt19937 random(24);
  std::uniform_real_distribution<double> phase(0, periodMs);
  std::vector<double> samples, answers, toMove, toHead;
  WakeProbe probe(periodMs);
  for (int i = 0; i < presses; ++i) {
    const int key = i % 2 == 0 ? kKeyW : kKeyS;
    watch.Settle(quietMs, 2000);
    // Presses land anywhere within a tick.
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase(random)));
    Clock::time_point start = Clock::now();
    if (!requester.Send(Key(key, true))) {
      result.error = "KeyInput could not be sent";
      return result;
    }
    std::optional<Clock::time_point> answered, moved, headAnswered;
    const Clock::time_point deadline = start + std::chrono::seconds(2);
    while ((!answered || !moved || !headAnswered) && Clock::now() < deadline) {
      zmq::pollitem_t items[3] = {{requester.Handle(), 0, ZMQ_POLLIN, 0},
                                  {watch.Handle(), 0, ZMQ_POLLIN, 0},
                                  {headTicks.Handle(), 0, static_cast<short>(answered ? ZMQ_POLLIN : 0), 0}};
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (zmq::poll(items, 3, left) <= 0) continue;
      Clock::time_point now = Clock::now();
      if (!answered && (items[0].revents & ZMQ_POLLIN) != 0) {
        if (!requester.Read(&reply)) {
          result.error = "KeyInput was not answered";
          return result;
        }
        answered = now;
        if (!headTicks.Send(zq::sd::GetDeviceMaximumUpdateRate())) {
          result.error = "GetDeviceMaximumUpdateRate could not be sent to the head device";
          return result;
        }
      }
      if ((items[1].revents & ZMQ_POLLIN) != 0 && watch.ReadMove() && !moved) moved = now;
      if (answered && !headAnswered && (items[2].revents & ZMQ_POLLIN) != 0) {
        if (!headTicks.Read(&rate)) {
          result.error = "the head device did not answer GetDeviceMaximumUpdateRate";
          return result;
        }
        headAnswered = now;
      }
    }
    if (!answered) {
      result.error = "KeyInput was not answered";
      return result;
    }
    if (!headAnswered) {
      result.error = "the head device did not answer GetDeviceMaximumUpdateRate within 2 s";
      return result;
    }
    answers.push_back(std::chrono::duration<double, std::milli>(*answered - start).count());
    if (moved) {
      samples.push_back(std::chrono::duration<double, std::milli>(*moved - start).count());
      toMove.push_back(std::chrono::duration<double, std::milli>(*moved - *answered).count());
      toHead.push_back(std::chrono::duration<double, std::milli>(*headAnswered - *answered).count());
    } else {
      ++result.missed;
      result.missedPresses.push_back(i);
    }
    if (!requester.Ask(Key(key, false), &reply)) {
      result.error = "KeyInput was not answered";
      return result;
    }
  }
  std::vector<double> late = probe.Stop();
  result.wakeLateP50Ms = Quantile(late, 0.5);
  result.wakeLateP99Ms = Quantile(late, 0.99);
  result.presses = static_cast<int>(samples.size());
  result.p50Ms = Quantile(samples, 0.5);
  result.p99Ms = Quantile(samples, 0.99);
  result.answerP50Ms = Quantile(answers, 0.5);
  result.answerP99Ms = Quantile(answers, 0.99);
  const TickPhase tick = ReadTickPhase(toMove, toHead, periodMs);
  result.phaseMs = tick.phaseMs;
  result.publishMs = tick.publishMs;
  result.latePresses = tick.late;
  result.floorMs = LatencyFloorMs(tick.expectedMs, periodMs);
  result.ok = result.presses > 0;
  return result;
}

// What the manifest makes the program wake for: one thread per device at
// its rate (and a 1 ms wait for channel data per tick when it observes
// channels), the main loop at the fastest rate.
struct WakePattern {
  std::vector<double> deviceHertz;
  std::vector<bool> observes;
  double mainHertz = 1;
  std::string Describe() const {
    std::ostringstream out;
    out << deviceHertz.size() << " device threads at";
    for (double hertz : deviceHertz) out << " " << FormatDouble(hertz, 0);
    out << " Hz";
    int observing = 0;
    for (bool o : observes) observing += o ? 1 : 0;
    if (observing > 0) out << " (" << observing << " with a 1 ms data wait)";
    out << ", main loop at " << FormatDouble(mainHertz, 0) << " Hz, watchdog at 10 Hz";
    return out.str();
  }
  // The ticks of all these threads together in a second.
  double TicksPerSecond() const {
    double ticks = mainHertz + 10;
    for (double hertz : deviceHertz) ticks += hertz;
    return ticks;
  }
};

bool ReadWakePattern(const std::string& path, WakePattern& pattern) {
  std::ifstream in(path);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return false;
  const Json::Value& entries = root["Manifests"];
  if (!entries.isArray()) return false;
  for (const Json::Value& entry : entries) {
    if (!entry.isObject()) continue;
    double hertz = 30;  // the devices' own rate when the entry sets none
    const Json::Value& rate = entry["UpdateHertz"];
    if (rate.isNumeric() && rate.asDouble() > 0) hertz = rate.asDouble();
    if (rate.isString())
      hertz = rate.asString() == "standard" ? 10 : rate.asString() == "unlimited" ? 1001 : 30;
    pattern.deviceHertz.push_back(std::max(1.0, hertz));
    pattern.observes.push_back(entry["ObserverChannels"].isArray() && entry["ObserverChannels"].size() > 0);
    pattern.mainHertz = std::max(pattern.mainHertz, hertz);
  }
  return !pattern.deviceHertz.empty();
}

// The producer channels each device registered, from the server's request
// log, in the order of the devices' ids; only the first `devices` ids.
std::vector<std::vector<std::string>> RegisteredProducers(const std::string& log, size_t devices) {
  std::map<int64_t, std::vector<std::string>> byDevice;
  std::ifstream in(log);
  std::string line;
  const std::string needle = " zq.daz.RegisterSparseDeviceChannels ";
  Json::CharReaderBuilder builder;
  while (std::getline(in, line)) {
    size_t at = line.find(needle);
    if (at == std::string::npos) continue;
    const std::string text = line.substr(at + needle.size());
    Json::Value request;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &request, &errors) || !request.isObject())
      continue;
    std::vector<std::string>& producers = byDevice[request["device_id"].asInt64()];
    for (const Json::Value& channel : request["channels"]) {
      if (channel["role"].asString() == "ChannelRole_Producer")
        producers.push_back(channel["channel_name"].asString());
    }
  }
  std::vector<std::vector<std::string>> result;
  for (auto& [id, producers] : byDevice) {
    if (result.size() == devices) break;
    result.push_back(std::move(producers));
  }
  return result;
}

// The hellos a device sends every 250 ms, as the protocol asks: one on each
// producer channel, then the device's own, each as a header frame and the
// encoded event, on a PUB socket of its own. Encoded once: the floor does
// only what the wire needs.
struct HelloBurst {
  std::vector<std::pair<std::string, std::string>> frames;  // header, payload
};

HelloBurst MakeHelloBurst(const std::vector<std::string>& producers, int32_t deviceId) {
  // Texts of the lengths the devices send (74 and 67 characters).
  const std::string channelText(74, 'h'), deviceText(67, 'h');
  const std::string type = zq::ch::HelloDataEvent::default_instance().GetTypeName();
  HelloBurst burst;
  for (const std::string& channel : producers) {
    zq::ch::HelloDataEvent hello;
    hello.set_text(channelText);
    burst.frames.emplace_back(BuildEventHeader(type, channel, deviceId), hello.SerializeAsString());
  }
  zq::ch::HelloDataEvent hello;
  hello.set_text(deviceText);
  hello.set_id(deviceId);
  burst.frames.emplace_back(BuildEventHeader(type, "", 0), hello.SerializeAsString());
  return burst;
}

// A descriptor that nothing ever signals, closed with its owner: what an
// idle request pipe's descriptor is to a device's sleep.
class QuietDescriptor {
 public:
  QuietDescriptor() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~QuietDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  QuietDescriptor(const QuietDescriptor&) = delete;
  QuietDescriptor& operator=(const QuietDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Sleeps until `deadline` waiting on `fd` as a device's tick waits on its
// request pipe (a relative time-out, again after an interruption); a plain
// sleep without a descriptor.
void SleepWatching(Clock::time_point deadline, int fd) {
  if (fd < 0) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  pollfd watched{fd, POLLIN, 0};
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    const int rc = ppoll(&watched, 1, &timeout, nullptr);
    if (rc > 0 || (rc < 0 && errno != EINTR)) return;
  }
}

// A thread that sleeps until each tick of `hertz` from `first` until
// `stop`, then `extra`; with a socket, it sends the burst at the first tick
// and at the first tick after each further 250 ms. A device's thread (one
// with a socket) sleeps watching a quiet descriptor of its own: a tick must
// take every request that came before it, and the cheapest way to know of
// one without a system call of its own is to sleep on the request pipe's
// descriptor, as the program does.
// What the loop's thread did over its loop goes to `counts`, and why its
// system calls were not counted, if they were not, to `unavailable`.
void SleepLoop(double hertz, Clock::time_point first, Clock::time_point stop, Clock::duration extra,
               IdleCounts* counts, std::string* unavailable, zmq::socket_t* hellos = nullptr,
               const HelloBurst* burst = nullptr) {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hertz));
  std::optional<QuietDescriptor> requests;
  if (hellos != nullptr) requests.emplace();
  const int watched = requests ? requests->Get() : -1;
  Clock::time_point nextHello = first;
  const ThreadCounters counters = ThreadCounters::OfThisThread();
  *unavailable = counters.SyscallsUnavailable();
  const IdleCounts before = counters.Read();
  for (Clock::time_point next = first; next < stop; next += period) {
    SleepWatching(next, watched);
    if (hellos != nullptr && next >= nextHello) {
      nextHello = next + milliseconds(250);
      for (const auto& [header, payload] : burst->frames) {
        (void)hellos->send(zmq::buffer(header), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        (void)hellos->send(zmq::buffer(payload), zmq::send_flags::dontwait);
      }
    }
    if (extra.count() > 0) std::this_thread::sleep_for(extra);
  }
  const IdleCounts after = counters.Read();
  counts->wakes = before.wakes >= 0 && after.wakes >= 0 ? after.wakes - before.wakes : -1;
  counts->syscalls = before.syscalls >= 0 && after.syscalls >= 0 ? after.syscalls - before.syscalls : -1;
}

// When the threads of a process wake, read from outside: each thread's
// count of the times it was switched in (/proc/PID/task/TID/schedstat),
// sampled every half millisecond. A thread that wakes on a schedule of its
// own shows its rate and where in its period it wakes.
constexpr double kTwoPi = 6.283185307179586;

std::vector<ThreadWakes> ReadThreadWakes(uint32_t pid, double seconds, Clock::time_point origin) {
  struct Watched {
    std::string path;
    unsigned long long switches = 0;
    std::vector<double> at;  // seconds after the origin
  };
  std::vector<Watched> threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    threads.push_back({(task.path() / "schedstat").string(), 0, {}});
  auto read = [](const std::string& path, unsigned long long& switches) {
    std::ifstream in(path);
    unsigned long long run = 0, wait = 0;
    return static_cast<bool>(in >> run >> wait >> switches);
  };
  for (Watched& thread : threads) read(thread.path, thread.switches);
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const double now = std::chrono::duration<double>(Clock::now() - origin).count();
    for (Watched& thread : threads) {
      unsigned long long switches = 0;
      if (read(thread.path, switches) && switches != thread.switches) thread.at.push_back(now);
      thread.switches = switches;
    }
  }
  std::vector<ThreadWakes> wakes;
  for (const Watched& thread : threads) {
    if (thread.at.size() < 3) continue;
    ThreadWakes w;
    w.hertz = static_cast<double>(thread.at.size()) / seconds;
    // The circular mean of the wake-ups modulo the period.
    const double period = 1 / w.hertz;
    double sine = 0, cosine = 0;
    for (double t : thread.at) {
      sine += std::sin(kTwoPi * t / period);
      cosine += std::cos(kTwoPi * t / period);
    }
    w.phaseS = std::fmod(std::atan2(sine, cosine) / (kTwoPi) * period + period, period);
    wakes.push_back(w);
  }
  return wakes;
}

// The programs as children of the benchmark: each with a HOME of its own
// beside the server's request log.
struct Instance {
  std::optional<Process> process;
  std::string keyMouse, head;  // device names
};

std::string WriteInstanceManifest(const std::string& source, const std::string& target, int number,
                                  std::string& keyMouse, std::string& head) {
  std::ifstream in(source);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root["Manifests"].isArray())
    return "the manifest " + source + " cannot be read";
  const std::string suffix = "_" + std::to_string(number);
  root["ApplicationName"] = root["ApplicationName"].asString() + suffix;
  root["ApplicationLabel"] = root["ApplicationLabel"].asString() + suffix;
  for (Json::Value& entry : root["Manifests"]) {
    const std::string name = entry["DeviceName"].asString();
    entry["DeviceName"] = name + suffix;
    if (name == kKeyMouse) keyMouse = name + suffix;
    if (name == kHead) head = name + suffix;
  }
  std::ofstream out(target);
  out << Json::writeString(Json::StreamWriterBuilder(), root);
  return out ? "" : "cannot write " + target;
}

// CPU of the processes over the life of one floor process started now. The
// floor's hellos go to a subscriber of the benchmark's own, which stands in
// for the server: its CPU is nobody's figure.
IdleResult MeasureIdleWindow(const ProgramOptions& options, const std::string& manifest,
                             const std::vector<std::vector<std::string>>& producers,
                             const std::vector<uint32_t>& programs, uint32_t server,
                             const std::vector<std::string>& environment) {
  IdleResult result;
  WakePattern pattern;
  if (!ReadWakePattern(manifest, pattern)) {
    result.error = "the manifest " + manifest + " cannot be read";
    return result;
  }
  size_t channels = 0;
  Json::Value hellos(Json::arrayValue);
  for (const std::vector<std::string>& device : producers) {
    Json::Value names(Json::arrayValue);
    for (const std::string& name : device) names.append(name);
    hellos.append(names);
    channels += device.size();
  }
  result.floorPattern = pattern.Describe() + "; every 250 ms each device's hellos (" +
                        std::to_string(channels) + " channels, " + std::to_string(producers.size()) +
                        " devices) over ZeroMQ";

  zmq::context_t zmq;
  zmq::socket_t sink(zmq, zmq::socket_type::sub);
  std::string sinkEndpoint;
  try {
    sink.set(zmq::sockopt::linger, 0);
    sink.set(zmq::sockopt::subscribe, "");
    sink.set(zmq::sockopt::rcvtimeo, 100);
    sink.bind("tcp://127.0.0.1:*");
    sinkEndpoint = sink.get(zmq::sockopt::last_endpoint);
  } catch (const zmq::error_t& e) {
    result.error = std::string("the floor's hello sink cannot listen: ") + e.what();
    return result;
  }
  std::atomic<bool> floorDone{false};
  std::atomic<long> received{0};
  std::thread drain([&] {
    zmq::message_t frame;
    while (!floorDone.load()) {
      if (sink.recv(frame)) received.fetch_add(1);
    }
  });

  // The floor process reads the programs' CPU with its own, at the start and
  // the end of its window: its start-up and exit stay out of every figure.
  std::string pids;
  for (uint32_t pid : programs) pids += (pids.empty() ? "" : ",") + std::to_string(pid);
  ProcessResult floor;
  std::string failure;
  try {
    floor = ProcessFactory({options.self, "--wake-floor", manifest, FormatDouble(options.idleSeconds, 1),
                            sinkEndpoint, Json::writeString(Json::StreamWriterBuilder(), hellos), pids,
                            std::to_string(server)})
                .AddEnvironment(environment)
                .CaptureOutput()
                .Run();
  } catch (const std::exception& e) {
    failure = std::string("the floor process did not start: ") + e.what();
  }
  floorDone.store(true);
  drain.join();
  if (!failure.empty()) {
    result.error = failure;
    return result;
  }
  double floorCpu = -1, programCpu = -1, serverCpu = -1, seconds = 0;
  std::istringstream figures(floor.standardOutput);
  figures >> floorCpu >> programCpu >> serverCpu >> seconds >> result.floorWakes >> result.floorSyscalls >>
      result.programWakes >> result.programSyscalls;
  std::getline(figures >> std::ws, result.countsUnavailable);
  if (floor.state != ProcessResult::EXITED || floor.code != 0 || floorCpu < 0 || seconds <= 0) {
    result.error = "the floor process failed: " + floor.standardError;
    return result;
  }
  if (programCpu < 0) {
    result.error = "a program's CPU time cannot be read";
    return result;
  }
  result.seconds = seconds;
  result.programPercent = 100 * programCpu / seconds;
  if (serverCpu >= 0) result.serverPercent = 100 * serverCpu / seconds;
  // The floor must really have said its hellos: a floor that sent nothing
  // would flatter nobody but the program.
  if (received.load() == 0) {
    result.error = "the floor's hellos never reached the benchmark";
    return result;
  }
  result.floorPercent = 100 * floorCpu / seconds;
  result.ticks = pattern.TicksPerSecond() * seconds;
  result.ok = true;
  return result;
}

// Several windows one after another; the one whose ratio of program to
// floor is the median stands for all (a window in which another process
// of the machine happened to wake with one side only moves a single
// window's ratio by a tenth or more).
IdleResult MeasureIdle(const ProgramOptions& options, const std::string& manifest,
                       const std::vector<std::vector<std::string>>& producers,
                       const std::vector<uint32_t>& programs, uint32_t server,
                       const std::vector<std::string>& environment) {
  std::vector<IdleResult> windows;
  for (int round = 0; round < std::max(1, options.idleRounds); ++round) {
    IdleResult window = MeasureIdleWindow(options, manifest, producers, programs, server, environment);
    if (!window.ok) return window;
    windows.push_back(window);
  }
  auto ratio = [](const IdleResult& r) { return r.programPercent / r.floorPercent; };
  std::sort(windows.begin(), windows.end(),
            [&](const IdleResult& a, const IdleResult& b) { return ratio(a) < ratio(b); });
  IdleResult result = windows[windows.size() / 2];
  result.windows = static_cast<int>(windows.size());
  // The counts vary little from window to window: all windows together.
  result.ticks = 0;
  result.programWakes = result.floorWakes = result.programSyscalls = result.floorSyscalls = 0;
  auto add = [](int64_t& total, int64_t count) { total = total < 0 || count < 0 ? -1 : total + count; };
  for (const IdleResult& window : windows) {
    result.ticks += window.ticks;
    add(result.programWakes, window.programWakes);
    add(result.floorWakes, window.floorWakes);
    add(result.programSyscalls, window.programSyscalls);
    add(result.floorSyscalls, window.floorSyscalls);
  }
  for (const IdleResult& window : windows) result.windowRatios.push_back(ratio(window));
  return result;
}

}  // namespace

int RunWakeFloor(const std::string& manifestPath, double seconds, const std::string& sink,
                 const std::string& hellosJson, const std::string& programPids, uint32_t serverPid) {
  std::vector<uint32_t> programs;
  {
    std::istringstream list(programPids);
    for (std::string pid; std::getline(list, pid, ',');) {
      if (!pid.empty()) programs.push_back(static_cast<uint32_t>(std::strtoul(pid.c_str(), nullptr, 10)));
    }
  }
  WakePattern pattern;
  if (!ReadWakePattern(manifestPath, pattern)) {
    fprintf(stderr, "zq_bench: the manifest %s cannot be read\n", manifestPath.c_str());
    return 2;
  }
  Json::Value hellos;
  {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(hellosJson.data(), hellosJson.data() + hellosJson.size(), &hellos, &errors) ||
        !hellos.isArray()) {
      fprintf(stderr, "zq_bench: the hello channels are no JSON list: %s\n", errors.c_str());
      return 2;
    }
  }
  // The transport: one context, whose I/O thread writes the hellos out as
  // the program's does; one PUB socket per device, as each device has one.
  zmq::context_t zmq;
  std::vector<std::unique_ptr<zmq::socket_t>> sockets;
  std::vector<HelloBurst> bursts;
  for (size_t i = 0; i < pattern.deviceHertz.size(); ++i) {
    std::vector<std::string> producers;
    if (i < hellos.size()) {
      for (const Json::Value& name : hellos[static_cast<Json::ArrayIndex>(i)]) producers.push_back(name.asString());
    }
    bursts.push_back(MakeHelloBurst(producers, static_cast<int32_t>(i + 1)));
    try {
      auto socket = std::make_unique<zmq::socket_t>(zmq, zmq::socket_type::pub);
      socket->set(zmq::sockopt::linger, 0);
      socket->connect(sink);
      sockets.push_back(std::move(socket));
    } catch (const zmq::error_t& e) {
      fprintf(stderr, "zq_bench: the floor cannot reach %s: %s\n", sink.c_str(), e.what());
      return 2;
    }
  }
  // The window: the programs' CPU, then this process's, then the clock at
  // its start; the same in reverse order at its end.
  auto programsCpu = [&] {
    double total = 0;
    for (uint32_t pid : programs) {
      const double used = ProcessCpuSeconds(pid);
      if (used < 0) return -1.0;
      total += used;
    }
    return total;
  };
  // The scheduler's count for the whole process, ended threads included:
  // the runtime /proc shows per thread for the programs.
  auto ownCpu = [] {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  };
  // The floor's threads wake where the first program's threads of the same
  // rates do: threads that wake together cost less than the same threads
  // spread over a period (the program's devices tick in a cluster or two,
  // as their start-up left them), so a floor spread otherwise costs what
  // the program does not. Only the phases that two or more of the program's
  // threads share are taken: a thread that wakes alone puts its loop of the
  // floor with the program's largest cluster instead, so that a program
  // whose threads spread over the period (a tenth of it apart or more) pays
  // for it, and does not make its floor dearer too. Threads of the program
  // that no loop of the floor matches are left out; a loop that no thread
  // matches wakes with the largest cluster (with the program's first thread
  // where no phase is shared): FloorLoopPhases.
  const Clock::time_point origin = Clock::now();
  std::vector<ThreadWakes> wakes;
  if (!programs.empty()) wakes = ReadThreadWakes(programs.front(), 0.6, origin);
  std::vector<double> loopHertz = pattern.deviceHertz;
  loopHertz.push_back(pattern.mainHertz);
  loopHertz.push_back(10.0);  // the watchdog
  const std::vector<std::optional<double>> phases = FloorLoopPhases(std::move(wakes), loopHertz);
  const ThreadCounters programCounters = ThreadCounters::OfProcesses(programs);
  const IdleCounts programCountsBefore = programCounters.Read();
  const double programsBefore = programsCpu();
  const double serverBefore = serverPid != 0 ? ProcessCpuSeconds(serverPid) : -1;
  const double ownBefore = ownCpu();
  const Clock::time_point start = Clock::now();
  const Clock::time_point stop =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Each loop's first wake-up: the first moment after the start at its
  // phase (seconds after the origin, modulo its period).
  std::optional<double> firstPhase;
  auto first = [&](double hertz, std::optional<double> phase) {
    if (!phase) phase = firstPhase.value_or(0);
    if (!firstPhase) firstPhase = phase;
    const double period = 1 / hertz;
    const double since = std::chrono::duration<double>(start - origin).count();
    const double at = *phase + std::ceil((since - *phase) / period) * period;
    return origin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
  };
  std::vector<Clock::time_point> firsts;
  for (size_t i = 0; i < pattern.deviceHertz.size(); ++i) firsts.push_back(first(pattern.deviceHertz[i], phases[i]));
  const Clock::time_point mainFirst = first(pattern.mainHertz, phases[phases.size() - 2]);
  const Clock::time_point watchdogFirst = first(10.0, phases.back());
  // Each loop's counts, written by its own thread until it is joined: the
  // devices', the watchdog's, the main loop's.
  const size_t loops = pattern.deviceHertz.size() + 2;
  std::vector<IdleCounts> loopCounts(loops);
  std::vector<std::string> loopUnavailable(loops);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < pattern.deviceHertz.size(); ++i) {
    const Clock::duration extra = pattern.observes[i] ? Clock::duration(milliseconds(1)) : Clock::duration(0);
    threads.emplace_back(SleepLoop, pattern.deviceHertz[i], firsts[i], stop, extra, &loopCounts[i],
                         &loopUnavailable[i], sockets[i].get(), &bursts[i]);
  }
  threads.emplace_back(SleepLoop, 10.0, watchdogFirst, stop, Clock::duration(0), &loopCounts[loops - 2],
                       &loopUnavailable[loops - 2], nullptr, nullptr);  // the watchdog
  SleepLoop(pattern.mainHertz, mainFirst, stop, Clock::duration(0), &loopCounts[loops - 1],
            &loopUnavailable[loops - 1]);  // the main loop
  for (std::thread& thread : threads) thread.join();
  IdleCounts loopsTotal{0, 0};
  std::string unavailable;
  for (size_t i = 0; i < loops; ++i) {
    loopsTotal.wakes = loopsTotal.wakes < 0 || loopCounts[i].wakes < 0 ? -1 : loopsTotal.wakes + loopCounts[i].wakes;
    loopsTotal.syscalls = loopsTotal.syscalls < 0 || loopCounts[i].syscalls < 0 ? -1 : loopsTotal.syscalls + loopCounts[i].syscalls;
    if (unavailable.empty()) unavailable = loopUnavailable[i];
  }
  const double elapsed = Since(start) / 1000.0;
  const double own = ownCpu() - ownBefore;
  const double programsAfter = programsCpu();
  const IdleCounts programCountsAfter = programCounters.Read();
  const double serverAfter = serverPid != 0 ? ProcessCpuSeconds(serverPid) : -1;
  const double programsUsed = programsBefore >= 0 && programsAfter >= 0 ? programsAfter - programsBefore : -1;
  const double serverUsed = serverBefore >= 0 && serverAfter >= 0 ? serverAfter - serverBefore : -1;
  auto difference = [](int64_t before, int64_t after) -> long long {
    return before >= 0 && after >= 0 ? static_cast<long long>(after - before) : -1;
  };
  if (unavailable.empty()) unavailable = programCounters.SyscallsUnavailable();
  printf("%.6f %.6f %.6f %.6f %lld %lld %lld %lld %s\n", own, programsUsed, serverUsed, elapsed,
         static_cast<long long>(loopsTotal.wakes), static_cast<long long>(loopsTotal.syscalls),
         difference(programCountsBefore.wakes, programCountsAfter.wakes),
         difference(programCountsBefore.syscalls, programCountsAfter.syscalls), unavailable.c_str());
  return 0;
}

ProgramResult MeasureProgram(const ProgramOptions& options) {
  ProgramResult result;
  BenchHome home;
  if (home.dir.empty()) {
    result.error = "no temporary HOME";
    return result;
  }
  const std::string log = home.dir + "/requests.log";
  const std::string manifest = options.dataDir + "JoyrelayManifest.json";
  // Children get the benchmark's HOME, and their start turn lives there too
  // (as the tests keep theirs), out of the user's real home; the variables
  // that would point them at another server are cleared.
  const std::vector<std::string> environment = {"HOME=" + home.dir,
                                                "ZQ_START_TURN_FOLDER=" + home.dir + "/turns",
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
  const uint32_t serverPid = server->GetPid();
  const std::string broadcastEndpoint = SocketEndpoint(broadcast.address());
  auto deviceEndpoint = [&](const std::string& name) {
    zq::daz::GetDeviceRequestReplyAddress lookup;
    lookup.set_device_name(name);
    lookup.set_flag(false);
    lookup.set_requester_name("bench");
    zq::daz::GetDeviceRequestReplyAddress_Reply reply;
    return Ask(zmq, serverEndpoint, lookup, &reply) ? SocketEndpoint(reply.address()) : std::string();
  };
  auto launch = [&](Instance& instance, const std::vector<std::string>& extra) -> std::string {
    std::vector<std::string> args = {options.joyrelay, "-x"};
    args.insert(args.end(), extra.begin(), extra.end());
    try {
      instance.process.emplace(
          ProcessFactory(args).AddEnvironment(environment).CaptureOutput().PipeInput().Spawn());
    } catch (const std::exception& e) {
      return std::string("joyrelay did not start: ") + e.what();
    }
    return "";
  };
  // The request log is written as requests come; its lines name the devices
  // that reported themselves initialised.
  auto waitForDevices = [&](int expected, std::vector<Instance>& instances) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    int devices = 0;
    while (Clock::now() < deadline) {
      devices = CountLines(log, "zq.daz.ReportSparseDeviceInitialized");
      if (devices >= expected) break;
      bool allRunning = true;
      for (Instance& instance : instances) allRunning = allRunning && instance.process->IsRunning();
      if (!allRunning) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return devices;
  };

  std::vector<Instance> instances(1);
  std::vector<std::vector<std::string>> producers;  // of the first program's devices
  instances[0].keyMouse = kKeyMouse;
  instances[0].head = kHead;
  Clock::time_point exec = Clock::now();
  if (std::string error = launch(instances[0], {}); !error.empty()) {
    result.error = error;
    server->Kill();
    return result;
  }
  result.devices = waitForDevices(kDeviceCount, instances);
  result.startupMs = Since(exec);
  result.started = result.devices >= kDeviceCount;
  if (!result.started) {
    result.error = "only " + std::to_string(result.devices) + " devices reported initialised";
  } else {
    // Idle: the program and the server, no input, after a second to settle;
    // the floor runs in the same window, so that both see the same machine.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    producers = RegisteredProducers(log, kDeviceCount);
    if (options.idle) {
      result.idle =
          MeasureIdle(options, manifest, producers, {instances[0].process->GetPid()}, serverPid, environment);
    }
    result.rssMb = RssMegabytes(instances[0].process->GetPid());

    // Input to published pose.
    const std::string keyMouse = deviceEndpoint(kKeyMouse), head = deviceEndpoint(kHead);
    for (double hertz : {kShippedHertz, 120.0}) {
      if (!options.latency) break;
      if (keyMouse.empty() || head.empty() || broadcastEndpoint.empty()) {
        LatencyResult failed;
        failed.hertz = hertz;
        failed.error = "the device or broadcast addresses were not answered";
        result.latencies.push_back(failed);
        continue;
      }
      result.latencies.push_back(
          MeasureLatency(zmq, keyMouse, head, broadcastEndpoint, hertz, options.presses, 1));
    }
    if (!keyMouse.empty() && !head.empty()) SetRates(zmq, {keyMouse, head}, kShippedHertz);

    // Four instances, the others with device names of their own.
    constexpr int kScale = 4;
    if (options.scale) instances.resize(kScale);
    for (int number = 2; number <= kScale && options.scale && result.scaleError.empty(); ++number) {
      Instance& instance = instances[static_cast<size_t>(number - 1)];
      const std::string path = home.dir + "/manifest" + std::to_string(number) + ".json";
      result.scaleError = WriteInstanceManifest(manifest, path, number, instance.keyMouse, instance.head);
      if (result.scaleError.empty()) result.scaleError = launch(instance, {"-m", path});
    }
    if (options.scale && result.scaleError.empty()) {
      const int devices = waitForDevices(kScale * kDeviceCount, instances);
      if (devices < kScale * kDeviceCount) {
        result.scaleError =
            "only " + std::to_string(devices) + " devices of four programs reported initialised";
      }
    }
    if (options.scale && result.scaleError.empty()) {
      result.scaleInstances = kScale;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::vector<uint32_t> pids;
      for (Instance& instance : instances) pids.push_back(instance.process->GetPid());
      result.scaleIdle = MeasureIdle(options, manifest, producers, pids, serverPid, environment);
      // The presses go to the first program while the other three idle.
      if (keyMouse.empty() || head.empty()) {
        result.scaleLatency.error = "the device addresses were not answered";
      } else {
        result.scaleLatency = MeasureLatency(zmq, keyMouse, head, broadcastEndpoint, kShippedHertz,
                                             options.scalePresses, kScale);
      }
    }
  }

  // Quit through the console, as a person would; then stop the server.
  for (Instance& instance : instances) {
    if (!instance.process) continue;
    if (FILE* input = instance.process->GetInputFileDescriptor()) {
      fputs("quit\n", input);
      fflush(input);
    }
  }
  for (Instance& instance : instances) {
    if (instance.process && instance.process->Wait(10000).state == ProcessResult::RUNNING)
      instance.process->Kill();
  }
  kill(static_cast<pid_t>(serverPid), SIGTERM);
  if (server->Wait(10000).state == ProcessResult::RUNNING) server->Kill();
  return result;
}
