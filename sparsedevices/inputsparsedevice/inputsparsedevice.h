#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicerecords.h"
#include "input.pb.h"
#include "inputcommandhandler.h"  // complete for the constructor's default handler
#include "inputactionfactory.h"
#include "sparsedevice.h"
#include "transformdispatcherslot.h"

class ChannelObserver;
class ChannelProducer;

// The two simulated input controllers (0 and 1; the settings and the system
// state number them 1 and 2). Each controller's pose lives in a transform
// dispatcher; its state record (connection, type, degrees of freedom,
// trigger, buttons, two touches, touchpad gesture) is published on its state
// channel, both controllers together, on the first tick after any change.
// The controller system state is published whenever it differs from the last
// one sent, and queued keyboard records one per tick. Ticks 120 times a
// second unless the manifest entry says otherwise.
//
// Threads. Init, OnUpdate, OnDeviceEvent and the command handler run on the
// device's host thread; actions call the controller operations from the main
// thread and the peripheral devices' threads. stateMutex_ guards the records,
// the trigger values and button 0; it is never held while calling out
// (channels, dispatchers, listeners). The dispatchers are set by Init and
// cleared by Uninit in slots any thread copies them from; the channel
// pointers are host-thread only; the keyboard queue has its own mutex; the flags are atomic.
class InputSparseDevice : public SparseDevice {
 public:
  using InputControllerState = ControllerStateRecord;
  using TouchpadGestureData = TouchpadGestureRecord;
  using ControllerSystemStateData = ControllerSystemStateRecord;
  using KeyboardData = KeyboardEventRecord;
  using ControllerListener = std::function<void(uint32_t)>;

  static constexpr uint32_t kControllerCount = 2;
  static constexpr uint32_t kTouchCount = ControllerStateRecord::kTouchCount;
  static constexpr float kDefaultUpdateHertz = 120.0f;
  static constexpr int kInitSettleMs = 500;

  // Takes the handler over as the device's own (key 1); null makes one.
  explicit InputSparseDevice(std::unique_ptr<InputCommandHandler> handler = nullptr);
  ~InputSparseDevice() override;

  bool Init(const ManifestProcessor::ManifestData& data,
            SparseDeviceApplicationServices* application) override;
  // Drops the dispatchers and channel pointers before the base deletes the
  // channels.
  void Uninit() override;

  // Host thread.
  bool OnDeviceEvent(AMessage* message);
  void OnInputControllerReset(uint32_t controller, const glm::vec3& position, const glm::quat& orientation);

  // --- Controller operations (any thread). A controller other than 0 and 1
  // is refused with "Invalid controller ID %d", a touch other than 0 and 1
  // with "Invalid touch index %u", a button outside 0 to 4 with "Invalid
  // button %d"; nothing changes and the neutral value comes back. ---

  // Empty while Init has not made it, and from Uninit on.
  std::shared_ptr<TransformDispatcher> GetTransformDispatcher(uint32_t controller) const;
  bool SetInputControllerConnected(uint32_t controller, bool connected);
  bool GetInputControllerConnected(uint32_t controller) const;
  bool PressButton(uint32_t controller, const zq::sd::ZQInputControllerButton& button);
  bool ReleaseButton(uint32_t controller, const zq::sd::ZQInputControllerButton& button);
  bool GetButtonPressed(uint32_t controller, const zq::sd::ZQInputControllerButton& button) const;
  // Clamped to [0, 1].
  bool SetInputControllerTrigger(uint32_t controller, float value);
  float GetInputControllerTrigger(uint32_t controller) const;
  // x and y clamped to [-1, 1], the force to [0, 1].
  bool StartTouch(uint32_t controller, uint32_t touch, float x, float y, float force);
  bool MoveTouch(uint32_t controller, uint32_t touch, float x, float y, float force);
  // The force goes to 0; the position stays.
  bool EndTouch(uint32_t controller, uint32_t touch);
  // (x, y, force).
  glm::vec3 GetInputControllerTouch(uint32_t controller, uint32_t touch) const;
  glm::vec3 GetTouchPositionAndForce(uint32_t controller, uint32_t touch) const;
  bool GetInputControllerTouchActive(uint32_t controller, uint32_t touch) const;
  bool StartTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture);
  bool ContinueTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture);
  bool EndTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture);
  TouchpadGestureData GetTouchpadGesture(uint32_t controller) const;
  // The stored gesture's type, ended or not.
  zq::sd::ZQInputControllerTouchpadGestureType GetInputControllerActiveTouchpadGestureType(
      uint32_t controller) const;
  // The stored gesture is of that type and not ended.
  bool GetTouchpadGestureTypeActive(uint32_t controller,
                                    const zq::sd::ZQInputControllerTouchpadGestureType& type) const;
  bool SetType(uint32_t controller, zq::sd::ZQInputControllerType type);
  zq::sd::ZQInputControllerType GetType(uint32_t controller) const;
  bool SetDof(uint32_t controller, zq::sd::ZQInputControllerDof dof);
  zq::sd::ZQInputControllerDof GetDof(uint32_t controller) const;
  // The next tick calls the reset-request listeners and raises an
  // InputControllerResetEvent with the controller's current pose.
  void ResetInputController(uint32_t controller);

  // Whole records (the hardware index included); the trigger value that
  // GetInputControllerTrigger reports stays.
  void SetInputState(const InputControllerState& state, uint32_t controller);
  void SetInputStates(const InputControllerState& first, const InputControllerState& second);
  InputControllerState GetInputState(uint32_t controller) const;

  // Any thread; published one per tick, oldest first.
  void QueueKeyboardData(const KeyboardData& data);

  // Any thread; listeners run on the host thread with no device lock held.
  void AddResetListener(uint32_t controller, ControllerListener listener);
  void AddResetRequestListener(uint32_t controller, ControllerListener listener);

  // "Input Controller 1" gives 0, "... 2" gives 1; anything else 0.
  static int32_t ControllerIdFromName(const std::string& name);

  InputActionFactory& GetActionFactory() { return actionFactory_; }

 protected:
  bool OnUpdate() override;

 private:
  using StateObserver = ChannelObserver;

  static bool ValidController(uint32_t controller, const char* function);
  static bool ValidTouch(uint32_t touch, const char* function);
  static bool ValidButton(int32_t button, const char* function);
  static void SetDefaults(InputControllerState& state, uint32_t controller);
  // stateMutex_ held.
  void RaiseStateChangedLocked() { stateChanged_.exchange(true); }
  bool* ButtonSlotLocked(uint32_t controller, int32_t button);
  bool StoreTouch(uint32_t controller, uint32_t touch, float x, float y, float force, const char* function);
  bool StoreGesture(uint32_t controller, const TouchpadGestureData& gesture, int32_t phase,
                    const char* function);

  // Host thread.
  // Host thread: drops the dispatchers and channel pointers.
  void ForgetChannels();
  std::string SettingValue(const std::string& setting);
  bool InitController(uint32_t controller);
  void PublishControllerState(uint32_t controller);
  void PublishSystemState();
  void PublishKeyboardData();
  void RunListeners(const std::vector<ControllerListener>& listeners, uint32_t controller);

  std::vector<ControllerListener> resetListeners_[kControllerCount];         // stateMutex_
  std::vector<ControllerListener> resetRequestListeners_[kControllerCount];  // stateMutex_
  InputControllerState controllers_[kControllerCount];                       // stateMutex_
  bool buttonZero_[kControllerCount] = {false, false};  // the slot of button 0, never published; stateMutex_

  std::mutex keyboardMutex_;
  std::deque<KeyboardData> keyboardQueue_;  // keyboardMutex_

  ControllerSystemStateData lastSystemState_;             // host thread
  float triggerValues_[kControllerCount] = {0.0f, 0.0f};  // stateMutex_

  TransformDispatcherSlot dispatchers_[kControllerCount];

  // Host thread; owned by the base's channel tables and cleared by Uninit
  // and at the start of every Init (ForgetChannels).
  ChannelProducer* stateChannels_[kControllerCount] = {nullptr, nullptr};
  StateObserver* stateObservers_[kControllerCount] = {nullptr, nullptr};
  ChannelProducer* systemStateChannel_ = nullptr;
  ChannelProducer* keyboardChannel_ = nullptr;

  std::atomic<bool> stateChanged_{false};
  std::atomic<bool> resetRequested_[kControllerCount] = {false, false};
  mutable std::mutex stateMutex_;

  InputActionFactory actionFactory_;
};
