#pragma once

#include <cstdint>
#include <glm/vec3.hpp>
#include <memory>
#include <string>
#include <vector>

#include "peripheralactiontype.h"

struct PeripheralAction;
class ConfigurationState;
class HeadposeSparseDevice;
class HandTrackingSparseDevice;
class InputSparseDevice;
class EyeTrackingSparseDevice;

// What a peripheral device offers to the actions bound on it and to its
// binding map. Each peripheral device (one for keyboard and mouse, one per
// game controller) implements it; an action gets the device that received
// the input on every call.
//
// Threads: actions run with the device's input lock held, on the main thread
// (game controllers) or on the device's own thread (keys, mouse, held
// buttons). Calls marked "input lock" are only made with that lock held;
// the others are safe from any thread.
class APeripheralDevice {
 public:
  virtual ~APeripheralDevice() = default;

  // The simulated devices of the process. Empty when that device is not
  // running or has stopped since: an action looks its target up on every call
  // and does nothing when it is gone. The result keeps the device alive for
  // the length of the call only.
  virtual std::shared_ptr<HeadposeSparseDevice> GetHeadposeDevice() const = 0;
  virtual std::shared_ptr<HandTrackingSparseDevice> GetHandTrackingDevice() const = 0;
  virtual std::shared_ptr<InputSparseDevice> GetInputDevice() const = 0;
  virtual std::shared_ptr<EyeTrackingSparseDevice> GetEyeTrackingDevice() const = 0;

  // Absolute-movement switches of the device's bindings (the settings
  // "HeadposeAbsoluteMovement" and "InputControllerAbsoluteMovement").
  virtual bool IsHeadposeAbsoluteMovement() const = 0;
  virtual bool IsInputControllerAbsoluteMovement() const = 0;

  // A setting of the device's configuration as a float (an integer counts);
  // the fallback, with a warning, for any other value. A missing setting is
  // created first, from its property's default when there is one.
  virtual float GetSettingFloat(const std::string& name, float fallback) = 0;

  // Input lock: the head-pose velocity that button moves change and the
  // device applies on its own tick; (0, 0, 0) at first.
  virtual glm::vec3 GetHeadposeVelocity() const = 0;
  virtual void SetHeadposeVelocity(const glm::vec3& velocity) = 0;

  // Input lock: whether a touch pressure is held, per controller (0, 1) and
  // touch (0, 1); false at first. Other numbers read false and are not
  // stored.
  virtual bool IsTouchPressureHeld(int32_t controllerId, int32_t touch) const = 0;
  virtual void SetTouchPressureHeld(int32_t controllerId, int32_t touch, bool held) = 0;

  // Requests that the device flips the matching absolute-movement setting on
  // its own thread at its next tick.
  virtual void RequestToggleAbsoluteHeadposeMovement() = 0;
  virtual void RequestToggleAbsoluteInputControllerMovement() = 0;
  virtual void RequestToggleAbsoluteSceneViewCameraMovement() = 0;

  // For the binding map. A new action of that type from the first simulated
  // device whose factory makes one (head pose, hand tracking, input
  // controller, eye tracking; devices not running are skipped); empty when
  // none does. Factories never call back into the peripheral device.
  virtual std::shared_ptr<PeripheralAction> CreateAction(PeripheralActionType type,
                                                         const std::vector<std::string>& arguments) = 0;

  // For the binding map: the device's own configuration (settings and
  // schema). Used on the thread that owns the configuration only.
  virtual ConfigurationState& GetConfigurationState() = 0;
};
