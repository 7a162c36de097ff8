/*
 * Turns typed field text into JSON for protobuf's parser, or into one error text.
 * PrepareMessageFields parses the text strictly, hands the tree to FieldChecker and writes the
 * tree out again. Check and CheckValue call each other down nested messages and change the tree in
 * place: key names become codes, and absent modifier flags become false. The modifiers of key
 * names are gathered while a message's members are walked and stored in its key_mod after the
 * walk. The first mistake ends the check, leaving its text in error_ with the path to the place.
 */
#include "messagefields.h"

#include <json/json.h>

#include <memory>
#include <sstream>
#include <vector>

#include "keyinputnames.h"
#include "nearestnames.h"

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

namespace {

const char kKeyCodeType[] = "zq.sd.KeyCode";
const char kModifiersType[] = "zq.sd.KeyModState";
const char kModifiersField[] = "key_mod";
// An enumeration this small is listed whole on a miss.
constexpr int kListedEnumValues = 24;

// "line 1, column 2: Missing '}' ..." from JsonCpp's "* Line 1, Column 2\n  Missing ...".
std::string CompactJsonErrors(const std::string& errors) {
  std::string text;
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    size_t start = line.find_first_not_of(" *");
    if (start == std::string::npos) continue;
    line = line.substr(start);
    if (line.rfind("Line ", 0) == 0) {
      line[0] = 'l';
      const size_t column = line.find(", Column ");
      if (column != std::string::npos) line[column + 2] = 'c';
      text += (text.empty() ? "" : "; ") + line;
    } else if (line.rfind("See ", 0) != 0) {
      text += ": " + line;
    }
  }
  return text;
}

// The column JsonCpp reports for the first error, 0 when none.
size_t ErrorColumn(const std::string& errors) {
  const size_t at = errors.find("Column ");
  return at == std::string::npos ? 0 : std::strtoul(errors.c_str() + at + 7, nullptr, 10);
}

std::string EnumValueNames(const EnumDescriptor* type) {
  std::vector<std::string> names;
  for (int i = 0; i < type->value_count(); ++i) names.push_back(type->value(i)->name());
  return JoinNames(names);
}

class FieldChecker {
 public:
  bool Check(const Descriptor* type, Json::Value& object, const std::string& path) {
    if (!object.isObject()) {
      error_ = Where(path) + "must be a JSON object of the fields of " + type->full_name();
      return false;
    }
    NamedKey modifiers;
    bool anyModifier = false;
    for (const std::string& member : object.getMemberNames()) {
      const FieldDescriptor* field = type->FindFieldByName(member);
      // A field may be typed in either spelling the parser accepts, such as device_name or
      // deviceName.
      for (int i = 0; field == nullptr && i < type->field_count(); ++i) {
        if (type->field(i)->json_name() == member) field = type->field(i);
      }
      if (field == nullptr) {
        std::vector<std::string> names;
        for (int i = 0; i < type->field_count(); ++i) names.push_back(type->field(i)->name());
        error_ = Where(path) + type->full_name() + " has no field \"" + member + "\" (" +
                 (names.empty() ? std::string("it has none") : "its fields: " + JoinNames(names)) + ")";
        return false;
      }
      Json::Value& value = object[member];
      const std::string at = path + (path.empty() ? "" : ".") + member;
      // Null means unset to protobuf's parser, and the keys of a map are data, not field names.
      if (value.isNull() || field->is_map()) continue;
      if (field->is_repeated()) {
        if (!value.isArray()) continue;  // protobuf's parser names it
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
          if (!CheckValue(field, value[i], at + "[" + std::to_string(i) + "]", modifiers, anyModifier))
            return false;
        }
      } else if (!CheckValue(field, value, at, modifiers, anyModifier)) {
        return false;
      }
    }
    // Modifiers left out are not pressed; those of a key name are.
    const FieldDescriptor* keyMod = type->FindFieldByName(kModifiersField);
    const bool hasModifiers = keyMod != nullptr && keyMod->message_type() != nullptr &&
                              keyMod->message_type()->full_name() == kModifiersType && !keyMod->is_repeated();
    // Without this a name such as "Ctrl-KeyCode-A" would lose its Ctrl unnoticed.
    if (anyModifier && !hasModifiers) {
      error_ =
          Where(path) + type->full_name() + " has no " + kModifiersField + " for the modifiers of a key name";
      return false;
    }
    // An optional key_mod that was not typed stays absent unless a key name brought a modifier.
    if (hasModifiers && (keyMod->is_required() || anyModifier || object.isMember(kModifiersField))) {
      Json::Value& state = object[kModifiersField];
      if (state.isNull()) state = Json::Value(Json::objectValue);
      if (!state.isObject()) return true;  // protobuf's parser names it
      // These overwrite, because a key_mod typed as an object already had its missing flags set to
      // false by its own Check. A typed "mod_ctrl": false also gives way to a Ctrl in the key
      // name.
      if (modifiers.shift) state["mod_shift"] = true;
      if (modifiers.ctrl) state["mod_ctrl"] = true;
      if (modifiers.alt) state["mod_alt"] = true;
      if (modifiers.super) state["mod_super"] = true;
      FillModifiers(keyMod->message_type(), state);
    }
    if (type->full_name() == kModifiersType) FillModifiers(type, object);
    return true;
  }

  const std::string& Error() const { return error_; }

 private:
  static std::string Where(const std::string& path) { return path.empty() ? "" : path + ": "; }

  static void FillModifiers(const Descriptor* type, Json::Value& state) {
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* flag = type->field(i);
      // Both spellings are looked up so that a typed flag is not joined by a second entry for the
      // same field.
      if (flag->type() == FieldDescriptor::TYPE_BOOL && !state.isMember(flag->name()) &&
          !state.isMember(flag->json_name())) {
        state[flag->name()] = false;
      }
    }
  }

  // Returns true for whatever it does not judge, such as numbers or a wrong JSON type, and leaves
  // those to protobuf's parser. For a key name it replaces the value and adds to modifiers, which
  // belong to the message holding the field.
  bool CheckValue(const FieldDescriptor* field, Json::Value& value, const std::string& path,
                  NamedKey& modifiers, bool& anyModifier) {
    if (field->message_type() != nullptr) {
      // Protobuf's own types have JSON forms of their own.
      if (field->message_type()->file()->package() == "google.protobuf" || !value.isObject()) return true;
      return Check(field->message_type(), value, path);
    }
    const EnumDescriptor* type = field->enum_type();
    if (type == nullptr || !value.isString()) return true;
    const std::string text = value.asString();
    // Real value names win over key names, so such text stays as typed and adds no modifiers.
    if (type->FindValueByName(text) != nullptr) return true;
    NamedKey key;
    if (type->full_name() == kKeyCodeType && ParseKeyName(text, key)) {
      value = key.code;
      // Key names in one repeated field share the message's key_mod, so their modifiers add up.
      modifiers.shift |= key.shift;
      modifiers.ctrl |= key.ctrl;
      modifiers.alt |= key.alt;
      modifiers.super |= key.super;
      anyModifier |= key.shift || key.ctrl || key.alt || key.super;
      return true;
    }
    error_ = Where(path) + "\"" + text + "\" is not a value of " + type->full_name();
    std::vector<std::string> nearest;
    if (type->full_name() == kKeyCodeType) {
      nearest = NearestKeyNames(text);
      if (nearest.empty()) {
        error_ += " (give a key as the bindings name it, such as \"KeyCode-Z\" or \"Ctrl-KeyCode-A\")";
        return false;
      }
    } else if (type->value_count() <= kListedEnumValues) {
      error_ += " (values: " + EnumValueNames(type) + ")";
      return false;
    } else {
      std::vector<std::string> names;
      for (int i = 0; i < type->value_count(); ++i) names.push_back(type->value(i)->name());
      nearest = NearestNames(text, names);
    }
    if (!nearest.empty()) error_ += " (nearest: " + JoinNames(nearest) + ")";
    return false;
  }

  std::string error_;
};

}  // namespace

bool PrepareMessageFields(const Descriptor* type, const std::string& text, std::string& json,
                          std::string& error) {
  Json::CharReaderBuilder builder;
  // Strict mode also refuses duplicate keys and text after the object, which would otherwise be
  // dropped unnoticed.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    error = "the fields are not valid JSON (" + CompactJsonErrors(errors) + ")";
    // One short line is shown with a mark under the place.
    const size_t column = ErrorColumn(errors);
    // Columns count from 1, and text that ends too early is reported one past its end: for the 7
    // characters {"a": 1 the mark comes after 7 spaces, in column 8.
    if (text.find('\n') == std::string::npos && text.size() <= 200 && column >= 1 &&
        column <= text.size() + 1) {
      error += ":\n  " + text + "\n  " + std::string(column - 1, ' ') + "^";
    }
    return false;
  }
  // Strict mode lets an array through as the root, so it is caught here.
  if (!root.isObject()) {
    error = "the fields must be a JSON object, such as {\"name\": value}";
    return false;
  }
  FieldChecker checker;
  if (!checker.Check(type, root, "")) {
    error = checker.Error();
    return false;
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  json = Json::writeString(writer, root);
  return true;
}
