#pragma once

#include <glm/vec3.hpp>

#include "peripheralaction.h"

class TransformDispatcher;

// The actions that move and turn the simulated head. Axis and rotate actions
// change the pose through the head-pose device's transform dispatcher, which
// they look up through the calling peripheral device on every call (nothing
// happens while no head-pose device runs); the button moves change the
// calling peripheral device's head-pose velocity, which that device applies
// on its own tick. Angles are radians.
//
// The static Apply functions hold each action's computation on a dispatcher,
// so the Neg/Pos buttons can run the computation of their axis twin.

// Moves the head along its axis by value x scale: in world axes with
// absolute movement on, else along the head's own version of the axis.
struct ActionMoveHeadpose : PeripheralAxisAction {
  explicit ActionMoveHeadpose(const glm::vec3& axis) : axis(axis) {}
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  static void Apply(TransformDispatcher& dispatcher, const glm::vec3& axis, float distance, bool absolute);

  const glm::vec3 axis;
};

// Pitches the head about its own X axis by -(value x scale).
struct ActionRotateHeadposeX : PeripheralAxisAction {
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  static void Apply(TransformDispatcher& dispatcher, float d);
};

// Turns the head by -(value x scale) about the world vertical while the head
// is level, else about its own up axis.
struct ActionRotateHeadposeY : PeripheralAxisAction {
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  static void Apply(TransformDispatcher& dispatcher, float d);
};

// Rolls the head about its own Z axis by +(value x scale).
struct ActionRotateHeadposeZ : PeripheralAxisAction {
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  static void Apply(TransformDispatcher& dispatcher, float d);
};

// Button twins of the rotations: while pressed, one rotation step per call
// (sign -1 for Neg, +1 for Pos, through the axis twin); releases do nothing.
template <typename AxisTwin, int Sign>
struct ActionRotateHeadposeButton : PeripheralButtonAction {
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
};
using ActionRotateHeadposeXNeg = ActionRotateHeadposeButton<ActionRotateHeadposeX, -1>;
using ActionRotateHeadposeXPos = ActionRotateHeadposeButton<ActionRotateHeadposeX, +1>;
using ActionRotateHeadposeYNeg = ActionRotateHeadposeButton<ActionRotateHeadposeY, -1>;
using ActionRotateHeadposeYPos = ActionRotateHeadposeButton<ActionRotateHeadposeY, +1>;
using ActionRotateHeadposeZNeg = ActionRotateHeadposeButton<ActionRotateHeadposeZ, -1>;
using ActionRotateHeadposeZPos = ActionRotateHeadposeButton<ActionRotateHeadposeZ, +1>;

// Accelerates the calling peripheral device's head-pose velocity along the
// axis while held (one step of "HeadposeAcceleration" x the top speed per
// call, every component clamped to the top speed); a release stops the
// motion along this axis only. Needs no head-pose device.
struct ActionButtonMoveHeadpose : PeripheralButtonAction {
  explicit ActionButtonMoveHeadpose(const glm::vec3& axis) : axis(axis) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;

  const glm::vec3 axis;  // the unit axis, negated for the Neg action
};

// Asks the peripheral device to flip absolute head-pose movement, once per
// press however long it is held.
struct ActionToggleAbsoluteHeadposeMovement : PeripheralButtonAction {
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;

  // Touched only under the calling peripheral device's input lock.
  bool latched = false;
};

// The default of "HeadposeAcceleration" when it is not a number.
inline constexpr float kDefaultHeadposeAcceleration = 0.15f;
