#pragma once

#include <cstdint>
#include <glm/vec3.hpp>

#include "peripheralaction.h"

// The hand actions. Each looks the hand-tracking device up through the
// calling peripheral device on every call and does nothing when it is not
// running; it changes the device only through its hand operations. Fixed
// fields only: any thread may run them.

// Moves a hand centre by value x scale along the axis.
struct ActionMoveHandCenter : PeripheralAxisAction {
  ActionMoveHandCenter(const glm::vec3& axis, uint8_t hand) : axis(axis), hand(hand) {}
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  const glm::vec3 axis;
  const uint8_t hand;
};

// Moves a hand centre by sensitivity squared along the axis on every call
// (press, repeat and release alike).
struct ActionButtonMoveHandCenter : PeripheralButtonAction {
  ActionButtonMoveHandCenter(const glm::vec3& axis, uint8_t hand) : axis(axis), hand(hand) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
  const glm::vec3 axis;
  const uint8_t hand;
};

// Turns a hand centre about its own axes by value x scale radians.
struct ActionRotateHandCenter : PeripheralAxisAction {
  ActionRotateHandCenter(const glm::vec3& axis, uint8_t hand) : axis(axis), hand(hand) {}
  void ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) override;
  const glm::vec3 axis;
  const uint8_t hand;
};

// Turns a hand centre by sensitivity squared radians on every call.
struct ActionButtonRotateHandCenter : PeripheralButtonAction {
  ActionButtonRotateHandCenter(const glm::vec3& axis, uint8_t hand) : axis(axis), hand(hand) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
  const glm::vec3 axis;
  const uint8_t hand;
};

// Shows the keypose with the hand while pressed; NoHand on release.
struct ActionHandTracking : PeripheralButtonAction {
  ActionHandTracking(int32_t keypose, uint8_t hand) : keypose(keypose), hand(hand) {}
  void ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) override;
  const int32_t keypose;
  const uint8_t hand;
};
