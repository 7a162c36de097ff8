#pragma once

#include <cstdint>
#include <glm/vec3.hpp>

#include "peripheralaction.h"

// The actions that drive the simulated eyes. Each looks the eye-tracking
// device up through the calling peripheral device on every call and does
// nothing while none runs (or it has no fixation dispatcher yet).

// Moves the eye fixation by value x scale along the axis.
struct ActionMoveEyeFixation : PeripheralAxisAction {
  explicit ActionMoveEyeFixation(const glm::vec3& axis) : axis(axis) {}
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;

  const glm::vec3 axis;
};

// While pressed, moves the eye fixation one step (sensitivity x
// translationStep) along the axis per call; a release does nothing.
struct ActionButtonMoveEyeFixation : PeripheralButtonAction {
  explicit ActionButtonMoveEyeFixation(const glm::vec3& axis) : axis(axis) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;

  const glm::vec3 axis;  // the unit axis, negated for the Neg action
};

// A press puts the eye fixation back at the origin (its orientation stays).
struct ActionResetEyeFixation : PeripheralButtonAction {
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
};

// Closes one eye from the press to the release.
struct ActionBlinkEye : PeripheralButtonAction {
  explicit ActionBlinkEye(int32_t eye) : eye(eye) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;

  const int32_t eye;  // 0 left, 1 right
};
