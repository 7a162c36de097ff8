// Input handling of the peripheral device: game-controller axes and buttons
// (main thread), keys and the mouse (device thread), scanning and the axis
// tables.
#include <chrono>
#include <cmath>

#include "joyrelay.h"
#include "logger.h"

namespace {

int64_t ScanClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Joyrelay::OnAxisChanged(int32_t axis, float value, float timeFactor) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex);
  std::lock_guard<std::mutex> input(inputMutex);
  const float rest = GetAxisDefaultTilt(axis);
  if (scanning) {
    // |value| - rest, so a trigger resting at -1 counts at once.
    if (std::fabs(value) - rest > 0.75f) lastScannedInput = "Axis-" + std::to_string(axis);
    if (logScannedInputs && lastScannedInput != lastLoggedScannedInput) {
      lastLoggedScannedInput = lastScannedInput;
      LOG_INFO("Last scanned input: %s", lastLoggedScannedInput.c_str());
    }
    return;
  }
  PeripheralAxisParams params;
  std::shared_ptr<PeripheralAction> action =
      actionConfiguration->FindAxisAction(axis, value, timeFactor, rest, params);
  if (action) action->ExecuteAxis(*this, params);
}

void Joyrelay::OnButtonChanged(int32_t button, bool pressed) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex);
  std::lock_guard<std::mutex> input(inputMutex);
  if (scanning) {
    lastScannedInput = "Button-" + std::to_string(button);
    if (logScannedInputs) LOG_INFO("Last scanned input: %s", lastScannedInput.c_str());
    return;
  }
  if (pressed) {
    heldButtons.insert(button);
  } else {
    heldButtons.erase(button);
  }
  PeripheralButtonParams params;
  std::shared_ptr<PeripheralAction> action = actionConfiguration->FindButtonAction(button, pressed, params);
  if (action) {
    action->ExecuteButton(*this, params);
  } else {
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "No button action mapped to InputID %d", button);
  }
}

void Joyrelay::OnKeyInput(const zq::sd::KeyInput& request) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex);
  std::lock_guard<std::mutex> input(inputMutex);
  for (const zq::sd::KeyInputState& state : request.state()) {
    PeripheralButtonParams params;
    std::shared_ptr<PeripheralAction> action = actionConfiguration->FindKeyAction(state, params);
    if (action) {
      action->ExecuteButton(*this, params);
    } else {
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "No keyboard button action mapped to key %d",
                 static_cast<int>(state.key_code()));
    }
  }
}

void Joyrelay::OnMouseButtonInput(const zq::sd::MouseButtonInput& request) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex);
  std::lock_guard<std::mutex> input(inputMutex);
  for (const zq::sd::MouseButtonState& state : request.state()) {
    mouseButtonHeld = state.pressed();
    PeripheralButtonParams params;
    std::shared_ptr<PeripheralAction> action = actionConfiguration->FindMouseButtonAction(state, params);
    if (action) {
      action->ExecuteButton(*this, params);
    } else {
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "No mouse button action mapped to button %d",
                 static_cast<int>(state.button()));
    }
  }
}

void Joyrelay::OnMouseMoveInput(const zq::sd::MouseMoveInput& request) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex);
  std::lock_guard<std::mutex> input(inputMutex);
  if (!mouseButtonHeld) {
    haveLastMousePosition = false;
    return;
  }
  float deltaX = 0.0f;
  float deltaY = 0.0f;
  if (haveLastMousePosition) {
    deltaX = request.pos_x() - lastMouseX;
    deltaY = request.pos_y() - lastMouseY;
  }
  lastMouseX = request.pos_x();
  lastMouseY = request.pos_y();
  haveLastMousePosition = true;

  // A request without modifiers reads as none held (the defaults).
  const zq::sd::KeyModState& modifiers = request.key_mod();
  PeripheralAxisParams params;
  if (auto action = actionConfiguration->FindMouseMoveAction(
          modifiers, PeripheralActionConfiguration::kMouseDeltaX, deltaX, params)) {
    action->ExecuteAxis(*this, params);
  }
  if (auto action = actionConfiguration->FindMouseMoveAction(
          modifiers, PeripheralActionConfiguration::kMouseDeltaY, deltaY, params)) {
    action->ExecuteAxis(*this, params);
  }
}

void Joyrelay::OnMouseScrollInput(const zq::sd::MouseScrollInput& request) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex);
  std::lock_guard<std::mutex> input(inputMutex);
  const zq::sd::KeyModState& modifiers = request.key_mod();
  PeripheralAxisParams params;
  if (auto action = actionConfiguration->FindMouseMoveAction(
          modifiers, PeripheralActionConfiguration::kMouseScrollWheelX, request.delta_x(), params)) {
    action->ExecuteAxis(*this, params);
  }
  if (auto action = actionConfiguration->FindMouseMoveAction(
          modifiers, PeripheralActionConfiguration::kMouseScrollWheelY, request.delta_y(), params)) {
    action->ExecuteAxis(*this, params);
  }
}

void Joyrelay::BeginScanningLocked() {
  scanning = true;
  lastScannedInput.clear();
  scanStartNs = ScanClockNs();
}

void Joyrelay::BeginScanning() {
  std::lock_guard<std::mutex> input(inputMutex);
  BeginScanningLocked();
}

void Joyrelay::BeginScanningAndLog() {
  std::lock_guard<std::mutex> input(inputMutex);
  BeginScanningLocked();
  logScannedInputs = true;
}

void Joyrelay::ClearLastScannedInput() {
  std::lock_guard<std::mutex> input(inputMutex);
  scanning = false;
  lastScannedInput.clear();
}

std::string Joyrelay::GetLastScannedInput() {
  std::lock_guard<std::mutex> input(inputMutex);
  return lastScannedInput;
}

bool Joyrelay::IsScanning() {
  std::lock_guard<std::mutex> input(inputMutex);
  return scanning;
}

bool Joyrelay::ValidAxis(int32_t axis) const {
  if (axis >= 0 && static_cast<size_t>(axis) < axisRestValues.size()) return true;
  LOG_WARNING("Invalid axisID %d specified", axis);
  return false;
}

void Joyrelay::SetAxisCount(int32_t count) {
  const size_t size = count > 0 ? static_cast<size_t>(count) : 0;
  axisRestValues.resize(size, 0.0f);
  axisTilted.resize(size, false);
}

float Joyrelay::GetAxisDefaultTilt(int32_t axis) const {
  return ValidAxis(axis) ? axisRestValues[axis] : 0.0f;
}

void Joyrelay::SetAxisDefaultTilt(int32_t axis, float value) {
  if (ValidAxis(axis)) axisRestValues[axis] = value;
}

bool Joyrelay::GetAxisTilted(int32_t axis) const { return ValidAxis(axis) && axisTilted[axis]; }

void Joyrelay::SetAxisTilted(int32_t axis, bool tilted) {
  if (ValidAxis(axis)) axisTilted[axis] = tilted;
}
