// Input handling of the peripheral device: game-controller axes and buttons
// (main thread), keys and the mouse (device thread), scanning and the axis
// tables.
#include <chrono>
#include <cmath>

#include "joyrelay.h"
#include "logger.h"

namespace {

// The steady clock never jumps when the system time is changed, so a scan's length can be measured
// by subtracting two readings.
int64_t ScanClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// While scanning, the change is recorded and no action runs. Otherwise the binding lookup fills
// the parameters and the action runs with both locks held, so it must not take the input lock
// again. An axis without a binding is ignored silently.
void Joyrelay::OnAxisChanged(int32_t axis, float value, float timeFactor) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex_);
  std::lock_guard<std::mutex> input(inputMutex_);
  const float rest = GetAxisDefaultTilt(axis);
  // For an axis resting at 0 the stick must pass 0.75 in either direction: 0.8 and -0.8 are
  // recorded, 0.5 leaves the last input as it was.
  if (scanning_) {
    // |value| - rest, so a trigger resting at -1 counts at once.
    if (std::fabs(value) - rest > 0.75f) lastScannedInput_ = "Axis-" + std::to_string(axis);
    // An axis reports many changes during one movement, so a name is logged only when it differs
    // from the last one logged.
    if (logScannedInputs_ && lastScannedInput_ != lastLoggedScannedInput_) {
      lastLoggedScannedInput_ = lastScannedInput_;
      LOG_INFO("Last scanned input: %s", lastLoggedScannedInput_.c_str());
    }
    return;
  }
  PeripheralAxisParams params;
  std::shared_ptr<PeripheralAction> action =
      actionConfiguration_->FindAxisAction(axis, value, timeFactor, rest, params);
  if (action) action->ExecuteAxis(*this, params);
}

void Joyrelay::OnButtonChanged(int32_t button, bool pressed) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex_);
  std::lock_guard<std::mutex> input(inputMutex_);
  if (scanning_) {
    // Both press and release arrive here, and either one records the button.
    lastScannedInput_ = "Button-" + std::to_string(button);
    if (logScannedInputs_) LOG_INFO("Last scanned input: %s", lastScannedInput_.c_str());
    return;
  }
  // Kept whether or not the button has a binding, since the tick repeats held buttons from this
  // set. A second press or a release without a press changes nothing.
  if (pressed) {
    heldButtons_.insert(button);
  } else {
    heldButtons_.erase(button);
  }
  PeripheralButtonParams params;
  std::shared_ptr<PeripheralAction> action = actionConfiguration_->FindButtonAction(button, pressed, params);
  if (action) {
    action->ExecuteButton(*this, params);
  } else {
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "No button action mapped to InputID %d", button);
  }
}

// One request may carry several key states. They run in the order given, and a key without a
// binding is logged without stopping the ones after it.
void Joyrelay::OnKeyInput(const zq::sd::KeyInput& request) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex_);
  std::lock_guard<std::mutex> input(inputMutex_);
  for (const zq::sd::KeyInputState& state : request.state()) {
    PeripheralButtonParams params;
    std::shared_ptr<PeripheralAction> action = actionConfiguration_->FindKeyAction(state, params);
    if (action) {
      action->ExecuteButton(*this, params);
    } else {
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "No keyboard button action mapped to key %d",
                 static_cast<int>(state.key_code()));
    }
  }
}

void Joyrelay::OnMouseButtonInput(const zq::sd::MouseButtonInput& request) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex_);
  std::lock_guard<std::mutex> input(inputMutex_);
  for (const zq::sd::MouseButtonState& state : request.state()) {
    // OnMouseMoveInput reads this flag: movement runs actions only while it is set.
    mouseButtonHeld_ = state.pressed();
    PeripheralButtonParams params;
    std::shared_ptr<PeripheralAction> action = actionConfiguration_->FindMouseButtonAction(state, params);
    if (action) {
      action->ExecuteButton(*this, params);
    } else {
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "No mouse button action mapped to button %d",
                 static_cast<int>(state.button()));
    }
  }
}

// Turns absolute positions into movement since the previous request while a button is held.
// Horizontal and vertical movement are looked up separately, so a diagonal drag can run two
// actions.
void Joyrelay::OnMouseMoveInput(const zq::sd::MouseMoveInput& request) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex_);
  std::lock_guard<std::mutex> input(inputMutex_);
  if (!mouseButtonHeld_) {
    // Forgets the position between drags; otherwise the next one would begin with a jump from
    // where the last one ended.
    haveLastMousePosition_ = false;
    return;
  }
  float deltaX = 0.0f;
  float deltaY = 0.0f;
  // The first move of a drag only sets the starting point. With moves to (100, 50) and then (104,
  // 47), the deltas are 0 and 0, then 4 and -3.
  if (haveLastMousePosition_) {
    deltaX = request.pos_x() - lastMouseX_;
    deltaY = request.pos_y() - lastMouseY_;
  }
  lastMouseX_ = request.pos_x();
  lastMouseY_ = request.pos_y();
  haveLastMousePosition_ = true;

  // A request without modifiers reads as none held (the defaults).
  const zq::sd::KeyModState& modifiers = request.key_mod();
  PeripheralAxisParams params;
  if (auto action = actionConfiguration_->FindMouseMoveAction(
          modifiers, PeripheralActionConfiguration::kMouseDeltaX, deltaX, params)) {
    action->ExecuteAxis(*this, params);
  }
  if (auto action = actionConfiguration_->FindMouseMoveAction(
          modifiers, PeripheralActionConfiguration::kMouseDeltaY, deltaY, params)) {
    action->ExecuteAxis(*this, params);
  }
}

// The wheel shares the lookup used for movement, but its deltas arrive ready-made, so no position
// is kept and no button need be held.
void Joyrelay::OnMouseScrollInput(const zq::sd::MouseScrollInput& request) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex_);
  std::lock_guard<std::mutex> input(inputMutex_);
  const zq::sd::KeyModState& modifiers = request.key_mod();
  PeripheralAxisParams params;
  if (auto action = actionConfiguration_->FindMouseMoveAction(
          modifiers, PeripheralActionConfiguration::kMouseScrollWheelX, request.delta_x(), params)) {
    action->ExecuteAxis(*this, params);
  }
  if (auto action = actionConfiguration_->FindMouseMoveAction(
          modifiers, PeripheralActionConfiguration::kMouseScrollWheelY, request.delta_y(), params)) {
    action->ExecuteAxis(*this, params);
  }
}

// The caller must hold inputMutex_, which is not recursive. Calling this during a scan restarts
// it: the recorded input is dropped and the time-out counts from now.
void Joyrelay::BeginScanningLocked() {
  scanning_ = true;
  lastScannedInput_.clear();
  scanStartNs_ = ScanClockNs();
}

void Joyrelay::BeginScanning() {
  std::lock_guard<std::mutex> input(inputMutex_);
  BeginScanningLocked();
}

void Joyrelay::BeginScanningAndLog() {
  std::lock_guard<std::mutex> input(inputMutex_);
  BeginScanningLocked();
  logScannedInputs_ = true;
}

// Also ends the scan, so inputs run their actions again from the next change on.
void Joyrelay::ClearLastScannedInput() {
  std::lock_guard<std::mutex> input(inputMutex_);
  scanning_ = false;
  lastScannedInput_.clear();
}

std::string Joyrelay::GetLastScannedInput() {
  std::lock_guard<std::mutex> input(inputMutex_);
  return lastScannedInput_;
}

bool Joyrelay::IsScanning() {
  std::lock_guard<std::mutex> input(inputMutex_);
  return scanning_;
}

// Guards each access to the axis tables. Until SetAxisCount is called the tables are empty and no
// axis is valid.
bool Joyrelay::ValidAxis(int32_t axis) const {
  if (axis >= 0 && static_cast<size_t>(axis) < axisRestValues_.size()) return true;
  LOG_WARNING("Invalid axisID %d specified", axis);
  return false;
}

void Joyrelay::SetAxisCount(int32_t count) {
  // A negative count becomes 0; cast directly, -1 would turn into an enormous size.
  const size_t size = count > 0 ? static_cast<size_t>(count) : 0;
  // Resizing keeps the values of axes that remain: going from 2 to 4 leaves axes 0 and 1 alone and
  // adds 2 and 3 at rest value 0, not tilted.
  axisRestValues_.resize(size, 0.0f);
  axisTilted_.resize(size, false);
}

// An axis outside the table reads as resting at 0, after a logged warning.
float Joyrelay::GetAxisDefaultTilt(int32_t axis) const {
  return ValidAxis(axis) ? axisRestValues_[axis] : 0.0f;
}

void Joyrelay::SetAxisDefaultTilt(int32_t axis, float value) {
  if (ValidAxis(axis)) axisRestValues_[axis] = value;
}

// The range check comes first and short-circuits, so an invalid axis reads as not tilted without
// indexing the table.
bool Joyrelay::GetAxisTilted(int32_t axis) const { return ValidAxis(axis) && axisTilted_[axis]; }

void Joyrelay::SetAxisTilted(int32_t axis, bool tilted) {
  if (ValidAxis(axis)) axisTilted_[axis] = tilted;
}
