#pragma once

#include <cstdint>
#include <string>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

// A rotation followed by a position: seven floats, the same layout as the
// device platform's pose record.
struct Pose {
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // identity (w first in the constructor)
  glm::vec3 position{0.0f, 0.0f, 0.0f};
};

// Identifier of a coordinate frame: two 64-bit words, word 0 first.
struct CoordinateFrameId {
  uint64_t words[2] = {0, 0};

  bool operator==(const CoordinateFrameId& other) const = default;
};

// The kinds of sparse devices; the names are the texts of manifests and
// protocol messages. Generic also stands for every unknown name.
enum class SparseDeviceType : int32_t {
  Generic = 0,
  Shim = 1,
  VirtualRoomServer = 2,
  Audio = 3,
  EyeTracking = 4,
  Gestures = 5,
  GraphicsView = 6,
  HandTracking = 7,
  Headpose = 8,
  Meshing = 9,
  Peripheral = 10,
  Planes = 11,
  Playback = 12,
  Raycast = 13,
  Recorder = 14,
  Input = 15,
  LifecycleManager = 16,
  Identity = 17,
  ImageTracking = 18,
  PersistentCoordFrame = 19,
  VirtualRoomPeripheral = 20,
};

// Exact, case-sensitive; Generic for any other text.
SparseDeviceType ParseSparseDeviceType(const std::string& name);
// "Generic" for any value outside 1..20.
const char* GetSparseDeviceTypeName(SparseDeviceType type);

// The identity of one device.
struct SparseDeviceInfo {
  std::string name = "unknown device";
  SparseDeviceType type = SparseDeviceType::Generic;
  std::string label;  // display name
  uint32_t applicationId = 0;
  uint32_t shimApplicationId = 0;

  // Name and the two ids; type and label take no part.
  bool operator==(const SparseDeviceInfo& other) const {
    return name == other.name && applicationId == other.applicationId &&
           shimApplicationId == other.shimApplicationId;
  }
  bool operator!=(const SparseDeviceInfo& other) const { return !(*this == other); }
};
