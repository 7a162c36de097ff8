/*
 * Checks how bindings in the settings become input lookups, how a proposed mapping is judged and
 * which bindings a rebuild refuses. The fixture writes tuning settings and bindings into a fake
 * device's configuration and then calls MapActions; the lookup tests query that map with preset
 * parameters and compare the action's text and the parameters filled in. The mapping check asks
 * about further inputs against the same map. The refusal test builds a new device and
 * configuration for each case and compares the captured log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bindingtestsupport.h"
#include "logcapture.h"
#include "peripheralactionfactory.h"

namespace {

using Config = PeripheralActionConfiguration;
using Result = zq::sd::IsValidPeripheralActionMapping_Result;

// A device accepting every input, with one binding of every input kind.
class BindingMapTest : public ::testing::Test {
 protected:
  // The order matters: the device name given to DefineInputNames settles which inputs apply, the
  // defaults go in before the values that override them, and MapActions comes last because it
  // reads what was set.
  void SetUp() override {
    config.DefineInputNames("PeripheralTestDevice");
    ConfigurationState& s = device.configuration;
    SetTuningSettings(s);
    // Overrides the default 1.0. The button table sees it again as the translation step of a key,
    // 2.0.
    s.SetValue("MaxTranslation", 2.0f);
    s.SetValue("MaxRotation", 90);  // degrees; an integer counts
    s.SetValue("KeySensitivity", 0.5f);
    // Only this mouse axis departs from 1.0. With the global 0.5 it gives the scale 4.0 * 0.5 =
    // 2.0 expected for RotateHeadpose Z, against 1.0 * 0.5 = 0.5 for the scroll wheel.
    s.SetValue("MouseSensitivity-DeltaY", 4.0f);
    SetBindings(s, "MoveHeadposeX", {Binding("Axis-0", 2.0f)});
    // The number ending the action name comes back as controllerId 1. The binding has no tuning of
    // its own, so the sensitivity 1.0 and dead zone 0.2 expected for it are defaults.
    SetBindings(s, "InputControllerTrigger-1", {Binding("Axis-1")});
    // A dead zone of 0 is a given value, not a missing one: 0.01 passes through here, where the
    // default 0.2 would hold it at rest.
    SetBindings(s, "RotateHeadposeY", {Binding("Axis-2", {}, 0.0f)});
    // Two inputs for one action, each tuned by itself: with KeySensitivity 0.5 the button gets 2.0
    // * 0.5 = 1.0 and the key, which names no sensitivity, 1.0 * 0.5 = 0.5.
    SetBindings(s, "BlinkEyeLeft", {Binding("Button-3", 2.0f), Binding("KeyCode-B")});
    // The lookup of a joystick button takes no modifier state, so the "Ctrl-" has no effect and
    // button 4 alone finds the action.
    SetBindings(s, "InputControllerButtonBumper-1", {Binding("Ctrl-Button-4")});
    SetBindings(s, "HandGestureFistLeft", {Binding("KeyCode-A")});
    // Shares key A with the binding above. Modifiers are part of what is bound, so the two do not
    // collide.
    SetBindings(s, "HandGestureOkRight", {Binding("Ctrl-KeyCode-A", 3.0f)});
    // Plain KeyCode-C is not bound, which leaves nothing to fall back on when C is pressed without
    // Ctrl.
    SetBindings(s, "HandGesturePinchLeft", {Binding("Ctrl-KeyCode-C")});
    // The settings count mouse buttons from 1 and the event from 0, so the table finds this
    // binding with input 0.
    SetBindings(s, "MoveHeadposePosX", {Binding("MouseButton-1", 3.0f)});
    // A mouse-move lookup leaves params.sensitivity and params.deadZone as the caller preset them:
    // the table expects 1.0 and 0.2 although this binding names a sensitivity of 2.0 and the next
    // a dead zone of 1.0.
    SetBindings(s, "MoveHeadposeY", {Binding("MouseMove-DeltaY", 2.0f)});
    // The dead zone still acts on the value: a movement of 0.5 under Shift is below 1.0 and reads
    // as 0, while the same movement without Shift goes to the binding above unchanged.
    SetBindings(s, "RotateHeadposeZ", {Binding("Shift-MouseMove-DeltaY", {}, 1.0f)});
    SetBindings(s, "MoveEyeFixationZ", {Binding("MouseMove-ScrollWheelX")});
    config.MapActions();
  }

  // Declared before config, which is constructed from it: members are built in this order and
  // destroyed in reverse.
  FakePeripheralDevice device;
  Config config{device};
};

// Joystick and mouse axes share one table because both lookups fill the same PeripheralAxisParams.
// A value closer to rest than the dead zone is replaced by the rest value: -0.9 is 0.1 away from
// -1, less than 0.2, and becomes -1, while -0.7 is 0.3 away and passes unchanged.
TEST_F(BindingMapTest, AxisLookups) {
  enum Kind { kJoystick, kMouse };
  struct Case {
    const char* what;
    Kind kind;
    int32_t axis;
    float value;
    // The dead zone is measured from here and not from 0: with rest at 1.0, a value of 0.85 is
    // 0.15 away and becomes 1.0.
    float rest;  // joystick
    // The scroll wheel row holds Shift although its binding names no modifier: without an exact
    // match the plain binding is used.
    bool shift;  // mouse
    std::string action;
    // For a joystick, scale starts from the time factor times the global sensitivity: 0.16 * 0.5 =
    // 0.08, as expected for the trigger and the rotation. MoveHeadpose X comes to twice that,
    // 0.16.
    PeripheralAxisParams expected;
  };
  // Doubles as the expected result of the unbound rows: a lookup that finds nothing must leave the
  // caller's parameters as they were.
  const PeripheralAxisParams preset{0.0f, 1.0f, 1.0f, 0.2f, 0};
  // The time factor is 0.16 throughout; "Global-Axis-Sensitivity" 0.5.
  // clang-format off
  const std::vector<Case> cases = {
      {"inside the dead zone of 0", kJoystick, 0, 0.15f, 0.0f, false, "MoveHeadpose X", {0.0f, 2.0f, 0.16f, 0.2f, 0}},
      {"outside the dead zone", kJoystick, 0, 0.25f, 0.0f, false, "MoveHeadpose X", {0.25f, 2.0f, 0.16f, 0.2f, 0}},
      {"negative inside", kJoystick, 0, -0.19f, 0.0f, false, "MoveHeadpose X", {0.0f, 2.0f, 0.16f, 0.2f, 0}},
      {"trigger resting at -1", kJoystick, 1, -0.9f, -1.0f, false, "InputControllerTrigger-0",
       {-1.0f, 1.0f, 0.08f, 0.2f, 1}},
      {"trigger pulled", kJoystick, 1, -0.7f, -1.0f, false, "InputControllerTrigger-0", {-0.7f, 1.0f, 0.08f, 0.2f, 1}},
      {"stick resting at +1", kJoystick, 1, 0.85f, 1.0f, false, "InputControllerTrigger-0",
       {1.0f, 1.0f, 0.08f, 0.2f, 1}},
      {"no dead zone", kJoystick, 2, 0.01f, 0.0f, false, "RotateHeadpose Y", {0.01f, 1.0f, 0.08f, 0.0f, 0}},
      {"unbound axis", kJoystick, 3, 0.9f, 0.0f, false, "none", preset},
      {"mouse delta", kMouse, 2, 0.5f, 0.0f, false, "MoveHeadpose Y", {0.5f, 1.0f, 4.0f, 0.2f, 0}},
      {"mouse delta inside its dead zone", kMouse, 2, 0.5f, 0.0f, true, "RotateHeadpose Z",
       {0.0f, 1.0f, 2.0f, 0.2f, 0}},
      {"scroll wheel", kMouse, 3, -3.0f, 0.0f, true, "MoveEyeFixation Z", {-3.0f, 1.0f, 0.5f, 0.2f, 0}},
      {"unbound mouse axis", kMouse, 1, 0.5f, 0.0f, false, "none", preset},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new copy for each case; otherwise values written by an earlier lookup could pass for the
    // result of a later one.
    PeripheralAxisParams params = preset;
    std::shared_ptr<PeripheralAction> action =
        c.kind == kJoystick ? config.FindAxisAction(c.axis, c.value, 0.16f, c.rest, params)
                            : config.FindMouseMoveAction(Modifiers(c.shift, false), c.axis, c.value, params);
    EXPECT_EQ(Describe(action.get()), c.action) << c.what;
    EXPECT_FLOAT_EQ(params.value, c.expected.value) << c.what;
    EXPECT_FLOAT_EQ(params.sensitivity, c.expected.sensitivity) << c.what;
    EXPECT_FLOAT_EQ(params.scale, c.expected.scale) << c.what;
    EXPECT_FLOAT_EQ(params.deadZone, c.expected.deadZone) << c.what;
    EXPECT_EQ(params.controllerId, c.expected.controllerId) << c.what;
  }
}

// For joystick buttons and keys the sensitivity is the binding's own times KeySensitivity, 3.0 *
// 0.5 = 1.5 for Ctrl-A; a mouse button keeps the binding's own 3.0. The translation step is the
// whole MaxTranslation, 2.0, for a key and 0.1 for the other two kinds.
TEST_F(BindingMapTest, ButtonLookups) {
  enum Kind { kButton, kKey, kMouseButton };
  struct Case {
    const char* what;
    Kind kind;
    int32_t input;  // button index, key code or mouse button
    // A binding with exactly these modifiers wins; failing that, the one without modifiers is
    // used. Shift+Ctrl+A therefore finds the plain A binding and not the Ctrl-A one, which matches
    // only in part.
    bool shift, ctrl;
    std::string action;
    PeripheralButtonParams expected;
  };
  // No bound row expects pressed to be false or a step of 1.0, so a field that the lookup leaves
  // unfilled shows up as a mismatch.
  const PeripheralButtonParams preset{false, 1.0f, 1.0f, 1.0f, 0};
  // Rotation steps are in radians: 90 * pi / 180 = 1.5707964.
  const float quarterTurn = 1.5707964f;  // "MaxRotation" 90
  // "KeySensitivity" 0.5, "MaxTranslation" 2.
  // clang-format off
  const std::vector<Case> cases = {
      {"button", kButton, 3, false, false, "BlinkEye Left", {true, 1.0f, 0.1f, quarterTurn, 0}},
      {"button whose input named a modifier", kButton, 4, false, false, "InputControllerButtonBumper-0",
       {true, 0.5f, 0.1f, quarterTurn, 1}},
      {"unbound button", kButton, 5, false, false, "none", preset},
      {"key, whole translation step", kKey, 'B', false, false, "BlinkEye Left", {true, 0.5f, 2.0f, quarterTurn, 0}},
      {"key without modifiers", kKey, 'A', false, false, "HandGestureFist Left", {true, 0.5f, 2.0f, quarterTurn, 0}},
      {"key with its exact modifiers", kKey, 'A', false, true, "HandGestureOk Right",
       {true, 1.5f, 2.0f, quarterTurn, 0}},
      {"other modifiers fall back", kKey, 'A', true, false, "HandGestureFist Left",
       {true, 0.5f, 2.0f, quarterTurn, 0}},
      {"a superset of modifiers falls back", kKey, 'A', true, true, "HandGestureFist Left",
       {true, 0.5f, 2.0f, quarterTurn, 0}},
      {"modified binding only, no modifier", kKey, 'C', false, false, "none", preset},
      {"modified binding only, its modifier", kKey, 'C', false, true, "HandGesturePinch Left",
       {true, 0.5f, 2.0f, quarterTurn, 0}},
      {"mouse button, no key sensitivity", kMouseButton, 0, false, false, "MoveHeadposePos X",
       {true, 3.0f, 0.1f, quarterTurn, 0}},
      {"mouse button with a modifier", kMouseButton, 0, false, true, "MoveHeadposePos X",
       {true, 3.0f, 0.1f, quarterTurn, 0}},
      {"unbound mouse button", kMouseButton, 1, false, false, "none", preset},
  };
  // clang-format on
  for (const auto& c : cases) {
    PeripheralButtonParams params = preset;
    std::shared_ptr<PeripheralAction> action;
    if (c.kind == kButton) {
      action = config.FindButtonAction(c.input, true, params);
    } else if (c.kind == kKey) {
      action = config.FindKeyAction(KeyEvent(c.input, c.shift, c.ctrl), params);
    } else {
      zq::sd::MouseButtonState button;
      button.set_button(static_cast<zq::sd::MouseButton>(c.input));
      button.set_pressed(true);
      button.mutable_key_mod()->CopyFrom(Modifiers(c.shift, c.ctrl));
      action = config.FindMouseButtonAction(button, params);
    }
    EXPECT_EQ(Describe(action.get()), c.action) << c.what;
    EXPECT_EQ(params.pressed, c.expected.pressed) << c.what;
    EXPECT_FLOAT_EQ(params.sensitivity, c.expected.sensitivity) << c.what;
    EXPECT_FLOAT_EQ(params.translationStep, c.expected.translationStep) << c.what;
    EXPECT_FLOAT_EQ(params.rotationStep, c.expected.rotationStep) << c.what;
    EXPECT_EQ(params.controllerId, c.expected.controllerId) << c.what;
  }

  // A release is passed on as such.
  PeripheralButtonParams released = preset;
  // Starts as true, so the false expected below must have been written by the lookup.
  released.pressed = true;
  ASSERT_TRUE(config.FindButtonAction(3, false, released));
  EXPECT_FALSE(released.pressed);
  // A key event without a modifier state holds no modifier.
  zq::sd::KeyInputState bare;
  bare.set_key_code(static_cast<zq::sd::KeyCode>('A'));
  PeripheralButtonParams params = preset;
  EXPECT_EQ(Describe(config.FindKeyAction(bare, params).get()), "HandGestureFist Left");
}

// SetUp binds BlinkEyeLeft to a button and a key. The objects found through them must differ, so
// whatever one action records stays out of the other.
TEST_F(BindingMapTest, EveryBindingHasItsOwnActionAndRebuildsStartAfresh) {
  PeripheralButtonParams params;
  std::shared_ptr<PeripheralAction> byButton = config.FindButtonAction(3, true, params);
  std::shared_ptr<PeripheralAction> byKey = config.FindKeyAction(KeyEvent('B'), params);
  ASSERT_TRUE(byButton && byKey);
  EXPECT_NE(byButton, byKey);

  // A found action outlives the rebuild that drops its binding.
  SetBindings(device.configuration, "BlinkEyeLeft", {});
  // Changing the setting does not touch the map; it is this rebuild that drops both inputs of the
  // action.
  config.MapActions();
  EXPECT_FALSE(config.FindButtonAction(3, true, params));
  EXPECT_FALSE(config.FindKeyAction(KeyEvent('B'), params));
  // The shared pointer taken before the rebuild still owns the action, so it can be executed and
  // records this as its one call.
  byButton->ExecuteButton(device, params);
  EXPECT_EQ(AsRecording(byButton.get())->Calls().size(), 1u);
  // The rest was rebuilt as before, with new action objects.
  std::shared_ptr<PeripheralAction> fist = config.FindKeyAction(KeyEvent('A'), params);
  // The first object is still held in fist during this rebuild, so its address cannot be reused
  // and a different pointer proves a new object.
  config.MapActions();
  std::shared_ptr<PeripheralAction> fistAgain = config.FindKeyAction(KeyEvent('A'), params);
  ASSERT_TRUE(fist && fistAgain);
  EXPECT_NE(fist, fistAgain);
}

// Asks IsValidMapping about one action and input at a time against the map from SetUp. The input
// must be free, not the action: MoveHeadposeX already has Axis-0 and may still take Axis-5. An
// input of the wrong kind is reported as such even when it is in use, as MoveHeadposeX with
// Button-3 shows.
TEST_F(BindingMapTest, MappingCheck) {
  // Set after SetUp has built the map, so the BlinkEye bindings in it remain: Button-3 still
  // counts as taken, while BlinkEyeRight can no longer be created.
  device.refusedTypes = {kActionBlinkEye};
  const auto kValid = zq::sd::IsValidPeripheralActionMapping_Result_Valid;
  const auto kInvalidAction = zq::sd::IsValidPeripheralActionMapping_Result_InvalidAction;
  const auto kNotCreated = zq::sd::IsValidPeripheralActionMapping_Result_ActionNotCreated;
  const auto kMismatch = zq::sd::IsValidPeripheralActionMapping_Result_InputTypeMismatch;
  const auto kTaken = zq::sd::IsValidPeripheralActionMapping_Result_InputAlreadyMapped;
  const auto kUnrecognized = zq::sd::IsValidPeripheralActionMapping_Result_UnrecognizedInput;
  struct Case {
    // Names are case-sensitive: "moveheadposex" is no action name.
    std::string action;
    // Modifiers count for keys and mouse buttons: A and Ctrl-A are taken, but Shift-A is free,
    // though a lookup of Shift+A would fall back to plain A.
    std::string input;
    Result result;
    // Empty demands silence, because not every refusal is logged: Button-32 is turned down without
    // a message, Joystick-1 with one.
    std::string message;  // the one message logged, if any
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"NotAnAction", "Button-6", kInvalidAction, "Action NotAnAction not a valid frontend action"},
      {"moveheadposex", "Axis-5", kInvalidAction, "Action moveheadposex not a valid frontend action"},
      {"BlinkEyeRight", "Button-6", kNotCreated, "Action BlinkEyeRight was not created"},
      {"HandGestureFistRight", "Button-6", kValid, ""},
      {"HandGestureFistRight", "Button-3", kTaken, "Tried to map button Button-3 which is already mapped"},
      {"HandGestureFistRight", "Button-32", kUnrecognized, ""},
      {"HandGestureFistRight", "Button-x", kUnrecognized, ""},
      {"MoveHeadposeX", "Button-3", kMismatch, ""},
      {"MoveHeadposeX", "Axis-5", kValid, ""},
      {"MoveHeadposeX", "Axis-0", kTaken, "Tried to map axis Axis-0 which is already mapped"},
      {"MoveHeadposeX", "Axis-8", kUnrecognized, ""},
      {"HandGestureFistRight", "Axis-5", kMismatch, ""},
      {"HandGestureFistRight", "KeyCode-Z", kValid, ""},
      {"HandGestureFistRight", "KeyCode-A", kTaken, "Tried to map key KeyCode-A which is already mapped"},
      {"HandGestureFistRight", "Ctrl-KeyCode-A", kTaken, "Tried to map key Ctrl-KeyCode-A which is already mapped"},
      {"HandGestureFistRight", "Shift-KeyCode-A", kValid, ""},
      {"HandGestureFistRight", "KeyCode-a", kUnrecognized, "KeyCode-a cannot be mapped invalid ASCII keycode a"},
      {"MoveHeadposeX", "KeyCode-Z", kMismatch, ""},
      {"HandGestureFistRight", "MouseButton-2", kValid, ""},
      {"HandGestureFistRight", "MouseButton-1", kTaken,
       "Tried to map mouse button MouseButton-1 which is already mapped"},
      {"HandGestureFistRight", "Alt-MouseButton-1", kValid, ""},
      {"HandGestureFistRight", "MouseButton-9", kUnrecognized, ""},
      {"MoveHeadposeX", "MouseButton-2", kMismatch, ""},
      {"MoveHeadposeX", "MouseMove-DeltaX", kValid, ""},
      {"MoveHeadposeX", "MouseMove-DeltaY", kTaken,
       "Tried to map mouse move axis MouseMove-DeltaY which is already mapped"},
      {"MoveHeadposeX", "MouseMove-Wheel", kUnrecognized, ""},
      {"MoveHeadposeX", "Ctrl-MouseMove-DeltaX", kUnrecognized,
       "Unrecognized input for mapping check: Ctrl-MouseMove-DeltaX"},  // the mouse-move form must start the input
      {"HandGestureFistRight", "MouseMove-DeltaX", kMismatch, ""},
      {"HandGestureFistRight", "Joystick-1", kUnrecognized, "Unrecognized input for mapping check: Joystick-1"},
      {"HandGestureFistRight", "", kUnrecognized, "Unrecognized input for mapping check: "},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Lives for one round of the loop, which keeps the messages of different rows apart.
    LogCapture log;
    EXPECT_EQ(config.IsValidMapping(c.action, c.input), c.result) << c.action << " / " << c.input;
    std::vector<std::string> messages = log.Messages();
    if (c.message.empty()) {
      EXPECT_TRUE(messages.empty()) << c.action << " / " << c.input << "\n" << log.Dump();
    } else {
      // Comparing the whole vector also fails on a second, unexpected message.
      EXPECT_EQ(messages, std::vector<std::string>{c.message}) << c.action << " / " << c.input;
    }
  }
}

// A device of its own per case: one "Action-" setting, the tuning settings,
// a rebuild; the warnings logged and whether anything was bound.
struct RefusalCase {
  std::string what;
  // Passed to DefineInputNames and so decides which inputs apply: Button-0 is refused under the
  // key/mouse name and KeyCode-A under "Gamepad1".
  std::string deviceName;
  // Without the "Action-" prefix, which the loop adds.
  std::string actionName;
  zq::cfg::Variant value;
  // The complete log in order; an empty vector demands that nothing is logged.
  std::vector<std::string> messages;
  // Whether key A without modifiers finds an action after the rebuild; a row that expects true has
  // to bind KeyCode-A.
  bool bound = false;
  // Action types the fake device declines to create during the rebuild.
  std::set<PeripheralActionType> refused = {};
};

// An empty vector gives a binding list without entries, which is not the same as a default
// Variant, which has no kind: a rebuild passes over the first silently and warns about the second.
zq::cfg::Variant ListOf(const std::vector<zq::cfg::NamedMap>& bindings) {
  zq::cfg::Variant value;
  auto* list = value.mutable_named_map_list();
  for (const auto& b : bindings) list->add_values()->CopyFrom(b);
  return value;
}

// Rebuilds with one doubtful setting at a time. A refused binding is skipped and the next one is
// still read: KeyCode-a followed by KeyCode-A gives one warning and a bound key. The warnings
// quote an input without its modifiers, Shift-Button-32 as 'Button-32'.
TEST(BindingRefusals, LoggedAndSkipped) {
  zq::cfg::Variant text;
  text.set_string_value("KeyCode-A");
  zq::cfg::Variant emptyStrings;
  // Calling the mutable accessor is enough to select the string-list kind, here with no entries.
  emptyStrings.mutable_string_list();
  zq::cfg::Variant number;
  number.set_integer_value(5);
  zq::cfg::Variant noValue;
  // The Input field exists but holds an integer, which is reported in the same words as a missing
  // one.
  zq::cfg::Variant inputNumber = ListOf({BindingWith("Input", number)});
  zq::cfg::Variant noInput = ListOf({BindingWith("Sensitivity", number)});
  // The key is valid and the sensitivity is a string. The bad member costs only itself: the key is
  // bound, with sensitivity 1.0.
  zq::cfg::NamedMap wrongSensitivity = Binding("KeyCode-A");
  auto* field = wrongSensitivity.add_fields();
  field->set_key("Sensitivity");
  field->mutable_value()->set_string_value("fast");

  const std::string test = "PeripheralTestDevice";
  const std::string keyMouse = "PeripheralKeyMouseSparseDevice";
  // clang-format off
  const std::vector<RefusalCase> cases = {
      {"a string is no binding list", test, "BlinkEyeLeft", text,
       {"Expected array of object for action type for BlinkEyeLeft; ignoring"}},
      {"an integer is no binding list", test, "BlinkEyeLeft", number,
       {"Expected array of object for action type for BlinkEyeLeft; ignoring"}},
      {"a setting without value", test, "BlinkEyeLeft", noValue,
       {"Expected array of object for action type for BlinkEyeLeft; ignoring"}},
      {"an empty list of any kind is silence", test, "BlinkEyeLeft", emptyStrings, {}},
      {"an empty binding list is silence", test, "BlinkEyeLeft", ListOf({}), {}},
      {"unknown action", test, "BlinkEyeMiddle", ListOf({Binding("KeyCode-A")}),
       {"Unrecognized action 'BlinkEyeMiddle'; ignoring"}},
      {"binding without input", test, "BlinkEyeLeft", noInput, {"No 'Input' string set for action BlinkEyeLeft"}},
      {"input of the wrong kind", test, "BlinkEyeLeft", inputNumber,
       {"No 'Input' string set for action BlinkEyeLeft"}},
      {"empty input", test, "BlinkEyeLeft", ListOf({Binding("")}), {"No 'Input' string set for action BlinkEyeLeft"}},
      {"lower-case key", test, "BlinkEyeLeft", ListOf({Binding("KeyCode-a")}),
       {"Unrecognized Input 'KeyCode-a' for action BlinkEyeLeft; ignoring"}},
      {"button out of range", test, "BlinkEyeLeft", ListOf({Binding("Shift-Button-32")}),
       {"Unrecognized Input 'Button-32' for action BlinkEyeLeft; ignoring"}},
      {"mouse button out of range", test, "BlinkEyeLeft", ListOf({Binding("MouseButton-0")}),
       {"Unrecognized Input 'MouseButton-0' for action BlinkEyeLeft; ignoring"}},
      {"controller input on the key/mouse device", keyMouse, "BlinkEyeLeft", ListOf({Binding("Button-0")}),
       {"The Input 'Button-0' does not apply to this device in action BlinkEyeLeft; ignoring"}},
      {"key on a controller's device", "Gamepad1", "BlinkEyeLeft", ListOf({Binding("KeyCode-A")}),
       {"The Input 'KeyCode-A' does not apply to this device in action BlinkEyeLeft; ignoring"}},
      {"button for an axis action", test, "MoveHeadposeX", ListOf({Binding("Button-1")}),
       {"buttons (Button-1) cannot be mapped to action MoveHeadposeX"}},
      {"key for an axis action", test, "MoveHeadposeX", ListOf({Binding("Ctrl-KeyCode-A")}),
       {"buttons (KeyCode-A) cannot be mapped to action MoveHeadposeX"}},
      {"mouse button for an axis action", test, "MoveHeadposeX", ListOf({Binding("MouseButton-2")}),
       {"buttons (MouseButton-2) cannot be mapped to action MoveHeadposeX"}},
      {"axis for a button action", test, "BlinkEyeLeft", ListOf({Binding("Axis-1")}),
       {"axes (Axis-1) cannot be mapped to action BlinkEyeLeft"}},
      {"mouse movement for a button action", test, "BlinkEyeLeft", ListOf({Binding("MouseMove-DeltaX")}),
       {"mouse movement (MouseMove-DeltaX) cannot be mapped to action BlinkEyeLeft"}},
      {"sensitivity of the wrong kind binds with 1.0", test, "BlinkEyeLeft", ListOf({wrongSensitivity}),
       {"Expected float or integer for 'Sensitivity', got type 1"}, true},
      {"one bad binding does not stop the next", test, "BlinkEyeLeft",
       ListOf({Binding("KeyCode-a"), Binding("KeyCode-A")}),
       {"Unrecognized Input 'KeyCode-a' for action BlinkEyeLeft; ignoring"}, true},
      {"the key/mouse device takes keys", keyMouse, "BlinkEyeLeft", ListOf({Binding("KeyCode-A")}), {}, true},
      {"no device makes the action", test, "BlinkEyeLeft", ListOf({Binding("KeyCode-A"), Binding("KeyCode-B")}),
       {"No sparse device supports action of type BlinkEye"}, false, {kActionBlinkEye}},
  };
  // clang-format on
  for (const auto& c : cases) {
    FakePeripheralDevice device;
    device.refusedTypes = c.refused;
    Config config(device);
    config.DefineInputNames(c.deviceName);
    SetTuningSettings(device.configuration);
    device.configuration.SetValue("Action-" + c.actionName, c.value);
    // Opened once the settings are in place, so it holds the output of the rebuild alone.
    LogCapture log;
    config.MapActions();
    EXPECT_EQ(log.Messages(), c.messages) << c.what;
    for (const auto& record : log.Records()) {
      // Warning is the rule, with two exceptions told apart by how the message begins; rfind with
      // position 0 matches only at the start. An unknown action is logged as info, an action that
      // no device makes as verbose.
      int level = LOG_LEVEL_WARNING;
      if (record.message.rfind("Unrecognized action '", 0) == 0) level = LOG_LEVEL_INFO;
      if (record.message.rfind("No sparse device", 0) == 0) level = LOG_LEVEL_VERBOSE;
      EXPECT_EQ(record.level, level) << c.what;
    }

    PeripheralButtonParams params;
    // The same probe serves all rows, so a row that binds some other input expects to find nothing
    // here.
    bool bound = config.FindKeyAction(KeyEvent('A'), params) != nullptr;
    EXPECT_EQ(bound, c.bound) << c.what;
    if (c.bound) {
      // 1.0 from the binding, or from the fallback for "fast", times the KeySensitivity of 1.0 set
      // by SetTuningSettings.
      EXPECT_FLOAT_EQ(params.sensitivity, 1.0f) << c.what;
    }
  }
}

}  // namespace
