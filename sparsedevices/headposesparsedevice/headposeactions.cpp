/*
 * Turns axis and button input into head motion in two ways. Axis actions and rotation buttons
 * fetch the head's dispatcher, work out a move or turn from its current orientation and hand it
 * over in the same call. Move buttons only edit a velocity kept by the peripheral device. Rotation
 * buttons run the Apply of their axis twin, so the axis and sign rules stand in one place.
 */
#include "headposeactions.h"

#include <algorithm>
#include <cmath>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "aperipheraldevice.h"
#include "headposesparsedevice.h"
#include "transformdispatcher.h"

namespace {

const glm::vec3 kWorldX(1.0f, 0.0f, 0.0f);
const glm::vec3 kWorldY(0.0f, 1.0f, 0.0f);
const glm::vec3 kWorldZ(0.0f, 0.0f, 1.0f);

// The head's dispatcher through the calling peripheral device, or empty when
// no head-pose device runs or it has none yet. The device pointer is held
// for the length of the call.
std::shared_ptr<TransformDispatcher> HeadDispatcher(APeripheralDevice& device) {
  std::shared_ptr<HeadposeSparseDevice> headpose = device.GetHeadposeDevice();
  if (!headpose) return nullptr;
  return headpose->GetTransformDispatcher();
}

// A world axis turned by the head's orientation, normalised.
glm::vec3 HeadAxis(const glm::quat& orientation, const glm::vec3& worldAxis) {
  // An orientation that is not of unit length would change the length of the axis, and with it the
  // distance moved or the angle turned.
  return glm::normalize(orientation * worldAxis);
}

// Turns the head by angle radians about a unit axis, on the world side.
void Rotate(TransformDispatcher& dispatcher, const glm::vec3& axis, float angle) {
  // A turn by a about the unit axis n is the quaternion (cos a/2, n sin a/2), w first. For 0.2
  // radians about Y that is w = 0.995 and y = 0.0998.
  const float half = angle * 0.5f;
  const glm::vec3 v = axis * std::sin(half);
  // glm::normalize gives the identity for a quaternion of length 0.
  dispatcher.RotateOrientation(glm::normalize(glm::quat(std::cos(half), v.x, v.y, v.z)));
}

}  // namespace

void ActionMoveHeadpose::Apply(TransformDispatcher& dispatcher, const glm::vec3& axis, float distance,
                               bool absolute) {
  // With the head turned +90 degrees about Y, its own Z axis points along world X, so a distance
  // of 0.5 on Z moves the head 0.5 along world X. In absolute mode it moves along world Z.
  const glm::vec3 direction = absolute ? axis : HeadAxis(dispatcher.GetOrientation(), axis);
  dispatcher.MovePosition(direction * distance);
}

void ActionMoveHeadpose::ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) {
  // The local shared pointer keeps the dispatcher alive through Apply, even if the device clears
  // its slot meanwhile.
  std::shared_ptr<TransformDispatcher> dispatcher = HeadDispatcher(device);
  if (!dispatcher) return;
  Apply(*dispatcher, axis, params.value * params.scale, device.IsHeadposeAbsoluteMovement());
}

void ActionRotateHeadposeX::Apply(TransformDispatcher& dispatcher, float d) {
  Rotate(dispatcher, HeadAxis(dispatcher.GetOrientation(), kWorldX), -d);
}

void ActionRotateHeadposeX::ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) {
  if (std::shared_ptr<TransformDispatcher> dispatcher = HeadDispatcher(device))
    Apply(*dispatcher, params.value * params.scale);
}

void ActionRotateHeadposeY::Apply(TransformDispatcher& dispatcher, float d) {
  // One read serves both the level test and the fallback axis, so they agree even if another
  // thread turns the head in between.
  const glm::quat orientation = dispatcher.GetOrientation();
  // The y of this unit vector is the sine of its tilt, so the 0.01 limit is about 0.57 degrees.
  // Pitching about the head's own X axis leaves it unchanged: a head looking up or down still
  // counts as level.
  const glm::vec3 right = HeadAxis(orientation, kWorldX);
  // A level head turns about the world vertical, a rolled one about its own
  // up axis.
  const bool level = right.y > -0.01f && right.y < 0.01f;
  Rotate(dispatcher, level ? kWorldY : HeadAxis(orientation, kWorldY), -d);
}

void ActionRotateHeadposeY::ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) {
  if (std::shared_ptr<TransformDispatcher> dispatcher = HeadDispatcher(device))
    Apply(*dispatcher, params.value * params.scale);
}

void ActionRotateHeadposeZ::Apply(TransformDispatcher& dispatcher, float d) {
  Rotate(dispatcher, HeadAxis(dispatcher.GetOrientation(), kWorldZ), d);
}

void ActionRotateHeadposeZ::ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) {
  if (std::shared_ptr<TransformDispatcher> dispatcher = HeadDispatcher(device))
    Apply(*dispatcher, params.value * params.scale);
}

template <typename AxisTwin, int Sign>
void ActionRotateHeadposeButton<AxisTwin, Sign>::ExecuteButton(APeripheralDevice& device,
                                                               const PeripheralButtonParams& params) {
  if (!params.pressed) return;
  std::shared_ptr<TransformDispatcher> dispatcher = HeadDispatcher(device);
  if (!dispatcher) return;
  const PeripheralAxisParams axis = params.ToAxisParams(static_cast<float>(Sign));
  AxisTwin::Apply(*dispatcher, axis.value * axis.scale);
}

// The template's body is in this source file, so code elsewhere links against these six instances.
// Another twin or sign needs its own line here.
template struct ActionRotateHeadposeButton<ActionRotateHeadposeX, -1>;
template struct ActionRotateHeadposeButton<ActionRotateHeadposeX, +1>;
template struct ActionRotateHeadposeButton<ActionRotateHeadposeY, -1>;
template struct ActionRotateHeadposeButton<ActionRotateHeadposeY, +1>;
template struct ActionRotateHeadposeButton<ActionRotateHeadposeZ, -1>;
template struct ActionRotateHeadposeButton<ActionRotateHeadposeZ, +1>;

void ActionButtonMoveHeadpose::ExecuteButton(APeripheralDevice& device,
                                             const PeripheralButtonParams& params) {
  glm::vec3 velocity = device.GetHeadposeVelocity();
  if (params.pressed) {
    // With translationStep 1, sensitivity 1 and the default acceleration, top is 0.1 and step
    // 0.015: six calls from rest reach 0.09, and the seventh is clamped to 0.1.
    const float top = params.translationStep * params.sensitivity * 0.1f;
    const float step = device.GetSettingFloat("HeadposeAcceleration", kDefaultHeadposeAcceleration) * top;
    for (int i = 0; i < 3; ++i) {
      // min(max()) rather than std::clamp: a negative sensitivity gives a
      // reversed range, which std::clamp does not allow.
      velocity[i] = std::min(std::max(velocity[i] + step * axis[i], -top), top);
    }
  } else {
    // A component of 1 or -1 gives the factor 0, and 0 gives the factor 1. On axis (-1, 0, 0) the
    // velocity (0.1, 0.05, 0) becomes (0, 0.05, 0).
    for (int i = 0; i < 3; ++i) velocity[i] *= 1.0f - std::fabs(axis[i]);
  }
  device.SetHeadposeVelocity(velocity);
}

void ActionToggleAbsoluteHeadposeMovement::ExecuteButton(APeripheralDevice& device,
                                                         const PeripheralButtonParams& params) {
  // A release arms the latch again. The calls pressed, pressed, released, pressed thus make two
  // requests.
  if (!params.pressed) {
    latched = false;
    return;
  }
  if (latched) return;
  latched = true;
  device.RequestToggleAbsoluteHeadposeMovement();
}
