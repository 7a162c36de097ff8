#include "jsonupgrader.h"

#include <algorithm>

#include "logger.h"

uint32_t JsonUpgrader::GetLatestVersion() {
  if (latestVersion != 1) return latestVersion;
  for (const auto& step : steps) latestVersion = std::max(latestVersion, step->to);
  return latestVersion;
}

bool JsonUpgrader::IsUpgradeable(uint32_t version) {
  uint32_t latest = GetLatestVersion();
  return version == latest || HasUpgradePath(version, latest);
}

bool JsonUpgrader::Reaches(uint32_t from, uint32_t to, std::set<uint32_t>& seen) const {
  if (from == to) return true;
  // A version already seen leads nowhere new: this ends cycles among steps.
  if (!seen.insert(from).second) return false;
  for (const auto& step : steps) {
    if (step->from != from) continue;
    if (step->to == to || Reaches(step->to, to, seen)) return true;
  }
  return false;
}

bool JsonUpgrader::HasUpgradePath(uint32_t from, uint32_t to) {
  std::set<uint32_t> seen;
  return Reaches(from, to, seen);
}

bool JsonUpgrader::GetUpgradePath(uint32_t from, uint32_t to,
                                  std::vector<std::shared_ptr<JsonVersionUpgrader>>& path) {
  // Versions already on the path are not entered again, so a cycle cannot
  // keep the walk going; without cycles this changes nothing.
  std::set<uint32_t> onPath;
  uint32_t current = from;
  while (current != to) {
    onPath.insert(current);
    std::shared_ptr<JsonVersionUpgrader> chosen;
    for (const auto& step : steps) {
      if (step->from != current) continue;
      std::set<uint32_t> seen = onPath;
      if (step->to == to || Reaches(step->to, to, seen)) {
        chosen = step;
        break;
      }
    }
    if (!chosen) return false;
    path.push_back(chosen);
    current = chosen->to;
  }
  return true;
}

bool JsonUpgrader::Upgrade(uint32_t fromVersion, Json::Value& document) {
  uint32_t latest = GetLatestVersion();
  if (fromVersion == latest) return true;
  if (!IsUpgradeable(fromVersion)) return false;
  std::vector<std::shared_ptr<JsonVersionUpgrader>> path;
  if (!GetUpgradePath(fromVersion, latest, path)) return false;
  for (const auto& step : path) {
    try {
      if (!step->UpgradeManifest(document)) return false;
    } catch (const Json::Exception& error) {
      // A document of an unexpected shape fails its step instead of escaping.
      LOG_ERROR("Upgrade from version %u to %u failed: %s", step->from, step->to, error.what());
      return false;
    }
  }
  return true;
}
