// Wire contract of the core schemas: properties, configuration settings,
// math, platform types, device properties, stats, sparse device basics,
// timestamp, server records and descriptors.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "configurationsettings.pb.h"
#include "daz.pb.h"
#include "descriptors.pb.h"
#include "deviceproperties.pb.h"
#include "math.pb.h"
#include "properties.pb.h"
#include "protowire.h"
#include "schemasamples.h"
#include "sparsedevice.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"
#include "zqsdktypes.pb.h"

using namespace pw;
using namespace samples;

namespace {

// The same number as kU64 in signed form, for int64 fields. It is positive, so passing it to the
// unsigned helpers leaves its value unchanged.
constexpr int64_t k64 = static_cast<int64_t>(kU64);

// Uses the integer member, field 2, with -1. A negative varint takes ten bytes, so the variant is
// eleven bytes long with its tag.
std::string IntVariant() { return Msg({V(2, kI32)}); }
// A map is a repeated field 1 of entries that hold a key in field 1 and a variant in field 2. This
// one has the single key k.
std::string NamedMapBytes() { return Msg({L(1, Msg({L(1, "k"), L(2, IntVariant())}))}); }
// Name and type are the only required fields, so this is the smallest property that can be nested
// where a complete one is needed.
std::string MinimalCommonProperty() { return Msg({L(1, "p"), L(2, "float")}); }

}  // namespace

// Variant is a oneof with ten members, so it gets ten rows. Two members in one row could not both
// come back.
TEST(SchemaCore, PropertiesWire) {
  using namespace zq::cfg;
  // The same bytes as the entry inside NamedMapBytes. The NamedMap row repeats it under one key,
  // since the wire format does not demand unique keys.
  const std::string entry = Msg({L(1, "k"), L(2, IntVariant())});
  CheckRows({
      Row<StringList>("zq.cfg.StringList", {L(1, "a"), L(1, "")}),
      Row<IntList>("zq.cfg.IntList", {V(1, kI32), V(1, k64)}),
      Row<FloatList>("zq.cfg.FloatList", {F(1, 0.5f), F(1, 1.0f)}),
      Row<BoolList>("zq.cfg.BoolList", {V(1, 1), V(1, 0)}),
      Row<NamedMapFieldEntry>("zq.cfg.NamedMapFieldEntry", {Req(L(1, "k")), Req(L(2, IntVariant()))}),
      Row<NamedMap>("zq.cfg.NamedMap", {L(1, entry), L(1, entry)}),
      Row<NamedMapList>("zq.cfg.NamedMapList", {L(1, NamedMapBytes()), L(1, "")}),
      Row<Variant>("zq.cfg.Variant", {L(1, "s")}),
      Row<Variant>("zq.cfg.Variant", {V(2, kI32)}),
      Row<Variant>("zq.cfg.Variant", {F(3, 0.25f)}),
      Row<Variant>("zq.cfg.Variant", {V(4, 1)}),
      Row<Variant>("zq.cfg.Variant", {L(5, Msg({L(1, "a")}))}),
      Row<Variant>("zq.cfg.Variant", {L(6, Msg({V(1, k64)}))}),
      Row<Variant>("zq.cfg.Variant", {L(7, Msg({F(1, 2.0f)}))}),
      Row<Variant>("zq.cfg.Variant", {L(8, Msg({V(1, 1)}))}),
      Row<Variant>("zq.cfg.Variant", {L(9, NamedMapBytes())}),
      Row<Variant>("zq.cfg.Variant", {L(10, Msg({L(1, NamedMapBytes())}))}),
      Row<Constant>("zq.cfg.Constant", {Req(L(1, "c")), Req(L(2, IntVariant()))}),
      Row<SimpleType>("zq.cfg.SimpleType", {Req(L(1, "t")), Req(L(2, "float")), L(3, IntVariant()),
                                            L(4, IntVariant()), L(5, IntVariant()), V(6, 2)}),
      Row<Enumerant>("zq.cfg.Enumerant", {Req(L(1, "e")), L(2, "E"), V(3, 0)}),
      Row<Enumeration>("zq.cfg.Enumeration", {Req(L(1, "n")), L(2, Msg({L(1, "e")})), L(3, "e")}),
      Row<ArrayType>("zq.cfg.ArrayType", {Req(L(1, "a")), Req(L(2, "A")), L(3, "d"), Req(L(4, "float")),
                                          L(5, IntVariant())}),
      Row<PropertyCategory>("zq.cfg.PropertyCategory", {Req(L(1, "p")), Req(L(2, "P")), L(3, "d"), V(4, kI32)}),
      Row<CommonProperty>("zq.cfg.CommonProperty",
                          {Req(L(1, "p")), Req(L(2, "float")), L(3, IntVariant()), L(10, "l"), L(11, "d"),
                           L(12, "h"), L(13, "c"), V(14, kI32), V(15, 0), V(16, 1), L(17, NamedMapBytes())}),
      Row<CommonPropertyInfo>("zq.cfg.CommonPropertyInfo",
                              {L(1, Msg({L(1, "p"), L(2, "P")})), L(2, Msg({L(1, "c"), L(2, "")})),
                               L(3, Msg({L(1, "t"), L(2, "int")})), L(4, Msg({L(1, "n")})),
                               L(5, Msg({L(1, "a"), L(2, "A"), L(4, "int")}))}),
  });
}

TEST(SchemaCore, ConfigurationSettingsWire) {
  using namespace zq::cfg;
  // The value of a setting is in field 9, far from the name in field 1. The golden bytes below
  // show the resulting tag, 4A = 9 * 8 + 2.
  CheckRows({
      Row<ConfigurationProperty>("zq.cfg.ConfigurationProperty", {Req(L(1, MinimalCommonProperty()))}),
      Row<ConfigurationSetting>("zq.cfg.ConfigurationSetting", {Req(L(1, "rate")), Req(L(9, IntVariant()))}),
  });
}

TEST(SchemaCore, MathWire) {
  using namespace zq::math;
  // The matrix row holds only three floats in its packed run. The schema sets no length, so code
  // that needs 16 elements has to check the count itself.
  CheckRows({
      Row<ZQVec2f>("zq.math.ZQVec2f", {Req(F(1, 1.0f)), Req(F(2, 2.0f))}),
      Row<ZQVec3f>("zq.math.ZQVec3f", {Req(F(1, 1.0f)), Req(F(2, 2.0f)), Req(F(3, 3.0f))}),
      Row<ZQQuaternionf>("zq.math.ZQQuaternionf", {Req(F(1, 0.0f)), Req(F(2, 0.0f)), Req(F(3, 0.0f)), Req(F(4, 1.0f))}),
      Row<ZQTransform>("zq.math.ZQTransform", {Req(L(1, Quat())), Req(L(2, Vec3()))}),
      Row<ZQMat4f>("zq.math.ZQMat4f", {L(1, Fixed32(1.0f) + Fixed32(2.0f) + Fixed32(3.0f))}),
      Row<ZQRectf>("zq.math.ZQRectf", {Req(F(1, 1.0f)), Req(F(2, 2.0f)), Req(F(3, 3.0f)), Req(F(4, 4.0f))}),
      Row<ZQRecti>("zq.math.ZQRecti", {Req(V(1, kI32)), Req(V(2, 2)), Req(V(3, 3)), Req(V(4, kI32))}),
  });
}

TEST(SchemaCore, PlatformTypesWire) {
  using namespace zq::sd;
  // The UID is a packed list: one tag and one length, then the varints 1 and 1 << 40 back to back
  // with no tags between them.
  CheckRows({
      Row<ZQHandle>("zq.sd.ZQHandle", {Req(U(1, k64))}),
      Row<ZQSnapshot>("zq.sd.ZQSnapshot", {Req(U(1, k64))}),
      Row<ZQSnapshotTransformPair>("zq.sd.ZQSnapshotTransformPair", {Req(L(1, "")), Req(L(2, Transform()))}),
      Row<ZQCoordinateFrameUID>("zq.sd.ZQCoordinateFrameUID", {L(1, Varint(1) + Varint(k64))}),
  });
}

TEST(SchemaCore, DevicePropertiesWire) {
  using namespace zq::cfg;
  // A device property wraps a common property in its field 1. The group entries in turn wrap this
  // one, so a missing name or type at the bottom would make the outer messages incomplete.
  const std::string deviceProperty = Msg({L(1, MinimalCommonProperty())});
  CheckRows({
      Row<DevicePropertyEntry>("zq.cfg.DevicePropertyEntry", {Req(L(1, "k")), Req(L(2, deviceProperty))}),
      Row<DevicePropertyGroup>("zq.cfg.DevicePropertyGroup",
                               {Req(L(1, "g")), Req(L(2, "l")), L(3, "d"), L(4, Msg({L(1, "k"), L(2, deviceProperty)})),
                                L(5, Msg({L(1, "c"), L(2, "m")})), L(6, "t")}),
      Row<DeviceProperty>("zq.cfg.DeviceProperty",
                          {Req(L(1, MinimalCommonProperty())), L(2, "a"), L(3, "b"), L(4, "c")}),
      Row<ChannelMessageMapping>("zq.cfg.ChannelMessageMapping",
                                 {Req(L(1, "c")), Req(L(2, "m")), L(3, "x"), L(4, "y"), L(5, "a"), L(5, "b")}),
      Row<MessagePropertyMapping>("zq.cfg.MessagePropertyMapping",
                                  {Req(L(1, "m")), L(2, Msg({L(2, "p"), L(3, "f")}))}),
      Row<PropertyFieldMapping>("zq.cfg.PropertyFieldMapping", {L(1, "x"), Req(L(2, "p")), Req(L(3, "f"))}),
  });
}

TEST(SchemaCore, StatsWire) {
  using namespace zq::st;
  // Kept as a list of fields and not as bytes, so that it can be used directly as a row and,
  // through Msg, as a nested record of the collection.
  const std::vector<Field> counter = {Req(L(1, "a")), Req(U(2, kU32)), Req(V(3, k64)), Req(V(4, kI32)),
                                      Req(V(5, kI32)), Req(V(6, kI32)), Req(V(7, kI32))};
  // Has the layout of a counter, but fields 5 to 7 carry 1 << 40 because they must hold 64-bit
  // values. In a 32-bit field that number would come back as 0.
  const std::vector<Field> timer = {Req(L(1, "t")), Req(U(2, kU32)), Req(V(3, k64)), Req(V(4, kI32)),
                                    Req(V(5, k64)), Req(V(6, k64)), Req(V(7, k64))};
  CheckRows({
      Row<CounterData>("zq.st.CounterData", counter),
      Row<TimerData>("zq.st.TimerData", timer),
      Row<StatsCollection>("zq.st.StatsCollection", {L(1, Msg(counter)), L(1, Msg(counter)), L(2, Msg(timer))}),
  });
}

TEST(SchemaCore, SparseDeviceAndTimestampWire) {
  // The timestamp uses the largest 64-bit value, the longest varint there is at ten bytes.
  CheckRows({
      Row<zq::sd::MonitorInfo>("zq.sd.MonitorInfo",
                               {Req(V(1, kI32)), Req(V(2, kI32)), Req(V(3, 1920)), Req(V(4, 1080)), Req(F(5, 1.5f))}),
      Row<zq::sd::ConfigurationPropertyInfo>("zq.sd.ConfigurationPropertyInfo",
                                             {Req(L(1, "")), L(2, Msg({L(1, MinimalCommonProperty())}))}),
      Row<zq::time::timestamp>("zq.time.timestamp", {Req(U(1, std::numeric_limits<uint64_t>::max()))}),
  });
}

TEST(SchemaCore, ServerRecordsWire) {
  using namespace zq::daz;
  // DeviceInfo goes from field 8 to field 11. Numbers 9 and 10 are undeclared, and a later test
  // sends both and finds them among the unknown fields.
  CheckRows({
      Row<Error>("zq.daz.Error", {Req(L(1, "e"))}),
      Row<Empty>("zq.daz.Empty", {}),
      Row<DeviceInfo>("zq.daz.DeviceInfo",
                      {Req(V(1, kI32)), Req(L(2, "n")), Req(L(3, "l")), Req(L(4, "Peripheral")), L(5, "p"),
                       L(6, "o"), Req(V(7, 1)), Req(V(8, 1)), Req(U(11, kU32)), Req(U(12, kU32))}),
      Row<ChannelInfo>("zq.daz.ChannelInfo", {Req(V(1, kI32)), Req(L(2, "c")), Req(L(3, "l")), Req(L(4, "Transform")),
                                              Req(L(5, "d")), Req(V(6, 1)), Req(V(7, 1)), Req(V(8, 1))}),
      Row<DeviceAndChannel>("zq.daz.DeviceAndChannel", {Req(L(1, "d")), Req(L(2, "c"))}),
      Row<ServerHeartbeat>("zq.daz.ServerHeartbeat", {Req(L(1, "beat"))}),
      Row<DeviceStatEntry>("zq.daz.DeviceStatEntry", {Req(L(1, "d")), Req(L(2, ""))}),
      Row<DevicePropertyInfo>("zq.daz.DevicePropertyInfo",
                              {Req(U(1, k64)), Req(L(2, "")), L(3, Msg({L(1, "g"), L(2, "l")})),
                               L(4, Msg({L(1, "m")})), L(5, Msg({L(1, "g2"), L(2, "l2")}))}),
  });
}

TEST(SchemaCore, DescriptorsWire) {
  using namespace zq::descriptors::data;
  // The description goes from field 3 to field 9, and its two last numbers are 32-bit. Role and
  // similar enum fields need a value in range, or the required field counts as missing.
  CheckRows({
      Row<SparseDeviceDescription>("zq.descriptors.data.SparseDeviceDescription",
                                   {Req(L(1, "n")), Req(L(2, "l")), Req(L(3, "Shim")), Req(U(9, kU32)),
                                    Req(U(10, kU32))}),
      Row<ChannelDescription>("zq.descriptors.data.ChannelDescription",
                              {Req(L(1, "c")), Req(L(2, "Transform")), Req(L(3, "d")), Req(V(4, 1)), Req(V(5, 1)),
                               Req(V(6, 1))}),
      Row<DeviceApplicationDescription>("zq.descriptors.data.DeviceApplicationDescription",
                                        {Req(L(1, "a")), Req(L(2, "A")), L(3, "e1"), L(3, "e2"), Req(V(4, 1)),
                                         Req(V(5, 1)), Req(V(6, 1)), Req(V(7, k64)), Req(V(8, 1)), Req(L(9, "t"))}),
      Row<ZQSDKApplicationDescription>("zq.descriptors.data.ZQSDKApplicationDescription",
                                       {Req(L(1, "a")), Req(V(2, k64))}),
  });
}

TEST(SchemaCore, EnumRanges) {
  CheckEnumRanges({
      {"OutOfRangeHandling", zq::cfg::OutOfRangeHandling_IsValid, 0, 2},
      {"ZQResult", zq::sd::ZQResult_IsValid, 0, 7},
      {"HandIndex", zq::sd::HandIndex_IsValid, 0, 1},
  });
  // The smallest int is added as an extreme case, since a range check that subtracts from its
  // argument could wrap around there and accept it.
  EXPECT_FALSE(zq::sd::ZQResult_IsValid(std::numeric_limits<int>::min()));
}

TEST(SchemaCore, ExplicitDefaultsReadWithoutBeingPresent) {
  // The defaults are 0 for x and 1 for w, so an unset quaternion reads as no rotation and not as
  // an unusable all-zero one.
  zq::math::ZQQuaternionf q;
  EXPECT_EQ(q.x(), 0.0f);
  EXPECT_EQ(q.w(), 1.0f);
  EXPECT_FALSE(q.has_w());
  q.set_w(0.5f);
  // Clearing the field brings back 1.0 and not 0, and removes presence. Clear on the whole message
  // has to do the same.
  q.clear_w();
  EXPECT_EQ(q.w(), 1.0f);
  EXPECT_FALSE(q.has_w());
  q.set_w(0.25f);
  q.Clear();
  EXPECT_EQ(q.w(), 1.0f);

  // An unset pose reads as the identity at the origin and is not complete.
  zq::math::ZQTransform t;
  EXPECT_EQ(t.rotation().w(), 1.0f);
  EXPECT_EQ(t.position().z(), 0.0f);
  // The size is still zero after the reads above, which shows that the getters did not create the
  // sub-messages.
  EXPECT_EQ(t.ByteSizeLong(), 0u);
  EXPECT_FALSE(t.IsInitialized());

  zq::sd::ZQHandle h;
  // With an all-ones default, an unset handle differs from handle 0, which is a value that can be
  // sent.
  EXPECT_EQ(h.handle(), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(h.has_handle());
  EXPECT_EQ(Wire(h), "");
  EXPECT_EQ(zq::sd::ZQSnapshotTransformPair().transform().rotation().w(), 1.0f);

  zq::cfg::SimpleType st;
  EXPECT_EQ(st.out_of_range_handling(), zq::cfg::OutOfRangeHandling_Clamp);
  EXPECT_FALSE(st.has_out_of_range_handling());
  zq::cfg::Enumerant en;
  EXPECT_TRUE(en.user_visible());
  zq::cfg::CommonProperty cp;
  EXPECT_TRUE(cp.user_visible());
  EXPECT_FALSE(cp.transient());
  // false differs from the default, so this shows that Clear restores true and does not merely
  // zero the flag.
  cp.set_user_visible(false);
  cp.Clear();
  EXPECT_TRUE(cp.user_visible());

  zq::cfg::PropertyFieldMapping pfm;
  EXPECT_EQ(pfm.type(), "simple");
  EXPECT_EQ(Wire(pfm), "");
  // A string default behaves like the numeric ones: Clear drops the x and the getter returns
  // simple again, with the field absent and nothing to write.
  pfm.set_type("x");
  pfm.Clear();
  EXPECT_EQ(pfm.type(), "simple");
  EXPECT_FALSE(pfm.has_type());
}

TEST(SchemaCore, GoldenBytes) {
  std::vector<Golden> cases;

  zq::math::ZQTransform t;
  // The zeros have to be set explicitly. A component that was never set would be left out and the
  // sizes below would not hold.
  t.mutable_rotation()->set_x(0);
  t.mutable_rotation()->set_y(0);
  t.mutable_rotation()->set_z(0);
  t.mutable_rotation()->set_w(1);
  t.mutable_position()->set_x(1);
  t.mutable_position()->set_y(2);
  t.mutable_position()->set_z(3);
  const std::string tb = t.SerializeAsString();
  // A float field takes 5 bytes, so the rotation has 4 * 5 = 20 (14 in hex) and the position 3 * 5
  // = 15 (0F). With two bytes of tag and length for each part this makes 39, and the position
  // starts at offset 2 + 20 = 22.
  ASSERT_EQ(tb.size(), 39u);
  cases.push_back({"transform head", Hex(tb.substr(0, 2)), "0A 14"});
  cases.push_back({"transform position tag", Hex(tb.substr(22, 2)), "12 0F"});

  zq::math::ZQMat4f mat;
  // An empty packed list writes nothing, not even a tag with length 0.
  EXPECT_EQ(Wire(mat), "");
  for (int i = 0; i < 16; ++i) mat.add_matrix(static_cast<float>(i));
  const std::string mb = mat.SerializeAsString();
  // Sixteen floats of four bytes are 64, or 40 in hex, plus one tag and one length byte for the
  // whole run. Unpacked, the same matrix would take 80 bytes.
  ASSERT_EQ(mb.size(), 66u);
  cases.push_back({"packed matrix head", Hex(mb.substr(0, 2)), "0A 40"});

  zq::math::ZQRecti r;
  // A negative int32 is extended to 64 bits before it is encoded, hence nine FF bytes and a final
  // 01. The zeros are set, so they are written as well.
  r.set_x(-1);
  r.set_y(0);
  r.set_w(0);
  r.set_h(0);
  cases.push_back({"negative int32", Wire(r), "08 FF FF FF FF FF FF FF FF FF 01 10 00 18 00 20 00"});

  zq::sd::ZQHandle h;
  h.set_handle(0);
  cases.push_back({"handle 0", Wire(h), "08 00"});
  // This equals the default, but a field that was set is written whatever its value. An unset
  // handle gives no bytes.
  h.set_handle(std::numeric_limits<uint64_t>::max());
  cases.push_back({"handle all ones set", Wire(h), "08 FF FF FF FF FF FF FF FF FF 01"});

  zq::sd::ZQCoordinateFrameUID uid;
  uid.add_data(1);
  uid.add_data(2);
  cases.push_back({"packed uid", Wire(uid), "0A 02 01 02"});

  zq::cfg::Variant v;
  // One variant runs through its members from here on, and a new choice discards the one before.
  // The bytes are taken as a string at each push_back, so later changes do not touch the cases
  // already stored.
  v.set_integer_value(5);
  cases.push_back({"variant integer", Wire(v), "10 05"});
  v.set_float_value(1.0f);
  cases.push_back({"variant float", Wire(v), "1D 00 00 80 3F"});
  v.set_boolean_value(true);
  cases.push_back({"variant bool", Wire(v), "20 01"});
  // An empty string still selects the member: 0A 00 says string, while a variant with nothing set
  // has no bytes.
  v.set_string_value("");
  cases.push_back({"variant empty string", Wire(v), "0A 00"});
  // Length 4 covers two elements with a tag each, 08 01 and 08 02. Packed, the content would be 0A
  // 02 01 02.
  v.mutable_integer_list()->add_values(1);
  v.mutable_integer_list()->add_values(2);
  cases.push_back({"variant int list unpacked", Wire(v), "32 04 08 01 08 02"});
  v.mutable_boolean_list()->add_values(true);
  v.mutable_boolean_list()->add_values(false);
  cases.push_back({"variant bool list unpacked", Wire(v), "42 04 08 01 08 00"});
  v.mutable_string_list();
  cases.push_back({"variant empty string list", Wire(v), "2A 00"});
  // The list has one element that is itself empty, so 0A 00 stands inside it. A list with no
  // elements would be 52 00.
  v.mutable_named_map_list()->add_values();
  cases.push_back({"variant list of one empty map", Wire(v), "52 02 0A 00"});
  // Read from the inside: the key takes 3 bytes and the value 4, so the entry has length 7. Its
  // own tag and length bring the map to 9.
  auto* member = v.mutable_named_map()->add_fields();
  member->set_key("k");
  member->mutable_value()->set_integer_value(1);
  cases.push_back({"variant named map", Wire(v), "4A 09 0A 07 0A 01 6B 12 02 10 01"});

  zq::cfg::CommonProperty cp;
  // 16 * 8 = 128 no longer fits in seven bits, so fields from 16 on need a two-byte tag, here 80
  // 01. Field 17 with wire type 2 gives 138, or 8A 01.
  cp.set_transient(true);
  cases.push_back({"two-byte tag of transient", Wire(cp), "80 01 01"});
  cp.Clear();
  cp.mutable_metadata();
  cases.push_back({"two-byte tag of empty metadata", Wire(cp), "8A 01 00"});
  cp.Clear();
  cp.set_priority(3);
  cases.push_back({"priority", Wire(cp), "70 03"});

  zq::cfg::ConfigurationSetting s;
  s.set_name("rate");
  s.mutable_value()->set_float_value(1.0f);
  cases.push_back({"setting", Wire(s), "0A 04 72 61 74 65 4A 05 1D 00 00 80 3F"});
  // Clearing through the accessor empties the value but leaves it present, so 4A 00 remains.
  // Removing the field from the setting takes a clear on the setting itself.
  s.mutable_value()->Clear();
  cases.push_back({"setting with empty value", Wire(s), "0A 04 72 61 74 65 4A 00"});

  zq::cfg::ChannelMessageMapping cmm;
  cmm.set_channel_name("c");
  cmm.set_message_type("m");
  cmm.add_texts("a");
  cmm.add_texts("b");
  cases.push_back({"channel message mapping", Wire(cmm), "0A 01 63 12 01 6D 2A 01 61 2A 01 62"});

  zq::cfg::DevicePropertyGroup g;
  // The fields are set out of order and still written by number. The entry has a key but no
  // required value, which the partial serialization in Wire lets through.
  g.set_text_6("t");
  g.set_label("l");
  g.set_name("g");
  g.add_properties()->set_key("k");
  cases.push_back({"group writes field 6 after field 4", Wire(g), "0A 01 67 12 01 6C 22 03 0A 01 6B 32 01 74"});

  zq::st::CounterData c;
  c.set_name("a");
  c.set_id(1);
  c.set_count(1);
  c.set_updates(1);
  c.set_min(1);
  c.set_max(1);
  c.set_last(1);
  cases.push_back({"counter", Wire(c), "0A 01 61 10 01 18 01 20 01 28 01 30 01 38 01"});

  zq::time::timestamp ts;
  EXPECT_EQ(Wire(ts), "");
  EXPECT_FALSE(ts.IsInitialized());
  // An explicit zero makes the required value present and is written, unlike the unset timestamp
  // just above.
  ts.set_value(0);
  cases.push_back({"timestamp 0", Wire(ts), "08 00"});

  CheckGoldens(cases);
}

TEST(SchemaCore, ErrorIsInitializedOnlyWithMessage) {
  zq::daz::Error e;
  EXPECT_FALSE(e.IsInitialized());
  // An empty message text is enough, since required means present and not filled in.
  e.set_message("");
  EXPECT_TRUE(e.IsInitialized());
  EXPECT_EQ(Wire(e), "0A 00");
  zq::daz::Error parsed;
  EXPECT_TRUE(parsed.ParseFromString(Bytes({0x0A, 0x00})));
  // The object was complete after the line above. Parsing clears it first, so empty input leaves
  // the message text missing and the call fails.
  EXPECT_FALSE(parsed.ParseFromString(""));
  EXPECT_TRUE(zq::daz::Empty().ParseFromString(""));
}

TEST(SchemaCore, ParsingMergesAndReplaces) {
  zq::math::ZQMat4f mat;
  // The first element comes alone with its own tag, 0D = 1 * 8 + 5, and the other two as a packed
  // run. Both forms add to one list in arrival order: 1, 2, 3.
  ASSERT_TRUE(mat.ParseFromString(Bytes({0x0D, 0x00, 0x00, 0x80, 0x3F}) + L(1, Fixed32(2) + Fixed32(3)).bytes));
  ASSERT_EQ(mat.matrix_size(), 3);
  EXPECT_EQ(mat.matrix(0), 1.0f);
  EXPECT_EQ(mat.matrix(2), 3.0f);

  zq::sd::ZQCoordinateFrameUID uid;
  // The reverse of the usual form for this field: two separately tagged varints are accepted where
  // the writer would pack them.
  ASSERT_TRUE(uid.ParseFromString(Bytes({0x08, 0x05, 0x08, 0x06})));
  ASSERT_EQ(uid.data_size(), 2);
  EXPECT_EQ(uid.data(1), 6u);

  // A packed run of a list the schema writes unpacked is read, and written
  // back unpacked.
  zq::cfg::BoolList bl;
  ASSERT_TRUE(bl.ParseFromString(Bytes({0x0A, 0x02, 0x01, 0x00})));
  EXPECT_EQ(Wire(bl), "08 01 08 00");

  // Of two variant members the last one wins; the same list twice appends.
  zq::cfg::Variant v;
  ASSERT_TRUE(v.ParseFromString(Bytes({0x0A, 0x01, 0x61, 0x10, 0x07})));
  EXPECT_EQ(v.value_case(), zq::cfg::Variant::kIntegerValue);
  EXPECT_EQ(v.integer_value(), 7);
  // Field 5 arrives twice, and because it is the same member the second list is merged into the
  // first and does not replace it. The integer from the previous parse is gone, as each parse
  // starts from a cleared message.
  ASSERT_TRUE(v.ParseFromString(Bytes({0x2A, 0x03, 0x0A, 0x01, 0x61, 0x2A, 0x03, 0x0A, 0x01, 0x62})));
  ASSERT_EQ(v.string_list().values_size(), 2);
  EXPECT_EQ(v.string_list().values(1), "b");

  // Counters come before timers whatever order they arrived in.
  const std::string counter = Msg({L(1, "c"), V(2, 1), V(3, 1), V(4, 1), V(5, 1), V(6, 1), V(7, 1)});
  const std::string timer = Msg({L(1, "t"), V(2, 2), V(3, 1), V(4, 1), V(5, 1), V(6, 1), V(7, 1)});
  zq::st::StatsCollection sc;
  ASSERT_TRUE(sc.ParseFromString(Msg({L(2, timer), L(1, counter), L(1, counter)})));
  EXPECT_EQ(sc.counters_size(), 2);
  EXPECT_EQ(sc.timers_size(), 1);
  EXPECT_EQ(Wire(sc), Hex(Msg({L(1, counter), L(1, counter), L(2, timer)})));
}

TEST(SchemaCore, UnknownEnumValuesAndFieldsAreKeptAfterKnownFields) {
  // An out-of-range value leaves the field absent (reading its default) and
  // is written again after the declared fields.
  zq::cfg::SimpleType st;
  // Tag 30 is field 6, and 3 is one above the highest valid value 2. It is sent first but comes
  // back last, behind the name and the type.
  ASSERT_TRUE(st.ParsePartialFromString(Bytes({0x30, 0x03}) + L(1, "t").bytes + L(2, "int").bytes));
  EXPECT_FALSE(st.has_out_of_range_handling());
  EXPECT_EQ(st.out_of_range_handling(), zq::cfg::OutOfRangeHandling_Clamp);
  EXPECT_EQ(Wire(st), "0A 01 74 12 03 69 6E 74 30 03");

  // A required enum out of range leaves the message incomplete.
  zq::descriptors::data::ChannelDescription cd;
  // The role in field 6 is 2, while the other fields are valid, so the role alone decides that the
  // parse fails.
  const std::string cdBytes =
      Msg({L(1, "c"), L(2, "Transform"), L(3, "d"), V(4, 0), V(5, 0), V(6, 2)});
  EXPECT_FALSE(cd.ParseFromString(cdBytes));
  ASSERT_TRUE(cd.ParsePartialFromString(cdBytes));
  EXPECT_FALSE(cd.has_role());
  EXPECT_EQ(Hex(cd.unknown_fields()), "30 02");

  // Undeclared numbers survive in place after the declared fields.
  zq::cfg::ConfigurationSetting s;
  ASSERT_TRUE(s.ParseFromString(Msg({L(1, "n"), V(3, 9), L(9, "")})));
  // Field 3 was sent between the two declared fields but comes after both, as 18 09. Only the
  // order changes; the value is not lost.
  EXPECT_EQ(Wire(s), "0A 01 6E 4A 00 18 09");
  zq::daz::DeviceInfo di;
  const std::string info = Msg({V(1, 1), L(2, "n"), L(3, "l"), L(4, "t"), V(7, 0), V(8, 0), V(9, 4), L(10, "x"),
                                V(11, 0), V(12, 0)});
  ASSERT_TRUE(di.ParseFromString(info));
  // The unknown data is kept as raw bytes with tags, so fields 9 and 10 stand there exactly as
  // they were sent.
  EXPECT_EQ(Hex(di.unknown_fields()), "48 04 52 01 78");
}

TEST(SchemaCore, RequiredContentOfNestedMessages) {
  // A complete transform needs each of its parts complete.
  zq::math::ZQTransform t;
  t.mutable_position()->set_x(0);
  t.mutable_position()->set_y(0);
  t.mutable_position()->set_z(0);
  t.mutable_rotation()->set_x(0);
  t.mutable_rotation()->set_y(0);
  t.mutable_rotation()->set_z(0);
  // Only w is missing. Its default of 1 would make a valid rotation, but a default does not count
  // as a required field being set.
  EXPECT_FALSE(t.IsInitialized());
  t.mutable_rotation()->set_w(1);
  EXPECT_TRUE(t.IsInitialized());

  // A map member without value makes the variant holding it incomplete; lists
  // never do.
  zq::cfg::Variant v;
  v.mutable_named_map()->add_fields()->set_key("k");
  EXPECT_FALSE(v.IsInitialized());
  // Choosing another member removes the map with its unfinished entry, which is why the variant is
  // complete afterwards.
  v.mutable_float_list();
  EXPECT_TRUE(v.IsInitialized());

  zq::st::StatsCollection sc;
  EXPECT_TRUE(sc.IsInitialized());
  // The pointer refers to the record inside the collection, so setting the last field through it
  // also completes the collection.
  auto* timer = sc.add_timers();
  timer->set_name("t");
  timer->set_id(1);
  timer->set_total(1);
  timer->set_updates(1);
  timer->set_min(1);
  timer->set_max(1);
  EXPECT_FALSE(sc.IsInitialized());
  timer->set_last(1);
  EXPECT_TRUE(sc.IsInitialized());
  zq::daz::DeviceStatEntry entry;
  entry.set_device_name("d");
  // The empty counter sits two levels down, in the stats of the entry. It makes the entry
  // incomplete although both of its own fields are set.
  entry.mutable_stats()->add_counters();
  EXPECT_FALSE(entry.IsInitialized());
}
