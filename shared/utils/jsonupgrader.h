#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

// One step that brings a document from version `from` to version `to`.
class JsonVersionUpgrader {
 public:
  JsonVersionUpgrader(uint32_t fromVersion, uint32_t toVersion) : from(fromVersion), to(toVersion) {}
  virtual ~JsonVersionUpgrader() = default;
  // Edits the document into version `to`; false (after logging why) when it cannot.
  virtual bool UpgradeManifest(Json::Value& document) = 0;
  uint32_t GetFromVersion() const { return from; }

 protected:
  friend class JsonUpgrader;
  uint32_t from;
  uint32_t to;
};

// The steps of one document kind, registered by the derived class's
// constructor. Used on one thread at a time.
class JsonUpgrader {
 public:
  virtual ~JsonUpgrader() = default;

  uint32_t GetLatestVersion();
  bool IsUpgradeable(uint32_t version);
  bool HasUpgradePath(uint32_t from, uint32_t to);
  // Appends the earliest-registered qualifying step at each version.
  bool GetUpgradePath(uint32_t from, uint32_t to, std::vector<std::shared_ptr<JsonVersionUpgrader>>& path);
  // Applies the path to the newest version; a failing step stops the chain
  // and leaves the earlier steps' edits in place.
  bool Upgrade(uint32_t fromVersion, Json::Value& document);

 protected:
  std::vector<std::shared_ptr<JsonVersionUpgrader>> steps;
  uint32_t latestVersion = 1;  // 1: not worked out yet

 private:
  // Whether `to` is reachable from `from` without passing a version in `seen`.
  bool Reaches(uint32_t from, uint32_t to, std::set<uint32_t>& seen) const;
};
