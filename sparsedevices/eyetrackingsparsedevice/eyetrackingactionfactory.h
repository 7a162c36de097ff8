#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peripheralactionfactory.h"

// Builds the eye-tracking actions (types 47 to 51) for the peripheral
// devices. Holds no state; any thread may call it.
class EyeTrackingActionFactory : public PeripheralActionFactory {
 public:
  std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                 const std::vector<std::string>& arguments) override;
};
