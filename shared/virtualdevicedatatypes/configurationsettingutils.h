#pragma once

#include <map>
#include <string>

#include <json/json.h>

#include "configurationstate.h"

// Initial setting values of a manifest entry: the member under key, one
// member per setting. Values of settings with a property are coerced to its
// type; a setting without one gets a hidden property typed after the value.
// Limits are not applied and no callback runs.
bool ParseConfigurationSettings(const Json::Value& entry, const std::string& key, ConfigurationState& state);
// Settings by name (the map key carries the name), without coercion.
bool ConvertJsonObjectToConfigurationSettings(const std::string& name, const Json::Value& object,
                                              std::map<std::string, zq::cfg::ConfigurationSetting>& out);
