/*
 * Pins the contents of the peripheral action table through its static lookups: from category to
 * action names, from action name to descriptor, from the descriptor's base action to a numeric
 * type, and from that type back to a name. Counts, orders and numbers are written out as literals,
 * so adding, removing or renumbering an action means changing several tests together. The lookups
 * are called directly in this process, except that the messages logged while the table is built
 * are read from a second run of the same binary.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "logcapture.h"
#include "peripheralactionfactory.h"
#include "process.h"

namespace {

using Args = std::vector<std::string>;

// Byte order puts capitals by their character code, so "MoveHeadposeNegX" comes before
// "MoveHeadposeX" and opens the whole table.
TEST(ActionTable, CategoriesHoldTheirActionsInByteOrder) {
  // The order of these rows matters: their names are joined and compared with the full listing,
  // which has EyeTracking before Input, while GetActionCategories returns Input first. The counts
  // add up to the table's size: 19 + 54 + 12 + 84 = 169.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"Headpose", 19}, {"Gestures", 54}, {"EyeTracking", 12}, {"Input", 84}};
  EXPECT_EQ(PeripheralActionFactory::GetActionCategories(),
            (std::vector<std::string>{"Headpose", "Gestures", "Input", "EyeTracking"}));

  std::vector<std::string> concatenated;
  for (const auto& [category, count] : expected) {
    std::vector<std::string> names = GetAvailableFrontendActions(category);
    EXPECT_EQ(names.size(), count) << category;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << category;
    concatenated.insert(concatenated.end(), names.begin(), names.end());
  }

  auto all = PeripheralActionFactory::GetAllActionDescriptors();
  // Stops here on a wrong size, since front() and back() below need a list that is not empty.
  ASSERT_EQ(all.size(), 169u);
  EXPECT_EQ(all.front().first, "MoveHeadposeNegX");
  EXPECT_EQ(all.back().first, "ToggleAbsoluteInputControllerMovement-1");
  std::vector<std::string> allNames;
  for (const auto& entry : all) {
    allNames.push_back(entry.first);
    EXPECT_EQ(PeripheralActionFactory::GetActionDescriptor(entry.first), entry.second) << entry.first;
  }
  // Listed category by category, and no name twice across the table.
  EXPECT_EQ(allNames, concatenated);
  // The sorted check accepts equal neighbours and the joined list would repeat them too, so only
  // the set shows that the names are unique.
  EXPECT_EQ(std::set<std::string>(allNames.begin(), allNames.end()).size(), 169u);
}

// The 77 base actions share 52 types because the 25 types from 22 to 46 each serve a "-0" and a
// "-1" action: 52 + 25 = 77.
TEST(ActionTable, EveryBaseActionHasAType) {
  std::set<std::string> baseActions;
  for (const auto& entry : PeripheralActionFactory::GetAllActionDescriptors())
    baseActions.insert(entry.second.baseAction);
  EXPECT_EQ(baseActions.size(), 77u);

  std::set<int> types;
  for (const auto& base : baseActions) {
    PeripheralActionType type = PeripheralActionFactory::GetActionType(base);
    ASSERT_NE(type, kActionNone) << base;
    types.insert(type);
    // The type names its "-0" twin for input-controller actions.
    std::string name = base;
    // The length check keeps size() - 2 from wrapping round on a short name.
    // "InputControllerTouch-1" becomes "InputControllerTouch-0", the name its type reports.
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "-1") == 0) name.back() = '0';
    EXPECT_EQ(PeripheralActionFactory::GetActionTypeName(type), name);
  }
  // 52 distinct values with 0 as the lowest and 51 as the highest leave no gap in the numbering.
  EXPECT_EQ(types.size(), 52u);
  EXPECT_EQ(*types.begin(), 0);
  EXPECT_EQ(*types.rbegin(), 51);
}

// A descriptor splits the full name into base action, kind of input and parameters. A controller
// suffix stays with the base while axis and index become parameters: "InputControllerTouchY1-0"
// gives "InputControllerTouch-0" with "Y" and "1".
TEST(ActionTable, Descriptors) {
  struct Case {
    std::string name;
    PeripheralActionDescriptor expected;
  };
  const std::vector<Case> cases = {
      {"MoveHeadposeX", {"MoveHeadpose", "analogInput", {"X"}}},
      {"RotateHeadposeNegZ", {"RotateHeadposeNeg", "keyOrButton", {"Z"}}},
      {"ToggleAbsoluteHeadposeMovement", {"ToggleAbsoluteHeadposeMovement", "keyOrButton", {}}},
      {"HandGestureOpenHandBackRight", {"HandGestureOpenHandBack", "keyOrButton", {"Right"}}},
      {"RotateHandCenterZLeft", {"RotateHandCenter", "analogInput", {"Z", "Left"}}},
      {"MoveHandCenterYRightPos", {"MoveHandCenterPos", "keyOrButton", {"Y", "Right"}}},
      {"MoveEyeFixationNegY", {"MoveEyeFixationNeg", "keyOrButton", {"Y"}}},
      {"ResetEyeFixation", {"ResetEyeFixation", "keyOrButton", {}}},
      {"BlinkEyeLeft", {"BlinkEye", "keyOrButton", {"Left"}}},
      {"MoveInputControllerZ-1", {"MoveInputController-1", "analogInput", {"Z"}}},
      {"RotateInputControllerPosX-0", {"RotateInputControllerPos-0", "keyOrButton", {"X"}}},
      {"InputControllerTrigger-1", {"InputControllerTrigger-1", "analogInput", {}}},
      {"InputControllerTriggerDown-0", {"InputControllerTriggerDown-0", "keyOrButton", {}}},
      {"InputControllerTouchY1-0", {"InputControllerTouch-0", "analogInput", {"Y", "1"}}},
      {"InputControllerTouchPressure0-1", {"InputControllerTouchPressure-1", "analogInput", {"0"}}},
      {"InputControllerTouchPressureToggle1-0",
       {"InputControllerTouchPressureToggle-0", "keyOrButton", {"1"}}},
      {"InputControllerGesturePinch-1", {"InputControllerGesturePinch-1", "keyOrButton", {}}},
      {"ToggleAbsoluteInputControllerMovement-0",
       {"ToggleAbsoluteInputControllerMovement-0", "keyOrButton", {}}},
      // Not in the table: no controller suffix, wrong case, base names,
      // the hand-centre direction in the usual place, nothing.
      {"MoveInputControllerX", {"Invalid", "", {}}},
      {"moveheadposex", {"Invalid", "", {}}},
      {"MoveHeadpose", {"Invalid", "", {}}},
      {"MoveHandCenterNegXLeft", {"Invalid", "", {}}},
      {"", {"Invalid", "", {}}},
  };
  for (const auto& c : cases) {
    PeripheralActionDescriptor d = PeripheralActionFactory::GetActionDescriptor(c.name);
    EXPECT_EQ(d, c.expected) << c.name;
    EXPECT_EQ(d.IsValid(), c.expected.baseAction != "Invalid") << c.name;
  }
}

// The two directions are not exact inverses: both controller suffixes map to 22, and a name
// without its suffix is unknown and yields 59.
TEST(ActionTable, TypesAndTheirNames) {
  const std::vector<std::pair<std::string, int>> types = {
      {"MoveHeadpose", 0},
      {"ToggleAbsoluteHeadposeMovement", 6},
      {"HandGestureNoHand", 15},
      {"MoveHandCenter", 16},
      {"MoveHandCenterNeg", 17},
      {"RotateHandCenter", 19},
      {"RotateHandCenterPos", 21},
      {"MoveInputController-0", 22},
      {"MoveInputController-1", 22},
      {"InputControllerTouch-1", 33},
      {"ToggleAbsoluteInputControllerMovement-1", 46},
      {"MoveEyeFixation", 47},
      {"BlinkEye", 51},
      {"MoveInputController", 59},
      {"Invalid", 59},
      {"", 59},
  };
  for (const auto& [name, type] : types)
    EXPECT_EQ(PeripheralActionFactory::GetActionType(name), type) << name;

  // 52 and -1 lie just outside the range of types in use, 0 to 51.
  const std::vector<std::pair<int, std::string>> names = {
      {0, "MoveHeadpose"}, {19, "RotateHandCenter"}, {33, "InputControllerTouch-0"},
      {51, "BlinkEye"},    {52, "Invalid"},          {59, "Invalid"},
      {-1, "Invalid"}};
  for (const auto& [type, name] : names)
    EXPECT_EQ(PeripheralActionFactory::GetActionTypeName(static_cast<PeripheralActionType>(type)), name)
        << type;
}

// Category names are matched with their case, so "input" is as unknown as the empty name, and each
// of the two calls logs one error.
TEST(ActionTable, UnknownCategoryIsAnErrorAndEmpty) {
  LogCapture log;
  EXPECT_TRUE(GetAvailableFrontendActions("input").empty());
  EXPECT_TRUE(GetAvailableFrontendActions("").empty());
  auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Invalid category specified");
  EXPECT_EQ(records[0].level, LOG_LEVEL_ERROR);
}

// The table is built before main: its messages appear in a fresh process's
// error output before anything else runs.
TEST(ActionTable, StartUpReportsEachSharedInputControllerTypeOnce) {
  // The filter excludes every test, so the child only starts up and exits with 0. Without it the
  // child would run this test again and start a child of its own, without end.
  ProcessResult result = ProcessFactory({"/proc/self/exe", "--gtest_filter=-*"}).CaptureOutput().Run();
  ASSERT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 0);

  std::vector<int> duplicateTypes;
  const std::string marker = "Duplicate action type ";
  for (size_t at = result.standardError.find(marker); at != std::string::npos;
       at = result.standardError.find(marker, at + 1)) {
    // If the last line has no line break, end is npos and substr takes the rest of the output.
    size_t end = result.standardError.find('\n', at);
    std::string line = result.standardError.substr(at, end - at);
    // " ignored" is 8 characters long, and the line holds at least the marker, so the subtraction
    // cannot wrap.
    ASSERT_EQ(line.substr(line.size() - 8), " ignored") << line;
    // atoi stops at the space after the digits: "Duplicate action type 22 ignored" gives 22.
    duplicateTypes.push_back(std::atoi(line.c_str() + marker.size()));
  }
  // Comparing whole vectors also fixes the order and rejects a type reported twice.
  std::vector<int> expected;
  for (int type = 22; type <= 46; ++type) expected.push_back(type);
  EXPECT_EQ(duplicateTypes, expected) << result.standardError;
  EXPECT_EQ(result.standardError.find("Duplicate action name"), std::string::npos) << result.standardError;
}

}  // namespace
