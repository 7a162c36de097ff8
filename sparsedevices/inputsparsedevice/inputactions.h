#pragma once

#include <cstdint>
#include <glm/vec3.hpp>

#include "peripheralaction.h"

// The input-controller actions. Each looks the input-controller device up
// through the calling peripheral device on every call and does nothing when
// it is not running (the toggle needs no device); the controller is the
// call's controllerId, which the device checks. Only the toggle has state of
// its own (its latch), touched under the calling peripheral device's input
// lock.

// Moves the controller by value x scale along the axis: along its own axes,
// or along the world's with absolute movement on.
struct ActionMoveInputController : PeripheralAxisAction {
  explicit ActionMoveInputController(const glm::vec3& axis) : axis(axis) {}
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  const glm::vec3 axis;
};

// Turns the controller by -(value x scale) radians about the axis.
struct ActionRotateInputController : PeripheralAxisAction {
  explicit ActionRotateInputController(const glm::vec3& axis) : axis(axis) {}
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  const glm::vec3 axis;
};

// One translation step per press or repeat; a release does nothing.
struct ActionButtonMoveInputController : PeripheralButtonAction {
  explicit ActionButtonMoveInputController(const glm::vec3& axis) : axis(axis) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
  const glm::vec3 axis;
};

// One rotation step per press or repeat; a release does nothing.
struct ActionButtonRotateInputController : PeripheralButtonAction {
  explicit ActionButtonRotateInputController(const glm::vec3& axis) : axis(axis) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
  const glm::vec3 axis;
};

// Asks for a reset of the controller's pose on every press or repeat.
struct ActionResetInputControllerTransform : PeripheralButtonAction {
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
};

// Toggles absolute movement once per press-release cycle, at the release.
struct ActionToggleAbsoluteInputControllerMovement : PeripheralButtonAction {
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
  bool latched = false;
};

// Holds a button (Bumper 3 or HomeTap 4) down while pressed.
struct ActionInputControllerButton : PeripheralButtonAction {
  explicit ActionInputControllerButton(int32_t button) : button(button) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
  const int32_t button;
};

// The trigger follows the axis value.
struct ActionInputControllerTrigger : PeripheralAxisAction {
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
};

// The trigger is fully down while pressed.
struct ActionInputControllerTriggerDown : PeripheralButtonAction {
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
};

// Moves one coordinate (touchAxis 0 x, 1 y) of a touch past the dead zone;
// the touch presses with the configured pressure while off the centre.
struct ActionInputControllerTouch : PeripheralAxisAction {
  ActionInputControllerTouch(int32_t touchAxis, int32_t touchIndex)
      : touchAxis(touchAxis), touchIndex(touchIndex) {}
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  const int32_t touchAxis;
  const int32_t touchIndex;
};

// The touch's force follows the axis (-1 none, +1 full).
struct ActionInputControllerTouchPressure : PeripheralAxisAction {
  explicit ActionInputControllerTouchPressure(int32_t touchIndex) : touchIndex(touchIndex) {}
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  const int32_t touchIndex;
};

// The touch presses with full force while the button is held.
struct ActionInputControllerTouchPressureToggle : PeripheralButtonAction {
  explicit ActionInputControllerTouchPressureToggle(int32_t touchIndex) : touchIndex(touchIndex) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
  const int32_t touchIndex;
};

// Starts (or continues, when it is the stored type) a touchpad gesture while
// pressed and ends it at the release.
struct ActionInputControllerGesture : PeripheralButtonAction {
  explicit ActionInputControllerGesture(int32_t gestureType) : gestureType(gestureType) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
  const int32_t gestureType;
};
