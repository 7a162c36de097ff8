/*
 * Loads named hand poses from a JSON file and hands out copies of them.
 * ParseHandTrackingKeypointsManifest checks the document's type and passes it to
 * ProcessHandTrackingKeypointsManifest, which builds one descriptor per entry, converts the left
 * hand's keypoints and mirrors them for the right. Each finished descriptor goes into the map
 * under the mutex, which the lookups take as well. Errors in an entry stop the reading, while
 * errors in a single keypoint only drop that keypoint.
 */
#include "handtrackingmanifestprocessor.h"

#include "jsonutils.h"
#include "logger.h"
#include "stringutils.h"

bool HandTrackingManifestProcessor::ParseHandTrackingKeypointsManifest(const std::string& path,
                                                                       const std::string& insideDirectory) {
  if (path.empty()) return true;
  // The path may come from a request: escaped in the log.
  LOG_VERBOSE("Loading manifest %s", LoggedText(path).c_str());

  Json::Value root;
  const bool read = insideDirectory.empty() ? GetJsonRootOfFile(path, root)
                                            : GetJsonRootOfFileInside(path, insideDirectory, root);
  if (!read) {
    LOG_ERROR("Failed to parse manifest");
    return false;
  }
  // Member lookups below are defined for objects only.
  if (!root.isObject()) {
    LOG_ERROR("Manifest %s is not a JSON object", LoggedText(path).c_str());
    return false;
  }
  if (!root.isMember("ManifestType")) {
    LOG_ERROR("Manifest does not contain a ManifestType field which is required");
    return false;
  }
  const Json::Value& type = root["ManifestType"];
  // Json::Value::asString throws for arrays and objects, so they are turned away before the
  // conversion.
  if (type.isArray() || type.isObject()) {
    LOG_ERROR("Invalid Manifest type: ManifestType of %s is not a string", LoggedText(path).c_str());
    return false;
  }
  const std::string typeText = type.asString();  // numbers and booleans in their JSON form
  if (typeText != "HandTrackingKeypoints") {
    LOG_ERROR("Invalid Manifest type %s", typeText.c_str());
    return false;
  }
  return ProcessHandTrackingKeypointsManifest(root);
}

// Entries are stored one by one as they are read. When the third of four is malformed the result
// is false, but the first two stay in the map and the fourth is not looked at.
bool HandTrackingManifestProcessor::ProcessHandTrackingKeypointsManifest(const Json::Value& root) {
  if (!root.isObject()) {
    LOG_ERROR("Hand tracking keypoints manifest is not a JSON object");
    return false;
  }
  const Json::Value& entries = root["HandTracking"];
  if (!entries.isArray()) return true;  // no entries

  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    const Json::Value& entry = entries[i];
    if (!entry.isObject()) {
      LOG_ERROR("HandTracking entry %u is not a JSON object", i);
      return false;
    }
    const Json::Value& name = entry["KeyPose"];
    if (!name.isString()) {
      LOG_ERROR("HandTracking entry does not contain a required KeyPose field");
      return false;
    }
    HandTrackingKeyposeDescriptor descriptor;
    descriptor.keypose = name.asString();
    LOG_VERBOSE("Keypose: %s", descriptor.keypose.c_str());

    // A missing or non-array "Keypoints" value ends the whole reading, but an empty array is
    // accepted and gives a keypose without keypoints.
    if (!AddKeypointsToDescriptor(entry["Keypoints"], descriptor.leftKeypoints)) return false;
    descriptor.rightKeypoints = descriptor.leftKeypoints;
    for (HandTrackingKeypointPosition& keypoint : descriptor.rightKeypoints)
      keypoint.position.x = -keypoint.position.x;

    // Locked only for the store, so lookups on other threads do not wait while an entry is parsed.
    std::lock_guard<std::mutex> lock(mutex_);
    descriptors_[descriptor.keypose] = std::move(descriptor);
  }
  return true;
}

// Returns false only when the value is no array. Skipped elements leave no gap in the list, so a
// keypoint is identified by its index field and not by its place.
bool HandTrackingManifestProcessor::AddKeypointsToDescriptor(
    const Json::Value& value, std::vector<HandTrackingKeypointPosition>& list) {
  if (value.isNull()) return false;
  if (!value.isArray()) {
    LOG_ERROR("Expected array");
    return false;
  }
  for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
    const Json::Value& element = value[i];
    if (!element.isObject()) {
      LOG_ERROR("Expected object at element %d", static_cast<int>(i));
      continue;
    }
    int index = 0;
    if (!GetIntField(element["Index"], "Index", index)) continue;
    const Json::Value& position = element["Position"];
    if (!position.isArray()) continue;

    double xyz[3] = {0.0, 0.0, 0.0};
    bool complete = true;
    for (Json::ArrayIndex k = 0; k < 3 && complete; ++k) {
      complete = GetDoubleField(position[k], std::to_string(k), xyz[k]);
    }
    if (!complete) continue;

    // Shifts x by 0.25 and then scales all three axes by 0.1: a Position of [0.75, 0.2, -0.5]
    // becomes (0.05, 0.02, -0.05) for the left hand, and the right hand's copy gets x = -0.05.
    HandTrackingKeypointPosition keypoint;
    keypoint.index = index;
    // The file's units and origin differ from the device's.
    keypoint.position = glm::vec3(static_cast<float>((xyz[0] - 0.25) * 0.1), static_cast<float>(xyz[1] * 0.1),
                                  static_cast<float>(xyz[2] * 0.1));
    list.push_back(keypoint);
  }
  return true;
}

// The copy is made while the lock is held, so the caller can go on using it when a later reading
// replaces the entry.
std::optional<HandTrackingKeyposeDescriptor> HandTrackingManifestProcessor::FindKeyposeDescriptor(
    const std::string& keypose) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = descriptors_.find(keypose);
  if (found == descriptors_.end()) return std::nullopt;
  return found->second;
}

size_t HandTrackingManifestProcessor::GetKeyposeDescriptorCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return descriptors_.size();
}
