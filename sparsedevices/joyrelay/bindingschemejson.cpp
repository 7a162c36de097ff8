/*
 * Looks up JSON members without risking a throw, and wraps a scheme conversion so that the version
 * number is written only after the conversion has succeeded.
 */
#include "bindingschemejson.h"

#include "logger.h"

const Json::Value* FindJsonMember(const Json::Value& value, const std::string& key) {
  if (!value.isObject()) return nullptr;
  return value.find(key.data(), key.data() + key.size());
}

bool UpgradeBindingSettings(Json::Value& manifest, uint32_t toVersion,
                            const std::function<bool(Json::Value& settings)>& convert) {
  if (FindJsonMember(manifest, "ConfigurationSettings") == nullptr) {
    LOG_ERROR("No %s value in manifest, cannot upgrade", "ConfigurationSettings");
    return false;
  }
  // The lookup above has proved that manifest is an object holding this member, so operator[]
  // neither throws nor inserts one here.
  Json::Value& settings = manifest["ConfigurationSettings"];
  // A configuration written without settings holds null for them.
  if (settings.isNull()) settings = Json::Value(Json::objectValue);
  if (!settings.isObject()) {
    LOG_ERROR("ConfigurationSettings is not an object, cannot upgrade");
    return false;
  }
  if (!convert(settings)) return false;
  settings["BindingsVersion"] = static_cast<Json::Int>(toVersion);
  return true;
}
