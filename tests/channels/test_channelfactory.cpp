/*
 * Builds channel factories on in-process pipes and checks what they register, create, refuse and
 * delete. Type registrations sit in one registrar shared by the whole process, while descriptors
 * belong to a single factory, so what a test sees of the registrar depends on which tests ran
 * before it. A channel is made in two steps, first a descriptor that names a data type, then a
 * channel for that descriptor's name and a role. Much of the checking goes through captured log
 * messages, compared whole and in order, so the log is cleared right before the call under test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channelfactory.h"
#include "channelobserver.h"
#include "channelproducer.h"
#include "channeltestsupport.h"
#include "logcapture.h"
#include "zmqmessage.h"

namespace {

// A descriptor that counts its destructions.
struct CountedDescriptor : ChannelDescriptor {
  CountedDescriptor(const std::string& name, int* deaths)
      : ChannelDescriptor(name, name, "Integer", "tester", false, true), deaths(deaths) {}
  // The count lives outside the object, so it can still be read once the descriptor is gone; it
  // must outlive every factory that holds one.
  ~CountedDescriptor() override { ++*deaths; }
  int* deaths;
};

// Ties the two names of a type together: descriptors and items carry dataTypeName, messages carry
// wireTypeName. make returns an empty message of that type.
struct TypeRow {
  const char* dataTypeName;
  const char* wireTypeName;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
};

// The wire name is spelled from the message class itself, so the two cannot drift apart:
// ROW(PlaneDataEvent, "Planes") gives "zq.ch.PlaneDataEvent". The data type name is free text and
// need not resemble it.
#define ROW(Message, Name) \
  TypeRow { Name, "zq.ch." #Message, [] { return std::make_unique<zq::ch::Message>(); } }

// The registered data types in registration order.
const std::vector<TypeRow>& Rows() {
  // A new type goes at the place where the factory registers it, because the first test compares
  // the registration log with this order.
  static const std::vector<TypeRow> rows = {
      ROW(IntegerChannelDataEvent, "Integer"),
      ROW(TimestampChannelDataEvent, "Timestamp"),
      ROW(Vec3ChannelDataEvent, "Vec3"),
      ROW(QuatChannelDataEvent, "Quat"),
      ROW(TransformChannelDataEvent, "Transform"),
      ROW(IndexedTransformChannelDataEvent, "Indexed Transform"),
      ROW(AudioBufferChannelDataEvent, "Audio Buffer Data"),
      ROW(AudioOutputStatusChannelDataEvent, "Audio Output Status"),
      ROW(SharedBufferChannelDataUpdatedEvent, "Shared Buffer Data"),
      ROW(HeadTrackingStateDataEvent, "Head Tracking State"),
      ROW(GraphicsContractChannelDataEvent, "Graphics Contract"),
      ROW(EyeTrackingStateDataEvent, "Eye Tracking State"),
      ROW(HandTrackingKeypointDataEvent, "Hand Tracking Keypoint Data"),
      ROW(HandTrackingDataEvent, "Hand Tracking Data"),
      ROW(InputControllerDataEvent, "Input Controller"),
      ROW(LifecycleDataEvent, "Lifecycle Event"),
      ROW(FeatureChannelDataEvent, "Feature"),
      ROW(ImageTargetResultDataEvent, "Image Target Result"),
      ROW(RaycastResultsDataEvent, "Raycast Results"),
      ROW(MeshDataEvent, "Mesh"),
      ROW(MeshInfoDataEvent, "Mesh Info"),
      ROW(PlaneDataEvent, "Planes"),
      ROW(PcfDataEvent, "Pcf"),
      ROW(ControllerSystemStateDataEvent, "Controller System State"),
      ROW(KeyboardDataEvent, "Keyboard Data"),
  };
  return rows;
}

class ChannelFactoryTest : public LogCaptureTest {
 protected:
  // Built anew for each test and destroyed after the test body, so the context and the lent pipes
  // outlive the factories made there.
  ChannelPipes pipes{"factory"};
};

// The first factory of the process registers every type once, in table
// order; a second one registers nothing again.
TEST_F(ChannelFactoryTest, FirstFactoryRegistersAllTypesOnce) {
  // Must be read before the factory exists, since its constructor fills the registrar. It is false
  // when another test of the same process made a factory earlier; the exact list can then no
  // longer be seen, and its check is skipped.
  const bool first = ChannelFactory::Registrar::Get().IsEmpty();
  { ChannelFactory factory(pipes.context.get(), pipes.sender, pipes.listener); }
  std::vector<std::string> registrations;
  // Only the registrar's own records count; anything else logged during construction is left out.
  for (const LogRecord& r : Records()) {
    if (std::string(r.function) == "ChannelFactory::Registrar::Register") registrations.push_back(r.message);
  }
  if (first) {
    std::vector<std::string> expected;
    for (const TypeRow& row : Rows())
      expected.push_back(std::string("ChannelFactory Registrar received registration for ") + row.dataTypeName);
    EXPECT_EQ(registrations, expected);
    EXPECT_EQ(ChannelFactory::Registrar::Get().GetDataCreators().size(), Rows().size());
  }
  EXPECT_FALSE(ChannelFactory::Registrar::Get().IsEmpty());

  ClearLog();
  ChannelFactory second(pipes.context.get(), pipes.sender, pipes.listener);
  EXPECT_TRUE(Records().empty()) << "a second factory registers nothing";
  // The second factory works from the shared registrations although it added none.
  EXPECT_NE(second.CreateChannelDescriptor("C", "Integer", "me"), nullptr);
  std::unique_ptr<Channel> channel(second.CreateChannel("C", zq::ch::ChannelRole_Producer));
  EXPECT_NE(channel, nullptr);
}

// Both roles of every data type, by its data type name; the items the
// producer makes report that name, and the observer takes exactly its wire
// type (and the hello).
TEST_F(ChannelFactoryTest, CreatesBothRolesOfEveryDataType) {
  ChannelFactory factory(pipes.context.get(), pipes.sender, pipes.listener);
  for (const TypeRow& row : Rows()) {
    SCOPED_TRACE(row.dataTypeName);
    const std::string name = std::string("channel of ") + row.dataTypeName;
    factory.CreateChannelDescriptor(name, row.dataTypeName, "tester");

    std::unique_ptr<Channel> producerChannel(factory.CreateChannel(name, zq::ch::ChannelRole_Producer));
    auto* producer = dynamic_cast<ChannelProducer*>(producerChannel.get());
    ASSERT_NE(producer, nullptr);
    EXPECT_EQ(producer->GetRole(), zq::ch::ChannelRole_Producer);
    EXPECT_EQ(producer->GetChannelId(), 0);
    EXPECT_EQ(producer->GetSenderPipe(), pipes.sender);
    EXPECT_EQ(producer->GetDescriptor()->name, name);
    // An empty message is enough here, as only the type of the resulting item is looked at.
    ASSERT_TRUE(producer->SetDataFromMessage(*row.make()));
    EXPECT_EQ(producer->GetCurrentData()->GetTypeName(), row.dataTypeName);

    std::unique_ptr<Channel> observerChannel(factory.CreateChannel(name, zq::ch::ChannelRole_Observer));
    auto* observer = dynamic_cast<ChannelObserver*>(observerChannel.get());
    ASSERT_NE(observer, nullptr);
    EXPECT_EQ(observer->GetRole(), zq::ch::ChannelRole_Observer);
    EXPECT_EQ(observer->GetListenerPipe(), pipes.listener);
    int accepted = 0;
    // Offers the observer each wire type of the table. A sum of 1 rules out an observer that takes
    // everything, and the next check pins down which type it took.
    for (const TypeRow& other : Rows()) accepted += observer->AcceptsMessageType(other.wireTypeName) ? 1 : 0;
    EXPECT_EQ(accepted, 1);
    EXPECT_TRUE(observer->AcceptsMessageType(row.wireTypeName));
    EXPECT_TRUE(observer->AcceptsMessageType("zq.ch.HelloDataEvent"));
  }
}

TEST_F(ChannelFactoryTest, RefusalsNameTheirReason) {
  ChannelFactory factory(pipes.context.get(), pipes.sender, pipes.listener);
  // "Plane" is a near miss of the registered "Planes". The descriptor is made without complaint;
  // an unknown type is refused only when a channel is asked for.
  factory.CreateChannelDescriptor("Plane channel", "Plane", "tester");
  factory.CreateChannelDescriptor("Undefined channel", "undefined", "tester");
  factory.CreateChannelDescriptor("Planes channel", "Planes", "tester");
  ClearLog();

  struct Case {
    const char* channel;
    std::vector<std::string> messages;
  };
  for (const Case& c :
       {Case{"Plane channel", {"Failed to create channel - Plane channel"}},
        Case{"Undefined channel", {"Failed to create channel - Undefined channel"}},
        Case{"Nowhere", {"Failed to create channel for Nowhere - undefined channel descriptor"}}}) {
    ClearLog();
    EXPECT_EQ(factory.CreateChannel(c.channel, zq::ch::ChannelRole_Producer), nullptr);
    EXPECT_EQ(Messages(), c.messages);
  }
  std::unique_ptr<Channel> planes(factory.CreateChannel("Planes channel", zq::ch::ChannelRole_Observer));
  ASSERT_NE(planes, nullptr);
  EXPECT_TRUE(dynamic_cast<ChannelObserver*>(planes.get())->AcceptsMessageType("zq.ch.PlaneDataEvent"));

  ClearLog();
  // A value that is neither role gets past the descriptor and type lookups, so two messages
  // follow: the exact reason from the inner function, then the general line that an unknown type
  // gets alone.
  EXPECT_EQ(factory.CreateChannel("Planes channel", static_cast<zq::ch::ChannelRole>(2)), nullptr);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Failed to create channel for Planes channel - invalid channel role",
                                                  "Failed to create channel - Planes channel"}));
  EXPECT_STREQ(Records()[0].function, "ChannelFactory::CreateChannelOfType");
}

// A factory without one of its pipes refuses that role only.
TEST_F(ChannelFactoryTest, MissingPipeRefusesItsRoleOnly) {
  ChannelFactory noListener(pipes.context.get(), pipes.sender, nullptr);
  ChannelFactory noSender(pipes.context.get(), nullptr, pipes.listener);
  // Descriptors are kept per factory, so both need their own "C".
  for (ChannelFactory* factory : {&noListener, &noSender}) factory->CreateChannelDescriptor("C", "Vec3", "tester");
  ClearLog();

  // The missing pipe is reported by the warning alone, without the general "Failed to create
  // channel" line after it.
  EXPECT_EQ(noListener.CreateChannel("C", zq::ch::ChannelRole_Observer), nullptr);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Warning: ChannelFactory not configured for Observer production - no listenerPipe available"}));
  std::unique_ptr<Channel> producer(noListener.CreateChannel("C", zq::ch::ChannelRole_Producer));
  EXPECT_NE(producer, nullptr);

  ClearLog();
  EXPECT_EQ(noSender.CreateChannel("C", zq::ch::ChannelRole_Producer), nullptr);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Warning: ChannelFactory not configured for Producer production - no senderPipe available"}));
  std::unique_ptr<Channel> observer(noSender.CreateChannel("C", zq::ch::ChannelRole_Observer));
  EXPECT_NE(observer, nullptr);
}

TEST_F(ChannelFactoryTest, DescriptorsAreOwnedOnceAndTheFirstOfANameWins) {
  int deaths = 0;
  {
    ChannelFactory factory(pipes.context.get(), pipes.sender, pipes.listener);
    std::vector<ChannelDescriptor*> none;
    factory.AddChannelDescriptors(none);
    EXPECT_TRUE(factory.GetChannelDescriptors().empty());

    auto* a = new CountedDescriptor("A", &deaths);
    auto* b = new CountedDescriptor("B", &deaths);
    auto* secondA = new CountedDescriptor("A", &deaths);
    // The last entry is the very object already stored under "A". It must be told from a different
    // object of the same name: deleting it would leave the factory with a dangling pointer.
    std::vector<ChannelDescriptor*> offered{a, b, secondA, a};
    factory.AddChannelDescriptors(offered);
    // The emptied vector shows that ownership has passed to the factory, for refused descriptors
    // as well.
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(deaths, 1) << "only the second A is deleted";
    EXPECT_EQ(factory.GetChannelDescriptors().at("A"), a);

    // One refused object offered twice is deleted once.
    auto* thirdB = new CountedDescriptor("B", &deaths);
    // Deleting once per entry would free the same object twice. The count goes from 1 to 2, not to
    // 3.
    std::vector<ChannelDescriptor*> again{thirdB, thirdB};
    factory.AddChannelDescriptors(again);
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(factory.GetChannelDescriptors().at("B"), b);

    ChannelDescriptor* made = factory.CreateChannelDescriptor("M", "Transform", "maker");
    EXPECT_EQ(made->label, "undefined");
    EXPECT_EQ(made->dataType, "Transform");
    EXPECT_EQ(made->defaultProducer, "maker");
    EXPECT_FALSE(made->resizable);
    EXPECT_TRUE(made->userVisible);
    ClearLog();
    // Asking for a name that exists returns the stored descriptor unchanged and logs nothing; the
    // new type and producer are ignored.
    EXPECT_EQ(factory.CreateChannelDescriptor("M", "Integer", "other"), made);
    EXPECT_EQ(made->dataType, "Transform");
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(factory.CreateChannelDescriptor("A", "Transform", "x"), a);
  }
  // Two refused descriptors plus the stored A and B make 4; M is a plain descriptor and does not
  // count.
  EXPECT_EQ(deaths, 4) << "the factory deletes its two stored descriptors";
}

TEST_F(ChannelFactoryTest, CreateDataTakesOnlyCompleteMessagesOfAKnownType) {
  ChannelFactory factory(pipes.context.get(), pipes.sender, pipes.listener);
  zq::ch::IntegerChannelDataEvent integer;
  integer.set_value(42);
  auto message = std::make_unique<ZMQChannelMessage>();
  message->SetTypeName("zq.ch.IntegerChannelDataEvent");
  const std::string payload = integer.SerializeAsString();
  message->Payload().rebuild(payload.data(), payload.size());
  ClearLog();
  std::unique_ptr<IData> item(factory.CreateData(message.get()));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetTypeName(), "Integer");

  // The payload is still the valid one, so the type name alone causes this refusal.
  message->SetTypeName("zq.ch.Unknown");
  EXPECT_EQ(factory.CreateData(message.get()), nullptr);
  // The known name is put back so that the next refusal can only come from the payload.
  message->SetTypeName("zq.ch.IntegerChannelDataEvent");
  message->Payload().rebuild("\x08", 1);  // a truncated field
  EXPECT_EQ(factory.CreateData(message.get()), nullptr);
  EXPECT_EQ(factory.CreateData(nullptr), nullptr);
  EXPECT_TRUE(Records().empty()) << "refusals are silent";
}

TEST_F(ChannelFactoryTest, ARepeatedRegistrationReplacesTheCreatorAndAddsADataCreator) {
  ChannelFactory factory(pipes.context.get(), pipes.sender, pipes.listener);  // the types are in
  ChannelFactory::Registrar& registrar = ChannelFactory::Registrar::Get();
  // Taken as a starting point, because the registrar may already hold more than the built-in
  // types.
  const size_t creators = registrar.GetDataCreators().size();
  auto creatorReturning = [](int tag) {
    return [tag](ChannelFactory&, ChannelDescriptor*, zq::ch::ChannelRole) -> Channel* {
      // The pointer made from tag 1 is no real channel and must never be followed or deleted; it
      // only has to differ from the null that marks the second creator.
      return tag == 2 ? nullptr : reinterpret_cast<Channel*>(static_cast<intptr_t>(tag));
    };
  };
  auto noData = [](AMessageContext*, AChannelMessage*) -> IData* { return nullptr; };
  registrar.Register(creatorReturning(1), noData, "Test Twice");
  registrar.Register(creatorReturning(2), noData, "Test Twice");
  // Data creators pile up, one per registration, while the channel creator is kept by name and
  // replaced. Both entries stay in the registrar for the rest of the process.
  EXPECT_EQ(registrar.GetDataCreators().size(), creators + 2);
  ChannelFactory::ChannelCreator creator = registrar.GetChannelCreator("Test Twice");
  // Checked first, so that the null below is known to be the second creator's answer and not a
  // missing creator.
  ASSERT_TRUE(creator);
  EXPECT_EQ(creator(factory, nullptr, zq::ch::ChannelRole_Producer), nullptr) << "the second creator answers";
  EXPECT_FALSE(registrar.GetChannelCreator("Test Once"));
}

}  // namespace
