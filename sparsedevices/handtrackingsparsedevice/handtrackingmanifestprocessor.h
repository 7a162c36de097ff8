#pragma once

#include <json/json.h>

#include <cstdint>
#include <glm/vec3.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One keypoint of a keypose, as the keypoints file gives it.
struct HandTrackingKeypointPosition {
  int32_t index = 0;         // as written; the device uses 0 to 23
  glm::vec3 position{0.0f};  // converted from the file's units
};

// One entry of the keypoints file.
struct HandTrackingKeyposeDescriptor {
  std::string keypose;                                       // "KeyPose"
  std::vector<HandTrackingKeypointPosition> leftKeypoints;   // file order
  std::vector<HandTrackingKeypointPosition> rightKeypoints;  // the same, x negated
};

// Reads the hand-tracking keypoints file ("ManifestType" "HandTrackingKeypoints")
// and keeps its keypose entries by name (exact, case-sensitive). Entries
// accumulate over readings; a new reading of a name replaces its entry.
//
// Threads: the hand-tracking device fills it on its own thread during Init
// (again on a repeated Init) while actions on other threads look entries up,
// so the entries are guarded by a mutex and lookups hand out copies.
class HandTrackingManifestProcessor {
 public:
  // Reads one file and adds its entries. An empty path reads nothing and
  // succeeds. With a directory, the file and every file it includes must
  // lie inside it, links resolved (for a file named by a setting).
  bool ParseHandTrackingKeypointsManifest(const std::string& path, const std::string& insideDirectory = "");
  // Adds the entries of a parsed document.
  bool ProcessHandTrackingKeypointsManifest(const Json::Value& root);
  // Appends the keypoints of one "Keypoints" value; elements that cannot be
  // read are skipped.
  bool AddKeypointsToDescriptor(const Json::Value& value, std::vector<HandTrackingKeypointPosition>& list);

  // A copy of the entry of that name, or none.
  std::optional<HandTrackingKeyposeDescriptor> FindKeyposeDescriptor(const std::string& keypose) const;
  size_t GetKeyposeDescriptorCount() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, HandTrackingKeyposeDescriptor> descriptors_;  // guarded by mutex_
};
