/*
 * Moves touch-Z bindings to touch-pressure keys and deletes touch-end keys, through the step that
 * UpgradeManifest passes to UpgradeBindingSettings. The names are collected first, so the settings
 * are not altered while being searched. The two prefixes exclude each other, so no name is on both
 * lists.
 */
#include "peripheralbindingschemev3tov4upgrader.h"

#include <string>
#include <vector>

#include "bindingschemejson.h"
#include "stringutils.h"

bool PeripheralBindingSchemeV3ToV4Upgrader::UpgradeManifest(Json::Value& manifest) {
  return UpgradeBindingSettings(manifest, to, RenameTouchActions);
}

bool PeripheralBindingSchemeV3ToV4Upgrader::RenameTouchActions(Json::Value& settings) {
  const std::string touchZ = "Action-InputControllerTouchZ";
  std::vector<std::string> renamed;
  std::vector<std::string> withdrawn;
  for (const std::string& name : settings.getMemberNames()) {  // ascending byte order
    if (StartsWith(name, touchZ)) renamed.push_back(name);
    if (StartsWith(name, "Action-InputControllerTouchEnd")) withdrawn.push_back(name);
  }
  for (const std::string& name : renamed) {
    // The touch index, "-" and the controller number stay.
    std::string key = "Action-InputControllerTouchPressure" + name.substr(name.size() - 3);
    // The bindings are copied out before the old member goes, because a reference into settings
    // would not survive the removal. An existing value under the new key is replaced.
    Json::Value bindings = settings[name];
    settings.removeMember(name);
    settings[key] = std::move(bindings);
  }
  for (const std::string& name : withdrawn) settings.removeMember(name);
  return true;
}
