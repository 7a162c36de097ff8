// The eye-tracking action factory: what it builds from each type and
// argument list, and what it refuses with which message.
#include <gtest/gtest.h>

#include <typeindex>
#include <typeinfo>

#include "actionfactorytest.h"
#include "eyetrackingactionfactory.h"
#include "eyetrackingactions.h"
#include "fakeperipheraldevice.h"

namespace {

// Adds only the name of the factory method under test to the shared fixture, whose log helpers the
// tests below use.
class EyeTrackingFactoryTest : public ActionFactoryTest {
 protected:
  EyeTrackingFactoryTest() : ActionFactoryTest("EyeTrackingActionFactory::CreateAction") {}
};

TEST_F(EyeTrackingFactoryTest, BuildsEachTypeFromItsArgumentsInAnyCase) {
  EyeTrackingActionFactory factory;
  // The Neg and Pos types are built as one class, so the class alone cannot tell them apart; the
  // axis checks further down do that.
  struct Case {
    PeripheralActionType type;
    std::vector<std::string> arguments;
    std::type_index made;
    int32_t inputKind;
  } cases[] = {
      {kActionMoveEyeFixation, {"X"}, typeid(ActionMoveEyeFixation), PeripheralAction::kAxisInput},
      {kActionMoveEyeFixationNeg, {"y"}, typeid(ActionButtonMoveEyeFixation), PeripheralAction::kButtonInput},
      {kActionMoveEyeFixationPos, {"Z"}, typeid(ActionButtonMoveEyeFixation), PeripheralAction::kButtonInput},
      {kActionResetEyeFixation, {}, typeid(ActionResetEyeFixation), PeripheralAction::kButtonInput},
      {kActionBlinkEye, {"Left"}, typeid(ActionBlinkEye), PeripheralAction::kButtonInput},
      {kActionBlinkEye, {"RIGHT"}, typeid(ActionBlinkEye), PeripheralAction::kButtonInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.arguments.empty() ? "" : " " + c.arguments[0]));
    auto action = factory.CreateAction(c.type, c.arguments);
    ASSERT_NE(action, nullptr);
    // Applied to the dereferenced pointer, typeid gives the dynamic type, so this demands the
    // exact class and would reject one derived from it.
    EXPECT_EQ(std::type_index(typeid(*action)), c.made);
    EXPECT_EQ(action->inputKind, c.inputKind);
  }
  // Creating an action successfully logs nothing; one check after the loop covers all six cases.
  EXPECT_TRUE(Messages().empty());

  auto move =
      std::dynamic_pointer_cast<ActionMoveEyeFixation>(factory.CreateAction(kActionMoveEyeFixation, {"y"}));
  auto neg = std::dynamic_pointer_cast<ActionButtonMoveEyeFixation>(
      factory.CreateAction(kActionMoveEyeFixationNeg, {"Z"}));
  auto pos = std::dynamic_pointer_cast<ActionButtonMoveEyeFixation>(
      factory.CreateAction(kActionMoveEyeFixationPos, {"x"}));
  auto left = std::dynamic_pointer_cast<ActionBlinkEye>(factory.CreateAction(kActionBlinkEye, {"lEfT"}));
  auto right = std::dynamic_pointer_cast<ActionBlinkEye>(factory.CreateAction(kActionBlinkEye, {"Right"}));
  // Each cast yields null on a wrong class, so this must come before the fields are read.
  ASSERT_TRUE(move && neg && pos && left && right);
  // The letter picks a unit vector and the Neg type flips its sign: "Z" gives (0, 0, -1) there,
  // while "x" with the Pos type gives (1, 0, 0). Exact comparison holds, since 0 and 1 are exact
  // floats and a negative zero equals zero.
  EXPECT_EQ(move->axis, glm::vec3(0, 1, 0));
  EXPECT_EQ(neg->axis, glm::vec3(0, 0, -1));
  EXPECT_EQ(pos->axis, glm::vec3(1, 0, 0));
  EXPECT_EQ(left->eye, 0);
  EXPECT_EQ(right->eye, 1);
}

TEST_F(EyeTrackingFactoryTest, RefusesBadArgumentsNamingThem) {
  EyeTrackingActionFactory factory;
  // The messages quote the argument after lower-casing, so "W" is reported as w, and an empty
  // argument leaves two spaces in a row. They also contain the type's number, so renumbering the
  // types changes these texts. Only the unknown eye name is logged without the user flag.
  struct Case {
    PeripheralActionType type;
    std::vector<std::string> arguments;
    std::string error;
    bool forTheUser;
  } cases[] = {
      {kActionMoveEyeFixation, {}, "Invalid number of arguments for action 47", true},
      {kActionMoveEyeFixationNeg, {"x", "y"}, "Invalid number of arguments for action 48", true},
      {kActionMoveEyeFixationPos,
       {"W"},
       "Invalid argument w for action type 49 - should be x, y, or z",
       true},
      {kActionMoveEyeFixation, {""}, "Invalid argument  for action type 47 - should be x, y, or z", true},
      {kActionResetEyeFixation, {"x"}, "Invalid number of arguments for action 50", true},
      {kActionBlinkEye, {}, "Invalid number of arguments for action 51", true},
      {kActionBlinkEye, {"Left", "Right"}, "Invalid number of arguments for action 51", true},
      {kActionBlinkEye, {"Both"}, "Invalid argument both for eye, should be left or right", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case expects a single record, so the one left by the previous case has to go first.
    ClearLog();
    EXPECT_EQ(factory.CreateAction(c.type, c.arguments), nullptr);
    ExpectOnlyRecord(LOG_LEVEL_ERROR, c.forTheUser, c.error);
  }
}

TEST_F(EyeTrackingFactoryTest, OtherTypesAreNotItsOwnAndOnlyLoggedVerbosely) {
  EyeTrackingActionFactory factory;
  // 46 and 52 lie directly on either side of this factory's own types, 47 to 51. The argument "x"
  // would suit the move types, so the refusal must come from the type.
  ExpectOtherTypesRefused(factory, {-1, 0, 6, 46, 52, 59}, {"x"});
}

TEST(EyeTrackingActionsTest, DoNothingWithoutAnEyeTrackingDevice) {
  // Actions can be created without a device; its absence matters only on execution. Both execute
  // calls are made on every action, whatever its input kind, with a non-zero value and a pressed
  // button so that there is something to act on. The test passes if nothing crashes.
  FakePeripheralDevice peripheral;  // no eye-tracking device
  EyeTrackingActionFactory factory;
  PeripheralAxisParams axis;
  axis.value = 1.0f;
  PeripheralButtonParams button;
  button.pressed = true;
  for (auto [type, arguments] : std::vector<std::pair<PeripheralActionType, std::vector<std::string>>>{
           {kActionMoveEyeFixation, {"x"}},
           {kActionMoveEyeFixationPos, {"y"}},
           {kActionResetEyeFixation, {}},
           {kActionBlinkEye, {"left"}}}) {
    auto action = factory.CreateAction(type, arguments);
    ASSERT_NE(action, nullptr);
    action->ExecuteAxis(peripheral, axis);
    action->ExecuteButton(peripheral, button);
  }
}

}  // namespace
