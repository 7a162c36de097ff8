// The server's controls, driven the way tests of the framework drive them:
// the client subcommands against a real `minidaz serve`, heard through the
// project's transport.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "amessagepipeprovider.h"
#include "daz.pb.h"
#include "dazevents.pb.h"
#include "dazrequests.pb.h"
#include "messageutils.h"
#include "minidazprocess.h"
#include "tempdir.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MiniDazControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daz.Start());
    server = Provider()->GetRequestReplyClient(ZMQMessageManager::Get()->GetServerAddress(), "control-test");
    ASSERT_NE(server, nullptr);
  }
  void TearDown() override { ZMQMessageManager::Get()->Cleanup(); }

  static AMessagePipeProvider* Provider() {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    return manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
  }
  // A listener on the address that the reply names, subscribed to topic.
  template <typename Request, typename Reply>
  AMessagePipeEventListener* Listen(const std::string& identity, const std::string& topic) {
    Reply reply;
    if (!MessageUtils::SendReceive(server, Request(), &reply, 5000, nullptr)) return nullptr;
    AMessagePipeEventListener* listener =
        Provider()->GetEventListener(MessageAddress::FromString(reply.address()), identity, true);
    if (listener != nullptr) listener->Subscribe(topic);
    return listener;
  }
  // The next event of that type within the window, with its header's device id.
  template <typename Event>
  bool Next(AMessagePipeEventListener* listener, Event& event, std::chrono::milliseconds window,
            int32_t* deviceId = nullptr) {
    const Clock::time_point end = Clock::now() + window;
    while (Clock::now() < end) {
      std::unique_ptr<AMessage> message(listener->ReceiveNext(20, nullptr));
      auto* channelMessage = dynamic_cast<AChannelMessage*>(message.get());
      if (channelMessage != nullptr && channelMessage->GetTypeName() == event.GetTypeName() &&
          listener->GetMessageContext()->DecodeMessage(channelMessage, &event)) {
        if (deviceId != nullptr) *deviceId = channelMessage->GetDeviceId();
        return true;
      }
    }
    return false;
  }
  // Publishes through the client until the listener hears it: a new
  // subscription misses what went out before it reached the server.
  template <typename Event>
  bool PublishUntilHeard(AMessagePipeEventListener* listener, const std::vector<std::string>& args,
                         Event& event, int32_t* deviceId = nullptr) {
    const Clock::time_point end = Clock::now() + 10s;
    while (Clock::now() < end) {
      ProcessResult published = MiniDazProcess::RunClient(args);
      if (published.code != 0) {
        ADD_FAILURE() << "publish failed: " << published.standardOutput << published.standardError;
        return false;
      }
      if (Next(listener, event, 200ms, deviceId)) return true;
    }
    return false;
  }

  // A log of this case's own: the cases of one process share a HOME.
  TempDir files;
  MiniDazProcess daz{{"--log", files / "control.log"}};
  AMessagePipeRequestReply* server = nullptr;
};

TEST_F(MiniDazControlTest, PublishesServerEventsGivenAsJson) {
  AMessagePipeEventListener* events =
      Listen<zq::daz::GetServerEventAddress, zq::daz::GetServerEventAddress_Reply>("events", "zq.daz");
  ASSERT_NE(events, nullptr);

  zq::daz::DeviceUnregisteredEvent unregistered;
  int32_t headerId = 0;
  ASSERT_TRUE(PublishUntilHeard(
      events,
      {"publish", "DeviceUnregisteredEvent", R"({"device_name": "Pad", "device_id": 7})", "--device-id", "7"},
      unregistered, &headerId));
  EXPECT_EQ(unregistered.device_name(), "Pad");
  EXPECT_EQ(unregistered.device_id(), 7u);
  EXPECT_EQ(headerId, 7);

  zq::daz::ServerStoppingEvent stopping;
  ASSERT_TRUE(PublishUntilHeard(
      events, {"publish", "zq.daz.ServerStoppingEvent", R"({"address": "nowhere"})"}, stopping));
  EXPECT_EQ(stopping.address(), "nowhere");

  // Announcing a stop does not stop the server.
  zq::daz::GetDeviceInfos_Reply infos;
  EXPECT_TRUE(MessageUtils::SendReceive(server, zq::daz::GetDeviceInfos(), &infos, 5000, nullptr));
  EXPECT_TRUE(daz.IsRunning());

  // The request log shows what was asked for.
  std::ifstream log(files / "control.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find(
                R"(minidaz.Control {"publish":{"device_id":7,"fields":{"device_id":7,"device_name":"Pad"})"),
            std::string::npos)
      << text.str();
}

TEST_F(MiniDazControlTest, PausesAndResumesTheHeartbeat) {
  AMessagePipeEventListener* heartbeats =
      Listen<zq::daz::GetServerHeartbeatEventAddress, zq::daz::GetServerHeartbeatEventAddress_Reply>(
          "heartbeats", zq::daz::ServerHeartbeat().GetTypeName());
  ASSERT_NE(heartbeats, nullptr);
  zq::daz::ServerHeartbeat heartbeat;
  ASSERT_TRUE(Next(heartbeats, heartbeat, 10s));
  EXPECT_EQ(heartbeat.text(), daz.Name());

  ProcessResult paused = MiniDazProcess::RunClient({"heartbeat", "pause"});
  EXPECT_EQ(paused.code, 0) << paused.standardError;
  EXPECT_EQ(paused.standardOutput, "zq.daz.Empty {}\n");
  // Beats already on their way may still come: on a loaded machine the
  // pause's client can take seconds to start, and every beat sent meanwhile
  // waits in the queue. They come back to back; then none for more than two
  // intervals (one per second while running). A pause that does not hold
  // beats through the drain and never leaves such a gap before its deadline.
  const auto drainEnd = Clock::now() + 30s;
  bool gap = false;
  while (!gap && Clock::now() < drainEnd) {
    gap = !Next(heartbeats, heartbeat, 2500ms);
  }
  ASSERT_TRUE(gap) << "heartbeats kept coming for 30 s after the pause";
  EXPECT_FALSE(Next(heartbeats, heartbeat, 2500ms)) << "a heartbeat while paused";

  ProcessResult resumed = MiniDazProcess::RunClient({"heartbeat", "resume"});
  EXPECT_EQ(resumed.code, 0) << resumed.standardError;
  EXPECT_TRUE(Next(heartbeats, heartbeat, 10s));
}

TEST_F(MiniDazControlTest, RefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* output;  // in standard output (the answer) or standard error
  };
  for (const Case& c : {
           Case{{"publish", "NoSuchEvent"}, 1, "unknown message type 'zq.daz.NoSuchEvent'"},
           Case{{"publish", "DeviceUnregisteredEvent", R"({"device_name": "Pad"})"},
                1,
                "missing field device_id"},
           Case{{"publish", "ServerStoppingEvent", R"({"adress": "x"})"}, 1, "do not fit"},
           Case{{"publish", "ServerStoppingEvent", "[1]"}, 2, "the fields must be a JSON object"},
           Case{{"publish"}, 2, "usage: minidaz publish"},
           Case{{"heartbeat", "stop"}, 2, "usage: minidaz heartbeat pause|resume"},
           Case{{"heartbeat", "pause", "--device-id", "3"}, 2, "unknown option --device-id for heartbeat"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    ProcessResult result = MiniDazProcess::RunClient(c.args);
    EXPECT_EQ(result.code, c.exitCode);
    EXPECT_NE((result.standardOutput + result.standardError).find(c.output), std::string::npos)
        << result.standardOutput << result.standardError;
  }

  // Control payloads that are not what the server expects, sent raw.
  for (const std::string& payload :
       {std::string("not json"), std::string(R"({"heartbeat": "stop"})"),
        std::string(R"({"publish": {"type": 3}})"), std::string("[]"), std::string(R"({"reboot": true})")}) {
    SCOPED_TRACE(payload);
    std::unique_ptr<AMessage> request(server->CreateMessage());
    auto* raw = dynamic_cast<ZMQMessage*>(request.get());
    ASSERT_NE(raw, nullptr);
    raw->SetTypeName("minidaz.Control");
    raw->Payload().rebuild(payload.data(), payload.size());
    ASSERT_TRUE(server->SendNext(raw, 5000, nullptr));
    zq::daz::Error error;
    ASSERT_TRUE(MessageUtils::Receive(server, &error, 5000, nullptr));
    EXPECT_EQ(error.message().rfind("Control: ", 0), 0u) << error.message();
  }
  EXPECT_TRUE(daz.IsRunning());
}

}  // namespace
