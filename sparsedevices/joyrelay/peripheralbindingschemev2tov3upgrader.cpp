/*
 * Splits the bindings of each array member whose name contains "InputController" into one key per
 * controller. UpgradeManifest hands SplitControllerBindings to UpgradeBindingSettings as the step
 * to apply to the settings. That step makes two passes: CanSplit first checks the candidates
 * without changing them, then the bindings are grouped by controller and moved. A failed check
 * therefore leaves the settings as they were.
 */
#include "peripheralbindingschemev2tov3upgrader.h"

#include <map>
#include <string>
#include <vector>

#include "bindingschemejson.h"
#include "logger.h"
#include "stringutils.h"

namespace {

// Whether the bindings of name can be split: an array of objects whose
// "ControllerID", when given, is an integer, and whose per-controller keys
// hold arrays where they exist.
bool CanSplit(const Json::Value& settings, const std::string& name) {
  const Json::Value& bindings = settings[name];
  std::map<int, bool> controllers;
  for (Json::ArrayIndex i = 0; i < bindings.size(); ++i) {
    const Json::Value& binding = bindings[i];
    if (!binding.isObject()) {
      LOG_ERROR("ConfigurationSettings.%s[%u] is not an object", LoggedText(name).c_str(), i);
      return false;
    }
    const Json::Value* id = FindJsonMember(binding, "ControllerID");
    // asInt throws on a value it cannot convert, so the type is checked here, before the second
    // pass relies on it.
    if (id != nullptr && !id->isNull() && !id->isInt()) {
      LOG_ERROR("ConfigurationSettings.%s[%u].ControllerID is not an integer", LoggedText(name).c_str(), i);
      return false;
    }
    // A missing or null ID counts as controller 0, so the IDs 1, none and 1 give controllers 0 and
    // 1. The second pass must use the same default, or it would write to keys not checked here.
    controllers[id != nullptr && !id->isNull() ? id->asInt() : 0] = true;
  }
  for (const auto& [controller, used] : controllers) {
    std::string key = name + "-" + std::to_string(controller);
    const Json::Value* existing = FindJsonMember(settings, key);
    if (existing != nullptr && !existing->isArray() && !existing->isNull()) {
      LOG_ERROR("ConfigurationSettings.%s is not an array, cannot add the bindings of %s",
                LoggedText(key).c_str(), LoggedText(name).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

bool PeripheralBindingSchemeV2ToV3Upgrader::UpgradeManifest(Json::Value& manifest) {
  return UpgradeBindingSettings(manifest, to, SplitControllerBindings);
}

bool PeripheralBindingSchemeV2ToV3Upgrader::SplitControllerBindings(Json::Value& settings) {
  std::vector<std::string> names;
  for (const std::string& name : settings.getMemberNames()) {  // ascending byte order
    if (name.find("InputController") != std::string::npos) names.push_back(name);
  }
  // Everything is checked before anything changes.
  for (const std::string& name : names) {
    if (settings[name].isArray() && !CanSplit(settings, name)) return false;
  }

  for (const std::string& name : names) {
    // Read now: an earlier name may have added bindings to this one.
    Json::Value bindings = settings[name];
    if (!bindings.isArray()) continue;  // left as it is
    std::map<int, std::vector<Json::Value>> groups;
    for (Json::Value& binding : bindings) {
      int controller = 0;
      const Json::Value* id = FindJsonMember(binding, "ControllerID");
      if (id != nullptr && !id->isNull()) {
        // id points into binding, so the number has to be read before the member is removed.
        controller = id->asInt();
        binding.removeMember("ControllerID");
      }
      groups[controller].push_back(std::move(binding));
    }
    for (auto& [controller, group] : groups) {
      // A missing key is created as null and becomes an array with the first append. Bindings
      // already under the key stay ahead of the new ones, which keep their order within the
      // controller.
      Json::Value& target = settings[name + "-" + std::to_string(controller)];
      for (Json::Value& binding : group) target.append(std::move(binding));
    }
    settings.removeMember(name);
  }
  return true;
}
