/*
 * Carries out the controller actions by translating axis values and button states into calls on
 * the input device or on a controller's transform dispatcher. Moves and turns go straight to the
 * dispatcher, while buttons, trigger, touches and gestures go through the device. The touch
 * actions share a held flag kept by the peripheral device: the pressure actions set it, and the
 * touch movement action reads it to decide whether it may change the force. Device and dispatcher
 * are held by shared pointers during a call, so they cannot be destroyed halfway through it.
 */
#include "inputactions.h"

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <string>

#include "aperipheraldevice.h"
#include "inputsparsedevice.h"
#include "transformdispatcher.h"

namespace {

// A negative id wraps to a large number, -1 to 4294967295, and so reaches the device as an index
// far above the real controllers.
uint32_t ControllerOf(int32_t controllerId) { return static_cast<uint32_t>(controllerId); }

// Guards the held flags of the peripheral device, which are addressed with the signed values; two
// controllers with two touches each are accepted.
bool ValidTouchSlot(int32_t controllerId, int32_t touch) {
  return controllerId >= 0 && controllerId < 2 && touch >= 0 && touch < 2;
}

void MoveController(APeripheralDevice& peripheral, const glm::vec3& axis,
                    const PeripheralAxisParams& params) {
  std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice();
  if (!device) return;
  std::shared_ptr<TransformDispatcher> dispatcher =
      device->GetTransformDispatcher(ControllerOf(params.controllerId));
  if (!dispatcher) return;
  // With scale 0.5, value 0.2 and axis (1, 0, 0) the step is (0.1, 0, 0). For a controller turned
  // by +90 degrees about y, relative movement makes that (0, 0, -0.1).
  glm::vec3 delta = (params.scale * params.value) * axis;
  // Along the controller's own axes unless movement is absolute.
  if (!peripheral.IsInputControllerAbsoluteMovement()) delta = dispatcher->GetOrientation() * delta;
  dispatcher->MovePosition(delta);
}

void RotateController(APeripheralDevice& peripheral, const glm::vec3& axis,
                      const PeripheralAxisParams& params) {
  std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice();
  if (!device) return;
  std::shared_ptr<TransformDispatcher> dispatcher =
      device->GetTransformDispatcher(ControllerOf(params.controllerId));
  if (!dispatcher) return;
  // The minus sign makes a positive value turn clockwise when seen from the tip of the axis: value
  // 1 with scale 0.1 about (0, 1, 0) is a yaw of -0.1 radians.
  const float angle = -(params.scale * params.value);
  dispatcher->RotateOrientation(glm::quat(angle * axis));  // Euler angles: x pitch, y yaw, z roll
}

}  // namespace

void ActionMoveInputController::ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) {
  MoveController(device, axis, params);
}

void ActionRotateInputController::ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) {
  RotateController(device, axis, params);
}

void ActionButtonMoveInputController::ExecuteButton(APeripheralDevice& device,
                                                    const PeripheralButtonParams& params) {
  // The button state is converted to axis parameters so that a press runs through the same code as
  // an axis movement.
  if (params.pressed) MoveController(device, axis, params.ToTranslationAxisParams());
}

void ActionButtonRotateInputController::ExecuteButton(APeripheralDevice& device,
                                                      const PeripheralButtonParams& params) {
  if (params.pressed) RotateController(device, axis, params.ToAxisParams(1.0f));
}

void ActionResetInputControllerTransform::ExecuteButton(APeripheralDevice& peripheral,
                                                        const PeripheralButtonParams& params) {
  if (!params.pressed) return;
  if (std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice()) {
    device->ResetInputController(ControllerOf(params.controllerId));
  }
}

void ActionToggleAbsoluteInputControllerMovement::ExecuteButton(APeripheralDevice& peripheral,
                                                                const PeripheralButtonParams& params) {
  if (params.pressed) {
    // A press, repeated or not, only rearms the latch. The release that follows toggles and closes
    // it, so further releases without a press in between have no effect.
    latched = false;
  } else if (!latched) {
    latched = true;
    peripheral.RequestToggleAbsoluteInputControllerMovement();
  }
}

void ActionInputControllerButton::ExecuteButton(APeripheralDevice& peripheral,
                                                const PeripheralButtonParams& params) {
  std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice();
  if (!device) return;
  const auto value = static_cast<zq::sd::ZQInputControllerButton>(button);
  // Repeated presses are passed on as they come; nothing here remembers whether the button is
  // already down.
  if (params.pressed) {
    device->PressButton(ControllerOf(params.controllerId), value);
  } else {
    device->ReleaseButton(ControllerOf(params.controllerId), value);
  }
}

void ActionInputControllerTrigger::ExecuteAxis(APeripheralDevice& peripheral,
                                               const PeripheralAxisParams& params) {
  if (std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice()) {
    // The raw value is used; scale, dead zone and sensitivity play no part here.
    device->SetInputControllerTrigger(ControllerOf(params.controllerId), params.value);
  }
}

void ActionInputControllerTriggerDown::ExecuteButton(APeripheralDevice& peripheral,
                                                     const PeripheralButtonParams& params) {
  if (std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice()) {
    device->SetInputControllerTrigger(ControllerOf(params.controllerId), params.pressed ? 1.0f : 0.0f);
  }
}

void ActionInputControllerTouch::ExecuteAxis(APeripheralDevice& peripheral,
                                             const PeripheralAxisParams& params) {
  std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice();
  if (!device) return;
  const uint32_t controller = ControllerOf(params.controllerId);
  // The current touch is read first because this action replaces just one coordinate. That lets an
  // x action and a y action on the same touch index combine into one position.
  glm::vec3 touch = device->GetInputControllerTouch(controller, static_cast<uint32_t>(touchIndex));

  // The dead zone maps to 0, the rest of the range onto (0, 1] in magnitude.
  const float v = params.value;
  const float z = params.deadZone;
  float amount = 0.0f;
  // With a dead zone of 0.2, a value of 0.6 gives 0.4 / 0.8 = 0.5 and -0.6 gives -0.5. Subtracting
  // the zone makes the output start at 0 at its edge instead of jumping. A dead zone of 1 causes
  // no division by zero for values within [-1, 1], since neither branch is taken.
  if (v > z) {
    amount = (v - z) / (1.0f - z);
  } else if (v < -z) {
    amount = (v + z) / (1.0f - z);
  }
  // Applied after the rescaling and not clamped here, so a sensitivity above 1 can push the
  // coordinate beyond 1.
  amount *= params.sensitivity;
  if (touchAxis == 0) {
    touch.x = amount;
  } else if (touchAxis == 1) {
    touch.y = amount;
  }

  // While a pressure action holds the touch, its force stays as it was read above. Otherwise the
  // force follows from the position. An invalid slot counts as not held, and the flags are not
  // consulted for it.
  if (!(ValidTouchSlot(params.controllerId, touchIndex) &&
        peripheral.IsTouchPressureHeld(params.controllerId, touchIndex))) {
    // An exact comparison is enough because the dead zone yields exactly 0. Both coordinates must
    // be at rest, so letting go of one axis does not lift a touch that the other still holds off
    // centre.
    if (touch.x == 0.0f && touch.y == 0.0f) {
      touch.z = 0.0f;
    } else {
      touch.z = peripheral.GetSettingFloat("TouchPressure" + std::to_string(params.controllerId), 1.0f);
    }
  }
  device->MoveTouch(controller, static_cast<uint32_t>(touchIndex), touch.x, touch.y, touch.z);
}

void ActionInputControllerTouchPressure::ExecuteAxis(APeripheralDevice& peripheral,
                                                     const PeripheralAxisParams& params) {
  std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice();
  if (!device) return;
  const uint32_t controller = ControllerOf(params.controllerId);
  const glm::vec3 touch = device->GetInputControllerTouch(controller, static_cast<uint32_t>(touchIndex));
  // The sign of scale (also of a zero) carried onto the force.
  const float force = (params.value + 1.0f) * 0.5f * std::copysign(1.0f, params.scale);
  device->MoveTouch(controller, static_cast<uint32_t>(touchIndex), touch.x, touch.y, force);
  if (ValidTouchSlot(params.controllerId, touchIndex)) {
    peripheral.SetTouchPressureHeld(params.controllerId, touchIndex, !(force == 0.0f));  // a NaN holds
  }
}

void ActionInputControllerTouchPressureToggle::ExecuteButton(APeripheralDevice& peripheral,
                                                             const PeripheralButtonParams& params) {
  std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice();
  if (!device) return;
  const uint32_t controller = ControllerOf(params.controllerId);
  const glm::vec3 touch = device->GetInputControllerTouch(controller, static_cast<uint32_t>(touchIndex));
  device->MoveTouch(controller, static_cast<uint32_t>(touchIndex), touch.x, touch.y,
                    params.pressed ? 1.0f : 0.0f);
  // The release clears the flag, which hands control of the force back to the touch movement
  // action.
  if (ValidTouchSlot(params.controllerId, touchIndex)) {
    peripheral.SetTouchPressureHeld(params.controllerId, touchIndex, params.pressed);
  }
}

void ActionInputControllerGesture::ExecuteButton(APeripheralDevice& peripheral,
                                                 const PeripheralButtonParams& params) {
  std::shared_ptr<InputSparseDevice> device = peripheral.GetInputDevice();
  if (!device) return;
  const uint32_t controller = ControllerOf(params.controllerId);
  InputSparseDevice::TouchpadGestureData gesture;
  // Only the type is filled in; the other fields keep what the default construction gives them.
  gesture.type = gestureType;
  if (!params.pressed) {
    device->EndTouchpadGesture(controller, gesture);
  } else if (device->GetInputControllerActiveTouchpadGestureType(controller) == gestureType) {
    device->ContinueTouchpadGesture(controller, gesture);
  } else {
    device->StartTouchpadGesture(controller, gesture);
  }
}
