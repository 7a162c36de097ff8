#pragma once

#include <json/json.h>

#include <map>
#include <string>

#include "jsonupgrader.h"

// Version 1 maps input names to action names ("Button-0": "MoveHeadposeX"),
// with sensitivities as settings of their own; version 2 maps "Action-" keys
// to arrays of binding objects ({"Input": ..., "Sensitivity": ...}).
class PeripheralBindingSchemeV1ToV2Upgrader : public JsonVersionUpgrader {
 public:
  PeripheralBindingSchemeV1ToV2Upgrader() : JsonVersionUpgrader(1, 2) {}
  ~PeripheralBindingSchemeV1ToV2Upgrader() override = default;

  bool UpgradeManifest(Json::Value& manifest) override;

  // The version-2 key of a version-1 action value.
  static std::string MakeActionKey(const Json::Value& value);

 private:
  bool UpgradeBindings(Json::Value& settings);
  // Adds the binding of one member to settings; true when the member goes
  // (converted, or valued "Invalid" or an empty list), false when it stays.
  bool ConvertBinding(Json::Value& settings, const std::string& name, const Json::Value& value);
  bool ConvertButtonBinding(Json::Value& settings, const std::string& name, const Json::Value& value);
  bool ConvertAxisBinding(Json::Value& settings, const std::string& name, const Json::Value& value);
  bool ConvertMouseMoveBinding(Json::Value& settings, const std::string& name, const Json::Value& value);
  bool ConvertMouseButtonBinding(Json::Value& settings, const std::string& name, const Json::Value& value);
  bool ConvertKeyCodeBinding(Json::Value& settings, const std::string& name, const Json::Value& value);

  // Sensitivities of the document being upgraded, by axis number and by
  // mouse axis name; emptied for every document.
  std::map<std::string, float> axisSensitivities;
  std::map<std::string, float> mouseSensitivities;
};
