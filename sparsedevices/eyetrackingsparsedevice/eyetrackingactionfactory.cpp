/*
 * Turns an action type and its text arguments into an eye action, or returns null when they do not
 * fit. The three fixation moves share one axis check and take their constructor from a static
 * table, while reset and blink are built directly in the switch.
 */
#include "eyetrackingactionfactory.h"

#include <functional>
#include <map>

#include "eyetrackingactions.h"
#include "logger.h"
#include "stringutils.h"

namespace {

using Constructor = std::function<std::shared_ptr<PeripheralAction>(const std::string& axis)>;

// The fixation moves by type, each built from a lower-cased axis letter.
// Built once, on first use.
const std::map<PeripheralActionType, Constructor>& FixationConstructors() {
  // Must have an entry for each of the three move types that CreateAction looks up, because at()
  // throws for a missing one.
  static const std::map<PeripheralActionType, Constructor> table = {
      {kActionMoveEyeFixation,
       [](const std::string& axis) {
         return std::make_shared<ActionMoveEyeFixation>(PeripheralActionFactory::ParseAxisArgument(axis));
       }},
      {kActionMoveEyeFixationNeg,
       [](const std::string& axis) {
         // Neg and Pos build the same class; only the sign of the axis sets the direction.
         return std::make_shared<ActionButtonMoveEyeFixation>(
             -PeripheralActionFactory::ParseAxisArgument(axis));
       }},
      {kActionMoveEyeFixationPos,
       [](const std::string& axis) {
         return std::make_shared<ActionButtonMoveEyeFixation>(
             PeripheralActionFactory::ParseAxisArgument(axis));
       }},
  };
  return table;
}

}  // namespace

std::shared_ptr<PeripheralAction> EyeTrackingActionFactory::CreateAction(
    const PeripheralActionType& type, const std::vector<std::string>& arguments) {
  const auto& constructors = FixationConstructors();
  const int32_t number = static_cast<int32_t>(type);
  switch (type) {
    case kActionMoveEyeFixation:
    case kActionMoveEyeFixationNeg:
    case kActionMoveEyeFixationPos: {
      if (arguments.size() != 1) {
        LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Invalid number of arguments for action %d", number);
        return nullptr;
      }
      const std::string axis = CheckAxisArgument(arguments[0], number, ZQ_FUNCTION);
      // An empty string is the sign that the axis was refused.
      if (axis.empty()) return nullptr;
      return constructors.at(type)(axis);
    }
    case kActionResetEyeFixation:
      if (!arguments.empty()) {
        LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Invalid number of arguments for action %d", number);
        return nullptr;
      }
      return std::make_shared<ActionResetEyeFixation>();
    case kActionBlinkEye: {
      if (arguments.size() != 1) {
        LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Invalid number of arguments for action %d", number);
        return nullptr;
      }
      // Lower-cased first, so "Left" and "LEFT" are accepted too.
      const std::string eye = ToLower(arguments[0]);
      if (eye != "left" && eye != "right") {
        LOG_ERROR("Invalid argument %s for eye, should be left or right", eye.c_str());
        return nullptr;
      }
      // The same numbers that ActionBlinkEye::ExecuteButton tests: 0 is left, 1 is right.
      return std::make_shared<ActionBlinkEye>(eye == "left" ? 0 : 1);
    }
    default:
      // Logged as verbose, not as an error, unlike a wrong argument for a type that belongs here.
      LOG_VERBOSE("PeripheralActionType %d not supported in this factory", number);
      return nullptr;
  }
}
