/*
 * Turns an action type and its text arguments into a new action object, or null when they do not
 * fit. The checks run in a fixed order: type range, the toggle, argument count, axis letter. After
 * them the switch picks a rotation class by letter, while moves come from a constant table whose
 * entries parse the letter into a vector.
 */
#include "headposeactionfactory.h"

#include <functional>
#include <map>

#include "headposeactions.h"
#include "logger.h"
#include "stringutils.h"

namespace {

using Constructor = std::function<std::shared_ptr<PeripheralAction>(const std::string& axis)>;

// The actions built from a unit axis, by type. Built once, on first use.
const std::map<PeripheralActionType, Constructor>& AxisConstructors() {
  static const std::map<PeripheralActionType, Constructor> table = {
      {kActionMoveHeadpose,
       [](const std::string& axis) {
         return std::make_shared<ActionMoveHeadpose>(PeripheralActionFactory::ParseAxisArgument(axis));
       }},
      {kActionMoveHeadposeNeg,
       [](const std::string& axis) {
         return std::make_shared<ActionButtonMoveHeadpose>(-PeripheralActionFactory::ParseAxisArgument(axis));
       }},
      {kActionMoveHeadposePos,
       [](const std::string& axis) {
         return std::make_shared<ActionButtonMoveHeadpose>(PeripheralActionFactory::ParseAxisArgument(axis));
       }},
  };
  return table;
}

// One of three actions by the axis letter ("x", "y" or "z", checked).
template <typename X, typename Y, typename Z>
std::shared_ptr<PeripheralAction> ByLetter(const std::string& axis) {
  if (axis == "x") return std::make_shared<X>();
  if (axis == "y") return std::make_shared<Y>();
  // Whatever is not "x" or "y" becomes the Z action, so the letter has to be checked before the
  // call.
  return std::make_shared<Z>();
}

}  // namespace

std::shared_ptr<PeripheralAction> HeadposeActionFactory::CreateAction(
    const PeripheralActionType& type, const std::vector<std::string>& arguments) {
  const int32_t number = static_cast<int32_t>(type);
  // The unsigned comparison refuses negative types too: -1 becomes 4294967295. It relies on the
  // toggle having the highest number of this factory's types.
  if (static_cast<uint32_t>(number) > static_cast<uint32_t>(kActionToggleAbsoluteHeadposeMovement)) {
    LOG_VERBOSE("PeripheralActionType %d not supported in this factory", number);
    return nullptr;
  }
  // The toggle takes whatever arguments it is given.
  if (type == kActionToggleAbsoluteHeadposeMovement)
    return std::make_shared<ActionToggleAbsoluteHeadposeMovement>();

  if (arguments.size() != 1) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Invalid number of arguments for action %d", number);
    return nullptr;
  }
  const std::string axis = CheckAxisArgument(arguments[0], number, ZQ_FUNCTION);
  if (axis.empty()) return nullptr;

  switch (type) {
    case kActionRotateHeadpose:
      return ByLetter<ActionRotateHeadposeX, ActionRotateHeadposeY, ActionRotateHeadposeZ>(axis);
    case kActionRotateHeadposeNeg:
      return ByLetter<ActionRotateHeadposeXNeg, ActionRotateHeadposeYNeg, ActionRotateHeadposeZNeg>(axis);
    case kActionRotateHeadposePos:
      return ByLetter<ActionRotateHeadposeXPos, ActionRotateHeadposeYPos, ActionRotateHeadposeZPos>(axis);
    default:
      // at() throws for a type the table lacks. Of types 0 to 6, the toggle and the three
      // rotations are handled above, which leaves the three moves. A new type in this range needs
      // a case or a table entry.
      return AxisConstructors().at(type)(axis);
  }
}
