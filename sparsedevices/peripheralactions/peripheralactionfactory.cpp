/*
 * Generates the names a binding may use from loops over axes, hands and controller numbers, and
 * answers lookups on them. An action name leads to a descriptor, whose base action leads to a type
 * through a separate registry; the type and the descriptor's arguments are what CreateAction
 * takes. For example, "MoveHeadposeNegX" gives base "MoveHeadposeNeg" with argument "X", and that
 * base gives type 2. The base names written in the builders must therefore match the registered
 * ones exactly, or GetActionType answers kActionNone.
 */
#include "peripheralactionfactory.h"

#include <map>
#include <unordered_map>

#include "logger.h"
#include "stringutils.h"

namespace {

using ActionMap = std::map<std::string, PeripheralActionDescriptor>;
using Arguments = std::vector<std::string>;

const char* const kAnalog = "analogInput";
const char* const kButton = "keyOrButton";
// The builders read these two lists, which are filled during static initialisation. Within one
// file that runs in order of definition, so they must stay above kTableBuilt, whose initialiser
// calls Table().
const Arguments kAxes = {"X", "Y", "Z"};
const Arguments kHands = {"Left", "Right"};

// The action table and the type registry. Built once by its constructor, in
// the order the start-up messages depend on, then only read.
struct ActionTable {
  // Holds more entries than namesByType, because the "-0" and "-1" names of an input-controller
  // action map to the same type.
  std::map<std::string, PeripheralActionType> typesByName;
  std::map<PeripheralActionType, std::string> namesByType;
  // Headpose, Gestures, EyeTracking, Input.
  std::vector<std::pair<std::string, ActionMap>> categories;
  // The answer for unknown action names. Its base action is the text that IsValid() tests for, so
  // the two must stay the same.
  PeripheralActionDescriptor invalid;

  // The order of the categories here is the order in which GetActionDescriptor searches and
  // GetAllActionDescriptors lists. The builders are static and use nothing of the registry, so
  // BuildInput can run after RegisterTypes; only RegisterTypes logs anything itself.
  ActionTable() {
    categories.emplace_back("Headpose", BuildHeadpose());
    categories.emplace_back("Gestures", BuildGestures());
    categories.emplace_back("EyeTracking", BuildEyeTracking());
    invalid = PeripheralActionDescriptor{"Invalid", "", {}};
    RegisterTypes();
    categories.emplace_back("Input", BuildInput());
  }

  // Unlike Register, this drops a repeated name without a message: emplace keeps the first
  // descriptor. Each builder has to produce distinct names itself.
  static void Add(ActionMap& map, const std::string& name, const std::string& base, const char* kind,
                  Arguments arguments) {
    map.emplace(name, PeripheralActionDescriptor{base, kind, std::move(arguments)});
  }

  static ActionMap BuildHeadpose() {
    ActionMap map;
    for (const auto& a : kAxes) {
      // The axis goes into the action name and also into the arguments, while the base stays free
      // of it. One base action thus serves three names, told apart by the argument alone.
      Add(map, "MoveHeadpose" + a, "MoveHeadpose", kAnalog, {a});
      Add(map, "RotateHeadpose" + a, "RotateHeadpose", kAnalog, {a});
      for (const char* base :
           {"MoveHeadposeNeg", "MoveHeadposePos", "RotateHeadposeNeg", "RotateHeadposePos"})
        Add(map, base + a, base, kButton, {a});
    }
    Add(map, "ToggleAbsoluteHeadposeMovement", "ToggleAbsoluteHeadposeMovement", kButton, {});
    return map;
  }

  static ActionMap BuildGestures() {
    ActionMap map;
    for (const auto& h : kHands) {
      for (const char* base :
           {"HandGestureFinger", "HandGestureFist", "HandGesturePinch", "HandGestureThumb", "HandGestureL",
            "HandGestureOpenHandBack", "HandGestureOk", "HandGestureC", "HandGestureNoHand"})
        Add(map, base + h, base, kButton, {h});
      // Arguments are stored as axis first, then hand, and the code that builds the action has to
      // read them in that order.
      for (const auto& a : kAxes) {
        Add(map, "MoveHandCenter" + a + h, "MoveHandCenter", kAnalog, {a, h});
        Add(map, "RotateHandCenter" + a + h, "RotateHandCenter", kAnalog, {a, h});
        // These put the axis and hand before Neg/Pos.
        for (const char* family : {"MoveHandCenter", "RotateHandCenter"}) {
          // The direction ends the action name but belongs to the base: "MoveHandCenterXLeftNeg"
          // has base "MoveHandCenterNeg" and arguments "X", "Left". The head-pose pattern of base
          // followed by axis would give a different name, which existing bindings would not find.
          for (const char* direction : {"Neg", "Pos"})
            Add(map, family + a + h + direction, std::string(family) + direction, kButton, {a, h});
        }
      }
    }
    return map;
  }

  static ActionMap BuildEyeTracking() {
    ActionMap map;
    for (const auto& a : kAxes) {
      Add(map, "MoveEyeFixation" + a, "MoveEyeFixation", kAnalog, {a});
      Add(map, "MoveEyeFixationNeg" + a, "MoveEyeFixationNeg", kButton, {a});
      Add(map, "MoveEyeFixationPos" + a, "MoveEyeFixationPos", kButton, {a});
    }
    Add(map, "ResetEyeFixation", "ResetEyeFixation", kButton, {});
    // Here the hand names serve as the side of the eye: "BlinkEyeLeft" has base "BlinkEye" and
    // argument "Left".
    for (const auto& h : kHands) Add(map, "BlinkEye" + h, "BlinkEye", kButton, {h});
    return map;
  }

  static ActionMap BuildInput() {
    ActionMap map;
    // The loop variable is a std::string because the list holds character pointers, and "-" + c
    // needs a string on one side to compile.
    for (const std::string c : {"0", "1"}) {
      const std::string suffix = "-" + c;
      for (const auto& a : kAxes) {
        // The controller number travels in the base name, not in the arguments:
        // "MoveInputControllerX-1" has base "MoveInputController-1" and the single argument "X".
        // Since both bases share a type, the number has to be taken from the base name; type and
        // arguments no longer show it.
        Add(map, "MoveInputController" + a + suffix, "MoveInputController" + suffix, kAnalog, {a});
        Add(map, "RotateInputController" + a + suffix, "RotateInputController" + suffix, kAnalog, {a});
        for (const char* base : {"MoveInputControllerNeg", "MoveInputControllerPos",
                                 "RotateInputControllerNeg", "RotateInputControllerPos"})
          Add(map, base + a + suffix, base + suffix, kButton, {a});
      }
      for (const char* name :
           {"ResetInputControllerTransform", "InputControllerButtonBumper", "InputControllerButtonHomeTap",
            "InputControllerTriggerDown", "InputControllerGestureTap", "InputControllerGestureForceTapDown",
            "InputControllerGestureForceTapUp", "InputControllerGestureForceDwell",
            "InputControllerGestureSecondForceDown", "InputControllerGestureLongHold",
            "InputControllerGestureRadialScroll", "InputControllerGestureSwipe",
            "InputControllerGestureScroll", "InputControllerGesturePinch",
            "ToggleAbsoluteInputControllerMovement"})
        Add(map, name + suffix, name + suffix, kButton, {});
      Add(map, "InputControllerTrigger" + suffix, "InputControllerTrigger" + suffix, kAnalog, {});
      // Axis and touch index are both arguments, in that order: "InputControllerTouchY1-0" has
      // base "InputControllerTouch-0" and arguments "Y", "1". The first digit is the touch, the
      // one after the dash the controller.
      for (const std::string axis : {"X", "Y"}) {
        for (const std::string touch : {"0", "1"})
          Add(map, "InputControllerTouch" + axis + touch + suffix, "InputControllerTouch" + suffix, kAnalog,
              {axis, touch});
      }
      for (const std::string touch : {"0", "1"}) {
        // Each touch gets an analog pressure action and a button twin with its own base, since an
        // action is driven by one kind of input only.
        Add(map, "InputControllerTouchPressure" + touch + suffix, "InputControllerTouchPressure" + suffix,
            kAnalog, {touch});
        Add(map, "InputControllerTouchPressureToggle" + touch + suffix,
            "InputControllerTouchPressureToggle" + suffix, kButton, {touch});
      }
    }
    return map;
  }

  // A name already present keeps its type, a type already present keeps its
  // name; both are reported.
  void Register(const std::string& name, int type) {
    const auto actionType = static_cast<PeripheralActionType>(type);
    // The two maps are filled independently. For "MoveInputController-1" the name is new and is
    // stored with type 22, while the type is already taken, so only the second message appears.
    if (!typesByName.emplace(name, actionType).second)
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "PeripheralActionFactory::Init", "Duplicate action name %s ignored",
                  name.c_str());
    if (!namesByType.emplace(actionType, name).second)
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "PeripheralActionFactory::Init", "Duplicate action type %d ignored",
                  type);
  }

  // Every input-controller base action carries its controller number; both
  // numbers share one type, so the second registration of each type is
  // reported as a duplicate and the type keeps its "-0" name.
  void RegisterTypes() {
    // The position in this list is the type number, cast straight to PeripheralActionType, so the
    // order must match that enumeration. A name inserted in the middle shifts the numbers of all
    // names behind it and the ranges in the loops below.
    static const char* const kBaseNames[] = {"MoveHeadpose",
                                             "RotateHeadpose",
                                             "MoveHeadposeNeg",
                                             "MoveHeadposePos",
                                             "RotateHeadposeNeg",
                                             "RotateHeadposePos",
                                             "ToggleAbsoluteHeadposeMovement",
                                             "HandGestureFinger",
                                             "HandGestureFist",
                                             "HandGesturePinch",
                                             "HandGestureThumb",
                                             "HandGestureL",
                                             "HandGestureOpenHandBack",
                                             "HandGestureOk",
                                             "HandGestureC",
                                             "HandGestureNoHand",
                                             "MoveHandCenter",
                                             "MoveHandCenterNeg",
                                             "MoveHandCenterPos",
                                             "RotateHandCenter",
                                             "RotateHandCenterNeg",
                                             "RotateHandCenterPos",
                                             "MoveInputController",
                                             "RotateInputController",
                                             "ResetInputControllerTransform",
                                             "MoveInputControllerNeg",
                                             "MoveInputControllerPos",
                                             "RotateInputControllerNeg",
                                             "RotateInputControllerPos",
                                             "InputControllerButtonBumper",
                                             "InputControllerButtonHomeTap",
                                             "InputControllerTrigger",
                                             "InputControllerTriggerDown",
                                             "InputControllerTouch",
                                             "InputControllerTouchPressure",
                                             "InputControllerTouchPressureToggle",
                                             "InputControllerGestureTap",
                                             "InputControllerGestureForceTapDown",
                                             "InputControllerGestureForceTapUp",
                                             "InputControllerGestureForceDwell",
                                             "InputControllerGestureSecondForceDown",
                                             "InputControllerGestureLongHold",
                                             "InputControllerGestureRadialScroll",
                                             "InputControllerGestureSwipe",
                                             "InputControllerGestureScroll",
                                             "InputControllerGesturePinch",
                                             "ToggleAbsoluteInputControllerMovement",
                                             "MoveEyeFixation",
                                             "MoveEyeFixationNeg",
                                             "MoveEyeFixationPos",
                                             "ResetEyeFixation",
                                             "BlinkEye"};
    // Guards the fixed loop bounds below, which run up to index 51.
    static_assert(sizeof(kBaseNames) / sizeof(kBaseNames[0]) == 52);

    for (int type = 0; type <= 16; ++type) Register(kBaseNames[type], type);
    // Hand rotation is registered ahead of the hand-move directions. No name or type repeats in
    // this group, so the order does not change what the maps hold.
    for (int type : {19, 17, 18, 20, 21}) Register(kBaseNames[type], type);
    // "-0" has to come first, because the first name of a type is the one kept.
    // GetActionType("MoveInputController-1") gives 22, and GetActionTypeName(22) gives
    // "MoveInputController-0", so a trip through the type loses the controller number.
    for (const char* suffix : {"-0", "-1"}) {
      for (int type = 22; type <= 46; ++type) Register(std::string(kBaseNames[type]) + suffix, type);
    }
    for (int type = 47; type <= 51; ++type) Register(kBaseNames[type], type);
  }
};

// A function-local static is constructed on the first call, so a lookup made during another file's
// static initialisation finds a finished table object rather than an unconstructed one.
const ActionTable& Table() {
  static const ActionTable table;
  return table;
}

// Builds the table before the program's entry, so its start-up messages come
// first and no thread ever races its construction.
[[maybe_unused]] const bool kTableBuilt = (Table(), true);

}  // namespace

// An upper-case "X" gives the zero vector, although the table stores its axis arguments in upper
// case. They have to pass through CheckAxisArgument first, which returns the "x" this map knows.
glm::vec3 PeripheralActionFactory::ParseAxisArgument(const std::string& axis) {
  static const std::unordered_map<std::string, glm::vec3> kUnitAxes = {{"x", glm::vec3(1.0f, 0.0f, 0.0f)},
                                                                       {"y", glm::vec3(0.0f, 1.0f, 0.0f)},
                                                                       {"z", glm::vec3(0.0f, 0.0f, 1.0f)}};
  auto it = kUnitAxes.find(axis);
  return it == kUnitAxes.end() ? glm::vec3(0.0f) : it->second;
}

std::string PeripheralActionFactory::CheckAxisArgument(const std::string& argument, int32_t type,
                                                       const char* function) {
  // The comparison and the message both use the lower-cased text, so a bad argument "Q" is
  // reported as "q".
  const std::string axis = ToLower(argument);
  if (axis == "x" || axis == "y" || axis == "z") return axis;
  // Meant for the user: logged whatever the verbosity.
  LogPrintf(true, "", __FILE__, __LINE__, function, LOG_LEVEL_ERROR,
            "Invalid argument %s for action type %d - should be x, y, or z", axis.c_str(), type);
  return std::string();
}

// Takes full action names, not base names: "MoveHeadpose" alone gives the invalid descriptor,
// while "MoveHeadposeX" is found. Where an action has no arguments, as with "ResetEyeFixation",
// both names are the same.
PeripheralActionDescriptor PeripheralActionFactory::GetActionDescriptor(const std::string& actionName) {
  for (const auto& category : Table().categories) {
    auto it = category.second.find(actionName);
    if (it != category.second.end()) return it->second;
  }
  return Table().invalid;
}

// Input-controller bases need their suffix: "InputControllerTrigger-0" is registered,
// "InputControllerTrigger" is not and gives kActionNone.
PeripheralActionType PeripheralActionFactory::GetActionType(const std::string& baseAction) {
  const auto& types = Table().typesByName;
  auto it = types.find(baseAction);
  return it == types.end() ? kActionNone : it->second;
}

std::string PeripheralActionFactory::GetActionTypeName(PeripheralActionType type) {
  const auto& names = Table().namesByType;
  auto it = names.find(type);
  return it == names.end() ? "Invalid" : it->second;
}

std::vector<std::pair<std::string, PeripheralActionDescriptor>>
PeripheralActionFactory::GetAllActionDescriptors() {
  std::vector<std::pair<std::string, PeripheralActionDescriptor>> all;
  for (const auto& category : Table().categories)
    all.insert(all.end(), category.second.begin(), category.second.end());
  return all;
}

std::vector<std::string> PeripheralActionFactory::GetActionCategories() {
  // A separate list in its own order, with Input ahead of EyeTracking. A new category must be
  // added both here and in the ActionTable constructor, under the same spelling, or
  // GetAvailableFrontendActions will not find it.
  return {"Headpose", "Gestures", "Input", "EyeTracking"};
}

std::vector<std::string> GetAvailableFrontendActions(const std::string& category) {
  for (const auto& entry : Table().categories) {
    if (entry.first != category) continue;
    std::vector<std::string> names;
    names.reserve(entry.second.size());
    // The category is a std::map keyed by action name, so the names come out sorted without a
    // further step.
    for (const auto& action : entry.second) names.push_back(action.first);
    return names;
  }
  LOG_ERROR("Invalid category specified");
  return {};
}
