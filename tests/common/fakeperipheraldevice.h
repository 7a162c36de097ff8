#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "aperipheraldevice.h"
#include "configurationstate.h"
#include "peripheralaction.h"
#include "peripheralactionfactory.h"
#include "variantutils.h"

// An action that records every call instead of driving a device.
class RecordingAction {
 public:
  struct Call {
    bool button = false;  // ExecuteButton (else ExecuteAxis)
    PeripheralButtonParams buttonParams;
    PeripheralAxisParams axisParams;
  };

  RecordingAction(PeripheralActionType type, std::vector<std::string> arguments)
      : type(type), arguments(std::move(arguments)) {}

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  const PeripheralActionType type;
  const std::vector<std::string> arguments;

 protected:
  void Record(const Call& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class RecordingButtonAction : public PeripheralButtonAction, public RecordingAction {
 public:
  using RecordingAction::RecordingAction;
  void ExecuteButton(APeripheralDevice& /*device*/, const PeripheralButtonParams& params) override {
    Call call;
    call.button = true;
    call.buttonParams = params;
    Record(call);
  }
};

class RecordingAxisAction : public PeripheralAxisAction, public RecordingAction {
 public:
  using RecordingAction::RecordingAction;
  void ExecuteAxis(APeripheralDevice& /*device*/, const PeripheralAxisParams& params) override {
    Call call;
    call.axisParams = params;
    Record(call);
  }
};

// The recording side of an action made by the fake device (null for actions
// of other makers).
inline const RecordingAction* AsRecording(const PeripheralAction* action) {
  return dynamic_cast<const RecordingAction*>(action);
}

// A peripheral device for tests: no simulated devices unless a test hands
// them in, a configuration of its own, and an action maker that builds a
// recording action of the right input kind for every type of the action
// table (types in `refusedTypes` make nothing, as when no device runs).
class FakePeripheralDevice : public APeripheralDevice {
 public:
  FakePeripheralDevice() {
    for (const auto& entry : PeripheralActionFactory::GetAllActionDescriptors()) {
      PeripheralActionType type = PeripheralActionFactory::GetActionType(entry.second.baseAction);
      analogTypes_[type] = entry.second.inputKind == "analogInput";
    }
  }

  // Devices the actions reach; a test keeps the owning pointers.
  std::weak_ptr<HeadposeSparseDevice> headpose;
  std::weak_ptr<HandTrackingSparseDevice> handTracking;
  std::weak_ptr<InputSparseDevice> input;
  std::weak_ptr<EyeTrackingSparseDevice> eyeTracking;

  std::atomic<bool> headposeAbsoluteMovement{false};
  std::atomic<bool> inputControllerAbsoluteMovement{false};
  std::atomic<int> headposeToggleRequests{0};
  std::atomic<int> inputControllerToggleRequests{0};
  std::atomic<int> sceneViewCameraToggleRequests{0};

  std::set<PeripheralActionType> refusedTypes;  // set before use
  ConfigurationState configuration;             // settings: guard with ConfigurationMutex()

  std::shared_ptr<HeadposeSparseDevice> GetHeadposeDevice() const override { return headpose.lock(); }
  std::shared_ptr<HandTrackingSparseDevice> GetHandTrackingDevice() const override {
    return handTracking.lock();
  }
  std::shared_ptr<InputSparseDevice> GetInputDevice() const override { return input.lock(); }
  std::shared_ptr<EyeTrackingSparseDevice> GetEyeTrackingDevice() const override {
    return eyeTracking.lock();
  }

  bool IsHeadposeAbsoluteMovement() const override { return headposeAbsoluteMovement.load(); }
  bool IsInputControllerAbsoluteMovement() const override { return inputControllerAbsoluteMovement.load(); }

  float GetSettingFloat(const std::string& name, float fallback) override {
    std::lock_guard<std::mutex> lock(configurationMutex_);
    return GetVariantFloat(name, *configuration.GetMutableValue(name), fallback);
  }
  std::mutex& ConfigurationMutex() { return configurationMutex_; }

  glm::vec3 GetHeadposeVelocity() const override { return velocity_; }
  void SetHeadposeVelocity(const glm::vec3& velocity) override { velocity_ = velocity; }

  bool IsTouchPressureHeld(int32_t controllerId, int32_t touch) const override {
    return ValidTouch(controllerId, touch) && touchHeld_[controllerId][touch];
  }
  void SetTouchPressureHeld(int32_t controllerId, int32_t touch, bool held) override {
    if (ValidTouch(controllerId, touch)) touchHeld_[controllerId][touch] = held;
  }

  void RequestToggleAbsoluteHeadposeMovement() override { ++headposeToggleRequests; }
  void RequestToggleAbsoluteInputControllerMovement() override { ++inputControllerToggleRequests; }
  void RequestToggleAbsoluteSceneViewCameraMovement() override { ++sceneViewCameraToggleRequests; }

  std::shared_ptr<PeripheralAction> CreateAction(PeripheralActionType type,
                                                 const std::vector<std::string>& arguments) override {
    ++createdActions;
    auto kind = analogTypes_.find(type);
    if (kind == analogTypes_.end() || refusedTypes.count(type) != 0) return nullptr;
    if (kind->second) return std::make_shared<RecordingAxisAction>(type, arguments);
    return std::make_shared<RecordingButtonAction>(type, arguments);
  }

  ConfigurationState& GetConfigurationState() override { return configuration; }

  std::atomic<int> createdActions{0};  // calls of CreateAction, made or not

 private:
  static bool ValidTouch(int32_t controllerId, int32_t touch) {
    return controllerId >= 0 && controllerId < 2 && touch >= 0 && touch < 2;
  }

  std::map<PeripheralActionType, bool> analogTypes_;  // written by the constructor only
  std::mutex configurationMutex_;
  glm::vec3 velocity_{0.0f};                                 // input lock
  bool touchHeld_[2][2] = {{false, false}, {false, false}};  // input lock
};
