// Wire contract of the server events.
#include <gtest/gtest.h>

#include "dazevents.pb.h"
#include "schemafixtures.h"
#include "wirecheck.h"

using namespace wirecheck;
using namespace zq::daz;
using zq::ch::ChannelRole_Observer;
using zq::ch::ChannelRole_Producer;

namespace {

// Pins down how the server events look on the wire: their full names, field numbers and required
// fields, and what happens with unusual input. Three of the tests are tables whose rows go one by
// one to a check function from wirecheck.h; the other three parse or serialize messages directly.
// Embedded records come from schemafixtures.h, called once for the message and again for the
// expected bytes, which works because a fixture yields the same content on each call. The tests
// keep no state between them and can run in any order.
TEST(DazEventsSchema, WireNames) {
  // The last column says whether the message is complete with nothing set. It is false in all
  // rows, because each of these events has at least one required field.
  const NameCase cases[] = {
      {&ServerStartedEvent::default_instance(), "zq.daz.ServerStartedEvent", false},
      {&ServerStoppingEvent::default_instance(), "zq.daz.ServerStoppingEvent", false},
      {&DeviceRegisteredEvent::default_instance(), "zq.daz.DeviceRegisteredEvent", false},
      {&DeviceInitializedEvent::default_instance(), "zq.daz.DeviceInitializedEvent", false},
      {&DeviceUnregisteredEvent::default_instance(), "zq.daz.DeviceUnregisteredEvent", false},
      {&DeviceEvent::default_instance(), "zq.daz.DeviceEvent", false},
      {&ChannelRegisteredEvent::default_instance(), "zq.daz.ChannelRegisteredEvent", false},
      {&ChannelUnregisteredEvent::default_instance(), "zq.daz.ChannelUnregisteredEvent", false},
      {&ChannelMappingChangedEvent::default_instance(), "zq.daz.ChannelMappingChangedEvent", false},
      {&ServerSharedMemoryCreatedEvent::default_instance(), "zq.daz.ServerSharedMemoryCreatedEvent", false},
      {&ServerSharedMemoryChangedEvent::default_instance(), "zq.daz.ServerSharedMemoryChangedEvent", false},
      {&ServerSharedMemoryDeletedEvent::default_instance(), "zq.daz.ServerSharedMemoryDeletedEvent", false},
      {&HelloEvent::default_instance(), "zq.daz.HelloEvent", false},
      {&ChannelAbsoluteDataChangedEvent::default_instance(), "zq.daz.ChannelAbsoluteDataChangedEvent", false},
      {&DeviceApplicationRegisteredEvent::default_instance(), "zq.daz.DeviceApplicationRegisteredEvent",
       false},
      {&DeviceApplicationStartedEvent::default_instance(), "zq.daz.DeviceApplicationStartedEvent", false},
      {&DeviceApplicationUnregisteredEvent::default_instance(), "zq.daz.DeviceApplicationUnregisteredEvent",
       false},
      {&DeviceApplicationCrashedEvent::default_instance(), "zq.daz.DeviceApplicationCrashedEvent", false},
      {&ZQSDKApplicationRegisteredEvent::default_instance(), "zq.daz.ZQSDKApplicationRegisteredEvent", false},
      {&ZQSDKApplicationUnregisteredEvent::default_instance(), "zq.daz.ZQSDKApplicationUnregisteredEvent",
       false},
  };
  for (const auto& c : cases) CheckNameCase(c);
}

TEST(DazEventsSchema, Fields) {
  using schemafixtures::Configuration;
  using schemafixtures::DeviceApplication;
  using schemafixtures::NamedData;
  using schemafixtures::SdkApplication;
  // A row holds a label, a function that builds the message, the bytes expected from it, and the
  // numbers of the required fields. Optional, repeated and oneof fields show up in the bytes but
  // not in that last list. A message with a oneof gets one row per arm, told apart by the label.
  const FieldCase cases[] = {
      {"ServerStartedEvent",
       [] { return Make<ServerStartedEvent>([](auto& m) { m.set_address("SOCKET:x"); }); },
       Wire().Bytes(1, "SOCKET:x"),
       {1}},
      {"ServerStoppingEvent",
       [] { return Make<ServerStoppingEvent>([](auto& m) { m.set_address("a"); }); },
       Wire().Bytes(1, "a"),
       {1}},
      {"DeviceRegisteredEvent",
       [] {
         return Make<DeviceRegisteredEvent>([](auto& m) {
           m.set_device_name("n");
           m.set_device_type("Peripheral");
           // The largest unsigned 32-bit value takes five bytes, FF FF FF FF 0F. A signed field
           // would turn it into -1 and write ten, so this row pins the signedness as well.
           m.set_device_id(0xFFFFFFFFu);
         });
       },
       Wire().Bytes(1, "n").Bytes(2, "Peripheral").Varint(3, 0xFFFFFFFFu),
       {1, 2, 3}},
      {"DeviceInitializedEvent",
       [] {
         return Make<DeviceInitializedEvent>([](auto& m) {
           m.set_device_name("n");
           m.set_device_type("t");
           m.set_device_id(5);
         });
       },
       Wire().Bytes(1, "n").Bytes(2, "t").Varint(3, 5),
       {1, 2, 3}},
      {"DeviceUnregisteredEvent",
       [] {
         return Make<DeviceUnregisteredEvent>([](auto& m) {
           m.set_device_name("n");
           // There is no device type here, so the id is field 2, not 3 as in the two events above.
           // In the expected bytes 0A 01 6E is the one-letter name and 10 06 is the id.
           m.set_device_id(6);
         });
       },
       FromHex("0A 01 6E 10 06"),
       {1, 2}},
      {"DeviceEvent",
       [] {
         return Make<DeviceEvent>([](auto& m) {
           m.set_device_name("hp");
           m.set_event_type("zq.sd.HeadposeResetEvent");
           // The length argument keeps both bytes, 00 FF; without it the string would end at the
           // NUL.
           m.set_event_data(std::string("\0\xFF", 2));
         });
       },
       Wire().Bytes(1, "hp").Bytes(2, "zq.sd.HeadposeResetEvent").Bytes(3, std::string("\0\xFF", 2)),
       {1, 2, 3}},
      {"ChannelRegisteredEvent",
       [] {
         return Make<ChannelRegisteredEvent>([](auto& m) {
           m.set_device_name("d");
           m.set_channel_name("c");
           // Observer is 1 on the wire and Producer, used in the next row, is 0.
           m.set_role(ChannelRole_Observer);
         });
       },
       Wire().Bytes(1, "d").Bytes(2, "c").Varint(3, 1),
       {1, 2, 3}},
      {"ChannelUnregisteredEvent",
       [] {
         return Make<ChannelUnregisteredEvent>([](auto& m) {
           m.set_device_name("d");
           m.set_channel_name("c");
           // A role of 0 is still written, as 18 00, because the field has been set.
           m.set_role(ChannelRole_Producer);
         });
       },
       Wire().Bytes(1, "d").Bytes(2, "c").Varint(3, 0),
       {1, 2, 3}},
      {"ChannelMappingChangedEvent",
       [] {
         return Make<ChannelMappingChangedEvent>([](auto& m) {
           m.set_channel_name("c");
           // Every list element gets its own tag, so o1 and o2 become two entries of field 2 in
           // the order they were added. Neither list is required.
           m.add_old_producers("o1");
           m.add_old_producers("o2");
           m.add_new_producers("n1");
         });
       },
       Wire().Bytes(1, "c").Bytes(2, "o1").Bytes(2, "o2").Bytes(3, "n1"),
       {1}},
      {"ServerSharedMemoryCreatedEvent",
       [] { return Make<ServerSharedMemoryCreatedEvent>([](auto& m) { m.set_name("m"); }); },
       Wire().Bytes(1, "m"),
       {1}},
      {"ServerSharedMemoryChangedEvent, not portable",
       [] {
         return Make<ServerSharedMemoryChangedEvent>([](auto& m) {
           m.set_name("m");
           // 1 << 33 is 8589934592; a size cut to 32 bits would come out as 0.
           m.set_size(1ull << 33);
           m.set_resizable(true);
           // Setting this oneof arm to false still selects it, so field 4 is written as 20 00.
           m.set_not_portable(false);
         });
       },
       Wire().Bytes(1, "m").Varint(2, 1ull << 33).Bool(3, true).Bool(4, false),
       {1, 2, 3}},
      {"ServerSharedMemoryChangedEvent, configuration",
       [] {
         return Make<ServerSharedMemoryChangedEvent>([](auto& m) {
           m.set_name("m");
           m.set_size(8);
           m.set_resizable(false);
           *m.mutable_configuration() = Configuration();
         });
       },
       Wire().Bytes(1, "m").Varint(2, 8).Bool(3, false).Msg(5, Configuration()),
       {1, 2, 3}},
      {"ServerSharedMemoryDeletedEvent",
       [] { return Make<ServerSharedMemoryDeletedEvent>([](auto& m) { m.set_name("m"); }); },
       Wire().Bytes(1, "m"),
       {1}},
      {"HelloEvent",
       [] { return Make<HelloEvent>([](auto& m) { m.set_text("hi"); }); },
       Wire().Bytes(1, "hi"),
       {1}},
      {"ChannelAbsoluteDataChangedEvent",
       [] {
         return Make<ChannelAbsoluteDataChangedEvent>(
             [](auto& m) { *m.mutable_channel_data() = NamedData(); });
       },
       Wire().Msg(1, NamedData()),
       {1}},
      {"DeviceApplicationRegisteredEvent",
       [] {
         return Make<DeviceApplicationRegisteredEvent>([](auto& m) {
           m.set_application_id(1);
           *m.mutable_description() = DeviceApplication();
         });
       },
       Wire().Varint(1, 1).Msg(2, DeviceApplication()),
       {1, 2}},
      {"DeviceApplicationStartedEvent",
       [] {
         return Make<DeviceApplicationStartedEvent>([](auto& m) {
           m.set_application_id(2);
           *m.mutable_description() = DeviceApplication();
         });
       },
       Wire().Varint(1, 2).Msg(2, DeviceApplication()),
       {1, 2}},
      {"DeviceApplicationUnregisteredEvent",
       [] { return Make<DeviceApplicationUnregisteredEvent>([](auto& m) { m.set_application_id(3); }); },
       Wire().Varint(1, 3),
       {1}},
      {"DeviceApplicationCrashedEvent",
       [] {
         return Make<DeviceApplicationCrashedEvent>([](auto& m) {
           m.set_application_id(4);
           m.set_message("boom");
         });
       },
       Wire().Varint(1, 4).Bytes(2, "boom"),
       {1, 2}},
      {"ZQSDKApplicationRegisteredEvent",
       [] {
         return Make<ZQSDKApplicationRegisteredEvent>([](auto& m) {
           m.set_application_id(5);
           *m.mutable_description() = SdkApplication();
         });
       },
       Wire().Varint(1, 5).Msg(2, SdkApplication()),
       {1, 2}},
      {"ZQSDKApplicationUnregisteredEvent",
       [] { return Make<ZQSDKApplicationUnregisteredEvent>([](auto& m) { m.set_application_id(6); }); },
       Wire().Varint(1, 6),
       {1}},
  };
  for (const auto& c : cases) CheckFieldCase(c);
}

// Required means set, not non-empty: three empty strings make a complete event that survives a
// round trip.
TEST(DazEventsSchema, PresenceDecidesNotContent) {
  DeviceEvent e;
  e.set_device_name("");
  e.set_event_type("");
  e.set_event_data("");
  EXPECT_TRUE(e.IsInitialized());
  DeviceEvent back;
  ASSERT_TRUE(back.ParseFromString(e.SerializeAsString()));
  EXPECT_TRUE(back.has_event_data());
  // Each empty string costs two bytes, its tag (0A, 12, 1A) and a length of 00.
  EXPECT_EQ(Hex(e.SerializeAsString()), "0A 00 12 00 1A 00");

  // A repeated field cannot be required, so leaving both producer lists empty does not make the
  // event incomplete.
  ChannelMappingChangedEvent noLists;
  noLists.set_channel_name("c");
  EXPECT_TRUE(noLists.IsInitialized());
}

// The role is a closed enumeration. A number outside it is not stored in the field but kept among
// the unknown fields, so the required role counts as missing and a full parse fails.
TEST(DazEventsSchema, UnknownChannelRoleLeavesTheRoleMissing) {
  // Keeps the library from logging the expected missing-field errors while this object is in
  // scope.
  google::protobuf::LogSilencer quiet;
  for (uint64_t role : {2ull, 99ull}) {
    SCOPED_TRACE(role);
    const std::string bytes = Wire().Bytes(1, "d").Bytes(2, "c").Varint(3, role);
    ChannelRegisteredEvent registered;
    EXPECT_FALSE(registered.ParseFromString(bytes));
    ChannelUnregisteredEvent unregistered;
    // The partial parse skips the check for required fields, which makes it possible to look at
    // what was kept.
    ASSERT_TRUE(unregistered.ParsePartialFromString(bytes));
    EXPECT_FALSE(unregistered.has_role());
    EXPECT_FALSE(unregistered.IsInitialized());
    // Unknown fields are written after the known ones. The role is the last entry of the input
    // anyway, so the bytes come back in the same order.
    EXPECT_EQ(Hex(unregistered.SerializePartialAsString()), Hex(bytes));
  }
}

// If both arms of the oneof arrive, the one read last wins, so both orders are tried. Joining the
// strings gives a valid message because an encoded message is just a sequence of fields.
TEST(DazEventsSchema, SharedMemoryPortabilityOneof) {
  const std::string head = Wire().Bytes(1, "m").Varint(2, 1).Bool(3, false);
  const std::string notPortable = Wire().Bool(4, true);
  const std::string configuration = Wire().Msg(5, schemafixtures::Configuration());

  ServerSharedMemoryChangedEvent e;
  ASSERT_TRUE(e.ParseFromString(head));
  EXPECT_EQ(e.portability_case(), ServerSharedMemoryChangedEvent::PORTABILITY_NOT_SET);
  // ParseFromString clears the message first, so reusing e carries nothing over from the previous
  // parse.
  ASSERT_TRUE(e.ParseFromString(head + notPortable + configuration));
  EXPECT_EQ(e.portability_case(), ServerSharedMemoryChangedEvent::kConfiguration);
  ASSERT_TRUE(e.ParseFromString(head + configuration + notPortable));
  EXPECT_EQ(e.portability_case(), ServerSharedMemoryChangedEvent::kNotPortable);
  EXPECT_TRUE(e.not_portable());
}

TEST(DazEventsSchema, IncompleteEmbeddedRecordsFailTheEvent) {
  IncompleteCase cases[] = {
      {"configuration without its settings", Make<ServerSharedMemoryChangedEvent>([](auto& m) {
         m.set_name("m");
         m.set_size(1);
         m.set_resizable(false);
         // This call creates the configuration and selects its oneof arm, but leaves the required
         // settings out. The arm may be absent; once present, it must be complete.
         m.mutable_configuration()->set_value(1);
       })},
      {"channel data without its name",
       Make<ChannelAbsoluteDataChangedEvent>([](auto& m) { m.mutable_channel_data()->set_type_name("t"); })},
      {"application description without process id", Make<DeviceApplicationStartedEvent>([](auto& m) {
         m.set_application_id(1);
         *m.mutable_description() = schemafixtures::DeviceApplication();
         // The description starts complete and loses one field, so that field alone is the cause
         // of the failure.
         m.mutable_description()->clear_process_id();
       })},
      {"SDK description without name", Make<ZQSDKApplicationRegisteredEvent>([](auto& m) {
         m.set_application_id(1);
         *m.mutable_description() = schemafixtures::SdkApplication();
         m.mutable_description()->clear_application_name();
       })},
  };
  for (const auto& c : cases) CheckIncompleteCase(c);
}

}  // namespace
