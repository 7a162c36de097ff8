#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devicerecords.h"
#include "devicetypes.h"
#include "handtrackingactionfactory.h"
#include "handtrackingcommandhandler.h"  // complete for the constructor's default handler
#include "handtrackingmanifestprocessor.h"
#include "sparsedevice.h"
#include "transformdispatcherslot.h"

class ChannelProducer;

// The simulated hand tracking: two hands (0 left, 1 right), each with a hand
// centre kept by a transform dispatcher, a tracking state (keypose,
// confidences, keypoint mask, normalised centre) and up to 24 keypoints. The
// states of both hands go out together on the hand-tracking data channel on
// the first tick after a change; each hand's keypoints go out on its own
// keypoints channel. With the setting "EmitMockKeypoints" a hand's keypoints
// follow its keypose from the keypoints file.
//
// Threads. Init, OnUpdate, OnDeviceEvent and the command handler run on the
// device's host thread. Hand actions run on the main thread and on the
// peripheral devices' threads and use the hand operations below, which are
// safe from any thread:
// - stateMutex_ guards both hand states, handTracked_ and every keypoint
//   mask entry; it is taken before a keypoint's mutex and before a
//   dispatcher's own lock, never inside them;
// - each keypoint mutex guards that keypoint's pose;
// - the dispatchers are set by Init and cleared by Uninit in slots any
//   thread copies them from;
// - the flags are atomic; the channel pointers are host-thread only.
class HandTrackingSparseDevice : public SparseDevice {
 public:
  enum HandTrackingHandIndex : uint8_t { kLeftHand = 0, kRightHand = 1 };
  using HandTrackingState = HandStateRecord;
  using HandListener = std::function<void(HandTrackingHandIndex)>;

  static constexpr int kHandCount = 2;
  static constexpr int kKeypointCount = HandStateRecord::kKeypointCount;
  static constexpr int kNoHandKeypose = 9;

  // Takes the handler over as the device's own (key 1); null makes a plain
  // HandTrackingCommandHandler.
  explicit HandTrackingSparseDevice(std::unique_ptr<HandTrackingCommandHandler> handler = nullptr);
  ~HandTrackingSparseDevice() override;

  bool Init(const ManifestProcessor::ManifestData& data,
            SparseDeviceApplicationServices* application) override;
  // Drops the dispatchers and channel pointers before the base deletes the
  // channels.
  void Uninit() override;

  // Host thread: forwarded device events ("zq.daz.DeviceEvent").
  bool OnDeviceEvent(AMessage* message);

  // --- Hand operations (any thread). A hand other than 0 and 1 is refused
  // with "Invalid hand index %d" and the failure value. ---

  // The hand centre; the identity pose while Init has not made the
  // dispatcher, all zeros for a bad hand.
  Pose GetHandCenter(uint8_t hand);
  // Queues the pose as an absolute pose; true for a valid hand, even when
  // the dispatcher refuses it (a NaN).
  bool SetHandCenter(uint8_t hand, const Pose& pose);
  std::shared_ptr<TransformDispatcher> GetHandCenterDispatcher(uint8_t hand) const;
  bool GetHandTracked(uint8_t hand) const;
  void SetHandTracked(uint8_t hand, bool tracked);
  bool GetHandTrackingState(uint8_t hand, HandTrackingState& state) const;
  // Stores the state; a different one is published on the next tick, a new
  // keypose also sets the mock keypoints. True for a valid hand.
  bool SetHandTrackingState(uint8_t hand, const HandTrackingState& state);

  // Host thread: puts the hand centre at once, drops what it had not
  // published and calls the reset listeners. A bad hand is ignored with a
  // warning.
  void OnHandCenterReset(uint32_t hand, const glm::vec3& position, const glm::quat& orientation);
  // The next tick calls the reset-request listeners and raises a
  // HandCenterResetEvent with the current hand centre.
  void RequestHandCenterReset(uint8_t hand);
  // Sets the hand's keypoints from the keypoints file's entry of its keypose
  // when "EmitMockKeypoints" is on; true when off.
  bool TryMockKeypoints(uint8_t hand);
  // Resets every keypoint of the hand, then sets the listed ones with the
  // hand centre's orientation.
  bool SetMockKeypoints(uint8_t hand, const std::vector<HandTrackingKeypointPosition>& keypoints);

  // --- Keypoints (any thread); index 0 to 23, else a warning and false. ---
  bool GetKeypointPosition(uint8_t hand, size_t index, Pose& pose);
  bool HasKeypointPosition(uint8_t hand, size_t index);
  bool SetKeypointPosition(uint8_t hand, size_t index, const Pose& pose);
  bool ResetKeypointPosition(uint8_t hand, size_t index);

  // Any thread; listeners run on the host thread.
  void AddHandCenterResetListener(HandListener listener);
  void AddHandCenterResetRequestListener(HandListener listener);

  // The keypose of a name of the keypose table, any case.
  static bool GetKeyposeFromName(const std::string& name, int32_t& keypose);
  // The name of a keypose value, or empty.
  static std::string GetKeyposeName(int32_t keypose);

  HandTrackingActionFactory& GetActionFactory() { return actionFactory_; }
  const HandTrackingManifestProcessor& GetKeypointsManifest() const { return keypointsManifest_; }

 protected:
  bool OnUpdate() override;
  void OnDeviceUnregistered(const std::string& deviceName) override;

 private:
  struct HandRecord {
    HandTrackingState state;                      // stateMutex_
    ChannelProducer* keypointsChannel = nullptr;  // host thread; owned by the base
    std::array<std::atomic<bool>, kKeypointCount> keypointChanged{};
    std::array<std::atomic<bool>, kKeypointCount> keypointSet{};
    std::array<std::mutex, kKeypointCount> keypointMutexes;
    std::array<Pose, kKeypointCount> keypointPoses;  // each under its keypoint mutex
    TransformDispatcherSlot handCenterDispatcher;
    std::atomic<bool> handCenterResetRequested{false};
  };

  static bool ValidHand(uint32_t hand, const char* function);
  static bool ValidKeypoint(size_t index, const char* function);
  // stateMutex_ held.
  void SetKeypointLocked(HandRecord& record, size_t index, const Pose& pose);
  void ResetKeypointLocked(HandRecord& record, size_t index);

  // Host thread.
  void ForgetChannels();
  bool SetKeypointsChannel(uint8_t hand, const std::string& handName);
  bool InitHandCenter(uint8_t hand, const std::string& setting, const char* producerError,
                      const char* observerMessage);
  void PublishKeypoints(HandRecord& record);
  std::string ChannelNameOf(const std::string& setting);
  void RefreshEmitMockKeypoints();
  void CallListeners(const std::vector<HandListener>& listeners, HandTrackingHandIndex hand);

  ChannelProducer* dataChannel_ = nullptr;  // host thread; owned by the base
  HandTrackingManifestProcessor keypointsManifest_;

  std::mutex listenersMutex_;
  std::vector<HandListener> resetListeners_;         // listenersMutex_
  std::vector<HandListener> resetRequestListeners_;  // listenersMutex_

  std::array<HandRecord, kHandCount> hands_;
  bool handTracked_[kHandCount] = {true, true};  // stateMutex_
  std::atomic<bool> stateChanged_{false};
  // "EmitMockKeypoints" as last read on the host thread (the configuration is
  // the host thread's), for keypose changes made on any thread.
  std::atomic<bool> emitMockKeypoints_{false};

  mutable std::mutex stateMutex_;

  HandTrackingActionFactory actionFactory_;
};
