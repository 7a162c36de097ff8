/*
 * Applies hand actions by reading the current pose or state from the hand-tracking device,
 * changing it and writing it back. The axis and button variants share two helpers and differ only
 * in how they compute the amount.
 */
#include "handtrackingactions.h"

#include <cmath>
#include <glm/gtc/quaternion.hpp>

#include "aperipheraldevice.h"
#include "handtrackingsparsedevice.h"

namespace {

void MoveHandCenter(APeripheralDevice& peripheral, uint8_t hand, const glm::vec3& axis, float amount) {
  std::shared_ptr<HandTrackingSparseDevice> device = peripheral.GetHandTrackingDevice();
  // The shared_ptr keeps the device alive until the write below is done.
  if (!device) return;
  Pose pose = device->GetHandCenter(hand);
  pose.position += amount * axis;
  device->SetHandCenter(hand, pose);
}

// The turn is applied on the hand's own side: orientation x delta.
void RotateHandCenter(APeripheralDevice& peripheral, uint8_t hand, const glm::vec3& axis, float amount) {
  std::shared_ptr<HandTrackingSparseDevice> device = peripheral.GetHandTrackingDevice();
  if (!device) return;
  const glm::vec3 angles = amount * axis;
  const float cx = std::cos(angles.x * 0.5f), sx = std::sin(angles.x * 0.5f);
  const float cy = std::cos(angles.y * 0.5f), sy = std::sin(angles.y * 0.5f);
  const float cz = std::cos(angles.z * 0.5f), sz = std::sin(angles.z * 0.5f);
  // Builds the quaternion from half angles, with the x turn applied first, then y, then z. For
  // angles (0, 0.2, 0) only w = cos 0.1 and y = sin 0.1 are not zero.
  const glm::quat delta(cx * cy * cz + sx * sy * sz,   // w
                        sx * cy * cz - cx * sy * sz,   // x
                        cx * sy * cz + sx * cy * sz,   // y
                        cx * cy * sz - sx * sy * cz);  // z
  Pose pose = device->GetHandCenter(hand);
  pose.rotation = pose.rotation * delta;
  device->SetHandCenter(hand, pose);
}

}  // namespace

void ActionMoveHandCenter::ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) {
  MoveHandCenter(device, hand, axis, params.value * params.scale);
}

void ActionButtonMoveHandCenter::ExecuteButton(APeripheralDevice& device,
                                               const PeripheralButtonParams& params) {
  // A sensitivity of 0.5 gives a step of 0.25. The square drops any sign, so the axis alone sets
  // the direction.
  MoveHandCenter(device, hand, axis, params.sensitivity * params.sensitivity);
}

void ActionRotateHandCenter::ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) {
  RotateHandCenter(device, hand, axis, params.value * params.scale);
}

void ActionButtonRotateHandCenter::ExecuteButton(APeripheralDevice& device,
                                                 const PeripheralButtonParams& params) {
  RotateHandCenter(device, hand, axis, params.sensitivity * params.sensitivity);
}

void ActionHandTracking::ExecuteButton(APeripheralDevice& peripheral, const PeripheralButtonParams& params) {
  std::shared_ptr<HandTrackingSparseDevice> device = peripheral.GetHandTrackingDevice();
  if (!device) return;
  HandTrackingSparseDevice::HandTrackingState state;
  // When the device gives no state for this hand, nothing is written.
  if (!device->GetHandTrackingState(hand, state)) return;
  // Only the keypose is replaced; the other fields go back as they were read.
  state.keypose = params.pressed ? keypose : HandTrackingSparseDevice::kNoHandKeypose;
  device->SetHandTrackingState(hand, state);
}
