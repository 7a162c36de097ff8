// The input-controller action factory, the actions that need no transform
// dispatcher (buttons, trigger, touches, pressure, gestures, the toggle) and
// the controller operations' checks and limits, on a device that is not
// initialised. Moves and turns need the dispatchers: see the device tests.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "actionfactorytest.h"
#include "fakeperipheraldevice.h"
#include "inputactionfactory.h"
#include "inputactions.h"
#include "inputcommandhandler.h"
#include "inputsparsedevice.h"

namespace {

using Args = std::vector<std::string>;
using Button = zq::sd::ZQInputControllerButton;

// Hands the base the logging name of the call under test and the verbose level, so the lines the
// factory writes for refused types are captured too.
class InputFactoryTest : public ActionFactoryTest {
 protected:
  InputFactoryTest() : ActionFactoryTest("InputActionFactory::CreateAction", LOG_LEVEL_VERBOSE) {}

  // Takes the type as a plain number, as the tables below list them. If the enum were renumbered,
  // a row would get another action or none and fail.
  std::shared_ptr<PeripheralAction> Create(int32_t type, const Args& args) {
    return factory.CreateAction(static_cast<PeripheralActionType>(type), args);
  }

  InputActionFactory factory;
};

TEST_F(InputFactoryTest, TypesOfOtherFactoriesGiveNothingWithAVerboseLine) {
  // 21 and 47 sit just outside the range 22 to 46 that this factory builds; the others lie further
  // out. The argument "x" would suit a move or a turn, so the refusal rests on the type alone.
  ExpectOtherTypesRefused(factory, {-1, 0, 21, 47, 59}, {"x"});
}

TEST_F(InputFactoryTest, BuildsEveryControllerType) {
  // For the button moves and turns the direction is part of the stored axis: "z" gives (0, 0, -1)
  // for type 25 and (0, 0, 1) for 26. Upper and lower case name the same axis. Type 29 takes no
  // arguments, and the two it is given are ignored rather than refused.
  const struct {
    int32_t type;
    Args args;
    // A reference, because type_info can't be copied; the object that typeid names lives until the
    // program ends.
    const std::type_info& action;
    glm::vec3 axis;
    // In row 34 the 0 is a real touch index that is compared below. In the rows for moves, turns,
    // the reset, the trigger and the toggle it is a filler.
    int32_t value;  // button, gesture type, touch index
  } cases[] = {
      {22, {"X"}, typeid(ActionMoveInputController), {1, 0, 0}, 0},
      {23, {"y"}, typeid(ActionRotateInputController), {0, 1, 0}, 0},
      {24, {}, typeid(ActionResetInputControllerTransform), {}, 0},
      {25, {"z"}, typeid(ActionButtonMoveInputController), {0, 0, -1}, 0},
      {26, {"z"}, typeid(ActionButtonMoveInputController), {0, 0, 1}, 0},
      {27, {"x"}, typeid(ActionButtonRotateInputController), {-1, 0, 0}, 0},
      {28, {"x"}, typeid(ActionButtonRotateInputController), {1, 0, 0}, 0},
      {29, {"anything", "at all"}, typeid(ActionInputControllerButton), {}, 3},
      {30, {}, typeid(ActionInputControllerButton), {}, 4},
      {31, {}, typeid(ActionInputControllerTrigger), {}, 0},
      {32, {"x"}, typeid(ActionInputControllerTriggerDown), {}, 0},
      {33, {"y", "1"}, typeid(ActionInputControllerTouch), {}, 1},
      {34, {"0"}, typeid(ActionInputControllerTouchPressure), {}, 0},
      {35, {"1"}, typeid(ActionInputControllerTouchPressureToggle), {}, 1},
      {36, {}, typeid(ActionInputControllerGesture), {}, 1},
      {40, {}, typeid(ActionInputControllerGesture), {}, 5},
      {45, {}, typeid(ActionInputControllerGesture), {}, 10},
      {46, {}, typeid(ActionToggleAbsoluteInputControllerMovement), {}, 0},
  };
  for (const auto& c : cases) {
    std::shared_ptr<PeripheralAction> action = Create(c.type, c.args);
    ASSERT_NE(action, nullptr) << c.type;
    // typeid gives the dynamic type only for an object of a polymorphic class. Applied to the
    // shared_ptr itself it would give the pointer's type, the same in each row.
    PeripheralAction& built = *action;
    EXPECT_EQ(typeid(built), c.action) << c.type;
    // The casts pick the fields to compare by the action's real type. A wrong type has already
    // failed above, and then the casts that don't fit give null and are skipped.
    if (auto* a = dynamic_cast<ActionMoveInputController*>(action.get())) {
      EXPECT_EQ(a->axis, c.axis);
    }
    if (auto* a = dynamic_cast<ActionRotateInputController*>(action.get())) {
      EXPECT_EQ(a->axis, c.axis);
    }
    if (auto* a = dynamic_cast<ActionButtonMoveInputController*>(action.get())) {
      EXPECT_EQ(a->axis, c.axis) << c.type;
    }
    if (auto* a = dynamic_cast<ActionButtonRotateInputController*>(action.get())) {
      EXPECT_EQ(a->axis, c.axis) << c.type;
    }
    if (auto* a = dynamic_cast<ActionInputControllerButton*>(action.get())) {
      EXPECT_EQ(a->button, c.value);
    }
    // The gesture type is the action type less 35: 36 gives 1, 40 gives 5 and 45 gives 10.
    if (auto* a = dynamic_cast<ActionInputControllerGesture*>(action.get())) {
      EXPECT_EQ(a->gestureType, c.value);
    }
    if (auto* a = dynamic_cast<ActionInputControllerTouchPressure*>(action.get())) {
      EXPECT_EQ(a->touchIndex, c.value);
    }
    if (auto* a = dynamic_cast<ActionInputControllerTouchPressureToggle*>(action.get())) {
      EXPECT_EQ(a->touchIndex, c.value);
    }
    if (auto* a = dynamic_cast<ActionInputControllerTouch*>(action.get())) {
      // The table has one touch row, {"y", "1"}, so the axis is compared with a fixed 1 for y. A
      // further touch row with another axis would need its own expected value here.
      EXPECT_EQ(a->touchAxis, 1);
      EXPECT_EQ(a->touchIndex, c.value);
    }
  }
  // Covers the whole table, so the ignored arguments of type 29 must not cause a warning either.
  EXPECT_TRUE(Messages(LOG_LEVEL_WARNING).empty());
}

TEST_F(InputFactoryTest, ArgumentErrorsNameTheArgumentAndType) {
  // Letters are lowered before the check, so "XY" is reported as "xy". Touch indices are compared
  // as text, not parsed: "01" and " 1" are refused although both would read as 1, and the blank
  // stays in the message. Type 33 needs both its arguments, and either one can be the one refused.
  const struct {
    int32_t type;
    Args args;
    const char* message;
  } cases[] = {
      {22, {}, "Invalid number of arguments for action 22"},
      {22, {"x", "y"}, "Invalid number of arguments for action 22"},
      {22, {"w"}, "Invalid argument w for action type 22 - should be x, y, or z"},
      {27, {"XY"}, "Invalid argument xy for action type 27 - should be x, y, or z"},
      {33, {"y"}, "Invalid number of arguments for action 33"},
      {33, {"y", "2"}, "Invalid argument 2 for action type 33 - should be 0 or 1"},
      {33, {"q", "0"}, "Invalid argument q for action type 33 - should be x, y, or z"},
      {34, {"01"}, "Invalid argument 01 for action type 34 - should be 0 or 1"},
      {35, {}, "Invalid number of arguments for action 35"},
      {35, {" 1"}, "Invalid argument  1 for action type 35 - should be 0 or 1"},
  };
  for (const auto& c : cases) {
    // The check below expects a single record, so the one from the row before has to go first.
    ClearLog();
    EXPECT_EQ(Create(c.type, c.args), nullptr) << c.message;
    ExpectOnlyRecord(LOG_LEVEL_ERROR, true, c.message);
  }
}

// A device that is not initialised (no dispatchers) with a fake peripheral
// device that reaches it.
class InputActionTest : public ::testing::Test {
 protected:
  // An action is handed just the peripheral device and the parameters of the input, so this link
  // is its way to the controller device.
  void SetUp() override { peripheral.input = device; }

  // A failed expectation here does not end the test, and most callers dereference the result at
  // once. The arguments must therefore be valid for the type, such as {"x", "0"} for a touch.
  std::shared_ptr<PeripheralAction> Make(PeripheralActionType type, const Args& args = {}) {
    std::shared_ptr<PeripheralAction> action = factory.CreateAction(type, args);
    EXPECT_NE(action, nullptr) << type;
    return action;
  }
  void Press(PeripheralAction& action, bool pressed, int32_t controller = 0) {
    PeripheralButtonParams params;
    params.pressed = pressed;
    params.controllerId = controller;
    action.ExecuteButton(peripheral, params);
  }
  // The number after the controller is the scale, then come dead zone and sensitivity: Axis(a,
  // 1.7f, 0, 0.1f) sets a scale of 0.1 and keeps the dead zone of 0.2.
  void Axis(PeripheralAction& action, float value, int32_t controller = 0, float scale = 1.0f,
            float deadZone = 0.2f, float sensitivity = 1.0f) {
    PeripheralAxisParams params;
    params.value = value;
    params.scale = scale;
    params.deadZone = deadZone;
    params.sensitivity = sensitivity;
    params.controllerId = controller;
    action.ExecuteAxis(peripheral, params);
  }
  // Locks the configuration for the write. The mutex is not recursive, so the caller must not hold
  // it already.
  void SetSetting(const std::string& name, float value) {
    std::lock_guard<std::mutex> lock(peripheral.ConfigurationMutex());
    peripheral.configuration.SetValue(name, value);
  }

  // Created anew for each test and left without an Init. Declared before the peripheral device, it
  // is released after it.
  std::shared_ptr<InputSparseDevice> device = std::make_shared<InputSparseDevice>();
  FakePeripheralDevice peripheral;
  InputActionFactory factory;
};

TEST_F(InputActionTest, ButtonsAndTrigger) {
  auto bumper = Make(kActionInputControllerButtonBumper);
  Press(*bumper, true, 1);
  EXPECT_TRUE(device->GetButtonPressed(1, zq::sd::ZQInputControllerButton_Bumper));
  EXPECT_FALSE(device->GetButtonPressed(0, zq::sd::ZQInputControllerButton_Bumper));
  Press(*bumper, false, 1);
  EXPECT_FALSE(device->GetButtonPressed(1, zq::sd::ZQInputControllerButton_Bumper));

  auto trigger = Make(kActionInputControllerTrigger);
  // Scaled, 1.7 would arrive as 0.17; the 1.0 shows that the raw value is taken and then limited
  // to the range 0 to 1.
  Axis(*trigger, 1.7f, 0, 0.1f);  // neither scale nor dead zone apply
  EXPECT_EQ(device->GetInputControllerTrigger(0), 1.0f);
  Axis(*trigger, -0.3f);
  EXPECT_EQ(device->GetInputControllerTrigger(0), 0.0f);
  // 0.1 lies inside the default dead zone of 0.2 and still arrives unchanged.
  Axis(*trigger, 0.1f);
  EXPECT_FLOAT_EQ(device->GetInputControllerTrigger(0), 0.1f);
  // Writes the same trigger value as the axis action, but just its two ends: 1 on a press and 0 on
  // a release.
  auto down = Make(kActionInputControllerTriggerDown);
  Press(*down, true, 1);
  EXPECT_EQ(device->GetInputControllerTrigger(1), 1.0f);
  Press(*down, false, 1);
  EXPECT_EQ(device->GetInputControllerTrigger(1), 0.0f);
}

TEST_F(InputActionTest, TouchDeadZoneMapAndConfiguredPressure) {
  SetSetting("TouchPressure0", 0.3f);
  auto touchX = Make(kActionInputControllerTouch, {"x", "0"});
  // Beyond the dead zone the rest of the travel is stretched to the full range, multiplied by the
  // sensitivity and limited to 1: 0.6 gives (0.6 - 0.2) / (1 - 0.2) = 0.5, and 0.25 at sensitivity
  // 0.5. A value exactly on the edge, 0.2, still counts as the centre, and negative input mirrors
  // positive.
  const struct {
    float value, deadZone, sensitivity;
    float x;
  } cases[] = {
      {0.2f, 0.2f, 1.0f, 0.0f},   {0.6f, 0.2f, 1.0f, 0.5f},  {1.0f, 0.2f, 1.0f, 1.0f},
      {-0.6f, 0.2f, 1.0f, -0.5f}, {-0.2f, 0.2f, 1.0f, 0.0f}, {0.6f, 0.2f, 0.5f, 0.25f},
      {0.5f, 0.0f, 1.0f, 0.5f},   {1.0f, 0.2f, 3.0f, 1.0f},
  };
  for (const auto& c : cases) {
    // The rows share one touch, so order matters: -0.2 comes right after the pressed -0.6 and has
    // to take the pressure back to 0.
    Axis(*touchX, c.value, 0, 1.0f, c.deadZone, c.sensitivity);
    const glm::vec3 touch = device->GetInputControllerTouch(0, 0);
    EXPECT_NEAR(touch.x, c.x, 1e-6f) << c.value << " " << c.deadZone << " " << c.sensitivity;
    // Off the centre the touch presses with the configured pressure.
    EXPECT_FLOAT_EQ(touch.z, c.x == 0.0f ? 0.0f : 0.3f) << c.value;
  }
  // Controller 1 has no setting: the fallback 1.0.
  auto touchY = Make(kActionInputControllerTouch, {"Y", "1"});
  // Moves y and leaves x at 0; the first touch of the same controller stays untouched.
  Axis(*touchY, 1.0f, 1);
  EXPECT_EQ(device->GetInputControllerTouch(1, 1), glm::vec3(0.0f, 1.0f, 1.0f));
  EXPECT_EQ(device->GetInputControllerTouch(1, 0), glm::vec3(0.0f));
}

TEST_F(InputActionTest, PressureHoldsTheForceAgainstTouchMoves) {
  auto pressure = Make(kActionInputControllerTouchPressure, {"0"});
  auto touch = Make(kActionInputControllerTouch, {"x", "0"});

  Axis(*pressure, -1.0f);
  EXPECT_EQ(device->GetInputControllerTouch(0, 0).z, 0.0f);
  EXPECT_FALSE(peripheral.IsTouchPressureHeld(0, 0));
  // The force is (value + 1) / 2, so the axis runs from -1 for none to 1 for full, and rest gives
  // 0.5. The scale's size plays no part: 2.0 does not double it.
  Axis(*pressure, 0.0f, 0, 2.0f);  // at rest, positive scale: half force
  EXPECT_EQ(device->GetInputControllerTouch(0, 0).z, 0.5f);
  EXPECT_TRUE(peripheral.IsTouchPressureHeld(0, 0));
  // Without the hold, a touch at the centre would set the pressure to 0, as the test above shows.
  Axis(*touch, 0.0f);  // at the centre, yet the held pressure stays
  EXPECT_EQ(device->GetInputControllerTouch(0, 0).z, 0.5f);
  // The force becomes -0.0 here, which equals zero, so the hold ends.
  Axis(*pressure, -1.0f, 0, -0.0f);  // lifted again
  EXPECT_EQ(device->GetInputControllerTouch(0, 0).z, 0.0f);
  EXPECT_FALSE(peripheral.IsTouchPressureHeld(0, 0));
  // The sign of the scale, also of a negative zero, goes onto the force: a
  // full deflection then asks for -1, which the device clamps to no force,
  // while the pressure counts as held.
  Axis(*pressure, 1.0f, 0, -0.0f);
  // The hold depends on the force asked for being other than zero, not on the force the device
  // keeps after its limits.
  EXPECT_EQ(device->GetInputControllerTouch(0, 0).z, 0.0f);
  EXPECT_TRUE(peripheral.IsTouchPressureHeld(0, 0));

  // Sets full force and the hold on a press and clears both on the release, whatever force the
  // configuration names.
  auto toggle = Make(kActionInputControllerTouchPressureToggle, {"1"});
  Press(*toggle, true, 1);
  EXPECT_EQ(device->GetInputControllerTouch(1, 1).z, 1.0f);
  EXPECT_TRUE(peripheral.IsTouchPressureHeld(1, 1));
  Press(*toggle, false, 1);
  EXPECT_EQ(device->GetInputControllerTouch(1, 1).z, 0.0f);
  EXPECT_FALSE(peripheral.IsTouchPressureHeld(1, 1));
}

TEST_F(InputActionTest, ToggleActsOncePerPressReleaseCycleAtTheRelease) {
  // A release acts once and then waits for a press before another can act. The first release
  // counts even without a press, so two releases toggle once; repeated presses add nothing, and
  // presses alone toggle nothing.
  const struct {
    std::vector<bool> calls;  // pressed per call
    int toggles;
  } cases[] = {
      {{true, false}, 1}, {{false, false}, 1}, {{true, true, false}, 1}, {{true, false, true, false}, 2},
      {{true, true}, 0},
  };
  for (const auto& c : cases) {
    // Device and action are both new for each row, so neither a count nor a half-finished cycle
    // carries over.
    FakePeripheralDevice fresh;  // no input device: the toggle needs none
    auto toggle = factory.CreateAction(kActionToggleAbsoluteInputControllerMovement, {});
    for (bool pressed : c.calls) {
      PeripheralButtonParams params;
      params.pressed = pressed;
      toggle->ExecuteButton(fresh, params);
    }
    EXPECT_EQ(fresh.inputControllerToggleRequests.load(), c.toggles) << c.calls.size();
  }
}

TEST_F(InputActionTest, GesturesStartContinueAndEnd) {
  auto tap = Make(kActionInputControllerGestureTap);
  auto swipe = Make(kActionInputControllerGestureSwipe);
  // Reads the state afresh at each call. The values seen below are 2 for a start, 1 for a
  // continued gesture and 0 after the end.
  auto phase = [&] { return device->GetInputState(0).touchpad_gesture_state; };
  Press(*tap, true);
  EXPECT_EQ(phase(), 2);
  EXPECT_TRUE(device->GetTouchpadGestureTypeActive(0, zq::sd::ZQInputControllerTouchpadGestureType(1)));
  // Whether a press starts or continues depends on the stored type alone: the same type continues,
  // another one starts.
  Press(*tap, true);  // a repeat while held
  EXPECT_EQ(phase(), 1);
  Press(*tap, false);
  EXPECT_EQ(phase(), 0);
  // The query for an active type takes the phase into account, while the stored type read next
  // does not.
  EXPECT_FALSE(device->GetTouchpadGestureTypeActive(0, zq::sd::ZQInputControllerTouchpadGestureType(1)));
  EXPECT_EQ(device->GetInputControllerActiveTouchpadGestureType(0), 1);  // the type stays after the end
  Press(*tap, true);                                                     // the stored type: continued at once
  EXPECT_EQ(phase(), 1);
  // No release comes between: the swipe replaces the tap that is still going on.
  Press(*swipe, true);  // another type starts
  EXPECT_EQ(phase(), 2);
  EXPECT_EQ(device->GetInputControllerActiveTouchpadGestureType(0), 8);
  EXPECT_EQ(device->GetInputState(1).touchpad_gesture_state, 0);  // controller 1 untouched
}

TEST_F(InputActionTest, ActionsOutlivingTheirDeviceDoNothing) {
  std::vector<std::shared_ptr<PeripheralAction>> actions;
  // Walks the enum from the first controller type to the last, so it relies on their order. A type
  // added in between that needs arguments must get them below, or Make returns null and the check
  // before the calls stops the test.
  for (int32_t type = kActionMoveInputController; type <= kActionToggleAbsoluteInputControllerMovement;
       ++type) {
    const bool axis = type <= kActionRotateInputControllerPos && type != kActionResetInputControllerTransform;
    const Args args =
        type == kActionInputControllerTouch ? Args{"x", "0"}
        : type == kActionInputControllerTouchPressure || type == kActionInputControllerTouchPressureToggle
            ? Args{"0"}
        : axis ? Args{"x"}
               : Args{};
    // The actions are built while the device still exists; it goes away before the first call.
    actions.push_back(Make(static_cast<PeripheralActionType>(type), args));
  }
  device.reset();  // stopped and destroyed; the bindings keep the actions
  for (const auto& action : actions) {
    ASSERT_NE(action, nullptr);
    // Every action gets button and axis input, also the kind it is not bound for, and none may
    // touch the destroyed device. The toggle acts at the release, which gives the single request
    // counted below.
    Press(*action, true);
    Press(*action, false);
    Axis(*action, 1.0f);
  }
  EXPECT_EQ(peripheral.inputControllerToggleRequests.load(), 1);  // the one action that needs no device
}

TEST(InputDeviceOperations, IndicesAreCheckedAndValuesClamped) {
  LogCapture log(LOG_LEVEL_WARNING);
  InputSparseDevice device;
  // Controllers are numbered 0 and 1, so 2 is the first invalid ID. The call reports it by its
  // result and in the log.
  EXPECT_FALSE(device.PressButton(2, zq::sd::ZQInputControllerButton_App));
  EXPECT_TRUE(log.Contains("Invalid controller ID 2"));
  EXPECT_EQ(device.GetTransformDispatcher(2), nullptr);
  EXPECT_FALSE(device.SetType(2, zq::sd::ZQInputControllerType(0)));
  EXPECT_EQ(device.GetType(0), 1);  // the default, unchanged

  log.Clear();
  // A controller has touches 0 and 1. Setters answer false for another index, while the getter has
  // no way to fail and returns zeros. Index 7 is used by the getter alone, so its message shows
  // that reads are checked too.
  EXPECT_FALSE(device.MoveTouch(0, 2, 0.5f, 0.5f, 1.0f));
  EXPECT_EQ(device.GetInputControllerTouch(0, 7), glm::vec3(0.0f));
  EXPECT_FALSE(device.EndTouch(1, 2));
  EXPECT_TRUE(log.Contains("Invalid touch index 2"));
  EXPECT_TRUE(log.Contains("Invalid touch index 7"));
  EXPECT_FALSE(device.PressButton(0, zq::sd::ZQInputControllerButton(9)));
  EXPECT_TRUE(log.Contains("Invalid button 9"));

  // x and y are limited to -1 to 1 and the force to 0 to 1, so (2, -3, 5) is kept as (1, -1, 1).
  // Ending the touch then clears the force and leaves the position where it was.
  ASSERT_TRUE(device.MoveTouch(1, 1, 2.0f, -3.0f, 5.0f));
  EXPECT_EQ(device.GetInputControllerTouch(1, 1), glm::vec3(1.0f, -1.0f, 1.0f));
  ASSERT_TRUE(device.EndTouch(1, 1));
  EXPECT_EQ(device.GetInputControllerTouch(1, 1), glm::vec3(1.0f, -1.0f, 0.0f));
  EXPECT_FALSE(device.GetInputControllerTouchActive(1, 1));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN force is accepted and the touch counts as active. Ordered comparisons with NaN are
  // false, so rewriting a limit or the active check with its operands swapped can change this
  // answer.
  ASSERT_TRUE(device.MoveTouch(0, 0, 0.0f, 0.0f, nan));
  EXPECT_TRUE(device.GetInputControllerTouchActive(0, 0));

  ASSERT_TRUE(
      device.PressButton(0, zq::sd::ZQInputControllerButton(0)));  // a slot of its own, never published
  EXPECT_TRUE(device.GetButtonPressed(0, zq::sd::ZQInputControllerButton(0)));
  EXPECT_FALSE(device.GetButtonPressed(0, zq::sd::ZQInputControllerButton_Move));
}

TEST(InputDeviceOperations, ControllerIdFromName) {
  // The ID is the number after the prefix less one, but at least 0. Digits are read up to the
  // first other character, so "12abc" gives 12 and then 11; no number gives 0. A number too large
  // is held at INT32_MAX before the one is taken off. The result is not limited to the two
  // controllers, so the operations' own ID check still matters.
  const struct {
    const char* name;
    int32_t id;
  } cases[] = {
      {"Input Controller 1", 0},
      {"Input Controller 2", 1},
      {"Input Controller 0", 0},
      {"Input Controller x", 0},
      {"Input Controller 12abc", 11},
      {"Input Controller ", 0},
      {"Input", 0},
      {"", 0},
      {"Input Controller 99999999999999", INT32_MAX - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(InputSparseDevice::ControllerIdFromName(c.name), c.id) << c.name;
}

// Every request the controllers answer, by wire name, under the device's own
// handler key; the handler's table serves the same names.
TEST(InputCommandRegistration, EveryWireNameUnderKeyOne) {
  // Derives from the handler to read its table, and copies the names into an ordered set that
  // compares directly with the expected one.
  struct ExposedHandler : InputCommandHandler {
    std::set<std::string> Served() const {
      std::set<std::string> names;
      for (const auto& entry : handlers_) names.insert(entry.first);
      return names;
    }
  };
  const std::set<std::string> expected = {
      "zq.sd.ZQInputStartControllerFeedbackPatternLED",
      "zq.sd.ZQInputStartControllerFeedbackPatternEffectLED",
      "zq.sd.ZQInputStartControllerFeedbackPatternVibe",
      "zq.sd.input.SetPosition",
      "zq.sd.input.GetPosition",
      "zq.sd.input.SetOrientation",
      "zq.sd.input.GetOrientation",
      "zq.sd.input.SetConnected",
      "zq.sd.input.GetConnected",
      "zq.sd.input.SetButtonPressed",
      "zq.sd.input.GetButtonPressed",
      "zq.sd.input.SetTrigger",
      "zq.sd.input.GetTrigger",
      "zq.sd.input.SetTouchPosAndForce",
      "zq.sd.input.GetTouchPosAndForce",
      "zq.sd.input.StartTouchpadGesture",
      "zq.sd.input.ContinueTouchpadGesture",
      "zq.sd.input.EndTouchpadGesture",
      "zq.sd.input.GetTouchpadGesture",
      "zq.sd.input.GetTouchpadGestureTypeActive",
      "zq.sd.input.GetActiveTouchpadGestureType",
      "zq.sd.input.SetType",
      "zq.sd.input.GetType",
      "zq.sd.input.SetDof",
      "zq.sd.input.GetDof",
      "zq.sd.input.ResetInputController",
  };
  // A set drops duplicates silently, so a name listed twice above would show up here as a smaller
  // count.
  ASSERT_EQ(expected.size(), 26u);
  ExposedHandler handler;
  // The map from wire name to handler key is passed in already holding an entry: registering must
  // add to it and not replace it.
  std::unordered_map<std::string, int> keys = {{"zq.sd.QuitDevice", 0}};  // the common handler's entry stays
  ASSERT_TRUE(handler.RegisterHandlers(keys));
  EXPECT_EQ(keys.size(), expected.size() + 1);
  EXPECT_EQ(keys["zq.sd.QuitDevice"], 0);
  for (const std::string& name : expected) {
    // Checked before the lookup, because operator[] would insert a missing name with the value 0.
    ASSERT_EQ(keys.count(name), 1u) << name;
    EXPECT_EQ(keys[name], 1) << name;
  }
  EXPECT_EQ(handler.Served(), expected);
  // A second registration (a repeated Init) writes the same entries.
  ASSERT_TRUE(handler.RegisterHandlers(keys));
  // The same 27 entries as after the first call: 26 names and the one that was there before.
  EXPECT_EQ(keys.size(), expected.size() + 1);
  EXPECT_EQ(handler.Served(), expected);
}

}  // namespace
