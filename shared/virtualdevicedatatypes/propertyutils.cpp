/*
 * Turns JSON definitions of constants, enumerations, simple types, array types and categories into
 * messages held by the registries of a PropertyDefinitionStore, then reads configuration
 * properties against that store. Definitions have to be loaded first, because a property's type,
 * default and category are looked up there. Each property is filled from its JSON members, given a
 * simple type of its own if it carries limits, and finished by CompleteProperty, which infers or
 * checks its type and default. Apart from categories, parsing stops with a logged error and false
 * at the first fault, and what was registered until then stays in the store.
 */
#include "propertyutils.h"

#include <cctype>
#include <cstdlib>
#include <set>

#include "jsonutils.h"
#include "devicedatalog.h"
#include "osutils.h"
#include "stringutils.h"
#include "variantutils.h"

namespace {

// Lookups on anything but an object (or null) make JsonCpp throw: a value of
// the wrong kind reads as an object without members, so the usual "missing"
// messages name it.
const Json::Value& MembersOf(const Json::Value& value) {
  // Static, so the reference returned for a value of the wrong kind is still valid after the call.
  static const Json::Value empty(Json::objectValue);
  return value.isObject() ? value : empty;
}

// The member under key, or null when absent.
const Json::Value& MemberOf(const Json::Value& object, const std::string& key) {
  // The const operator[] adds nothing to the object and yields JsonCpp's shared null for an absent
  // key. An explicit null therefore looks the same as a missing member; use HasMember where the
  // two must differ.
  return MembersOf(object)[key];
}

// True for a member that is explicitly null, unlike a null test on MemberOf.
bool HasMember(const Json::Value& object, const std::string& key) {
  return object.isObject() && object.isMember(key);
}

// Text as JsonCpp converts a scalar (null gives the empty text).
bool ReadScalarText(const char* function, const std::string& context, const std::string& key,
                    const Json::Value& value, std::string& out) {
  // Lists and objects are turned away first because asString throws on them. Other scalars pass:
  // the number 5 reads as "5" and true as "true".
  if (value.isArray() || value.isObject()) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "%s.%s should be text, not a list or an object",
                LoggedText(context).c_str(), LoggedText(key).c_str());
    return false;
  }
  out = value.asString();
  return true;
}

// Boolean as JsonCpp converts one: numbers are true when not 0, null false.
bool ReadJsonBoolean(const char* function, const std::string& context, const std::string& key,
                     const Json::Value& value, bool& out) {
  // Text is refused even when it spells "true", since asBool throws on strings. The number 2
  // passes and reads as true.
  if (!(value.isNull() || value.isBool() || value.isNumeric())) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "%s.%s should be a boolean", LoggedText(context).c_str(),
                LoggedText(key).c_str());
    return false;
  }
  out = value.asBool();
  return true;
}

bool ReadJsonInt32(const char* function, const std::string& context, const std::string& key,
                   const Json::Value& value, int32_t& out) {
  // The range has to be tested before asInt, which throws when a number does not fit: 3000000000
  // is refused here, while 2.7 passes and is cut to 2, and null passes as 0.
  if (value.isString() || value.isArray() || value.isObject() || !value.isConvertibleTo(Json::intValue)) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "%s.%s should be a 32-bit integer",
                LoggedText(context).c_str(), LoggedText(key).c_str());
    return false;
  }
  out = value.asInt();
  return true;
}

// The parsed definition moved into an object of its own for a registry.
template <class T>
std::shared_ptr<T> ToRegistryObject(T& message) {
  // Swap exchanges the contents instead of copying them, so the caller's message no longer holds
  // its definition afterwards. Callers that still need the name copy it beforehand.
  std::shared_ptr<T> stored = NewRegistryObject<T>();
  stored->Swap(&message);
  return stored;
}

// An array of named definitions: each element parsed and registered; a
// name defined twice fails (the later definition stays registered).
template <class T, class ParseElement>
bool ParseDefinitionList(const char* function, const Json::Value& entry, const std::string& key,
                         SimpleRegistry<std::string, T>& registry, bool quoteName, ParseElement parse) {
  const Json::Value& value = MemberOf(entry, key);
  // A missing or null section is valid and simply defines nothing.
  if (value.isNull()) return true;
  if (!value.isArray()) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "%s is not an array", LoggedText(key).c_str());
    return false;
  }
  ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, function, "processing %s", LoggedText(key).c_str());
  // Each element is registered before the next one is parsed, so the store already holds the
  // earlier definitions when a later element looks up a type.
  for (const Json::Value& element : value) {
    T definition;
    if (!parse(element, definition)) return false;
    // Has to be a copy, not a reference: ToRegistryObject swaps the text out of definition before
    // the error messages below use it.
    const std::string name = definition.name();
    // A non-null result means the name was taken, either by an earlier element of this list or by
    // an earlier call that filled the same registry.
    if (registry.Register(name, ToRegistryObject(definition)) != nullptr) {
      if (quoteName) {
        ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Redefined %s '%s'", LoggedText(key).c_str(),
                    LoggedText(name).c_str());
      } else {
        ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Redefined %s %s", LoggedText(key).c_str(),
                    LoggedText(name).c_str());
      }
      return false;
    }
  }
  return true;
}

// Limits that are explicitly null count as absent, which matches the null tests in ParseRangeInfo;
// {"LowerLimit": null} alone gives a property no simple type of its own.
bool HasRangeKeys(const Json::Value& object) {
  return !MemberOf(object, "LowerLimit").isNull() || !MemberOf(object, "UpperLimit").isNull() ||
         !MemberOf(object, "OutOfRangeHandling").isNull();
}

// mismatch: the message, with the context, the base type and the limit.
bool CoerceLimit(const std::string& context, const PropertyDefinitionStore& store, const std::string& baseType,
                 zq::cfg::Variant& limit, const char* mismatch) {
  // Copied before the coercion, which works on limit in place, so that the error can show the
  // value as it was written.
  const zq::cfg::Variant original(limit);
  if (CoerceVariantToType(limit, baseType, store)) return true;
  // mismatch serves as the format string, so it must contain exactly three %s in this order. The
  // message names ParseRangeInfo, the function that this helper works for.
  DD_REPORT_FROM("ParseRangeInfo", LOG_LEVEL_ERROR, mismatch, LoggedText(context).c_str(),
                 LoggedText(baseType).c_str(), LoggedText(VariantToDisplayString(original, false)).c_str());
  return false;
}

}  // namespace

// ---- Property definitions ----

bool ParsePropertyDefinitions(const Json::Value& entry, PropertyDefinitionStore& store) {
  // Constants before array types that name them; enumerations before the
  // base types of simple types are looked up.
  return ParseConstants(entry, "Constants", store.GetConstants()) &&
         ParseEnumerations(entry, "EnumerationTypes", store.GetEnumerations()) &&
         ParseSimpleTypes(entry, "SimpleTypes", store) && ParseArrayTypes(entry, "ArrayTypes", store) &&
         ParseCategories(entry, "PropertyCategories", store.GetCategories());
}

// Reads an object whose member names are the constants' names and whose values are their values.
// An absent section succeeds, and a constant that fails to convert ends the loop with the earlier
// ones still registered.
bool ParseConstants(const Json::Value& entry, const std::string& key, ConstantRegistry& constants) {
  const Json::Value& value = MemberOf(entry, key);
  if (value.isNull()) return true;
  if (!value.isObject()) {
    LOG_ERROR("%s is not an object", LoggedText(key).c_str());
    return false;
  }
  LOG_VERBOSE("processing Constants");
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string name = it.name();
    const std::string context = key + "." + name;
    zq::cfg::Constant constant;
    if (!ConvertJsonToVariant(context, *it, *constant.mutable_value())) return false;
    constant.set_name(name);
    // JsonCpp keeps one value per key, so a clash here is with a constant that was registered
    // before this call, not with another member of the same object.
    if (constants.Register(name, ToRegistryObject(constant)) != nullptr) {
      LOG_ERROR("Redefining %s '%s'", LoggedText(context).c_str(), LoggedText(name).c_str());
      return false;
    }
  }
  return true;
}

bool ParseEnumerations(const Json::Value& entry, const std::string& key, EnumerationRegistry& enumerations) {
  const Json::Value& value = MemberOf(entry, key);
  if (value.isNull()) return true;
  if (!value.isObject()) {
    LOG_ERROR("%s should be an object", LoggedText(key).c_str());
    return false;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    zq::cfg::Enumeration enumeration;
    if (!ParseEnumeration(it.name(), *it, enumeration)) return false;
    // The result of Register is not tested, so a name that is already registered is no error here,
    // unlike in ParseConstants.
    enumerations.Register(it.name(), ToRegistryObject(enumeration));
  }
  return true;
}

// Fills out from one of two notations: "Values", a plain list of names, or "Enums", a list of
// objects with their own labels and visibility. When both are present "Values" is used and "Enums"
// is not read.
bool ParseEnumeration(const std::string& name, const Json::Value& object, zq::cfg::Enumeration& out) {
  const std::string context = "Enumeration '" + name + "'";
  out.set_name(name);
  bool parsed = false;
  // HasMember rather than a null test, so that "Values": null reaches the list parser and is
  // reported as not being a list, instead of as a missing definition.
  if (HasMember(object, "Values")) {
    parsed = ParseEnumerantsSimple(context, object, out);
  } else if (HasMember(object, "Enums")) {
    parsed = ParseEnumerantsFull(context, object, out);
  } else {
    LOG_ERROR("%s defines neither Values nor Enums", LoggedText(context).c_str());
    return false;
  }
  if (!parsed) return false;

  const Json::Value& defaultValue = MemberOf(object, "Default");
  if (defaultValue.isNull()) return true;
  if (!defaultValue.isString()) {
    LOG_ERROR("%s Default should be a string", LoggedText(context).c_str());
    return false;
  }
  // Stored without being compared with the enumerants. CompleteProperty makes that comparison when
  // a property's own default is an empty string and this text takes its place.
  out.set_default_value(defaultValue.asString());
  return true;
}

// Each scalar of the list becomes a visible enumerant whose name and label are the same text, in
// list order.
bool ParseEnumerantsSimple(const std::string& context, const Json::Value& object, zq::cfg::Enumeration& out) {
  const Json::Value& values = MemberOf(object, "Values");
  if (!values.isArray()) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s Values should be a list", LoggedText(context).c_str());
    return false;
  }
  std::set<std::string> seen;
  for (Json::ArrayIndex i = 0; i < values.size(); ++i) {
    std::string text;
    if (!ReadScalarText("ParseEnumerantsSimple", context, "Values." + std::to_string(i), values[i], text)) return false;
    // Duplicates are judged after conversion to text, so the list [1, "1"] fails at its second
    // element: both read as "1".
    if (!seen.insert(text).second) {
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s reused value %s", LoggedText(context).c_str(),
                 LoggedText(text).c_str());
      return false;
    }
    auto* enumerant = out.add_enumerants();
    enumerant->set_name(text);
    enumerant->set_label(text);
    enumerant->set_user_visible(true);
  }
  return true;
}

// Reads enumerants with separate names, labels and visibility. On failure out keeps the enumerants
// added so far, and ParseEnumerations then returns without registering it.
bool ParseEnumerantsFull(const std::string& context, const Json::Value& object, zq::cfg::Enumeration& out) {
  const Json::Value& enums = MemberOf(object, "Enums");
  if (!enums.isArray()) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s Enums should be a list", LoggedText(context).c_str());
    return false;
  }
  std::set<std::string> names;
  std::set<std::string> labels;
  for (Json::ArrayIndex i = 0; i < enums.size(); ++i) {
    // The index identifies the element in messages, because its name may be the very thing that is
    // missing: the first one reads "Enumeration 'Mode'.0".
    const std::string elementContext = context + "." + std::to_string(i);
    const Json::Value& element = enums[i];
    std::string name;
    std::string label;
    if (!TryGetStringField(elementContext, element, "Name", name, false)) return false;
    if (!TryGetStringField(elementContext, element, "Label", label, true, "")) return false;
    // An empty label, which is also the default passed for a missing one, is derived from the
    // name: "HandTracking" gets "Hand tracking".
    if (label.empty()) label = SplitCamelCase(name);
    bool userVisible = true;
    if (HasMember(element, "UserVisible") &&
        !ReadJsonBoolean("ParseEnumerantsFull", elementContext, "UserVisible", element["UserVisible"], userVisible)) {
      return false;
    }
    // Names must be unique even among hidden enumerants, because CompleteProperty matches a
    // property's default against names and does not look at visibility.
    if (!names.insert(name).second) {
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s reused Name %s", LoggedText(context).c_str(),
                 LoggedText(name).c_str());
      return false;
    }
    // Hidden enumerants may share a label with any other.
    if (!labels.insert(label).second && userVisible) {
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s reused Label %s for %s", LoggedText(context).c_str(),
                 LoggedText(label).c_str(), LoggedText(name).c_str());
      return false;
    }
    auto* enumerant = out.add_enumerants();
    enumerant->set_name(name);
    enumerant->set_label(label);
    enumerant->set_user_visible(userVisible);
  }
  return true;
}

bool ParseSimpleTypes(const Json::Value& entry, const std::string& key, PropertyDefinitionStore& store) {
  return ParseDefinitionList<zq::cfg::SimpleType>(
      "ParseSimpleTypes", entry, key, store.GetSimpleTypes(), true,
      [&store](const Json::Value& element, zq::cfg::SimpleType& out) { return ParseSimpleType(element, store, out); });
}

bool ParseSimpleType(const Json::Value& object, PropertyDefinitionStore& store, zq::cfg::SimpleType& out) {
  std::string name;
  // The name is read first because every later message is built around it; until then the context
  // can only be the general "SimpleType".
  if (!TryGetStringField("SimpleType", object, "Name", name, false)) return false;
  out.set_name(name);
  const std::string context = "SimpleTypes[" + name + "]";
  LOG_VERBOSE("processing %s...", LoggedText(context).c_str());

  std::string baseType;
  if (!TryGetStringField(context, object, "BaseType", baseType, false)) return false;
  out.set_base_type(baseType);
  // An unknown base type is only a warning and parsing goes on, but limits still have to be
  // coerced to that type in ParseRangeInfo.
  if (!store.IsTypeDefined(baseType))
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "%s has undefined base type '%s'", LoggedText(context).c_str(),
               LoggedText(baseType).c_str());

  // The default keeps the kind that its JSON value converts to. It is not coerced to the base type
  // here, whereas the limits are.
  if (HasMember(object, "Default") &&
      !ConvertJsonToVariant(context + ".Default", object["Default"], *out.mutable_default_value())) {
    return false;
  }
  return ParseRangeInfo(context, object, store, out);
}

// Reads the limits and their handling into out. The caller must have set the base type before,
// since the limits are coerced to it; both ParseSimpleType and ParseCommonProperty do so. A single
// limit is accepted as long as OutOfRangeHandling is absent.
bool ParseRangeInfo(const std::string& context, const Json::Value& object, const PropertyDefinitionStore& store,
                    zq::cfg::SimpleType& out) {
  const Json::Value& lower = MemberOf(object, "LowerLimit");
  if (!lower.isNull() && !ConvertJsonToVariant(context + ".LowerLimit", lower, *out.mutable_lower_limit()))
    return false;
  const Json::Value& upper = MemberOf(object, "UpperLimit");
  if (!upper.isNull() && !ConvertJsonToVariant(context + ".UpperLimit", upper, *out.mutable_upper_limit()))
    return false;

  if (!MemberOf(object, "OutOfRangeHandling").isNull()) {
    // Clamping or wrapping is accepted only for a range with both ends; {"LowerLimit": 0,
    // "OutOfRangeHandling": "wrap"} fails here.
    if (lower.isNull() || upper.isNull()) {
      LOG_ERROR("%s cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided",
                LoggedText(context).c_str());
      return false;
    }
    std::string text;
    if (!TryGetStringField(context, object, "OutOfRangeHandling", text, false)) return false;
    // Compared in lower case, so "Wrap" and "WRAP" both work, while the error below shows the text
    // as written.
    const std::string handling = ToLower(text);
    if (handling == "clamp") {
      out.set_out_of_range_handling(zq::cfg::OutOfRangeHandling_Clamp);
    } else if (handling == "wrap") {
      out.set_out_of_range_handling(zq::cfg::OutOfRangeHandling_Wrap);
    } else {
      LOG_ERROR("%s has unknown OutOfRangeHandling value '%s'", LoggedText(context).c_str(),
                LoggedText(text).c_str());
      return false;
    }
  }

  // The has test comes first because mutable_lower_limit would create an empty limit where none
  // was given. Coercion changes the stored limit itself, so the message ends up with the coerced
  // value.
  if (out.has_lower_limit() &&
      !CoerceLimit(context, store, out.base_type(), *out.mutable_lower_limit(),
                   "%s has mismatched Type %s and Lower Limit %s")) {
    return false;
  }
  if (out.has_upper_limit() &&
      !CoerceLimit(context, store, out.base_type(), *out.mutable_upper_limit(),
                   "%s has mismatched Type %s and Upper Limit %s")) {
    return false;
  }
  return true;
}

// The key goes along to each element so that messages name the list, as in "ArrayTypes[Samples]".
bool ParseArrayTypes(const Json::Value& entry, const std::string& key, PropertyDefinitionStore& store) {
  return ParseDefinitionList<zq::cfg::ArrayType>(
      "ParseArrayTypes", entry, key, store.GetArrayTypes(), false,
      [&](const Json::Value& element, zq::cfg::ArrayType& out) { return ParseArrayType(key, element, store, out); });
}

bool ParseArrayType(const std::string& key, const Json::Value& object, const PropertyDefinitionStore& store,
                    zq::cfg::ArrayType& out) {
  std::string name;
  if (!TryGetStringField(key, object, "Name", name, false)) return false;
  out.set_name(name);
  const std::string context = key + "[" + name + "]";
  LOG_VERBOSE("processing %s...", LoggedText(context).c_str());

  std::string label;
  std::string description;
  std::string elementType;
  if (!TryGetStringField(context, object, "Label", label, true, "")) return false;
  // out receives a label in either case: the given one if it is not empty, otherwise one made from
  // the name, such as "Float list" for "FloatList".
  out.set_label(label.empty() ? SplitCamelCase(name) : label);
  if (!TryGetStringField(context, object, "Description", description, true, "")) return false;
  out.set_description(description);
  if (!TryGetStringField(context, object, "ElementType", elementType, false)) return false;
  out.set_element_type(elementType);

  // The count has three valid forms. An absent count and the text "resizable" both leave
  // element_count unset, an integer is stored as it is, and the name of a constant is stored as
  // that name, not as the constant's value.
  const Json::Value& count = MemberOf(object, "ElementCount");
  if (count.isNull()) return true;
  zq::cfg::Variant value;
  if (!ConvertJsonToVariant(context + ".ElementCount", count, value)) return false;
  if (value.value_case() == zq::cfg::Variant::kIntegerValue) {
    out.mutable_element_count()->Swap(&value);
    return true;
  }
  if (value.value_case() == zq::cfg::Variant::kStringValue) {
    // A reference into value, so the constant has to be looked up before the Swap below takes the
    // text away.
    const std::string& text = value.string_value();
    // Tested before the constants, so a constant that is itself named "resizable" cannot serve as
    // a count.
    if (text == "resizable") return true;
    if (store.GetConstants().Find(text) != nullptr) {
      out.mutable_element_count()->Swap(&value);
      return true;
    }
    LOG_ERROR("expected integer or Constants name for %s.Size, got %s", LoggedText(context).c_str(),
              LoggedText(text).c_str());
    return false;
  }
  LOG_ERROR("expected integer or constant name for %s.Size", LoggedText(context).c_str());
  return false;
}

bool ParseCategories(const Json::Value& entry, const std::string& key, CategoryRegistry& categories) {
  const Json::Value& value = MemberOf(entry, key);
  if (value.isNull()) return true;
  if (!value.isArray()) {
    LOG_ERROR("%s should be an array", LoggedText(key).c_str());
    return false;
  }
  // A faulty element is reported and kept: it never stops the others.
  for (const Json::Value& element : value) {
    zq::cfg::PropertyCategory category;
    // The result is ignored on purpose of the loop: whatever fields were read before the fault are
    // registered.
    ParsePropertyCategory(key, element, category);
    // Copied before the swap. An element without a string Path leaves this empty and is registered
    // under the empty path.
    const std::string path = category.path();
    categories.Register(path, ToRegistryObject(category));
  }
  return true;
}

// Path and Label must be real strings; a number is refused here, although ReadScalarText would
// convert one. The path is stored before the label is examined, so an element that lacks only its
// label keeps its path.
bool ParsePropertyCategory(const std::string& context, const Json::Value& object, zq::cfg::PropertyCategory& out) {
  const Json::Value& path = MemberOf(object, "Path");
  if (!path.isString()) {
    LOG_ERROR("%s does not have a string Path field", LoggedText(context).c_str());
    return false;
  }
  out.set_path(path.asString());
  const Json::Value& label = MemberOf(object, "Label");
  if (!label.isString()) {
    LOG_ERROR("%s does not have a string Label field", LoggedText(context).c_str());
    return false;
  }
  out.set_label(label.asString());
  return true;
}

// Makes a readable label from an identifier. "HandTrackingData" becomes "Hand tracking data": the
// first capital is kept, and each later one that starts a word gets a space before it and turns to
// lower case.
std::string SplitCamelCase(const std::string& identifier) {
  std::string label;
  bool first = true;
  bool previousUpper = false;
  bool afterSeparator = false;
  for (char c : identifier) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes outside ASCII.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isupper(u)) {
      // A capital right after another is copied unchanged, so abbreviations stay together:
      // "UseGPU" becomes "Use gPU", with only the first letter of the run lowered.
      if (previousUpper) {
        label += c;
      } else if (first) {
        label += c;
        first = false;
        previousUpper = true;
      } else {
        if (!afterSeparator) label += ' ';
        label += static_cast<char>(std::tolower(u));
        previousUpper = true;
      }
      afterSeparator = false;
    } else if (c == '-' || c == '_') {
      label += ' ';
      afterSeparator = true;
      // Makes a capital that follows the separator take the branch for runs of capitals, which
      // adds no second space and keeps its case: "Max_Value" becomes "Max Value".
      previousUpper = true;
    } else {
      label += c;
      previousUpper = false;
    }
  }
  return label;
}

// ---- Configuration properties ----

bool ParseProperties(const std::string& context, const Json::Value& entry, const std::string& key,
                     PropertyDefinitionStore& store, const PropertyCallback& callback) {
  const Json::Value& value = MemberOf(entry, key);
  if (value.isNull()) {
    LOG_VERBOSE("%s: no %s found", LoggedText(context).c_str(), LoggedText(key).c_str());
    return true;
  }
  if (!value.isObject()) {
    LOG_ERROR("%s: %s is expected to be an object", LoggedText(context).c_str(), LoggedText(key).c_str());
    return false;
  }
  // JsonCpp walks the members in key order, not in the order of the document, so properties are
  // handled and reported by name.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string name = it.name();
    const std::string path = context + " '" + name + "'";
    LOG_VERBOSE("processing %s...", LoggedText(path).c_str());
    zq::cfg::CommonProperty definition;
    if (!ParseCommonProperty(path, name, *it, store, definition)) return false;
    // Called only once the property is complete, with the JSON it came from for members that are
    // not read here. A false result stops the loop and fails the whole call; an empty callback is
    // skipped.
    if (callback && !callback(*it, definition)) return false;
  }
  return true;
}

bool ParseCommonProperty(const std::string& path, const std::string& name, const Json::Value& object,
                         PropertyDefinitionStore& store, zq::cfg::CommonProperty& out) {
  // A property that is not an object reads as one without members and then fails in
  // CompleteProperty, which finds neither a type nor a default.
  const Json::Value& members = MembersOf(object);
  out.set_name(name);
  std::string text;
  // Fields are set only for members that are present, because CompleteProperty uses the has tests
  // to decide what to fill in. "Label": null counts as present and gives an empty label, which is
  // not replaced later.
  if (members.isMember("Label")) {
    if (!ReadScalarText("ParseCommonProperty", path, "Label", members["Label"], text)) return false;
    out.set_label(text);
  }
  if (members.isMember("Description")) {
    if (!ReadScalarText("ParseCommonProperty", path, "Description", members["Description"], text)) return false;
    out.set_description(text);
  }
  if (members.isMember("Default") && !ConvertJsonToVariant(path, members["Default"], *out.mutable_default_value()))
    return false;
  if (members.isMember("Type")) {
    if (!ReadScalarText("ParseCommonProperty", path, "Type", members["Type"], text)) return false;
    out.set_type(text);
    // Only a warning at this point; whether the property can do without a known type is settled in
    // CompleteProperty.
    if (!store.IsTypeDefined(text))
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "%s has undefined type '%s'", LoggedText(path).c_str(),
                 LoggedText(text).c_str());
  }
  if (members.isMember("UserVisible")) {
    bool userVisible = true;
    if (!ReadJsonBoolean("ParseCommonProperty", path, "UserVisible", members["UserVisible"], userVisible)) return false;
    out.set_user_visible(userVisible);
  }
  if (members.isMember("Category")) {
    if (!ReadScalarText("ParseCommonProperty", path, "Category", members["Category"], text)) return false;
    out.set_category(text);
    // An unknown category never fails the property, and its text is kept.
    if (store.GetCategories().Find(text) == nullptr)
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "%s has undefined category '%s'", LoggedText(path).c_str(),
                 LoggedText(text).c_str());
  }
  if (members.isMember("Priority")) {
    int32_t priority = 0;
    if (!ReadJsonInt32("ParseCommonProperty", path, "Priority", members["Priority"], priority)) return false;
    out.set_priority(priority);
  }
  if (members.isMember("Metadata") && !ParseNamedMap(path, members, "Metadata", *out.mutable_metadata()))
    return false;

  if (!HasRangeKeys(members)) return CompleteProperty(path, store, out);

  // Limits get a simple type of the property's own.
  const std::string syntheticName = name + "SimpleType";
  std::shared_ptr<zq::cfg::SimpleType> synthetic = NewRegistryObject<zq::cfg::SimpleType>();
  synthetic->set_name(syntheticName);
  // The declared type moves into the simple type as its base, since the property's own type is
  // replaced by the new name further down.
  synthetic->set_base_type(out.type());
  // The registry shares this object, so ParseRangeInfo fills in the registered type itself, and a
  // failure there leaves it registered. The name comes from the property alone: two properties
  // called "Speed" that both have limits clash over "SpeedSimpleType" in one store, even if their
  // contexts differ.
  if (store.GetSimpleTypes().Register(syntheticName, synthetic) != nullptr) {
    LOG_ERROR("%s unexpectedly overlaps another simple type (%s); make an explicit type or fix this bug",
              LoggedText(path).c_str(), LoggedText(syntheticName).c_str());
    return false;
  }
  if (!ParseRangeInfo(path, members, store, *synthetic)) return false;
  LOG_VERBOSE("Created synthetic SimpleType '%s' for '%s'", LoggedText(syntheticName).c_str(),
              LoggedText(name).c_str());
  // Has to precede CompleteProperty, which finds the simple type under this name and coerces the
  // default to its base type.
  out.set_type(syntheticName);
  return CompleteProperty(path, store, out);
}

bool ParseNamedMap(const std::string& path, const Json::Value& object, const std::string& key,
                   zq::cfg::NamedMap& out) {
  const Json::Value& value = MemberOf(object, key);
  if (value.isNull()) return true;
  if (!value.isObject()) {
    LOG_ERROR("%s is not an object", LoggedText(key).c_str());
    return false;
  }
  LOG_VERBOSE("processing %s", LoggedText(key).c_str());
  for (auto it = value.begin(); it != value.end(); ++it) {
    zq::cfg::Variant member;
    // Converted into a local value first, so a member that fails adds no half-filled entry to out;
    // the entries before it remain.
    if (!ConvertJsonToVariant(path, *it, member)) return false;
    auto* entry = out.add_fields();
    entry->set_key(it.name());
    entry->mutable_value()->Swap(&member);
  }
  return true;
}

// Fills in what the property left out and checks the rest. With neither type nor default it fails;
// with only a default the type follows from the value; with only a type the store is asked for a
// default; with both, the default must suit the type.
bool CompleteProperty(const std::string& path, PropertyDefinitionStore& store, zq::cfg::CommonProperty& definition) {
  if (!definition.has_label()) definition.set_label(SplitCamelCase(definition.name()));
  if (!definition.has_description()) definition.set_description("");
  if (!definition.has_user_visible()) definition.set_user_visible(true);

  // A reference into definition, so it must not be relied on after set_type below; that branch
  // returns at once. Without a type it is the empty text, and the lookups that follow go unused.
  const std::string& type = definition.type();
  const zq::cfg::Enumeration* enumeration = store.GetEnumerations().Find(type);
  const zq::cfg::ArrayType* arrayType = store.GetArrayTypes().Find(type);
  const zq::cfg::SimpleType* simpleType = store.GetSimpleTypes().Find(type);
  const bool builtIn = store.IsBuiltInType(type);

  const bool hasType = definition.has_type();
  const bool hasDefault = definition.has_default_value();
  if (!hasType && !hasDefault) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s should have a Type or Default", LoggedText(path).c_str());
    return false;
  }
  if (!hasType) {
    definition.set_type(GetVariantTypeName(definition.default_value().value_case()));
    return true;
  }
  if (!hasDefault) {
    // A separate value keeps the property without a default when the store has none to offer,
    // since mutable_default_value would mark the field as present.
    zq::cfg::Variant value;
    if (store.GetPropertyDefault(definition, value)) {
      definition.mutable_default_value()->Swap(&value);
    } else if (arrayType == nullptr && !builtIn) {
      // Array types and built-in types may go without a default.
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s should have a Default (I can't guess for type %s)",
                 LoggedText(path).c_str(), LoggedText(type).c_str());
      return false;
    }
    return true;
  }
  if (enumeration != nullptr) {
    if (definition.default_value().value_case() != zq::cfg::Variant::kStringValue) {
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s should have a string value for enumeration %s",
                 LoggedText(path).c_str(), LoggedText(type).c_str());
      return false;
    }
    // An empty default stands for the enumeration's own.
    std::string text = definition.default_value().string_value();
    if (text.empty()) text = enumeration->default_value();
    // If the enumeration has no default either, the empty text is accepted. The fallback is only
    // used for checking: the property keeps its empty string.
    if (text.empty()) return true;
    // Names are compared exactly and labels are not considered, so an enumerant "HandTracking"
    // labelled "Hand tracking" is matched only by "HandTracking".
    for (const auto& enumerant : enumeration->enumerants())
      if (enumerant.name() == text) return true;
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s has unknown value '%s' for enumeration %s",
               LoggedText(path).c_str(), LoggedText(text).c_str(), LoggedText(type).c_str());
    return false;
  }
  // A simple type is replaced by its base type, since that is what its values are made of; any
  // other type is passed on by its own name.
  const std::string target = simpleType != nullptr ? simpleType->base_type() : type;
  const zq::cfg::Variant original(definition.default_value());
  if (!CoerceVariantToType(*definition.mutable_default_value(), target, store)) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s has mismatched Type %s and Default %s", LoggedText(path).c_str(),
               LoggedText(type).c_str(), LoggedText(VariantToDisplayString(original, false)).c_str());
    return false;
  }
  return true;
}

// Makes a relative path absolute under the directory that root stands for. Root names are matched
// exactly, and an absolute value is returned unchanged whatever the root.
std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& value) {
  if (root == "NONE" || IsAbsolutePath(value)) return value;
  if (root == "ZQSDK") {
    const char* sdk = std::getenv("ZQSDK");
    // Without the environment variable the path stays relative, and nothing is logged.
    if (sdk == nullptr) return value;
    // The variable may lack a trailing separator: "/opt/sdk" and "data/a.txt" would otherwise join
    // into "/opt/sdkdata/a.txt".
    return GetFullPath(EnsureTrailingSeparator(sdk) + value);
  }
  // This root and the two below are joined directly, so they depend on the directory functions
  // returning a trailing separator.
  if (root == "ZQ_DAZ_DATA") return GetFullPath(GetDataDirectory() + value);
  if (root == "USER_HOME") return GetFullPath(GetHomeDirectory() + value);
  if (root == "USER_TEMP") return GetFullPath(GetUserConfigDirectory() + value);
  LOG_WARNING("Unhandled RelativePathRoot '%s'", LoggedText(root).c_str());
  return value;
}
