// Key names as the bindings write them, parsed by the input-name table the
// peripheral device reads its bindings with.
#include "keyinputnames.h"

#include <algorithm>

#include "nearestnames.h"
#include "peripheralbindingnames.h"
#include "peripheralkeynames.h"

namespace {

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
const std::vector<std::string>& KeyNames() {
  static const std::vector<std::string> names = PeripheralKeyNames::KeyInputNames();
  return names;
}

}  // namespace

// Searches the whole text because modifiers may stand before the prefix. A match does not mean
// that the key exists; ParseKeyName decides that.
bool LooksLikeKeyName(const std::string& text) {
  return text.find(PeripheralBindingNames::kKeyCodePrefix) != std::string::npos;
}

// An unknown name leaves the key untouched, but a code of 0 returns false after the fields were
// written, so use the key only when the result is true.
bool ParseKeyName(const std::string& text, NamedKey& key) {
  uint8_t modifiers = 0;
  const std::string name = PeripheralKeyNames::ParseModifiers(text, modifiers);
  // Only names the bindings accept, so the conversion below never fails.
  if (std::find(KeyNames().begin(), KeyNames().end(), name) == KeyNames().end()) return false;
  const size_t prefix = std::char_traits<char>::length(PeripheralBindingNames::kKeyCodePrefix);
  key.code = PeripheralKeyNames::KeyCodeFromString(text, name.substr(prefix));
  key.shift = (modifiers & PeripheralKeyNames::kModifierShift) != 0;
  key.ctrl = (modifiers & PeripheralKeyNames::kModifierCtrl) != 0;
  key.alt = (modifiers & PeripheralKeyNames::kModifierAlt) != 0;
  key.super = (modifiers & PeripheralKeyNames::kModifierSuper) != 0;
  return key.code != 0;
}

std::vector<std::string> NearestKeyNames(const std::string& text) {
  uint8_t modifiers = 0;
  const std::string name = PeripheralKeyNames::ParseModifiers(text, modifiers);
  // The modifiers are what parsing took off the front: a text of 20 characters that leaves a name
  // of 9 gives the first 11.
  const std::string modifierText = text.substr(0, text.size() - name.size());
  // Compared without the common "KeyCode-", which would make every short
  // name look near.
  const std::string prefix = PeripheralBindingNames::kKeyCodePrefix;
  // Strips the prefix only at the very start, so "KeyCode-A" is compared as "A", while a name
  // typed without it is compared whole.
  auto key = [&](const std::string& full) {
    return full.rfind(prefix, 0) == 0 ? full.substr(prefix.size()) : full;
  };
  std::vector<std::string> keys;
  for (const std::string& candidate : KeyNames()) keys.push_back(key(candidate));
  std::vector<std::string> nearest = NearestNames(key(name), keys);
  // Puts back the modifiers as typed and the prefix, so that each suggestion is a full name in the
  // form ParseKeyName reads.
  for (std::string& candidate : nearest) candidate = modifierText + prefix + candidate;
  return nearest;
}

void PrintKeyNames(FILE* out) {
  fprintf(out, "Key names (modifiers go in front: %s, %s, %s, %s; e.g. %s%sA):\n",
          PeripheralBindingNames::kShiftPrefix, PeripheralBindingNames::kCtrlPrefix,
          PeripheralBindingNames::kAltPrefix, PeripheralBindingNames::kSuperPrefix,
          PeripheralBindingNames::kCtrlPrefix, PeripheralBindingNames::kKeyCodePrefix);
  for (const std::string& name : KeyNames()) fprintf(out, "  %s\n", name.c_str());
  fflush(out);
}
