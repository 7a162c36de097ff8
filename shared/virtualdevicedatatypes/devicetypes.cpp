/*
 * Converts sparse device types to and from their text through a single table, so that parsing and
 * naming agree on the spelling of each type.
 */
#include "devicetypes.h"

namespace {

// Indexed by the enumeration's numeric value, so the order must follow SparseDeviceType: entry 7
// is "HandTracking" because HandTracking is 7.
constexpr const char* kTypeNames[] = {
    "Generic",  "Shim",     "VirtualRoomServer", "Audio",     "EyeTracking",      "Gestures", "GraphicsView",
    "HandTracking", "Headpose", "Meshing",     "Peripheral", "Planes",           "Playback", "Raycast",
    "Recorder", "Input",    "LifecycleManager", "Identity",  "ImageTracking",    "PersistentCoordFrame",
    "VirtualRoomPeripheral",
};
constexpr int kTypeCount = sizeof(kTypeNames) / sizeof(kTypeNames[0]);

}  // namespace

SparseDeviceType ParseSparseDeviceType(const std::string& name) {
  for (int value = 0; value < kTypeCount; ++value) {
    if (name == kTypeNames[value]) return static_cast<SparseDeviceType>(value);
  }
  return SparseDeviceType::Generic;
}

const char* GetSparseDeviceTypeName(SparseDeviceType type) {
  int value = static_cast<int>(type);
  return value >= 1 && value < kTypeCount ? kTypeNames[value] : kTypeNames[0];
}
