#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peripheralactionfactory.h"

// Builds the head-pose actions (types 0 to 6) for the peripheral devices.
// Holds no state; any thread may call it.
class HeadposeActionFactory : public PeripheralActionFactory {
 public:
  std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                 const std::vector<std::string>& arguments) override;
};
