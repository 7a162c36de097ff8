#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The key names of bindings ("KeyCode-A", "Ctrl-Shift-KeyCode-F1") and
// their modifier prefixes. Stateless; any thread.
namespace PeripheralKeyNames {

// Modifier bits of input names and key events.
inline constexpr uint8_t kModifierShift = 1;
inline constexpr uint8_t kModifierCtrl = 2;
inline constexpr uint8_t kModifierAlt = 4;
inline constexpr uint8_t kModifierSuper = 8;

// The names of every key ("KeyCode-..."), without modifiers.
std::vector<std::string> KeyInputNames();
// The key code of the text after "KeyCode-", or 0 (logged, naming the
// context).
int32_t KeyCodeFromString(const std::string& context, const std::string& key);
// The input without its leading modifier prefixes; the bits go to modifiers.
std::string ParseModifiers(const std::string& input, uint8_t& modifiers);

}  // namespace PeripheralKeyNames
