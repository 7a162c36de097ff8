/*
 * Drives the sparse device base class through a minimal subclass: the type-name table, equality of
 * the info record, the running flag, and the filter that splits a list of received messages for
 * one observer. The filter fixture opens a loopback context with two listeners, so that a
 * message's reader can either match the observer's or miss it. Messages wait in `received` until
 * the filter takes some out; the test then hands those to `taken`, and tear-down frees both lists.
 * A message must therefore sit in exactly one of the two when a test ends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "asparsedevice.h"
#include "channelobservertemplate.h"
#include "logcapture.h"
#include "protomessagedatatemplate.h"
#include "zmqmessage.h"
#include "zmqmessagecontext.h"

namespace {

// The two added methods write to the base's state directly, so a test can fill the reader list and
// the reported types without any message traffic.
class TestDevice : public ASparseDevice {
 public:
  using ASparseDevice::ASparseDevice;
  bool Update() override { return true; }
  void ClearChannels() override {}
  void AddReader(AMessageReader* reader) { readers_.push_back(reader); }
  bool AddReportedType(const std::string& type) { return NoteUnconsumedMessageType(type); }
};

TEST(SparseDeviceType, NamesAndParsing) {
  const char* names[] = {"Generic",      "Shim",       "VirtualRoomServer",   "Audio",         "EyeTracking",
                         "Gestures",     "GraphicsView", "HandTracking",      "Headpose",      "Meshing",
                         "Peripheral",   "Planes",     "Playback",            "Raycast",       "Recorder",
                         "Input",        "LifecycleManager", "Identity",      "ImageTracking", "PersistentCoordFrame",
                         "VirtualRoomPeripheral"};
  // Each value is checked in both directions, so the array order is the enum's numbering: index 8
  // must print "Headpose", and parsing "Headpose" must give 8. A new type needs a new array entry
  // and a higher bound together.
  for (int value = 0; value <= 20; ++value) {
    EXPECT_STREQ(GetSparseDeviceTypeName(static_cast<SparseDeviceType>(value)), names[value]);
    EXPECT_EQ(static_cast<int>(ParseSparseDeviceType(names[value])), value) << names[value];
  }
  // Values just outside 0 to 20, and one far beyond, fall back to a name instead of indexing past
  // the table.
  for (int value : {-1, 21, 1000}) EXPECT_STREQ(GetSparseDeviceTypeName(static_cast<SparseDeviceType>(value)), "Generic");
  // Parsing is an exact match: a change of case or a stray space gives Generic. The text "Generic"
  // gives the same result, so a caller cannot tell it from unknown text.
  for (const char* text : {"headpose", "HeadPose", " Headpose", "Headpose ", "", "RayCast", "Nothing"})
    EXPECT_EQ(ParseSparseDeviceType(text), SparseDeviceType::Generic) << "'" << text << "'";
}

TEST(SparseDeviceInfo, DefaultsAndEquality) {
  SparseDeviceInfo info;
  EXPECT_EQ(info.name, "unknown device");
  EXPECT_EQ(info.label, "");
  EXPECT_EQ(info.type, SparseDeviceType::Generic);
  EXPECT_EQ(info.applicationId, 0u);
  EXPECT_EQ(info.shimApplicationId, 0u);

  SparseDeviceInfo a{"eyes", SparseDeviceType::EyeTracking, "Eyes", 3, 4};
  SparseDeviceInfo b{"eyes", SparseDeviceType::Input, "Other", 3, 4};
  EXPECT_TRUE(a == b) << "type and label take no part";
  b.name = "Eyes";
  EXPECT_TRUE(a != b);
  // Copying `a` restores the name, which leaves the shim id as the only difference for the last
  // check.
  b = a;
  b.shimApplicationId = 5;
  EXPECT_TRUE(a != b);
}

TEST(ASparseDevice, ConstructionAndFlags) {
  TestDevice device(SparseDeviceType::Input);
  EXPECT_EQ(device.GetInfo()->name, "UnknownSparseDevice");
  EXPECT_EQ(device.GetInfo()->label, "Unknown Device");
  EXPECT_EQ(device.GetInfo()->type, SparseDeviceType::Input);
  EXPECT_EQ(device.GetInfo()->applicationId, 0u);
  EXPECT_EQ(device.GetDeviceId(), 0);
  EXPECT_FALSE(device.IsRunning());
  // The start time is already set by construction, before Start is called.
  EXPECT_GT(device.GetStartTime(), 0);
  EXPECT_TRUE(device.Start());
  EXPECT_TRUE(device.IsRunning());
  EXPECT_TRUE(device.Stop());
  EXPECT_FALSE(device.IsRunning());

  auto* info = new SparseDeviceInfo{"own", SparseDeviceType::Audio, "Own", 1, 0};
  TestDevice owning(info);
  // This compares addresses, so a device that copied the record would fail. The test itself does
  // not delete `info`.
  EXPECT_EQ(owning.GetInfo(), info);

  device.AddReader(nullptr);
  // The first report of a type returns true and a repeat returns false, so the result tells a
  // caller whether the type is new.
  EXPECT_TRUE(device.AddReportedType("zq.ch.Other"));
  EXPECT_FALSE(device.AddReportedType("zq.ch.Other"));
  // The reset empties the reader list but not the reported types: it leaves the hello event in
  // that set, so the hello event counts as already reported, while "zq.ch.Other" is forgotten.
  device.ResetMessageFilter();
  EXPECT_TRUE(device.GetReaders().empty());
  EXPECT_EQ(device.GetReportedMessageTypes(), (std::unordered_set<std::string>{"zq.ch.HelloDataEvent"}));
}

class FilterTest : public ::testing::Test {
 protected:
  using IntegerData = ProtoMessageDataTemplate<zq::ch::IntegerChannelDataEvent>;
  using IntegerObserver = ChannelObserverTemplate<zq::ch::IntegerChannelDataEvent, IntegerData>;

  void SetUp() override {
    context = std::make_unique<ZMQMessageContext>(MessageAddress::FromString("LOOPBACK:filter"), &zmq);
    listener = context->GetPipeProvider()->GetEventListener(MessageAddress::FromString("LOOPBACK:filter?a"), "a", true);
    otherListener =
        context->GetPipeProvider()->GetEventListener(MessageAddress::FromString("LOOPBACK:filter?b"), "b", true);
    descriptor = std::make_unique<ChannelDescriptor>("Count", "Count", "Integer", "tester", false, true);
    observer = std::make_unique<IntegerObserver>(context.get(), listener, descriptor.get());
  }
  // A message that the filter removed from `received` leaks unless the test passes it to Take, and
  // one present in both lists would be deleted twice.
  void TearDown() override {
    for (auto& [reader, message] : received) delete message;
    for (AChannelMessage* message : taken) delete message;
  }

  // A received (reader, message) pair; the fixture deletes the message.
  void Receive(AMessageReader* reader, const std::string& type, const std::string& channel, int32_t id) {
    auto* message = new ZMQChannelMessage();
    message->SetTypeName(type);
    message->SetChannelName(channel);
    // The device id serves as a serial number, by which the tests recognise a message after
    // filtering.
    message->SetDeviceId(id);
    received.emplace_back(reader, message);
  }
  std::vector<int32_t> Ids(const std::vector<AChannelMessage*>& messages) {
    std::vector<int32_t> ids;
    for (AChannelMessage* m : messages) ids.push_back(m->GetDeviceId());
    return ids;
  }
  std::vector<int32_t> RemainingIds() {
    std::vector<int32_t> ids;
    for (auto& [reader, message] : received) {
      auto* channelMessage = dynamic_cast<AChannelMessage*>(message);
      // A plain message has no device id, so -1 marks its place in the list.
      ids.push_back(channelMessage != nullptr ? channelMessage->GetDeviceId() : -1);
    }
    return ids;
  }
  void Take(std::vector<AChannelMessage*> messages) { taken.insert(taken.end(), messages.begin(), messages.end()); }

  // Members are destroyed in reverse order, so the observer goes before the descriptor and context
  // it was given as raw pointers, and the zmq context outlives them all.
  zmq::context_t zmq;
  std::unique_ptr<ZMQMessageContext> context;
  AMessagePipeEventListener* listener = nullptr;
  AMessagePipeEventListener* otherListener = nullptr;
  std::unique_ptr<ChannelDescriptor> descriptor;
  std::unique_ptr<IntegerObserver> observer;
  ReceivedMessages received;
  std::vector<AChannelMessage*> taken;
  TestDevice device{SparseDeviceType::Generic};
};

TEST_F(FilterTest, EmptyListGivesNothing) { EXPECT_TRUE(device.FilterChannelMessages(observer.get(), received).empty()); }

// Only channel messages from the observer's own listener, on its channel,
// of a type it accepts, are taken, in list order; the rest keep their order.
TEST_F(FilterTest, TakesTheObserversMessagesInOrderAndLeavesTheRest) {
  LogCapture log;
  const std::string integer = "zq.ch.IntegerChannelDataEvent";
  Receive(listener, integer, "Count", 1);
  Receive(otherListener, integer, "Count", 2);  // another reader
  Receive(listener, integer, "count", 3);       // another channel (case matters)
  // Messages 4 and 5 share listener and channel with message 1 and differ in type alone: 4 stays
  // behind, while the hello event is accepted beside the observer's own type.
  Receive(listener, "zq.ch.Vec3ChannelDataEvent", "Count", 4);
  Receive(listener, "zq.ch.HelloDataEvent", "Count", 5);
  // It carries the listener and type name of an accepted message, so only its class can keep it
  // from being taken.
  auto* request = new ZMQMessage();  // not a channel message
  request->SetTypeName(integer);
  received.emplace_back(listener, request);
  Receive(listener, integer, "Count", 6);

  std::vector<AChannelMessage*> mine = device.FilterChannelMessages(observer.get(), received);
  Take(mine);
  EXPECT_EQ(Ids(mine), (std::vector<int32_t>{1, 5, 6}));
  EXPECT_EQ(RemainingIds(), (std::vector<int32_t>{2, 3, 4, -1}));

  int consuming = 0;
  for (const LogRecord& r : log.Records()) {
    // Searching backwards from position 0 makes this a prefix test; unrelated log records are
    // passed over.
    if (r.message.rfind("Consuming message ", 0) == 0 && r.message.find(" for channel Count") != std::string::npos) {
      ++consuming;
      EXPECT_EQ(r.level, LOG_LEVEL_TRACE);
      EXPECT_STREQ(r.function, "ASparseDevice::FilterChannelMessages");
    }
  }
  EXPECT_EQ(consuming, 3);
}

}  // namespace
