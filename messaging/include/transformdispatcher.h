#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "channelobservertemplate.h"
#include "channelproducertemplate.h"
#include "devicetypes.h"
#include "eulerangles.h"
#include "logger.h"
#include "protomessagedatatemplate.h"

// Owns one pose of a transform channel. Any thread may change or read the
// pose (actions on the main thread, commands and repeats on device threads);
// every change becomes one transform event, queued under the mutex and
// published by Update on the owning device's thread. With an observer of
// the channel, the pose is the last observed (globally corrected) pose with
// this dispatcher's changes that it does not contain yet applied on top.
//
// Lock order: the mutex is taken before the observer queue's mutex and the
// sender pipe's locks, never inside them.
class TransformDispatcher {
 public:
  using TransformData = ProtoMessageDataTemplate<zq::ch::TransformChannelDataEvent>;
  using IndexedTransformData = ProtoMessageDataTemplate<zq::ch::IndexedTransformChannelDataEvent>;
  using TransformProducer = ChannelProducerTemplate<zq::ch::TransformChannelDataEvent, TransformData>;
  using TransformObserver = ChannelObserverTemplate<zq::ch::TransformChannelDataEvent, TransformData>;
  // (orientation, position).
  using Transform = std::pair<glm::quat, glm::vec3>;

  TransformDispatcher() = default;
  TransformDispatcher(const TransformDispatcher&) = delete;
  TransformDispatcher& operator=(const TransformDispatcher&) = delete;

  // Plain mode. The producer must not be null; without an observer changes
  // apply to the local pose at once.
  void Init(const std::string& name, int32_t contributorId, TransformProducer* producer,
            TransformObserver* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
    contributorId_ = contributorId;
    mode_ = kPlain;
    producer_ = producer;
    observer_ = observer;
    if (observer == nullptr) {
      LOG_VERBOSE("No observer channel %s for deviceName %s",
                  producer != nullptr && producer->GetDescriptor() != nullptr
                      ? producer->GetDescriptor()->name.c_str()
                      : "",
                  name.c_str());
    }
  }

  // Indexed mode: events carry the coordinate frame `index`; observed items
  // are handed to Update(observedItems) by the caller.
  void InitIndexed(const std::string& name, int32_t contributorId, const CoordinateFrameId& index,
                   ChannelProducer* producer, ChannelObserver* observer);

  bool MovePosition(const glm::vec3& offset);
  bool MovePosition(float x, float y, float z) { return MovePosition(glm::vec3(x, y, z)); }
  bool MoveTransform(const glm::vec3& offset, const glm::quat& rotation);
  bool MoveTransformLocally(const glm::vec3& offset, const glm::quat& rotation);
  bool RotateOrientation(const glm::quat& rotation);
  bool RotateOrientation(const glm::vec3& degrees) { return RotateOrientation(FromDegrees(degrees)); }
  bool RotateOrientation(float x, float y, float z) { return RotateOrientation(glm::vec3(x, y, z)); }
  bool RotateOrientationLocally(const glm::quat& rotation);
  bool RotateOrientationLocally(const glm::vec3& degrees) { return RotateOrientationLocally(FromDegrees(degrees)); }
  bool RotateOrientationLocally(float x, float y, float z) { return RotateOrientationLocally(glm::vec3(x, y, z)); }
  bool SetPosition(const glm::vec3& position);
  bool SetPosition(float x, float y, float z) { return SetPosition(glm::vec3(x, y, z)); }
  bool SetOrientation(const glm::quat& orientation);
  bool SetOrientation(const glm::vec3& degrees) { return SetOrientation(FromDegrees(degrees)); }
  bool SetOrientation(float x, float y, float z) { return SetOrientation(glm::vec3(x, y, z)); }
  bool SetTransform(const glm::vec3& position, const glm::quat& orientation);

  // Publishes the queued changes and takes in the observed poses; true when
  // anything was published or observed. On the device's thread only.
  bool Update();
  bool Update(std::list<std::shared_ptr<IData>>& observedItems);

  glm::vec3 GetPosition();
  glm::quat GetOrientation();
  Transform GetTransform();
  // Degrees.
  glm::vec3 GetEulerAngles();
  void MixLocalTransforms(glm::vec3& position, glm::quat& orientation);

  // Drops the queued and unobserved changes; the local pose stays.
  void ClearPendingData();
  // Forgets the channels, which their owner is about to delete: a copy held
  // elsewhere then publishes and observes nothing, and changes only move the
  // local pose.
  void Detach();
  // Sets the base pose; nothing is published.
  void SetLocalTransform(const glm::vec3& position, const glm::quat& orientation);

 private:
  enum Mode : int32_t { kPlain = 0, kIndexed = 1 };

  // What one change puts into its event and does to an unobserved pose.
  struct Change {
    bool hasPosition = false;  // the operation was given a position or offset
    bool hasRotation = false;  // ... an orientation or rotation
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    bool absolutePosition = false;
    bool absoluteOrientation = false;
    bool translateRelative = false;
    bool rotateRelative = false;
  };

  static glm::quat FromDegrees(const glm::vec3& degrees);
  // Checks, stamps and queues one change; unobserved, applies it locally.
  bool Submit(const Change& change, const char* function);
  // Mutex held.
  void PublishData(std::shared_ptr<IData> item);
  bool HasObserver() const { return mode_ == kPlain ? observer_ != nullptr : indexedObserver_ != nullptr; }
  // Mutex held: an observed pose becomes the base and retires this
  // dispatcher's changes that it contains.
  void TakeObserved(const zq::ch::TransformChannelDataEvent& event);

  // Set by Init before the dispatcher is shared; read-only afterwards.
  std::string name_;
  int32_t contributorId_ = -1;

  std::mutex mutex_;
  // Guarded by mutex_ (sequenceNumber_ is changed only under it as well).
  std::atomic<int32_t> sequenceNumber_{0};
  int32_t mode_ = kPlain;
  TransformProducer* producer_ = nullptr;      // not owned
  TransformObserver* observer_ = nullptr;      // not owned, may be null
  CoordinateFrameId index_;
  ChannelProducer* indexedProducer_ = nullptr;  // not owned
  ChannelObserver* indexedObserver_ = nullptr;  // not owned, may be null
  std::vector<std::shared_ptr<IData>> pendingData_;
  std::deque<std::shared_ptr<IData>> unobservedData_;  // oldest first
  glm::vec3 localPosition_{0.0f, 0.0f, 0.0f};
  glm::quat localOrientation_{1.0f, 0.0f, 0.0f, 0.0f};
};
