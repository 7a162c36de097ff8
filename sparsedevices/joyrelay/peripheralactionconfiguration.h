#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KeyMouseInput.pb.h"
#include "aperipheraldevice.h"
#include "configurationstate.h"
#include "manifestprocessor.h"
#include "peripheralaction.h"
#include "peripherals.pb.h"

// One input bound to one action.
struct ActionBinding {
  std::shared_ptr<PeripheralAction> action;
  float sensitivity = 1.0f;
  float deadzone = 0.2f;
  int32_t controllerId = 0;  // from the action name's "-c" suffix
  uint8_t modifiers = 0;     // keys and mouse inputs only
};

// The bindings of one peripheral device: which input drives which action,
// rebuilt from the device's "Action-" settings, and the lookups that turn an
// incoming input into its action and parameter record.
//
// Threads: the binding maps and tuning values are guarded by mutex_, taken
// for the whole of one rebuild or one lookup or mapping check. The lookups
// run on the main thread (game controllers) and on the device's own thread
// (keys, mouse, held buttons); rebuilds on the device's thread or the main
// thread. Callers also hold the device's input lock, which comes first.
// The input-name sets are filled by Init before the device starts and only
// read afterwards. The values copied from settings are atomic: actions read
// them from any thread.
class PeripheralActionConfiguration {
 public:
  using MappingResult = zq::sd::IsValidPeripheralActionMapping_Result;

  // Mouse axis numbers; 0 is none.
  static constexpr int32_t kMouseDeltaX = 1;
  static constexpr int32_t kMouseDeltaY = 2;
  static constexpr int32_t kMouseScrollWheelX = 3;
  static constexpr int32_t kMouseScrollWheelY = 4;

  // The device lends itself for the configuration's life.
  explicit PeripheralActionConfiguration(APeripheralDevice& device);
  PeripheralActionConfiguration(const PeripheralActionConfiguration&) = delete;
  PeripheralActionConfiguration& operator=(const PeripheralActionConfiguration&) = delete;

  // ---- Set-up, before the device starts ----

  // Once, on the device's manifest entry before the device installs it:
  // the input names, the "Action-" properties and the setting callbacks.
  // Always true.
  bool Init(ManifestProcessor::ManifestData& entry);

  // Fills the known and device input names for the entry's device.
  void DefineInputNames(const ManifestProcessor::ManifestData& entry) { DefineInputNames(entry.deviceName); }
  void DefineInputNames(const std::string& deviceName);
  // Declares one "Action-" property per action-table entry in the entry's
  // schema.
  void DefineActionProperties(ManifestProcessor::ManifestData& entry) {
    DefineActionProperties(entry.deviceName, entry.configurationState);
  }
  void DefineActionProperties(const std::string& deviceName, ConfigurationState& schema);
  // Watches the eight settings that the configuration copies. The callbacks
  // travel with copies of the state, so register them on the state that the
  // device will install; they read the device's own state.
  void RegisterSettingCallbacks(ConfigurationState& state);

  // ---- Bindings ----

  // Rebuilds every binding map from the device's "Action-" settings and
  // reads the tuning settings.
  void MapActions();
  // A new action for an action-table name, or null (logged).
  std::shared_ptr<PeripheralAction> CreateAction(const std::string& actionName);
  // Whether binding the input to the action would be accepted.
  MappingResult IsValidMapping(const std::string& actionName, const std::string& input);

  // ---- Lookups: fill the record and return the bound action, or null with
  // the record untouched ----

  std::shared_ptr<PeripheralAction> FindAxisAction(int32_t axis, float value, float timeFactor,
                                                   float restValue, PeripheralAxisParams& params);
  std::shared_ptr<PeripheralAction> FindButtonAction(int32_t button, bool pressed,
                                                     PeripheralButtonParams& params);
  std::shared_ptr<PeripheralAction> FindKeyAction(const zq::sd::KeyInputState& key,
                                                  PeripheralButtonParams& params);
  std::shared_ptr<PeripheralAction> FindMouseButtonAction(const zq::sd::MouseButtonState& button,
                                                          PeripheralButtonParams& params);
  std::shared_ptr<PeripheralAction> FindMouseMoveAction(const zq::sd::KeyModState& modifiers, int32_t axis,
                                                        float value, PeripheralAxisParams& params);

  // The value an axis reads after its dead zone: within the dead zone of its
  // rest value it snaps to the rest value's end (-1, 0 or +1).
  static float ApplyAxisDeadzone(float value, float restValue, float deadzone);
  static uint8_t ModifierBits(const zq::sd::KeyModState& state);

  // ---- Input names ----

  static int32_t MouseMoveAxisFromString(const std::string& axis);
  // The number after "Button-" / "Axis-", or -1.
  static int32_t ParseButtonIndex(const std::string& input);
  static int32_t ParseAxisIndex(const std::string& input);
  // The decimal number after the first `offset` characters (leading blanks
  // and a sign allowed, trailing text ignored), or -1.
  static int32_t ParseNumberAfter(const std::string& input, size_t offset);

  // ---- Settings copied for the device and its actions ----

  void SetHeadposeAbsoluteMovement(bool value);
  void SetInputControllerAbsoluteMovement(bool value);
  void SetSceneViewCameraAbsoluteMovement(bool value);
  void SetHeadposeAcceleration(float value);
  void SetDefaultDeadzone(float value);
  void SetDefaultSensitivity(float value);
  void SetTouchPressure0(float value);
  void SetTouchPressure1(float value);

  bool GetHeadposeAbsoluteMovement() const { return headposeAbsoluteMovement_.load(); }
  bool GetInputControllerAbsoluteMovement() const { return inputControllerAbsoluteMovement_.load(); }
  bool GetSceneViewCameraAbsoluteMovement() const { return sceneViewCameraAbsoluteMovement_.load(); }
  float GetHeadposeAcceleration() const { return headposeAcceleration_.load(); }
  float GetDefaultDeadzone() const { return defaultDeadzone_.load(); }
  float GetDefaultSensitivity() const { return defaultSensitivity_.load(); }
  float GetTouchPressure0() const { return touchPressure0_.load(); }
  float GetTouchPressure1() const { return touchPressure1_.load(); }

  const std::set<std::string>& GetKnownInputs() const { return knownInputs_; }
  const std::set<std::string>& GetDeviceInputs() const { return deviceInputs_; }

  // Tuning values of the last rebuild.
  float GetMaxTranslation() const;
  float GetMaxRotation() const;  // radians
  float GetGlobalAxisSensitivity() const;
  float GetKeySensitivity() const;
  float GetMouseAxisSensitivity(int32_t axis) const;  // 1.0 for an unknown axis

  ConfigurationState* GetConfigurationState() const { return configurationState_; }

 private:
  using BindingList = std::vector<ActionBinding>;

  // Enters one binding (caller holds mutex_); false, logged, when refused.
  bool ProcessActionBindingSetting(const std::string& actionName, std::shared_ptr<PeripheralAction> action,
                                   const zq::cfg::NamedMap& binding);
  // The binding of exactly these modifiers, else one without modifiers,
  // else null (caller holds mutex_).
  static const ActionBinding* FindModifiedBinding(const std::map<int32_t, BindingList>& bindings, int32_t key,
                                                  uint8_t modifiers);
  static bool HasModifiedBinding(const std::map<int32_t, BindingList>& bindings, int32_t key,
                                 uint8_t modifiers);
  void ReadTuningSettings();
  void StoreSetting(const std::string& name);

  // Copies of settings: written by the setters and the setting callbacks,
  // read from any thread.
  std::atomic<bool> headposeAbsoluteMovement_{false};
  std::atomic<float> headposeAcceleration_{0.0f};
  std::atomic<bool> inputControllerAbsoluteMovement_{false};
  std::atomic<bool> sceneViewCameraAbsoluteMovement_{false};
  std::atomic<float> defaultDeadzone_{0.0f};
  std::atomic<float> defaultSensitivity_{0.0f};
  std::atomic<float> touchPressure0_{0.0f};
  std::atomic<float> touchPressure1_{0.0f};

  // Filled before the device starts, then read only.
  std::set<std::string> knownInputs_;   // every input any peripheral device understands
  std::set<std::string> deviceInputs_;  // the inputs of this device

  mutable std::mutex mutex_;  // guards the maps and tuning values below
  std::map<int32_t, ActionBinding> buttonBindings_;
  std::map<int32_t, ActionBinding> axisBindings_;
  float globalAxisSensitivity_ = 0.5f;
  std::map<int32_t, BindingList> keyBindings_;
  float keySensitivity_ = 1.0f;
  std::map<int32_t, BindingList> mouseButtonBindings_;  // mouse button 0 to 7
  std::map<int32_t, BindingList> mouseMoveBindings_;    // mouse axis 1 to 4
  std::map<int32_t, float> mouseAxisSensitivities_ = {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}};
  float maxTranslation_ = 1.0f;
  float maxRotation_ = 0.52359879f;  // radians (30 degrees)

  APeripheralDevice* const device_;               // the owner
  ConfigurationState* const configurationState_;  // the owner's configuration
};
