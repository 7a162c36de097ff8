#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "headposeactionfactory.h"
#include "headtracking.pb.h"
#include "sparsedevice.h"
#include "transformdispatcherslot.h"

class ChannelProducer;

// The simulated head tracking: the head pose lives in a transform dispatcher
// that publishes every change on the head transform channel; the tracking
// state (mode, confidence, error, map events) is published on its own
// channel on the first tick after it changed. Moved by head-pose actions,
// by the commands of its HeadposeCommandHandler and by reset events of other
// devices; a reset request makes it raise such an event itself.
//
// Threads. Init, OnUpdate, OnDeviceEvent and the command handler run on the
// device's host thread. Head-pose actions and the peripheral devices run on
// the main thread and on the peripheral devices' threads: they reach the
// pose only through GetTransformDispatcher (the pointer is guarded, the
// dispatcher locks itself). The tracking state is guarded by stateMutex_;
// the flags are atomic.
class HeadposeSparseDevice : public SparseDevice {
 public:
  using Listener = std::function<void()>;

  HeadposeSparseDevice();
  ~HeadposeSparseDevice() override;

  bool Init(const ManifestProcessor::ManifestData& data,
            SparseDeviceApplicationServices* application) override;
  // Drops the dispatcher before the base deletes its channels.
  void Uninit() override;

  // The handler of forwarded device events ("zq.daz.DeviceEvent").
  bool OnDeviceEvent(AMessage* message);

  // Any thread. Empty before Init made one, from Uninit on, and from the
  // start of each Init until it made a new one.
  std::shared_ptr<TransformDispatcher> GetTransformDispatcher() const { return dispatcher_.Get(); }

  // Any thread. Clamped to [0, 1]; a change of at most 0.0001 is none.
  bool SetConfidence(float confidence);
  bool SetError(zq::sd::ZQHeadTrackingError error);
  bool SetMode(zq::sd::ZQHeadTrackingMode mode);
  // ORs the bits in; published (and cleared) with the next state.
  bool AddMapEvents(uint64_t events);
  float GetConfidence() const;
  zq::sd::ZQHeadTrackingError GetError() const;
  zq::sd::ZQHeadTrackingMode GetMode() const;

  // Any thread: the next tick calls the reset-request listeners and raises a
  // HeadposeResetEvent carrying the current pose.
  void RequestReset();
  // Host thread: puts the pose at once, drops what was not published or
  // confirmed yet and calls the reset listeners.
  void ResetHeadpose(const glm::vec3& position, const glm::quat& orientation);
  // Host thread (or before the device runs).
  void AddResetListener(Listener listener);
  void AddResetRequestListener(Listener listener);

  HeadposeActionFactory& GetActionFactory() { return actionFactory_; }

 protected:
  bool OnUpdate() override;

 private:
  // Host thread: the channel named by a setting, or null.
  ChannelProducer* FindProducerChannelBySetting(const std::string& setting);
  ChannelObserver* FindObserverChannelBySetting(const std::string& setting);

  // Host thread.
  std::vector<Listener> resetListeners_;
  std::vector<Listener> resetRequestListeners_;

  // Filled by Init and cleared by Uninit on the host thread, copied by any
  // thread.
  TransformDispatcherSlot dispatcher_;

  // Host thread; owned by the base's producer table. Cleared at the start of
  // every Init, since the base deleted the channels of the last one.
  ChannelProducer* stateChannel_ = nullptr;

  std::atomic<bool> resetRequested_{false};
  std::atomic<bool> stateChanged_{false};

  // Guarded by stateMutex_, which is held while the state is sent.
  mutable std::mutex stateMutex_;
  zq::sd::ZQHeadTrackingMode mode_ = static_cast<zq::sd::ZQHeadTrackingMode>(0);
  zq::sd::ZQHeadTrackingError error_ = static_cast<zq::sd::ZQHeadTrackingError>(0);
  float confidence_ = 1.0f;
  uint64_t mapEvents_ = 0;

  HeadposeActionFactory actionFactory_;
};
