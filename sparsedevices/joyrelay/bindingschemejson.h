#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

// Helpers shared by the binding scheme steps and readers. Controller
// configurations come from users and clients, so every access checks the
// JSON kind first: JsonCpp throws when asked for a member of a non-object.

// The member, or null when the value is no object or has no such member.
const Json::Value* FindJsonMember(const Json::Value& value, const std::string& key);

// The frame of every binding scheme step: the manifest's
// "ConfigurationSettings" object goes through convert, then its
// "BindingsVersion" becomes toVersion. Fails (logged) when the settings are
// missing or are no object, or when convert refuses them; convert must
// refuse before it changes anything, so a failed step leaves the manifest as
// it was.
bool UpgradeBindingSettings(Json::Value& manifest, uint32_t toVersion,
                            const std::function<bool(Json::Value& settings)>& convert);
