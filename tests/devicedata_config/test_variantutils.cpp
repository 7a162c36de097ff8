/*
 * Checks the conversions between JSON, variants and display text, and the coercion of variants to
 * named types. Most tests are tables that parse a JSON text, turn it into a variant and compare
 * the case number, the display text and the logged message. The coercion tests also need a
 * definition store, because a type name may refer to a registered enumeration, simple type or
 * array type. Failed calls are checked for what they leave in the output as well.
 */
#include <gtest/gtest.h>

#include "configurationstate.h"
#include "testsupport.h"
#include "variantutils.h"

namespace {

using zq::cfg::Variant;

TEST(VariantUtils, JsonToVariant) {
  struct Row {
    std::string json;
    bool ok;
    int valueCase;
    std::string display;  // quoted strings; on failure, the expected message
  };
  // The elements decide the case of a list: integers and floats mix into a float list in either
  // order, other mixtures fail. An empty list has no element to go by and becomes a string list,
  // case 5. An empty object succeeds but leaves the variant unset. Messages extend the context by
  // key and index, so the null in {"a": [null]} is reported at ctx.a.0.
  const std::vector<Row> rows = {
      {"5", true, 2, "5"},
      {"-9223372036854775808", true, 2, "-9223372036854775808"},
      {"18446744073709551615", true, 2, "-1"},  // above the signed range: same 64-bit pattern
      {"2.5", true, 3, "2.5"},
      {"\"x\"", true, 1, "\"x\""},
      {"true", true, 4, "true"},
      {"[1, 2.5]", true, 7, "[1, 2.5]"},
      {"[2.5, 1]", true, 7, "[2.5, 1]"},
      {"[]", true, 5, "[]"},
      {"[\"a\", \"b\"]", true, 5, "[a, b]"},
      {"[1, 2]", true, 6, "[1, 2]"},
      {"[true, false]", true, 8, "[true, false]"},
      {"[{\"a\": 1}, {\"b\": \"x\"}]", true, 10, "[{\"a\": 1}, {\"b\": \"x\"}]"},
      {"{\"b\": 1, \"a\": true}", true, 9, "{\"a\": true, \"b\": 1}"},
      {"{\"m\": {\"x\": [1, 2]}}", true, 9, "{\"m\": {\"x\": [1, 2]}}"},
      {"{}", true, 0, "(not set)"},
      {"null", false, 0, "ctx cannot contain null value"},
      {"[1, null]", false, 0, "ctx.1 cannot contain null value"},
      {"{\"a\": [null]}", false, 0, "ctx.a.0 cannot contain null value"},
      {"[1, \"a\"]", false, 0, "Array in ctx must have homogenous elements"},
      {"[true, 1]", false, 0, "Array in ctx must have homogenous elements"},
      {"[[1, 2]]", false, 0, "Array in ctx must consist of scalar elements (not lists)"},
      {"[[]]", false, 0, "Array in ctx must consist of scalar elements (not lists)"},
      {"[{}]", false, 0, "Unexpected value in ctx"},
      {"[[{\"a\": 1}]]", false, 0, "Unexpected value in ctx"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    LogCapture log;
    Variant out;
    ASSERT_EQ(ConvertJsonToVariant("ctx", ParseJson(row.json), out), row.ok) << log.Dump();
    if (row.ok) {
      EXPECT_EQ(static_cast<int>(out.value_case()), row.valueCase);
      EXPECT_EQ(VariantToDisplayString(out, true), row.display);
      // Success must also be silent, so a conversion that works but logs a complaint fails the
      // test.
      EXPECT_TRUE(log.Messages().empty()) << log.Dump();
    } else {
      EXPECT_TRUE(log.Contains(row.display)) << log.Dump();
    }
  }
}

// An empty object is not among the round trips: it becomes an unset variant, which cannot be
// turned back into JSON.
TEST(VariantUtils, VariantToJson) {
  // Round trips through the variant give the same JSON.
  for (const char* text : {"5", "2.5", "\"x\"", "false", "[\"a\"]", "[1, 2]", "[0.5, 1.5]", "[true]",
                           "{\"a\": {\"b\": [1]}, \"c\": \"d\"}", "[{\"a\": 1}, {\"b\": 2}]", "[]"}) {
    SCOPED_TRACE(text);
    Variant v;
    ASSERT_TRUE(ConvertJsonToVariant("ctx", ParseJson(text), v));
    Json::Value back;
    ASSERT_TRUE(ConvertVariantToJson(v, back));
    // Parsed values are compared, so key order and spacing do not matter.
    EXPECT_EQ(back, ParseJson(text));
  }

  Variant big;
  // The lowest 64-bit value shows that neither the width nor the sign is lost on the way.
  big.set_integer_value(INT64_MIN);
  Json::Value out;
  ASSERT_TRUE(ConvertVariantToJson(big, out));
  EXPECT_EQ(out.asInt64(), INT64_MIN);

  // A later entry of the same key wins.
  Variant map;
  // A named map is a list of entries, so unlike a JSON object it can hold one key twice. The
  // entries are 1 and then 2, and the result is 2.
  auto* first = map.mutable_named_map()->add_fields();
  first->set_key("k");
  first->mutable_value()->set_integer_value(1);
  auto* second = map.mutable_named_map()->add_fields();
  second->set_key("k");
  second->mutable_value()->set_integer_value(2);
  ASSERT_TRUE(ConvertVariantToJson(map, out));
  EXPECT_EQ(out, ParseJson("{\"k\": 2}"));

  LogCapture log;
  EXPECT_FALSE(ConvertVariantToJson(Variant(), out));
  EXPECT_TRUE(log.Contains("Unexpected variant type 0 not processed")) << log.Dump();
  // The entry has a key but no value. Its failure must pass up through the map and the list to the
  // caller.
  Variant withEmptyEntry;
  withEmptyEntry.mutable_named_map_list()->add_values()->add_fields()->set_key("empty");
  EXPECT_FALSE(ConvertVariantToJson(withEmptyEntry, out));
}

// Gives each test a fresh store with an enumeration, a simple type over integer and an array type,
// so that coercion meets registered names besides the built-in ones.
class Coercion : public ::testing::Test {
 protected:
  void SetUp() override {
    AddEnumeration(store, "Mode", {"Slow", "Fast"});
    AddSimpleType(store, "Percent", "integer");
    auto axes = NewRegistryObject<zq::cfg::ArrayType>();
    axes->set_name("Axes");
    store.GetArrayTypes().Register("Axes", axes);
  }
  PropertyDefinitionStore store;
};

TEST_F(Coercion, Table) {
  struct Row {
    std::string json;  // the value before coercion, as JSON
    std::string type;
    bool ok;
    int valueCase;  // after coercion, failed or not
    std::string display;
    std::string message;  // expected on failure
  };
  // Text is parsed for the target type, other values are converted or refused by their case.
  // "12abc" fails and yet leaves the integer 12, so callers must test the result and not the case.
  // Boolean words are case-sensitive, while "FAST" matches an enumerant and is rewritten to
  // "Fast". An integer widens to float, but 3.0 does not become an integer. Vector length is not
  // checked: two numbers pass as vec3.
  const std::vector<Row> rows = {
      {"\"yes\"", "boolean", true, 4, "true", ""},
      {"\"t\"", "boolean", true, 4, "true", ""},
      {"\"0\"", "boolean", true, 4, "false", ""},
      {"\"n\"", "boolean", true, 4, "false", ""},
      {"\"YES\"", "boolean", false, 1, "YES", "Unexpected value for boolean: YES"},
      {"\"12\"", "integer", true, 2, "12", ""},
      {"\" -12\"", "integer", true, 2, "-12", ""},
      {"\"12abc\"", "integer", false, 2, "12", "Unexpected value for integer: 12abc"},
      {"\"abc\"", "integer", false, 1, "abc", "Unexpected value for integer: abc"},
      {"\"\"", "integer", false, 1, "", "Unexpected value for integer: "},
      {"\"99999999999999999999\"", "integer", false, 1, "99999999999999999999",
       "Unexpected value for integer: 99999999999999999999"},
      {"\"1.5\"", "float", true, 3, "1.5", ""},
      {"\"1e999\"", "float", false, 1, "1e999", "Unexpected value for float: 1e999"},
      {"\"x\"", "float", false, 1, "x", "Unexpected value for float: x"},
      {"\"7\"", "Percent", true, 2, "7", ""},
      {"\"FAST\"", "Mode", true, 1, "Fast", ""},
      {"\"medium\"", "Mode", false, 1, "medium", "Unrecognized enumerant 'medium' for 'Mode'"},
      {"\"[1, 2]\"", "vec3", true, 6, "[1, 2]", ""},  // parsed as JSON, not coerced further
      {"\"{\\\"a\\\": 1}\"", "namedMap", true, 9, "{\"a\": 1}", ""},
      {"\"[1, \\\"a\\\"]\"", "Axes", false, 1, "[1, \"a\"]", "Array in [1, \"a\"] must have homogenous elements"},
      {"\"abc\"", "string", true, 1, "abc", ""},
      {"\"abc\"", "any", true, 1, "abc", ""},
      {"3", "float", true, 3, "3", ""},
      {"3", "Percent", true, 2, "3", ""},
      {"3.0", "integer", false, 3, "3", ""},
      {"3", "string", false, 2, "3", ""},
      {"3", "keyOrButton", true, 2, "3", ""},
      {"3", "Mode", true, 2, "3", ""},
      {"[1, 2, 3]", "point3", true, 7, "[1, 2, 3]", ""},
      {"[1, 2, 3]", "floatList", true, 7, "[1, 2, 3]", ""},
      {"[1, 2, 3]", "integerList", true, 6, "[1, 2, 3]", ""},
      {"[1, 2, 3]", "stringList", false, 6, "[1, 2, 3]", ""},
      {"[]", "booleanList", true, 8, "[]", ""},
      {"[]", "vec3", true, 7, "[0, 0, 0]", ""},  // an empty list becomes the type's zero value
      {"[\"a\"]", "integerList", false, 5, "[a]", ""},
      {"{\"a\": 1}", "namedMap", true, 9, "{\"a\": 1}", ""},
      {"[{\"a\": 1}]", "namedMapList", true, 10, "[{\"a\": 1}]", ""},
      {"{}", "integer", false, 0, "(not set)", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json + " as " + row.type);
    LogCapture log;
    Variant value;
    ASSERT_TRUE(ConvertJsonToVariant("ctx", ParseJson(row.json), value) || row.json == "{}");
    EXPECT_EQ(CoerceVariantToType(value, row.type, store), row.ok);
    EXPECT_EQ(static_cast<int>(value.value_case()), row.valueCase);
    // Display with quoting puts quotes around a string, case 1, so the expected text gets them for
    // that case only.
    EXPECT_EQ(VariantToDisplayString(value, true), row.valueCase == 1 ? "\"" + row.display + "\"" : row.display);
    if (!row.message.empty()) {
      EXPECT_TRUE(log.Contains(row.message)) << log.Dump();
    }
  }
}

TEST_F(Coercion, MalformedTextForOtherTypes) {
  LogCapture log;
  Variant out;
  EXPECT_FALSE(CoerceTextToType("vec3", "{bad", store, out));
  bool found = false;
  // The prefix is 31 characters long, so the size check demands that some detail from the parser
  // follows it. With position 0, rfind matches at the start of the message only.
  for (const auto& m : log.Messages()) found |= m.rfind("Failed to convert from string: ", 0) == 0 && m.size() > 31;
  EXPECT_TRUE(found) << log.Dump();

  // Nesting beyond the parser's limit is a failure, not an exception.
  EXPECT_FALSE(CoerceTextToType("vec3", std::string(5000, '['), store, out));
  // Percent resolves to integer, so the text is parsed as a number. The output variant is the one
  // already used by the failed calls.
  EXPECT_TRUE(CoerceTextToType("Percent", "42", store, out));
  EXPECT_EQ(out.integer_value(), 42);
}

TEST(VariantUtils, DisplayText) {
  struct Row {
    std::string json;
    bool quote;
    std::string display;
  };
  // The quote flag affects a string at the top level only: list elements stay bare and strings
  // inside maps are quoted even when it is false. Floats show six significant digits, so 123456789
  // becomes 1.23457e+08.
  const std::vector<Row> rows = {
      {"\"v\"", false, "v"},
      {"\"v\"", true, "\"v\""},
      {"0.1", false, "0.1"},
      {"1e10", false, "1e+10"},
      {"123456789.0", false, "1.23457e+08"},
      {"-4", false, "-4"},
      {"[\"a\", \"b\"]", true, "[a, b]"},  // list elements never quoted
      {"{\"k\": \"v\"}", false, "{\"k\": \"v\"}"},
      {"[{\"k\": [1.5]}, {}]", false, "[{\"k\": [1.5]}, {}]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    Variant v;
    Json::Value json = ParseJson(row.json);
    if (row.json == "[{\"k\": [1.5]}, {}]") {
      // An empty map inside a list: JSON cannot carry it, build it directly.
      ASSERT_TRUE(ConvertJsonToVariant("ctx", ParseJson("[{\"k\": [1.5]}]"), v));
      v.mutable_named_map_list()->add_values();
    } else {
      ASSERT_TRUE(ConvertJsonToVariant("ctx", json, v));
    }
    EXPECT_EQ(VariantToDisplayString(v, row.quote), row.display);
  }
  EXPECT_EQ(VariantToDisplayString(Variant(), true), "(not set)");
}

TEST(VariantUtils, TypeNamesAndListTests) {
  // The position in this list is the case number. The last entry, 11, lies just past the highest
  // named case and must give an empty name, as must a negative number.
  const std::vector<std::string> names = {"",           "string",      "integer",     "float",
                                          "boolean",    "stringList",  "integerList", "floatList",
                                          "booleanList", "namedMap",   "namedMapList", ""};
  for (int c = 0; c < static_cast<int>(names.size()); ++c) EXPECT_EQ(GetVariantTypeName(c), names[c]) << c;
  EXPECT_EQ(GetVariantTypeName(-1), "");

  // One variant serves all checks, since asking for another mutable member drops the previous
  // content. An unset variant does not count as an empty list.
  Variant v;
  EXPECT_FALSE(IsVariantListEmpty(v));
  v.mutable_named_map();
  EXPECT_FALSE(IsVariantListEmpty(v));  // a map is no list
  v.mutable_named_map_list();
  EXPECT_TRUE(IsVariantListEmpty(v));
  v.mutable_integer_list();
  EXPECT_TRUE(IsVariantListEmpty(v));
  v.mutable_integer_list()->add_values(1);
  EXPECT_FALSE(IsVariantListEmpty(v));

  // floatList counts as a vector type along with the fixed-size ones. The comparison is
  // case-sensitive, so "Vec3" does not.
  for (const char* t : {"floatList", "point2", "point3", "vec3", "vec4", "rgb", "rgba", "quat"})
    EXPECT_TRUE(IsVectorTypeName(t)) << t;
  for (const char* t : {"integerList", "Vec3", "float", ""}) EXPECT_FALSE(IsVectorTypeName(t)) << t;
}

// Integers are accepted and converted. Any other case yields the fallback, with a warning that
// names the setting and the case number, such as 4 for a boolean.
TEST(VariantUtils, GetVariantFloat) {
  LogCapture log(LOG_LEVEL_WARNING);
  Variant v;
  v.set_float_value(2.5f);
  EXPECT_EQ(GetVariantFloat("x", v, 9.0f), 2.5f);
  v.set_integer_value(-3);
  EXPECT_EQ(GetVariantFloat("x", v, 9.0f), -3.0f);
  EXPECT_TRUE(log.Messages().empty());
  v.set_boolean_value(true);
  EXPECT_EQ(GetVariantFloat("x", v, 9.0f), 9.0f);
  ASSERT_EQ(log.Messages(), std::vector<std::string>{"Expected float or integer for 'x', got type 4"});
  EXPECT_EQ(log.Records()[0].level, LOG_LEVEL_WARNING);

  log.Clear();
  // Above warning level the message is dropped, but the fallback is still returned.
  log.SetLevel(LOG_LEVEL_ERROR);
  EXPECT_EQ(GetVariantFloat("x", Variant(), 1.0f), 1.0f);
  EXPECT_TRUE(log.Messages().empty());
}

}  // namespace
