// Input names: the grammar of the strings that bindings, input scanning and
// the mapping check use for inputs, and which of them a device accepts.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "logger.h"
#include "peripheralactionconfiguration.h"
#include "peripheralbindingnames.h"
#include "peripheralkeynames.h"
#include "stringutils.h"

namespace names = PeripheralBindingNames;

// Fills two sets: knownInputs_ gets every name, deviceInputs_ only those this device accepts. The
// exact key-mouse name selects keys and mouse, a name containing the test marker selects
// everything, and any other name selects axes and buttons.
void PeripheralActionConfiguration::DefineInputNames(const std::string& deviceName) {
  const bool keyMouse = deviceName == names::kKeyMouseDeviceName;
  const bool test = deviceName.find(names::kTestMarker) != std::string::npos;
  const bool controllerInputs = !keyMouse || test;
  const bool keyMouseInputs = keyMouse || test;

  auto add = [this](const std::string& name, bool forDevice) {
    knownInputs_.insert(name);
    if (forDevice) deviceInputs_.insert(name);
  };

  // Axes run from 0 to 7 and buttons from 0 to 31, whereas the mouse buttons below count from 1 to
  // 8.
  for (int i = 0; i < 8; ++i) add(names::kAxisPrefix + std::to_string(i), controllerInputs);
  for (int i = 0; i < 32; ++i) add(names::kButtonPrefix + std::to_string(i), controllerInputs);

  for (const std::string& name : PeripheralKeyNames::KeyInputNames()) add(name, keyMouseInputs);

  for (const char* axis : {names::kDeltaX, names::kDeltaY, names::kScrollWheelX, names::kScrollWheelY})
    add(std::string(names::kMouseMovePrefix) + axis, keyMouseInputs);
  for (int i = 1; i <= 8; ++i) add(names::kMouseButtonPrefix + std::to_string(i), keyMouseInputs);

  if (IsLogLevelEnabled(LOG_LEVEL_VERBOSE)) {
    // The star marks inputs that this device accepts; the rest are known but belong to other kinds
    // of device.
    for (const std::string& name : knownInputs_)
      LOG_INFO("Known inputs: %s %c", LoggedText(name).c_str(), deviceInputs_.count(name) != 0 ? '*' : ' ');
  }
}

// The comparison is exact, including case, and any other text gives 0.
int32_t PeripheralActionConfiguration::MouseMoveAxisFromString(const std::string& axis) {
  if (axis == names::kDeltaX) return kMouseDeltaX;
  if (axis == names::kDeltaY) return kMouseDeltaY;
  if (axis == names::kScrollWheelX) return kMouseScrollWheelX;
  if (axis == names::kScrollWheelY) return kMouseScrollWheelY;
  return 0;
}

// Only the length of the prefix is used, not its text, so the caller must already know that input
// is a button name. ParseAxisIndex relies on the same.
int32_t PeripheralActionConfiguration::ParseButtonIndex(const std::string& input) {
  return ParseNumberAfter(input, std::char_traits<char>::length(names::kButtonPrefix));
}

int32_t PeripheralActionConfiguration::ParseAxisIndex(const std::string& input) {
  return ParseNumberAfter(input, std::char_traits<char>::length(names::kAxisPrefix));
}

// With offset 7, "Button-12" gives 12 and "Button-" gives -1 for lack of digits. Text after the
// number is not looked at.
int32_t PeripheralActionConfiguration::ParseNumberAfter(const std::string& input, size_t offset) {
  if (input.size() < offset) return -1;
  const char* start = input.c_str() + offset;
  char* end = nullptr;
  // strtol leaves errno alone on success, so an old ERANGE would otherwise be taken for an
  // overflow of this number.
  errno = 0;
  long value = std::strtol(start, &end, 10);
  // long can be wider than 32 bits, so the range is checked before the cast.
  if (end == start || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return -1;
  return static_cast<int32_t>(value);
}
