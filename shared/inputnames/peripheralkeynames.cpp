/*
 * Translates between key codes and the key names used in bindings, and splits modifier prefixes
 * off input names. Codes 33 to 96 are named by their character and the others by their protobuf
 * enumeration name; KeyInputNames and KeyCodeFromString must agree on that split, or listed names
 * would not resolve.
 */
#include "peripheralkeynames.h"

#include "KeyCodes.pb.h"
#include "logger.h"
#include "peripheralbindingnames.h"
#include "stringutils.h"

namespace names = PeripheralBindingNames;

namespace {

// compare cuts the range at the end of the text, so a rest shorter than the prefix just does not
// match. It throws when at lies beyond the end, which ParseModifiers rules out.
bool StartsWith(const std::string& text, size_t at, const char* prefix) {
  return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Characters typed with Shift are no keys of their own.
bool IsShiftedCharacter(int code) {
  // The gaps are unshifted keys of a US keyboard: 39 is the apostrophe, 59 the semicolon, 61 the
  // equals sign.
  return (code >= 33 && code <= 38) || (code >= 40 && code <= 43) || code == 58 || code == 60 ||
         (code >= 62 && code <= 64) || code == 94 || code == 95;
}

}  // namespace

namespace PeripheralKeyNames {

std::vector<std::string> KeyInputNames() {
  std::vector<std::string> keys;
  // Keys by their enumeration names, the printable ones by their character.
  const google::protobuf::EnumDescriptor* keyCodes = zq::sd::KeyCode_descriptor();
  const std::string enumPrefix = "KeyCode_";
  for (int i = 0; i < keyCodes->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* value = keyCodes->value(i);
    // The character loop below adds this range; taking it here too could list a key twice.
    if (value->number() >= 33 && value->number() <= 96) continue;
    const std::string& name = value->name();
    if (name.compare(0, enumPrefix.size(), enumPrefix) != 0) continue;
    keys.push_back(names::kKeyCodePrefix + name.substr(enumPrefix.size()));
  }
  keys.push_back(names::kKeyCodeSpace);
  for (int code = 33; code <= 96; ++code) {
    if (!IsShiftedCharacter(code))
      keys.push_back(names::kKeyCodePrefix + std::string(1, static_cast<char>(code)));
  }
  return keys;
}

int32_t KeyCodeFromString(const std::string& context, const std::string& key) {
  if (key.size() == 1) {
    const signed char c = static_cast<signed char>(key[0]);
    // "A" gives 65, but "a" is 97 and is refused. As signed char, bytes from 128 up are negative
    // and fail as well.
    if (c > 31 && c < 97) return c;
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "%s cannot be mapped invalid ASCII keycode %s",
               LoggedText(context).c_str(), LoggedText(key).c_str());
    return 0;
  }
  if (key == "Space") return 32;
  const google::protobuf::EnumValueDescriptor* value =
      zq::sd::KeyCode_descriptor()->FindValueByName("KeyCode_" + key);
  if (value == nullptr) {
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "%s cannot be mapped; invalid keycode %s",
               LoggedText(context).c_str(), LoggedText(key).c_str());
    return 0;
  }
  return value->number();
}

// "Ctrl-Shift-KeyCode-F1" sets 2 and 1, so modifiers is 3 and "KeyCode-F1" is returned. Prefixes
// may come in any order, and a repeated one sets the same bit again.
std::string ParseModifiers(const std::string& input, uint8_t& modifiers) {
  static const std::pair<const char*, uint8_t> kPrefixes[] = {{names::kShiftPrefix, kModifierShift},
                                                              {names::kCtrlPrefix, kModifierCtrl},
                                                              {names::kAltPrefix, kModifierAlt},
                                                              {names::kSuperPrefix, kModifierSuper}};
  modifiers = 0;
  size_t at = 0;
  for (bool found = true; found && at < input.size();) {
    found = false;
    for (const auto& [prefix, bit] : kPrefixes) {
      if (StartsWith(input, at, prefix)) {
        modifiers |= bit;
        at += std::char_traits<char>::length(prefix);
        found = true;
        break;
      }
    }
  }
  return input.substr(at);
}

}  // namespace PeripheralKeyNames
