/*
 * Turns an action type number and its text arguments into a new input-controller action, or into
 * null when the number or an argument is refused. CreateAction narrows the number down in stages:
 * a range test, a table for the types that take one axis, a table for the gestures, and a switch
 * for the rest. Arguments are checked before a constructor uses them. Both tables are built once,
 * on first use, and only read afterwards, so concurrent calls can share them without a lock.
 */
#include "inputactionfactory.h"

#include <functional>
#include <map>

#include "input.pb.h"
#include "inputactions.h"
#include "logger.h"
#include "stringutils.h"

namespace {

// The argument errors are meant for the user: logged whatever the verbosity,
// under the public function they check for.
const char kCreateAction[] = "InputActionFactory::CreateAction";

using AxisConstructor = std::function<std::shared_ptr<PeripheralAction>(const std::string& axis)>;

// Maps each type whose only argument is an axis to a function that builds its action. CreateAction
// does the checking for all of them in one place, so these functions expect an axis name that has
// already passed CheckAxisArgument.
const std::map<int32_t, AxisConstructor>& AxisConstructors() {
  static const std::map<int32_t, AxisConstructor> table = {
      {kActionMoveInputController,
       [](const std::string& axis) {
         return std::make_shared<ActionMoveInputController>(PeripheralActionFactory::ParseAxisArgument(axis));
       }},
      {kActionRotateInputController,
       [](const std::string& axis) {
         return std::make_shared<ActionRotateInputController>(
             PeripheralActionFactory::ParseAxisArgument(axis));
       }},
      {kActionMoveInputControllerNeg,
       [](const std::string& axis) {
         // The Neg and Pos types build the same action class. The direction is fixed here, by the
         // sign of the stored axis, so the action itself needs no notion of direction.
         return std::make_shared<ActionButtonMoveInputController>(
             -PeripheralActionFactory::ParseAxisArgument(axis));
       }},
      {kActionMoveInputControllerPos,
       [](const std::string& axis) {
         return std::make_shared<ActionButtonMoveInputController>(
             PeripheralActionFactory::ParseAxisArgument(axis));
       }},
      {kActionRotateInputControllerNeg,
       [](const std::string& axis) {
         return std::make_shared<ActionButtonRotateInputController>(
             -PeripheralActionFactory::ParseAxisArgument(axis));
       }},
      {kActionRotateInputControllerPos,
       [](const std::string& axis) {
         return std::make_shared<ActionButtonRotateInputController>(
             PeripheralActionFactory::ParseAxisArgument(axis));
       }},
  };
  return table;
}

// Gesture action types and the gesture type each performs (Tap 1 to Pinch 10).
const std::map<int32_t, int32_t>& GestureTypes() {
  // The lambda runs once, when the static is initialised; the language makes a second thread wait
  // until the table is complete.
  static const std::map<int32_t, int32_t> table = [] {
    std::map<int32_t, int32_t> gestures;
    // Relies on the gesture action types being consecutive and in the same order as the gesture
    // types. The first gets 1 and the one nine places later gets 10; a type inserted between them
    // would shift every gesture after it.
    for (int32_t type = kActionInputControllerGestureTap; type <= kActionInputControllerGesturePinch;
         ++type) {
      gestures[type] = type - kActionInputControllerGestureTap + 1;
    }
    return gestures;
  }();
  return table;
}

// Asks for an exact count, so surplus arguments are refused as well as missing ones. It has to run
// before an element of arguments is read, since indexing a vector past its end is undefined.
bool CheckArgumentCount(int32_t type, const std::vector<std::string>& arguments, size_t expected) {
  if (arguments.size() == expected) return true;
  LogPrintf(true, "", __FILE__, __LINE__, kCreateAction, LOG_LEVEL_ERROR,
            "Invalid number of arguments for action %d", type);
  return false;
}

// Exactly "0" or "1".
bool CheckTouchIndex(int32_t type, const std::string& argument, int32_t& index) {
  // Compares text rather than a parsed number, so "01" or "1 " is refused. On refusal index keeps
  // the value it had.
  if (argument == "0" || argument == "1") {
    index = argument == "1" ? 1 : 0;
    return true;
  }
  LogPrintf(true, "", __FILE__, __LINE__, kCreateAction, LOG_LEVEL_ERROR,
            "Invalid argument %s for action type %d - should be 0 or 1", argument.c_str(), type);
  return false;
}

}  // namespace

std::shared_ptr<PeripheralAction> InputActionFactory::CreateAction(
    const PeripheralActionType& type, const std::vector<std::string>& arguments) {
  const int32_t number = static_cast<int32_t>(type);
  // The two constants must stay the lowest and highest types of this factory: a type added outside
  // them would be turned away here, whatever the tables or the switch contain.
  if (number < kActionMoveInputController || number > kActionToggleAbsoluteInputControllerMovement) {
    LOG_VERBOSE("PeripheralActionType %d not supported in this factory", number);
    return nullptr;
  }

  auto axisAction = AxisConstructors().find(number);
  if (axisAction != AxisConstructors().end()) {
    if (!CheckArgumentCount(number, arguments, 1)) return nullptr;
    const std::string axis = CheckAxisArgument(arguments[0], number, ZQ_FUNCTION);
    // An empty string is the sign of a refused axis; stopping here keeps it from reaching
    // ParseAxisArgument.
    if (axis.empty()) return nullptr;
    return axisAction->second(axis);
  }

  auto gesture = GestureTypes().find(number);
  // Gestures take no arguments, and any that were passed are ignored without an error. The same
  // holds for the cases below that do not call CheckArgumentCount.
  if (gesture != GestureTypes().end()) return std::make_shared<ActionInputControllerGesture>(gesture->second);

  int32_t touchIndex = 0;
  switch (number) {
    case kActionResetInputControllerTransform:
      return std::make_shared<ActionResetInputControllerTransform>();
    case kActionInputControllerButtonBumper:
      return std::make_shared<ActionInputControllerButton>(zq::sd::ZQInputControllerButton_Bumper);
    case kActionInputControllerButtonHomeTap:
      return std::make_shared<ActionInputControllerButton>(zq::sd::ZQInputControllerButton_HomeTap);
    case kActionInputControllerTrigger:
      return std::make_shared<ActionInputControllerTrigger>();
    case kActionInputControllerTriggerDown:
      return std::make_shared<ActionInputControllerTriggerDown>();
    case kActionInputControllerTouch: {
      if (!CheckArgumentCount(number, arguments, 2)) return nullptr;
      const std::string axis = CheckAxisArgument(arguments[0], number, ZQ_FUNCTION);
      // The axis comes first and the touch index second: {"y", "1"} gives touchAxis 1 on touch 1.
      if (axis.empty() || !CheckTouchIndex(number, arguments[1], touchIndex)) return nullptr;
      // "z" passes the axis check but names no touchpad coordinate: such an
      // action moves neither x nor y.
      const int32_t touchAxis = axis == "x" ? 0 : axis == "y" ? 1 : 2;
      return std::make_shared<ActionInputControllerTouch>(touchAxis, touchIndex);
    }
    case kActionInputControllerTouchPressure:
      // The order of the two tests matters: the count must be known to be 1 before arguments[0] is
      // evaluated.
      if (!CheckArgumentCount(number, arguments, 1) || !CheckTouchIndex(number, arguments[0], touchIndex)) {
        return nullptr;
      }
      return std::make_shared<ActionInputControllerTouchPressure>(touchIndex);
    case kActionInputControllerTouchPressureToggle:
      if (!CheckArgumentCount(number, arguments, 1) || !CheckTouchIndex(number, arguments[0], touchIndex)) {
        return nullptr;
      }
      return std::make_shared<ActionInputControllerTouchPressureToggle>(touchIndex);
    case kActionToggleAbsoluteInputControllerMovement:
      return std::make_shared<ActionToggleAbsoluteInputControllerMovement>();
    default:
      return nullptr;  // every number of the range is handled above
  }
}
