#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "daz.pb.h"
#include "fdutils_posix.h"
#include "logcapture.h"
#include "messageutils.h"
#include "netutils.h"
#include "testsupport.h"
#include "waitinterrupt.h"
#include "zmqmessagemanager.h"
#include "zmqmessagepipeprovider.h"
#include "zmqmessagepipes.h"

namespace {

using namespace std::chrono;
using namespace std::string_literals;

AMessagePipeProvider* ProviderFor(const MessageAddress& address) {
  return ZMQMessageManager::Get()->GetContext(address)->GetPipeProvider();
}

// Receives one message with all its frames from a raw socket, polling up to 50 ms.
// A raw SUB socket of its own context, subscribed to everything sent to port.
zmq::socket_t RawSubscriber(zmq::context_t& raw, int32_t port) {
  zmq::socket_t sub(raw, zmq::socket_type::sub);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect("tcp://127.0.0.1:" + std::to_string(port));
  return sub;
}

std::vector<std::string> RecvAll(zmq::socket_t& socket, int waitMs = 50) {
  std::vector<std::string> frames;
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, milliseconds(waitMs)) == 0) return frames;
  zmq::message_t frame;
  do {
    if (!socket.recv(frame, zmq::recv_flags::none)) break;
    frames.push_back(FrameText(frame));
  } while (frame.more());
  return frames;
}

void SendFrames(zmq::socket_t& socket, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    socket.send(zmq::buffer(frames[i]),
                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

TEST(MessageObjects, TypeNameAndText) {
  ZMQMessage message;
  EXPECT_EQ(message.GetTypeName(), "<unset>");
  ZMQChannelMessage channelMessage;
  EXPECT_EQ(channelMessage.GetTypeName(), "<unset>");
  channelMessage.SetTypeName("zq.ch.X");
  channelMessage.SetChannelName("head");
  channelMessage.SetDeviceId(7);
  EXPECT_NE(channelMessage.ToString().find("(zq.ch.X) -> head : 7\n\t"), std::string::npos);
  // The names are the sender's: one with a line break cannot start a log
  // line of its own.
  channelMessage.SetTypeName("zq.ch.X\nE [forged] line");
  channelMessage.SetChannelName("head\r\n" + std::string(300, 'c'));
  message.SetTypeName("zq.sd.Y\nE [forged] line");
  EXPECT_NE(channelMessage.ToString().find("(zq.ch.X\\x0aE [forged] line) -> head\\x0d\\x0a" +
                                           std::string(194, 'c') + "...(306 bytes) : 7\n\t"),
            std::string::npos)
      << channelMessage.ToString();
  EXPECT_NE(message.ToString().find("(zq.sd.Y\\x0aE [forged] line)\n\t"), std::string::npos)
      << message.ToString();
  EXPECT_EQ(dynamic_cast<ZMQMessage*>(static_cast<AMessage*>(&channelMessage)), nullptr);
}

TEST(EventHeader, LayoutAndParsing) {
  EXPECT_EQ(BuildEventHeader("zq.daz.ServerHeartbeat", "", -1),
            "zq.daz.ServerHeartbeat\0\0\xff\xff\xff\xff"s);
  EXPECT_EQ(BuildEventHeader("T", "head", 1), "T\0head\0\x01\x00\x00\x00"s);

  struct Case {
    std::string header;
    bool valid;
    std::string type, channel;
    int32_t id;
  };
  for (const Case& c : std::vector<Case>{{"T\0head\0\x01\x00\x00\x00"s, true, "T", "head", 1},
                                         {"T\0\0\xff\xff\xff\xff"s, true, "T", "", -1},
                                         {"T\0\0\x01\x02\x03\x04\x05"s, false, "", "", 0},
                                         {"T\0head\x01\x00\x00\x00"s, false, "", "", 0},
                                         {"T\0\0\x01\x02\x03"s, false, "", "", 0},
                                         {""s, false, "", "", 0}}) {
    std::string type, channel;
    int32_t id = 0;
    EXPECT_EQ(ParseEventHeader(c.header.data(), c.header.size(), type, channel, id), c.valid)
        << c.header.size();
    if (c.valid) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(channel, c.channel);
      EXPECT_EQ(id, c.id);
    }
  }
}

// An event as a raw subscriber sees it: header frame then payload frame.
TEST(EventWire, RawSubscriberSeesExactFrames) {
  int32_t port = 0;
  MessageAddress address = FreeSocketAddress(&port);
  AMessagePipeEventSender* sender = ProviderFor(address)->GetEventSender(address, "wire", false);
  ASSERT_NE(sender, nullptr);

  zmq::context_t raw;
  zmq::socket_t sub = RawSubscriber(raw, port);

  zq::daz::ServerHeartbeat heartbeat;
  heartbeat.set_text("beat");
  std::vector<std::string> frames;
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_TRUE(MessageUtils::SendEvent(sender, -1, "", heartbeat, 100, nullptr));
    frames = RecvAll(sub, 10);
    return !frames.empty();
  }));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "zq.daz.ServerHeartbeat\0\0\xff\xff\xff\xff"s);
  EXPECT_EQ(frames[1], heartbeat.SerializeAsString());

  // The loop above may have sent more than the one it saw: those come
  // first, each exactly as before, then the one with the channel.
  ASSERT_TRUE(MessageUtils::SendEvent(sender, 1, "head", heartbeat, 100, nullptr));
  for (int earlier = 0;; ++earlier) {
    frames = RecvAll(sub, 5000);
    ASSERT_EQ(frames.size(), 2u) << earlier;
    if (frames[0] != "zq.daz.ServerHeartbeat\0\0\xff\xff\xff\xff"s) break;
    ASSERT_LT(earlier, 1000);
  }
  EXPECT_EQ(frames[0], "zq.daz.ServerHeartbeat\0head\0\x01\x00\x00\x00"s);
  EXPECT_EQ(frames[1], heartbeat.SerializeAsString());
}

// A request as a raw REP peer sees it, and a raw reply read back.
TEST(RequestWire, ThreeFramesWithEmptyHostName) {
  int32_t port = 0;
  MessageAddress address = FreeSocketAddress(&port);
  zmq::context_t raw;
  zmq::socket_t rep(raw, zmq::socket_type::rep);
  rep.bind("tcp://127.0.0.1:" + std::to_string(port));

  AMessagePipeRequestReply* client = ProviderFor(address)->GetRequestReplyClient(address, "wire");
  ASSERT_NE(client, nullptr);
  zq::daz::DeviceAndChannel request;
  request.set_device_name("dev");
  request.set_channel_name("ch");
  ASSERT_TRUE(MessageUtils::Send(client, request, 1000, nullptr));

  std::vector<std::string> frames = RecvAll(rep, 5000);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], "");
  EXPECT_EQ(frames[1], "zq.daz.DeviceAndChannel");
  EXPECT_EQ(frames[2], request.SerializeAsString());

  SendFrames(rep, {"host", "zq.daz.Empty", ""});
  AMessage* reply = client->ReceiveNext(5000, nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->hostName, "host");
  EXPECT_EQ(reply->GetTypeName(), "zq.daz.Empty");
  delete reply;
}

// A request of the wrong number of frames is answered with an error, so the
// server pipe takes the next request (a reply socket that read a request
// must answer it before it can read another).
TEST(RequestWire, MalformedRequestsAreAnsweredAndTheNextIsRead) {
  int32_t port = 0;
  MessageAddress address = FreeSocketAddress(&port);
  AMessagePipeRequestReply* server = ProviderFor(address)->GetRequestReplyServer(address, "malformed");
  ASSERT_NE(server, nullptr);
  zmq::context_t raw;
  zmq::socket_t peer(raw, zmq::socket_type::dealer);
  peer.set(zmq::sockopt::linger, 0);
  peer.connect("tcp://127.0.0.1:" + std::to_string(port));

  LogCapture log(LOG_LEVEL_INFO);
  const std::vector<std::vector<std::string>> malformed = {
      {"", "host", "zq.daz.Empty"},                 // two frames
      {"", "host", "zq.daz.Empty", "", "surplus"},  // four frames
      {"", "zq.daz.Empty"},                         // one frame
  };
  for (const std::vector<std::string>& request : malformed) {
    SendFrames(peer, request);
    // Null either way: a dropped request ends the wait at once, so a long
    // one cannot pass by running out before the request came.
    bool timedOut = true;
    EXPECT_EQ(server->ReceiveNext(10000, &timedOut), nullptr) << request.size();
    EXPECT_FALSE(timedOut) << request.size();
    // The answer: delimiter, then a generic error.
    std::vector<std::string> answer = RecvAll(peer, 5000);
    ASSERT_EQ(answer.size(), 4u) << request.size();
    EXPECT_EQ(answer[0], "");
    EXPECT_EQ(answer[2], "zq.daz.Error");
    zq::daz::Error error;
    ASSERT_TRUE(error.ParseFromString(answer[3]));
    EXPECT_NE(error.message().find("malformed request"), std::string::npos) << error.message();
  }

  SendFrames(peer, {"", "host", "zq.daz.Empty", ""});
  std::unique_ptr<AMessage> good(server->ReceiveNext(5000, nullptr));
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(good->GetTypeName(), "zq.daz.Empty");
  EXPECT_TRUE(MessageUtils::Send(server, zq::daz::Empty(), 1000, nullptr));
  EXPECT_EQ(RecvAll(peer, 5000).size(), 4u);
}

// A reply server of the provider and a raw DEALER peer connected to it.
struct ReplyServerRig {
  ReplyServerRig(zmq::context_t& raw, const std::string& identity) : peer(raw, zmq::socket_type::dealer) {
    int32_t port = 0;
    address = FreeSocketAddress(&port);
    server = ProviderFor(address)->GetRequestReplyServer(address, identity);
    peer.set(zmq::sockopt::linger, 0);
    peer.connect("tcp://127.0.0.1:" + std::to_string(port));
  }
  ~ReplyServerRig() {
    if (server != nullptr) ProviderFor(address)->DisposePipe(server);
  }

  MessageAddress address;
  AMessagePipeRequestReply* server = nullptr;
  zmq::socket_t peer;
};

// At trace level every frame read or sent is logged: a peer's frame of any
// size shows its first bytes and its size, as does the message's text form.
TEST(RequestWire, TraceLinesShowTheStartOfLargeFrames) {
  zmq::context_t raw;
  ReplyServerRig rig(raw, "largetrace");
  AMessagePipeRequestReply* server = rig.server;
  ASSERT_NE(server, nullptr);
  zmq::socket_t& peer = rig.peer;

  LogCapture log(LOG_LEVEL_TRACE);
  const size_t kLarge = 1 << 20;
  std::string payload(kLarge, 'p');
  for (size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>(i);
  const std::string host(kLarge, 'h');
  SendFrames(peer, {"", host, "zq.daz.Empty", payload});
  std::unique_ptr<AMessage> request(server->ReceiveNext(10000, nullptr));
  ASSERT_NE(request, nullptr);
  const std::string text = request->ToString();
  EXPECT_LT(text.size(), 2000u);
  EXPECT_NE(text.find(")\n\t" + HexDump(payload.data(), 256) + "...(1048576 bytes)"), std::string::npos)
      << text.substr(0, 200);

  // Sent frames are shown the same way.
  zq::daz::Error error;
  error.set_message(std::string(kLarge, 'e'));
  ASSERT_TRUE(MessageUtils::Send(server, error, 5000, nullptr));
  std::vector<std::string> answer = RecvAll(peer, 5000);
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[3], error.SerializeAsString());

  const std::string payloadLine = HexDump(payload.data(), 256) + "...(1048576 bytes)";
  const std::string hostLine = HexDump(host.data(), 256) + "...(1048576 bytes)";
  int readLarge = 0, sentLarge = 0;
  for (const std::string& m : log.Messages()) {
    EXPECT_LT(m.size(), 2000u) << m.substr(0, 200);
    if (m.rfind("Read frame ", 0) == 0 && (m.find(payloadLine) != std::string::npos ||
                                            m.find(hostLine) != std::string::npos)) {
      ++readLarge;
    }
    if (m.rfind("Sending frame ", 0) == 0 && m.find("...(1048") != std::string::npos) ++sentLarge;
  }
  EXPECT_EQ(readLarge, 2) << log.Dump().substr(0, 4000);
  EXPECT_EQ(sentLarge, 1) << log.Dump().substr(0, 4000);
}

// Malformed events lose only themselves; the next event still arrives.
TEST(EventWire, MalformedMessagesAreDroppedAlone) {
  int32_t port = 0;
  MessageAddress address = FreeSocketAddress(&port);
  zmq::context_t raw;
  zmq::socket_t pub(raw, zmq::socket_type::pub);
  pub.bind("tcp://127.0.0.1:" + std::to_string(port));

  AMessagePipeEventListener* listener = ProviderFor(address)->GetEventListener(address, "malformed", true);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");

  // Wait until the subscription has reached the publisher.
  std::string good = BuildEventHeader("zq.daz.Empty", "ready", 3);
  ASSERT_TRUE(WaitFor([&] {
    SendFrames(pub, {good, ""});
    AMessage* m = listener->ReceiveNext(10, nullptr);
    delete m;
    return m != nullptr;
  }));
  while (AMessage* m = listener->ReceiveNext(50, nullptr)) delete m;

  LogCapture log(LOG_LEVEL_INFO);

  SendFrames(pub, {"zq.daz.Empty\0\0\x01\x00\x00\x00\x00"s, ""});  // one byte too many
  SendFrames(pub, {"zq.daz.Empty\0\x01\x00\x00\x00"s, ""});        // no second zero byte
  // A megabyte of header: the error line shows its start and its size.
  SendFrames(pub, {"zq.daz.Empty" + std::string(1 << 20, 'x'), ""});
  SendFrames(pub, {BuildEventHeader("zq.daz.Empty", "extra", 1), "", "surplus"});
  SendFrames(pub, {BuildEventHeader("zq.daz.Empty", "after", 9), ""});

  // The first one that is not a late "ready" from the wait above.
  AMessage* received = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    received = listener->ReceiveNext(100, nullptr);
    auto* event = dynamic_cast<AChannelMessage*>(received);
    if (event != nullptr && event->GetChannelName() == "ready") {
      delete received;
      received = nullptr;
    }
    return received != nullptr;
  }));
  auto* channelMessage = dynamic_cast<AChannelMessage*>(received);
  ASSERT_NE(channelMessage, nullptr);
  EXPECT_EQ(channelMessage->GetChannelName(), "after");
  EXPECT_EQ(channelMessage->GetDeviceId(), 9);
  delete received;

  int invalid = 0, extra = 0;
  for (const std::string& m : log.Messages()) {
    if (m.rfind("invalid event message frame: ", 0) == 0) ++invalid;
    if (m.rfind("unexpected extra frames in message: ", 0) == 0) ++extra;
    EXPECT_LT(m.size(), 2000u) << m.substr(0, 200);
  }
  EXPECT_TRUE(log.Contains(
      "invalid event message frame: " + HexDump(("zq.daz.Empty" + std::string(244, 'x')).data(), 256) +
      "...(1048588 bytes)"))
      << log.Dump().substr(0, 2000);
  EXPECT_EQ(invalid, 3);
  EXPECT_EQ(extra, 1);
}

TEST(EventWire, SubscriptionSelectsByTypePrefix) {
  int32_t port = 0;
  MessageAddress address = FreeSocketAddress(&port);
  zmq::context_t raw;
  zmq::socket_t pub(raw, zmq::socket_type::pub);
  pub.bind("tcp://127.0.0.1:" + std::to_string(port));
  AMessagePipeEventListener* listener = ProviderFor(address)->GetEventListener(address, "topics", true);
  ASSERT_NE(listener, nullptr);

  // Nothing arrives before a subscription.
  for (int i = 0; i < 5; ++i) SendFrames(pub, {BuildEventHeader("zq.daz.ServerStoppingEvent", "", 0), ""});
  EXPECT_EQ(listener->ReceiveNext(50, nullptr), nullptr);

  listener->Subscribe("zq.daz");
  std::vector<std::string> types;
  ASSERT_TRUE(WaitFor([&] {
    SendFrames(pub, {BuildEventHeader("zq.ch.HelloDataEvent", "", 0), ""});
    SendFrames(pub, {BuildEventHeader("zq.daz.ServerStoppingEvent", "", 0), ""});
    while (AMessage* m = listener->ReceiveNext(5, nullptr)) {
      types.push_back(m->GetTypeName());
      delete m;
    }
    return !types.empty();
  }));
  for (const std::string& t : types) EXPECT_EQ(t, "zq.daz.ServerStoppingEvent");
}

TEST(PipeTimeouts, ZeroFiniteAndAborted) {
  MessageAddress address = FreeSocketAddress();
  AMessagePipeProvider* provider = ProviderFor(address);
  AMessagePipeEventListener* listener = provider->GetEventListener(address, "timeouts", false);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");

  // A time-out is waited out, never cut short, and a zero one does not
  // wait. A busy machine only lengthens a wait, so the fastest of a few
  // tries is judged against the upper bounds.
  struct Case {
    int64_t timeoutMs;
    long minMs, maxMs;
  };
  for (const Case& c : {Case{0, 0, 50}, Case{100, 90, 2000}}) {
    long fastest = std::numeric_limits<long>::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
      bool timedOut = false;
      auto start = steady_clock::now();
      EXPECT_EQ(listener->ReceiveNext(c.timeoutMs, &timedOut), nullptr);
      long elapsed = static_cast<long>(duration_cast<milliseconds>(steady_clock::now() - start).count());
      EXPECT_TRUE(timedOut) << c.timeoutMs;
      EXPECT_GE(elapsed, c.minMs) << c.timeoutMs;
      fastest = std::min(fastest, elapsed);
    }
    EXPECT_LE(fastest, c.maxMs) << c.timeoutMs;
  }

  AMessagePipeRequestReply* client = provider->GetRequestReplyClient(address, "aborted");
  ASSERT_NE(client, nullptr);
  listener->Abort();
  client->Abort();
  auto start = steady_clock::now();
  bool timedOut = true;
  EXPECT_EQ(listener->ReceiveNext(kInfiniteTimeout, nullptr), nullptr);
  EXPECT_EQ(client->ReceiveNext(kInfiniteTimeout, &timedOut), nullptr);
  EXPECT_FALSE(timedOut);
  zq::daz::Empty empty;
  EXPECT_FALSE(MessageUtils::Send(client, empty, kInfiniteTimeout, nullptr));
  // Aborted pipes return at once; one that waited would wait for ever.
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 10000);
  provider->DisposePipe(listener);
  provider->DisposePipe(client);
}

TEST(PipeSend, WrongMessageKindIsRefused) {
  MessageAddress address = FreeSocketAddress();
  AMessagePipeProvider* provider = ProviderFor(address);
  AMessagePipeEventSender* sender = provider->GetEventSender(address, "kinds", false);
  ASSERT_NE(sender, nullptr);
  LogCapture log(LOG_LEVEL_INFO);

  AMessage* plain = sender->CreateMessage();
  EXPECT_FALSE(sender->SendNext(plain, 0, nullptr));
  EXPECT_FALSE(sender->SendNext(nullptr, 0, nullptr));
  delete plain;

  auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message.rfind("expected ZMQChannelMessage for message ", 0), 0u);
  EXPECT_EQ(records[1].message, "expected ZMQChannelMessage for message <null>");
}

// A stop announced on the interrupt descriptor ends a long wait of a pipe on
// a thread that installed it, also one already under way; without the scope
// (or on another thread) the same wait runs to its time-out.
TEST(PipeTimeouts, AnInterruptEndsTheWaitsOfItsThread) {
  MessageAddress address = FreeSocketAddress();
  AMessagePipeProvider* provider = ProviderFor(address);
  AMessagePipeEventListener* listener = provider->GetEventListener(address, "interrupted", false);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");
  UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(stop.IsValid());
  auto raise = [&] {
    const uint64_t one = 1;
    ASSERT_EQ(write(stop.Get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  };
  auto waitMs = [&](int64_t timeoutMs, bool* timedOut) {
    auto start = steady_clock::now();
    EXPECT_EQ(listener->ReceiveNext(timeoutMs, timedOut), nullptr);
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
  };
  {
    ScopedWaitInterrupt interrupt(stop.Get());
    EXPECT_EQ(ScopedWaitInterrupt::Current(), stop.Get());
    std::thread raiser([&] {
      // The scope belongs to the thread that made it.
      EXPECT_EQ(ScopedWaitInterrupt::Current(), -1);
      std::this_thread::sleep_for(milliseconds(100));
      raise();
    });
    bool timedOut = true;
    // Far below the 60 s time-out the interrupt guards against.
    EXPECT_LT(waitMs(60000, &timedOut), 20000);
    EXPECT_FALSE(timedOut);
    raiser.join();
    // Raised already: the next wait ends at once.
    EXPECT_LT(waitMs(60000, &timedOut), 20000);
  }
  EXPECT_EQ(ScopedWaitInterrupt::Current(), -1);
  bool timedOut = false;
  EXPECT_GE(waitMs(100, &timedOut), 90);
  EXPECT_TRUE(timedOut);
  provider->DisposePipe(listener);
}

// A reply with no request before it can never go out: the send waits out its
// time-out, as for a socket that is not ready, rather than failing at once.
TEST(PipeTimeouts, AServerOutOfTurnWaitsOutItsTimeOut) {
  MessageAddress address = FreeSocketAddress();
  AMessagePipeProvider* provider = ProviderFor(address);
  AMessagePipeRequestReply* server = provider->GetRequestReplyServer(address, "outofturn");
  ASSERT_NE(server, nullptr);
  LogCapture log(LOG_LEVEL_ERROR);
  zq::daz::Empty empty;
  for (int64_t timeoutMs : {int64_t{0}, int64_t{50}}) {
    bool timedOut = false;
    EXPECT_FALSE(MessageUtils::Send(server, empty, timeoutMs, &timedOut)) << timeoutMs;
    EXPECT_TRUE(timedOut) << timeoutMs;
  }
  EXPECT_TRUE(log.Records().empty());
  provider->DisposePipe(server);
}

// A burst of events published faster than the subscriber reads (here: before
// it reads at all) reaches it whole and in order while it fits the queues.
TEST(EventWire, ABurstWithinThePublisherQueueArrivesWhole) {
  int32_t port = 0;
  MessageAddress address = FreeSocketAddress(&port);
  AMessagePipeEventSender* sender = ProviderFor(address)->GetEventSender(address, "burst", false);
  ASSERT_NE(sender, nullptr);
  zmq::context_t raw;
  zmq::socket_t sub = RawSubscriber(raw, port);

  zq::daz::ServerHeartbeat heartbeat;
  heartbeat.set_text("join");
  ASSERT_TRUE(WaitFor([&] {
    MessageUtils::SendEvent(sender, -1, "", heartbeat, 100, nullptr);
    return !RecvAll(sub, 10).empty();
  }));
  while (!RecvAll(sub, 50).empty()) {
  }

  // More than the library's default queue of 1000 per subscriber.
  constexpr int kBurst = 5000;
  for (int i = 0; i < kBurst; ++i) {
    heartbeat.set_text(std::to_string(i));
    ASSERT_TRUE(MessageUtils::SendEvent(sender, -1, "", heartbeat, 100, nullptr));
  }
  int received = 0;
  for (std::vector<std::string> frames = RecvAll(sub, 5000); frames.size() == 2;
       frames = RecvAll(sub, 5000)) {
    zq::daz::ServerHeartbeat got;
    ASSERT_TRUE(got.ParseFromString(frames[1]));
    if (received == 0 && got.text() == "join") continue;  // late from the wait above
    ASSERT_EQ(got.text(), std::to_string(received));
    if (++received == kBurst) break;
  }
  EXPECT_EQ(received, kBurst);
}

// A sender keeps the headers of the channels it sends on, a listener the
// names of the ones it receives. With more channels taking turns than
// either keeps, each event still carries its own type, channel and id: as
// the bytes a raw subscriber sees and as the names a listener gives, also
// when a channel's id changes or a received message is renamed.
TEST(EventWire, EveryEventCarriesItsOwnHeaderAcrossManyChannels) {
  int32_t port = 0;
  MessageAddress address = FreeSocketAddress(&port);
  AMessagePipeEventSender* sender = ProviderFor(address)->GetEventSender(address, "channels", false);
  AMessagePipeEventListener* listener = ProviderFor(address)->GetEventListener(address, "channels.in", true);
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");
  zmq::context_t raw;
  zmq::socket_t sub = RawSubscriber(raw, port);

  zq::daz::ServerHeartbeat heartbeat;
  heartbeat.set_text("join");
  bool listenerJoined = false, subJoined = false;
  ASSERT_TRUE(WaitFor([&] {
    MessageUtils::SendEvent(sender, -1, "", heartbeat, 100, nullptr);
    std::unique_ptr<AMessage> joined(listener->ReceiveNext(10, nullptr));
    listenerJoined = listenerJoined || joined != nullptr;
    subJoined = subJoined || !RecvAll(sub, 10).empty();
    return listenerJoined && subJoined;
  }));
  while (!RecvAll(sub, 50).empty()) {
  }
  while (std::unique_ptr<AMessage>(listener->ReceiveNext(50, nullptr))) {
  }

  struct Sent {
    std::string type, channel, payload;
    int32_t id;
  };
  std::vector<Sent> sent;
  zq::daz::Empty empty;
  for (int round = 0; round < 3; ++round) {
    for (int channel = 0; channel < 12; ++channel) {
      // Two types on some channels, as data and hellos share a channel;
      // ids change between rounds, as when channels are registered.
      const bool empties = channel % 3 == 0;
      const int32_t id = channel + (round == 2 ? 100 : 0);
      const std::string name = "Channel" + std::to_string(channel) + std::string(channel % 2 * 20, 'x');
      heartbeat.set_text(std::to_string(round * 100 + channel));
      const google::protobuf::MessageLite& message =
          empties ? static_cast<const google::protobuf::MessageLite&>(empty) : heartbeat;
      if (channel == 5) {
        // A message object filled by hand takes the same road.
        std::unique_ptr<AChannelMessage> object(sender->CreateChannelMessage());
        object->SetTypeName(message.GetTypeName());
        object->SetChannelName(name);
        object->SetDeviceId(id);
        ASSERT_TRUE(sender->GetMessageContext()->EncodeMessage(message, object.get()));
        ASSERT_TRUE(sender->SendNext(object.get(), 100, nullptr));
      } else {
        ASSERT_TRUE(MessageUtils::SendEvent(sender, id, name, message, 100, nullptr));
      }
      sent.push_back({message.GetTypeName(), name, message.SerializeAsString(), id});
    }
  }

  std::vector<std::unique_ptr<AChannelMessage>> received;
  for (const Sent& expected : sent) {
    std::vector<std::string> frames = RecvAll(sub, 5000);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], BuildEventHeader(expected.type, expected.channel, expected.id)) << expected.channel;
    EXPECT_EQ(frames[1], expected.payload) << expected.channel;

    received.emplace_back(dynamic_cast<AChannelMessage*>(listener->ReceiveNext(5000, nullptr)));
    ASSERT_NE(received.back(), nullptr);
    EXPECT_EQ(received.back()->GetTypeName(), expected.type);
    EXPECT_EQ(received.back()->GetChannelName(), expected.channel);
    EXPECT_EQ(received.back()->GetDeviceId(), expected.id);
  }
  // The first round's messages of channel 1 share names with the later
  // rounds'; renaming one leaves the others.
  received[1]->SetChannelName("renamed");
  received[1]->SetTypeName("zq.x.Renamed");
  EXPECT_EQ(received[1]->GetChannelName(), "renamed");
  EXPECT_EQ(received[13]->GetChannelName(), sent[13].channel);
  EXPECT_EQ(received[13]->GetTypeName(), sent[13].type);
  EXPECT_EQ(received[25]->GetChannelName(), sent[25].channel);
}

// An event listener subscribed to everything and fed heartbeats by a raw
// publisher: built joined (the subscription has reached the publisher) and
// drained.
struct HeartbeatFeed {
  explicit HeartbeatFeed(const std::string& identity) {
    int32_t port = 0;
    address = FreeSocketAddress(&port);
    listener = ProviderFor(address)->GetEventListener(address, identity, false);
    if (listener == nullptr) return;
    listener->Subscribe("");
    pub.set(zmq::sockopt::linger, 0);
    pub.connect("tcp://127.0.0.1:" + std::to_string(port));
    joined = WaitFor([&] {
      Publish("join");
      return std::unique_ptr<AMessage>(listener->ReceiveNext(0, nullptr)) != nullptr;
    });
    // Joins sent while waiting may still be on their way: they arrive
    // before a last heartbeat, which ends the drain.
    Publish("joined");
    joined = joined && WaitFor([&] {
      std::unique_ptr<AMessage> message(listener->ReceiveNext(0, nullptr));
      zq::daz::ServerHeartbeat heartbeat;
      return message != nullptr && listener->GetMessageContext()->DecodeMessage(message.get(), &heartbeat) &&
             heartbeat.text() == "joined";
    });
  }
  ~HeartbeatFeed() {
    if (listener != nullptr) ProviderFor(address)->DisposePipe(listener);
  }
  void Publish(const std::string& text) {
    zq::daz::ServerHeartbeat heartbeat;
    heartbeat.set_text(text);
    SendFrames(pub, {BuildEventHeader(heartbeat.GetTypeName(), "", -1), heartbeat.SerializeAsString()});
  }

  MessageAddress address;
  AMessagePipeEventListener* listener = nullptr;
  zmq::context_t raw;
  zmq::socket_t pub{raw, zmq::socket_type::pub};
  bool joined = false;
};

// A receive without waiting that found nothing leaves libzmq alone until the
// socket signals something new: what arrives afterwards, one message or a
// few, is still read by receives without waiting, and a reply server reads
// the next request after it answered.
TEST(PipeTimeouts, ReceivesWithoutWaitingSeeWhatArrivesAfterAnEmptyOne) {
  HeartbeatFeed feed("idle");
  ASSERT_NE(feed.listener, nullptr);
  ASSERT_TRUE(feed.joined);
  AMessagePipeEventListener* listener = feed.listener;
  auto publish = [&](const std::string& text) { feed.Publish(text); };
  auto drain = [&] {
    int count = 0;
    while (std::unique_ptr<AMessage>(listener->ReceiveNext(0, nullptr))) ++count;
    return count;
  };
  for (int count : {1, 3, 5}) {
    bool timedOut = false;
    for (int empty = 0; empty < 2; ++empty) {
      EXPECT_EQ(listener->ReceiveNext(0, &timedOut), nullptr) << count;
      EXPECT_TRUE(timedOut) << count;
    }
    for (int i = 0; i < count; ++i) publish(std::to_string(i));
    int got = 0;
    EXPECT_TRUE(WaitFor([&] { return (got += drain()) >= count; })) << count;
    EXPECT_EQ(got, count);
  }

  ReplyServerRig rig(feed.raw, "idle");
  AMessagePipeRequestReply* server = rig.server;
  ASSERT_NE(server, nullptr);
  zmq::socket_t& peer = rig.peer;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(server->ReceiveNext(0, nullptr), nullptr) << round;
    EXPECT_EQ(server->ReceiveNext(0, nullptr), nullptr) << round;
    SendFrames(peer, {"", "host", "zq.daz.Empty", ""});
    std::unique_ptr<AMessage> request;
    ASSERT_TRUE(WaitFor([&] {
      request.reset(server->ReceiveNext(0, nullptr));
      return request != nullptr;
    })) << round;
    EXPECT_TRUE(MessageUtils::Send(server, zq::daz::Empty(), 1000, nullptr));
    EXPECT_EQ(RecvAll(peer, 5000).size(), 4u) << round;
  }
}

// The descriptors of idle pipes are watched by a thread of the process:
// pipes come and go (here one disposed of right after something arrived for
// it, perhaps while the watch reports it), and a watched pipe hears of its
// own arrivals only, however many others are watched.
TEST(PipeTimeouts, WatchedPipesComeAndGoWhileMessagesArrive) {
  HeartbeatFeed steady("steady");
  ASSERT_NE(steady.listener, nullptr);
  ASSERT_TRUE(steady.joined);
  auto text = [](AMessagePipeEventListener* listener, AMessage* message) {
    zq::daz::ServerHeartbeat heartbeat;
    return listener->GetMessageContext()->DecodeMessage(message, &heartbeat) ? heartbeat.text() : "?";
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto brief = std::make_unique<HeartbeatFeed>("brief");
    ASSERT_NE(brief->listener, nullptr);
    ASSERT_TRUE(brief->joined);
    // Empty twice: both are watched from here on.
    for (AMessagePipeEventListener* listener :
         {brief->listener, steady.listener, brief->listener, steady.listener}) {
      EXPECT_EQ(listener->ReceiveNext(0, nullptr), nullptr);
    }
    brief->Publish("gone");
    steady.Publish(std::to_string(round));
    if (round % 2 == 0) {
      std::unique_ptr<AMessage> gone;
      EXPECT_TRUE(WaitFor([&] {
        gone.reset(brief->listener->ReceiveNext(0, nullptr));
        return gone != nullptr;
      }));
    }
    brief.reset();
    std::unique_ptr<AMessage> message;
    ASSERT_TRUE(WaitFor([&] {
      message.reset(steady.listener->ReceiveNext(0, nullptr));
      return message != nullptr;
    }));
    EXPECT_EQ(text(steady.listener, message.get()), std::to_string(round));
    EXPECT_EQ(steady.listener->ReceiveNext(0, nullptr), nullptr);
  }
}

// The system call a thread of this process is blocked in, from /proc; -1
// when it cannot be read.
long BlockedSyscall(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return in >> number ? number : -1;
}

// A tick that sleeps between its receives without waiting learns during
// the sleep what came for its idle pipes (a listener's event, a reply
// server's request), whatever the process's watching thread has reported
// by then, and still sleeps to its deadline; pipes not yet idle are left to
// their receives. The arrivals are sent while the sleeping thread waits in
// ppoll (read from /proc), so they come during the sleep.
TEST(PipeTimeouts, ASleepLearnsWhatArrivesForItsIdlePipes) {
  HeartbeatFeed feed("sleeper");
  ASSERT_NE(feed.listener, nullptr);
  ASSERT_TRUE(feed.joined);
  ReplyServerRig rig(feed.raw, "sleeper");
  ASSERT_NE(rig.server, nullptr);
  AMessageContext* context = feed.listener->GetMessageContext();
  const std::vector<AMessageReader*> readers = {feed.listener, rig.server};
  // One exchange first: the peer's connection is then complete, and makes
  // the server's socket signal no more.
  SendFrames(rig.peer, {"", "host", "zq.daz.Empty", ""});
  ASSERT_TRUE(WaitFor([&] { return std::unique_ptr<AMessage>(rig.server->ReceiveNext(0, nullptr)) != nullptr; }));
  ASSERT_TRUE(MessageUtils::Send(rig.server, zq::daz::Empty(), 1000, nullptr));
  ASSERT_EQ(RecvAll(rig.peer, 5000).size(), 4u);

  // Not yet idle: nothing is waited on, the sleep only sleeps.
  auto deadline = steady_clock::now() + milliseconds(50);
  EXPECT_EQ(context->SleepUntil(deadline, readers), 0u);
  EXPECT_GE(steady_clock::now(), deadline);

  // Asked until empty with nothing new since (a socket signals more than
  // messages): both are watched, and the sleep waits on both.
  auto quiet = [](AMessageReader* reader) {
    if (dynamic_cast<ZMQMessagePipeBase*>(reader)->QuietDescriptor() >= 0) return true;
    EXPECT_EQ(reader->ReceiveNext(0, nullptr), nullptr);
    return false;
  };
  ASSERT_TRUE(WaitFor([&] {
    const bool first = quiet(readers[0]);
    const bool second = quiet(readers[1]);
    return first && second;
  }));
  std::atomic<pid_t> sleeper{0};
  size_t signalled = 0;
  deadline = steady_clock::now() + seconds(2);
  std::thread sleeping([&] {
    sleeper.store(static_cast<pid_t>(syscall(SYS_gettid)));
    signalled = context->SleepUntil(deadline, readers);
  });
  constexpr long kPpoll = SYS_ppoll;
  const bool waiting = WaitFor([&] { return sleeper.load() != 0 && BlockedSyscall(sleeper.load()) == kPpoll; });
  EXPECT_TRUE(waiting);
  feed.Publish("during the sleep");
  SendFrames(rig.peer, {"", "host", "zq.daz.Empty", ""});
  sleeping.join();
  EXPECT_GE(steady_clock::now(), deadline);
  EXPECT_EQ(signalled, 2u);
  std::unique_ptr<AMessage> event(feed.listener->ReceiveNext(0, nullptr));
  ASSERT_NE(event, nullptr);
  zq::daz::ServerHeartbeat heartbeat;
  EXPECT_TRUE(context->DecodeMessage(event.get(), &heartbeat));
  EXPECT_EQ(heartbeat.text(), "during the sleep");
  std::unique_ptr<AMessage> request(rig.server->ReceiveNext(0, nullptr));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->GetTypeName(), "zq.daz.Empty");
}

}  // namespace
