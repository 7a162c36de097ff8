// The device base against a real minidaz: registration and its order, the
// channel ids, the server's events, configuration changes, requests on the
// device's own pipe, and the failures a server can script.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "channelobserver.h"
#include "channelproducer.h"
#include "channels.pb.h"
#include "configurationannouncementcost.h"
#include "dazrequests.pb.h"
#include "heldmemory.h"
#include "messageutils.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevicetestsupport.h"
#include "zmqmessagepipes.h"

namespace {

using namespace std::chrono_literals;
using State = SparseDevice::RegistrationState;

// A client pipe from the test to the server, for looking at what it keeps.
AMessagePipeRequestReply* TestClient() {
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  return manager->GetContext(manager->GetDefaultLocalAddress())
      ->GetPipeProvider()
      ->GetRequestReplyClient(manager->GetServerAddress(), "tester");
}

// The ids the server keeps for channels of that name, in its order.
std::vector<int32_t> ServerChannelIds(const std::string& channelName) {
  zq::daz::GetChannelInfos_Reply infos;
  std::vector<int32_t> ids;
  if (!MessageUtils::SendReceive(TestClient(), zq::daz::GetChannelInfos(), &infos, 5000, nullptr)) return ids;
  for (const auto& info : infos.channel_infos()) {
    if (info.channel_name() == channelName) ids.push_back(info.channel_id());
  }
  return ids;
}

// Position of each text in the line, in the order given; npos when missing.
bool AppearInOrder(const std::string& line, const std::vector<std::string>& texts) {
  size_t from = 0;
  for (const std::string& text : texts) {
    const size_t at = line.find(text, from);
    if (at == std::string::npos) return false;
    from = at + text.size();
  }
  return true;
}

// Open descriptors of this process, and how many of them are listening TCP
// sockets.
struct OpenHandles {
  size_t descriptors = 0;
  size_t listening = 0;
};

OpenHandles CountOpenHandles() {
  OpenHandles handles;
  std::set<std::string> socketInodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++handles.descriptors;
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) socketInodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string column[10];
      for (std::string& c : column) fields >> c;
      if (column[3] == "0A" && socketInodes.count(column[9]) != 0) ++handles.listening;
    }
  }
  return handles;
}

// ---------------------------------------------------------------------------

class SparseDeviceTest : public DeviceServerTest {
 protected:
  // The server drops the device (as minidaz's PruneDevice does) and the
  // device's ticks register it again under a new id.
  static ::testing::AssertionResult PruneAndReturn(TestSparseDevice& device) {
    const int32_t id = device.GetDeviceId();
    zq::daz::PruneDevice request;
    request.set_device_name(device.GetInfo()->name);
    zq::daz::PruneDevice_Reply reply;
    if (!MessageUtils::SendReceive(TestClient(), request, &reply, 5000, nullptr))
      return ::testing::AssertionFailure() << "prune refused";
    if (!TickUntil({&device}, [&] {
          return device.GetRegistrationState() == State::Initialized && device.GetDeviceId() != id;
        }))
      return ::testing::AssertionFailure() << "not back after the prune of " << id;
    return ::testing::AssertionSuccess();
  }
};

// A device initialised as a host does it sends the set-up and registration
// requests in order, with producers before observers by name, and the ids of
// the reply land on the channels of those names.
TEST_F(SparseDeviceTest, RegistersInOrderAndChannelIdsLandOnTheirChannels) {
  ASSERT_TRUE(StartServer());
  TestApplication app(7, "Test application");
  TestSparseDevice device;
  const TestSparseDevice::Channels channels{{{"p.zulu", "Integer"}, {"p.bravo", "Vec3"}},
                                            {{"o.alpha", "Vec3"}}};
  ASSERT_TRUE(device.InitAndFinish(TestSparseDevice::MakeEntry("Alpha", channels), &app)) << log->Dump();
  EXPECT_EQ(device.GetRegistrationState(), State::Initialized);

  const std::vector<std::string> expected = {"GetServerEventAddress",
                                             "GetServerDataEventBroadcastAddress",
                                             "RegisterSparseDevice",
                                             "CreateServerDataEventListenerAddress",
                                             "GetChannelInfos",
                                             "RegisterSparseDeviceChannels",
                                             "ReportSparseDeviceInitialized"};
  EXPECT_EQ(RequestTypes(), expected);

  std::string registration, channelRegistration;
  for (const LoggedRequest& r : Requests()) {
    if (r.type == "zq.daz.RegisterSparseDevice") registration = r.content;
    if (r.type == "zq.daz.RegisterSparseDeviceChannels") channelRegistration = r.content;
  }
  EXPECT_TRUE(AppearInOrder(
      registration, {R"("device_name":"Alpha")", R"("device_label":"Alpha")", R"("device_type":"Generic")",
                     R"("device_application_id":7)", R"("shim_application_id":0)"}))
      << registration;
  EXPECT_NE(registration.find(device.GetRequestReplyPipe()->GetAddress().ToString()), std::string::npos)
      << registration;
  EXPECT_TRUE(AppearInOrder(channelRegistration, {"p.bravo", "p.zulu", "o.alpha"})) << channelRegistration;
  EXPECT_NE(channelRegistration.find(R"("automap_producer_channels":true)"), std::string::npos);

  for (const std::string name : {"p.bravo", "p.zulu"}) {
    ASSERT_NE(device.FindProducerChannel(name), nullptr) << name;
    EXPECT_NE(device.FindProducerChannel(name)->GetChannelId(), 0) << name;
    EXPECT_EQ(ServerChannelIds(name), std::vector<int32_t>{device.FindProducerChannel(name)->GetChannelId()})
        << name;
  }
  ASSERT_NE(device.FindObserverChannel("o.alpha"), nullptr);
  EXPECT_EQ(ServerChannelIds("o.alpha"),
            std::vector<int32_t>{device.FindObserverChannel("o.alpha")->GetChannelId()});

  // Going away unregisters the device, once.
  device.Uninit();
  EXPECT_EQ(device.GetRegistrationState(), State::Unregistered);
  EXPECT_EQ(RequestTypes().back(), "UnregisterSparseDevice");
  EXPECT_EQ(device.GetProducers().size(), 0u);
  device.Uninit();
  EXPECT_EQ(CountRequests("UnregisterSparseDevice"), 1);
}

// The application id goes into the field of the device's kind; an
// application without automatic mapping wins over the entry; a label falls
// back to the name.
TEST_F(SparseDeviceTest, RegistrationCarriesTheApplicationAsTheDeviceKindWants) {
  ASSERT_TRUE(StartServer());
  TestApplication app(9, "Quiet application", true);
  TestSparseDevice shim;
  ManifestProcessor::ManifestData entry = TestSparseDevice::MakeDefaultEntry("Shimmy", "Nobody");
  entry.deviceType = "Shim";
  ASSERT_TRUE(shim.InitAndFinish(entry, &app)) << log->Dump();
  TestSparseDevice loner;
  ManifestProcessor::ManifestData labelled = TestSparseDevice::MakeDefaultEntry("Loner", "Nobody");
  labelled.deviceLabel = "Lonely one";
  ASSERT_TRUE(loner.InitAndFinish(labelled, nullptr)) << log->Dump();

  std::vector<std::string> registrations, channelRegistrations;
  for (const LoggedRequest& r : Requests()) {
    if (r.type == "zq.daz.RegisterSparseDevice") registrations.push_back(r.content);
    if (r.type == "zq.daz.RegisterSparseDeviceChannels") channelRegistrations.push_back(r.content);
  }
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_TRUE(AppearInOrder(registrations[0], {R"("device_label":"Shimmy")", R"("device_application_id":0)",
                                               R"("shim_application_id":9)"}))
      << registrations[0];
  EXPECT_TRUE(AppearInOrder(registrations[1], {R"("device_label":"Lonely one")",
                                               R"("device_application_id":0)", R"("shim_application_id":0)"}))
      << registrations[1];
  ASSERT_EQ(channelRegistrations.size(), 2u);
  EXPECT_NE(channelRegistrations[0].find(R"("automap_producer_channels":false)"), std::string::npos);
  EXPECT_NE(channelRegistrations[1].find(R"("automap_producer_channels":true)"), std::string::npos);
}

// Channel data goes from one device's producer through the server to the
// other device's observer; the events carry the producer's channel id, which
// is the id the server gave that channel.
TEST_F(SparseDeviceTest, ChannelDataCarriesTheServerChannelIdToTheObserver) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice a, b;
  // B first: the server lists a channel name once, with its first registration.
  ASSERT_TRUE(b.InitAndFinish(TestSparseDevice::MakeEntry(
      "B", {{{"b.position", "Vec3"}}, {{"a.count", "Integer"}}}, R"("UpdateHertz": 200)")))
      << log->Dump();
  ASSERT_TRUE(a.InitAndFinish(TestSparseDevice::MakeEntry(
      "A", {{{"a.count", "Integer"}}, {{"b.position", "Vec3"}}}, R"("UpdateHertz": 200)")))
      << log->Dump();
  ChannelProducer* producer = b.FindProducerChannel("b.position");
  ChannelObserver* observer = a.FindObserverChannel("b.position");
  ASSERT_NE(producer, nullptr);
  ASSERT_NE(observer, nullptr);
  ASSERT_NE(producer->GetChannelId(), 0);
  EXPECT_EQ(ServerChannelIds("b.position"), std::vector<int32_t>{producer->GetChannelId()});
  EXPECT_NE(observer->GetChannelId(), 0);
  EXPECT_NE(observer->GetChannelId(), producer->GetChannelId());

  // A plain subscriber of the broadcast sees the frames the server relays.
  zq::daz::GetServerDataEventBroadcastAddress_Reply broadcast;
  ASSERT_TRUE(MessageUtils::SendReceive(TestClient(), zq::daz::GetServerDataEventBroadcastAddress(),
                                        &broadcast, 5000, nullptr));
  zmq::context_t context;
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::linger, 0);
  subscriber.set(zmq::sockopt::subscribe, "zq.ch.Vec3ChannelDataEvent");
  subscriber.connect("tcp://" + MessageAddress::FromString(broadcast.address()).address);

  zq::ch::Vec3ChannelDataEvent sample;
  sample.set_x(1.5f);
  sample.set_y(-2.0f);
  sample.set_z(0.25f);
  std::string header;
  std::shared_ptr<IData> received;
  ASSERT_TRUE(TickUntil(
      {&a, &b},
      [&] {
        producer->SetDataFromMessage(sample);
        zmq::message_t frame;
        if (header.empty() && subscriber.recv(frame, zmq::recv_flags::dontwait)) header = frame.to_string();
        if (!received) received = observer->PopData();
        return !header.empty() && received != nullptr;
      },
      15s))
      << log->Dump();
  EXPECT_EQ(header, BuildEventHeader(sample.GetTypeName(), "b.position", producer->GetChannelId()));
  std::unique_ptr<google::protobuf::MessageLite> message(received->CreateMessage());
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->SerializeAsString(), sample.SerializeAsString());
}

// The server's events as minidaz publishes them: another device's
// unregistration reaches the hook; this device's name with another id
// changes nothing; with its own id the device is dropped without an
// unregistration and the next ticks register it again, after which OnPostInit
// runs once more. A stop of the server makes the device and its application
// stop, announced once.
TEST_F(SparseDeviceTest, ServerEventsPruneAndStopTheDevice) {
  ASSERT_TRUE(StartServer());
  TestApplication app(3, "App");
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(
      TestSparseDevice::MakeEntry("Pad", {{{"pad.count", "Integer"}}, {}}, R"("UpdateHertz": 100)"), &app))
      << log->Dump();
  const int32_t id = device.GetDeviceId();
  // The application asks for the post-initialisation work once.
  device.RequestPostInit();
  device.Update();
  device.Update();
  EXPECT_EQ(device.postInits.load(), 1);
  auto unregistered = [&](const std::string& name) {
    for (const std::string& n : device.UnregisteredDevices())
      if (n == name) return true;
    return false;
  };

  // Subscribed once this arrives; after it every event arrives in order.
  ASSERT_TRUE(PublishUntil("DeviceUnregisteredEvent", R"({"device_name": "Ghost", "device_id": 99})",
                           {&device}, [&] { return unregistered("Ghost"); }));
  ASSERT_EQ(
      MiniDazProcess::RunClient({"publish", "DeviceUnregisteredEvent",
                                 R"({"device_name": "Pad", "device_id": )" + std::to_string(id + 1000) + "}"})
          .code,
      0);
  ASSERT_TRUE(PublishUntil("DeviceUnregisteredEvent", R"({"device_name": "Marker", "device_id": 98})",
                           {&device}, [&] { return unregistered("Marker"); }));
  EXPECT_EQ(device.GetRegistrationState(), State::Initialized);
  EXPECT_EQ(CountRequests("RegisterSparseDevice"), 1);

  const int postInitsBefore = device.postInits.load();
  ASSERT_TRUE(PublishUntil("DeviceUnregisteredEvent",
                           R"({"device_name": "Pad", "device_id": )" + std::to_string(id) + "}", {&device},
                           [&] { return Logged("My sparse device was PRUNED: Pad"); }));
  ASSERT_TRUE(TickUntil({&device}, [&] {
    return device.GetRegistrationState() == State::Initialized && device.postInits.load() > postInitsBefore;
  })) << log->Dump();
  EXPECT_EQ(CountRequests("UnregisterSparseDevice"), 0);
  EXPECT_EQ(CountRequests("RegisterSparseDevice"), 2);
  EXPECT_EQ(CountRequests("ReportSparseDeviceInitialized"), 2);
  EXPECT_NE(device.GetDeviceId(), id);
  EXPECT_NE(device.FindProducerChannel("pad.count"), nullptr);

  // The stop: announced once however often it arrives.
  ASSERT_FALSE(app.IsStopRequested());
  ASSERT_TRUE(PublishUntil("ServerStoppingEvent", R"({"address": "SOCKET:localhost:1"})", {&device},
                           [&] { return device.IsServerStopping(); }));
  EXPECT_TRUE(device.IsQuitRequested());
  EXPECT_TRUE(app.IsStopRequested());
  device.OnServerStopping();
  int announcements = 0;
  for (const std::string& m : log->Messages())
    announcements += m == "(Pad) Vodovov Uduzod Eduzid stopping" ? 1 : 0;
  EXPECT_EQ(announcements, 1);
  // The next tick ends the device: a last unregistration, without statistics.
  device.Update();
  EXPECT_EQ(device.GetRegistrationState(), State::Unregistered);
  EXPECT_TRUE(WaitFor([&] { return CountRequests("UnregisterSparseDevice") == 1; }));
}

// Every prune makes the device register again with a fresh data address:
// what it held for the old registration goes back, so descriptors and
// listening ports stay flat over many prunes.
TEST_F(SparseDeviceTest, PrunesKeepDescriptorsAndListeningPortsFlat) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(
      TestSparseDevice::MakeEntry("Pad", {{{"pad.count", "Integer"}}, {}}, R"("UpdateHertz": 1000)")))
      << log->Dump();
  // Subscribed once this arrives; the subscription outlives the prunes.
  ASSERT_TRUE(PublishUntil("DeviceUnregisteredEvent", R"({"device_name": "Ghost", "device_id": 99})",
                           {&device}, [&] { return !device.UnregisteredDevices().empty(); }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(PruneAndReturn(device));
  const OpenHandles before = CountOpenHandles();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(PruneAndReturn(device)) << "prune " << i;
  // Sockets close on the library's own thread, shortly after.
  OpenHandles after;
  EXPECT_TRUE(WaitFor([&] {
    after = CountOpenHandles();
    return after.descriptors <= before.descriptors + 10 && after.listening <= before.listening + 2;
  }));
  EXPECT_LE(after.descriptors, before.descriptors + 10);
  EXPECT_LE(after.listening, before.listening + 2);
  EXPECT_GT(before.listening, 0u);
  EXPECT_NE(device.FindProducerChannel("pad.count"), nullptr);
}

// Nor does memory grow with the prunes: what a registration made is given
// back when the next one replaces it. Counted in heap bytes, once the
// messaging library's own pools have filled (they grow by about 160 kB over
// the first few hundred registrations, then hold), as the least over a few
// prunes: a prune's connections hold their buffers for a moment after
// (18 or 36 kB more in one sample, gone in the next). Without what the
// threads' caches keep (HeldMemoryBytes): with it, the count moved by up to
// 80 kB either way under load, and held flat to the byte without. A prune
// that kept its old address's transport provider would add 350 to 500
// bytes, over three times the bound.
TEST_F(SparseDeviceTest, PrunesKeepMemoryFlat) {
  // Quiet: this process keeps what the server prints.
  ASSERT_TRUE(StartServer({"--quiet"}));
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(TestSparseDevice::MakeEntry(
      "Pad", {{{"pad.count", "Integer"}}, {{"pad.echo", "Integer"}}}, R"("UpdateHertz": 1000)")))
      << log->Dump();
  ASSERT_TRUE(PublishUntil("DeviceUnregisteredEvent", R"({"device_name": "Ghost", "device_id": 99})",
                           {&device}, [&] { return !device.UnregisteredDevices().empty(); }));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(PruneAndReturn(device));  // pools and caches fill
  // The log keeps what it captures: only errors, which a prune makes none of.
  log->SetLevel(LOG_LEVEL_ERROR);
  log->Clear();
  // The least heap in use after each of a few prunes.
  const auto leastOver = [&](int prunes, size_t& least) {
    least = SIZE_MAX;
    for (int i = 0; i < prunes; ++i) {
      if (!PruneAndReturn(device)) return false;
      least = std::min(least, HeldMemoryBytes());
    }
    return true;
  };
  constexpr int kSamples = 20;
  constexpr int kPrunes = 600;  // from the first sample before to the first after
  constexpr double kBytesPerPrune = 100.0;
  size_t before = 0;
  size_t after = 0;
  ASSERT_TRUE(leastOver(kSamples, before));
  for (int i = kSamples; i < kPrunes; ++i) ASSERT_TRUE(PruneAndReturn(device)) << "prune " << i;
  ASSERT_TRUE(leastOver(kSamples, after));
  EXPECT_LT((static_cast<double>(after) - static_cast<double>(before)) / kPrunes, kBytesPerPrune)
      << "heap bytes " << before << " -> " << after << " (the threads' caches now " << CachedMemoryBytes() << ")";
  EXPECT_EQ(log->Messages(), std::vector<std::string>{});
}

// A re-initialisation that the server refuses part-way gives back the
// registration it made, waits a little and tries again, until the server
// takes it: refused channels (twice), then a refused data address.
TEST_F(SparseDeviceTest, AFailedReinitialisationGivesBackItsRegistrationAndTriesAgainLater) {
  ASSERT_TRUE(StartServer({}, R"({
    "RegisterSparseDeviceChannels": {"generic_error": "not now", "after": 1, "times": 2},
    "CreateServerDataEventListenerAddress": {"generic_error": "full", "after": 3, "times": 1}})"));
  TestApplication app(3, "App");
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(
      TestSparseDevice::MakeEntry("Pad", {{{"pad.count", "Integer"}}, {}}, R"("UpdateHertz": 100)"), &app))
      << log->Dump();
  const int32_t first = device.GetDeviceId();
  zq::daz::PruneDevice prune;
  prune.set_device_name("Pad");
  zq::daz::PruneDevice_Reply pruned;
  ASSERT_TRUE(MessageUtils::SendReceive(TestClient(), prune, &pruned, 5000, nullptr));
  // Dropped once the prune's event arrived; back after three failed attempts.
  ASSERT_TRUE(TickUntil({&device}, [&] { return Logged("My sparse device was PRUNED: Pad"); }));
  const auto pruneSeen = std::chrono::steady_clock::now();
  ASSERT_TRUE(TickUntil(
      {&device}, [&] { return device.GetRegistrationState() == State::Initialized; }, 30s))
      << log->Dump();
  // A pause of about a second after each failure, however fast the server
  // refuses.
  EXPECT_GE(std::chrono::steady_clock::now() - pruneSeen, 2500ms);
  EXPECT_NE(device.GetDeviceId(), first);

  // Every registration that failed was ended, with its own id, and only
  // those: the server lists the device once.
  std::vector<int> registeredIds, unregisteredIds;
  for (const LoggedRequest& r : Requests()) {
    Json::Value content;
    std::istringstream(r.content) >> content;
    if (r.type == "zq.daz.CreateServerDataEventListenerAddress")
      registeredIds.push_back(content["device_id"].asInt());
    if (r.type == "zq.daz.UnregisterSparseDevice") unregisteredIds.push_back(content["device_id"].asInt());
  }
  ASSERT_EQ(registeredIds.size(), 5u);
  EXPECT_EQ(unregisteredIds, std::vector<int>(registeredIds.begin() + 1, registeredIds.end() - 1));
  EXPECT_FALSE(Logged("Failed to unregister sparse device from Vodovov Uduzod Eduzid"));
  zq::daz::GetDeviceInfos_Reply infos;
  ASSERT_TRUE(MessageUtils::SendReceive(TestClient(), zq::daz::GetDeviceInfos(), &infos, 5000, nullptr));
  ASSERT_EQ(infos.device_infos_size(), 1);
  EXPECT_EQ(infos.device_infos(0).device_id(), device.GetDeviceId());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(Logged("Pad could not register with the server again (attempt " + std::to_string(attempt) +
                       "); next attempt in 1000 ms"));
  }
  EXPECT_TRUE(Logged("Pad registered again after 3 failed attempts"));
}

// A configuration change is queued and sent once per change: after the
// first Init, after the tick's re-initialisation with the device's own entry,
// after Uninit and an Init with a fresh entry, and with an entry copied from
// the device (which carries the device's earlier callback along).
TEST_F(SparseDeviceTest, ConfigurationChangeReachesTheDeviceOncePerChange) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice device;
  const ManifestProcessor::ManifestData entry = TestSparseDevice::MakeEntry(
      "Knob", {{}, {}}, R"("ConfigurationProperties": {"rate": {"Type": "float"}})");
  int changes = 0;
  auto change = [&](float value) {
    device.GetConfigurationState().SetValue("rate", value);
    ++changes;
    EXPECT_EQ(device.configurationChanges.load(), changes) << "change " << changes;
    EXPECT_EQ(device.PendingEventCount(), 1u) << "change " << changes;
    EXPECT_TRUE(device.SendSparseDeviceEvents());
  };

  ASSERT_TRUE(device.InitAndFinish(entry));
  change(1.0f);
  device.Uninit();
  ASSERT_TRUE(device.InitAndFinish(device.GetManifestData()));  // as the tick re-initialises
  change(2.0f);
  device.Uninit();
  ASSERT_TRUE(device.InitAndFinish(entry));  // as a host starts it again
  change(3.0f);
  const ManifestProcessor::ManifestData copy = device.GetManifestData();
  device.Uninit();
  ASSERT_TRUE(device.InitAndFinish(copy));
  change(4.0f);
  // Removing the setting is a change too.
  device.GetConfigurationState().ClearValue("rate");
  EXPECT_EQ(device.configurationChanges.load(), changes + 1);
  EXPECT_TRUE(device.SendSparseDeviceEvents());

  EXPECT_EQ(CountRequests("SendSparseDeviceEvent"), changes + 1);
  std::vector<std::string> events;
  for (const LoggedRequest& r : Requests())
    if (r.type == "zq.daz.SendSparseDeviceEvent") events.push_back(r.content);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.front().find(R"("event_type":"zq.sd.ConfigurationChangedEvent")"), std::string::npos);
}

// The cost worked out before a request equals what its changes then queue:
// one event per key stored or removed, each with the settings after it.
TEST_F(SparseDeviceTest, AnnouncementCostIsWhatTheChangesQueue) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(TestSparseDevice::MakeEntry(
      "Knob", {{}, {}}, R"("ConfigurationProperties": {"rate": {"Type": "float"}})")));
  ConfigurationState& state = device.GetConfigurationState();
  auto text = [](const std::string& s) {
    zq::cfg::Variant v;
    v.set_string_value(s);
    return v;
  };
  auto number = [](float f) {
    zq::cfg::Variant v;
    v.set_float_value(f);
    return v;
  };
  // One step: store the value under the key, or remove the key (no value).
  struct Step {
    std::string key;
    std::optional<zq::cfg::Variant> value;
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
    size_t events;
  } cases[] = {
      {"one new key", {{"rate", number(2)}}, 1},
      {"new keys, one twice", {{"a", number(1)}, {"b", text("two")}, {"a", text("three")}}, 3},
      {"a value that grows past one- and two-byte lengths",
       {{"b", text(std::string(200, 'x'))}, {"b", text(std::string(20000, 'y'))}},
       2},
      {"removals, one of a missing key", {{"a", std::nullopt}, {"never", std::nullopt}, {"b", std::nullopt}}, 2},
      {"a key removed and stored again", {{"rate", std::nullopt}, {"rate", number(5)}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigurationAnnouncementCost cost(state);
    for (const Step& step : c.steps) {
      if (step.value) {
        cost.Store(step.key, *step.value);
      } else {
        cost.Remove(step.key);
      }
    }
    for (const Step& step : c.steps) {
      if (step.value) {
        state.SetValue(step.key, *step.value);
      } else {
        state.ClearValue(step.key);
      }
    }
    const std::vector<std::string> payloads = device.PendingPayloads();
    size_t queued = 0;
    size_t largestSettings = 0;
    for (const std::string& payload : payloads) {
      queued += payload.size();
      zq::sd::ConfigurationChangedEvent event;
      ASSERT_TRUE(event.ParseFromString(payload));
      event.clear_changed_settings();
      event.clear_removed_settings();
      largestSettings = std::max(largestSettings, event.ByteSizeLong());
    }
    EXPECT_EQ(payloads.size(), c.events);
    EXPECT_EQ(cost.Steps(), c.steps.size());
    EXPECT_EQ(cost.Keys(), c.events);
    EXPECT_EQ(cost.EventBytes(), queued);
    EXPECT_EQ(cost.PeakSettingsBytes(), largestSettings);
    ASSERT_TRUE(device.SendSparseDeviceEvents());
  }
}

// A request's announcement is admitted when it fits the bound on its own;
// events still waiting that would push the queue past the bound are sent
// first. One that does not fit is refused with its figures, and nothing
// is sent.
TEST_F(SparseDeviceTest, AdmittedAnnouncementsKeepTheQueueWithinTheBound) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(TestSparseDevice::MakeEntry("Knob", {{}, {}})));
  // The server takes its time over events of many megabytes on a busy machine.
  device.SetRequestTimeout(120000);
  ConfigurationState& state = device.GetConfigurationState();
  const size_t bound = SparseDevice::kMaxConfigurationAnnouncementBytes;
  // A setting of 35% of the bound: its own event names it twice (changed
  // and among the settings), the event of any other key once.
  const std::string large(bound * 35 / 100, 'l');
  state.SetValue("large", large);
  ASSERT_EQ(device.PendingEventCount(), 1u);
  zq::cfg::Variant small;
  small.set_integer_value(1);
  std::string refusal;

  // Alone, it fits; with the waiting event it would not: that one leaves first.
  ConfigurationAnnouncementCost one(state);
  one.Store("small", small);
  EXPECT_TRUE(device.AdmitConfigurationAnnouncement("Test", one, refusal));
  EXPECT_EQ(device.PendingEventCount(), 0u);
  EXPECT_TRUE(WaitFor([&] { return CountRequests("SendSparseDeviceEvent") == 1; }, 60000ms));
  state.SetValue("small", small);
  ASSERT_EQ(device.PendingEventCount(), 1u);

  // Small beside what waits: nothing is sent early.
  state.ClearValue("large");
  ASSERT_EQ(device.PendingEventCount(), 2u);
  ConfigurationAnnouncementCost cheap(state);
  cheap.Store("small", small);
  EXPECT_TRUE(device.AdmitConfigurationAnnouncement("Test", cheap, refusal));
  EXPECT_EQ(device.PendingEventCount(), 2u);

  // Three keys each carrying the large setting: above the bound.
  state.SetValue("large", large);
  ConfigurationAnnouncementCost three(state);
  for (const char* key : {"x", "y", "z"}) three.Store(key, small);
  EXPECT_FALSE(device.AdmitConfigurationAnnouncement("Test", three, refusal));
  EXPECT_EQ(device.PendingEventCount(), 3u);
  EXPECT_EQ(CountRequests("SendSparseDeviceEvent"), 1);
  EXPECT_EQ(refusal, "Test refused: its 3 keys would each be announced with every setting after it (up to " +
                         std::to_string(three.PeakSettingsBytes()) + " bytes), " +
                         std::to_string(three.EventBytes()) + " bytes of change events, above the bound of " +
                         std::to_string(bound) + " bytes; nothing was changed");
  // Counted only up to the key that passed the bound, of a request of more
  // keys: the figures are those of its first keys.
  EXPECT_FALSE(device.AdmitConfigurationAnnouncement("Test", three, refusal, 10));
  EXPECT_EQ(refusal, "Test refused: the first 3 of its 10 keys would each be announced with every setting after "
                     "it (up to " +
                         std::to_string(three.PeakSettingsBytes()) + " bytes), " +
                         std::to_string(three.EventBytes()) + " bytes of change events, above the bound of " +
                         std::to_string(bound) + " bytes; nothing was changed");
  EXPECT_EQ(device.PendingEventCount(), 3u);
}

// A handler that answers its request types with zq.daz.Empty, or fails.
class AnsweringHandler : public ASparseDeviceCommandHandler {
 public:
  AnsweringHandler(int key, std::vector<const google::protobuf::MessageLite*> types, std::string label)
      : key_(key), types_(std::move(types)), label_(std::move(label)) {}
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override {
    for (const auto* type : types_) {
      EnterHandler(typeKeys, key_, *type, "AnsweringHandler::Answer", [this](AMessage* message) {
        calls.push_back(label_ + ":" + message->GetTypeName());
        if (message->GetTypeName() == zq::sd::RefreshDevice().GetTypeName()) return false;
        return MessageUtils::Send(pipe_, zq::daz::Empty(), kInfiniteTimeout, nullptr);
      });
    }
    return true;
  }
  std::vector<std::string> calls;

 private:
  int key_;
  std::vector<const google::protobuf::MessageLite*> types_;
  std::string label_;
};

// Requests on the device's own pipe go to the handler registered last for
// their type (key 1 over key 0); what no handler takes, and anything while
// the device or its application stops, is answered with the error texts.
TEST_F(SparseDeviceTest, RequestsAreRoutedByTypeAndRefusedWhileStopping) {
  ASSERT_TRUE(StartServer());
  auto ownHandler = std::make_unique<AnsweringHandler>(
      1, std::vector<const google::protobuf::MessageLite*>{&zq::sd::QuitDevice::default_instance()}, "own");
  auto commonHandler = std::make_unique<AnsweringHandler>(
      0,
      std::vector<const google::protobuf::MessageLite*>{&zq::sd::QuitDevice::default_instance(),
                                                        &zq::sd::RefreshDevice::default_instance()},
      "common");
  AnsweringHandler* own = ownHandler.get();  // both the device's
  AnsweringHandler* common = commonHandler.get();
  TestApplication app(1, "Main app");  // outlives the device, as an application does
  TestSparseDevice device(std::move(ownHandler));
  device.SetCommonHandler(std::move(commonHandler));
  ASSERT_TRUE(
      device.InitAndFinish(TestSparseDevice::MakeEntry("Dev", {{}, {}}, R"("UpdateHertz": 200)"), &app));

  ZMQMessageManager* manager = ZMQMessageManager::Get();
  AMessagePipeRequestReply* client =
      manager->GetContext(manager->GetDefaultLocalAddress())
          ->GetPipeProvider()
          ->GetRequestReplyClient(device.GetRequestReplyPipe()->GetAddress(), "tester");
  ASSERT_NE(client, nullptr);
  // The answer's type, or the error's text.
  auto ask = [&](const google::protobuf::MessageLite& request) -> std::string {
    EXPECT_TRUE(MessageUtils::Send(client, request, 2000, nullptr));
    std::unique_ptr<AMessage> answer;
    TickUntil({&device}, [&] {
      answer.reset(client->ReceiveNext(0, nullptr));
      return answer != nullptr;
    });
    if (!answer) return "no answer";
    zq::daz::Error error;
    if (client->GetMessageContext()->DecodeMessage(answer.get(), &error)) return error.message();
    return answer->GetTypeName();
  };

  EXPECT_EQ(ask(zq::sd::QuitDevice()), "zq.daz.Empty");
  EXPECT_EQ(own->calls, std::vector<std::string>{"own:zq.sd.QuitDevice"});
  EXPECT_TRUE(common->calls.empty());
  EXPECT_EQ(ask(zq::sd::RefreshDevice()), "failed to process message: command type: zq.sd.RefreshDevice");
  EXPECT_EQ(ask(zq::daz::Ping()), "unhandled request: unknown command type: zq.daz.Ping");

  app.RequestStop();
  EXPECT_EQ(ask(zq::sd::QuitDevice()),
            "unhandled request: sparse device application 'Main app' is shutting down, command type: "
            "zq.sd.QuitDevice");
  // The device's own stop is tested first. Answered before the tick ends the device.
  device.RequestQuit(false);
  EXPECT_TRUE(MessageUtils::Send(client, zq::sd::QuitDevice(), 2000, nullptr));
  std::unique_ptr<AMessage> answer;
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_TRUE(device.ProcessMessages());
    answer.reset(client->ReceiveNext(0, nullptr));
    return answer != nullptr;
  }));
  zq::daz::Error error;
  ASSERT_TRUE(client->GetMessageContext()->DecodeMessage(answer.get(), &error));
  EXPECT_EQ(error.message(),
            "unhandled request: sparse device 'Dev'is shutting down, command type: zq.sd.QuitDevice");
  EXPECT_EQ(own->calls.size(), 1u);
}

// The device's request server takes requests without authentication: it
// listens on the loopback interface only.
TEST_F(SparseDeviceTest, RequestServerListensOnLoopbackOnly) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(TestSparseDevice::MakeDefaultEntry("Shy", "Nobody")));
  const int32_t port = device.GetRequestReplyPipe()->GetAddress().GetPort();
  ASSERT_GT(port, 0);
  char wanted[16];
  snprintf(wanted, sizeof(wanted), ":%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::vector<std::string> listeners;
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted)
      listeners.push_back(local);
  }
  EXPECT_EQ(listeners, std::vector<std::string>{std::string("0100007F") + wanted});
}

// The pipes of a context can be aborted under a device (the application does
// it when the server goes): requests then fail one by one with a clear
// message, and nothing ends the process.
TEST_F(SparseDeviceTest, AbortedPipesFailRequestsWithoutEndingTheProcess) {
  ASSERT_TRUE(StartServer());
  TestSparseDevice device;
  ASSERT_TRUE(device.InitAndFinish(TestSparseDevice::MakeDefaultEntry("Brave", "Nobody")));
  device.GetMessageContext()->GetPipeProvider()->AbortAllPipes();

  zq::sd::CancelUserMessageEvent event;
  event.set_message_id(5);
  device.QueueSparseDeviceEvent(event);
  EXPECT_FALSE(device.SendSparseDeviceEvents());
  EXPECT_TRUE(Logged("zq.daz.SendSparseDeviceEvent not sent: the pipe to the server was aborted"));
  EXPECT_TRUE(Logged("Failed to issue sparse device event zq.sd.CancelUserMessageEvent : "));
  device.Uninit();
  EXPECT_TRUE(Logged("Failed to unregister sparse device from Vodovov Uduzod Eduzid"));
  EXPECT_EQ(device.GetRegistrationState(), State::Unregistered);

  // A new set-up gets the same aborted pipe and fails at its first request.
  EXPECT_FALSE(device.Init(TestSparseDevice::MakeDefaultEntry("Brave", "Nobody"), nullptr));
  EXPECT_TRUE(Logged("Failed to get server event address"));
  EXPECT_TRUE(Logged("Failed to setup communication channels"));
  EXPECT_FALSE(device.Update());  // the tick retries and fails the same way
  EXPECT_EQ(device.GetRegistrationState(), State::Unregistered);
}

// A channel that the server does not give an id while the device is
// initialised is reported and keeps id 0; the device goes on.
TEST_F(SparseDeviceTest, LateChannelRefusedByTheServerKeepsIdZero) {
  ASSERT_TRUE(StartServer({}, R"({"RegisterSparseDeviceChannels": {"reply": {}}})"));
  TestSparseDevice device;
  ManifestProcessor::ManifestData entry = TestSparseDevice::MakeEntry("Late", {{}, {}});
  ASSERT_TRUE(device.InitAndFinish(entry)) << log->Dump();
  ChannelProducer* late = device.MakeProducerChannel("late.count", "Integer");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->GetChannelId(), 0);
  EXPECT_TRUE(Logged("Failed to register a channel of Late: no id in the reply"));
  EXPECT_TRUE(Logged("Failed to register producer channel late.count with the server; it has no channel id"));
  std::string lastRegistration;
  for (const LoggedRequest& r : Requests())
    if (r.type == "zq.daz.RegisterSparseDeviceChannels") lastRegistration = r.content;
  EXPECT_NE(lastRegistration.find(R"("automap_producer_channels":true)"), std::string::npos)
      << lastRegistration;
  EXPECT_EQ(device.GetRegistrationState(), State::Initialized);
}

// A server slow to take a device event holds up only the sender: queueing
// the next event (the main loop does it with the peripheral's configuration
// locked) stays prompt meanwhile, and the event waits for the next batch.
TEST_F(SparseDeviceTest, QueueingStaysPromptWhileASlowServerTakesTheEvents) {
  constexpr auto kDelay = std::chrono::milliseconds(6000);
  ASSERT_TRUE(StartServer({}, R"({"SendSparseDeviceEvent": {"delay_ms": 6000}})"));
  TestSparseDevice device;
  device.SetRequestTimeout(60000);
  ASSERT_TRUE(device.InitAndFinish(TestSparseDevice::MakeDefaultEntry("Slow", "Other")));
  zq::sd::CancelUserMessageEvent first;
  first.set_message_id(1);
  device.QueueSparseDeviceEvent(first);

  std::atomic<bool> sending{true};
  bool sawRequest = false;
  bool returnedWhileSending = false;
  std::chrono::steady_clock::duration took{};
  std::thread queuer([&] {
    // Once the server holds the first event's request back.
    sawRequest = WaitFor([&] { return CountRequests("SendSparseDeviceEvent") >= 1; }, 20s);
    if (!sawRequest) return;
    zq::sd::CancelUserMessageEvent next;
    next.set_message_id(2);
    const auto start = std::chrono::steady_clock::now();
    device.QueueSparseDeviceEvent(next);
    took = std::chrono::steady_clock::now() - start;
    returnedWhileSending = sending.load();
  });
  const bool sent = device.SendSparseDeviceEvents();
  sending = false;
  queuer.join();
  EXPECT_TRUE(sent) << log->Dump();
  ASSERT_TRUE(sawRequest);
  EXPECT_TRUE(returnedWhileSending);
  EXPECT_LT(took, kDelay / 4);
  EXPECT_EQ(CountRequests("SendSparseDeviceEvent"), 1);
  EXPECT_EQ(device.PendingEventCount(), 1u);
}

// What the server chose (an error's text, a device's name, an address) shows
// escaped in the device's log lines: a line break or a terminal's escape
// sequence in it cannot start a line or reach a screen. The texts around it
// are as before.
TEST_F(SparseDeviceTest, ServerTextsShowEscaped) {
  // A line break, an escape sequence and a right-to-left override.
  const std::string hostile = "no\nE [DAZ] forged\x1b[2J\u202e";
  const std::string shown = "no\\x0aE [DAZ] forged\\x1b[2J\\xe2\\x80\\xae";
  Json::Value script;
  for (const char* type : {"SendSparseDeviceEvent", "SparseDeviceStatsUpdate", "GetDeviceInfo"})
    script[type]["error"] = hostile;
  script["GetDevicesOfType"]["generic_error"] = hostile;
  Json::Value mapping;
  mapping["channel_name"] = "shared.c";
  mapping["device_name"] = hostile;
  script["GetChannelMappings"]["reply"]["mappings"].append(mapping);
  script["GetDeviceRequestReplyAddress"]["reply"]["address"] = "BOGUS:" + hostile;
  ASSERT_TRUE(StartServer({"--stats"}, Json::writeString(Json::StreamWriterBuilder(), script)));
  TestSparseDevice device;
  device.SetRequestTimeout(3000);
  ASSERT_TRUE(device.InitAndFinish(TestSparseDevice::MakeDefaultEntry("Teller", "Nobody"))) << log->Dump();
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> logged;  // in this order
  };
  const std::vector<Case> cases = {
      {"event refused",
       [&] {
         zq::sd::CancelUserMessageEvent event;
         event.set_message_id(1);
         device.QueueSparseDeviceEvent(event);
         EXPECT_FALSE(device.SendSparseDeviceEvents());
       },
       {"Failed to issue sparse device event zq.sd.CancelUserMessageEvent : " + shown}},
      {"statistics refused",
       [&] { device.ConditionallySendStatsUpdate(); },
       {"Received stats error from server: " + shown + ". Disabling automatic stats updates..."}},
      {"device information refused",
       [&] {
         zq::daz::GetDeviceInfo_Reply reply;
         EXPECT_FALSE(device.GetDeviceInfo("Other", reply));
       },
       {"Failed to get device info for Other, " + shown}},
      {"channels of a device refused",
       [&] { EXPECT_TRUE(device.FindDeviceChannels("Other", false, "").empty()); },
       {"Failed to get device info " + shown}},
      {"generic refusal",
       [&] { EXPECT_TRUE(device.FindDevicesOfType(SparseDeviceType::Generic).empty()); },
       {"got protocol error from zq.daz.GetDevicesOfType: " + shown, "Failed to get device list"}},
      {"producer's name and address",
       [&] {
         EXPECT_EQ(device.GetChannelProviderDeviceRequestReplyPipe("shared.c", {}, "teller.client"), nullptr);
       },
       {"Attempting to retrieve pipe for " + shown, "Attempting to retrieve pipe address for " + shown,
        "Invalid MessageAddress: BOGUS:" + shown, "Failed to create device request reply pipe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->Clear();
    c.act();
    const std::vector<std::string> messages = log->Messages();
    auto at = messages.begin();
    for (const std::string& text : c.logged) {
      at = std::find(at, messages.end(), text);
      EXPECT_NE(at, messages.end()) << "missing (or out of order): " << text << "\n" << log->Dump();
    }
    for (const std::string& message : messages) EXPECT_EQ(message.find("\nE [DAZ]"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// What scripted server failures do to a device.

struct FailureCase {
  const char* name;
  const char* script;
  std::vector<std::string> options;
  // Runs the step that meets the failure; its expected result.
  std::function<bool(TestSparseDevice&, const ManifestProcessor::ManifestData&)> act;
  bool expectedResult;
  State expectedState;
  std::vector<std::string> texts;            // logged, in this order
  std::vector<std::string> requestsNotSent;  // request types that must not follow
};

bool InitOnly(TestSparseDevice& device, const ManifestProcessor::ManifestData& entry) {
  return device.Init(entry, nullptr);
}
bool InitAndFinish(TestSparseDevice& device, const ManifestProcessor::ManifestData& entry) {
  return device.InitAndFinish(entry);
}
// Both, whatever Init gives, as the tick does.
bool InitThenFinish(TestSparseDevice& device, const ManifestProcessor::ManifestData& entry) {
  const bool initialized = device.Init(entry, nullptr);
  const bool finished = device.FinishInit();
  return initialized && finished;
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ScriptedFailureTest : public DeviceServerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ScriptedFailureTest, GivesTheTextAndLeavesTheDeviceUsable) {
  const FailureCase& c = GetParam();
  ASSERT_TRUE(StartServer(c.options, c.script));
  TestSparseDevice device;
  device.SetRequestTimeout(3000);  // long enough for a loaded machine, short for silence
  const ManifestProcessor::ManifestData entry =
      TestSparseDevice::MakeEntry("Victim", {{{"v.count", "Integer"}}, {{"v.position", "Vec3"}}});
  EXPECT_EQ(c.act(device, entry), c.expectedResult) << log->Dump();
  EXPECT_EQ(device.GetRegistrationState(), c.expectedState);
  std::vector<std::string> messages = log->Messages();
  auto at = messages.begin();
  for (const std::string& text : c.texts) {
    at = std::find(at, messages.end(), text);
    EXPECT_NE(at, messages.end()) << "missing (or out of order): " << text << "\n" << log->Dump();
  }
  for (const std::string& type : c.requestsNotSent) EXPECT_EQ(CountRequests(type), 0) << type;
}

std::vector<FailureCase> FailureCases() {
  auto queueEventThenSend = [](TestSparseDevice& device, const ManifestProcessor::ManifestData& entry) {
    if (!device.InitAndFinish(entry)) return false;
    zq::sd::CancelUserMessageEvent event;
    event.set_message_id(1);
    device.QueueSparseDeviceEvent(event);
    const bool sent = device.SendSparseDeviceEvents();
    return sent || device.PendingEventCount() != 0;
  };
  auto uninit = [](TestSparseDevice& device, const ManifestProcessor::ManifestData& entry) {
    if (!device.InitAndFinish(entry)) return false;
    device.Uninit();
    return true;
  };
  auto statsTwice = [](TestSparseDevice& device, const ManifestProcessor::ManifestData& entry) {
    if (!device.InitAndFinish(entry)) return false;
    device.ConditionallySendStatsUpdate();
    device.ConditionallySendStatsUpdate();
    return device.IsAutomaticStatsEnabled();
  };
  auto mapping = [](TestSparseDevice& device, const ManifestProcessor::ManifestData& entry) {
    return device.InitAndFinish(entry) && device.AddChannelProducerFromSelf("v.count");
  };
  return {
      {"EventAddressGenericError",
       R"({"GetServerEventAddress": {"generic_error": "not now"}})",
       {},
       InitOnly,
       false,
       State::Unregistered,
       {"got protocol error from zq.daz.GetServerEventAddress: not now", "Failed to get server event address",
        "Failed to setup communication channels"},
       {"GetServerDataEventBroadcastAddress", "RegisterSparseDevice"}},
      // The server's address shows escaped wherever it is logged.
      {"EventAddressForged",
       R"({"GetServerEventAddress": {"reply": {"address": "BOGUS:no\nE [DAZ] forged\u001b[2J"}}})",
       {},
       InitOnly,
       false,
       State::Unregistered,
       {"Invalid MessageAddress: BOGUS:no\\x0aE [DAZ] forged\\x1b[2J",
        "Failed to get event listener for address @ BOGUS:no\\x0aE [DAZ] forged\\x1b[2J",
        "Failed to setup communication channels"},
       {"GetServerDataEventBroadcastAddress", "RegisterSparseDevice"}},
      {"BroadcastAddressSilent",
       R"({"GetServerDataEventBroadcastAddress": {"silent": true}})",
       {},
       InitOnly,
       false,
       State::Unregistered,
       {"timedOut to receive expected reply for zq.daz.GetServerDataEventBroadcastAddress",
        "Failed to get server data event broadcast address", "Failed to setup communication channels"},
       {"RegisterSparseDevice"}},
      {"RegistrationRefusedWithIdZero",
       R"({"RegisterSparseDevice": {"reply": {"device_id": 0, "stats_enabled": false}}})",
       {},
       InitThenFinish,
       false,
       State::Unregistered,
       {"Failed to setup communication channels",
        "Failed to finish initialization of Victim, the device is not registered"},
       {"CreateServerDataEventListenerAddress", "RegisterSparseDeviceChannels"}},
      {"ListenerAddressGenericError",
       R"({"CreateServerDataEventListenerAddress": {"generic_error": "full"}})",
       {},
       InitOnly,
       false,
       State::Unregistered,
       {"Failed to get server data event listener address", "Failed to setup communication channels"},
       {"GetChannelInfos"}},
      {"ChannelInfosErrorStillSetsUp",
       R"({"GetChannelInfos": {"generic_error": "catalog gone"}})",
       {},
       InitOnly,
       true,
       State::Registered,
       {"got protocol error from zq.daz.GetChannelInfos: catalog gone",
        "Failed to get channel infos from the DAZ"},
       {}},
      {"ChannelRegistrationFewerIds",
       R"({"RegisterSparseDeviceChannels": {"reply": {"channel_ids": [41]}}})",
       {},
       InitAndFinish,
       false,
       State::Registered,
       {"Failed to register the channels of Victim: 1 ids for 2 channels"},
       {"ReportSparseDeviceInitialized"}},
      {"ChannelRegistrationGenericError",
       R"({"RegisterSparseDeviceChannels": {"generic_error": "no channels"}})",
       {},
       InitAndFinish,
       false,
       State::Registered,
       {"got protocol error from zq.daz.RegisterSparseDeviceChannels: no channels"},
       {"ReportSparseDeviceInitialized"}},
      {"InitializedReportSilentIsIgnored",
       R"({"ReportSparseDeviceInitialized": {"silent": true}})",
       {},
       InitAndFinish,
       true,
       State::Initialized,
       {"timedOut to receive expected reply for zq.daz.ReportSparseDeviceInitialized"},
       {}},
      {"EventRefusedWithOwnError",
       R"({"SendSparseDeviceEvent": {"error": "not today"}})",
       {},
       queueEventThenSend,
       false,
       State::Initialized,
       {"Failed to issue sparse device event zq.sd.CancelUserMessageEvent : not today"},
       {}},
      {"EventUnanswered",
       R"({"SendSparseDeviceEvent": {"silent": true}})",
       {},
       queueEventThenSend,
       false,
       State::Initialized,
       {"timedOut to receive expected reply for zq.daz.SendSparseDeviceEvent",
        "Failed to issue sparse device event zq.sd.CancelUserMessageEvent : "},
       {}},
      {"StatsOwnErrorSwitchesStatsOff",
       R"({"SparseDeviceStatsUpdate": {"error": "no stats"}})",
       {"--stats"},
       statsTwice,
       false,
       State::Initialized,
       {"Received stats error from server: no stats. Disabling automatic stats updates..."},
       {}},
      {"StatsGenericErrorKeepsStatsOn",
       R"({"SparseDeviceStatsUpdate": {"generic_error": "busy"}})",
       {"--stats"},
       statsTwice,
       true,
       State::Initialized,
       {"Failed to send stats update", "Failed to send stats update"},
       {}},
      {"UnregistrationRefused",
       R"({"UnregisterSparseDevice": {"generic_error": "who?"}})",
       {},
       uninit,
       true,
       State::Unregistered,
       {"Failed to unregister sparse device from Vodovov Uduzod Eduzid"},
       {}},
      {"MappingRefused",
       R"({"AddChannelMappings": {"error": ""}})",
       {},
       mapping,
       false,
       State::Initialized,
       {"Failed to set channel map for 1 channels"},
       {}},
  };
}

INSTANTIATE_TEST_SUITE_P(Server, ScriptedFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
