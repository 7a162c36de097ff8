// Binding lookups: from an incoming input to its action and the parameter
// record the action runs with. Each holds mutex_ for one map search; the
// returned action stays alive for the caller whatever a later rebuild does.
#include <cmath>

#include "peripheralactionconfiguration.h"
#include "peripheralkeynames.h"

// Snaps a value near the rest position to -1, 0 or 1, whichever restValue stands for, not to
// restValue itself. With rest -0.98 and deadzone 0.1, the value -0.95 is 0.03 away and becomes -1.
// The comparison is strict, so a deadzone of 0 lets every value through.
float PeripheralActionConfiguration::ApplyAxisDeadzone(float value, float restValue, float deadzone) {
  if (deadzone > std::fabs(value - restValue)) {
    if (restValue < -0.5f) return -1.0f;
    if (restValue > 0.5f) return 1.0f;
    return 0.0f;
  }
  return value;
}

// Packs the held modifiers into one byte, so that FindModifiedBinding can compare the whole
// combination at once.
uint8_t PeripheralActionConfiguration::ModifierBits(const zq::sd::KeyModState& state) {
  uint8_t bits = 0;
  if (state.mod_shift()) bits |= PeripheralKeyNames::kModifierShift;
  if (state.mod_ctrl()) bits |= PeripheralKeyNames::kModifierCtrl;
  if (state.mod_alt()) bits |= PeripheralKeyNames::kModifierAlt;
  if (state.mod_super()) bits |= PeripheralKeyNames::kModifierSuper;
  return bits;
}

// The result points into the map's list, so callers must keep holding mutex_ for as long as they
// use it.
const ActionBinding* PeripheralActionConfiguration::FindModifiedBinding(
    const std::map<int32_t, BindingList>& bindings, int32_t key, uint8_t modifiers) {
  auto it = bindings.find(key);
  if (it == bindings.end()) return nullptr;
  // An exact match of the whole combination wins wherever it stands in the list, hence two passes.
  // With Shift and Ctrl held, a binding for Shift alone is not taken, but one without modifiers
  // is.
  for (const ActionBinding& binding : it->second) {
    if (binding.modifiers == modifiers) return &binding;
  }
  for (const ActionBinding& binding : it->second) {
    if (binding.modifiers == 0) return &binding;
  }
  return nullptr;
}

std::shared_ptr<PeripheralAction> PeripheralActionConfiguration::FindAxisAction(
    int32_t axis, float value, float timeFactor, float restValue, PeripheralAxisParams& params) {
  // Held until the shared pointer has been copied into the return value, because binding refers
  // into the map.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = axisBindings_.find(axis);
  if (it == axisBindings_.end()) return nullptr;
  const ActionBinding& binding = it->second;
  params.value = ApplyAxisDeadzone(value, restValue, binding.deadzone);
  params.sensitivity = binding.sensitivity;
  // The scale is handed over beside the value, not multiplied into it: time factor 0.5, binding
  // sensitivity 2 and global sensitivity 1.5 give 1.5.
  params.scale = timeFactor * binding.sensitivity * globalAxisSensitivity_;
  params.deadZone = binding.deadzone;
  params.controllerId = binding.controllerId;
  return binding.action;
}

std::shared_ptr<PeripheralAction> PeripheralActionConfiguration::FindButtonAction(
    int32_t button, bool pressed, PeripheralButtonParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = buttonBindings_.find(button);
  if (it == buttonBindings_.end()) return nullptr;
  const ActionBinding& binding = it->second;
  params.pressed = pressed;
  params.sensitivity = keySensitivity_ * binding.sensitivity;
  // A button press translates by a twentieth of the maximum: a maximum of 1 gives 0.05 here but 1
  // for a key. Rotation uses the full value in both.
  params.translationStep = maxTranslation_ / 20.0f;
  params.rotationStep = maxRotation_;
  params.controllerId = binding.controllerId;
  return binding.action;
}

std::shared_ptr<PeripheralAction> PeripheralActionConfiguration::FindKeyAction(
    const zq::sd::KeyInputState& key, PeripheralButtonParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ActionBinding* binding =
      FindModifiedBinding(keyBindings_, key.key_code(), ModifierBits(key.key_mod()));
  // A binding without an action counts as unbound. The test precedes the writes, so params stays
  // untouched when null is returned.
  if (binding == nullptr || !binding->action) return nullptr;
  params.pressed = key.pressed();
  params.sensitivity = binding->sensitivity * keySensitivity_;
  params.translationStep = maxTranslation_;  // keys step by the whole value
  params.rotationStep = maxRotation_;
  params.controllerId = binding->controllerId;
  return binding->action;
}

std::shared_ptr<PeripheralAction> PeripheralActionConfiguration::FindMouseButtonAction(
    const zq::sd::MouseButtonState& button, PeripheralButtonParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Mouse buttons follow the same modifier rule as keys, falling back to the binding without
  // modifiers.
  const ActionBinding* binding =
      FindModifiedBinding(mouseButtonBindings_, button.button(), ModifierBits(button.key_mod()));
  if (binding == nullptr || !binding->action) return nullptr;
  params.pressed = button.pressed();
  params.sensitivity = binding->sensitivity;  // no key sensitivity for mouse buttons
  params.translationStep = maxTranslation_ / 20.0f;
  params.rotationStep = maxRotation_;
  params.controllerId = binding->controllerId;
  return binding->action;
}

std::shared_ptr<PeripheralAction> PeripheralActionConfiguration::FindMouseMoveAction(
    const zq::sd::KeyModState& modifiers, int32_t axis, float value, PeripheralAxisParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ActionBinding* binding = FindModifiedBinding(mouseMoveBindings_, axis, ModifierBits(modifiers));
  if (binding == nullptr || !binding->action) return nullptr;
  // The deadzone is measured from 0, as there is no rest value here: with deadzone 2, a move of
  // 1.5 becomes 0 and a move of 2 passes unchanged. The action is returned even for a zeroed move.
  if (binding->deadzone > std::fabs(value) && value != 0.0f) value = 0.0f;
  auto sensitivity = mouseAxisSensitivities_.find(axis);
  // An axis without a sensitivity of its own counts as 1, which leaves the product below
  // unchanged.
  const float axisSensitivity = sensitivity == mouseAxisSensitivities_.end() ? 1.0f : sensitivity->second;
  params.value = value;
  // Unlike FindAxisAction, no time factor enters the scale.
  params.scale = binding->sensitivity * axisSensitivity * globalAxisSensitivity_;
  params.controllerId = binding->controllerId;
  return binding->action;
}
