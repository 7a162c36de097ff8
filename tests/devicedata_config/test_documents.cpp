/*
 * Checks how JSON manifest entries become configuration state, and how labels and paths are
 * derived from names and roots. Most tests pass an entry to LoadEntry, which fills a
 * ConfigurationState, then compare what the state holds with what LogCapture recorded. LoadEntry
 * stops at the first stage that fails, so a faulty entry is refused before later stages look at
 * it. Tests share no state objects, but the path test changes environment variables of the whole
 * process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "configurationsettingutils.h"
#include "osutils.h"
#include "propertyutils.h"
#include "testsupport.h"
#include "variantutils.h"

namespace {

using zq::cfg::Variant;

// Passed to ParseProperties, which starts its messages with it. Expected messages are built from
// this constant too, so the wording can change in one place.
const char* const kContext = "ConfigurationProperties for 'Dev'";

// Loads an entry the way a device manifest entry is read: definitions,
// then properties (registered by the callback), then settings.
bool LoadEntry(const Json::Value& entry, ConfigurationState& state) {
  // Definitions have to be in the state before the properties, which refer to them by name: the
  // property "gear" gets its default by way of the types Gear and Mode.
  if (!ParsePropertyDefinitions(entry, state)) return false;
  // ParseProperties hands over each completed definition and leaves storing it to this callback.
  // The definition is copied into a registry object, and the settings stage later finds it there
  // by name. Returning true lets the parse go on to the next property.
  auto registerProperty = [&state](const Json::Value&, zq::cfg::CommonProperty& definition) {
    auto property = NewRegistryObject<zq::cfg::ConfigurationProperty>();
    property->mutable_property()->CopyFrom(definition);
    state.GetProperties().Register(definition.name(), property);
    return true;
  };
  // Properties must be registered before the settings are read, because a setting is converted to
  // its property's type: "percent": "75" ends up as the integer 75. If the settings came first, no
  // declared type would be known yet.
  if (!ParseProperties(kContext, entry, "ConfigurationProperties", state, registerProperty)) return false;
  return ParseConfigurationSettings(entry, "ConfigurationSettings", state);
}

// Covers each kind of definition in one entry that must load. Some oddities are deliberate and
// accepted: a base type that doesn't exist, a category without a path, and a hidden enumerant that
// repeats a visible one's label. The export counts at the end of the first test depend on this
// text, so a definition added here changes them.
const char* const kManifestEntry = R"json({
  "Name": "Dev",
  "Constants": { "AxisCount": 3, "Greeting": "hi" },
  "EnumerationTypes": {
    "Mode": { "Values": ["Slow", "Fast"], "Default": "Fast" },
    "Quality": { "Enums": [
      { "Name": "lowQuality" },
      { "Name": "HighQuality", "Label": "Best" },
      { "Name": "Legacy", "Label": "Best", "UserVisible": false }
    ] }
  },
  "SimpleTypes": [
    { "Name": "Percent", "BaseType": "integer", "Default": 50, "LowerLimit": "0", "UpperLimit": 100,
      "OutOfRangeHandling": "CLAMP" },
    { "Name": "Angle", "BaseType": "float", "LowerLimit": -180, "UpperLimit": 180, "OutOfRangeHandling": "Wrap" },
    { "Name": "Gear", "BaseType": "Mode" },
    { "Name": "Odd", "BaseType": "NoSuchType" }
  ],
  "ArrayTypes": [
    { "Name": "Axes", "ElementType": "float", "ElementCount": "AxisCount" },
    { "Name": "NameList", "Label": "Names", "Description": "any names", "ElementType": "string",
      "ElementCount": "resizable" },
    { "Name": "Pair", "ElementType": "integer", "ElementCount": 2 }
  ],
  "PropertyCategories": [
    { "Path": "Motion", "Label": "Motion" },
    { "Path": "Motion/Advanced", "Label": "Advanced" },
    { "Label": "No path" }
  ],
  "ConfigurationProperties": {
    "rate": { "Type": "float", "LowerLimit": 1, "UpperLimit": 120, "Default": 30, "Category": "Motion" },
    "mode": { "Type": "Mode" },
    "MotionMode": { "Type": "Mode", "Default": "Slow", "Label": "Motion style", "Description": "how it moves",
                    "Priority": 2, "UserVisible": false, "Category": "Motion/Advanced",
                    "Metadata": { "unit": "none", "order": 1 } },
    "HeadPose_Offset": { "Type": "vec3" },
    "percent": { "Type": "Percent" },
    "gear": { "Type": "Gear" },
    "axes": { "Type": "Axes" },
    "enabled": { "Default": true },
    "quality": { "Type": "Quality", "Default": "HighQuality" },
    "angle": { "Type": "Angle" },
    "keyBinding": { "Type": "keyOrButton" },
    "emptyLabel": { "Default": "x", "Label": "" }
  },
  "ConfigurationSettings": {
    "mode": "slow",
    "rate": 30,
    "HeadPose_Offset": [1, 2, 3],
    "percent": "75",
    "enabled": "yes",
    "extra": 5,
    "tags": ["a", "b"]
  }
})json";

// Throws for an unknown name, so the test fails with that name instead of following a null
// pointer. The result refers to the property held by the state and must not be used after the
// state is gone.
const zq::cfg::CommonProperty& PropertyOf(ConfigurationState& state, const std::string& name) {
  const zq::cfg::ConfigurationProperty* property = state.GetProperties().Find(name);
  if (property == nullptr) throw std::runtime_error("no property " + name);
  return property->property();
}

// Gives text for comparisons where the kind of value doesn't matter. It shows an integer 30 and a
// float 30 alike, so tests that care about the kind check value_case() as well. With the flag
// false a string comes out bare, as in Fast.
std::string Display(const Variant& v) { return VariantToDisplayString(v, false); }

// Follows one entry from definitions through properties to settings. The SetValue calls near the
// end overwrite "rate", so checks of its loaded value have to stay above them.
TEST(ManifestEntry, EveryKindOfDefinitionLoads) {
  LogCapture log;
  ConfigurationState state;
  ASSERT_TRUE(LoadEntry(ParseJson(kManifestEntry), state)) << log.Dump();

  // Definitions.
  EXPECT_EQ(state.GetConstants().Find("AxisCount")->value().integer_value(), 3);
  EXPECT_EQ(state.GetConstants().Find("Greeting")->value().string_value(), "hi");
  const auto* mode = state.GetEnumerations().Find("Mode");
  ASSERT_NE(mode, nullptr);
  ASSERT_EQ(mode->enumerants_size(), 2);
  EXPECT_EQ(mode->enumerants(1).label(), "Fast");
  EXPECT_EQ(mode->default_value(), "Fast");
  const auto* quality = state.GetEnumerations().Find("Quality");
  ASSERT_EQ(quality->enumerants_size(), 3);
  // An item in Enums without a Label gets one derived from its Name. A name that begins in lower
  // case is taken as it is, so lowQuality stays one word.
  EXPECT_EQ(quality->enumerants(0).label(), "lowQuality");
  EXPECT_EQ(quality->enumerants(1).label(), "Best");
  // Legacy repeats the label Best and still loads because it is hidden. Among the error fixtures,
  // two visible enumerants with one label are refused.
  EXPECT_FALSE(quality->enumerants(2).user_visible());

  const auto* percent = state.GetSimpleTypes().Find("Percent");
  ASSERT_NE(percent, nullptr);
  EXPECT_EQ(percent->lower_limit().value_case(), Variant::kIntegerValue);  // "0" coerced to the base type
  EXPECT_EQ(percent->upper_limit().integer_value(), 100);
  // The manifest spells this CLAMP, so the handling names match without case.
  EXPECT_EQ(percent->out_of_range_handling(), zq::cfg::OutOfRangeHandling_Clamp);
  const auto* angle = state.GetSimpleTypes().Find("Angle");
  EXPECT_EQ(angle->lower_limit().value_case(), Variant::kFloatValue);
  // The manifest gives -180 without a fraction; the base type float decides the stored kind.
  EXPECT_EQ(angle->lower_limit().float_value(), -180.0f);
  EXPECT_EQ(angle->out_of_range_handling(), zq::cfg::OutOfRangeHandling_Wrap);
  EXPECT_NE(state.GetSimpleTypes().Find("Odd"), nullptr);  // reported, kept
  EXPECT_TRUE(log.Contains("SimpleTypes[Odd] has undefined base type 'NoSuchType'"));

  // A count given by name is stored as that name and not replaced by the constant's value 3. The
  // constant must exist all the same: the error fixtures refuse the name Missing.
  EXPECT_EQ(state.GetArrayTypes().Find("Axes")->element_count().string_value(), "AxisCount");
  EXPECT_EQ(state.GetArrayTypes().Find("Axes")->label(), "Axes");
  // "resizable" means no fixed count, which is stored as an absent field and not as a special
  // number.
  EXPECT_FALSE(state.GetArrayTypes().Find("NameList")->has_element_count());
  EXPECT_EQ(state.GetArrayTypes().Find("NameList")->label(), "Names");
  EXPECT_EQ(state.GetArrayTypes().Find("Pair")->element_count().integer_value(), 2);

  EXPECT_EQ(state.GetCategories().Find("Motion/Advanced")->label(), "Advanced");
  ASSERT_NE(state.GetCategories().Find(""), nullptr);  // a category without a path is kept
  EXPECT_TRUE(log.Contains("PropertyCategories does not have a string Path field"));

  // Properties completed with defaults, labels and types.
  const auto& rate = PropertyOf(state, "rate");
  // Limits written directly on a property move into a simple type made for it, named after the
  // property with SimpleType added. The property's own type then changes from float to that new
  // type, which keeps float as its base.
  EXPECT_EQ(rate.type(), "rateSimpleType");
  EXPECT_EQ(rate.default_value().value_case(), Variant::kFloatValue);
  EXPECT_EQ(rate.default_value().float_value(), 30.0f);
  EXPECT_EQ(rate.label(), "rate");
  EXPECT_EQ(rate.description(), "");
  EXPECT_TRUE(rate.user_visible());
  const auto* rateType = state.GetSimpleTypes().Find("rateSimpleType");
  ASSERT_NE(rateType, nullptr);
  EXPECT_EQ(rateType->base_type(), "float");
  EXPECT_EQ(rateType->lower_limit().value_case(), Variant::kFloatValue);  // 1 coerced to float
  EXPECT_EQ(rateType->lower_limit().float_value(), 1.0f);
  EXPECT_EQ(rateType->upper_limit().float_value(), 120.0f);
  // The default 30 stays with the property; the synthetic type takes over only the base type and
  // the limits.
  EXPECT_FALSE(rateType->has_default_value());
  EXPECT_TRUE(log.Contains("Created synthetic SimpleType 'rateSimpleType' for 'rate'"));

  // "mode" gives no default of its own and takes the enumeration's, Fast. MotionMode names Slow
  // itself and so doesn't need it.
  EXPECT_EQ(Display(PropertyOf(state, "mode").default_value()), "Fast");
  const auto& motion = PropertyOf(state, "MotionMode");
  EXPECT_EQ(motion.label(), "Motion style");
  EXPECT_EQ(motion.description(), "how it moves");
  EXPECT_EQ(motion.priority(), 2);
  EXPECT_FALSE(motion.user_visible());
  EXPECT_EQ(motion.category(), "Motion/Advanced");
  // A Variant with no value has a text of its own, which keeps it apart from an empty string in
  // later comparisons.
  EXPECT_EQ(Display(Variant()), "(not set)");
  // The metadata map is wrapped in a Variant so that the display function can print it. Keys come
  // out in sorted order, "order" before "unit", although the manifest lists "unit" first.
  Variant metadata;
  metadata.mutable_named_map()->CopyFrom(motion.metadata());
  EXPECT_EQ(VariantToDisplayString(metadata, true), "{\"order\": 1, \"unit\": \"none\"}");

  const auto& offset = PropertyOf(state, "HeadPose_Offset");
  // The label comes from the name: HeadPose is split and its second word lowered, while Offset
  // keeps its capital because it follows the underscore.
  EXPECT_EQ(offset.label(), "Head pose Offset");
  // A vec3 without a default is filled with zeros. An undefined type offers nothing to guess from
  // and is an error instead.
  EXPECT_EQ(Display(offset.default_value()), "[0, 0, 0]");
  EXPECT_EQ(Display(PropertyOf(state, "percent").default_value()), "50");
  // Neither the property nor Gear has a default, so the search goes on to Gear's base type Mode
  // and finds Fast.
  EXPECT_EQ(Display(PropertyOf(state, "gear").default_value()), "Fast");
  // An array or a keyOrButton property may go without a default: the field stays unset and the
  // load still succeeds.
  EXPECT_FALSE(PropertyOf(state, "axes").has_default_value());
  EXPECT_FALSE(PropertyOf(state, "keyBinding").has_default_value());
  // With no Type in the manifest, the type is taken from the default: true makes it boolean.
  EXPECT_EQ(PropertyOf(state, "enabled").type(), "boolean");
  EXPECT_EQ(PropertyOf(state, "enabled").label(), "enabled");
  // Neither the property nor Angle gives a default, so this 0 follows from the base type float.
  EXPECT_EQ(Display(PropertyOf(state, "angle").default_value()), "0");
  // An empty label that is written out is kept; the name is used only when Label is absent.
  EXPECT_EQ(PropertyOf(state, "emptyLabel").label(), "");

  // Settings checked against their properties' types.
  EXPECT_EQ(state.GetValue("mode").string_value(), "Slow");  // enumerants match without case
  EXPECT_EQ(state.GetValue("rate").value_case(), Variant::kFloatValue);
  EXPECT_EQ(state.GetValue("rate").float_value(), 30.0f);
  // The JSON list holds integers, but the property is a vec3, so the whole list is stored as
  // floats.
  EXPECT_EQ(state.GetValue("HeadPose_Offset").value_case(), Variant::kFloatList);
  EXPECT_EQ(Display(state.GetValue("HeadPose_Offset")), "[1, 2, 3]");
  // Text is converted to the property's type when it can be read as such: "75" becomes an integer
  // here, and "yes" becomes true below.
  EXPECT_EQ(state.GetValue("percent").integer_value(), 75);
  EXPECT_TRUE(state.GetValue("enabled").boolean_value());
  // No property named "extra" is declared, so the setting creates one. Its type and default come
  // from the value 5, and it is hidden from users. "tags" goes the same way and becomes a
  // stringList.
  const auto& extra = PropertyOf(state, "extra");
  EXPECT_EQ(extra.type(), "integer");
  EXPECT_FALSE(extra.user_visible());
  EXPECT_EQ(extra.label(), "extra");
  EXPECT_EQ(extra.default_value().integer_value(), 5);
  EXPECT_EQ(state.GetValue("extra").integer_value(), 5);
  EXPECT_EQ(PropertyOf(state, "tags").type(), "stringList");

  // The limits of the synthetic type apply from the next SetValue on.
  state.SetValue("rate", 500);
  // The integer 500 is converted to the property's float and then held to the upper limit, 120.
  // The manifest names no OutOfRangeHandling for "rate", so clamping is what happens without one.
  EXPECT_EQ(Display(state.GetValue("rate")), "120");
  state.SetValue("rate", 0.25f);
  EXPECT_EQ(state.GetValue("rate").float_value(), 1.0f);
  // A value passed as a Variant is held to the same limits as a plain number: 121 is cut to 120.
  Variant tooFast;
  tooFast.set_float_value(121.0f);
  state.SetValue("rate", tooFast);
  EXPECT_EQ(state.GetValue("rate").float_value(), 120.0f);

  zq::cfg::CommonPropertyInfo info;
  state.ExportDefinitions(info);
  // The export also contains what loading added or merely tolerated. The three categories include
  // the one with no path, and the simple types include Odd with its undefined base.
  EXPECT_EQ(info.constants_size(), 2);
  EXPECT_EQ(info.enumerations_size(), 2);
  EXPECT_EQ(info.simple_types_size(), 5);  // four declared, one synthetic
  EXPECT_EQ(info.array_types_size(), 3);
  EXPECT_EQ(info.categories_size(), 3);
}

// Values from a manifest are stored as written, so 50 stays although the limit is 10, and no
// change callback runs. The same 50 given to SetValue is cut to 10 and reported once.
TEST(ManifestEntry, ManifestSettingsSkipLimitsAndCallbacks) {
  LogCapture log;
  ConfigurationState state;
  int calls = 0;
  // Added before the load, so that a call made while loading would be counted too.
  state.AddChangeCallback([&](const std::string&) { ++calls; });
  ASSERT_TRUE(LoadEntry(ParseJson(R"({
    "ConfigurationProperties": { "level": { "Type": "integer", "UpperLimit": 10 } },
    "ConfigurationSettings": { "level": 50 }
  })"),
                        state))
      << log.Dump();
  EXPECT_EQ(state.GetValue("level").integer_value(), 50);
  EXPECT_EQ(calls, 0);
  state.SetValue("level", 50);
  EXPECT_EQ(state.GetValue("level").integer_value(), 10);
  EXPECT_EQ(calls, 1);
}

TEST(ManifestEntry, AbsentKeysAreFine) {
  LogCapture log;
  ConfigurationState state;
  // A whole section that is null counts as absent. A null inside a section is different: the error
  // fixtures refuse a null constant, default or setting.
  ASSERT_TRUE(LoadEntry(ParseJson(R"({"Constants": null, "SimpleTypes": null, "ConfigurationSettings": null})"),
                        state));
  EXPECT_TRUE(state.GetConstants().GetAll().empty());
  EXPECT_TRUE(state.GetProperties().GetAll().empty());
  // A missing properties section is only logged, and the load still succeeds.
  EXPECT_TRUE(log.Contains("ConfigurationProperties for 'Dev': no ConfigurationProperties found"));
  // An entry that is no object at all has none of the keys.
  EXPECT_TRUE(LoadEntry(ParseJson("[1, 2]"), state));
  EXPECT_TRUE(LoadEntry(ParseJson("\"text\""), state));
}

// Each fixture fails with the message that names its fault, without an
// exception escaping for values of the wrong JSON kind.
TEST(ManifestEntry, ErrorFixtures) {
  // One entry that must fail, with the messages the log must contain. Further messages may appear
  // without failing the row.
  struct Row {
    std::string json;
    std::vector<std::string> messages;
  };
  // The faulty properties are all named "speed", so this one prefix serves them all.
  const std::string p = std::string(kContext) + " 'speed'";
  // Some rows turn on a fine difference. The limit "abc" logs two messages, one from the
  // conversion and one from the type check. An empty Default falls back to the enumeration's
  // default, so the message names Medium. A property's default must match an enumerant exactly, so
  // "fast" is refused, although settings match without case. The priority 1e20 is a number but
  // doesn't fit in 32 bits.
  const std::vector<Row> rows = {
      {R"({"Constants": [1]})", {"Constants is not an object"}},
      {R"({"Constants": {"N": null}})", {"Constants.N cannot contain null value"}},
      {R"({"EnumerationTypes": [1]})", {"EnumerationTypes should be an object"}},
      {R"({"EnumerationTypes": {"Mode": {}}})", {"Enumeration 'Mode' defines neither Values nor Enums"}},
      {R"({"EnumerationTypes": {"Mode": 5}})", {"Enumeration 'Mode' defines neither Values nor Enums"}},
      {R"({"EnumerationTypes": {"Mode": {"Values": "Slow"}}})", {"Enumeration 'Mode' Values should be a list"}},
      {R"({"EnumerationTypes": {"Mode": {"Values": ["Slow", "Slow"]}}})", {"Enumeration 'Mode' reused value Slow"}},
      {R"({"EnumerationTypes": {"Mode": {"Values": ["Slow", {"a": 1}]}}})",
       {"Enumeration 'Mode'.Values.1 should be text, not a list or an object"}},
      {R"({"EnumerationTypes": {"Mode": {"Values": ["A"], "Default": 1}}})",
       {"Enumeration 'Mode' Default should be a string"}},
      {R"({"EnumerationTypes": {"Mode": {"Enums": {"Name": "A"}}}})", {"Enumeration 'Mode' Enums should be a list"}},
      {R"({"EnumerationTypes": {"Mode": {"Enums": [5]}}})", {"expected string for Enumeration 'Mode'.0.Name field"}},
      {R"({"EnumerationTypes": {"Mode": {"Enums": [{"Name": "A", "Label": ["x"]}]}}})",
       {"expected string for Enumeration 'Mode'.0.Label field"}},
      {R"({"EnumerationTypes": {"Mode": {"Enums": [{"Name": "A", "UserVisible": "yes"}]}}})",
       {"Enumeration 'Mode'.0.UserVisible should be a boolean"}},
      {R"({"EnumerationTypes": {"Mode": {"Enums": [{"Name": "Fast"}, {"Name": "Fast", "Label": "Other"}]}}})",
       {"Enumeration 'Mode' reused Name Fast"}},
      {R"({"EnumerationTypes": {"Mode": {"Enums": [{"Name": "Fast"}, {"Name": "Quick", "Label": "Fast"}]}}})",
       {"Enumeration 'Mode' reused Label Fast for Quick"}},
      {R"({"SimpleTypes": {"Name": "Speed"}})", {"SimpleTypes is not an array"}},
      {R"({"SimpleTypes": [{"BaseType": "integer"}]})", {"expected string for SimpleType.Name field"}},
      {R"({"SimpleTypes": ["Speed"]})", {"expected string for SimpleType.Name field"}},
      {R"({"SimpleTypes": [{"Name": "Speed", "BaseType": 3}]})",
       {"expected string for SimpleTypes[Speed].BaseType field"}},
      {R"({"SimpleTypes": [{"Name": "Speed", "BaseType": "integer", "Default": null}]})",
       {"SimpleTypes[Speed].Default cannot contain null value"}},
      {R"({"SimpleTypes": [{"Name": "Speed", "BaseType": "integer", "UpperLimit": 2.5}]})",
       {"SimpleTypes[Speed] has mismatched Type integer and Upper Limit 2.5"}},
      {R"({"SimpleTypes": [{"Name": "Speed", "BaseType": "integer", "LowerLimit": "abc"}]})",
       {"Unexpected value for integer: abc", "SimpleTypes[Speed] has mismatched Type integer and Lower Limit abc"}},
      {R"({"SimpleTypes": [{"Name": "Speed", "BaseType": "integer", "LowerLimit": [1, "a"]}]})",
       {"Array in SimpleTypes[Speed].LowerLimit must have homogenous elements"}},
      {R"({"SimpleTypes": [{"Name": "Speed", "BaseType": "integer", "LowerLimit": 1, "OutOfRangeHandling": "clamp"}]})",
       {"SimpleTypes[Speed] cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided"}},
      {R"({"SimpleTypes": [{"Name": "Speed", "BaseType": "integer", "LowerLimit": 1, "UpperLimit": 2,
           "OutOfRangeHandling": "Bounce"}]})",
       {"SimpleTypes[Speed] has unknown OutOfRangeHandling value 'Bounce'"}},
      {R"({"SimpleTypes": [{"Name": "Speed", "BaseType": "integer", "LowerLimit": 1, "UpperLimit": 2,
           "OutOfRangeHandling": 5}]})",
       {"expected string for SimpleTypes[Speed].OutOfRangeHandling field"}},
      {R"({"SimpleTypes": [{"Name": "Speed", "BaseType": "integer"}, {"Name": "Speed", "BaseType": "float"}]})",
       {"Redefined SimpleTypes 'Speed'"}},
      {R"({"ArrayTypes": {}})", {"ArrayTypes is not an array"}},
      {R"({"ArrayTypes": [{"Name": "Axes"}]})", {"expected string for ArrayTypes[Axes].ElementType field"}},
      {R"({"ArrayTypes": [7]})", {"expected string for ArrayTypes.Name field"}},
      {R"({"ArrayTypes": [{"Name": "Axes", "ElementType": "float", "ElementCount": "Missing"}]})",
       {"expected integer or Constants name for ArrayTypes[Axes].Size, got Missing"}},
      {R"({"ArrayTypes": [{"Name": "Axes", "ElementType": "float", "ElementCount": 2.5}]})",
       {"expected integer or constant name for ArrayTypes[Axes].Size"}},
      {R"({"ArrayTypes": [{"Name": "Axes", "ElementType": "float", "ElementCount": [1, 2]}]})",
       {"expected integer or constant name for ArrayTypes[Axes].Size"}},
      {R"({"ArrayTypes": [{"Name": "A", "ElementType": "float"}, {"Name": "A", "ElementType": "integer"}]})",
       {"Redefined ArrayTypes A"}},
      {R"({"PropertyCategories": {"Path": "x"}})", {"PropertyCategories should be an array"}},
      {R"({"ConfigurationProperties": [1]})",
       {std::string(kContext) + ": ConfigurationProperties is expected to be an object"}},
      {R"({"ConfigurationProperties": {"speed": {}}})", {p + " should have a Type or Default"}},
      {R"({"ConfigurationProperties": {"speed": 5}})", {p + " should have a Type or Default"}},
      {R"({"ConfigurationProperties": {"speed": {"Type": "Bogus"}}})",
       {p + " has undefined type 'Bogus'", p + " should have a Default (I can't guess for type Bogus)"}},
      {R"({"EnumerationTypes": {"Mode": {"Values": ["Slow", "Fast"]}},
          "ConfigurationProperties": {"speed": {"Type": "Mode", "Default": "fast"}}})",
       {p + " has unknown value 'fast' for enumeration Mode"}},
      {R"({"EnumerationTypes": {"Mode": {"Values": ["Slow", "Fast"], "Default": "Medium"}},
          "ConfigurationProperties": {"speed": {"Type": "Mode", "Default": ""}}})",
       {p + " has unknown value 'Medium' for enumeration Mode"}},
      {R"({"EnumerationTypes": {"Mode": {"Values": ["Slow", "Fast"]}},
          "ConfigurationProperties": {"speed": {"Type": "Mode", "Default": 1}}})",
       {p + " should have a string value for enumeration Mode"}},
      {R"({"ConfigurationProperties": {"speed": {"Type": "integer", "Default": 2.5}}})",
       {p + " has mismatched Type integer and Default 2.5"}},
      {R"({"ConfigurationProperties": {"speed": {"Type": "integer", "Default": null}}})",
       {p + " cannot contain null value"}},
      {R"({"ConfigurationProperties": {"speed": {"Default": [1, "a"]}}})",
       {"Array in " + p + " must have homogenous elements"}},
      {R"({"ConfigurationProperties": {"speed": {"Default": 1, "Metadata": 3}}})", {"Metadata is not an object"}},
      {R"({"ConfigurationProperties": {"speed": {"Default": 1, "Metadata": {"a": null}}}})",
       {p + " cannot contain null value"}},
      {R"({"ConfigurationProperties": {"speed": {"Default": 1, "Label": ["x"]}}})",
       {p + ".Label should be text, not a list or an object"}},
      {R"({"ConfigurationProperties": {"speed": {"Default": 1, "Type": {}}}})",
       {p + ".Type should be text, not a list or an object"}},
      {R"({"ConfigurationProperties": {"speed": {"Default": 1, "UserVisible": "yes"}}})",
       {p + ".UserVisible should be a boolean"}},
      {R"({"ConfigurationProperties": {"speed": {"Default": 1, "Priority": "high"}}})",
       {p + ".Priority should be a 32-bit integer"}},
      {R"({"ConfigurationProperties": {"speed": {"Default": 1, "Priority": 1e20}}})",
       {p + ".Priority should be a 32-bit integer"}},
      {R"({"ConfigurationProperties": {"speed": {"Type": "integer", "UpperLimit": 2.5}}})",
       {p + " has mismatched Type integer and Upper Limit 2.5"}},
      {R"({"SimpleTypes": [{"Name": "speedSimpleType", "BaseType": "float"}],
          "ConfigurationProperties": {"speed": {"Type": "float", "LowerLimit": 0}}})",
       {p + " unexpectedly overlaps another simple type (speedSimpleType); make an explicit type or fix this bug"}},
      {R"({"ConfigurationSettings": [1]})", {"ConfigurationSettings is expected to be an object"}},
      {R"({"ConfigurationSettings": {"rate": null}})", {"Configuration setting 'rate' cannot contain null value"}},
      {R"({"ConfigurationProperties": {"flag": {"Type": "boolean"}}, "ConfigurationSettings": {"flag": "maybe"}})",
       {"Unexpected value for boolean: maybe",
        "Configuration setting 'flag' has defined Type boolean but value maybe"}},
      {R"({"ConfigurationProperties": {"count": {"Type": "integer"}}, "ConfigurationSettings": {"count": "12abc"}})",
       {"Configuration setting 'count' has defined Type integer but value 12abc"}},
  };
  // Each row gets a fresh log and state, so a definition or message left by one row can't make
  // another pass or fail.
  for (const auto& row : rows) {
    // Adds the row's JSON to any failure below, which would otherwise not say which fixture it
    // came from.
    SCOPED_TRACE(row.json);
    LogCapture log;
    ConfigurationState state;
    // Starts as true so that an exception, which leaves it unassigned, also fails the check that
    // loading was refused.
    bool loaded = true;
    EXPECT_NO_THROW(loaded = LoadEntry(ParseJson(row.json), state));
    EXPECT_FALSE(loaded);
    for (const auto& message : row.messages) EXPECT_TRUE(log.Contains(message)) << message << "\n" << log.Dump();
  }
}

// Runs the capture at the fatal level to tell the two kinds of message apart: a mismatched limit
// is reported to the user and still gets through, while a wrong Constants section is only logged
// and leaves no record.
TEST(ManifestEntry, MessageKinds) {
  // Reports go out whatever the level; logs only at their level.
  LogCapture log(LOG_LEVEL_FATAL);
  ConfigurationState state;
  EXPECT_FALSE(LoadEntry(ParseJson(R"({"SimpleTypes": [{"Name": "S", "BaseType": "integer", "UpperLimit": 2.5}]})"),
                         state));
  auto records = log.Records();
  // Exactly one record also shows that nothing else was reported on the way to the failure.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "SimpleTypes[S] has mismatched Type integer and Upper Limit 2.5");
  EXPECT_TRUE(records[0].userFacing);
  EXPECT_EQ(records[0].level, LOG_LEVEL_ERROR);
  // The record carries the name of the reporting function, so renaming that function or moving the
  // report elsewhere changes this result.
  EXPECT_STREQ(records[0].function, "ParseRangeInfo");

  // Drops the first report, so that the check for an empty log speaks only for the second load.
  log.Clear();
  EXPECT_FALSE(LoadEntry(ParseJson(R"({"Constants": []})"), state));
  EXPECT_TRUE(log.Records().empty());
}

// Collects unusual input that is accepted, then loads one more entry into the same state to show a
// name clash.
TEST(ManifestEntry, DefinitionDetails) {
  LogCapture log;
  ConfigurationState state;
  ASSERT_TRUE(LoadEntry(ParseJson(R"({
    "EnumerationTypes": {
      "Both": { "Values": ["A"], "Enums": "ignored" },
      "Labels": { "Enums": [ { "Name": "fastMode" }, { "Name": "FastMode" },
                             { "Name": "Hidden", "Label": "Fast mode", "UserVisible": 0 } ] },
      "Nothing": { "Values": [], "Default": null }
    },
    "SimpleTypes": [ { "Name": "W", "BaseType": "integer", "LowerLimit": 0, "UpperLimit": 9,
                       "OutOfRangeHandling": "wrap" } ],
    "ConfigurationProperties": {
      "speed": { "Type": "float", "Default": 2 },
      "count": { "Type": "integer", "Default": "5" },
      "bare": { "LowerLimit": 0 , "Default": 1},
      "hint": { "Default": 1, "Label": 7, "Description": null, "Priority": 3.0, "UserVisible": 0 }
    }
  })"),
                        state))
      << log.Dump();
  // Values takes precedence when both keys are present. Enums isn't looked at then; its text would
  // otherwise fail for not being a list.
  EXPECT_EQ(state.GetEnumerations().Find("Both")->enumerants_size(), 1);
  const auto* labels = state.GetEnumerations().Find("Labels");
  EXPECT_EQ(labels->enumerants(0).label(), "fastMode");
  // The two names differ only in their first letter, yet their labels differ as well, because only
  // the name with a leading capital is split. That is why neither counts as reused.
  EXPECT_EQ(labels->enumerants(1).label(), "Fast mode");
  // The number 0 is accepted as false here, while the text "yes" is refused in the error fixtures.
  // Being hidden also lets this enumerant share the label "Fast mode".
  EXPECT_FALSE(labels->enumerants(2).user_visible());
  // An empty Values list is a valid enumeration, and a null Default beside it counts as not given.
  EXPECT_EQ(state.GetEnumerations().Find("Nothing")->enumerants_size(), 0);
  EXPECT_EQ(state.GetSimpleTypes().Find("W")->out_of_range_handling(), zq::cfg::OutOfRangeHandling_Wrap);

  EXPECT_EQ(PropertyOf(state, "speed").default_value().value_case(), Variant::kFloatValue);
  EXPECT_EQ(PropertyOf(state, "speed").default_value().float_value(), 2.0f);
  // The default is written as the text "5" and converted to the declared type integer.
  EXPECT_EQ(PropertyOf(state, "count").default_value().integer_value(), 5);
  EXPECT_EQ(PropertyOf(state, "bare").type(), "bareSimpleType");
  // A limit is enough to create the synthetic type, even with no Type given. Its base type then
  // stays empty and isn't taken from the default 1.
  EXPECT_EQ(state.GetSimpleTypes().Find("bareSimpleType")->base_type(), "");
  const auto& hint = PropertyOf(state, "hint");
  // Hint fields are read leniently: the number 7 becomes label text, a null description becomes
  // empty, and 3.0 passes as an integer priority because it has no fraction.
  EXPECT_EQ(hint.label(), "7");
  EXPECT_EQ(hint.description(), "");
  EXPECT_EQ(hint.priority(), 3);
  EXPECT_FALSE(hint.user_visible());

  // A second property of the same name in the same store overlaps its synthetic type.
  log.Clear();
  // The state still holds bareSimpleType from the first load. Loading "bare" again tries to create
  // that type once more, and the clash is an error even though both definitions ask for the same
  // limit.
  EXPECT_FALSE(
      LoadEntry(ParseJson(R"({"ConfigurationProperties": {"bare": {"LowerLimit": 0, "Default": 1}}})"), state));
  EXPECT_TRUE(log.Contains(std::string(kContext) +
                           " 'bare' unexpectedly overlaps another simple type (bareSimpleType); make an explicit "
                           "type or fix this bug"));
}

// A constant can be defined once per store, even when the definitions come from separate
// documents. The first document sets N to 4, and the second fails when it tries to set 5.
TEST(ManifestEntry, ConstantsRedefinedAcrossDocuments) {
  LogCapture log;
  PropertyDefinitionStore store;
  ASSERT_TRUE(ParsePropertyDefinitions(ParseJson(R"({"Constants": {"N": 4}})"), store));
  EXPECT_EQ(store.GetConstants().Find("N")->value().integer_value(), 4);
  EXPECT_FALSE(ParsePropertyDefinitions(ParseJson(R"({"Constants": {"N": 5}})"), store));
  EXPECT_TRUE(log.Contains("Redefining Constants.N 'N'"));
}

// The callback's return value steers the parse: false ends it at once and makes ParseProperties
// fail.
TEST(ManifestEntry, PropertyCallbackCanStopTheParse) {
  LogCapture log;
  PropertyDefinitionStore store;
  std::vector<std::string> seen;
  EXPECT_FALSE(ParseProperties("ctx", ParseJson(R"({"P": {"b": {"Default": 1}, "a": {"Default": 2}, "c": {}}})"),
                               "P", store, [&](const Json::Value& object, zq::cfg::CommonProperty& definition) {
                                 // The callback gets the property's own JSON object and a
                                 // definition whose name is already filled in. "a" is recorded and
                                 // returns true; "b" is recorded and returns false. "c" has
                                 // neither Type nor Default and would be an error if it were
                                 // reached.
                                 seen.push_back(definition.name() + "=" + object["Default"].asString());
                                 return definition.name() != "b";
                               }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=2", "b=1"}));  // ascending names; c never reached
}

// This conversion takes no property store, so there is no declared type to convert to and each
// value keeps the kind it has in the JSON.
TEST(ConfigurationSettings, ConvertJsonObject) {
  LogCapture log;
  std::map<std::string, zq::cfg::ConfigurationSetting> out;
  ASSERT_TRUE(ConvertJsonObjectToConfigurationSettings("s", ParseJson(R"({"b": "7", "a": [1, 2]})"), out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out["b"].value().string_value(), "7");  // no coercion
  // The map key carries the name; the name field inside the setting stays unset.
  EXPECT_FALSE(out["b"].has_name());
  EXPECT_EQ(Display(out["a"].value()), "[1, 2]");

  // out still holds the two settings from the first call, so the failing calls are judged only by
  // their result and the log.
  EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("s", ParseJson("[1]"), out));
  EXPECT_TRUE(log.Contains("setting contains unexpected s type (expected object)"));
  EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("s", ParseJson(R"({"z": null})"), out));
  EXPECT_TRUE(log.Contains("Configuaration setting 'z' cannot contain null value"));
}

TEST(PropertyLabels, SplitCamelCase) {
  // Underscores and hyphens become spaces, and a capital right after an underscore is kept. Inside
  // a name that starts with a capital, later capitals are lowered and usually set apart, as in
  // "Max speed". In Max_speedLimit, though, the L is lowered without a space. Names starting in
  // lower case, and RGBColor, keep their capitals.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"maxSpeed", "maxSpeed"},     {"MaxSpeed", "Max speed"},     {"RGBColor", "RGBColor"},
      {"head_pose", "head pose"},   {"Head_Pose", "Head Pose"},    {"Max_speedLimit", "Max speedlimit"},
      {"", ""},                     {"a-b", "a b"},                {"HeadPoseOffset", "Head pose offset"},
      {"X", "X"},                   {"_Lead", " Lead"},            {"fastMode", "fastMode"},
      {"FastMode", "Fast mode"},    {"A1B", "A1 b"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(SplitCamelCase(input), expected) << input;
}

TEST(PropertyPaths, ResolveRelativePathPropertyValue) {
  LogCapture log;
  // The process id keeps parallel runs apart. The slash is added after GetFullPath so that
  // expected paths can be formed by plain appending. The test doesn't create this directory, as
  // results are compared as text.
  const std::string data = GetFullPath("./devicedata_test_data_" + std::to_string(::getpid())) + "/";
  ASSERT_EQ(setenv("ZQ_DAZ_DATA", data.c_str(), 1), 0);
  ASSERT_EQ(setenv("ZQSDK", "/opt/sdk", 1), 0);

  // The joined path is normalised: "sub/.." cancels out and leaves file.json directly under the
  // root.
  EXPECT_EQ(ResolveRelativePathPropertyValue("ZQ_DAZ_DATA", "sub/../file.json"), data + "file.json");
  // The variable has no slash at its end, so one is put between root and path.
  EXPECT_EQ(ResolveRelativePathPropertyValue("ZQSDK", "lib/x"), "/opt/sdk/lib/x");
  EXPECT_EQ(ResolveRelativePathPropertyValue("USER_HOME", "f"), GetFullPath(GetHomeDirectory() + "f"));
  EXPECT_EQ(ResolveRelativePathPropertyValue("NONE", "rel/f"), "rel/f");
  // An absolute path is returned unchanged whatever the root. Even the unknown root Elsewhere logs
  // nothing then, as the check after the loop shows.
  for (const char* root : {"NONE", "ZQSDK", "ZQ_DAZ_DATA", "USER_HOME", "USER_TEMP", "Elsewhere"})
    EXPECT_EQ(ResolveRelativePathPropertyValue(root, "/abs/f"), "/abs/f") << root;
  EXPECT_TRUE(log.Messages().empty()) << log.Dump();

  EXPECT_EQ(ResolveRelativePathPropertyValue("zqsdk", "rel"), "rel");  // roots compare with case
  EXPECT_TRUE(log.Contains("Unhandled RelativePathRoot 'zqsdk'"));
  log.Clear();
  // At the error level the message about an unknown root disappears, so it is an ordinary log
  // below that level and not a report to the user. The path still comes back unchanged.
  log.SetLevel(LOG_LEVEL_ERROR);
  EXPECT_EQ(ResolveRelativePathPropertyValue("Other", "rel"), "rel");
  EXPECT_TRUE(log.Messages().empty());

  // This comes last because the checks above need the variable. With it unset, the relative path
  // is returned as given.
  ASSERT_EQ(unsetenv("ZQSDK"), 0);
  EXPECT_EQ(ResolveRelativePathPropertyValue("ZQSDK", "lib/x"), "lib/x");
}

}  // namespace
