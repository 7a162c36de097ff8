#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A key as the bindings name it: "KeyCode-Z", "Ctrl-KeyCode-A",
// "Shift-Alt-KeyCode-Up".
struct NamedKey {
  int32_t code = 0;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool super = false;
};

// Whether the text is meant as a key name (it names "KeyCode-").
bool LooksLikeKeyName(const std::string& text);
// The key of a name; false when it names none.
bool ParseKeyName(const std::string& text, NamedKey& key);
// The key names closest to a text that names no key.
std::vector<std::string> NearestKeyNames(const std::string& text);
// minidaz keys --list: every key name, one a line, after a line on the
// modifiers.
void PrintKeyNames(FILE* out);
