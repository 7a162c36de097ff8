/*
 * Exercises encoding and decoding through a ZMQMessageContext, then the gathering of events from
 * several listeners by PollReaders. The event tests take a sender and a listener from the
 * context's pipe provider, subscribe, and publish until a first event arrives, since a
 * subscription reaches the publishing side with a delay. Only then do they send numbered events
 * and compare the device ids that come out. Messages handed over by PollReaders belong to the
 * caller, so each test deletes them after reading the id. The last test publishes raw frames from
 * a plain PUB socket, which lets it send malformed events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "daz.pb.h"
#include "logcapture.h"
#include "messageutils.h"
#include "testsupport.h"
#include "zmqmessagecontext.h"
#include "zmqmessagepipes.h"

namespace {

class ContextTest : public ::testing::Test {
 protected:
  // Must stay declared before context, which is given its address: members are destroyed in
  // reverse order, so the ZeroMQ context outlives its user.
  zmq::context_t zmqContext;
  ZMQMessageContext context{MessageAddress::FromString("LOOPBACK:ctx"), &zmqContext};
};

TEST_F(ContextTest, DecodeRequiresSameTypeAndCompleteMessage) {
  zq::daz::Error error;
  error.set_message("nope");
  ZMQMessage wire;
  wire.SetTypeName(error.GetTypeName());
  ASSERT_TRUE(context.EncodeMessage(error, &wire));

  zq::daz::DeviceAndChannel other;
  // The preset name shows that a refused decode leaves the target as it was, so the type names
  // have to be compared before the target is cleared or parsed into.
  other.set_device_name("untouched");
  EXPECT_FALSE(context.DecodeMessage(&wire, &other));
  EXPECT_EQ(other.device_name(), "untouched");

  zq::daz::Error back;
  EXPECT_TRUE(context.DecodeMessage(&wire, &back));
  EXPECT_EQ(back.message(), "nope");

  // Right type name, but the required field is missing on the wire.
  ZMQMessage incomplete;
  incomplete.SetTypeName("zq.daz.Error");
  EXPECT_FALSE(context.DecodeMessage(&incomplete, &back));
  EXPECT_FALSE(context.DecodeMessage(nullptr, &back));
}

TEST_F(ContextTest, EncodeRefusesIncompleteMessages) {
  LogCapture log(LOG_LEVEL_INFO);
  ZMQMessage wire;
  // Stands for earlier content: a failed encode must not touch the payload.
  wire.Payload().rebuild("keep", 4);
  zq::daz::Error unset;
  EXPECT_FALSE(context.EncodeMessage(unset, &wire));
  EXPECT_EQ(FrameText(wire.Payload()), "keep");
  // The message is incomplete here as well, yet the second record speaks of the null wire message,
  // so that check comes first. Each failed call logs exactly one record.
  EXPECT_FALSE(context.EncodeMessage(unset, nullptr));
  auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "protoMessage 'zq.daz.Error' is not initialized");
  EXPECT_EQ(records[1].message, "wireMessage is null");

  // An empty message has an empty payload and decodes from one.
  zq::daz::Empty empty;
  // The payload still holds "keep", so a size of 0 shows that a successful encode replaces what
  // was there.
  ASSERT_TRUE(context.EncodeMessage(empty, &wire));
  EXPECT_EQ(wire.Payload().size(), 0u);
  wire.SetTypeName("zq.daz.Empty");
  EXPECT_TRUE(context.DecodeMessage(&wire, &empty));
}

TEST_F(ContextTest, PollReadersCollectsEverythingOncePerSocket) {
  AMessagePipeProvider* provider = context.GetPipeProvider();
  MessageAddress address = MessageAddress::FromString("LOOPBACK:ctx?poll");
  AMessagePipeEventSender* sender = provider->GetEventSender(address, "s", false);
  AMessagePipeEventListener* listener = provider->GetEventListener(address, "l", true);
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");

  ReceivedMessages received;
  // Starts as true so that the call has to write false: with a time-out of 0, finding nothing is a
  // success and not a time-out.
  bool timedOut = true;
  EXPECT_TRUE(context.PollReaders({listener}, received, 0, &timedOut));
  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(timedOut);
  // No readers at all is a failure, unlike a reader that has nothing to deliver.
  EXPECT_FALSE(context.PollReaders({}, received, 0, nullptr));

  zq::daz::Empty empty;
  // Publish until the subscription has reached the sender, then drain.
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_TRUE(MessageUtils::SendEvent(sender, -1, "c", empty, 100, nullptr));
    EXPECT_TRUE(context.PollReaders({listener}, received, 10, nullptr));
    bool any = !received.empty();
    // The entries are deleted but stay in the collection, so this relies on PollReaders emptying
    // it before it adds new ones. Otherwise the next round would delete them again.
    for (auto& entry : received) delete entry.second;
    return any;
  }));
  // Ends once 20 ms pass without an event. A leftover -1 would otherwise turn up in ids and break
  // the exact comparison at the end.
  while (context.PollReaders({listener}, received, 20, nullptr) && !received.empty()) {
    for (auto& entry : received) delete entry.second;
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(MessageUtils::SendEvent(sender, i, "c", empty, 100, nullptr));
  std::vector<int32_t> ids;
  ASSERT_TRUE(WaitFor([&] {
    // The listener is named twice, but its events must come once and in order. The ids are
    // gathered over as many calls as it takes for three to arrive.
    EXPECT_TRUE(context.PollReaders({listener, listener}, received, 100, nullptr));
    for (auto& entry : received) {
      EXPECT_EQ(entry.first, listener);
      ids.push_back(dynamic_cast<AChannelMessage*>(entry.second)->GetDeviceId());
      delete entry.second;
    }
    return ids.size() >= 3;
  }));
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2}));
}

// A listener that handed over events is taken from first, without a poll;
// the other readers are still looked at in the same call, nothing is lost
// or reordered, and once the stream has dried up the listener is waited on
// for the whole time-out again.
TEST_F(ContextTest, PollReadersTakesAStreamAndStillServesTheOthers) {
  AMessagePipeProvider* provider = context.GetPipeProvider();
  MessageAddress streamAddress = MessageAddress::FromString("LOOPBACK:ctx?stream");
  MessageAddress otherAddress = MessageAddress::FromString("LOOPBACK:ctx?other");
  AMessagePipeEventSender* streamSender = provider->GetEventSender(streamAddress, "s1", false);
  AMessagePipeEventListener* stream = provider->GetEventListener(streamAddress, "l1", true);
  AMessagePipeEventSender* otherSender = provider->GetEventSender(otherAddress, "s2", false);
  AMessagePipeEventListener* other = provider->GetEventListener(otherAddress, "l2", true);
  ASSERT_TRUE(streamSender && stream && otherSender && other);
  stream->Subscribe("");
  other->Subscribe("");
  zq::daz::Empty empty;
  ReceivedMessages received;
  // Keyed by reader, because order is promised within one listener only, not between the two.
  std::map<AMessageReader*, std::vector<int32_t>> ids;
  // Polls both listeners once, files the ids under their reader and frees the messages. Clearing
  // the collection leaves no deleted pointers behind.
  auto collect = [&](int64_t timeoutMs) {
    EXPECT_TRUE(context.PollReaders({stream, other}, received, timeoutMs, nullptr));
    for (auto& [reader, message] : received) {
      ids[reader].push_back(dynamic_cast<AChannelMessage*>(message)->GetDeviceId());
      delete message;
    }
    received.clear();
  };
  // Until both subscriptions have reached their senders (id -1; any of
  // those that come later are left out below).
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_TRUE(MessageUtils::SendEvent(streamSender, -1, "c", empty, 100, nullptr));
    EXPECT_TRUE(MessageUtils::SendEvent(otherSender, -1, "c", empty, 100, nullptr));
    collect(10);
    return !ids[stream].empty() && !ids[other].empty();
  }));
  // Changes ids as well as counting: it strips the -1 markers. Markers still under way come before
  // the numbered events of the same sender, so they are gone by the time the counts match.
  auto count = [&](AMessageReader* reader) {
    std::vector<int32_t>& list = ids[reader];
    list.erase(std::remove(list.begin(), list.end(), -1), list.end());
    return list.size();
  };
  ids.clear();

  // Round 1, for example, sends 10 to 13 on the stream and 101 on the other, then waits for totals
  // of 8 and 2. Finishing each round first means that the next one starts with a listener that has
  // just handed over events.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(MessageUtils::SendEvent(streamSender, round * 10 + i, "c", empty, 100, nullptr));
    ASSERT_TRUE(MessageUtils::SendEvent(otherSender, 100 + round, "c", empty, 100, nullptr));
    ASSERT_TRUE(WaitFor([&] {
      collect(20);
      return count(stream) == 4u * (round + 1) && count(other) == round + 1u;
    })) << "round "
        << round;
  }
  std::vector<int32_t> streamIds, otherIds;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) streamIds.push_back(round * 10 + i);
    otherIds.push_back(100 + round);
  }
  EXPECT_EQ(ids[stream], streamIds);
  EXPECT_EQ(ids[other], otherIds);

  // Nothing more comes: the call waits out its time-out (a call that
  // skipped the wait would return at once).
  const size_t before = ids[stream].size() + ids[other].size();
  const auto start = std::chrono::steady_clock::now();
  collect(200);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Half of the 200 ms asked for is enough to tell a real wait from a call that returned at once.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_EQ(ids[stream].size() + ids[other].size(), before);
}

// What a peer sends that is no event costs that message only: the events
// around it come in order, in the same collection.
TEST_F(ContextTest, PollReadersDropsMalformedEventsAlone) {
  using namespace std::string_literals;
  int32_t port = 0;
  MessageAddress address = FreeSocketAddress(&port);
  zmq::socket_t pub(zmqContext, zmq::socket_type::pub);
  pub.bind("tcp://127.0.0.1:" + std::to_string(port));
  AMessagePipeEventListener* listener = context.GetPipeProvider()->GetEventListener(address, "peer", true);
  ASSERT_NE(listener, nullptr);
  listener->Subscribe("");
  // Sends the frames as one multipart message: every frame but the last carries sndmore. Three
  // frames thus go out as more, more, end.
  auto send = [&](const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i)
      pub.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  };
  ReceivedMessages received;
  auto drain = [&](int64_t timeoutMs) {
    std::vector<int32_t> ids;
    EXPECT_TRUE(context.PollReaders({listener}, received, timeoutMs, nullptr));
    for (auto& [reader, message] : received) {
      ids.push_back(dynamic_cast<AChannelMessage*>(message)->GetDeviceId());
      delete message;
    }
    received.clear();
    return ids;
  };
  ASSERT_TRUE(WaitFor([&] {
    send({BuildEventHeader("zq.daz.Empty", "join", 0), ""});
    return !drain(10).empty();
  }));
  // Reads until 50 ms bring nothing, so that no "join" event with id 0 is left to mix with the ids
  // below.
  while (!drain(50).empty()) {
  }

  // Capturing starts only now, so the count at the end covers just the five messages that follow.
  LogCapture log(LOG_LEVEL_INFO);
  send({BuildEventHeader("zq.daz.Empty", "c", 1), ""});
  // The s suffix keeps the embedded zero bytes, where a conversion from a plain literal would stop
  // at the first one. After the second zero come three id bytes.
  send({"zq.daz.Empty\0c\0\x01\x00\x00"s, ""});  // an id byte short
  send({BuildEventHeader("zq.daz.Empty", "c", 2), ""});
  send({BuildEventHeader("zq.daz.Empty", "c", 3), "", "surplus"});
  send({BuildEventHeader("zq.daz.Empty", "c", 4), ""});
  std::vector<int32_t> ids;
  ASSERT_TRUE(WaitFor([&] {
    for (int32_t id : drain(100)) ids.push_back(id);
    return ids.size() >= 3;
  }));
  // Two of the five messages are dropped, and each leaves one log record.
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(log.Messages().size(), 2u) << log.Dump();
}

}  // namespace
