/*
 * Moves configuration values between JSON, the Variant message and display text, and fits a
 * Variant to a named type. ConvertJsonToVariant and its array helper call each other for nested
 * values; ConvertVariantToJson and VariantToDisplayString recurse in the same way through their
 * named map helpers. CoerceVariantToType first resolves the type name through the property store,
 * then hands text to CoerceText, which may return to the JSON reader. Nothing is kept between
 * calls: results go into the out parameter or the value itself, and after a false return these may
 * be partly written.
 */
#include "variantutils.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "configurationstate.h"
#include "jsonutils.h"
#include "devicedatalog.h"
#include "stringutils.h"

namespace {

using Variant = zq::cfg::Variant;

// Integer and float are the two kinds that may be mixed in one JSON array.
bool IsNumericCase(int valueCase) {
  return valueCase == Variant::kIntegerValue || valueCase == Variant::kFloatValue;
}

// Works in three passes: converts each element on its own, finds one kind that fits them all, then
// copies them into the list of that kind. Index i is added to the context, so a bad second element
// of "a.b" is reported as "a.b.1".
bool ConvertJsonArrayToVariant(const std::string& context, const Json::Value& json, Variant& out) {
  std::vector<Variant> elements(json.size());
  for (Json::ArrayIndex i = 0; i < json.size(); ++i) {
    if (!ConvertJsonToVariant(context + "." + std::to_string(i), json[i], elements[i])) return false;
  }
  // Without elements there is no kind to go by, so a string list stands in; CoerceVariantToType
  // later exchanges it when the wanted type is another kind.
  if (elements.empty()) {
    out.mutable_string_list();
    return true;
  }

  int kind = elements[0].value_case();
  for (size_t i = 1; i < elements.size(); ++i) {
    int elementCase = elements[i].value_case();
    if (elementCase == kind) continue;
    // One float turns the whole list to floats, wherever it stands: in [1, 2.5, 3] the kind goes
    // from integer to float at index 1 and stays float at index 2. [1, "a"] has no common kind and
    // is refused.
    if (IsNumericCase(elementCase) && IsNumericCase(kind)) {
      kind = Variant::kFloatValue;
    } else {
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "ConvertJsonToVariant", "Array in %s must have homogenous elements",
                  LoggedText(context).c_str());
      return false;
    }
  }

  switch (kind) {
    case Variant::kStringValue: {
      auto* list = out.mutable_string_list();
      for (const auto& e : elements) list->add_values(e.string_value());
      return true;
    }
    case Variant::kIntegerValue: {
      auto* list = out.mutable_integer_list();
      for (const auto& e : elements) list->add_values(e.integer_value());
      return true;
    }
    case Variant::kFloatValue: {
      auto* list = out.mutable_float_list();
      // The elements still have their own cases here. An integer one must be read with
      // integer_value, since float_value of an integer variant gives the default 0.
      for (const auto& e : elements)
        list->add_values(e.value_case() == Variant::kIntegerValue ? static_cast<float>(e.integer_value())
                                                                  : e.float_value());
      return true;
    }
    case Variant::kBooleanValue: {
      auto* list = out.mutable_boolean_list();
      for (const auto& e : elements) list->add_values(e.boolean_value());
      return true;
    }
    case Variant::kNamedMap: {
      auto* list = out.mutable_named_map_list();
      for (const auto& e : elements) list->add_values()->CopyFrom(e.named_map());
      return true;
    }
    // A list cannot be an element of another list. An empty inner array counts as a string list
    // and is refused here too, while an array of arrays of objects ends in the default branch.
    case Variant::kStringList:
    case Variant::kIntegerList:
    case Variant::kFloatList:
    case Variant::kBooleanList:
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "ConvertJsonToVariant",
                  "Array in %s must consist of scalar elements (not lists)", LoggedText(context).c_str());
      return false;
    default:
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "ConvertJsonToVariant", "Unexpected value in %s",
                  LoggedText(context).c_str());
      return false;
  }
}

bool ConvertNamedMapToJson(const zq::cfg::NamedMap& map, Json::Value& out) {
  // Set before the loop so that a map without fields becomes {} and not null.
  out = Json::Value(Json::objectValue);
  for (const auto& entry : map.fields()) {
    Json::Value member;
    if (!ConvertVariantToJson(entry.value(), member)) return false;
    // Fields are a plain sequence in the message, so a key may occur twice; the later entry then
    // replaces the earlier one.
    out[entry.key()] = member;
  }
  return true;
}

// The two overloads let CoerceNumberText pick the setter by its Number type.
void SetNumber(Variant& value, int64_t n) { value.set_integer_value(n); }
void SetNumber(Variant& value, float f) { value.set_float_value(f); }

// The whole text as one number, read as strtoll/strtof read it. A number
// followed by other characters is kept, but the text is refused; a text
// without a number, or one out of range, leaves the value alone.
template <class Number, class Parse>
bool CoerceNumberText(Variant& value, const std::string& text, const char* unexpected, Parse parse) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // The parse functions set errno on failure but do not clear it, so an ERANGE left by an earlier
  // call would make a good number look out of range.
  errno = 0;
  const Number number = parse(begin, &end);
  // For "12abc" the value becomes 12 and the result is false; for "abc" or empty text end stays at
  // begin and the value remains text.
  const bool numberRead = end != begin && errno != ERANGE;
  if (numberRead) SetNumber(value, number);
  // Leading blanks are skipped by the parse functions, trailing ones are not: " 5" is accepted and
  // "5 " refused.
  if (!numberRead || *end != '\0') {
    DD_REPORT_FROM("CoerceVariantToType", LOG_LEVEL_ERROR, unexpected, LoggedText(text).c_str());
    return false;
  }
  return true;
}

// Expects an already resolved type name and a value that holds a string. The built-in names are
// tried first, then the enumerations, and whatever is left is taken for JSON.
bool CoerceText(Variant& value, const std::string& type, const PropertyDefinitionStore& store) {
  // Must be a copy: setting a number or boolean on the value discards the string it holds, while
  // the text is still needed for parsing and messages.
  const std::string text = value.string_value();
  if (type == "boolean") {
    // The comparison is exact, so "True" or "YES" is refused, unlike enumerants, which match in
    // any case.
    if (text == "true" || text == "1" || text == "yes" || text == "y" || text == "t") {
      value.set_boolean_value(true);
      return true;
    }
    if (text == "false" || text == "0" || text == "no" || text == "n" || text == "f") {
      value.set_boolean_value(false);
      return true;
    }
    DD_REPORT_FROM("CoerceVariantToType", LOG_LEVEL_ERROR, "Unexpected value for boolean: %s",
                   LoggedText(text).c_str());
    return false;
  }
  if (type == "integer") {
    return CoerceNumberText<int64_t>(value, text, "Unexpected value for integer: %s",
                                     [](const char* begin, char** end) { return std::strtoll(begin, end, 10); });
  }
  if (type == "float") {
    return CoerceNumberText<float>(value, text, "Unexpected value for float: %s",
                                   [](const char* begin, char** end) { return std::strtof(begin, end); });
  }
  // Accepted as it stands: "5" stays a string and is not read as a number.
  if (type == "any") return true;

  // The first enumerant equal without regard to case wins, and its own spelling is stored, so
  // "FAST" becomes "Fast" if the enumeration spells it that way.
  if (const zq::cfg::Enumeration* enumeration = store.GetEnumerations().Find(type)) {
    const std::string lowered = ToLower(text);
    for (const auto& enumerant : enumeration->enumerants()) {
      if (ToLower(enumerant.name()) == lowered) {
        value.set_string_value(enumerant.name());
        return true;
      }
    }
    DD_REPORT_FROM("CoerceVariantToType", LOG_LEVEL_ERROR, "Unrecognized enumerant '%s' for '%s'",
                   LoggedText(text).c_str(), LoggedText(type).c_str());
    return false;
  }

  // Any other type: the text is read as JSON.
  Json::Value parsed;
  std::ostringstream errors;
  if (!GetJsonRootOfString(text, parsed, errors)) {
    DD_REPORT_FROM("CoerceVariantToType", LOG_LEVEL_ERROR, "Failed to convert from string: %s",
                   LoggedLines(errors.str()).c_str());
    return false;
  }
  // The text doubles as the context in messages. The kind follows from the JSON alone: [1, 2]
  // gives an integer list, [1.5, 2] a float list.
  return ConvertJsonToVariant(text, parsed, value);
}

// One overload per list element type, chosen by DisplayList; booleans come out as words, not as 1
// and 0.
void AppendScalarDisplay(std::ostringstream& out, const std::string& s) { out << s; }
void AppendScalarDisplay(std::ostringstream& out, int64_t n) { out << n; }
void AppendScalarDisplay(std::ostringstream& out, float f) { out << f; }
void AppendScalarDisplay(std::ostringstream& out, bool b) { out << (b ? "true" : "false"); }

// Serves the four scalar list kinds. Strings are not quoted, so two of them show as [a, b], and an
// empty list shows as [].
template <class List>
std::string DisplayList(const List& list) {
  std::ostringstream out;
  out << "[";
  bool first = true;
  for (const auto& element : list.values()) {
    if (!first) out << ", ";
    first = false;
    AppendScalarDisplay(out, element);
  }
  out << "]";
  return out.str();
}

// Asks for quoted strings whatever the outer caller chose, giving for example {"x": 1, "y": "up"}.
// Strings inside a list field stay bare, as DisplayList writes them.
std::string DisplayNamedMap(const zq::cfg::NamedMap& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& entry : map.fields()) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + entry.key() + "\": " + VariantToDisplayString(entry.value(), true);
  }
  return out + "}";
}

}  // namespace

bool ConvertJsonToVariant(const std::string& context, const Json::Value& json, Variant& out) {
  switch (json.type()) {
    // Null is refused at any depth, so a single null member or element fails the whole conversion.
    case Json::nullValue:
      LOG_ERROR("%s cannot contain null value", LoggedText(context).c_str());
      return false;
    case Json::intValue:
      out.set_integer_value(json.asInt64());
      return true;
    case Json::uintValue:
      out.set_integer_value(static_cast<int64_t>(json.asUInt64()));
      return true;
    case Json::realValue:
      // Variants hold single precision, so 0.1 comes back from ConvertVariantToJson as about
      // 0.10000000149.
      out.set_float_value(static_cast<float>(json.asDouble()));
      return true;
    case Json::stringValue:
      out.set_string_value(json.asString());
      return true;
    case Json::booleanValue:
      out.set_boolean_value(json.asBool());
      return true;
    case Json::arrayValue:
      return ConvertJsonArrayToVariant(context, json, out);
    case Json::objectValue:
      // JsonCpp walks members in key order, not in the order of the text. Fields are appended, so
      // an out that already held a named map would keep its old fields as well.
      for (auto it = json.begin(); it != json.end(); ++it) {
        // Converted before the field is added, so a member that fails leaves no half-filled entry,
        // though the members before it remain in out.
        Variant member;
        if (!ConvertJsonToVariant(context + "." + it.name(), *it, member)) return false;
        auto* entry = out.mutable_named_map()->add_fields();
        entry->set_key(it.name());
        entry->mutable_value()->Swap(&member);
      }
      return true;
  }
  LOG_ERROR("Unexpected value in %s", LoggedText(context).c_str());
  return false;
}

// The reverse of ConvertJsonToVariant. An unset variant has no JSON form and fails, and one such
// field makes the whole map or list around it fail.
bool ConvertVariantToJson(const Variant& value, Json::Value& out) {
  switch (value.value_case()) {
    case Variant::kStringValue:
      out = Json::Value(value.string_value());
      return true;
    case Variant::kIntegerValue:
      out = Json::Value(static_cast<Json::Int64>(value.integer_value()));
      return true;
    case Variant::kFloatValue:
      out = Json::Value(static_cast<double>(value.float_value()));
      return true;
    case Variant::kBooleanValue:
      out = Json::Value(value.boolean_value());
      return true;
    case Variant::kStringList:
      out = Json::Value(Json::arrayValue);
      for (const auto& s : value.string_list().values()) out.append(Json::Value(s));
      return true;
    case Variant::kIntegerList:
      out = Json::Value(Json::arrayValue);
      for (int64_t n : value.integer_list().values()) out.append(Json::Value(static_cast<Json::Int64>(n)));
      return true;
    case Variant::kFloatList:
      out = Json::Value(Json::arrayValue);
      for (float f : value.float_list().values()) out.append(Json::Value(static_cast<double>(f)));
      return true;
    case Variant::kBooleanList:
      out = Json::Value(Json::arrayValue);
      for (bool b : value.boolean_list().values()) out.append(Json::Value(b));
      return true;
    case Variant::kNamedMap:
      return ConvertNamedMapToJson(value.named_map(), out);
    case Variant::kNamedMapList:
      out = Json::Value(Json::arrayValue);
      for (const auto& map : value.named_map_list().values()) {
        Json::Value element;
        if (!ConvertNamedMapToJson(map, element)) return false;
        out.append(element);
      }
      return true;
    default:
      LOG_ERROR("Unexpected variant type %d not processed", static_cast<int>(value.value_case()));
      return false;
  }
}

// Tries the permitted changes in order, text first, and then compares the value's kind with that
// of the type's built-in default. Integers may widen to float; no branch turns a float into an
// integer.
bool CoerceVariantToType(Variant& value, const std::string& type, const PropertyDefinitionStore& store) {
  const std::string base = store.ResolveBaseType(type);
  if (base != "string" && value.value_case() == Variant::kStringValue) return CoerceText(value, base, store);

  if (value.value_case() == Variant::kIntegerValue && base == "float") {
    value.set_float_value(static_cast<float>(value.integer_value()));
    return true;
  }
  if (value.value_case() == Variant::kIntegerList && IsVectorTypeName(base)) {
    // Filled on the side because mutable_float_list discards the integer list being read. For
    // vec3, [0, 1, 0] becomes [0.0, 1.0, 0.0]; the number of elements is not checked.
    zq::cfg::FloatList floats;
    for (int64_t n : value.integer_list().values()) floats.add_values(static_cast<float>(n));
    value.mutable_float_list()->Swap(&floats);
    return true;
  }
  // Maps pass by kind alone; their fields are not examined.
  if ((value.value_case() == Variant::kNamedMap && base == "namedMap") ||
      (value.value_case() == Variant::kNamedMapList && base == "namedMapList")) {
    return true;
  }
  // The default serves as a sample of the right kind and as the replacement for an empty list. A
  // base type without a built-in default is not checked, and the value passes unchanged.
  Variant zero;
  if (PropertyDefinitionStore::MakeBuiltInDefault(base, zero) && zero.value_case() != value.value_case()) {
    // An empty list of any kind fits every list and vector type.
    if (!IsVariantListEmpty(value)) return false;
    value.Swap(&zero);
  }
  return true;
}

// Whatever out held before is lost. After a false return it may still hold the text, or the number
// that the text began with.
bool CoerceTextToType(const std::string& type, const std::string& text, const PropertyDefinitionStore& store,
                      Variant& out) {
  out.set_string_value(text);
  return CoerceVariantToType(out, type, store);
}

// quoteStrings matters only when the value itself is a string; list and map elements follow the
// rules of their own helpers.
std::string VariantToDisplayString(const Variant& value, bool quoteStrings) {
  switch (value.value_case()) {
    case Variant::VALUE_NOT_SET:
      return "(not set)";
    case Variant::kStringValue:
      return quoteStrings ? "\"" + value.string_value() + "\"" : value.string_value();
    case Variant::kIntegerValue:
      return std::to_string(value.integer_value());
    case Variant::kFloatValue: {
      // A stream prints up to six significant digits without padding: 0.5 shows as 0.5, where
      // std::to_string would give 0.500000.
      std::ostringstream out;
      out << value.float_value();
      return out.str();
    }
    case Variant::kBooleanValue:
      return value.boolean_value() ? "true" : "false";
    case Variant::kStringList:
      return DisplayList(value.string_list());
    case Variant::kIntegerList:
      return DisplayList(value.integer_list());
    case Variant::kFloatList:
      return DisplayList(value.float_list());
    case Variant::kBooleanList:
      return DisplayList(value.boolean_list());
    case Variant::kNamedMap:
      return DisplayNamedMap(value.named_map());
    case Variant::kNamedMapList: {
      std::string out = "[";
      bool first = true;
      for (const auto& map : value.named_map_list().values()) {
        if (!first) out += ", ";
        first = false;
        out += DisplayNamedMap(map);
      }
      return out + "]";
    }
  }
  return "(unsupported setting data type " + std::to_string(static_cast<int>(value.value_case())) + ")";
}

// Names the way a value is stored, not its declared type: a vec3 is reported as "floatList".
std::string GetVariantTypeName(int valueCase) {
  switch (valueCase) {
    case Variant::kStringValue: return "string";
    case Variant::kIntegerValue: return "integer";
    case Variant::kFloatValue: return "float";
    case Variant::kBooleanValue: return "boolean";
    case Variant::kStringList: return "stringList";
    case Variant::kIntegerList: return "integerList";
    case Variant::kFloatList: return "floatList";
    case Variant::kBooleanList: return "booleanList";
    case Variant::kNamedMap: return "namedMap";
    case Variant::kNamedMapList: return "namedMapList";
    default: return "";
  }
}

// Does not parse text: a string "1.5" gives the fallback and a warning. Integers beyond 2^24 may
// be rounded, so 16777217 becomes 16777216.
float GetVariantFloat(const std::string& name, const Variant& value, float fallback) {
  if (value.value_case() == Variant::kFloatValue) return value.float_value();
  if (value.value_case() == Variant::kIntegerValue) return static_cast<float>(value.integer_value());
  LOG_WARNING("Expected float or integer for '%s', got type %d", LoggedText(name).c_str(),
              static_cast<int>(value.value_case()));
  return fallback;
}

// Scalars and an unset variant count as not empty, so CoerceVariantToType refuses them on a kind
// mismatch instead of putting the default in their place.
bool IsVariantListEmpty(const Variant& value) {
  switch (value.value_case()) {
    case Variant::kStringList: return value.string_list().values_size() == 0;
    case Variant::kIntegerList: return value.integer_list().values_size() == 0;
    case Variant::kFloatList: return value.float_list().values_size() == 0;
    case Variant::kBooleanList: return value.boolean_list().values_size() == 0;
    case Variant::kNamedMapList: return value.named_map_list().values_size() == 0;
    default: return false;
  }
}

// Expects a resolved base type in exact spelling. A vector type absent from this list would not
// get its whole-number values, such as [1, 0, 0], turned into floats by CoerceVariantToType.
bool IsVectorTypeName(const std::string& type) {
  return type == "floatList" || type == "point2" || type == "point3" || type == "vec3" || type == "vec4" ||
         type == "rgb" || type == "rgba" || type == "quat";
}
