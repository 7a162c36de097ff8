// Wire contract of the portable shared memory configuration.
#include <gtest/gtest.h>

#include "portablesharedmemoryconfiguration.pb.h"
#include "wirecheck.h"

using namespace wirecheck;
using zq::daz::PortableSharedMemoryConfiguration;
using zq::daz::TransmissionMethodDelta;
using zq::daz::TransmissionMethodFlat;
using zq::daz::TransmissionSettings;

namespace {

// Pins the wire names, field numbers, encodings and required fields of the shared memory
// configuration messages. Two tests walk tables: CheckNameCase compares the type name and the
// completeness of an empty message, while CheckFieldCase builds a filled message, compares it with
// hand-encoded bytes, parses those back and then drops one top-level field at a time. The
// remaining tests go through the cases a table can't express: the enum default, the switch between
// the two oneof members, and enum numbers the schema does not know.
TEST(PortableSharedMemoryConfigurationSchema, WireNames) {
  const NameCase cases[] = {
      {&TransmissionMethodFlat::default_instance(), "zq.daz.TransmissionMethodFlat", true},
      {&TransmissionMethodDelta::default_instance(), "zq.daz.TransmissionMethodDelta", false},
      {&TransmissionSettings::default_instance(), "zq.daz.TransmissionSettings", false},
      {&PortableSharedMemoryConfiguration::default_instance(), "zq.daz.PortableSharedMemoryConfiguration",
       false},
  };
  for (const auto& c : cases) CheckNameCase(c);
}

TEST(PortableSharedMemoryConfigurationSchema, Fields) {
  // The last member lists only the required top-level numbers. Fields 10 and 11 are left out
  // because they are oneof members, so a settings message stays complete when either is dropped.
  const FieldCase cases[] = {
      {"delta method",
       [] {
         return Make<TransmissionMethodDelta>(
             [](auto& m) { m.set_method(TransmissionMethodDelta::Method3); });
       },
       Wire().Varint(1, 3),
       {1}},
      {"settings with flat",
       [] {
         return Make<TransmissionSettings>([](auto& m) {
           // Bit 40 needs six varint bytes and lies beyond 32 bits, so a narrower field type would
           // lose it and change the bytes.
           m.set_amount(1ull << 40);
           m.set_flag(true);
           // Calling the mutable accessor is enough to select the member. The empty message still
           // travels, as tag 52 with length 00.
           m.mutable_flat();
         });
       },
       Wire().Varint(1, 1ull << 40).Bool(2, true).Msg(10, Wire()),
       {1, 2}},
      {"settings with delta",
       [] {
         return Make<TransmissionSettings>([](auto& m) {
           m.set_amount(5);
           // An explicitly set false counts as present and is written as 10 00.
           m.set_flag(false);
           m.mutable_delta()->set_method(TransmissionMethodDelta::Method2);
         });
       },
       Wire().Varint(1, 5).Bool(2, false).Msg(11, Wire().Varint(1, 2)),
       {1, 2}},
      {"configuration",
       [] {
         return Make<PortableSharedMemoryConfiguration>([](auto& m) {
           // The largest 32-bit value takes five varint bytes when unsigned. A signed int32 field
           // would sign-extend it to ten, so this also pins the signedness.
           m.set_value(0xFFFFFFFFu);
           m.mutable_transmission_settings()->set_amount(9);
           m.mutable_transmission_settings()->set_flag(true);
         });
       },
       Wire().Varint(1, 0xFFFFFFFFu).Msg(2, Wire().Varint(1, 9).Bool(2, true)),
       {1, 2}},
  };
  for (const auto& c : cases) CheckFieldCase(c);
}

TEST(PortableSharedMemoryConfigurationSchema, DeltaMethodHasNoZeroAndDefaultsToMethod1) {
  // These are the neighbours just outside the range 1 to 3, plus a negative number.
  for (int v : {0, 4, -1}) EXPECT_FALSE(zq::daz::TransmissionMethodDelta_Method_IsValid(v)) << v;
  for (int v : {1, 2, 3}) EXPECT_TRUE(zq::daz::TransmissionMethodDelta_Method_IsValid(v)) << v;

  TransmissionMethodDelta delta;
  EXPECT_EQ(delta.method(), TransmissionMethodDelta::Method1);
  EXPECT_FALSE(delta.has_method());
  EXPECT_FALSE(delta.IsInitialized());
  delta.set_method(TransmissionMethodDelta::Method3);
  // Clear must bring back the declared default Method1, not a zero, which is no valid enumerator
  // here.
  delta.Clear();
  EXPECT_EQ(delta.method(), TransmissionMethodDelta::Method1);
  EXPECT_FALSE(delta.IsInitialized());
}

TEST(PortableSharedMemoryConfigurationSchema, MethodOneof) {
  TransmissionSettings s;
  s.set_amount(1);
  s.set_flag(true);
  EXPECT_EQ(s.method_case(), TransmissionSettings::METHOD_NOT_SET);
  // The oneof itself is never required: amount and flag alone complete the message.
  EXPECT_TRUE(s.IsInitialized());
  EXPECT_FALSE(s.has_delta());

  s.mutable_flat();
  // Selecting delta discards flat, since the members share one slot.
  s.mutable_delta();
  EXPECT_EQ(s.method_case(), TransmissionSettings::kDelta);
  EXPECT_FALSE(s.has_flat());
  EXPECT_FALSE(s.IsInitialized()) << "delta present without its method";
  s.mutable_delta()->set_method(TransmissionMethodDelta::Method1);
  EXPECT_TRUE(s.IsInitialized());

  // A decoder meeting both members keeps the last one.
  const std::string head = Wire().Varint(1, 1).Bool(2, true);
  const std::string flat = Wire().Msg(10, Wire());
  const std::string delta = Wire().Msg(11, Wire().Varint(1, 2));
  TransmissionSettings parsed;
  ASSERT_TRUE(parsed.ParseFromString(head + flat + delta));
  EXPECT_EQ(parsed.method_case(), TransmissionSettings::kDelta);
  EXPECT_EQ(parsed.delta().method(), TransmissionMethodDelta::Method2);
  // ParseFromString clears the message first, so the delta of the previous parse cannot influence
  // this result.
  ASSERT_TRUE(parsed.ParseFromString(head + delta + flat));
  EXPECT_EQ(parsed.method_case(), TransmissionSettings::kFlat);
  // The overridden delta leaves no trace, not even as an unknown field.
  EXPECT_EQ(Hex(parsed.SerializeAsString()), Hex(head + flat));
}

TEST(PortableSharedMemoryConfigurationSchema, InvalidDeltaMethodOnTheWireStaysUnknown) {
  google::protobuf::LogSilencer quiet;
  // One number below and one above the valid range.
  for (uint64_t bad : {0ull, 4ull}) {
    SCOPED_TRACE(bad);
    const std::string deltaBytes = Wire().Varint(1, bad);
    TransmissionMethodDelta delta;
    ASSERT_TRUE(delta.ParsePartialFromString(deltaBytes));
    EXPECT_FALSE(delta.has_method());
    EXPECT_FALSE(delta.IsInitialized());
    EXPECT_EQ(Hex(delta.SerializePartialAsString()), Hex(deltaBytes)) << "kept and written back";

    // Bytes embeds the raw delta under field 11 with the same framing as Msg, which puts the bad
    // value two levels below the configuration.
    const std::string config =
        Wire().Varint(1, 1).Msg(2, Wire().Varint(1, 1).Bool(2, true).Bytes(11, deltaBytes));
    PortableSharedMemoryConfiguration c;
    // Completeness is checked through nested messages, so the unset method inside delta fails the
    // outermost parse.
    EXPECT_FALSE(c.ParseFromString(config));
    ASSERT_TRUE(c.ParsePartialFromString(config));
    EXPECT_FALSE(c.IsInitialized());
    EXPECT_EQ(Hex(c.SerializePartialAsString()), Hex(config));
  }
}

}  // namespace
