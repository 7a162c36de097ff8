#pragma once

#include <atomic>
#include <cstdint>
#include <glm/vec3.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KeyMouseInput.pb.h"
#include "aperipheraldevice.h"
#include "peripheralactionconfiguration.h"
#include "peripheralactionsetsmanifestprocessor.h"
#include "sparsedevice.h"

class JoyrelayApplication;

// The peripheral device: one input source (the keyboard and mouse, or one
// game controller) whose inputs run the actions bound to them on the
// simulated devices of the process.
//
// Threads and locks. The device's own thread runs the tick, the requests
// (keys, mouse, scanning, configuration) and the held-button repeats; the
// main thread hands over game-controller input and, when the device is
// created, applies its controller configuration and maps its actions; the
// console thread starts scans. Locks, always taken in this order:
//   configurationMutex_ - the configuration state (settings and schema),
//                        which has no lock of its own: every setting change
//                        and every reader outside the device thread's
//                        request processing and tick holds it. Recursive,
//                        since actions read settings while it is held.
//   inputMutex_         - input handling, scanning, held buttons, the
//                        head-pose velocity, rebuilding the bindings.
//   the action configuration's own mutex, then whatever an action reaches.
// The device thread holds configurationMutex_ for all of its request
// processing and for OnUpdate, the only parts of its tick that touch the
// configuration: the re-initialisation after the server dropped the device
// keeps the installed entry (schema, settings and callbacks) and reads no
// setting. So the main thread may write settings at any time under the
// lock: while it creates the device, and when a game-controller action
// reads a setting that does not exist (GetSettingFloat creates it from its
// property's default). Whatever the re-initialisation comes to read of the
// configuration must be read under the lock.
class Joyrelay : public SparseDevice, public APeripheralDevice {
 public:
  using MappingResult = PeripheralActionConfiguration::MappingResult;

  // Takes the handler over as the device's own (key 1).
  explicit Joyrelay(std::unique_ptr<ASparseDeviceCommandHandler> handler = nullptr);
  ~Joyrelay() override;

  // The bindings' schema and callbacks, the action sets, then the base.
  bool Init(const ManifestProcessor::ManifestData& data,
            SparseDeviceApplicationServices* application) override;

  // Adds the settings of a controller configuration manifest that the device
  // does not hold yet and makes it the active configuration. With a
  // directory, the manifest and every file it includes must lie inside it
  // once links are resolved (a file named by a list entry).
  void ApplyControllerConfiguration(const std::string& path, const std::string& insideDirectory = "");

  // Rebuilds the bindings from the settings.
  void MapActions();
  MappingResult IsValidMapping(const std::string& actionName, const std::string& input);
  // Device label -> controller configuration path (relative to the data
  // directory); empty without the application (keyboard and mouse only).
  std::map<std::string, std::string> GetControllerConfigurationManifests();

  // Every factory's answer, nulls included.
  std::vector<std::shared_ptr<PeripheralAction>> CreateActions(PeripheralActionType type,
                                                               const std::vector<std::string>& arguments);

  // Wiring by the application (main thread). Not owned; may go at any time.
  void SetApplication(JoyrelayApplication* application);
  void SetHandTrackingDevice(std::weak_ptr<HandTrackingSparseDevice> device);
  void SetHeadposeDevice(std::weak_ptr<HeadposeSparseDevice> device);
  void SetInputDevice(std::weak_ptr<InputSparseDevice> device);
  void SetEyeTrackingDevice(std::weak_ptr<EyeTrackingSparseDevice> device);

  // A setting change from outside the device thread (serialised with the
  // device's readers and rebuilds).
  template <typename T>
  void SetSettingValue(const std::string& name, const T& value) {
    std::lock_guard<std::recursive_mutex> lock(configurationMutex_);
    GetConfigurationState().SetValue(name, value);
  }
  // A copy of a setting's value (no value when there is no such setting).
  zq::cfg::Variant GetSettingValue(const std::string& name);
  // The default value of a property of the device's schema; false when there
  // is no such property.
  bool GetPropertyDefault(const std::string& name, zq::cfg::Variant& value);
  // Any thread: the label as the last Init set it.
  std::string GetDeviceLabel();

  PeripheralActionConfiguration& GetActionConfiguration() { return *actionConfiguration_; }
  // Filled by Init, read-only afterwards.
  const PeripheralActionSetsManifestProcessor& GetActionSets() const { return *actionSets_; }
  float GetKeySensitivity() const { return actionConfiguration_->GetKeySensitivity(); }
  bool IsConfigurationChangePending() const { return configurationChanged_.load(); }

  // ---- Input (each takes the locks; actions run while they are held) ----

  void OnAxisChanged(int32_t axis, float value, float timeFactor);
  void OnButtonChanged(int32_t button, bool pressed);
  void OnKeyInput(const zq::sd::KeyInput& input);
  void OnMouseButtonInput(const zq::sd::MouseButtonInput& input);
  void OnMouseMoveInput(const zq::sd::MouseMoveInput& input);
  void OnMouseScrollInput(const zq::sd::MouseScrollInput& input);

  // ---- Scanning: game-controller inputs are recorded instead of acted on ----

  void BeginScanning();
  void BeginScanningAndLog();
  void ClearLastScannedInput();
  std::string GetLastScannedInput();
  bool IsScanning();
  // The longest a scan lasts.
  static constexpr int64_t kScanTimeoutMs = 10000;

  // ---- Axis tables: main thread only, no lock ----

  void SetAxisCount(int32_t count);
  float GetAxisDefaultTilt(int32_t axis) const;
  void SetAxisDefaultTilt(int32_t axis, float value);
  bool GetAxisTilted(int32_t axis) const;
  void SetAxisTilted(int32_t axis, bool tilted);

  // ---- APeripheralDevice ----

  std::shared_ptr<HeadposeSparseDevice> GetHeadposeDevice() const override;
  std::shared_ptr<HandTrackingSparseDevice> GetHandTrackingDevice() const override;
  std::shared_ptr<InputSparseDevice> GetInputDevice() const override;
  std::shared_ptr<EyeTrackingSparseDevice> GetEyeTrackingDevice() const override;
  bool IsHeadposeAbsoluteMovement() const override;
  bool IsInputControllerAbsoluteMovement() const override;
  float GetSettingFloat(const std::string& name, float fallback) override;
  glm::vec3 GetHeadposeVelocity() const override { return headposeVelocity_; }
  void SetHeadposeVelocity(const glm::vec3& velocity) override { headposeVelocity_ = velocity; }
  bool IsTouchPressureHeld(int32_t controllerId, int32_t touch) const override;
  void SetTouchPressureHeld(int32_t controllerId, int32_t touch, bool held) override;
  void RequestToggleAbsoluteHeadposeMovement() override { toggleHeadposeAbsolute_.exchange(true); }
  void RequestToggleAbsoluteInputControllerMovement() override {
    toggleInputControllerAbsolute_.exchange(true);
  }
  void RequestToggleAbsoluteSceneViewCameraMovement() override {
    toggleSceneViewCameraAbsolute_.exchange(true);
  }
  std::shared_ptr<PeripheralAction> CreateAction(PeripheralActionType type,
                                                 const std::vector<std::string>& arguments) override;
  ConfigurationState& GetConfigurationState() override { return SparseDevice::GetConfigurationState(); }

 protected:
  void OnConfigurationChanged() override;
  // Toggles, remapping, scan time-out, held buttons, head-pose velocity.
  bool OnUpdate() override;
  // The requests run with the configuration lock held.
  bool ProcessMessages() override;

 private:
  bool ValidAxis(int32_t axis) const;
  void BeginScanningLocked();
  // Init without keeping the label.
  bool InitDevice(const ManifestProcessor::ManifestData& data, SparseDeviceApplicationServices* host);

  std::unique_ptr<PeripheralActionConfiguration> actionConfiguration_;
  std::unique_ptr<PeripheralActionSetsManifestProcessor> actionSets_;

  std::recursive_mutex configurationMutex_;
  std::mutex inputMutex_;

  // The base's label is rewritten by every Init on the device thread; this
  // copy is what other threads read.
  std::mutex labelMutex_;
  std::string deviceLabel_;  // labelMutex_

  // Input lock.
  bool scanning_ = false;
  bool logScannedInputs_ = false;
  std::string lastScannedInput_;
  std::string lastLoggedScannedInput_;
  int64_t scanStartNs_ = 0;
  float lastMouseX_ = 0.0f;
  float lastMouseY_ = 0.0f;
  bool haveLastMousePosition_ = false;
  bool mouseButtonHeld_ = false;
  std::set<int32_t> heldButtons_;
  glm::vec3 headposeVelocity_{0.0f};
  bool touchPressureHeld_[2][2] = {{false, false}, {false, false}};

  // Main thread only.
  std::vector<float> axisRestValues_;
  std::vector<bool> axisTilted_;

  // Raised from any thread.
  std::atomic<bool> configurationChanged_{false};
  std::atomic<bool> toggleHeadposeAbsolute_{false};
  std::atomic<bool> toggleInputControllerAbsolute_{false};
  std::atomic<bool> toggleSceneViewCameraAbsolute_{false};

  // Written by the main thread, read by any: weak, since a simulated device
  // may stop while this one runs.
  mutable std::mutex devicesMutex_;
  std::weak_ptr<HandTrackingSparseDevice> handTrackingDevice_;
  std::weak_ptr<HeadposeSparseDevice> headposeDevice_;
  std::weak_ptr<InputSparseDevice> inputDevice_;
  std::weak_ptr<EyeTrackingSparseDevice> eyeTrackingDevice_;
  // The application outlives its devices; it clears this before it stops
  // them.
  std::atomic<JoyrelayApplication*> joyrelayApplication_{nullptr};
};
