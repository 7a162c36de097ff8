#pragma once

#include <glm/vec3.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peripheralaction.h"
#include "peripheralactiondescriptor.h"
#include "peripheralactiontype.h"

// Base of the action factories of the simulated devices, and home of the
// process-wide action table: every action name a binding may use, with its
// descriptor, and the registry of base action names and their types.
//
// The table is built once, during static initialisation, and never changes
// afterwards; its lookups take no lock and return copies, so any thread may
// call them.
class PeripheralActionFactory {
 public:
  virtual ~PeripheralActionFactory() = default;

  // A new action of the given type built from the arguments; empty when the
  // type is not one of this factory's or the arguments do not fit. Never
  // throws for bad input.
  virtual std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                         const std::vector<std::string>& arguments) = 0;

  // "x", "y" and "z" as unit vectors, anything else as zero; exact match,
  // callers lower-case first.
  static glm::vec3 ParseAxisArgument(const std::string& axis);
  // The argument lower-cased when it is an axis letter (x, y or z in any
  // case); else empty, after the user error naming it and the action type,
  // logged whatever the verbosity under function (the calling factory's
  // CreateAction).
  static std::string CheckAxisArgument(const std::string& argument, int32_t type, const char* function);

  // The descriptor of the action name (case-sensitive), else the invalid
  // descriptor {"Invalid", "", []}.
  static PeripheralActionDescriptor GetActionDescriptor(const std::string& actionName);
  // The type of a base action name, else kActionNone.
  static PeripheralActionType GetActionType(const std::string& baseAction);
  // The base action name of a type, else "Invalid". Input-controller types
  // answer with their "-0" name.
  static std::string GetActionTypeName(PeripheralActionType type);
  // Every (action name, descriptor): category by category (Headpose,
  // Gestures, EyeTracking, Input), names in byte order within each.
  static std::vector<std::pair<std::string, PeripheralActionDescriptor>> GetAllActionDescriptors();
  // The category names as offered to users.
  static std::vector<std::string> GetActionCategories();
};

// The action names of one category in byte order; an empty list, with an
// error, for a name that is not one of the four categories.
std::vector<std::string> GetAvailableFrontendActions(const std::string& category);
