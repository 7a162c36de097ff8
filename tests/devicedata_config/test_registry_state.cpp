/*
 * Tests the registry template, the property definition store and the configuration state by
 * calling their public methods and comparing results, log records, callback events and object
 * lifetimes. Definitions are registered first, because a setting takes its default and limits from
 * the property and type found under its name. Reading a setting can itself create it, so several
 * tests look into the registry with Find when they must not disturb it. Registries hold shared
 * pointers and copies share the objects, which is why ownership is watched through weak pointers.
 * Numbers in the tables stand for the value case of the variant, with 0 for not set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "configurationstate.h"
#include "testsupport.h"
#include "variantutils.h"

namespace {

using zq::cfg::Variant;

// ---- SimpleRegistry ----

class CountingRegistry : public SimpleRegistry<std::string, int> {
 public:
  // The answer of KeepExisting. While it is true, Register leaves a present entry alone and
  // returns null.
  bool refuse = false;
  // Counts OnRegistered calls. A refused registration does not raise it, so it stays at 2 after
  // the third Register call for "x".
  int registered = 0;

 protected:
  // Both objects are ignored, so the test alone decides whether a replacement goes through.
  bool KeepExisting(const int*, const int*) override { return refuse; }
  void OnRegistered(int*) override { ++registered; }
};

// Takes one key through insertion, replacement, refusal and removal. The steps build on each
// other: the refusal check needs `b` in place, and Remove must then give back that same `b`.
TEST(SimpleRegistry, RegisterReplaceFindRemove) {
  CountingRegistry registry;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  EXPECT_TRUE(registry.GetAll().empty());
  // Null here means that nothing was replaced, not that the registration failed.
  EXPECT_EQ(registry.Register("x", a), nullptr);
  EXPECT_EQ(registry.registered, 1);
  EXPECT_EQ(registry.Register("x", b), a);  // the replaced object comes back
  EXPECT_EQ(registry.registered, 2);
  EXPECT_EQ(registry.Find("x"), b.get());
  EXPECT_EQ(registry.FindShared("x"), b);
  EXPECT_EQ(registry.GetAll(), std::vector<int*>{b.get()});
  EXPECT_EQ(registry.Find("X"), nullptr);  // case-sensitive keys

  // A refused registration returns null just as a first insertion does. Only Find, which still
  // gives `b`, and the unchanged counter tell the two apart.
  registry.refuse = true;
  EXPECT_EQ(registry.Register("x", a), nullptr);
  EXPECT_EQ(registry.Find("x"), b.get());
  EXPECT_EQ(registry.registered, 2);

  // Removing an unknown key yields null. Removing a known one hands the shared pointer to the
  // caller, who may keep the object alive.
  EXPECT_EQ(registry.Remove("absent"), nullptr);
  EXPECT_EQ(registry.Remove("x"), b);
  EXPECT_EQ(registry.Find("x"), nullptr);
  EXPECT_TRUE(registry.GetAll().empty());
}

// Copying a registry copies its shared pointers. Replacing an entry in one copy leaves the others
// alone, while a change to an object shows in every registry that still holds it.
TEST(SimpleRegistry, CopiesShareObjectsButNotEntries) {
  SimpleRegistry<std::string, zq::cfg::Constant> source;
  auto first = NewRegistryObject<zq::cfg::Constant>();
  first->set_name("first");
  source.Register("k", first);

  SimpleRegistry<std::string, zq::cfg::Constant> copy(source);
  auto second = NewRegistryObject<zq::cfg::Constant>();
  copy.Register("k", second);
  EXPECT_EQ(source.Find("k"), first.get());
  EXPECT_EQ(copy.Find("k"), second.get());

  // Made from `source`, so "k" is still the first object here although `copy` has replaced its own
  // entry.
  SimpleRegistry<std::string, zq::cfg::Constant> other(source);
  other.Find("k")->set_name("changed");
  EXPECT_EQ(source.Find("k")->name(), "changed");

  {
    // The end of this scope drops one owner of the first object. The registry must not destroy
    // objects that others share.
    SimpleRegistry<std::string, zq::cfg::Constant> shortLived(source);
  }
  EXPECT_EQ(source.Find("k")->name(), "changed");  // what another registry holds lives on

  // An object that no registry and no caller holds any more is freed.
  std::weak_ptr<zq::cfg::Constant> watched = second;
  // Leaves `copy` as the only owner of the second object. Register then returns the replaced
  // pointer as a temporary, which is gone at the end of that statement, so the weak pointer has
  // expired on the next line.
  second.reset();
  EXPECT_FALSE(watched.expired());
  copy.Register("k", NewRegistryObject<zq::cfg::Constant>());
  EXPECT_TRUE(watched.expired());
  // Three owners are left at this point: `first`, `source` and `other`. They are dropped one after
  // another, and the object must survive until the last. The pointers returned by Remove are
  // discarded and keep nothing alive.
  std::weak_ptr<zq::cfg::Constant> sharedWithCopies = first;
  first.reset();
  source.Remove("k");
  EXPECT_FALSE(sharedWithCopies.expired());  // `other` still holds it
  other.Remove("k");
  EXPECT_TRUE(sharedWithCopies.expired());
}

// ---- Built-in defaults and property defaults ----

TEST(PropertyDefinitionStore, BuiltInDefaults) {
  // A row with ok false expects an unset variant, so its display text is not compared.
  struct Row {
    std::string type;
    bool ok;
    std::string display;
    int valueCase;
  };
  // The fixed-size types share case 7 with floatList and differ only in length and content: quat
  // has its 1 in front, rgba at the end. Type names are case-sensitive, so "Integer" gets no
  // default although "integer" does.
  const std::vector<Row> rows = {
      {"boolean", true, "false", 4},      {"integer", true, "0", 2},           {"float", true, "0", 3},
      {"string", true, "", 1},            {"booleanList", true, "[]", 8},      {"integerList", true, "[]", 6},
      {"floatList", true, "[]", 7},       {"stringList", true, "[]", 5},       {"namedMap", true, "{}", 9},
      {"namedMapList", true, "[]", 10},   {"point2", true, "[0, 0]", 7},       {"point3", true, "[0, 0, 0]", 7},
      {"vec3", true, "[0, 0, 0]", 7},     {"rgb", true, "[0, 0, 0]", 7},       {"vec4", true, "[0, 0, 0, 0]", 7},
      {"quat", true, "[1, 0, 0, 0]", 7},  {"rgba", true, "[0, 0, 0, 1]", 7},   {"keyOrButton", false, "", 0},
      {"analogInput", false, "", 0},      {"any", false, "", 0},               {"Integer", false, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    Variant out;
    EXPECT_EQ(PropertyDefinitionStore::MakeBuiltInDefault(row.type, out), row.ok);
    // Also checked for rows that fail: an unknown type must leave the variant unset rather than
    // half filled.
    EXPECT_EQ(static_cast<int>(out.value_case()), row.valueCase);
    if (row.ok) {
      EXPECT_EQ(VariantToDisplayString(out, false), row.display);
    }
  }
}

// Follows a default through its sources in order of rank: the property's own value, then the one
// on its type, then what the base type offers. The table must run before Mode is given a default,
// since Gear expects the first enumerant.
TEST(PropertyDefinitionStore, TypesAndDefaults) {
  PropertyDefinitionStore store;
  auto* mode = AddEnumeration(store, "Mode", {"Slow", "Fast"});
  AddEnumeration(store, "Empty", {});
  // Differs from the built-in integer default 0, so the expected 50 can only come from the simple
  // type.
  AddSimpleType(store, "Percent", "integer")->mutable_default_value()->set_integer_value(50);
  // Has no default of its own, which sends the lookup on to Mode.
  AddSimpleType(store, "Gear", "Mode");
  auto constant = NewRegistryObject<zq::cfg::Constant>();
  constant->set_name("N");
  store.GetConstants().Register("N", constant);

  EXPECT_TRUE(store.IsTypeDefined("vec3"));
  EXPECT_TRUE(store.IsTypeDefined("Mode"));
  EXPECT_TRUE(store.IsTypeDefined("Percent"));
  EXPECT_FALSE(store.IsTypeDefined("N"));  // constants make no type
  // A simple type resolves to the name of its base. A name that is no simple type, such as
  // "float", comes back unchanged.
  EXPECT_EQ(store.ResolveBaseType("Percent"), "integer");
  EXPECT_EQ(store.ResolveBaseType("Gear"), "Mode");
  EXPECT_EQ(store.ResolveBaseType("float"), "float");

  struct Row {
    std::string type;
    bool ok;
    std::string display;
  };
  const std::vector<Row> rows = {
      {"Percent", true, "50"},  // the simple type's own default
      {"Gear", true, "Slow"},   // through the base enumeration: its first enumerant
      {"Empty", false, ""},     // no enumerants, no default
      {"vec3", true, "[0, 0, 0]"},
      {"Unknown", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    zq::cfg::CommonProperty definition;
    definition.set_type(row.type);
    Variant out;
    EXPECT_EQ(store.GetPropertyDefault(definition, out), row.ok);
    if (row.ok) {
      EXPECT_EQ(VariantToDisplayString(out, false), row.display);
    }
  }
  // The pointer refers to the enumeration inside the store, so the change takes effect at once:
  // "Fast" now outranks the first enumerant "Slow".
  mode->set_default_value("Fast");
  zq::cfg::CommonProperty definition;
  definition.set_type("Mode");
  Variant out;
  ASSERT_TRUE(store.GetPropertyDefault(definition, out));
  EXPECT_EQ(out.string_value(), "Fast");
  // "Own" is not an enumerant of Mode and is still returned, so a property's default is not
  // checked against its type here.
  definition.mutable_default_value()->set_string_value("Own");
  out.Clear();
  ASSERT_TRUE(store.GetPropertyDefault(definition, out));
  EXPECT_EQ(out.string_value(), "Own");
}

// ---- ConfigurationState ----

zq::cfg::ConfigurationProperty* AddProperty(ConfigurationState& state, const std::string& name,
                                            const std::string& type) {
  auto property = NewRegistryObject<zq::cfg::ConfigurationProperty>();
  property->mutable_property()->set_name(name);
  property->mutable_property()->set_type(type);
  state.GetProperties().Register(name, property);
  // The registry keeps a shared pointer, so the raw pointer stays usable after the local one is
  // gone, for as long as something holds the property.
  return property.get();
}

// Registers a simple type over "any", which has no built-in default and does not tie the limits to
// one value type. A null pointer leaves that side without a limit.
zq::cfg::SimpleType* AddLimits(ConfigurationState& state, const std::string& name, const Variant* lower,
                               const Variant* upper,
                               zq::cfg::OutOfRangeHandling handling = zq::cfg::OutOfRangeHandling_Clamp) {
  auto* type = AddSimpleType(state, name, "any");
  if (lower != nullptr) type->mutable_lower_limit()->CopyFrom(*lower);
  if (upper != nullptr) type->mutable_upper_limit()->CopyFrom(*upper);
  type->set_out_of_range_handling(handling);
  return type;
}

// Int, Float and Text wrap a value in a variant of case 2, 3 and 1. Passing their result picks the
// variant form of SetValue, whose limit check differs from that of the plain number forms.
Variant Int(int64_t n) {
  Variant v;
  v.set_integer_value(n);
  return v;
}
Variant Float(float f) {
  Variant v;
  v.set_float_value(f);
  return v;
}
Variant Text(const std::string& s) {
  Variant v;
  v.set_string_value(s);
  return v;
}

// Even a read changes the state: GetValue registers an empty setting for an unknown name. Code
// that only wants to know whether a setting exists must ask GetSettings().Find instead.
TEST(ConfigurationState, ReadingAMissingSettingCreatesIt) {
  LogCapture log(LOG_LEVEL_INFO);
  ConfigurationState state;
  const Variant& value = state.GetValue("nothing");
  EXPECT_EQ(value.value_case(), Variant::VALUE_NOT_SET);
  ASSERT_NE(state.GetSettings().Find("nothing"), nullptr);
  // The new entry carries no value message at all, unlike the setting of a known property without
  // a default, where has_value() is true.
  EXPECT_FALSE(state.GetSettings().Find("nothing")->has_value());
  EXPECT_TRUE(log.Messages().empty());  // the warning waits for verbose level

  // A new name is needed below, because "nothing" exists by now and reading it again would create
  // nothing. The record has warning level but appears only once the log level is verbose.
  log.SetLevel(LOG_LEVEL_VERBOSE);
  state.GetValue("other");
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Configuration setting other does not exist, creating empty setting");
  EXPECT_EQ(records[0].level, LOG_LEVEL_WARNING);
  EXPECT_TRUE(records[0].userFacing);
  EXPECT_STREQ(records[0].function, "ConfigurationState::EnsureValue");

  // Asking for a mutable value creates the setting together with its value message, so has_value()
  // is true before anything is written. Writes through the pointer reach the stored value
  // directly.
  Variant* mutableValue = state.GetMutableValue("fresh");
  ASSERT_NE(mutableValue, nullptr);
  EXPECT_TRUE(state.GetSettings().Find("fresh")->has_value());
  mutableValue->set_integer_value(4);
  EXPECT_EQ(state.GetValue("fresh").integer_value(), 4);
}

// When a property of the same name exists, the first read fills the new setting from the
// property's default. This covers a built-in type, an enumeration and a type that has no default.
TEST(ConfigurationState, NewSettingsStartFromThePropertyDefault) {
  LogCapture log;
  ConfigurationState state;
  AddEnumeration(state, "Mode", {"Slow"});
  AddProperty(state, "offset", "vec3");
  AddProperty(state, "mode", "Mode");
  AddProperty(state, "key", "keyOrButton");

  EXPECT_EQ(VariantToDisplayString(state.GetValue("offset"), false), "[0, 0, 0]");
  EXPECT_EQ(state.GetValue("mode").string_value(), "Slow");
  // No default: present but not set, and no warning since a property exists.
  EXPECT_EQ(state.GetValue("key").value_case(), Variant::VALUE_NOT_SET);
  EXPECT_TRUE(state.GetSettings().Find("key")->has_value());
  EXPECT_TRUE(log.Messages().empty()) << log.Dump();
}

// The limits of a property's simple type, for each form of SetValue.
TEST(ConfigurationState, LimitsClampPerForm) {
  const Variant i0 = Int(0), i10 = Int(10), f1 = Float(1.0f), f120 = Float(120.0f), f25 = Float(2.5f),
                f75 = Float(7.5f), sa = Text("a"), sz = Text("z");
  ConfigurationState state;
  AddLimits(state, "IntLimits", &i0, &i10);
  AddLimits(state, "FloatLimits", &f1, &f120);
  // With only a lower limit of 10, the float 5.5 is raised to 10 and stays a float. The limit's
  // integer type does not change the stored case.
  AddLimits(state, "IntLowerOnly", &i10, nullptr);
  AddLimits(state, "Wrapping", &i0, &i10, zq::cfg::OutOfRangeHandling_Wrap);
  // No integer equals these limits, so clamping has to round inward: 1 becomes 3, since 2 would
  // still lie below 2.5, and 9 becomes 7, since 8 would lie above 7.5.
  AddLimits(state, "FractionLimits", &f25, &f75);
  AddLimits(state, "TextLimits", &sa, &sz);
  // The limit 1e30 is beyond the int64_t range, so raising an integer to it must stop at the
  // largest int64_t value instead of overflowing in the cast.
  AddLimits(state, "HugeFloat", nullptr, nullptr)->mutable_lower_limit()->set_float_value(1e30f);
  for (const char* type :
       {"IntLimits", "FloatLimits", "IntLowerOnly", "Wrapping", "FractionLimits", "TextLimits", "HugeFloat"}) {
    // Each property bears the name of its type, so the property column of a row also tells which
    // limits apply.
    AddProperty(state, type, type);
  }
  // A built-in type carries no limits, so 500 is stored unchanged.
  AddProperty(state, "plain", "integer");

  using Setter = std::function<void(ConfigurationState&, const std::string&)>;
  // The setter is a function because the argument type selects the SetValue overload. The variant
  // form skips a limit of another case and logs one message for it, so Float(15) against two
  // integer limits stays 15 and counts 2. The number forms compare across integer and float and
  // log no such message.
  struct Row {
    const char* what;
    std::string property;
    Setter set;
    std::string expected;
    int expectedCase;
    int mismatches;  // limit-type messages of the variant form
  };
  // NaN is neither below nor above a limit, so it is stored as it is.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // All rows run on one state, so a later row for the same property overwrites the value and the
  // case of an earlier one. No row may rely on a fresh setting.
  const std::vector<Row> rows = {
      {"variant int above", "IntLimits", [](auto& s, auto& n) { s.SetValue(n, Int(15)); }, "10", 2, 0},
      {"variant int below", "IntLimits", [](auto& s, auto& n) { s.SetValue(n, Int(-3)); }, "0", 2, 0},
      {"variant float on int limits", "IntLimits", [](auto& s, auto& n) { s.SetValue(n, Float(15)); }, "15", 3, 2},
      {"variant float above", "FloatLimits", [](auto& s, auto& n) { s.SetValue(n, Float(500)); }, "120", 3, 0},
      {"variant int on float limits", "FloatLimits", [](auto& s, auto& n) { s.SetValue(n, Int(30)); }, "30", 2, 2},
      {"variant text", "IntLimits", [](auto& s, auto& n) { s.SetValue(n, Text("x")); }, "x", 1, 2},
      {"variant wrap still clamps", "Wrapping", [](auto& s, auto& n) { s.SetValue(n, Int(15)); }, "10", 2, 0},
      {"float below", "FloatLimits", [](auto& s, auto& n) { s.SetValue(n, 0.5f); }, "1", 3, 0},
      {"float above", "FloatLimits", [](auto& s, auto& n) { s.SetValue(n, 130.0f); }, "120", 3, 0},
      {"float under an integer limit", "IntLowerOnly", [](auto& s, auto& n) { s.SetValue(n, 5.5f); }, "10", 3, 0},
      {"float inside integer limits", "IntLimits", [](auto& s, auto& n) { s.SetValue(n, 5.5f); }, "5.5", 3, 0},
      {"float NaN", "FloatLimits", [=](auto& s, auto& n) { s.SetValue(n, nan); }, "nan", 3, 0},
      {"int inside float limits", "FloatLimits", [](auto& s, auto& n) { s.SetValue(n, 30); }, "30", 2, 0},
      {"int above float limits", "FloatLimits", [](auto& s, auto& n) { s.SetValue(n, 500); }, "120", 2, 0},
      {"int below float limits", "FloatLimits", [](auto& s, auto& n) { s.SetValue(n, -5); }, "1", 2, 0},
      {"int below fractional limit", "FractionLimits", [](auto& s, auto& n) { s.SetValue(n, 1); }, "3", 2, 0},
      {"int above fractional limit", "FractionLimits", [](auto& s, auto& n) { s.SetValue(n, 9u); }, "7", 2, 0},
      {"int64 above int limits", "IntLimits", [](auto& s, auto& n) { s.SetValue(n, int64_t{1} << 40); }, "10", 2, 0},
      {"int wrap still clamps", "Wrapping", [](auto& s, auto& n) { s.SetValue(n, -1); }, "0", 2, 0},
      {"int under a huge float limit", "HugeFloat", [](auto& s, auto& n) { s.SetValue(n, 1); },
       std::to_string(std::numeric_limits<int64_t>::max()), 2, 0},
      {"int with text limits", "TextLimits", [](auto& s, auto& n) { s.SetValue(n, 5); }, "5", 2, 0},
      {"float with text limits", "TextLimits", [](auto& s, auto& n) { s.SetValue(n, 5.0f); }, "5", 3, 0},
      {"no limits", "plain", [](auto& s, auto& n) { s.SetValue(n, 500); }, "500", 2, 0},
      {"no property", "unknown", [](auto& s, auto& n) { s.SetValue(n, Int(500)); }, "500", 2, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new capture for each row keeps the messages of earlier rows out of the count.
    LogCapture log;
    row.set(state, row.property);
    const Variant& stored = state.GetValue(row.property);
    EXPECT_EQ(static_cast<int>(stored.value_case()), row.expectedCase);
    EXPECT_EQ(VariantToDisplayString(stored, false), row.expected);
    int mismatches = 0;
    for (const auto& m : log.Messages()) {
      if (m == "Lower limit type does not match property type for setting " + row.property ||
          m == "Upper limit type does not match property type for setting " + row.property) {
        ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, row.mismatches) << log.Dump();
  }
}

// Writes one setting through every row's form in turn, so each write must also replace the case
// left by the one before.
TEST(ConfigurationState, EverySetterStoresItsCaseAndNotifies) {
  ConfigurationState state;
  std::vector<std::string> changed;
  state.AddChangeCallback([&](const std::string& name) { changed.push_back(name); });

  using Setter = std::function<void(ConfigurationState&)>;
  struct Row {
    Setter set;
    std::string display;
    int valueCase;
  };
  // 4000000000u exceeds the 32-bit signed range and would turn negative if it were narrowed.
  // "chars" must be stored as text, although a character pointer also converts to bool. A braced
  // string makes a list with one element.
  const std::vector<Row> rows = {
      {[](auto& s) { s.SetValue("v", Text("t")); }, "t", 1},
      {[](auto& s) { s.SetValue("v", 1.5f); }, "1.5", 3},
      {[](auto& s) { s.SetValue("v", int64_t{-7}); }, "-7", 2},
      {[](auto& s) { s.SetValue("v", -7); }, "-7", 2},
      {[](auto& s) { s.SetValue("v", 4000000000u); }, "4000000000", 2},
      {[](auto& s) { s.SetValue("v", true); }, "true", 4},
      {[](auto& s) { s.SetValue("v", std::string("text")); }, "text", 1},
      {[](auto& s) { s.SetValue("v", "chars"); }, "chars", 1},
      {[](auto& s) { s.SetValue("v", std::vector<std::string>{"a", "b"}); }, "[a, b]", 5},
      {[](auto& s) { s.SetValue("v", {std::string("c")}); }, "[c]", 5},
      {[](auto& s) { s.SetValue("v", std::vector<int>{-1, 2}); }, "[-1, 2]", 6},
      {[](auto& s) { s.SetValue("v", std::vector<float>{0.5f}); }, "[0.5]", 7},
      {[](auto& s) { s.SetValue("v", std::vector<bool>{true, false}); }, "[true, false]", 8},
      {[](auto& s) { s.SetValue("v", std::vector<int>{}); }, "[]", 6},  // a list is replaced whole
  };
  size_t calls = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.display);
    row.set(state);
    ++calls;
    // Exactly one notification for each write. The reads below must not notify, or the count would
    // be too high in the next round.
    EXPECT_EQ(changed.size(), calls);
    EXPECT_EQ(static_cast<int>(state.GetValue("v").value_case()), row.valueCase);
    EXPECT_EQ(VariantToDisplayString(state.GetValue("v"), false), row.display);
  }
}

// Callbacks for a single setting run before the general ones, each group in order of registration.
// The general callback is registered first here and still comes last.
TEST(ConfigurationState, CallbacksRunInOrderOnEveryChange) {
  ConfigurationState state;
  std::vector<std::string> events;
  state.AddChangeCallback([&](const std::string& name) { events.push_back("change " + name); });
  // Reads the setting inside the callback, so the recorded text proves that the new value is
  // already stored when callbacks run.
  state.AddSettingChangeCallback("speed", [&]() {
    events.push_back("speed sees " + VariantToDisplayString(state.GetValue("speed"), false));
  });
  // Registration calls the new callback once at once.
  ASSERT_EQ(events, std::vector<std::string>{"speed sees (not set)"});
  state.AddSettingChangeCallback("speed", [&](const std::string& name) { events.push_back("named " + name); });
  ASSERT_EQ(events.back(), "named speed");
  events.clear();

  state.SetValue("speed", 3);
  EXPECT_EQ(events, (std::vector<std::string>{"speed sees 3", "named speed", "change speed"}));
  events.clear();
  state.SetValue("other", true);
  EXPECT_EQ(events, std::vector<std::string>{"change other"});
  events.clear();

  // The callback already sees "(not set)" and no longer 3, so the value is gone from the state
  // before anyone is notified.
  EXPECT_TRUE(state.ClearValue("speed"));
  EXPECT_EQ(events, (std::vector<std::string>{"speed sees (not set)", "named speed", "change speed"}));
  events.clear();
  EXPECT_TRUE(state.ClearValue("other"));
  EXPECT_EQ(events, std::vector<std::string>{"change other"});
  events.clear();
  // Clearing a name without a setting returns false and calls nobody, whether the setting was
  // cleared before or never existed.
  EXPECT_FALSE(state.ClearValue("other"));
  EXPECT_FALSE(state.ClearValue("never"));
  EXPECT_TRUE(events.empty());

  // Callbacks registered during a notification wait for the next change.
  bool added = false;
  // The flag limits this to one addition; without it every change would register a further
  // callback.
  state.AddChangeCallback([&](const std::string&) {
    if (!added) {
      added = true;
      state.AddChangeCallback([&](const std::string& name) { events.push_back("late " + name); });
    }
  });
  events.clear();
  state.SetValue("x", 1);
  EXPECT_EQ(events, std::vector<std::string>{"change x"});
  events.clear();
  state.SetValue("x", 2);
  EXPECT_EQ(events, (std::vector<std::string>{"change x", "late x"}));
}

// A cleared setting stays readable through a pointer lent before while
// the change callbacks run; then it is freed unless a copy of the state
// still holds it.
TEST(ConfigurationState, ClearValueFreesTheSettingThatNobodyElseHolds) {
  ConfigurationState state;
  // The default 0.25 differs from the 2.0 set next, so the last read can tell a newly created
  // setting from the old one.
  AddProperty(state, "gain", "float")->mutable_property()->mutable_default_value()->set_float_value(0.25f);
  state.SetValue("gain", 2.0f);
  // A plain pointer does not own the setting. It may be used in the callback only because
  // ClearValue keeps the object until the callbacks have returned.
  const zq::cfg::ConfigurationSetting* before = state.GetSettings().Find("gain");
  float seen = 0.0f;
  // Must not run again after the clear, when `before` dangles. The later GetValue on this state is
  // harmless in that respect, as creating a setting by reading it does not notify.
  state.AddChangeCallback([&](const std::string&) { seen = before->value().float_value(); });
  // A weak pointer observes the setting without becoming an owner, which would keep it alive and
  // spoil the check.
  std::weak_ptr<zq::cfg::ConfigurationSetting> watched = state.GetSettings().FindShared("gain");
  ASSERT_TRUE(state.ClearValue("gain"));
  EXPECT_EQ(seen, 2.0f);
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(state.GetValue("gain").float_value(), 0.25f);  // a fresh setting from the default

  ConfigurationState other;
  other.SetValue("gain", 3.0f);
  // The copy is a second owner of the setting, so clearing it in `other` removes only that state's
  // entry and the value 3 remains readable here.
  const ConfigurationState copy(other);
  ASSERT_TRUE(other.ClearValue("gain"));
  EXPECT_EQ(copy.GetSettings().Find("gain")->value().float_value(), 3.0f);
}

// A copied state shares the setting objects that exist at that time, but has its own list of
// entries. Settings created later belong to one state only.
TEST(ConfigurationState, CopiesShareExistingSettings) {
  ConfigurationState source;
  int sourceCalls = 0;
  source.AddChangeCallback([&](const std::string&) { ++sourceCalls; });
  source.SetValue("shared", 1);
  sourceCalls = 0;

  // The callbacks are copied too. The copied one still refers to `sourceCalls`, so changes made
  // through the copy are counted there.
  ConfigurationState copy(source);
  int copyCalls = 0;
  copy.AddChangeCallback([&](const std::string&) { ++copyCalls; });
  // The write alters the shared setting in place instead of registering a new one, which is why
  // `source` reads 2 as well.
  copy.SetValue("shared", 2);
  EXPECT_EQ(source.GetValue("shared").integer_value(), 2);
  copy.SetValue("onlyInCopy", 5);
  EXPECT_EQ(source.GetSettings().Find("onlyInCopy"), nullptr);
  // The copy runs its own callbacks (its copy of the source's and its own).
  EXPECT_EQ(sourceCalls, 2);
  // The two writes through the copy, to "shared" and "onlyInCopy", each call both callbacks once.
  EXPECT_EQ(copyCalls, 2);

  ConfigurationState moved(std::move(copy));
  EXPECT_EQ(moved.GetValue("onlyInCopy").integer_value(), 5);
  // A moved state copies its registries: the source still lists the objects.
  EXPECT_NE(copy.GetSettings().Find("onlyInCopy"), nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(ConfigurationState, ExportDefinitionsReplacesTheLists) {
  ConfigurationState state;
  auto category = NewRegistryObject<zq::cfg::PropertyCategory>();
  category->set_path("Motion");
  category->set_label("Motion");
  state.GetCategories().Register("Motion", category);
  auto constant = NewRegistryObject<zq::cfg::Constant>();
  constant->set_name("N");
  constant->mutable_value()->set_integer_value(3);
  state.GetConstants().Register("N", constant);

  zq::cfg::CommonPropertyInfo info;
  // An entry left from before, to show that the export empties a list even when the state has
  // nothing to put into it.
  info.add_enumerations()->set_name("stale");
  state.ExportDefinitions(info);
  EXPECT_EQ(info.enumerations_size(), 0);
  ASSERT_EQ(info.categories_size(), 1);
  EXPECT_EQ(info.categories(0).path(), "Motion");
  ASSERT_EQ(info.constants_size(), 1);
  EXPECT_EQ(info.constants(0).value().integer_value(), 3);
  EXPECT_EQ(info.simple_types_size(), 0);
  EXPECT_EQ(info.array_types_size(), 0);
}

}  // namespace
