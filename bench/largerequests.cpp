// zq_largerequests: what large requests cost a running `joyrelay -x`,
// measured from outside through raw REQ sockets and /proc (bench/large-requests
// starts the processes and prints the figures side by side).
//
//   zq_largerequests load SERVER PID SECONDS [BYTES] [OUTSTANDING] [HELD_MB]
//       OUTSTANDING (8) requests of BYTES (1100000) that do not decode, kept
//       outstanding against the keyboard-and-mouse device, while one thread
//       per other device sends it small requests at random pauses of 0-5 ms:
//       large requests answered per second, the program's CPU per large
//       request, the other devices' round trips (p50, p99). BYTES 0: an
//       empty request, which decodes (normal input). HELD_MB (0): a setting
//       of that size stored on each other device first (a larger heap).
//   zq_largerequests deserialize SERVER PID SECONDS [BYTES]
//       a valid manifest of about BYTES (1100000), deserialized by the
//       keyboard-and-mouse device one request after another: per second, CPU
//       per request
//   zq_largerequests refused SERVER PID [KEYS] [DEVICES]
//       one configuration request of KEYS (1000000) new keys to each of
//       DEVICES (1; up to 5) devices at once, all refused: its encoded size,
//       the time until the last answer and the program's CPU meanwhile, the
//       peak resident set over the one before it, and the resident set one
//       and two seconds after the last answer
//   zq_largerequests stream SERVER PID [KEYS] [REQUESTS]
//       REQUESTS (10) configuration requests of KEYS (1000000) new keys to the
//       keyboard-and-mouse device, one after another, all refused: the time
//       until each answer and the program's CPU per request, the peak
//       resident set over the one before, and the resident set one and two
//       seconds after the last answer
//   zq_largerequests admitted SERVER PID [ROUNDS] [VALUE_BYTES]
//       ROUNDS (30) configuration requests, each storing one setting of
//       VALUE_BYTES (14 MB; announced with every setting after it, about
//       twice that): the peak, and the resident set one second after each
//       answer and two seconds after the last
//   zq_largerequests traced SERVER PID [BYTES] [AFTER_S]
//       trace level set by a SetLogParameters request to another device,
//       then one request of BYTES (4194304) that does not decode, to the
//       keyboard-and-mouse device: the answer's time, the program's CPU for
//       it, the peak resident set over the one before, and the resident set
//       AFTER_S (30) seconds after the answer. The program's standard output
//       and log file are measured by the caller.
//
// SERVER is the server's request endpoint (tcp://127.0.0.1:PORT), PID the
// program's process. Each mode prints one line of name=value pairs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "benchprobes.h"
#include "dazrequests.pb.h"
#include "sparsedevicerequests.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kKeyMouse[] = "PeripheralKeyMouseSparseDevice";
constexpr size_t kDevices = 5;  // of joyrelay -x

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A field of /proc/PID/status in MB ("VmRSS", "VmHWM").
double StatusMegabytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// Starts the peak resident set over from the present one.
bool ResetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// One REQ socket: a request out, its answer's frames in.
class Requester {
 public:
  Requester(zmq::context_t& zmq, const std::string& endpoint) : req_(zmq, zmq::socket_type::req) {
    req_.set(zmq::sockopt::linger, 0);
    req_.connect(endpoint);
  }
  // The payload is not copied: it must outlive the send.
  bool Send(const std::string& type, const std::string& payload) {
    try {
      req_.send(zmq::buffer(std::string("bench")), zmq::send_flags::sndmore);
      req_.send(zmq::buffer(type), zmq::send_flags::sndmore);
      zmq::message_t body(const_cast<char*>(payload.data()), payload.size(), nullptr);
      return req_.send(body, zmq::send_flags::none).has_value();
    } catch (const zmq::error_t&) {
      return false;
    }
  }
  // The answer's type and payload; false when none came within the time-out.
  bool Receive(std::string& type, std::string& payload, int timeoutMs) {
    zmq::pollitem_t item{req_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs)) <= 0) return false;
    std::vector<std::string> frames;
    zmq::message_t frame;
    do {
      if (!req_.recv(frame, zmq::recv_flags::none)) return false;
      frames.push_back(frame.to_string());
    } while (frame.more());
    if (frames.size() != 3) return false;
    type = frames[1];
    payload = frames[2];
    return true;
  }
  template <typename Request, typename Reply>
  bool Ask(const Request& request, Reply* reply, int timeoutMs) {
    const std::string payload = request.SerializeAsString();
    std::string type, answer;
    return Send(request.GetTypeName(), payload) && Receive(type, answer, timeoutMs) &&
           type == reply->GetTypeName() && reply->ParseFromString(answer);
  }
  void* Handle() { return req_.handle(); }

 private:
  zmq::socket_t req_;
};

struct Devices {
  std::string keyMouse;
  std::vector<std::string> others;
};

bool FindDevices(zmq::context_t& zmq, const std::string& server, Devices& devices) {
  Requester ask(zmq, server);
  zq::daz::GetDeviceInfos_Reply infos;
  if (!ask.Ask(zq::daz::GetDeviceInfos(), &infos, 1000)) return false;
  for (const auto& info : infos.device_infos()) {
    Requester lookup(zmq, server);
    zq::daz::GetDeviceRequestReplyAddress request;
    request.set_device_name(info.device_name());
    request.set_flag(false);
    request.set_requester_name("bench");
    zq::daz::GetDeviceRequestReplyAddress_Reply reply;
    if (!lookup.Ask(request, &reply, 5000)) return false;
    const std::string endpoint = SocketEndpoint(reply.address());
    if (endpoint.empty()) return false;
    if (info.device_name() == kKeyMouse) {
      devices.keyMouse = endpoint;
    } else {
      devices.others.push_back(endpoint);
    }
  }
  return !devices.keyMouse.empty();
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())))];
}

// Gives each of the other devices a setting of `bytes`, which it keeps: a
// larger heap for the trims to walk.
bool HoldSettings(zmq::context_t& zmq, const Devices& devices, size_t bytes) {
  for (const std::string& endpoint : devices.others) {
    Requester device(zmq, endpoint);
    zq::sd::SetDeviceConfiguration request;
    auto* setting = request.add_settings();
    setting->set_name("bench.Held");
    setting->mutable_value()->set_string_value(std::string(bytes, 'h'));
    zq::sd::SetDeviceConfiguration_Reply reply;
    if (!device.Ask(request, &reply, 60000)) return false;
  }
  return true;
}

int Load(zmq::context_t& zmq, const Devices& devices, int pid, double seconds, size_t bytes, int outstanding,
         size_t heldBytes) {
  if (heldBytes > 0 && !HoldSettings(zmq, devices, heldBytes)) {
    printf("mode=load error=the other devices did not take a setting of %zu bytes\n", heldBytes);
    return 2;
  }
  // 0xff bytes: a tag whose varint never ends, refused at the first bytes.
  const std::string payload(bytes, '\xff');
  const std::string type = zq::sd::GetDeviceMaximumUpdateRate().GetTypeName();
  std::vector<std::unique_ptr<Requester>> large;
  for (int i = 0; i < outstanding; ++i) large.push_back(std::make_unique<Requester>(zmq, devices.keyMouse));

  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::vector<double>> probeMs(devices.others.size());
  std::atomic<int> probeFailures{0};
  std::vector<std::thread> probes;
  for (size_t d = 0; d < devices.others.size(); ++d) {
    probes.emplace_back([&, d] {
      Requester probe(zmq, devices.others[d]);
      std::mt19937 random(static_cast<unsigned>(d) + 1);
      std::uniform_int_distribution<int> pauseUs(0, 5000);
      while (!stop.load()) {
        zq::sd::GetDeviceMaximumUpdateRate_Reply reply;
        const auto start = Clock::now();
        if (!probe.Ask(zq::sd::GetDeviceMaximumUpdateRate(), &reply, 5000)) {
          ++probeFailures;
          return;
        }
        if (measuring.load()) probeMs[d].push_back(Seconds(Clock::now() - start) * 1000);
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
      }
    });
  }

  for (auto& r : large) r->Send(type, payload);
  std::vector<zmq::pollitem_t> items;
  for (auto& r : large) items.push_back({r->Handle(), 0, ZMQ_POLLIN, 0});
  const auto warm = Clock::now() + std::chrono::seconds(1);
  Clock::time_point start{}, end{};
  double cpuStart = 0;
  long answered = 0;
  bool failed = false;
  while (!failed) {
    const auto now = Clock::now();
    if (!measuring.load() && now >= warm) {
      measuring.store(true);
      start = now;
      cpuStart = ProcessCpuSeconds(static_cast<uint32_t>(pid));
      answered = 0;
    }
    if (measuring.load() && now - start >= std::chrono::duration<double>(seconds)) {
      end = now;
      break;
    }
    if (zmq::poll(items, std::chrono::milliseconds(5000)) <= 0) {
      failed = true;
      break;
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (!(items[i].revents & ZMQ_POLLIN)) continue;
      std::string answerType, answer;
      if (!large[i]->Receive(answerType, answer, 0) || !large[i]->Send(type, payload)) failed = true;
      ++answered;
    }
  }
  const double cpu = ProcessCpuSeconds(static_cast<uint32_t>(pid)) - cpuStart;
  stop.store(true);
  for (auto& t : probes) t.join();
  // Drain what is outstanding, so that the program is idle for the next mode.
  for (auto& r : large) {
    std::string answerType, answer;
    r->Receive(answerType, answer, 5000);
  }
  if (failed || probeFailures.load() > 0) {
    printf("mode=load error=%s\n", failed ? "a large request went unanswered" : "a probe went unanswered");
    return 2;
  }
  std::vector<double> all;
  for (auto& p : probeMs) all.insert(all.end(), p.begin(), p.end());
  const double window = Seconds(end - start);
  printf("mode=load bytes=%zu outstanding=%d held_mb=%.0f seconds=%.2f answered=%ld per_s=%.1f cpu_percent=%.1f "
         "cpu_us_per_request=%.1f probes=%zu probe_p50_ms=%.2f probe_p99_ms=%.2f\n",
         bytes, outstanding, static_cast<double>(heldBytes) / 1e6, window, answered, static_cast<double>(answered) / window, 100 * cpu / window,
         answered > 0 ? 1e6 * cpu / static_cast<double>(answered) : -1.0, all.size(), Quantile(all, 0.5),
         Quantile(all, 0.99));
  return 0;
}

int Deserialize(zmq::context_t& zmq, const Devices& devices, int pid, double seconds, size_t bytes) {
  Requester device(zmq, devices.keyMouse);
  // Settings of 1000-byte texts, as many as make about `bytes` of manifest.
  zq::sd::SerializeDeviceConfiguration serialize;
  serialize.set_device_name(kKeyMouse);
  serialize.set_device_label("bench");
  const int count = static_cast<int>(bytes / 1030);
  for (int i = 0; i < count; ++i) {
    auto* setting = serialize.add_settings();
    char name[32];
    snprintf(name, sizeof name, "bench.key%06d", i);
    setting->set_name(name);
    setting->mutable_value()->set_string_value(std::string(1000, static_cast<char>('a' + i % 26)));
  }
  zq::sd::SerializeDeviceConfiguration_Reply serialized;
  if (!device.Ask(serialize, &serialized, 60000)) {
    printf("mode=deserialize error=the serialize request failed\n");
    return 2;
  }
  zq::sd::DeserializeDeviceConfiguration request;
  request.set_manifest(serialized.manifest());
  const std::string payload = request.SerializeAsString();
  const std::string type = request.GetTypeName();
  const std::string replyType = zq::sd::DeserializeDeviceConfiguration_Reply().GetTypeName();
  long answered = 0;
  const auto warm = Clock::now() + std::chrono::milliseconds(500);
  Clock::time_point start{};
  double cpuStart = 0;
  bool measuring = false;
  while (true) {
    const auto now = Clock::now();
    if (!measuring && now >= warm) {
      measuring = true;
      start = now;
      cpuStart = ProcessCpuSeconds(static_cast<uint32_t>(pid));
      answered = 0;
    }
    if (measuring && now - start >= std::chrono::duration<double>(seconds)) break;
    std::string answerType, answer;
    if (!device.Send(type, payload) || !device.Receive(answerType, answer, 10000) || answerType != replyType) {
      printf("mode=deserialize error=a request failed (%s)\n", answerType.c_str());
      return 2;
    }
    ++answered;
  }
  const double window = Seconds(Clock::now() - start);
  const double cpu = ProcessCpuSeconds(static_cast<uint32_t>(pid)) - cpuStart;
  printf("mode=deserialize bytes=%zu settings=%d seconds=%.2f answered=%ld per_s=%.1f cpu_percent=%.1f "
         "cpu_us_per_request=%.1f\n",
         payload.size(), count, window, answered, static_cast<double>(answered) / window, 100 * cpu / window,
         1e6 * cpu / static_cast<double>(answered));
  return 0;
}

// Waits until `at`, then reads the resident set.
double ResidentAt(int pid, Clock::time_point at) {
  std::this_thread::sleep_until(at);
  return StatusMegabytes(pid, "VmRSS");
}

// A configuration request of `keys` new keys k0, k1, ..., encoded.
std::string ManyKeys(int keys) {
  zq::sd::SetDeviceConfiguration request;
  for (int i = 0; i < keys; ++i) {
    auto* setting = request.add_settings();
    setting->set_name("k" + std::to_string(i));
    setting->mutable_value()->set_integer_value(1);
  }
  return request.SerializeAsString();
}

int Refused(zmq::context_t& zmq, const Devices& devices, int pid, int keys, int count) {
  std::vector<std::string> endpoints{devices.keyMouse};
  for (const std::string& other : devices.others) endpoints.push_back(other);
  if (count < 1 || static_cast<size_t>(count) > endpoints.size()) {
    printf("mode=refused error=%d devices asked for, %zu there\n", count, endpoints.size());
    return 2;
  }
  endpoints.resize(static_cast<size_t>(count));
  std::vector<std::unique_ptr<Requester>> targets;
  for (const std::string& endpoint : endpoints) targets.push_back(std::make_unique<Requester>(zmq, endpoint));
  const zq::sd::SetDeviceConfiguration request;
  const std::string payload = ManyKeys(keys);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = StatusMegabytes(pid, "VmRSS");
  if (!ResetPeak(pid)) {
    printf("mode=refused error=cannot reset the peak resident set\n");
    return 2;
  }
  const double cpuStart = ProcessCpuSeconds(static_cast<uint32_t>(pid));
  const auto sent = Clock::now();
  for (auto& target : targets) {
    if (!target->Send(request.GetTypeName(), payload)) {
      printf("mode=refused error=cannot send\n");
      return 2;
    }
  }
  std::string answerType, answer;
  for (auto& target : targets) {
    if (!target->Receive(answerType, answer, 120000)) {
      printf("mode=refused error=no answer\n");
      return 2;
    }
  }
  const auto answered = Clock::now();
  const double cpu = ProcessCpuSeconds(static_cast<uint32_t>(pid)) - cpuStart;
  const double peak = StatusMegabytes(pid, "VmHWM");
  const double after1 = ResidentAt(pid, answered + std::chrono::seconds(1));
  const double after2 = ResidentAt(pid, answered + std::chrono::seconds(2));
  const double encodedMb = static_cast<double>(payload.size()) / (1024.0 * 1024.0);
  printf("mode=refused devices=%d keys=%d encoded_mb=%.2f answer=%s answer_s=%.2f cpu_s=%.2f rss_before_mb=%.1f "
         "peak_over_mb=%.1f peak_over_x=%.2f after_1s_over_mb=%.1f after_2s_over_mb=%.1f\n",
         count, keys, encodedMb, answerType.c_str(), Seconds(answered - sent), cpu, before, peak - before,
         (peak - before) / encodedMb, after1 - before, after2 - before);
  return 0;
}

int Stream(zmq::context_t& zmq, const Devices& devices, int pid, int keys, int requests) {
  if (requests < 1) {
    printf("mode=stream error=%d requests asked for\n", requests);
    return 2;
  }
  Requester device(zmq, devices.keyMouse);
  const std::string type = zq::sd::SetDeviceConfiguration().GetTypeName();
  const std::string refused = zq::sd::SetDeviceConfiguration_Error().GetTypeName();
  const std::string payload = ManyKeys(keys);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = StatusMegabytes(pid, "VmRSS");
  if (!ResetPeak(pid)) {
    printf("mode=stream error=cannot reset the peak resident set\n");
    return 2;
  }
  const double cpuStart = ProcessCpuSeconds(static_cast<uint32_t>(pid));
  const auto sent = Clock::now();
  for (int i = 0; i < requests; ++i) {
    std::string answerType, answer;
    if (!device.Send(type, payload) || !device.Receive(answerType, answer, 120000) || answerType != refused) {
      printf("mode=stream error=request %d was not refused (%s)\n", i, answerType.c_str());
      return 2;
    }
  }
  const auto answered = Clock::now();
  const double cpu = ProcessCpuSeconds(static_cast<uint32_t>(pid)) - cpuStart;
  const double peak = StatusMegabytes(pid, "VmHWM");
  const double after1 = ResidentAt(pid, answered + std::chrono::seconds(1));
  const double after2 = ResidentAt(pid, answered + std::chrono::seconds(2));
  printf("mode=stream keys=%d requests=%d encoded_mb=%.2f answer_s=%.3f cpu_s=%.3f rss_before_mb=%.1f "
         "peak_over_mb=%.1f after_1s_over_mb=%.1f after_2s_over_mb=%.1f\n",
         keys, requests, static_cast<double>(payload.size()) / (1024.0 * 1024.0),
         Seconds(answered - sent) / requests, cpu / requests, before, peak - before, after1 - before,
         after2 - before);
  return 0;
}

int Admitted(zmq::context_t& zmq, const Devices& devices, int pid, int rounds, size_t valueBytes) {
  Requester device(zmq, devices.keyMouse);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = StatusMegabytes(pid, "VmRSS");
  if (!ResetPeak(pid)) {
    printf("mode=admitted error=cannot reset the peak resident set\n");
    return 2;
  }
  std::vector<double> afterEach;
  double seconds = 0;
  Clock::time_point answered{};
  const std::string replyType = zq::sd::SetDeviceConfiguration_Reply().GetTypeName();
  for (int round = 0; round < rounds; ++round) {
    std::string payload;
    {
      zq::sd::SetDeviceConfiguration request;
      auto* setting = request.add_settings();
      setting->set_name("bench.Blob");
      setting->mutable_value()->set_string_value(std::string(valueBytes, static_cast<char>('a' + round % 26)));
      payload = request.SerializeAsString();
    }
    const auto sent = Clock::now();
    std::string answerType, answer;
    if (!device.Send(zq::sd::SetDeviceConfiguration().GetTypeName(), payload) ||
        !device.Receive(answerType, answer, 120000) || answerType != replyType) {
      printf("mode=admitted error=round %d was not taken (%s)\n", round, answerType.c_str());
      return 2;
    }
    answered = Clock::now();
    seconds += Seconds(answered - sent);
    afterEach.push_back(ResidentAt(pid, answered + std::chrono::seconds(1)) - before);
  }
  const double peak = StatusMegabytes(pid, "VmHWM");
  const double after2 = ResidentAt(pid, answered + std::chrono::seconds(2));
  printf("mode=admitted rounds=%d value_mb=%.1f answer_s_mean=%.2f rss_before_mb=%.1f peak_over_mb=%.1f "
         "after_1s_over_mb_median=%.1f after_1s_over_mb_max=%.1f after_1s_over_mb_last=%.1f "
         "after_last_2s_over_mb=%.1f\n",
         rounds, static_cast<double>(valueBytes) / (1024.0 * 1024.0), seconds / rounds, before, peak - before,
         Quantile(afterEach, 0.5), Quantile(afterEach, 1.0), afterEach.back(), after2 - before);
  return 0;
}

int Traced(zmq::context_t& zmq, const Devices& devices, int pid, size_t bytes, double afterSeconds) {
  if (devices.others.empty()) {
    printf("mode=traced error=no device but the keyboard-and-mouse one to set the trace level on\n");
    return 2;
  }
  Requester other(zmq, devices.others.front());
  zq::sd::SetLogParameters level;
  level.add_arguments("-V5");
  zq::sd::SetLogParameters_Reply levelReply;
  if (!other.Ask(level, &levelReply, 5000)) {
    printf("mode=traced error=trace level was not set\n");
    return 2;
  }
  Requester device(zmq, devices.keyMouse);
  const std::string payload(bytes, '\xff');
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = StatusMegabytes(pid, "VmRSS");
  if (!ResetPeak(pid)) {
    printf("mode=traced error=cannot reset the peak resident set\n");
    return 2;
  }
  const double cpuStart = ProcessCpuSeconds(static_cast<uint32_t>(pid));
  const auto sent = Clock::now();
  std::string answerType, answer;
  if (!device.Send(zq::sd::GetDeviceMaximumUpdateRate().GetTypeName(), payload) ||
      !device.Receive(answerType, answer, 600000)) {
    printf("mode=traced error=no answer\n");
    return 2;
  }
  const auto answered = Clock::now();
  const double cpu = ProcessCpuSeconds(static_cast<uint32_t>(pid)) - cpuStart;
  const double peak = StatusMegabytes(pid, "VmHWM");
  const double after = ResidentAt(pid, answered + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(afterSeconds)));
  printf("mode=traced bytes=%zu answer=%s answer_s=%.2f cpu_s=%.2f rss_before_mb=%.1f peak_mb=%.1f "
         "peak_over_mb=%.1f after_%.0fs_mb=%.1f after_over_mb=%.1f\n",
         bytes, answerType.c_str(), Seconds(answered - sent), cpu, before, peak, peak - before, afterSeconds,
         after, after - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: zq_largerequests load|deserialize|refused|stream|admitted|traced SERVER PID [...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string server = argv[2];
  const int pid = atoi(argv[3]);
  auto arg = [&](int i, double fallback) { return argc > i ? atof(argv[i]) : fallback; };
  zmq::context_t zmq;
  // The program starts beside the server: wait for all its devices, then a
  // second more for them to settle.
  Devices devices;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!(FindDevices(zmq, server, devices) && devices.others.size() + 1 >= kDevices)) {
    if (Clock::now() > deadline) {
      printf("mode=%s error=the server at %s does not list the %d devices\n", mode.c_str(), server.c_str(), static_cast<int>(kDevices));
      return 2;
    }
    devices = Devices();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (mode == "load") {
    return Load(zmq, devices, pid, arg(4, 10), static_cast<size_t>(arg(5, 1100000)), static_cast<int>(arg(6, 8)),
                static_cast<size_t>(arg(7, 0) * 1e6));
  }
  if (mode == "deserialize") return Deserialize(zmq, devices, pid, arg(4, 5), static_cast<size_t>(arg(5, 1100000)));
  if (mode == "refused") {
    return Refused(zmq, devices, pid, static_cast<int>(arg(4, 1000000)), static_cast<int>(arg(5, 1)));
  }
  if (mode == "stream") {
    return Stream(zmq, devices, pid, static_cast<int>(arg(4, 1000000)), static_cast<int>(arg(5, 10)));
  }
  if (mode == "traced") return Traced(zmq, devices, pid, static_cast<size_t>(arg(4, 4194304)), arg(5, 30));
  if (mode == "admitted") {
    return Admitted(zmq, devices, pid, static_cast<int>(arg(4, 30)), static_cast<size_t>(arg(5, 14 * 1024 * 1024)));
  }
  fprintf(stderr, "zq_largerequests: unknown mode %s\n", mode.c_str());
  return 2;
}
