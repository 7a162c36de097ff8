#pragma once

#include <string>
#include <vector>

// One entry of the action table: the base action a device factory builds,
// the kind of input that drives it and the arguments it is built with.
struct PeripheralActionDescriptor {
  std::string baseAction;              // a name of the type registry, or "Invalid"
  std::string inputKind;               // "analogInput" or "keyOrButton"
  std::vector<std::string> arguments;  // axis, hand, touch index, ... in order

  bool IsValid() const { return baseAction != "Invalid"; }
  bool operator==(const PeripheralActionDescriptor&) const = default;
};
