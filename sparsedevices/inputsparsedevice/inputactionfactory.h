#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peripheralactionfactory.h"

// Builds the input-controller actions (types 22 to 46) for the peripheral
// devices. The controller an action drives comes with each call
// (controllerId), not from the factory. Holds no state; any thread may call
// it.
class InputActionFactory : public PeripheralActionFactory {
 public:
  std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                 const std::vector<std::string>& arguments) override;
};
