// The device tick: pacing, hellos, statistics, unconsumed channel data, and
// other threads queueing events and moves while a device ticks; the event
// senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <zmq.hpp>

#include "broadcastwatcher.h"
#include "channelobserver.h"
#include "devicetesthost.h"
#include "channelproducer.h"
#include "channels.pb.h"
#include "messageutils.h"
#include "protomessagedatatemplate.h"
#include "rawsparsedeviceeventsender.h"
#include "sparsedeviceeventsender.h"
#include "sparsedevicetestsupport.h"
#include "transformdispatcher.h"
#include "zmqmessage.h"
#include "zmqmessagepipes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = SparseDevice::RegistrationState;

const StatsMarker kUpdateCalls("SparseDevice_UpdateCalls");

TEST(SparseDevicePacing, PeriodIsTheTruncatedMicrosecondsOfTheRate) {
  const struct {
    float hz;
    int64_t micros;
  } cases[] = {{10.0f, 100000}, {3.0f, 333333}, {1001.0f, 999}, {2000.0f, 500}, {1e6f, 1},
               {3.4e38f, 0},    {1.0f, 1000000}, {0.5f, 1000000}, {0.0f, 1000000}};
  for (const auto& c : cases) EXPECT_EQ(SparseDevice::PacingPeriodMicroseconds(c.hz), c.micros) << c.hz;
}

// A rate is stored as given, never below 1, with no upper bound.
TEST(SparseDevicePacing, RatesAreStoredWithAFloorOfOne) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float given;
    float stored;
  } cases[] = {{0.5f, 1.0f},       {0.0f, 1.0f},       {-3.0f, 1.0f}, {-inf, 1.0f},
               {std::nanf(""), 1.0f}, {1001.0f, 1001.0f}, {2000.0f, 2000.0f}, {3.4e38f, 3.4e38f}};
  TestSparseDevice device;
  EXPECT_EQ(device.GetUpdateHertz(), 10.0f);
  for (const auto& c : cases) {
    device.SetUpdateHertz(c.given);
    EXPECT_EQ(device.GetUpdateHertz(), c.stored) << c.given;
  }
}

class SparseDeviceTickTest : public DeviceServerTest {};

// Ticks follow the rate. Never faster: counted from before the tick that
// starts the schedule, there is that tick and at most one more per period,
// however the thread is woken. Not slower: the quickest gap between two
// ticks is about one period, below two (a loaded machine wakes the thread
// late now and then, which lengthens some gaps and shortens the next), where
// 40 per second run at the default 10 would leave no gap under four. An
// entry without a rate keeps 10 per second.
TEST_F(SparseDeviceTickTest, TicksAtTheUpdateRate) {
  ASSERT_TRUE(StartServer());
  for (const char* extra : {"", R"("UpdateHertz": 40)"}) {
    SCOPED_TRACE(extra);
    TestSparseDevice device;
    ASSERT_TRUE(
        device.InitAndFinish(TestSparseDevice::MakeEntry("Pacer", {{{"pace.count", "Integer"}}, {}}, extra)));
    const float hz = device.GetUpdateHertz();
    EXPECT_EQ(hz, *extra == '\0' ? 10.0f : 40.0f);
    const auto period = std::chrono::duration<double>(1.0 / hz);
    const int64_t before = device.GetStats().GetCounter(kUpdateCalls).count;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    auto quickest = Clock::duration::max();
    for (int tick = 0; Clock::now() - start < 1500ms; ++tick) {
      device.Update();  // the first one starts the schedule
      const Clock::time_point now = Clock::now();
      if (tick > 0) quickest = std::min(quickest, now - last);
      last = now;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t ticks = device.GetStats().GetCounter(kUpdateCalls).count - before;
    EXPECT_LE(static_cast<double>(ticks), seconds * hz + 1.0 + 1e-6) << seconds << " s";
    EXPECT_LT(quickest, 2 * period);
  }
}

// The manifest's word "unlimited" is the rate 1001, taken as it is.
TEST_F(SparseDeviceTickTest, UnlimitedInTheManifestIsTakenWithoutAWarning) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(
      TestSparseDevice::MakeEntry("Fast", {{{"fast.count", "Integer"}}, {}}, R"("UpdateHertz": "unlimited")")))
      << log->Dump();
  EXPECT_EQ(device.GetUpdateHertz(), 1001.0f);
  for (const LogRecord& record : log->Records()) EXPECT_GT(record.level, LOG_LEVEL_WARNING) << record.message;
}

// Every tick is timed step by step: each step once per counted tick, the
// steps inside the tick's work, and the work as long as the tick (the
// steps share their clock reads, so a step that started at a stale point
// would outgrow the tick).
TEST_F(SparseDeviceTickTest, EveryTickIsTimedStepByStep) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(
      TestSparseDevice::MakeEntry("Timed", {{{"timed.count", "Integer"}}, {}}, R"("UpdateHertz": 100)")));
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < 800ms) device.Update();

  Stats& stats = device.GetStats();
  const int64_t ticks = stats.GetCounter(kUpdateCalls).count;
  ASSERT_GT(ticks, 5);
  const StatsMarker kUpdateTime("SparseDevice_UpdateTime"), kWorkTime("SparseDevice_UpdateWorkTime"),
      kSleepTime("SparseDevice_UpdateSleepTime"), kHellos("SparseDevice_SendHelloEvents");
  const StatsMarker steps[] = {
      StatsMarker("SparseDevice_UpdateProducers"), StatsMarker("SparseDevice_DistributeEvents"),
      StatsMarker("SparseDevice_ProcessMessages"), StatsMarker("SparseDevice_ProcessEvents"),
      StatsMarker("SparseDevice_OnUpdateTime")};
  int64_t inside = 0;
  for (const StatsMarker& step : steps) {
    const Stats::TimerValue& timer = stats.GetTimer(step);
    EXPECT_EQ(timer.count, ticks) << step.name;
    EXPECT_GE(timer.min, 0) << step.name;
    inside += timer.total;
  }
  const Stats::TimerValue& hellos = stats.GetTimer(kHellos);
  EXPECT_GE(hellos.count, 1);
  EXPECT_GE(hellos.min, 0);
  inside += hellos.total;
  const Stats::TimerValue& work = stats.GetTimer(kWorkTime);
  EXPECT_EQ(work.count, ticks);
  EXPECT_EQ(stats.GetTimer(kUpdateTime).count, ticks);
  EXPECT_GE(stats.GetTimer(kUpdateTime).total, work.total);
  EXPECT_LE(inside, work.total);
  // Most ticks wait for their turn, and that wait is not work.
  const Stats::TimerValue& sleep = stats.GetTimer(kSleepTime);
  EXPECT_GT(sleep.count, 0);
  EXPECT_GT(sleep.total, 0);
}

// Every 250 ms an initialised device says hello on each producer channel
// (with the channel's id) and then for itself (id 0 on the wire, its device
// id inside), with the fixed texts. The pace is taken on the ticking
// thread, where the hellos leave (the server may delay one and deliver two
// together): the device keeps them at least 250 ms apart, so the mean of ten
// intervals stays above half that even if one tick starts late, and late
// ticks add a few milliseconds each, far from a second.
TEST_F(SparseDeviceTickTest, SaysHelloEveryQuarterSecond) {
  const StatsMarker kSendHelloEvents("SparseDevice_SendHelloEvents");
  ASSERT_TRUE(StartServer());
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(
      TestSparseDevice::MakeEntry("Greeter", {{{"greet.count", "Integer"}}, {}}, R"("UpdateHertz": 200)")));
  const int32_t channelId = device.FindProducerChannel("greet.count")->GetChannelId();
  BroadcastWatcher watcher;
  ASSERT_TRUE(watcher.Connect(zq::ch::HelloDataEvent().GetTypeName()));

  std::vector<BroadcastWatcher::Event> hellos;
  auto deviceHellos = [&] {
    std::vector<BroadcastWatcher::Event> own;
    for (const auto& e : hellos)
      if (e.channel.empty()) own.push_back(e);
    return own;
  };
  std::vector<Clock::time_point> sent;  // the start of each tick that said hello
  const Clock::time_point end = Clock::now() + 20s;
  while ((deviceHellos().size() < 11 || sent.size() < 11) && Clock::now() < end) {
    const int32_t saidBefore = device.GetStats().GetTimer(kSendHelloEvents).count;
    const Clock::time_point tickStart = Clock::now();
    device.Update();
    if (device.GetStats().GetTimer(kSendHelloEvents).count != saidBefore) sent.push_back(tickStart);
    for (auto& e : watcher.TakeArrived()) hellos.push_back(std::move(e));
  }
  ASSERT_GE(deviceHellos().size(), 11u);
  ASSERT_GE(sent.size(), 11u);

  for (const auto& e : hellos) {
    zq::ch::HelloDataEvent hello;
    ASSERT_TRUE(hello.ParseFromString(e.payload));
    if (e.channel.empty()) {
      EXPECT_EQ(e.deviceId, 0);
      EXPECT_EQ(hello.text(), SparseDevice::kDeviceHelloText);
      EXPECT_EQ(hello.id(), device.GetDeviceId());
    } else {
      EXPECT_EQ(e.channel, "greet.count");
      EXPECT_EQ(e.deviceId, channelId);
      EXPECT_EQ(hello.text(), ChannelProducer::kHelloText);
      EXPECT_FALSE(hello.has_id());
    }
  }
  const double span = std::chrono::duration<double, std::milli>(sent.back() - sent.front()).count();
  const double mean = span / static_cast<double>(sent.size() - 1);
  EXPECT_GT(mean, 125);
  EXPECT_LT(mean, 1000);
}

// Statistics go to the server every 5 s of ticking and once more when the
// device unregisters, but only when the server asked for them.
class SparseDeviceStatsTest : public DeviceServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SparseDeviceStatsTest, AreSentOnlyWhenTheServerEnabledThem) {
  const bool enabled = GetParam();
  ASSERT_TRUE(StartServer(enabled ? std::vector<std::string>{"--stats"} : std::vector<std::string>{}));
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(TestSparseDevice::MakeEntry("Counter", {{}, {}}, R"("UpdateHertz": 50)")));
  EXPECT_EQ(device.IsAutomaticStatsEnabled(), enabled);
  // Until the device's first 5 s are up (it times the step whether it sends
  // or not), and no further.
  const StatsMarker kSendStatsUpdate("SparseDevice_SendStatsUpdate");
  ASSERT_TRUE(TickUntil(
      {&device}, [&] { return device.GetStats().GetTimer(kSendStatsUpdate).count > 0; }, 60s));
  device.Uninit();

  std::vector<std::string> types = RequestTypes();
  std::vector<std::string> tail(types.end() - std::min<size_t>(types.size(), 2), types.end());
  if (enabled) {
    EXPECT_EQ(CountRequests("SparseDeviceStatsUpdate"), 2);
    EXPECT_EQ(tail, (std::vector<std::string>{"SparseDeviceStatsUpdate", "UnregisterSparseDevice"}));
    std::string last;
    for (const LoggedRequest& r : Requests())
      if (r.type == "zq.daz.SparseDeviceStatsUpdate") last = r.content;
    EXPECT_NE(last.find("SparseDevice_UpdateCalls"), std::string::npos) << last;
    EXPECT_NE(last.find(R"("device_name":"Counter")"), std::string::npos) << last;
  } else {
    EXPECT_EQ(CountRequests("SparseDeviceStatsUpdate"), 0);
    EXPECT_EQ(tail.back(), "UnregisterSparseDevice");
  }
}

INSTANTIATE_TEST_SUITE_P(Server, SparseDeviceStatsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Enabled") : std::string("Disabled");
                         });

// Channel data that no observer of the device takes (another channel of a
// type it observes) is reported once per type, then dropped quietly.
TEST_F(SparseDeviceTickTest, UnconsumedChannelDataIsReportedOncePerType) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice reader, writer;
  ASSERT_TRUE(reader.InitAndFinish(
      TestSparseDevice::MakeEntry("Reader", {{}, {{"wanted.position", "Vec3"}}}, R"("UpdateHertz": 200)")));
  ASSERT_TRUE(writer.InitAndFinish(
      TestSparseDevice::MakeEntry("Writer", {{{"other.position", "Vec3"}}, {}}, R"("UpdateHertz": 200)")));
  zq::ch::Vec3ChannelDataEvent sample;
  sample.set_x(1);
  sample.set_y(2);
  sample.set_z(3);
  ChannelProducer* producer = writer.FindProducerChannel("other.position");
  auto reports = [&] {
    int count = 0;
    for (const std::string& m : log->Messages())
      count += m == "Some messages were not consumed by observers!" ? 1 : 0;
    return count;
  };
  ASSERT_TRUE(TickUntil({&reader, &writer}, [&] {
    producer->SetDataFromMessage(sample);
    return reports() > 0;
  }));
  // More of the same type: no further report.
  for (int i = 0; i < 20; ++i) {
    producer->SetDataFromMessage(sample);
    reader.Update();
    writer.Update();
  }
  EXPECT_EQ(reports(), 1);
  bool described = false;
  for (const std::string& m : log->Messages()) described = described || m.rfind("--> ", 0) == 0;
  EXPECT_TRUE(described);
  EXPECT_EQ(reader.FindObserverChannel("wanted.position")->PopData(), nullptr);
}

// A peer can put any number of type names on the broadcast. The device
// remembers a bounded set of the types it reported (each still reported
// once), counts the messages of further types instead, and starts afresh
// when its filter is reset.
TEST_F(SparseDeviceTickTest, UnconsumedTypesAreRememberedWithinABound) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice reader, writer;
  ASSERT_TRUE(reader.InitAndFinish(
      TestSparseDevice::MakeEntry("Reader", {{}, {{"wanted.position", "Vec3"}}}, R"("UpdateHertz": 1000)")));
  ASSERT_TRUE(writer.InitAndFinish(
      TestSparseDevice::MakeEntry("Writer", {{{"wanted.position", "Vec3"}}, {}}, R"("UpdateHertz": 1000)")));
  ChannelProducer* producer = writer.FindProducerChannel("wanted.position");
  ChannelObserver* observer = reader.FindObserverChannel("wanted.position");
  // A sample goes the flood's way (one sender, one server, one
  // subscription): once it is read, so is everything sent before it.
  float round = 0;
  auto roundTrip = [&] {
    zq::ch::Vec3ChannelDataEvent sample;
    sample.set_x(++round);
    sample.set_y(0);
    sample.set_z(0);
    return TickUntil({&writer, &reader}, [&] {
      producer->SetDataFromMessage(sample);
      const std::shared_ptr<IData> popped = observer->PopData();
      auto* data = dynamic_cast<ProtoMessageDataTemplate<zq::ch::Vec3ChannelDataEvent>*>(popped.get());
      return data != nullptr && data->GetEvent().x() == round;
    });
  };
  auto flood = [&](const std::vector<std::string>& types) {
    for (size_t i = 0; i < types.size(); ++i) {
      ZMQChannelMessage message;
      message.SetTypeName(types[i]);
      message.SetChannelName("nobody.listens");
      message.SetDeviceId(writer.GetDeviceId());
      ASSERT_TRUE(writer.GetDataEventSender()->SendNext(&message, 1000, nullptr)) << i;
      if (i % 20 == 19) reader.Update();  // nothing piles up at the subscriber
    }
  };
  auto count = [&](const std::string& text) {
    int n = 0;
    for (const std::string& m : log->Messages()) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  // The set stays within both bounds; each type in it was reported once,
  // the messages of the others counted.
  auto bounded = [&](size_t sent) {
    const std::unordered_set<std::string>& reported = reader.GetReportedMessageTypes();
    size_t bytes = 0;
    for (const std::string& type : reported) bytes += type.size();
    EXPECT_LE(reported.size(), ASparseDevice::kMaxReportedMessageTypes);
    EXPECT_LE(bytes, ASparseDevice::kMaxReportedMessageTypeBytes);
    EXPECT_EQ(count("--> "), static_cast<int>(reported.size()) - 1);  // all but the hello's
    EXPECT_EQ(count("messages of further types are counted, not reported"), 1);
    // Some may be dropped on the way; none is counted twice.
    EXPECT_GT(reader.GetUnlistedMessageCount(), 0u);
    EXPECT_LE(reader.GetUnlistedMessageCount(), sent - (reported.size() - 1));
  };
  ASSERT_TRUE(roundTrip()) << log->Dump();  // subscribed

  // Every device takes in what begins with the hello's type name. Long
  // names fill the bytes first, the same types again are nothing new.
  const std::string hello = zq::ch::HelloDataEvent::default_instance().GetTypeName();
  std::vector<std::string> types;
  for (int i = 0; i < 10; ++i) types.push_back(hello + ".Long" + std::to_string(i) + std::string(2000, 'x'));
  for (int i = 0; i < 100; ++i) types.push_back(hello + ".Short" + std::to_string(i));
  flood(types);
  flood(types);
  ASSERT_TRUE(roundTrip());
  bounded(2 * types.size());

  // A reset forgets them all: a type is reported once more. Many short
  // names fill the count.
  reader.ResetMessageFilter();
  EXPECT_EQ(reader.GetReportedMessageTypes().size(), 1u);
  EXPECT_EQ(count("more messages of types beyond the"), 1);
  log->Clear();
  types.clear();
  for (int i = 0; i < 400; ++i) types.push_back(hello + ".Many" + std::to_string(i));
  flood(types);
  ASSERT_TRUE(roundTrip());
  EXPECT_EQ(reader.GetReportedMessageTypes().size(), ASparseDevice::kMaxReportedMessageTypes);
  bounded(types.size());
}

// A device with a transform channel whose pose other threads move.
class MovingDevice : public TestSparseDevice {
 public:
  bool SetUpPose() {
    auto* producer = dynamic_cast<TransformDispatcher::TransformProducer*>(FindProducerChannel("pose"));
    if (producer == nullptr) return false;
    dispatcher.Init(GetInfo()->name, 1, producer, nullptr);
    return true;
  }
  TransformDispatcher dispatcher;

 protected:
  bool OnUpdate() override {
    dispatcher.Update();
    return TestSparseDevice::OnUpdate();
  }
};

std::string Base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    for (int s = 18; s >= 6; s -= 6) out += digits[(v >> s) & 63];
    out += "=";
  }
  return out;
}

// A device ticks on its own thread, as a host runs it, while two other
// threads raise events on it (through both kinds of sender) and move its
// pose; the main thread finally asks it to quit. Every event reaches the
// server, each thread's in the order raised, and every move is applied.
TEST_F(SparseDeviceTickTest, OtherThreadsQueueEventsAndMovesWhileTheDeviceTicks) {
  ASSERT_TRUE(StartServer());
  TestApplication app(5, "Threads");
  constexpr int kEvents = 40;
  constexpr int kMoves = 200;
  std::promise<std::shared_ptr<MovingDevice>> ready;
  std::future<std::shared_ptr<MovingDevice>> readyDevice = ready.get_future();
  std::atomic<bool> released{false};

  std::thread host([&] {
    auto device = std::make_shared<MovingDevice>();
    const bool started =
        device->InitAndFinish(
            TestSparseDevice::MakeEntry("Busy", {{{"pose", "Transform"}}, {}}, R"("UpdateHertz": 100)"),
            &app) &&
        device->SetUpPose();
    device->Start();
    ready.set_value(started ? device : nullptr);
    if (!started) return;
    while (!device->IsQuitRequested()) device->Update();
    device->Update();  // ends the device on its own thread
    // The device goes with its host thread, once nobody else holds it.
    WaitFor([&] { return device.use_count() == 1; });
    device.reset();
    released = true;
  });

  std::shared_ptr<MovingDevice> device = readyDevice.get();
  ASSERT_NE(device, nullptr) << log->Dump();
  SparseDeviceEventSender byWeak{std::weak_ptr<SparseDevice>(device)};
  std::shared_ptr<RawSparseDeviceEventSender> byRaw = device->GetRawEventSender();
  auto raise = [](IEventSender& sender, uint64_t first) {
    for (int i = 0; i < kEvents; ++i) {
      zq::sd::CancelUserMessageEvent event;
      event.set_message_id(first + static_cast<uint64_t>(i));
      sender.Send(event);
    }
  };
  std::thread weakThread([&] { raise(byWeak, 1000); });
  std::thread rawThread([&] {
    raise(*byRaw, 2000);
    for (int i = 0; i < kMoves; ++i) device->dispatcher.MovePosition(0.5f, 0.0f, 0.0f);
  });
  weakThread.join();
  rawThread.join();

  EXPECT_TRUE(WaitFor([&] { return CountRequests("SendSparseDeviceEvent") == 2 * kEvents; }, 20s));
  EXPECT_TRUE(WaitFor([&] { return std::fabs(device->dispatcher.GetPosition().x - 0.5f * kMoves) < 1e-3f; }));
  device->RequestQuit(false);
  device.reset();
  host.join();
  EXPECT_TRUE(released);

  // The device is gone: raising through the weak sender does nothing.
  raise(byWeak, 3000);
  EXPECT_TRUE(WaitFor([&] { return CountRequests("UnregisterSparseDevice") == 1; }));
  EXPECT_EQ(CountRequests("SendSparseDeviceEvent"), 2 * kEvents);

  // Each thread's events in the order raised.
  std::vector<std::string> payloads;
  for (const LoggedRequest& r : Requests()) {
    if (r.type != "zq.daz.SendSparseDeviceEvent") continue;
    const size_t at = r.content.find(R"("event_data":")");
    ASSERT_NE(at, std::string::npos) << r.content;
    payloads.push_back(r.content.substr(at + 14, r.content.find('"', at + 14) - at - 14));
  }
  for (uint64_t first : {1000u, 2000u}) {
    size_t from = 0;
    for (int i = 0; i < kEvents; ++i) {
      zq::sd::CancelUserMessageEvent event;
      event.set_message_id(first + static_cast<uint64_t>(i));
      auto it = std::find(payloads.begin() + static_cast<long>(from), payloads.end(),
                          Base64(event.SerializeAsString()));
      ASSERT_NE(it, payloads.end()) << "event " << first + i << " missing or out of order";
      from = static_cast<size_t>(it - payloads.begin()) + 1;
    }
  }
}

// A device whose requests run under a lock that another thread may hold (as
// the peripheral device's run under its configuration lock). It answers
// zq.daz.Ping and notes which of its request steps answered each.
class GuardedDevice : public TestSparseDevice {
 public:
  GuardedDevice() : TestSparseDevice(std::make_unique<PingHandler>(this)) {}

  std::mutex lock;                   // held for each request step
  std::atomic<int> stepsBegun{0};    // counted before the lock is taken
  std::atomic<int> stepsEnded{0};
  std::vector<int> answeredInStep;  // lock

 protected:
  bool ProcessMessages() override {
    const int step = ++stepsBegun;
    std::lock_guard<std::mutex> hold(lock);
    step_ = step;
    const bool result = SparseDevice::ProcessMessages();
    ++stepsEnded;
    return result;
  }

 private:
  class PingHandler : public ASparseDeviceCommandHandler {
   public:
    explicit PingHandler(GuardedDevice* owner) : owner_(owner) {}
    bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override {
      EnterHandler(typeKeys, 1, zq::daz::Ping::default_instance(), "PingHandler::Answer", [this](AMessage*) {
        owner_->answeredInStep.push_back(owner_->step_);
        return MessageUtils::Send(pipe_, zq::daz::Empty(), kInfiniteTimeout, nullptr);
      });
      return true;
    }

   private:
    GuardedDevice* owner_;
  };

  int step_ = 0;  // lock
};

// A request is answered by the first request step of the device that begins
// after it arrived: sent while the device sleeps between ticks, it is
// answered by the next tick; sent while the device's thread waits for a
// lock that another thread holds on its way to the requests, it is
// answered as soon as the lock is free, in that same tick, not a tick
// later. Several requests that arrive together go out in one step. At one
// tick a second, a step late is a second late; the steps are counted, not
// timed.
TEST_F(SparseDeviceTickTest, RequestsAreAnsweredByTheFirstRequestStepAfterTheyArrive) {
  ASSERT_TRUE(StartServer());
  DeviceTestHost<GuardedDevice> host;
  ASSERT_TRUE(host.Start(TestSparseDevice::MakeEntry("Guarded", {{}, {}}, R"("UpdateHertz": 1)")));
  std::shared_ptr<GuardedDevice> device = host.Lock();
  ASSERT_NE(device, nullptr);
  const std::string endpoint = "tcp://" + device->GetRequestReplyPipe()->GetAddress().address;

  zmq::context_t context;
  std::vector<zmq::socket_t> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(context, zmq::socket_type::req);
    clients.back().set(zmq::sockopt::linger, 0);
    clients.back().connect(endpoint);
  }
  auto send = [&](zmq::socket_t& client) {
    client.send(zmq::buffer(std::string()), zmq::send_flags::sndmore);
    client.send(zmq::buffer(zq::daz::Ping().GetTypeName()), zmq::send_flags::sndmore);
    client.send(zmq::buffer(std::string()), zmq::send_flags::none);
  };
  // The answer's type, within 10 s.
  auto answer = [](zmq::socket_t& client) {
    zmq::pollitem_t item{client.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(10000)) != 1) return std::string("none");
    std::vector<std::string> frames;
    zmq::message_t frame;
    do {
      if (!client.recv(frame)) return std::string("none");
      frames.push_back(frame.to_string());
    } while (frame.more());
    return frames.size() == 3 ? frames[1] : std::string("malformed");
  };
  auto answeredIn = [&] {
    std::lock_guard<std::mutex> hold(device->lock);
    return device->answeredInStep;
  };
  // Waits until a request step has just ended: the device then sleeps for
  // most of a second.
  auto stepEnded = [&] {
    const int ended = device->stepsEnded.load();
    EXPECT_TRUE(WaitFor([&] { return device->stepsEnded.load() > ended; }));
    return device->stepsEnded.load();
  };

  // Every client connected and answered once.
  for (zmq::socket_t& client : clients) send(client);
  for (zmq::socket_t& client : clients) ASSERT_EQ(answer(client), "zq.daz.Empty");

  // Sent during the sleep.
  int step = stepEnded();
  send(clients[0]);
  ASSERT_EQ(answer(clients[0]), "zq.daz.Empty");
  EXPECT_EQ(answeredIn().back(), step + 1) << "sent during the sleep after step " << step;

  // Sent while the device waits for the lock on its way to the requests;
  // the lock is held long enough for the request to reach the device.
  for (int round = 0; round < 2; ++round) {
    {
      std::unique_lock<std::mutex> hold(device->lock);
      step = device->stepsEnded.load();
      ASSERT_TRUE(WaitFor([&] { return device->stepsBegun.load() == step + 1; }));
      send(clients[0]);
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(answer(clients[0]), "zq.daz.Empty");
    EXPECT_EQ(answeredIn().back(), step + 1) << "sent while step " << step + 1 << " waited for the lock";
  }

  // Three at once.
  step = stepEnded();
  for (zmq::socket_t& client : clients) send(client);
  for (zmq::socket_t& client : clients) ASSERT_EQ(answer(client), "zq.daz.Empty");
  const std::vector<int> steps = answeredIn();
  EXPECT_EQ(std::vector<int>(steps.end() - 3, steps.end()), std::vector<int>(3, step + 1));
}

// The senders without a device, and an event that cannot be encoded.
TEST(SparseDeviceEventSenders, DoNothingWithoutADeviceAndRefuseIncompleteEvents) {
  LogCapture log(LOG_LEVEL_ERROR);
  zq::sd::CancelUserMessageEvent event;
  event.set_message_id(1);
  RawSparseDeviceEventSender(nullptr).Send(event);
  std::weak_ptr<SparseDevice> gone;
  {
    auto device = std::make_shared<TestSparseDevice>();
    gone = device;
    SparseDeviceEventSender(gone).Send(event);
    device->GetRawEventSender()->Send(event);
    EXPECT_EQ(device->PendingEventCount(), 2u);
    device->QueueSparseDeviceEvent(zq::sd::UserMessageEvent());  // no text, no category: incomplete
    EXPECT_EQ(device->PendingEventCount(), 2u);
    EXPECT_TRUE(log.Contains("protoMessage 'zq.sd.UserMessageEvent' is not initialized"));
  }
  SparseDeviceEventSender(gone).Send(event);
}

}  // namespace
