#pragma once

#include <json/json.h>

#include "jsonupgrader.h"

// Version 2 names an input-controller action once and marks each binding
// with "ControllerID"; version 3 gives each controller its own key
// ("Action-MoveInputControllerX-1").
class PeripheralBindingSchemeV2ToV3Upgrader : public JsonVersionUpgrader {
 public:
  PeripheralBindingSchemeV2ToV3Upgrader() : JsonVersionUpgrader(2, 3) {}
  ~PeripheralBindingSchemeV2ToV3Upgrader() override = default;

  bool UpgradeManifest(Json::Value& manifest) override;

 private:
  static bool SplitControllerBindings(Json::Value& settings);
};
