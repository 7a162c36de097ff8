/*
 * Follows a channel event from a typed producer through a message pipe into an observer's queue,
 * and checks wire bytes, queue contents, item ownership and log lines along the way. Small helpers
 * build items, poses and raw messages. Some tests publish through a real pipe and pass what the
 * listener receives to the observer themselves; others hand it a message built in place and skip
 * the pipe. A subscription takes effect some time after it is made, so tests that receive from a
 * pipe first publish repeatedly until something arrives, and must then expect leftover copies of
 * that event.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "channelobservertemplate.h"
#include "channelproducertemplate.h"
#include "channeltestsupport.h"
#include "descriptors.pb.h"
#include "isharedmemorydata.h"
#include "logcapture.h"
#include "netutils.h"
#include "protomessagedatatemplate.h"
#include "zmqmessage.h"

namespace {

using namespace std::string_literals;
using zq::ch::IntegerChannelDataEvent;
using zq::ch::TransformChannelDataEvent;
using IntegerData = ProtoMessageDataTemplate<IntegerChannelDataEvent>;
using TransformData = ProtoMessageDataTemplate<TransformChannelDataEvent>;
using IntegerProducer = ChannelProducerTemplate<IntegerChannelDataEvent, IntegerData>;
using IntegerObserver = ChannelObserverTemplate<IntegerChannelDataEvent, IntegerData>;
using TransformProducer = ChannelProducerTemplate<TransformChannelDataEvent, TransformData>;
using TransformObserver = ChannelObserverTemplate<TransformChannelDataEvent, TransformData>;

// Returns the base type so that the same pointer can go to SetData and later be compared with
// GetCurrentData.
std::shared_ptr<IData> Integer(int value) {
  auto item = std::make_shared<IntegerData>();
  item->GetEvent().set_value(value);
  return item;
}

// Sets each component, the zeros included: a field set to 0 counts as present, while one left
// unset would be missing from the bytes and could make the message incomplete. The rotation (0, 0,
// 0, 1) is the identity quaternion.
TransformChannelDataEvent Pose(float x) {
  TransformChannelDataEvent event;
  auto* transform = event.mutable_transform();
  transform->mutable_position()->set_x(x);
  transform->mutable_position()->set_y(0);
  transform->mutable_position()->set_z(0);
  transform->mutable_rotation()->set_x(0);
  transform->mutable_rotation()->set_y(0);
  transform->mutable_rotation()->set_z(0);
  transform->mutable_rotation()->set_w(1);
  return event;
}

// Builds a message as if a peer had sent it, with type, channel and payload chosen independently,
// so that a test can pair a type name with bytes that do not belong to it.
std::unique_ptr<ZMQChannelMessage> RawMessage(const std::string& type, const std::string& channel,
                                              const std::string& payload) {
  auto message = std::make_unique<ZMQChannelMessage>();
  message->SetTypeName(type);
  message->SetChannelName(channel);
  // rebuild copies the bytes, so a temporary string may be passed as the payload.
  message->Payload().rebuild(payload.data(), payload.size());
  return message;
}

// Reads one multipart message and returns its frames; an empty result means that nothing arrived
// within waitMs.
std::vector<std::string> ReceiveFrames(zmq::socket_t& socket, int waitMs) {
  std::vector<std::string> frames;
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  // The timeout covers just the wait for the first frame. ZeroMQ delivers a multipart message
  // whole, so once one part is readable the blocking recv calls below find the others.
  if (zmq::poll(&item, 1, std::chrono::milliseconds(waitMs)) == 0) return frames;
  zmq::message_t frame;
  do {
    if (!socket.recv(frame, zmq::recv_flags::none)) break;
    frames.emplace_back(static_cast<const char*>(frame.data()), frame.size());
  } while (frame.more());
  return frames;
}

// What a raw subscriber of the device's event address sees.
TEST(ChannelProducer, EventOnTheWireCarriesTypeChannelAndLittleEndianId) {
  int32_t port = 0;
  ASSERT_TRUE(GetEphemeralPort(port));
  // Declared before the message context and the subscriber, so it is destroyed after them: closing
  // a ZeroMQ context waits until the sockets opened in it are closed.
  zmq::context_t zmqContext;
  ZMQMessageContext context(MessageAddress::FromString("LOOPBACK:wire"), &zmqContext);
  MessageAddress address(MessageAddress::SOCKET, "localhost:" + std::to_string(port), "");
  AMessagePipeEventSender* sender = context.GetPipeProvider()->GetEventSender(address, "producer", false);
  ASSERT_NE(sender, nullptr);

  zmq::socket_t sub(zmqContext, zmq::socket_type::sub);
  // A SUB socket receives nothing until it subscribes. The empty prefix matches whatever is sent,
  // so an unexpected header shows up here instead of being filtered out.
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect("tcp://127.0.0.1:" + std::to_string(port));

  auto descriptor = MakeDescriptor("Counter", "Integer");
  IntegerProducer producer(&context, descriptor.get());
  producer.SetSenderPipe(sender);
  EXPECT_EQ(producer.GetRole(), zq::ch::ChannelRole_Producer);

  IntegerChannelDataEvent expected;
  expected.set_value(7);
  std::vector<std::string> frames;
  // Connecting and subscribing happen in the background, and a publisher drops events that no
  // subscriber has asked for yet. The item is therefore sent again, with a 10 ms wait after each
  // try, until one copy gets through.
  ASSERT_TRUE(WaitFor([&] {
    producer.SetData(Integer(7));
    frames = ReceiveFrames(sub, 10);
    return !frames.empty();
  }));
  ASSERT_EQ(frames.size(), 2u);
  // The first frame is the type name, a NUL, the channel name, a NUL and four id bytes, so the
  // five NULs after Counter are one terminator and the id 0. The s suffix keeps the embedded NULs;
  // a plain C string would end at the first one.
  EXPECT_EQ(frames[0], "zq.ch.IntegerChannelDataEvent\0Counter\0\0\0\0\0"s) << "unregistered: id 0";
  EXPECT_EQ(frames[1], expected.SerializeAsString());

  // Four different bytes make the byte order visible: 0x01020304 has to go out as 04 03 02 01,
  // lowest byte first.
  producer.SetChannelId(0x01020304);
  producer.SetData(Integer(8));
  // The loop above may have sent several sevens before one was seen. Those copies are still queued
  // ahead of the eight, so they are read and skipped by their payload.
  frames = ReceiveFrames(sub, 5000);
  while (frames.size() == 2 && frames[1] == expected.SerializeAsString()) frames = ReceiveFrames(sub, 5000);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "zq.ch.IntegerChannelDataEvent\0Counter\0\x04\x03\x02\x01"s);

  // The hello: 74 characters of lower-case words, no id.
  ASSERT_TRUE(producer.SendHelloDataEvent());
  frames = ReceiveFrames(sub, 5000);
  ASSERT_EQ(frames.size(), 2u);
  // The hello travels under its own type name but with the channel name and id of its producer.
  EXPECT_EQ(frames[0], "zq.ch.HelloDataEvent\0Counter\0\x04\x03\x02\x01"s);
  zq::ch::HelloDataEvent hello;
  ASSERT_TRUE(hello.ParseFromString(frames[1]));
  EXPECT_FALSE(hello.has_id());
  const std::string& text = hello.text();
  EXPECT_EQ(text, ChannelProducer::kHelloText);
  EXPECT_EQ(text.size(), 74u);
  // islower is undefined for a negative char, hence the cast. Letters at both ends, no double
  // blank and nothing but lower-case letters and blanks together mean words parted by single
  // spaces.
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(text.front())) &&
              std::islower(static_cast<unsigned char>(text.back())));
  EXPECT_EQ(text.find("  "), std::string::npos);
  for (char c : text) EXPECT_TRUE(c == ' ' || std::islower(static_cast<unsigned char>(c))) << text;
}

// The test does the dispatching itself: it takes messages from the listener both observers share
// and hands them to the transform observer, which must sort out by type name what is meant for it.
TEST(ChannelObserver, QueuesWhatAProducerPublishesAndDropsOtherTypes) {
  ChannelPipes pipes("observe");
  auto transformDescriptor = MakeDescriptor("Head", "Transform");
  auto integerDescriptor = MakeDescriptor("Head", "Integer");
  TransformObserver observer(pipes.context.get(), pipes.listener, transformDescriptor.get());
  // A second observer of the device subscribes the shared listener to integers.
  IntegerObserver integers(pipes.context.get(), pipes.listener, integerDescriptor.get());
  TransformProducer producer(pipes.context.get(), transformDescriptor.get());
  producer.SetSenderPipe(pipes.sender);
  IntegerProducer integerProducer(pipes.context.get(), integerDescriptor.get());
  integerProducer.SetSenderPipe(pipes.sender);

  std::unique_ptr<AChannelMessage> integer = pipes.PublishUntilReceived([&] { integerProducer.SetData(Integer(5)); });
  ASSERT_NE(integer, nullptr);
  EXPECT_EQ(integer->GetTypeName(), "zq.ch.IntegerChannelDataEvent");
  EXPECT_FALSE(observer.AcceptsMessageType(integer->GetTypeName()));
  // The channel name matches, so the type name alone decides. A refusal is reported as false and
  // leaves the queue empty.
  EXPECT_FALSE(observer.ProcessMessage(integer.get()));
  EXPECT_EQ(observer.PopData(), nullptr);

  std::unique_ptr<AChannelMessage> pose;
  pose = pipes.PublishUntilReceived([&] { producer.SetDataFromMessage(Pose(2.5f)); });
  // Integers published while waiting for the first one may still be ahead of the pose, so they are
  // skipped. If 5000 ms pass without a message, the pointer becomes null and the loop ends, to be
  // caught by the assertion.
  while (pose != nullptr && pose->GetTypeName() != "zq.ch.TransformChannelDataEvent") {
    pose.reset(dynamic_cast<AChannelMessage*>(pipes.listener->ReceiveNext(5000, nullptr)));
  }
  ASSERT_NE(pose, nullptr);
  EXPECT_EQ(pose->GetChannelName(), "Head");
  EXPECT_TRUE(observer.AcceptsMessageType(pose->GetTypeName()));
  EXPECT_TRUE(observer.ProcessMessage(pose.get()));
  auto item = std::dynamic_pointer_cast<TransformData>(observer.PopData());
  ASSERT_NE(item, nullptr);
  EXPECT_FLOAT_EQ(item->GetEvent().transform().position().x(), 2.5f);
  // The item's type name is the short one the descriptor uses, not the full message name that
  // stands in the header.
  EXPECT_EQ(item->GetTypeName(), "Transform");
  EXPECT_FALSE(observer.HasReceivedHello());

  // A hello is consumed and never becomes an item.
  std::unique_ptr<AChannelMessage> hello;
  hello = pipes.PublishUntilReceived([&] { producer.SendHelloDataEvent(); });
  while (hello != nullptr && hello->GetTypeName() != "zq.ch.HelloDataEvent") {
    hello.reset(dynamic_cast<AChannelMessage*>(pipes.listener->ReceiveNext(5000, nullptr)));
  }
  ASSERT_NE(hello, nullptr);
  // The batch counts as handled because the hello in it was taken, although the integer beside it
  // is one the observer refuses. Neither leaves an item behind.
  EXPECT_TRUE(observer.ProcessMessages({hello.get(), integer.get()}));
  EXPECT_TRUE(observer.HasReceivedHello());
  EXPECT_EQ(observer.PopData(), nullptr);
}

TEST(ChannelObserver, AcceptsItsTypeAndTheHelloByExactName) {
  ChannelPipes pipes("accepts");
  auto descriptor = MakeDescriptor("Head", "Transform");
  TransformObserver observer(pipes.context.get(), pipes.listener, descriptor.get());
  EXPECT_EQ(observer.GetRole(), zq::ch::ChannelRole_Observer);
  struct Case {
    const char* type;
    bool accepted;
  };
  // Each refused name is a near miss: cut short, in lower case, with one letter too many, a longer
  // relative, or empty. Comparing by prefix or without regard to case would let one of them
  // through.
  for (const Case& c : {Case{"zq.ch.HelloDataEvent", true}, Case{"zq.ch.TransformChannelDataEvent", true},
                        Case{"zq.ch.HelloData", false}, Case{"zq.ch.hellodataevent", false},
                        Case{"zq.ch.TransformChannelDataEventX", false},
                        Case{"zq.ch.IndexedTransformChannelDataEvent", false}, Case{"", false}}) {
    EXPECT_EQ(observer.AcceptsMessageType(c.type), c.accepted) << c.type;
  }
}

// Whatever a peer sends fails that one message: nothing queued, the queue
// intact, and no word from the channel (the pipe layer reports bad frames).
TEST(ChannelObserver, BadPeerMessagesAreDroppedSilently) {
  LogCapture log;
  ChannelPipes pipes("peer");
  auto descriptor = MakeDescriptor("Head", "Transform");
  TransformObserver observer(pipes.context.get(), pipes.listener, descriptor.get());
  // Queued before the bad messages, so that the count at the end shows whether one of them
  // disturbed what was already there.
  observer.PushData(std::make_shared<TransformData>(Pose(1)));
  // Set-up may log lines of its own; from here on an empty log means that the observer itself kept
  // quiet.
  log.Clear();

  const std::string good = Pose(3).SerializeAsString();
  std::vector<std::unique_ptr<ZMQChannelMessage>> bad;
  // Each byte has its continuation bit set, so the first varint never ends and parsing fails.
  bad.push_back(RawMessage("zq.ch.TransformChannelDataEvent", "Head", "\xff\xff\xff"));            // garbage
  // The cut falls inside the nested transform, whose length prefix promises more bytes than
  // follow.
  bad.push_back(RawMessage("zq.ch.TransformChannelDataEvent", "Head", good.substr(0, 5)));         // short
  // Zero bytes parse as a message with no fields set, so this one fails for the missing transform
  // and not for its syntax.
  bad.push_back(RawMessage("zq.ch.TransformChannelDataEvent", "Head", ""));                        // incomplete
  // These bytes would decode well as a transform; the type name is the sole reason to refuse them.
  bad.push_back(RawMessage("zq.ch.IntegerChannelDataEvent", "Head", good));                        // other type
  for (auto& message : bad) EXPECT_FALSE(observer.ProcessMessage(message.get())) << message->ToString();
  EXPECT_FALSE(observer.ProcessMessage(nullptr));
  EXPECT_TRUE(log.Messages().empty()) << log.Dump();

  auto goodMessage = RawMessage("zq.ch.TransformChannelDataEvent", "Head", good);
  EXPECT_TRUE(observer.ProcessMessage(goodMessage.get()));
  std::list<std::shared_ptr<IData>> items;
  EXPECT_TRUE(observer.PopAllData(items));
  // The two items are pose 1 from before the bad messages and pose 3 from after them.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FLOAT_EQ(std::dynamic_pointer_cast<TransformData>(items.back())->GetEvent().transform().position().x(), 3);
}

// Adds nothing to the log-capturing fixture but a name for the tests that check what channels log.
class ProducerTest : public LogCaptureTest {};

TEST_F(ProducerTest, FailedSendIsLoggedAndTheItemStaysCurrent) {
  ChannelPipes pipes("failing");
  auto descriptor = MakeDescriptor("Counter", "Integer");
  IntegerProducer producer(pipes.context.get(), descriptor.get());
  producer.SetSenderPipe(pipes.sender);
  pipes.sender->Abort();
  // Kept here so that the check below can compare identity: after a failed send the producer must
  // still hold this very item.
  auto item = Integer(3);
  producer.SetData(item);
  EXPECT_EQ(producer.GetCurrentData(), item);
  const std::string expected =
      "FAILED to send event zq.ch.IntegerChannelDataEvent to " + pipes.sender->GetAddress().ToString();
  // The record is searched for and not expected to stand alone, since other parts may log about
  // the aborted pipe as well.
  bool found = false;
  for (const LogRecord& r : Records()) {
    if (r.message == expected) {
      found = true;
      EXPECT_EQ(r.level, LOG_LEVEL_ERROR);
      EXPECT_STREQ(r.function, "ChannelProducer::SendDataChangedMessage");
    }
  }
  EXPECT_TRUE(found) << expected << "\n" << ::testing::PrintToString(Messages(LOG_LEVEL_TRACE));

  // Without a sender pipe a hello is refused by the send.
  IntegerProducer unwired(pipes.context.get(), descriptor.get());
  // Cleared after construction, so the exact comparison below sees nothing but what the hello
  // logs.
  ClearLog();
  EXPECT_FALSE(unwired.SendHelloDataEvent());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Message sender for send is nullptr"}));
}

TEST_F(ProducerTest, MessagesOfAnotherTypeAndUnparsableBytesAreRefused) {
  ChannelPipes pipes("typed");
  auto descriptor = MakeDescriptor("Head", "Transform");
  TransformProducer producer(pipes.context.get(), descriptor.get());
  producer.SetSenderPipe(pipes.sender);
  ASSERT_TRUE(producer.SetDataFromMessage(Pose(1)));
  // The reference item for the refusals that follow: none of them may replace it.
  std::shared_ptr<IData> current = producer.GetCurrentData();
  ClearLog();

  // A related message of another type. The producer compares full type names and logs the one it
  // was given first, then the one it expected.
  zq::ch::IndexedTransformChannelDataEvent indexed;
  EXPECT_FALSE(producer.SetDataFromMessage(indexed));
  ASSERT_EQ(Messages(), (std::vector<std::string>{
                            "Unexpected data type: zq.ch.IndexedTransformChannelDataEvent != "
                            "zq.ch.TransformChannelDataEvent"}));
  // The recorded name spells out the template arguments, each with the word class and with a blank
  // between the closing brackets, so the text is compared literally.
  EXPECT_STREQ(Records()[0].function,
               "ChannelProducerTemplate<class zq::ch::TransformChannelDataEvent,class "
               "ProtoMessageDataTemplate<class zq::ch::TransformChannelDataEvent> >::SetDataFromMessage");
  EXPECT_EQ(producer.GetCurrentData(), current);

  ClearLog();
  // Three ways to fail, each logged once: bytes that break off within a varint, an empty message
  // lacking required fields, and a negative size.
  EXPECT_FALSE(producer.SetDataFromBytes("\xff\xff", 2));
  EXPECT_FALSE(producer.SetDataFromBytes(nullptr, 0)) << "a transform without its required fields";
  EXPECT_FALSE(producer.SetDataFromBytes(nullptr, -1));
  EXPECT_EQ(producer.GetCurrentData(), current);
  EXPECT_EQ(Messages().size(), 3u);

  const std::string bytes = Pose(4).SerializeAsString();
  EXPECT_TRUE(producer.SetDataFromBytes(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_FLOAT_EQ(
      std::dynamic_pointer_cast<TransformData>(producer.GetCurrentData())->GetEvent().transform().position().x(), 4);

  // A type without fields takes zero bytes.
  using FeatureData = ProtoMessageDataTemplate<zq::ch::FeatureChannelDataEvent>;
  // The descriptor still says Transform, yet the item reports Feature: an item's type name comes
  // from its event type, not from the channel's descriptor. A null pointer with size 0 is valid
  // input for this type.
  ChannelProducerTemplate<zq::ch::FeatureChannelDataEvent, FeatureData> feature(pipes.context.get(),
                                                                                descriptor.get());
  feature.SetSenderPipe(pipes.sender);
  EXPECT_TRUE(feature.SetDataFromBytes(nullptr, 0));
  ASSERT_NE(feature.GetCurrentData(), nullptr);
  EXPECT_EQ(feature.GetCurrentData()->GetTypeName(), "Feature");
}

// The item has to be a transform: the result of the cast is used unchecked.
float PositionX(const std::shared_ptr<IData>& item) {
  return std::dynamic_pointer_cast<TransformData>(item)->GetEvent().transform().position().x();
}

// A producer given message after message fills its item anew while nobody
// else holds it, and makes a new one when somebody does: an item handed
// out keeps its value. Every value goes out, in order.
TEST(ChannelProducer, RefillsOnlyAnItemNobodyElseHolds) {
  ChannelPipes pipes("refill");
  auto descriptor = MakeDescriptor("Head", "Transform");
  TransformObserver observer(pipes.context.get(), pipes.listener, descriptor.get());  // subscribes
  TransformProducer producer(pipes.context.get(), descriptor.get());
  producer.SetSenderPipe(pipes.sender);
  // Waits until the subscription works; otherwise the first of the numbered events below could be
  // lost and the count would not match.
  ASSERT_NE(pipes.PublishUntilReceived([&] { producer.SetDataFromMessage(Pose(0)); }), nullptr);
  // Throws away leftover copies of pose 0 until 50 ms pass in silence. The temporary unique_ptr
  // frees each message at once.
  while (std::unique_ptr<AMessage>(pipes.listener->ReceiveNext(50, nullptr))) {
  }

  ASSERT_TRUE(producer.SetDataFromMessage(Pose(1)));
  // A raw pointer on purpose: a shared_ptr kept here would be a second owner and make the producer
  // create a new item for pose 2.
  const IData* first = producer.GetCurrentData().get();
  ASSERT_TRUE(producer.SetDataFromMessage(Pose(2)));
  EXPECT_EQ(producer.GetCurrentData().get(), first) << "nobody else held it: filled anew";
  // Now there is a second owner, so pose 3 must go into a new item while this one stays at 2.
  std::shared_ptr<IData> held = producer.GetCurrentData();
  ASSERT_TRUE(producer.SetDataFromMessage(Pose(3)));
  EXPECT_NE(producer.GetCurrentData(), held);
  EXPECT_FLOAT_EQ(PositionX(held), 2);
  EXPECT_FLOAT_EQ(PositionX(producer.GetCurrentData()), 3);
  const std::string bytes = Pose(4).SerializeAsString();
  // The bytes path has to respect the held item just as the message path does.
  ASSERT_TRUE(producer.SetDataFromBytes(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_FLOAT_EQ(PositionX(held), 2);

  // Poses 1 and 2 were written into the same item, yet arrive as 1 and 2: refilling an item does
  // not change an event already sent.
  for (float expected : {1.0f, 2.0f, 3.0f, 4.0f}) {
    std::unique_ptr<AMessage> message(pipes.listener->ReceiveNext(5000, nullptr));
    ASSERT_NE(message, nullptr);
    TransformChannelDataEvent event;
    ASSERT_TRUE(pipes.context->DecodeMessage(message.get(), &event));
    EXPECT_FLOAT_EQ(event.transform().position().x(), expected);
  }
}

// An observer decodes into an item again only once nobody holds it: an item
// taken out and kept keeps its value while the stream goes on, one taken
// out and let go serves again.
TEST(ChannelObserver, RefillsOnlyItemsNobodyHolds) {
  ChannelPipes pipes("refilled");
  auto descriptor = MakeDescriptor("Head", "Transform");
  TransformObserver observer(pipes.context.get(), pipes.listener, descriptor.get());
  auto pose = [](float x) {
    return RawMessage("zq.ch.TransformChannelDataEvent", "Head", Pose(x).SerializeAsString());
  };
  // The temporary message is gone after this statement, so the queued item must not depend on it.
  ASSERT_TRUE(observer.ProcessMessage(pose(1).get()));
  std::shared_ptr<IData> kept = observer.PopData();
  ASSERT_TRUE(observer.ProcessMessage(pose(2).get()));
  // A weak pointer watches the item without owning it. The shared pointer PopData returned dies
  // with this statement, so the item lives on just if the observer keeps it for reuse.
  std::weak_ptr<IData> letGo = observer.PopData();
  // Many times what the queue holds, each taken out and let go at once, and
  // a full queue of them overwritten.
  for (int i = 3; i < 100; ++i) {
    // Poses 3 to 99, with at most one queued at a time.
    ASSERT_TRUE(observer.ProcessMessage(pose(static_cast<float>(i)).get()));
    EXPECT_FLOAT_EQ(PositionX(observer.PopData()), static_cast<float>(i));
  }
  EXPECT_FALSE(letGo.expired()) << "an item let go serves again";
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(observer.ProcessMessage(pose(static_cast<float>(i)).get()));
  std::list<std::shared_ptr<IData>> queued;
  ASSERT_TRUE(observer.PopAllData(queued));
  // Of poses 0 to 49 the queue keeps the newest 20, so 0 to 29 are overwritten and 30 is the
  // oldest left.
  ASSERT_EQ(queued.size(), CircularBufferDataQueue::kCapacity);
  EXPECT_FLOAT_EQ(PositionX(queued.front()), 30);
  EXPECT_FLOAT_EQ(PositionX(queued.back()), 49);

  EXPECT_FLOAT_EQ(PositionX(kept), 1) << "an item taken out keeps its value";
}

// The constructor, each CreateMessage call and the item itself must hold separate copies. Every
// step changes one copy (the source to 9, the first message to 5) and checks that the others still
// say 1.
TEST(ProtoMessageData, ItemsAndTheirMessagesAreIndependent) {
  TransformChannelDataEvent source = Pose(1);
  TransformData item(source);
  source.mutable_transform()->mutable_position()->set_x(9);
  // The caller owns what CreateMessage returns, so it goes straight into a unique_ptr.
  std::unique_ptr<google::protobuf::MessageLite> first(item.CreateMessage());
  std::unique_ptr<google::protobuf::MessageLite> second(item.CreateMessage());
  ASSERT_NE(first.get(), second.get());
  EXPECT_EQ(first->SerializeAsString(), Pose(1).SerializeAsString());
  static_cast<TransformChannelDataEvent*>(first.get())->mutable_transform()->mutable_position()->set_x(5);
  EXPECT_EQ(second->SerializeAsString(), Pose(1).SerializeAsString());
  EXPECT_FLOAT_EQ(item.GetEvent().transform().position().x(), 1);
  EXPECT_EQ(item.GetTypeName(), "Transform");
  EXPECT_EQ(item.GetTypeNameCopy(), "Transform");
  EXPECT_EQ(ProtoMessageDataTemplate<zq::ch::IndexedTransformChannelDataEvent>().GetTypeNameCopy(),
            "Indexed Transform");

  // A default item carries the schema's defaults.
  TransformData fresh;
  // Both flags read as true without having been set, while the transform has to be supplied by the
  // user of the item.
  EXPECT_TRUE(fresh.GetEvent().absolute_position());
  EXPECT_TRUE(fresh.GetEvent().absolute_orientation());
  EXPECT_FALSE(fresh.GetEvent().has_transform());
}

// A shared-memory item built without a block frees nothing when it goes.
TEST(SharedMemoryData, DefaultItemsDestroyCleanly) {
  // The smallest concrete item: it inherits the base constructors to allow building with and
  // without a value, and exposes value_ for the check.
  struct Item : ISharedMemoryData {
    using ISharedMemoryData::ISharedMemoryData;
    google::protobuf::MessageLite* CreateMessage() override { return nullptr; }
    std::string GetTypeName() override { return "Test Shared"; }
    int64_t Value() const { return value_; }
  };
  std::shared_ptr<IData> plain = std::make_shared<Item>();
  auto valued = std::make_shared<Item>(42);
  EXPECT_EQ(valued->Value(), 42);
  EXPECT_EQ(plain->GetTypeNameCopy(), "Test Shared");
  // Released inside the test body, so that a failure during destruction happens here and not at
  // scope exit.
  plain.reset();
  valued.reset();
}

TEST(Channel, FillsItsRegistrationDescription) {
  ChannelPipes pipes("describe");
  // The two flags differ, so mixing them up would show. The descriptor is passed by address and is
  // declared first to outlive both channels.
  ChannelDescriptor descriptor("Head", "Head pose", "Transform", "headpose", true, false);
  TransformProducer producer(pipes.context.get(), &descriptor);
  TransformObserver observer(pipes.context.get(), pipes.listener, &descriptor);
  zq::descriptors::data::ChannelDescription description;
  producer.FillChannelDescription(&description);
  EXPECT_EQ(description.channel_name(), "Head");
  EXPECT_EQ(description.channel_type(), "Transform");
  EXPECT_EQ(description.default_producer(), "headpose");
  EXPECT_TRUE(description.resizable());
  EXPECT_FALSE(description.user_visible());
  EXPECT_EQ(description.role(), zq::ch::ChannelRole_Producer);
  // Filling the same description again must replace the role the producer wrote.
  observer.FillChannelDescription(&description);
  EXPECT_EQ(description.role(), zq::ch::ChannelRole_Observer);
  EXPECT_TRUE(description.IsInitialized());
}

// Uses the producer fixture for its log capture, although the channel under test is an observer.
TEST_F(ProducerTest, RequestInitialDataStateOnlyWarns) {
  ChannelPipes pipes("initial");
  auto descriptor = MakeDescriptor("Head", "Transform");
  TransformObserver observer(pipes.context.get(), pipes.listener, descriptor.get());
  ClearLog();
  observer.RequestInitialDataState();
  ASSERT_EQ(Messages(), (std::vector<std::string>{"ChannelObserver::RequestInitialDataState() Not Implemented"}));
  EXPECT_STREQ(Records()[0].function, "ChannelObserver::RequestInitialDataState");
}

// The device thread publishes, receives and queues while another thread
// drains the observer's queue; every item arrives once, in order.
TEST(ChannelObserver, QueueIsSharedSafelyWithAnotherThread) {
  constexpr int kItems = 300;
  // Outside the range 0 to 299 of the real items, so the reader can tell probes from the stream.
  constexpr int kMarker = -1;
  // Owned by the test and not by the thread, because the queue is still read after the device
  // thread is done.
  std::unique_ptr<IntegerObserver> observer;
  std::atomic<bool> ready{false};
  std::atomic<bool> deviceDone{false};

  // The pipes are made, used and destroyed on this one thread, as ZeroMQ sockets are not meant to
  // be shared between threads.
  std::thread device([&] {
    ChannelPipes pipes("threads");
    auto descriptor = MakeDescriptor("Counter", "Integer");
    observer = std::make_unique<IntegerObserver>(pipes.context.get(), pipes.listener, descriptor.get());
    // Room for the 300 items and 100 leftover markers even if the reader does not run at all
    // meanwhile.
    observer->ResizeData(kItems + 100);  // nothing may be discarded
    IntegerProducer producer(pipes.context.get(), descriptor.get());
    producer.SetSenderPipe(pipes.sender);
    // Set after the observer exists; the atomic store makes the pointer visible to the thread that
    // waits for it.
    ready = true;
    // Markers until the subscription is in place, then the stream.
    if (pipes.PublishUntilReceived([&] { producer.SetData(Integer(kMarker)); }) != nullptr) {
      auto receive = [&](int64_t timeoutMs) {
        std::unique_ptr<AMessage> message(pipes.listener->ReceiveNext(timeoutMs, nullptr));
        if (auto* channelMessage = dynamic_cast<AChannelMessage*>(message.get())) observer->ProcessMessage(channelMessage);
        return message != nullptr;
      };
      // Takes in at most one message per item sent and does not wait, so receiving may lag behind;
      // the loop after it collects the rest.
      for (int next = 0; next < kItems; ++next) {
        producer.SetData(Integer(next));
        receive(0);
      }
      while (receive(200)) {
      }
    }
    // Set after the last item is queued, and also when no marker came through, so the reader ends
    // in either case.
    deviceDone = true;
    // The pipes end with this thread; the observer's queue stays readable.
  });

  ASSERT_TRUE(WaitFor([&] { return ready.load(); }));
  std::vector<int> taken;
  for (;;) {
    // The flag must be read before the queue is drained. Read afterwards, it could turn true just
    // after an empty drain, and items queued in between would be lost.
    bool done = deviceDone.load();
    std::list<std::shared_ptr<IData>> items;
    observer->PopAllData(items);
    for (const auto& item : items) {
      int value = std::dynamic_pointer_cast<IntegerData>(item)->GetEvent().value();
      if (value != kMarker) taken.push_back(value);
    }
    if (done) break;
    std::this_thread::yield();
  }
  // The thread uses local variables of this function by reference, so it has to end before they
  // go.
  device.join();
  std::vector<int> expected;
  for (int i = 0; i < kItems; ++i) expected.push_back(i);
  // One comparison finds lost, doubled and reordered items alike.
  EXPECT_EQ(taken, expected);
}

}  // namespace
