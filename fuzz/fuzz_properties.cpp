// Property definitions, properties and settings of a manifest entry, and the
// conversions between JSON, variants and text that they use.

#include <sstream>

#include "configurationsettingutils.h"
#include "configurationstate.h"
#include "fuzzsupport.h"
#include "jsonutils.h"
#include "propertyutils.h"
#include "variantutils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

// Each name is tried by both coercions in Conversions, from a variant and from plain text.
const char* const kBuiltInTypes[] = {
    "integer",     "float",    "string",       "boolean",     "integerList", "floatList", "stringList",
    "booleanList", "namedMap", "namedMapList", "point2",      "point3",      "vec3",      "vec4",
    "quat",        "rgb",      "rgba",         "keyOrButton", "analogInput", "any",       "undefined"};

// Results are dropped on purpose, since only the calls themselves matter here.
void Conversions(const Json::Value& value, const ConfigurationState& state) {
  zq::cfg::Variant variant;
  // A value that gives no variant ends here, so the text coercions further down are skipped for it
  // too.
  if (!ConvertJsonToVariant("fuzz", value, variant)) return;
  Json::Value back;
  ConvertVariantToJson(variant, back);
  VariantToDisplayString(variant, true);
  GetVariantFloat("fuzz", variant, 0.0f);
  IsVariantListEmpty(variant);
  GetVariantTypeName(static_cast<int>(variant.value_case()));
  for (const char* type : kBuiltInTypes) {
    // CoerceVariantToType changes its argument in place, so each type starts from a fresh copy and
    // not from the previous type's result.
    zq::cfg::Variant coerced = variant;
    CoerceVariantToType(coerced, type, state);
  }
  // Every declared type name, built in or from the document.
  for (const zq::cfg::SimpleType* simple : state.GetSimpleTypes().GetAll()) {
    zq::cfg::Variant coerced = variant;
    CoerceVariantToType(coerced, simple->name(), state);
  }
  for (const zq::cfg::Enumeration* enumeration : state.GetEnumerations().GetAll()) {
    zq::cfg::Variant coerced = variant;
    CoerceVariantToType(coerced, enumeration->name(), state);
  }
  // asString is called on real strings only; this path starts from the raw text and not from the
  // variant.
  if (value.isString()) {
    for (const char* type : kBuiltInTypes) {
      zq::cfg::Variant out;
      CoerceTextToType(type, value.asString(), state, out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value entry;
  std::ostringstream errors;
  if (!GetJsonRootOfString(fuzz::Text(data, size), entry, errors)) return 0;

  // A new state for each input keeps declarations of one input out of the next, so a failure can
  // be repeated from its input alone.
  ConfigurationState state;
  // Definitions go in before the properties and settings, which are parsed against the same state.
  ParsePropertyDefinitions(entry, state);
  // As a manifest entry registers its properties.
  ParseProperties("fuzz", entry, "ConfigurationProperties", state,
                  [&state](const Json::Value&, zq::cfg::CommonProperty& definition) {
                    auto property = NewRegistryObject<zq::cfg::ConfigurationProperty>();
                    property->mutable_property()->CopyFrom(definition);
                    state.GetProperties().Register(definition.name(), property);
                    return true;
                  });
  ParseConfigurationSettings(entry, "ConfigurationSettings", state);
  std::map<std::string, zq::cfg::ConfigurationSetting> settings;
  // The non-const operator[] needs an object, and it adds a null member when the key is absent, so
  // the member loop below then meets that null as well.
  if (entry.isObject())
    ConvertJsonObjectToConfigurationSettings("fuzz", entry["ConfigurationSettings"], settings);

  // The settings' values as the program hands them out and sets them again.
  for (zq::cfg::ConfigurationSetting* setting : state.GetSettings().GetAll()) {
    if (setting == nullptr) continue;
    // The explicit copy keeps the argument independent of the setting stored in the state that
    // SetValue works on.
    state.SetValue(setting->name(), zq::cfg::Variant(setting->value()));
  }
  zq::cfg::CommonPropertyInfo info;
  state.ExportDefinitions(info);

  // The whole document goes first, then one level down: {"a": [1, 2]} is converted as the object
  // and as [1, 2], with no separate call for 1 or 2.
  Conversions(entry, state);
  if (entry.isObject()) {
    for (const std::string& name : entry.getMemberNames()) Conversions(entry[name], state);
  } else if (entry.isArray()) {
    for (const Json::Value& element : entry) Conversions(element, state);
  }
  return 0;
}
