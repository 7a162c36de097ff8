#include "transportbench.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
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

// What the receiving thread has counted. The counts are atomics polled by
// the publishing thread, so that counting costs the receiver no wake-up of
// another thread; the set-up flags are guarded by mutex.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;  // the receiver is set up
  bool failed = false;
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> lastNs{0};  // steady clock of the last delivery
};

void Count(Deliveries& deliveries) {
  deliveries.lastNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  deliveries.delivered.fetch_add(1, std::memory_order_release);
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

// Publishes until one message is delivered (the subscription has reached the
// publisher), then resets the count and publishes `count` events, keeping at
// most kWindow of them in flight (sent, not yet delivered). The window is far
// below the publisher's queue, so nothing is dropped on either side and the
// rate is what the path sustains, not what a queue lets through. Waits for
// the deliveries to stop coming.
constexpr int64_t kWindow = 400;

template <typename Publish>
BurstResult RunBurst(Deliveries& deliveries, int64_t count, Publish publish) {
  BurstResult result;
  {
    std::unique_lock<std::mutex> lock(deliveries.mutex);
    if (!deliveries.changed.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return deliveries.ready || deliveries.failed; }) ||
        deliveries.failed) {
      return result;
    }
  }
  auto deadline = Clock::now() + std::chrono::seconds(5);
  for (int64_t i = 0; deliveries.delivered.load() == 0; ++i) {
    if (Clock::now() > deadline) return result;
    publish(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Let the warm-up messages arrive, then count afresh.
  WaitForQuiet(deliveries, 50);
  deliveries.delivered.store(0);
  Clock::time_point start = Clock::now();
  Clock::time_point lastProgress = start;
  int64_t seen = 0;
  int64_t sent = 0;
  while (sent < count) {
    const int64_t delivered = deliveries.delivered.load(std::memory_order_acquire);
    if (sent - delivered < kWindow) {
      publish(sent++);
      continue;
    }
    if (delivered != seen) {
      seen = delivered;
      lastProgress = Clock::now();
    } else if (Clock::now() - lastProgress > std::chrono::seconds(2)) {
      break;  // something was lost: the window never frees again
    }
    std::this_thread::yield();
  }
  result.sent = sent;
  while (deliveries.delivered.load(std::memory_order_acquire) < sent) {
    int64_t before = deliveries.delivered.load(std::memory_order_acquire);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (deliveries.delivered.load(std::memory_order_acquire) == before) break;  // nothing more is coming
  }
  result.delivered = deliveries.delivered.load(std::memory_order_acquire);
  Clock::time_point last{Clock::duration(deliveries.lastNs.load())};
  result.seconds = std::chrono::duration<double>(last - start).count();
  result.ok = result.delivered > 0;
  return result;
}

BurstResult ProjectBurst(int64_t count) {
  int32_t port = 0;
  if (!GetEphemeralPort(port)) return {};
  zmq::context_t zmq;
  ZMQMessageContext context(MessageAddress::FromString("LOOPBACK:bench.events"), &zmq);
  MessageAddress address = SocketAddress(port);
  AMessagePipeEventSender* sender = context.GetPipeProvider()->GetEventSender(address, "bench.sender", false);
  if (sender == nullptr) return {};
  ChannelDescriptor descriptor("HeadPose", "HeadPose", "Transform", "bench", false, true);
  TransformProducer producer(&context, &descriptor);
  producer.SetSenderPipe(sender);

  Deliveries deliveries;
  std::atomic<bool> stop{false};
  // The observer side lives on its own thread, as a device's does.
  std::thread receiver([&] {
    AMessagePipeEventListener* listener =
        context.GetPipeProvider()->GetEventListener(address, "bench.listener", true);
    if (listener == nullptr) {
      std::lock_guard<std::mutex> lock(deliveries.mutex);
      deliveries.failed = true;
      deliveries.changed.notify_all();
      return;
    }
    TransformObserver observer(&context, listener, &descriptor);
    {
      std::lock_guard<std::mutex> lock(deliveries.mutex);
      deliveries.ready = true;
      deliveries.changed.notify_all();
    }
    while (!stop.load()) {
      bool timedOut = false;
      std::unique_ptr<AMessage> message(listener->ReceiveNext(50, &timedOut));
      auto* event = dynamic_cast<AChannelMessage*>(message.get());
      if (event == nullptr || !observer.ProcessMessage(event)) continue;
      while (observer.PopOldestData()) Count(deliveries);
    }
    context.GetPipeProvider()->DisposePipe(listener);
  });
  std::vector<TransformChannelDataEvent> poses;
  for (int i = 0; i < 16; ++i) poses.push_back(Pose(static_cast<float>(i)));
  BurstResult result = RunBurst(
      deliveries, count, [&](int64_t i) { producer.SetDataFromMessage(poses[static_cast<size_t>(i % 16)]); });
  stop.store(true);
  receiver.join();
  return result;
}

BurstResult RawBurst(int64_t count) {
  int32_t port = 0;
  if (!GetEphemeralPort(port)) return {};
  zmq::context_t zmq;
  zmq::socket_t pub(zmq, zmq::socket_type::pub);
  pub.set(zmq::sockopt::linger, 0);
  // The same queue as the program's event publishers, so that both count
  // what a subscriber can take rather than what a queue drops.
  pub.set(zmq::sockopt::sndhwm, kEventSendHighWaterMark);
  try {
    pub.bind(Endpoint(port));
  } catch (const zmq::error_t&) {
    return {};
  }
  const std::string typeName = TransformChannelDataEvent().GetTypeName();
  const std::string header = BuildEventHeader(typeName, "HeadPose", 7);
  std::vector<std::string> payloads;
  for (int i = 0; i < 16; ++i) payloads.push_back(Pose(static_cast<float>(i)).SerializeAsString());

  Deliveries deliveries;
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    zmq::socket_t sub(zmq, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, 50);
    sub.set(zmq::sockopt::subscribe, typeName);
    sub.connect(Endpoint(port));
    {
      std::lock_guard<std::mutex> lock(deliveries.mutex);
      deliveries.ready = true;
      deliveries.changed.notify_all();
    }
    zmq::message_t head, payload;
    while (!stop.load()) {
      if (!sub.recv(head, zmq::recv_flags::none) || !head.more()) continue;
      if (!sub.recv(payload, zmq::recv_flags::none)) continue;
      Count(deliveries);
    }
  });
  BurstResult result = RunBurst(deliveries, count, [&](int64_t i) {
    pub.send(zmq::buffer(header), zmq::send_flags::sndmore);
    pub.send(zmq::buffer(payloads[static_cast<size_t>(i % 16)]), zmq::send_flags::none);
  });
  stop.store(true);
  receiver.join();
  return result;
}

}  // namespace

BurstResult MeasureBurst(bool project, int64_t count) {
  return project ? ProjectBurst(count) : RawBurst(count);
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

void BM_EventBurst(benchmark::State& state) {
  const int64_t count = 100000;
  int64_t delivered = 0, sent = 0;
  for (auto _ : state) {
    BurstResult result = MeasureBurst(state.range(0) != 0, count);
    if (!result.ok) {
      state.SkipWithError("the burst could not be measured");
      break;
    }
    state.SetIterationTime(result.seconds);
    delivered += result.delivered;
    sent += result.sent;
  }
  state.counters["delivered"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(sent - delivered);
}
BENCHMARK(BM_EventBurst)->ArgName("project")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3);

}  // namespace
