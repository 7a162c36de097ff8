#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peripheralactionfactory.h"

// Builds the hand actions (types 7 to 21) for the peripheral devices: the
// gestures take a hand, the hand-centre moves and turns an axis and a hand.
// Holds no state; any thread may call it.
class HandTrackingActionFactory : public PeripheralActionFactory {
 public:
  std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                 const std::vector<std::string>& arguments) override;
};
