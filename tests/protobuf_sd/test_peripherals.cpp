// Requests of a peripheral device: scanning, action sets, mapping check,
// controller configuration list.
#include "peripherals.pb.h"
#include "wirecase.h"

using namespace wire;
namespace sd = zq::sd;

namespace {

// Each row names a message, fills it and lists the bytes of its fields in the order of their
// numbers. A byte group starts with the tag, which is the field number times 8 plus the wire type:
// 0a is field 1 with a length, 08 is field 1 as a varint. So "0a 01 6e" is field 1, one byte long,
// holding "n". A row with only a name sets nothing and expects no fields.
TEST(PeripheralsTest, WireTable) {
  CheckAll({
      Row<sd::PeripheralActionSet>(
          "zq.sd.PeripheralActionSet",
          [](auto& m) {
            m.set_name("n");
            m.set_label("l");
            m.set_description("d");
            m.set_category("c");
            // A repeated field writes its tag again for each element, so two actions give two
            // groups that start with 2a. The labels are a separate list and need not match the
            // actions in number.
            m.add_actions("a");
            m.add_actions("b");
            m.add_action_labels("x");
          },
          {Req("0a 01 6e"), Req("12 01 6c"), Req("1a 01 64"), Req("22 01 63"), Rep("2a 01 61"), Rep("2a 01 62"),
           Rep("32 01 78")}),
      Row<sd::GetPeripheralActionSets>("zq.sd.GetPeripheralActionSets"),
      Row<sd::GetPeripheralActionSets_Reply>(
          "zq.sd.GetPeripheralActionSets.Reply",
          [](auto& m) {
            auto* s = m.add_action_sets();
            // The setter must be called even for an empty string, because the call marks the field
            // as present. Each one then takes two bytes, a tag and the length 0, and four of them
            // make the 8 in "0a 08".
            s->set_name("");
            s->set_label("");
            s->set_description("");
            s->set_category("");
          },
          {Rep("0a 08 0a 00 12 00 1a 00 22 00")}),
      Row<sd::IsValidPeripheralActionMapping>(
          "zq.sd.IsValidPeripheralActionMapping",
          [](auto& m) {
            m.set_action("a");
            m.set_input("i");
          },
          {Req("0a 01 61"), Req("12 01 69")}),
      Row<sd::IsValidPeripheralActionMapping_Reply>(
          "zq.sd.IsValidPeripheralActionMapping.Reply",
          [](auto& m) { m.set_result(sd::IsValidPeripheralActionMapping::UnrecognizedInput); }, {Req("08 05")}),
      Row<sd::BeginScanningPeripheralInput>("zq.sd.BeginScanningPeripheralInput"),
      Row<sd::BeginScanningPeripheralInput_Reply>("zq.sd.BeginScanningPeripheralInput.Reply"),
      Row<sd::GetLastScannedPeripheralInput>("zq.sd.GetLastScannedPeripheralInput"),
      // An empty input is still written: the field is required.
      Row<sd::GetLastScannedPeripheralInput_Reply>("zq.sd.GetLastScannedPeripheralInput.Reply",
                                                   [](auto& m) { m.set_input(""); }, {Req("0a 00")}),
      Row<sd::StopScanningPeripheralInput>("zq.sd.StopScanningPeripheralInput"),
      Row<sd::StopScanningPeripheralInput_Reply>("zq.sd.StopScanningPeripheralInput.Reply"),
      Row<sd::ControllerConfigurationPair>(
          "zq.sd.ControllerConfigurationPair",
          [](auto& m) {
            m.set_name("n");
            m.set_manifest("m");
          },
          {Req("0a 01 6e"), Req("12 01 6d")}),
      Row<sd::GetControllerConfigurationManifests>("zq.sd.GetControllerConfigurationManifests"),
      Row<sd::GetControllerConfigurationManifests_Reply>(
          "zq.sd.GetControllerConfigurationManifests.Reply",
          [](auto& m) {
            auto* p = m.add_manifests();
            p->set_name("n");
            p->set_manifest("m");
          },
          {Rep("0a 06 0a 01 6e 12 01 6d")}),
  });
}

TEST(PeripheralsTest, MappingResultValuesAndDefault) {
  using R = sd::IsValidPeripheralActionMapping;
  EXPECT_EQ(R::Valid, 0);
  EXPECT_EQ(R::InvalidAction, 1);
  EXPECT_EQ(R::ActionNotCreated, 2);
  EXPECT_EQ(R::InputTypeMismatch, 3);
  EXPECT_EQ(R::InputAlreadyMapped, 4);
  EXPECT_EQ(R::UnrecognizedInput, 5);
  // Runs one step past both ends, so a result added or removed at either end fails here.
  for (int n = -1; n <= 6; ++n) EXPECT_EQ(sd::IsValidPeripheralActionMapping_Result_IsValid(n), n >= 0 && n <= 5);

  sd::IsValidPeripheralActionMapping_Reply reply;
  // The getter falls back to the first value, so Valid alone does not prove that a result was
  // sent; has_result tells the two apart.
  EXPECT_EQ(reply.result(), R::Valid);
  EXPECT_FALSE(reply.has_result());

  // 6 is no result: kept as an unknown field, the reply is then incomplete.
  ASSERT_TRUE(reply.ParsePartialFromString(Bytes("08 06")));
  EXPECT_FALSE(reply.has_result());
  EXPECT_FALSE(reply.IsInitialized());
  EXPECT_EQ(Hex(reply.SerializePartialAsString()), HexOf("08 06"));
}

}  // namespace
