#pragma once

#include <json/json.h>

#include "jsonupgrader.h"

// Version 4 renames the touch-Z actions to touch-pressure actions and drops
// the withdrawn touch-end actions.
class PeripheralBindingSchemeV3ToV4Upgrader : public JsonVersionUpgrader {
 public:
  PeripheralBindingSchemeV3ToV4Upgrader() : JsonVersionUpgrader(3, 4) {}
  ~PeripheralBindingSchemeV3ToV4Upgrader() override = default;

  bool UpgradeManifest(Json::Value& manifest) override;

 private:
  static bool RenameTouchActions(Json::Value& settings);
};
