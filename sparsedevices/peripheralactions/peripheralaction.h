#pragma once

#include <cstdint>

class APeripheralDevice;

// What an axis-driven action runs with. The peripheral device fills it from
// the binding and its tuning settings; the action only reads it.
struct PeripheralAxisParams {
  float value = 0.0f;        // input value, dead zone applied
  float sensitivity = 1.0f;  // the binding's sensitivity (joystick axes)
  float scale = 1.0f;        // factor the action applies to value
  float deadZone = 0.2f;     // the binding's dead zone (joystick axes)
  int32_t controllerId = 0;  // controller number the bound action names
};

// What a button-driven action runs with.
struct PeripheralButtonParams {
  bool pressed = false;  // down or held; false on release
  float sensitivity = 1.0f;
  float translationStep = 1.0f;  // pose units
  float rotationStep = 1.0f;     // radians
  int32_t controllerId = 0;

  // A rotation step as an axis record, so a button can run its axis twin:
  // value = rotationStep, scale = sign x sensitivity.
  PeripheralAxisParams ToAxisParams(float sign) const;
  // A translation step as an axis record: value = translationStep,
  // scale = sensitivity.
  PeripheralAxisParams ToTranslationAxisParams() const;
};

// Base of every bindable action. Actions are shared between the binding maps
// of one peripheral device and run with that device's input lock held, on
// the main thread (game controllers) or the device's own thread (keys, mouse,
// held buttons); whatever they change on another device must be safe to
// change from any thread.
struct PeripheralAction {
  enum InputKind : int32_t { kButtonInput = 0, kAxisInput = 1, kNoInput = 2 };

  PeripheralAction() = default;
  virtual ~PeripheralAction() = default;
  PeripheralAction(const PeripheralAction&) = delete;
  PeripheralAction& operator=(const PeripheralAction&) = delete;

  virtual void ExecuteButton(APeripheralDevice& /*device*/, const PeripheralButtonParams& /*params*/) {}
  virtual void ExecuteAxis(APeripheralDevice& /*device*/, const PeripheralAxisParams& /*params*/) {}

  // Which inputs may drive the action; fixed at construction.
  const int32_t inputKind = kNoInput;

 protected:
  explicit PeripheralAction(int32_t kind) : inputKind(kind) {}
};

// Driven by game-controller buttons, keys and mouse buttons.
struct PeripheralButtonAction : PeripheralAction {
  PeripheralButtonAction() : PeripheralAction(kButtonInput) {}
  void ExecuteAxis(APeripheralDevice& /*device*/, const PeripheralAxisParams& /*params*/) final {}
};

// Driven by joystick axes, mouse movement and scroll wheels.
struct PeripheralAxisAction : PeripheralAction {
  PeripheralAxisAction() : PeripheralAction(kAxisInput) {}
  void ExecuteButton(APeripheralDevice& /*device*/, const PeripheralButtonParams& /*params*/) final {}
};
