/*
 * Brings controller configurations to the newest binding scheme in place, singly or for each
 * element of a multi manifest. UpgradeElement reads the version, runs the inherited upgrade and
 * sorts the outcome into upgraded, failed or unreadable. UpgradeMultiManifest accepts nothing but
 * upgraded elements, whereas the two reading entry points turn a document away only for being
 * unreadable.
 */
#include "peripheralbindingschemeupgrader.h"

#include <memory>

#include "bindingschemejson.h"
#include "logger.h"
#include "peripheralbindingschemev1tov2upgrader.h"
#include "peripheralbindingschemev2tov3upgrader.h"
#include "peripheralbindingschemev3tov4upgrader.h"

// One step for each version change, oldest first; a version 2 document needs the last two.
PeripheralBindingSchemeUpgrader::PeripheralBindingSchemeUpgrader() {
  steps.push_back(std::make_shared<PeripheralBindingSchemeV1ToV2Upgrader>());
  steps.push_back(std::make_shared<PeripheralBindingSchemeV2ToV3Upgrader>());
  steps.push_back(std::make_shared<PeripheralBindingSchemeV3ToV4Upgrader>());
}

bool PeripheralBindingSchemeUpgrader::GetBindingsVersion(const Json::Value& manifest, int& version) {
  // Set before any check, so the caller has a defined version on every return.
  version = 1;
  if (!manifest.isObject()) {
    LOG_ERROR("Controller configuration is not a JSON object");
    return false;
  }
  // A configuration written without settings holds null for them.
  const Json::Value* settings = FindJsonMember(manifest, "ConfigurationSettings");
  if (settings == nullptr || settings->isNull()) return true;
  if (!settings->isObject()) {
    LOG_ERROR("ConfigurationSettings is not an object");
    return false;
  }
  const Json::Value* stated = FindJsonMember(*settings, "BindingsVersion");
  // Only an absent version means 1; a null one falls through to the integer test and is refused.
  if (stated == nullptr) return true;
  if (!stated->isInt()) {
    LOG_ERROR("ConfigurationSettings.BindingsVersion is not an integer");
    return false;
  }
  version = stated->asInt();
  return true;
}

PeripheralBindingSchemeUpgrader::Result PeripheralBindingSchemeUpgrader::UpgradeElement(
    Json::Value& manifest) {
  int version = 1;
  if (!GetBindingsVersion(manifest, version)) return Result::Unreadable;
  // Asked before Upgrade runs, since that call may change the manifest.
  bool hasSettings = FindJsonMember(manifest, "ConfigurationSettings") != nullptr;
  // Versions below 1 have no upgrade path, like those above the latest.
  bool upgraded = version >= 1 && Upgrade(static_cast<uint32_t>(version), manifest);
  if (upgraded) return Result::Upgraded;
  // With settings present the steps refuse nothing but members of the
  // wrong kind.
  if (hasSettings && version >= 1 && IsUpgradeable(static_cast<uint32_t>(version))) return Result::Unreadable;
  return Result::Failed;
}

bool PeripheralBindingSchemeUpgrader::ForEachManifest(Json::Value& document, bool& unreadable) {
  unreadable = false;
  const Json::Value* manifests = FindJsonMember(document, "Manifests");
  if (manifests == nullptr) {
    LOG_ERROR("No Manifests value found in multimanifest");
    return false;
  }
  if (!manifests->isArray()) {
    LOG_ERROR("Manifests value at index is invalid--it should be an array type");
    return false;
  }
  bool result = true;
  for (Json::ArrayIndex index = 0; index < manifests->size(); ++index) {
    // Reached through document because manifests gives const access only, and the upgrade must
    // change the element in place.
    Json::Value& element = document["Manifests"][index];
    if (element.isNull()) continue;  // the manifest reader stops here
    // Skipped elements do not affect the result. An element that is no object is not skipped, so
    // UpgradeElement reports it as unreadable.
    if (element.isObject() && FindJsonMember(element, "ConfigurationSettings") == nullptr) continue;
    Result outcome = UpgradeElement(element);
    if (outcome == Result::Unreadable) {
      LOG_ERROR("Manifests[%u] cannot be upgraded", index);
      unreadable = true;
    }
    // The upgrade has already run by now, so an earlier failure does not keep later elements from
    // being tried.
    result = result && outcome == Result::Upgraded;
  }
  return result;
}

bool PeripheralBindingSchemeUpgrader::UpgradeMultiManifest(Json::Value& document) {
  bool unreadable = false;
  return ForEachManifest(document, unreadable);
}

bool PeripheralBindingSchemeUpgrader::UpgradeForReading(Json::Value& manifest) {
  // A failed upgrade still counts as readable here.
  return UpgradeElement(manifest) != Result::Unreadable;
}

bool PeripheralBindingSchemeUpgrader::UpgradeMultiForReading(Json::Value& document) {
  bool unreadable = false;
  if (!document.isObject()) {
    LOG_ERROR("Multi manifest is not a JSON object");
    return false;
  }
  // The returned value is dropped because it is also false for elements that merely failed;
  // unreadable alone decides.
  ForEachManifest(document, unreadable);
  return !unreadable;
}
