/*
 * Turns an action type and its text arguments into a ready hand action, or into null when the
 * type, the argument count or an argument is not accepted. CreateAction checks the range first,
 * then tries the gesture table, and treats what remains as a hand-centre action built by a second
 * table of constructors. Both tables are constant once built, and the parsed hand and axis are
 * stored in the new action, so nothing is parsed again when it runs.
 */
#include "handtrackingactionfactory.h"

#include <functional>
#include <map>

#include "handtrackingactions.h"
#include "logger.h"
#include "stringutils.h"

namespace {

using HandCenterConstructor =
    std::function<std::shared_ptr<PeripheralAction>(const std::string& axis, uint8_t hand)>;

// Gesture types and the keypose each shows.
const std::map<int32_t, int32_t>& GestureKeyposes() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // is only read afterwards, so lookups need no lock. The keyposes are not consecutive: no gesture
  // here gives 8.
  static const std::map<int32_t, int32_t> table = {
      {kActionHandGestureFinger, 0}, {kActionHandGestureFist, 1}, {kActionHandGesturePinch, 2},
      {kActionHandGestureThumb, 3},  {kActionHandGestureL, 4},    {kActionHandGestureOpenHandBack, 5},
      {kActionHandGestureOk, 6},     {kActionHandGestureC, 7},    {kActionHandGestureNoHand, 9},
  };
  return table;
}

const std::map<int32_t, HandCenterConstructor>& HandCenterConstructors() {
  static const std::map<int32_t, HandCenterConstructor> table = {
      {kActionMoveHandCenter,
       [](const std::string& axis, uint8_t hand) {
         return std::make_shared<ActionMoveHandCenter>(PeripheralActionFactory::ParseAxisArgument(axis),
                                                       hand);
       }},
      {kActionMoveHandCenterNeg,
       [](const std::string& axis, uint8_t hand) {
         // The direction has to be in the axis, because the button action moves by a squared
         // sensitivity, which cannot be negative. An axis of (0, 1, 0) is stored as (0, -1, 0) and
         // moves the hand down that axis.
         return std::make_shared<ActionButtonMoveHandCenter>(
             -PeripheralActionFactory::ParseAxisArgument(axis), hand);
       }},
      {kActionMoveHandCenterPos,
       [](const std::string& axis, uint8_t hand) {
         return std::make_shared<ActionButtonMoveHandCenter>(PeripheralActionFactory::ParseAxisArgument(axis),
                                                             hand);
       }},
      {kActionRotateHandCenter,
       [](const std::string& axis, uint8_t hand) {
         return std::make_shared<ActionRotateHandCenter>(PeripheralActionFactory::ParseAxisArgument(axis),
                                                         hand);
       }},
      {kActionRotateHandCenterNeg,
       [](const std::string& axis, uint8_t hand) {
         // The same negation makes the turn go the other way.
         return std::make_shared<ActionButtonRotateHandCenter>(
             -PeripheralActionFactory::ParseAxisArgument(axis), hand);
       }},
      {kActionRotateHandCenterPos,
       [](const std::string& axis, uint8_t hand) {
         return std::make_shared<ActionButtonRotateHandCenter>(
             PeripheralActionFactory::ParseAxisArgument(axis), hand);
       }},
  };
  return table;
}

// Case does not matter: "Left" gives 0 and "RIGHT" gives 1. On any other text hand keeps its value
// and the caller must give up.
bool ParseHand(const std::string& argument, uint8_t& hand) {
  const std::string lower = ToLower(argument);
  if (lower == "left") {
    hand = 0;
  } else if (lower == "right") {
    hand = 1;
  } else {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "HandTrackingActionFactory::CreateAction",
                "Invalid argument %s for hand, should be left or right", lower.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<PeripheralAction> HandTrackingActionFactory::CreateAction(
    const PeripheralActionType& type, const std::vector<std::string>& arguments) {
  const int32_t number = static_cast<int32_t>(type);
  // The two bounds rely on the hand types being numbered without foreign types between them; a new
  // hand type outside them would be turned away here.
  if (number < kActionHandGestureFinger || number > kActionRotateHandCenterPos) {
    LOG_VERBOSE("PeripheralActionType %d not supported in this factory", number);
    return nullptr;
  }

  auto gesture = GestureKeyposes().find(number);
  if (gesture != GestureKeyposes().end()) {
    if (arguments.size() != 1) {
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Invalid number of arguments for action %d", number);
      return nullptr;
    }
    uint8_t hand = 0;
    if (!ParseHand(arguments[0], hand)) return nullptr;
    return std::make_shared<ActionHandTracking>(gesture->second, hand);
  }

  // Only hand-centre types get this far, and they need the axis first and the hand second.
  if (arguments.size() != 2) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Invalid number of arguments for action %d", number);
    return nullptr;
  }
  const std::string axis = CheckAxisArgument(arguments[0], number, ZQ_FUNCTION);
  // An empty result means that the axis was refused, so no constructor sees it.
  if (axis.empty()) return nullptr;
  uint8_t hand = 0;
  if (!ParseHand(arguments[1], hand)) return nullptr;
  // at throws for a missing key, so each type within the range checked above must be in one of the
  // two tables.
  return HandCenterConstructors().at(number)(axis, hand);
}
