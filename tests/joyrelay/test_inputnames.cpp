/*
 * Checks how input names are defined, filtered by device and turned into numbers. The tests of the
 * name sets build a configuration through one helper, which applies a device name and hands back
 * the resulting sets; the log test calls it just for what it writes. The other tests feed tables
 * of strings to parsers that need no configuration object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindingtestsupport.h"
#include "logcapture.h"
#include "peripheralkeynames.h"

namespace {

using Config = PeripheralActionConfiguration;

struct InputSets {
  std::set<std::string> known;
  std::set<std::string> device;
};

// The sets are returned by value, because the device and configuration they come from end with
// this function. DefineInputNames goes first, so that both are read after the name has been
// applied.
InputSets InputsOf(const std::string& deviceName) {
  FakePeripheralDevice device;
  Config config(device);
  config.DefineInputNames(deviceName);
  return {config.GetKnownInputs(), config.GetDeviceInputs()};
}

bool IsControllerInput(const std::string& name) {
  return name.rfind("Axis-", 0) == 0 || name.rfind("Button-", 0) == 0;
}

TEST(InputNames, DeviceKindDecidesWhichKnownInputsApply) {
  struct Case {
    std::string deviceName;
    size_t deviceCount;
    bool controller;  // controller inputs apply
    bool keyMouse;    // key and mouse inputs apply
  };
  // Controller inputs are 8 axes and 32 buttons, 40 in all; key and mouse inputs are 120 keys, 4
  // mouse moves and 8 mouse buttons, 132 in all. Each count below follows from the two flags
  // beside it, with 172 for both.
  const std::vector<Case> cases = {
      {"PeripheralKeyMouseSparseDevice", 132, false, true},
      {"PeripheralKeyMouseSparseDevice2", 40, true, false},  // the name must match exactly
      {"PeripheralControllerSparseDevice1", 40, true, false},
      {"peripheralkeymousesparsedevice", 40, true, false},
      {"PeripheralTestDevice", 172, true, true},
      {"PeripheralKeyMouseSparseDeviceTest", 172, true, true},
  };
  for (const auto& c : cases) {
    InputSets sets = InputsOf(c.deviceName);
    EXPECT_EQ(sets.known.size(), 172u) << c.deviceName;
    EXPECT_EQ(sets.device.size(), c.deviceCount) << c.deviceName;
    for (const auto& name : sets.known) {
      // Compared name by name, since a matching count could still hide one input swapped for
      // another.
      bool expected = IsControllerInput(name) ? c.controller : c.keyMouse;
      EXPECT_EQ(sets.device.count(name) != 0, expected) << c.deviceName << ": " << name;
    }
  }
}

TEST(InputNames, KnownInputs) {
  InputSets sets = InputsOf("Gamepad");
  size_t axes = 0, buttons = 0, keys = 0, mouseMoves = 0, mouseButtons = 0;
  for (const auto& name : sets.known) {
    if (name.rfind("Axis-", 0) == 0)
      ++axes;
    else if (name.rfind("Button-", 0) == 0)
      ++buttons;
    else if (name.rfind("KeyCode-", 0) == 0)
      ++keys;
    else if (name.rfind("MouseMove-", 0) == 0)
      ++mouseMoves;
    else if (name.rfind("MouseButton-", 0) == 0)
      ++mouseButtons;
    else
      ADD_FAILURE() << name;
  }
  EXPECT_EQ(axes, 8u);
  EXPECT_EQ(buttons, 32u);
  EXPECT_EQ(keys, 72u + 1u + 47u);
  EXPECT_EQ(mouseMoves, 4u);
  EXPECT_EQ(mouseButtons, 8u);

  // ASCII_Start, ASCII_32 and Space are separate names, although KeyCodeFromString turns all three
  // into 32: names and codes are not one to one.
  for (const char* name :
       {"Axis-0", "Axis-7", "Button-31", "KeyCode-ASCII_Start", "KeyCode-ASCII_32", "KeyCode-Space",
        "KeyCode-Escape", "KeyCode-F25", "KeyCode-KP_Enter", "KeyCode-Menu", "KeyCode-1", "KeyCode-A",
        "KeyCode-'", "KeyCode-`", "KeyCode-\\", "MouseButton-1", "MouseButton-8", "MouseMove-ScrollWheelY"})
    EXPECT_EQ(sets.known.count(name), 1u) << name;
  // Shifted characters, lower case, ASCII names of printable keys and the
  // blank itself are no input names.
  for (const char* name : {"Axis-8", "Button-32", "KeyCode-ASCII_65", "KeyCode-ASCII_End", "KeyCode-ASCII_96",
                           "KeyCode-!", "KeyCode-_", "KeyCode-a", "KeyCode- ", "KeyCode-", "MouseButton-0",
                           "MouseButton-9", "MouseMove-deltax"})
    EXPECT_EQ(sets.known.count(name), 0u) << name;
}

TEST(InputNames, VerboseLogListsKnownInputsMarkingThoseOfTheDevice) {
  LogCapture log(LOG_LEVEL_VERBOSE);
  InputsOf("PeripheralKeyMouseSparseDevice");
  std::vector<std::string> lines;
  for (const auto& record : log.Records()) {
    if (record.message.rfind("Known inputs: ", 0) == 0) {
      EXPECT_EQ(record.level, LOG_LEVEL_INFO);
      lines.push_back(record.message);
    }
  }
  // Ends the test on a wrong count, as front() on an empty vector is undefined. The mark is the
  // last character: "KeyCode-A *" belongs to this device, while Axis-0 has a blank there and so
  // ends in two.
  ASSERT_EQ(lines.size(), 172u);
  EXPECT_EQ(lines.front(), "Known inputs: Axis-0  ");
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Known inputs: KeyCode-A *") != lines.end());

  // The list is written at info level but depends on the verbose setting, so at info level the
  // same call must leave nothing. Clearing keeps the earlier 172 lines out of this check.
  log.Clear();
  log.SetLevel(LOG_LEVEL_INFO);
  InputsOf("PeripheralKeyMouseSparseDevice");
  EXPECT_TRUE(log.Records().empty()) << log.Dump();
}

TEST(InputNames, KeyCodeFromString) {
  struct Case {
    std::string key;
    int32_t code;
    std::string warning;  // empty: none
  };
  // A result of 0 means the key has no code, and a warning goes with it. The single characters
  // that resolve lie between blank (32) and backquote (96); "a" (97) and "~" (126) are above that
  // and the tab (9) is below. One character out of range is an "invalid ASCII keycode"; empty or
  // longer text that matches no name is an "invalid keycode".
  const std::vector<Case> cases = {
      {"A", 65, ""},
      {"1", 49, ""},
      {"!", 33, ""},  // resolves, although "KeyCode-!" is no input name
      {" ", 32, ""},
      {"`", 96, ""},
      {"Space", 32, ""},
      {"ASCII_32", 32, ""},
      {"ASCII_Start", 32, ""},
      {"ASCII_65", 65, ""},
      {"ASCII_End", 96, ""},
      {"Escape", 256, ""},
      {"F1", 290, ""},
      {"F5", 294, ""},
      {"KP_Add", 334, ""},
      {"Left_Shift", 340, ""},
      {"a", 0, "Ctx cannot be mapped invalid ASCII keycode a"},
      {"~", 0, "Ctx cannot be mapped invalid ASCII keycode ~"},
      // The key comes from a binding, which a request can set: escaped.
      {"\t", 0, "Ctx cannot be mapped invalid ASCII keycode \\x09"},
      {"\xE9", 0, "Ctx cannot be mapped invalid ASCII keycode \\xe9"},
      {"", 0, "Ctx cannot be mapped; invalid keycode "},
      {"space", 0, "Ctx cannot be mapped; invalid keycode space"},
      {"F26", 0, "Ctx cannot be mapped; invalid keycode F26"},
      {"Escape ", 0, "Ctx cannot be mapped; invalid keycode Escape "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(PeripheralKeyNames::KeyCodeFromString("Ctx", c.key), c.code) << "'" << c.key << "'";
    auto records = log.Records();
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty()) << log.Dump();
    } else {
      ASSERT_EQ(records.size(), 1u) << "'" << c.key << "'";
      EXPECT_EQ(records[0].message, c.warning);
      EXPECT_EQ(records[0].level, LOG_LEVEL_WARNING);
      EXPECT_TRUE(records[0].userFacing);
    }
  }
}

TEST(InputNames, ParseModifiers) {
  struct Case {
    std::string input;
    std::string name;
    int bits;
  };
  // The modifiers are bits: Shift 1, Ctrl 2, Alt 4 and Super 8, so Ctrl-Shift gives 3 and all four
  // give 15. Repeating one sets the same bit again. Parsing takes exact names with their dash off
  // the front and stops at the first text that is not one, so a bare "Shift" stays in the name.
  const std::vector<Case> cases = {
      {"KeyCode-A", "KeyCode-A", 0},
      {"Shift-KeyCode-A", "KeyCode-A", 1},
      {"Shift-Shift-KeyCode-A", "KeyCode-A", 1},
      {"Ctrl-Shift-KeyCode-F", "KeyCode-F", 3},
      {"Super-Alt-Ctrl-Shift-MouseButton-2", "MouseButton-2", 15},
      {"Super-Super-Button-2", "Button-2", 8},
      {"Ctrl-Alt-", "", 6},
      {"shift-KeyCode-A", "shift-KeyCode-A", 0},
      {"KeyCode-A-Shift-", "KeyCode-A-Shift-", 0},
      {"Shift", "Shift", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    // Starts with all bits set, so the rows expecting 0 fail if ParseModifiers leaves the output
    // untouched.
    uint8_t bits = 0xFF;
    EXPECT_EQ(PeripheralKeyNames::ParseModifiers(c.input, bits), c.name) << c.input;
    EXPECT_EQ(bits, c.bits) << c.input;
  }
}

TEST(InputNames, MouseAxesAndIndices) {
  const std::vector<std::pair<std::string, int32_t>> axes = {
      {"DeltaX", 1}, {"DeltaY", 2}, {"ScrollWheelX", 3}, {"ScrollWheelY", 4},
      {"deltax", 0}, {"", 0},       {"DeltaX ", 0},      {"ScrollWheel", 0}};
  for (const auto& [text, axis] : axes) EXPECT_EQ(Config::MouseMoveAxisFromString(text), axis) << text;

  // The number may have a leading blank or sign, and text behind its digits is ignored. No digits,
  // or a value beyond 2147483647, gives -1. Other negative results are possible, as "Button--2"
  // shows.
  const std::vector<std::pair<std::string, int32_t>> buttons = {{"Button-12", 12},
                                                                {"Button-0", 0},
                                                                {"Button- 7", 7},
                                                                {"Button-3abc", 3},
                                                                {"Button-+4", 4},
                                                                {"Button--2", -2},
                                                                {"Button-x", -1},
                                                                {"Button-", -1},
                                                                {"Button", -1},
                                                                {"", -1},
                                                                {"Button-2147483647", 2147483647},
                                                                {"Button-2147483648", -1},
                                                                {"Button-99999999999999999999", -1}};
  for (const auto& [text, index] : buttons) EXPECT_EQ(Config::ParseButtonIndex(text), index) << text;

  // Parsing does not check against the known inputs: Axis-12 gives 12 although the known axes end
  // at Axis-7. "Axi" is shorter than the prefix and still has to give -1.
  const std::vector<std::pair<std::string, int32_t>> axisIndices = {
      {"Axis-5", 5}, {"Axis-12", 12}, {"Axis-", -1}, {"Axis-y", -1}, {"Axi", -1}};
  for (const auto& [text, index] : axisIndices) EXPECT_EQ(Config::ParseAxisIndex(text), index) << text;
}

}  // namespace
