#include "transportbench.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>

#include "channeldescriptor.h"
#include "channelobservertemplate.h"
#include "channelproducertemplate.h"
#include "channels.pb.h"
#include "daz.pb.h"
#include "dazrequests.pb.h"
#include "messageaddress.h"
#include "messageutils.h"
#include "netutils.h"
#include "protomessagedatatemplate.h"
#include "threadcost.h"
#include "zmqmessagecontext.h"
#include "zmqmessagepipes.h"

namespace {

using Clock = std::chrono::steady_clock;
using zq::ch::TransformChannelDataEvent;
using TransformData = ProtoMessageDataTemplate<TransformChannelDataEvent>;
using TransformProducer = ChannelProducerTemplate<TransformChannelDataEvent, TransformData>;
using TransformObserver = ChannelObserverTemplate<TransformChannelDataEvent, TransformData>;

constexpr int64_t kExchangeTimeoutMs = 5000;
constexpr int kEventSendHighWaterMark = 10000;  // as the program's event publishers

std::string Endpoint(int32_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

MessageAddress SocketAddress(int32_t port) {
  return MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port), "");
}

TransformChannelDataEvent Pose(float x) {
  TransformChannelDataEvent event;
  auto* transform = event.mutable_transform();
  transform->mutable_position()->set_x(x);
  transform->mutable_position()->set_y(1.5f);
  transform->mutable_position()->set_z(-0.25f);
  transform->mutable_rotation()->set_x(0);
  transform->mutable_rotation()->set_y(0.7071f);
  transform->mutable_rotation()->set_z(0);
  transform->mutable_rotation()->set_w(0.7071f);
  return event;
}

}  // namespace

// ---------------------------------------------------------------------------

RoundTripRig::RoundTripRig(bool project) : project_(project) {
  zq::daz::GetServerDataEventBroadcastAddress request;
  zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
  reply.set_address("SOCKET:localhost:40123");
  requestType_ = request.GetTypeName();
  requestBytes_ = request.SerializeAsString();
  replyType_ = reply.GetTypeName();
  replyBytes_ = reply.SerializeAsString();

  if (!GetEphemeralPort(port_)) return;
  zmq::socket_t rep(zmq_, zmq::socket_type::rep);
  rep.set(zmq::sockopt::linger, 0);
  try {
    rep.bind(Endpoint(port_));
  } catch (const zmq::error_t&) {
    return;
  }
  server_ = std::thread([this, socket = std::move(rep)]() mutable {
    zmq::socket_t own(std::move(socket));
    own.set(zmq::sockopt::rcvtimeo, 100);
    while (!stop_.load()) {
      zmq::message_t frame;
      bool got = false;
      try {
        do {
          if (!own.recv(frame, zmq::recv_flags::none)) break;
          got = true;
        } while (frame.more());
        if (!got) continue;
        own.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
        own.send(zmq::buffer(replyType_), zmq::send_flags::sndmore);
        own.send(zmq::buffer(replyBytes_), zmq::send_flags::none);
      } catch (const zmq::error_t&) {
        return;
      }
    }
  });

  if (project_) {
    context_ = std::make_unique<ZMQMessageContext>(MessageAddress::FromString("LOOPBACK:bench.rr"), &zmq_);
    client_ = context_->GetPipeProvider()->GetRequestReplyClient(SocketAddress(port_), "bench.client");
    ok_ = client_ != nullptr;
  } else {
    rawClient_ = std::make_unique<zmq::socket_t>(zmq_, zmq::socket_type::req);
    rawClient_->set(zmq::sockopt::linger, 0);
    rawClient_->set(zmq::sockopt::rcvtimeo, static_cast<int>(kExchangeTimeoutMs));
    rawClient_->connect(Endpoint(port_));
    ok_ = true;
  }
}

RoundTripRig::~RoundTripRig() {
  stop_.store(true);
  if (server_.joinable()) server_.join();
  context_.reset();
  rawClient_.reset();
}

bool RoundTripRig::RoundTrip() {
  if (project_) {
    zq::daz::GetServerDataEventBroadcastAddress request;
    zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
    bool timedOut = false;
    return MessageUtils::SendReceive(client_, request, &reply, kExchangeTimeoutMs, &timedOut) &&
           reply.address().size() > 0;
  }
  try {
    rawClient_->send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
    rawClient_->send(zmq::buffer(requestType_), zmq::send_flags::sndmore);
    rawClient_->send(zmq::buffer(requestBytes_), zmq::send_flags::none);
    zmq::message_t frame;
    int frames = 0;
    do {
      if (!rawClient_->recv(frame, zmq::recv_flags::none)) return false;
      ++frames;
    } while (frame.more());
    return frames == 3;
  } catch (const zmq::error_t&) {
    return false;
  }
}

std::vector<double> MeasureRoundTrips(bool project, int count) {
  std::vector<double> samples;
  RoundTripRig rig(project);
  if (!rig.Ok()) return samples;
  for (int i = 0; i < 200; ++i) {
    if (!rig.RoundTrip()) return samples;
  }
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (!rig.RoundTrip()) return {};
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return samples;
}

// ---------------------------------------------------------------------------

namespace {

// A count of wake-ups that a thread sleeps on without spinning first (the
// standard semaphore spins, which the sleeping thread's clock would count).
class Wakeups {
 public:
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    changed_.notify_one();
  }
  // False when nothing came within the time.
  bool AcquireFor(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, time, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t count_ = 0;  // guarded by mutex_
};

// What the two threads of a stream share. The receiver counts deliveries
// in atomics that the sender reads, so counting costs it no wake-up of
// another thread; a sleeping thread is woken only once per half window or
// per burst. The set-up flags are guarded by mutex.
struct Deliveries {
  explicit Deliveries(StreamMode mode) : bursts(mode == StreamMode::kBursts) {}

  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;  // the receiver is set up
  bool failed = false;

  const bool bursts;
  std::atomic<int64_t> delivered{0};
  // 0 warm-up; 1 the sender asks the receiver for its first reading; 2 the
  // receiver has taken it and counts towards `target`.
  std::atomic<int> phase{0};
  std::atomic<int64_t> target{0};  // set before phase 1
  ThreadCost receiverStart;  // written by the receiver before phase 2
  ThreadCost receiverEnd;    // written by the receiver before `finished`
  int64_t endNs = 0;         // steady clock of the last delivery, likewise
  std::atomic<bool> finished{false};

  // A stream: the sender asleep on a full window.
  std::atomic<bool> senderWaiting{false};
  std::atomic<int64_t> wakeAt{0};  // the delivery count that wakes the sender
  Wakeups wake;

  // Bursts: how many events the receiver may take so far (all, in a stream
  // and while warming up); `go` when it may take more, `drained` when it
  // has taken them all.
  std::atomic<int64_t> released{std::numeric_limits<int64_t>::max()};
  Wakeups go;
  Wakeups drained;
};

// The receiver, at the top of each pass: takes its first reading when
// asked; in bursts, then sleeps until there is a burst to take and a
// little longer, so that the burst has crossed both transport threads and
// waits whole in its socket, as what arrived between two ticks of a device.
void Arm(Deliveries& deliveries, const std::atomic<bool>& stop) {
  if (deliveries.phase.load(std::memory_order_acquire) == 1) {
    deliveries.receiverStart = ThreadCostNow();
    deliveries.phase.store(2, std::memory_order_release);
  }
  bool waited = false;
  while (deliveries.delivered.load(std::memory_order_acquire) >= deliveries.released.load(std::memory_order_acquire) &&
         !stop.load()) {
    deliveries.go.AcquireFor(std::chrono::milliseconds(50));
    waited = true;
  }
  if (waited && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The receiver took one event.
void Count(Deliveries& deliveries) {
  const int64_t count = deliveries.delivered.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (count == deliveries.target.load(std::memory_order_relaxed) && deliveries.phase.load(std::memory_order_relaxed) == 2) {
    deliveries.receiverEnd = ThreadCostNow();
    deliveries.endNs = Clock::now().time_since_epoch().count();
    deliveries.finished.store(true, std::memory_order_release);
  }
  if (count == deliveries.released.load(std::memory_order_relaxed)) deliveries.drained.Release();
  if (deliveries.senderWaiting.load(std::memory_order_seq_cst) &&
      count >= deliveries.wakeAt.load(std::memory_order_relaxed) && deliveries.senderWaiting.exchange(false)) {
    deliveries.wake.Release();
  }
}

// Waits until the count has not changed for quietMs; the count.
int64_t WaitForQuiet(Deliveries& deliveries, int quietMs) {
  int64_t seen = -1;
  int64_t now = deliveries.delivered.load(std::memory_order_acquire);
  while (seen != now) {
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
    now = deliveries.delivered.load(std::memory_order_acquire);
  }
  return now;
}

// A stream whose two ends are set up: the receiver runs on its own thread
// and `publish` sends event i from the calling thread.
struct StreamEnds {
  Deliveries& deliveries;
  std::function<void(int64_t)> publish;
};

// At most this many events are sent and not yet delivered. The window is
// far below the queues of both sockets, so nothing is dropped on either side.
constexpr int64_t kWindow = 400;

// Publishes until one message is delivered (the subscription has reached the
// publisher), then counts afresh from the receiver's first reading, towards
// `count` events. False when the stream did not come up.
bool StartCounting(StreamEnds& ends, int64_t count) {
  Deliveries& deliveries = ends.deliveries;
  {
    std::unique_lock<std::mutex> lock(deliveries.mutex);
    if (!deliveries.changed.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return deliveries.ready || deliveries.failed; }) ||
        deliveries.failed) {
      return false;
    }
  }
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (int64_t i = 0; deliveries.delivered.load() == 0; ++i) {
    if (Clock::now() > deadline) return false;
    ends.publish(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Let the warm-up messages arrive, then count afresh.
  WaitForQuiet(deliveries, 50);
  deliveries.delivered.store(0);
  deliveries.target.store(count);
  if (deliveries.bursts) deliveries.released.store(0);
  deliveries.phase.store(1, std::memory_order_release);
  deadline = Clock::now() + std::chrono::seconds(5);
  while (deliveries.phase.load(std::memory_order_acquire) != 2) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sleeps on `wakeups` until `until` events are delivered; false when
// nothing more came for 2 s (something was lost).
bool AwaitDeliveries(Deliveries& deliveries, Wakeups& wakeups, int64_t until) {
  while (deliveries.delivered.load(std::memory_order_seq_cst) < until) {
    const int64_t before = deliveries.delivered.load();
    if (!wakeups.AcquireFor(std::chrono::seconds(2)) && deliveries.delivered.load() == before) return false;
  }
  return true;
}

// One burst: a window of events (fewer at the end) sent while the receiver
// sleeps, then the sender sleeps until the receiver has taken them all.
// The sender's CPU for it is added to `senderNs`. False when events were lost.
bool SendBurst(StreamEnds& ends, int64_t count, int64_t& sent, double& senderNs, int64_t& senderAllocations) {
  Deliveries& deliveries = ends.deliveries;
  const ThreadCost before = ThreadCostNow();
  const int64_t end = std::min(count, sent + kWindow);
  while (sent < end) ends.publish(sent++);
  deliveries.released.store(sent, std::memory_order_release);
  deliveries.go.Release();
  const bool ok = AwaitDeliveries(deliveries, deliveries.drained, sent);
  const ThreadCost after = ThreadCostNow();
  senderNs += static_cast<double>(after.cpuNs - before.cpuNs);
  if (before.allocations >= 0) senderAllocations += after.allocations - before.allocations;
  return ok;
}

// Waits for the deliveries to stop coming and fills in what the receiver saw.
void FinishCounting(Deliveries& deliveries, Clock::time_point start, StreamResult& result) {
  while (!deliveries.finished.load(std::memory_order_acquire)) {
    int64_t before = deliveries.delivered.load(std::memory_order_acquire);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (deliveries.delivered.load(std::memory_order_acquire) == before) break;  // nothing more is coming
  }
  result.delivered = deliveries.delivered.load(std::memory_order_acquire);
  result.ok = result.delivered > 0;
  if (deliveries.finished.load(std::memory_order_acquire)) {
    result.seconds = std::chrono::duration<double>(Clock::time_point(Clock::duration(deliveries.endNs)) - start).count();
    result.receiverCpuNs = static_cast<double>(deliveries.receiverEnd.cpuNs - deliveries.receiverStart.cpuNs);
    if (deliveries.receiverStart.allocations >= 0)
      result.receiverAllocations = deliveries.receiverEnd.allocations - deliveries.receiverStart.allocations;
  }
}

// `count` events, never more than kWindow of them in flight. In a stream
// the sender sends while the receiver takes; when the window is full it
// sleeps until half of it has been taken. In bursts it sends a whole window
// while the receiver sleeps, then sleeps itself until the receiver has
// taken it all. Either way a thread's clock counts its work and not its
// waiting.
StreamResult RunStream(StreamEnds& ends, int64_t count) {
  StreamResult result;
  if (!StartCounting(ends, count)) return result;
  Deliveries& deliveries = ends.deliveries;
  const Clock::time_point start = Clock::now();
  int64_t sent = 0;
  bool stalled = false;
  if (deliveries.bursts) {
    result.senderAllocations = 0;
    while (sent < count && !stalled)
      stalled = !SendBurst(ends, count, sent, result.senderCpuNs, result.senderAllocations);
    if (!HeapAllocationsCounted()) result.senderAllocations = -1;
  } else {
    const ThreadCost senderStart = ThreadCostNow();
    while (sent < count && !stalled) {
      if (sent - deliveries.delivered.load(std::memory_order_acquire) < kWindow) {
        ends.publish(sent++);
        continue;
      }
      const int64_t wakeAt = sent - kWindow / 2;
      deliveries.wakeAt.store(wakeAt, std::memory_order_relaxed);
      deliveries.senderWaiting.store(true, std::memory_order_seq_cst);
      stalled = !AwaitDeliveries(deliveries, deliveries.wake, wakeAt);
      deliveries.senderWaiting.store(false);
    }
    const ThreadCost senderEnd = ThreadCostNow();
    result.senderCpuNs = static_cast<double>(senderEnd.cpuNs - senderStart.cpuNs);
    if (senderStart.allocations >= 0) result.senderAllocations = senderEnd.allocations - senderStart.allocations;
  }
  result.sent = sent;
  FinishCounting(deliveries, start, result);
  return result;
}

// Two streams in bursts, side by side: a burst of one, then a burst of the
// other, the first of each pair swapped every time, so that whatever the
// machine does meanwhile falls on both alike.
void RunSideBySide(StreamEnds& first, StreamEnds& second, int64_t count, StreamResult& firstResult,
                   StreamResult& secondResult) {
  if (!StartCounting(first, count) || !StartCounting(second, count)) return;
  const Clock::time_point start = Clock::now();
  StreamEnds* ends[2] = {&first, &second};
  StreamResult* results[2] = {&firstResult, &secondResult};
  for (StreamResult* result : results) result->senderAllocations = 0;
  bool stalled = false;
  for (int64_t pair = 0; !stalled && (firstResult.sent < count || secondResult.sent < count); ++pair) {
    for (int k = 0; k < 2 && !stalled; ++k) {
      const int which = (k + static_cast<int>(pair % 2)) % 2;
      StreamResult& result = *results[which];
      if (result.sent < count)
        stalled = !SendBurst(*ends[which], count, result.sent, result.senderCpuNs, result.senderAllocations);
    }
  }
  for (int which = 0; which < 2; ++which) {
    if (!HeapAllocationsCounted()) results[which]->senderAllocations = -1;
    FinishCounting(ends[which]->deliveries, start, *results[which]);
  }
}

void ReportReady(Deliveries& deliveries, bool ok) {
  std::lock_guard<std::mutex> lock(deliveries.mutex);
  (ok ? deliveries.ready : deliveries.failed) = true;
  deliveries.changed.notify_all();
}

// Read from every received pose, so that no decode is left out unseen.
std::atomic<float> gSink{0};

using StreamBody = std::function<void(StreamEnds&)>;

// What two streams side by side share, so that the same threads carry
// both: the ZeroMQ context (one I/O thread) and the CPU their receiving
// threads are held to (-1: anywhere).
struct StreamShare {
  zmq::context_t& zmq;
  int receiverCpu = -1;
};

// Holds the calling thread to `cpu`, when one is given.
void HoldToCpu(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Sets up a stream through the project's channels and runs `body` on it;
// false when it could not be set up.
bool ProjectStream(StreamMode mode, const StreamShare& share, const StreamBody& body) {
  int32_t port = 0;
  if (!GetEphemeralPort(port)) return false;
  zmq::context_t& zmq = share.zmq;
  ZMQMessageContext context(MessageAddress::FromString("LOOPBACK:bench.events"), &zmq);
  MessageAddress address = SocketAddress(port);
  AMessagePipeEventSender* sender = context.GetPipeProvider()->GetEventSender(address, "bench.sender", false);
  if (sender == nullptr) return false;
  ChannelDescriptor descriptor("HeadPose", "HeadPose", "Transform", "bench", false, true);
  TransformProducer producer(&context, &descriptor);
  producer.SetSenderPipe(sender);

  Deliveries deliveries(mode);
  std::atomic<bool> stop{false};
  // The observer side lives on its own thread and reads as a device does:
  // everything its listener holds, sorted to the observer, then taken out
  // of the observer's queue.
  std::thread receiver([&] {
    HoldToCpu(share.receiverCpu);
    pthread_setname_np(pthread_self(), "bench-rx-proj");
    AMessagePipeEventListener* listener =
        context.GetPipeProvider()->GetEventListener(address, "bench.listener", true);
    if (listener == nullptr) {
      ReportReady(deliveries, false);
      return;
    }
    {
      TransformObserver observer(&context, listener, &descriptor);
      // Room for a whole window: the stream counts every event, where a
      // device keeps only the newest.
      observer.ResizeData(2 * kWindow);
      ReportReady(deliveries, true);
      const std::vector<AMessageReader*> readers = {listener};
      ReceivedMessages received;
      std::vector<AChannelMessage*> batch;
      std::vector<std::shared_ptr<IData>> items;
      float sink = 0;
      while (!stop.load()) {
        Arm(deliveries, stop);
        context.PollReaders(readers, received, 50, nullptr);
        for (auto& [reader, message] : received) {
          AChannelMessage* event = message->AsChannelMessage();
          if (event != nullptr && event->GetChannelName() == descriptor.name &&
              observer.AcceptsMessageType(event->GetTypeName())) {
            batch.push_back(event);
          } else {
            delete message;
          }
        }
        received.clear();
        observer.ProcessMessages(batch);
        for (AChannelMessage* message : batch) delete message;
        batch.clear();
        observer.PopAllData(items);
        for (const std::shared_ptr<IData>& item : items) {
          sink += static_cast<const TransformData&>(*item).GetEvent().transform().position().x();
          Count(deliveries);
        }
        items.clear();
      }
      gSink.store(sink, std::memory_order_relaxed);
    }
    context.GetPipeProvider()->DisposePipe(listener);
  });
  std::vector<TransformChannelDataEvent> poses;
  for (int i = 0; i < 16; ++i) poses.push_back(Pose(static_cast<float>(i)));
  StreamEnds ends{deliveries,
                  [&](int64_t i) { producer.SetDataFromMessage(poses[static_cast<size_t>(i % 16)]); }};
  body(ends);
  stop.store(true);
  receiver.join();
  return true;
}

// The same stream written straight onto ZeroMQ: each event encoded into a
// payload frame of its own size behind the same header, and decoded on
// arrival into one message kept for the purpose, as a raw reader would.
bool RawStream(StreamMode mode, const StreamShare& share, const StreamBody& body) {
  int32_t port = 0;
  if (!GetEphemeralPort(port)) return false;
  zmq::context_t& zmq = share.zmq;
  zmq::socket_t pub(zmq, zmq::socket_type::pub);
  pub.set(zmq::sockopt::linger, 0);
  // The same queue as the program's event publishers.
  pub.set(zmq::sockopt::sndhwm, kEventSendHighWaterMark);
  try {
    pub.bind(Endpoint(port));
  } catch (const zmq::error_t&) {
    return false;
  }
  const std::string typeName = TransformChannelDataEvent().GetTypeName();
  const std::string header = BuildEventHeader(typeName, "HeadPose", 7);

  Deliveries deliveries(mode);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    HoldToCpu(share.receiverCpu);
    pthread_setname_np(pthread_self(), "bench-rx-raw");
    zmq::socket_t sub(zmq, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, 50);
    sub.set(zmq::sockopt::subscribe, typeName);
    sub.connect(Endpoint(port));
    ReportReady(deliveries, true);
    TransformChannelDataEvent event;
    zmq::message_t head, payload;
    float sink = 0;
    while (!stop.load()) {
      Arm(deliveries, stop);
      if (!sub.recv(head, zmq::recv_flags::none) || !head.more()) continue;
      if (!sub.recv(payload, zmq::recv_flags::none)) continue;
      if (head.size() <= typeName.size() || memcmp(head.data(), typeName.data(), typeName.size()) != 0) continue;
      if (!event.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) continue;
      sink += event.transform().position().x();
      Count(deliveries);
    }
    gSink.store(sink, std::memory_order_relaxed);
  });
  std::vector<TransformChannelDataEvent> poses;
  for (int i = 0; i < 16; ++i) poses.push_back(Pose(static_cast<float>(i)));
  StreamEnds ends{deliveries, [&](int64_t i) {
                    const TransformChannelDataEvent& pose = poses[static_cast<size_t>(i % 16)];
                    zmq::message_t frame(pose.ByteSizeLong());
                    pose.SerializeWithCachedSizesToArray(static_cast<uint8_t*>(frame.data()));
                    pub.send(zmq::buffer(header), zmq::send_flags::sndmore);
                    pub.send(frame, zmq::send_flags::none);
                  }};
  body(ends);
  stop.store(true);
  receiver.join();
  return true;
}

bool WithStream(bool project, StreamMode mode, const StreamShare& share, const StreamBody& body) {
  return project ? ProjectStream(mode, share, body) : RawStream(mode, share, body);
}

}  // namespace

StreamResult MeasureStream(bool project, int64_t count, StreamMode mode) {
  StreamResult result;
  zmq::context_t zmq;
  WithStream(project, mode, StreamShare{zmq}, [&](StreamEnds& ends) { result = RunStream(ends, count); });
  return result;
}

bool MeasureStreamsSideBySide(int64_t count, bool projectFirst, StreamResult& project, StreamResult& raw) {
  project = raw = StreamResult();
  zmq::context_t zmq;
  const StreamShare share{zmq, sched_getcpu()};
  WithStream(projectFirst, StreamMode::kBursts, share, [&](StreamEnds& first) {
    WithStream(!projectFirst, StreamMode::kBursts, share, [&](StreamEnds& second) {
      RunSideBySide(first, second, count, projectFirst ? project : raw, projectFirst ? raw : project);
    });
  });
  return project.ok && raw.ok;
}

// ---------------------------------------------------------------------------
// The same measurements as Google Benchmark cases, for a closer look:
//   zq_bench --benchmark_filter=RoundTrip

namespace {

void BM_RoundTrip(benchmark::State& state) {
  RoundTripRig rig(state.range(0) != 0);
  if (!rig.Ok()) {
    state.SkipWithError("the round-trip rig could not be set up");
    return;
  }
  for (auto _ : state) {
    if (!rig.RoundTrip()) {
      state.SkipWithError("a round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_RoundTrip)->ArgName("project")->Arg(0)->Arg(1)->UseRealTime();

void BM_EventStream(benchmark::State& state) {
  const int64_t count = 100000;
  int64_t delivered = 0, sent = 0, senderAllocations = 0, receiverAllocations = 0;
  double senderNs = 0, receiverNs = 0;
  for (auto _ : state) {
    StreamResult result = MeasureStream(state.range(0) != 0, count, state.range(1) != 0 ? StreamMode::kBursts : StreamMode::kStream);
    if (!result.ok) {
      state.SkipWithError("the stream could not be measured");
      break;
    }
    state.SetIterationTime(result.seconds);
    delivered += result.delivered;
    sent += result.sent;
    senderNs += result.senderCpuNs;
    receiverNs += result.receiverCpuNs;
    senderAllocations += result.senderAllocations;
    receiverAllocations += result.receiverAllocations;
  }
  const double events = delivered > 0 ? static_cast<double>(delivered) : 1;
  state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(sent - delivered);
  state.counters["sender_ns"] = senderNs / events;
  state.counters["receiver_ns"] = receiverNs / events;
  if (HeapAllocationsCounted()) {
    state.counters["sender_allocs"] = static_cast<double>(senderAllocations) / events;
    state.counters["receiver_allocs"] = static_cast<double>(receiverAllocations) / events;
  }
}
BENCHMARK(BM_EventStream)->ArgNames({"project", "bursts"})->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime()->Iterations(3);

}  // namespace
