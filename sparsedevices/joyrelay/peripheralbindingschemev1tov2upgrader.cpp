#include "peripheralbindingschemev1tov2upgrader.h"

#include <vector>

#include "bindingschemejson.h"
#include "logger.h"
#include "peripheralactionfactory.h"
#include "stringutils.h"

namespace {

const char kAxisSensitivity[] = "Axis-Sensitivity-";
const char kAxisDeadzone[] = "Axis-Deadzone-";
const char kMouseSensitivity[] = "MouseSensitivity-";

// Whether one of the converters takes a member of this name.
bool IsVersion1BindingName(const std::string& name) {
  if (StartsWith(name, "Axis-"))
    return !StartsWith(name, kAxisSensitivity) && !StartsWith(name, kAxisDeadzone);
  return StartsWith(name, "Button-") || StartsWith(name, "MouseMove-") || StartsWith(name, "MouseButton-") ||
         StartsWith(name, "KeyCode-");
}

// "Invalid" and an empty list stood for an input without an action.
bool IsUnbound(const Json::Value& value) {
  return (value.isString() && value.asString() == "Invalid") || (value.isArray() && value.empty());
}

float SensitivityOf(const Json::Value& value) { return value.isNumeric() ? value.asFloat() : 1.0f; }

Json::Value Binding(const std::string& input) {
  Json::Value binding(Json::objectValue);
  binding["Input"] = input;
  return binding;
}

void AppendBinding(Json::Value& settings, const Json::Value& action, Json::Value binding) {
  settings[PeripheralBindingSchemeV1ToV2Upgrader::MakeActionKey(action)].append(std::move(binding));
}

}  // namespace

bool PeripheralBindingSchemeV1ToV2Upgrader::UpgradeManifest(Json::Value& manifest) {
  return UpgradeBindingSettings(manifest, to,
                                [this](Json::Value& settings) { return UpgradeBindings(settings); });
}

std::string PeripheralBindingSchemeV1ToV2Upgrader::MakeActionKey(const Json::Value& value) {
  std::string key = "Action-";
  if (value.isString()) {
    std::string action = value.asString();
    // Version 1 named controller 0's actions without the controller suffix.
    bool controller = action.find("InputController") != std::string::npos;
    PeripheralActionDescriptor descriptor =
        PeripheralActionFactory::GetActionDescriptor(controller ? action + "-0" : action);
    // A name of the table is kept as it was written: rebuilding it from the
    // base action and the arguments would misplace the axis and hand of the
    // hand-centre Neg/Pos actions, whose names put them before "Neg"/"Pos".
    if (descriptor.IsValid()) return key + action;
    std::string base = descriptor.baseAction;
    if (controller) base.resize(base.size() >= 2 ? base.size() - 2 : 0);
    key += base;
    for (const std::string& argument : descriptor.arguments) key += argument;
    return key;
  }
  if (value.isArray()) {
    for (const Json::Value& part : value) {
      if (part.isString()) key += part.asString();
    }
  }
  return key;
}

bool PeripheralBindingSchemeV1ToV2Upgrader::UpgradeBindings(Json::Value& settings) {
  // Each document brings its own sensitivities.
  axisSensitivities.clear();
  mouseSensitivities.clear();

  const std::vector<std::string> names = settings.getMemberNames();  // ascending byte order
  // Bindings are appended to the "Action-" keys: an existing key of another
  // kind cannot take them. Checked before anything changes.
  for (const std::string& name : names) {
    const Json::Value& value = settings[name];
    if (!IsVersion1BindingName(name) || IsUnbound(value)) continue;
    std::string key = MakeActionKey(value);
    const Json::Value* existing = FindJsonMember(settings, key);
    if (existing != nullptr && !existing->isArray() && !existing->isNull()) {
      LOG_ERROR("ConfigurationSettings.%s is not an array, cannot add the binding of %s",
                LoggedText(key).c_str(), LoggedText(name).c_str());
      return false;
    }
  }

  for (const std::string& name : names) {
    std::string rest = name;
    if (StripPrefix(rest, kAxisSensitivity)) {
      axisSensitivities[rest] = SensitivityOf(settings[name]);
      settings.removeMember(name);
    } else if (StripPrefix(rest, kMouseSensitivity)) {
      mouseSensitivities[rest] = SensitivityOf(settings[name]);
      settings.removeMember(name);
    }
  }

  std::vector<std::string> converted;
  for (const std::string& name : settings.getMemberNames()) {
    // Copied: the converters add members to settings.
    Json::Value value = settings[name];
    if (ConvertBinding(settings, name, value)) converted.push_back(name);
  }
  for (const std::string& name : converted) settings.removeMember(name);
  return true;
}

bool PeripheralBindingSchemeV1ToV2Upgrader::ConvertBinding(Json::Value& settings, const std::string& name,
                                                           const Json::Value& value) {
  // Version 1 wrote "Invalid" or an empty list for anything unset: such a
  // member goes whatever its name.
  if (IsUnbound(value)) return true;
  return ConvertButtonBinding(settings, name, value) || ConvertAxisBinding(settings, name, value) ||
         ConvertMouseMoveBinding(settings, name, value) || ConvertMouseButtonBinding(settings, name, value) ||
         ConvertKeyCodeBinding(settings, name, value);
}

bool PeripheralBindingSchemeV1ToV2Upgrader::ConvertButtonBinding(Json::Value& settings,
                                                                 const std::string& name,
                                                                 const Json::Value& value) {
  if (!StartsWith(name, "Button-")) return false;
  AppendBinding(settings, value, Binding(name));
  return true;
}

bool PeripheralBindingSchemeV1ToV2Upgrader::ConvertAxisBinding(Json::Value& settings, const std::string& name,
                                                               const Json::Value& value) {
  std::string axis = name;
  if (!StripPrefix(axis, "Axis-") || StartsWith(name, kAxisSensitivity) || StartsWith(name, kAxisDeadzone)) {
    return false;
  }
  Json::Value binding = Binding(name);
  auto sensitivity = axisSensitivities.find(axis);
  if (sensitivity != axisSensitivities.end()) binding["Sensitivity"] = sensitivity->second;
  AppendBinding(settings, value, std::move(binding));
  return true;
}

bool PeripheralBindingSchemeV1ToV2Upgrader::ConvertMouseMoveBinding(Json::Value& settings,
                                                                    const std::string& name,
                                                                    const Json::Value& value) {
  std::string axis = name;
  if (!StripPrefix(axis, "MouseMove-")) return false;
  Json::Value binding = Binding(name);
  auto sensitivity = mouseSensitivities.find(axis);
  if (sensitivity != mouseSensitivities.end()) binding["Sensitivity"] = sensitivity->second;
  AppendBinding(settings, value, std::move(binding));
  return true;
}

bool PeripheralBindingSchemeV1ToV2Upgrader::ConvertMouseButtonBinding(Json::Value& settings,
                                                                      const std::string& name,
                                                                      const Json::Value& value) {
  if (!StartsWith(name, "MouseButton-")) return false;
  AppendBinding(settings, value, Binding(name));
  return true;
}

bool PeripheralBindingSchemeV1ToV2Upgrader::ConvertKeyCodeBinding(Json::Value& settings,
                                                                  const std::string& name,
                                                                  const Json::Value& value) {
  if (!StartsWith(name, "KeyCode-")) return false;
  // Version 1 wrote the modifiers after "KeyCode-"; they now lead, in the
  // order Shift, Ctrl, Alt, Super.
  std::string input = name;
  for (const char* modifier : {"Super-", "Alt-", "Ctrl-", "Shift-"}) MoveSubstring(input, modifier, 0);
  if (input == "KeyCode- ") input = "KeyCode-Space";
  AppendBinding(settings, value, Binding(input));
  return true;
}
