/*
 * Turns pose changes into transform events and predicts the pose they lead to before the channel
 * reports it back. Setters go through Submit, which queues an event; an Update hands the queue to
 * the producer and, with an observer, keeps the sent items as unobserved. An observed event
 * replaces the local pose and removes the unobserved items it already covers. Getters start from
 * that pose and replay what is left; without an observer, Submit moves the local pose itself. The
 * mutex guards the queues and the pose.
 */
#include "transformdispatcher.h"

#include <cmath>

#include "protoutils.h"
#include "transformeventapply.h"

namespace {

constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kRadiansToDegrees = 57.29578f;

bool HasNaN(const glm::vec3& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }
bool HasNaN(const glm::quat& q) { return std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z) || std::isnan(q.w); }

glm::vec3 PositionOf(const zq::ch::TransformChannelDataEvent& event) {
  glm::vec3 position;
  ProtoUtils::ConvertTo(event.transform().position(), &position);
  return position;
}

glm::quat RotationOf(const zq::ch::TransformChannelDataEvent& event) {
  glm::quat rotation;
  ProtoUtils::ConvertTo(event.transform().rotation(), &rotation);
  return rotation;
}

// The transform event of an item of either mode, or null.
const zq::ch::TransformChannelDataEvent* TransformOf(const std::shared_ptr<IData>& item) {
  if (auto* plain = dynamic_cast<TransformDispatcher::TransformData*>(item.get())) return &plain->GetEvent();
  if (auto* indexed = dynamic_cast<TransformDispatcher::IndexedTransformData*>(item.get()))
    return &indexed->GetEvent().transform();
  return nullptr;
}

// One event applied to a pose.
void ApplyEvent(const zq::ch::TransformChannelDataEvent& event, glm::vec3& position, glm::quat& orientation) {
  if (!ApplyTransformEvent(event, position, orientation)) {
    LOG_WARNING("nan value found in local unobserved transform data");
  }
}

}  // namespace

// Switches to indexed mode: events then carry the coordinate frame, and only the Update that takes
// a list of observed items works.
void TransformDispatcher::InitIndexed(const std::string& name, int32_t contributorId, const CoordinateFrameId& index,
                                      ChannelProducer* producer, ChannelObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
  contributorId_ = contributorId;
  mode_ = kIndexed;
  index_ = index;
  indexedProducer_ = producer;
  indexedObserver_ = observer;
}

// The glm constructor takes Euler angles in radians, so 90 degrees goes in as about 1.5708.
glm::quat TransformDispatcher::FromDegrees(const glm::vec3& degrees) { return glm::quat(degrees * kDegreesToRadians); }

// Common path of all the setters. It returns false only for a NaN, and then nothing has been
// queued and no sequence number used, even if just one of the two parts was bad.
bool TransformDispatcher::Submit(const Change& change, const char* function) {
  if (change.hasPosition && HasNaN(change.position)) {
    ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, function, "%s received NaN value when setting position", name_.c_str());
    return false;
  }
  if (change.hasRotation && HasNaN(change.rotation)) {
    ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, function, "%s received NaN value when setting orientation", name_.c_str());
    return false;
  }

  // Built before the lock; stamped and queued under it.
  zq::ch::TransformChannelDataEvent event;
  // A part the operation did not give is still written, with the value Change starts with. Those
  // defaults therefore have to mean no move and no turn.
  ProtoUtils::ConvertTo(change.position, event.mutable_transform()->mutable_position());
  ProtoUtils::ConvertTo(change.rotation, event.mutable_transform()->mutable_rotation());
  event.set_absolute_position(change.absolutePosition);
  event.set_absolute_orientation(change.absoluteOrientation);
  event.set_translate_relative(change.translateRelative);
  event.set_rotate_relative(change.rotateRelative);

  // Held from here to the end, so that events enter the queue in the order of their sequence
  // numbers and the local pose changes in that same order.
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<IData> item;
  if (mode_ == kIndexed) {
    auto indexed = std::make_shared<IndexedTransformData>();
    // Swap moves the contents over without copying; event is not used again.
    indexed->GetEvent().mutable_transform()->Swap(&event);
    // The frame lets the receiving side, including the Update below, tell which dispatcher an item
    // belongs to.
    ProtoUtils::ConvertTo(index_, indexed->GetEvent().mutable_cfuid());
    item = std::move(indexed);
  } else {
    auto plain = std::make_shared<TransformData>();
    plain->GetEvent().Swap(&event);
    item = std::move(plain);
  }
  PublishData(std::move(item));

  // With an observer the local pose must stay at the last observed one, because the getters replay
  // the queued events on top of it.
  if (!HasObserver()) {
    // Only what the operation was given, without normalising; a local
    // offset turns with the orientation just computed.
    if (change.hasRotation) {
      if (change.absoluteOrientation) {
        localOrientation_ = change.rotation;
      } else {
        // The order of the factors decides the frame: a new rotation on the right turns about the
        // object's own axes, on the left about the fixed axes.
        localOrientation_ = change.rotateRelative ? localOrientation_ * change.rotation
                                                  : change.rotation * localOrientation_;
      }
    }
    if (change.hasPosition) {
      if (change.absolutePosition) {
        localPosition_ = change.position;
      } else {
        // An offset that is not relative is simply added: (1, 2, 3) moved by (1, 0, 0) gives (2,
        // 2, 3).
        localPosition_ += change.translateRelative ? TurnKeepingLength(localOrientation_, change.position)
                                                   : change.position;
      }
    }
  }
  return true;
}

// Stamps an item with contributor and sequence number and queues it; sending is left to Update.
// The caller holds mutex_. An item of neither transform type is dropped.
void TransformDispatcher::PublishData(std::shared_ptr<IData> item) {
  zq::ch::TransformChannelDataEvent* event = nullptr;
  if (auto* plain = dynamic_cast<TransformData*>(item.get())) event = &plain->GetEvent();
  if (auto* indexed = dynamic_cast<IndexedTransformData*>(item.get()))
    event = indexed->GetEvent().mutable_transform();
  if (event == nullptr) return;
  zq::ch::ContributorInfo* contributor = event->add_contributors();
  contributor->set_contributor_id(contributorId_);
  // fetch_add returns the old value, so a counter at 4 stamps 5. TakeObserved compares these
  // numbers to see which items an observed pose already contains.
  contributor->set_sequence_number(sequenceNumber_.fetch_add(1) + 1);
  pendingData_.push_back(std::move(item));
}

bool TransformDispatcher::MovePosition(const glm::vec3& offset) {
  Change change;
  change.hasPosition = true;
  change.position = offset;
  return Submit(change, "TransformDispatcher::MovePosition");
}

bool TransformDispatcher::MoveTransform(const glm::vec3& offset, const glm::quat& rotation) {
  Change change;
  change.hasPosition = true;
  change.position = offset;
  change.hasRotation = true;
  change.rotation = rotation;
  return Submit(change, "TransformDispatcher::MoveTransform");
}

// Both parts are taken in the object's own frame. As the rotation is applied first, the offset
// follows the new orientation.
bool TransformDispatcher::MoveTransformLocally(const glm::vec3& offset, const glm::quat& rotation) {
  Change change;
  change.hasPosition = true;
  change.position = offset;
  change.hasRotation = true;
  change.rotation = rotation;
  change.translateRelative = true;
  change.rotateRelative = true;
  return Submit(change, "TransformDispatcher::MoveTransformLocally");
}

bool TransformDispatcher::RotateOrientation(const glm::quat& rotation) {
  Change change;
  change.hasRotation = true;
  change.rotation = rotation;
  return Submit(change, "TransformDispatcher::RotateOrientation");
}

bool TransformDispatcher::RotateOrientationLocally(const glm::quat& rotation) {
  Change change;
  change.hasRotation = true;
  change.rotation = rotation;
  change.rotateRelative = true;
  return Submit(change, "TransformDispatcher::RotateOrientationLocally");
}

bool TransformDispatcher::SetPosition(const glm::vec3& position) {
  Change change;
  change.hasPosition = true;
  change.position = position;
  change.absolutePosition = true;
  return Submit(change, "TransformDispatcher::SetPosition");
}

bool TransformDispatcher::SetOrientation(const glm::quat& orientation) {
  Change change;
  change.hasRotation = true;
  change.rotation = orientation;
  change.absoluteOrientation = true;
  return Submit(change, "TransformDispatcher::SetOrientation");
}

bool TransformDispatcher::SetTransform(const glm::vec3& position, const glm::quat& orientation) {
  Change change;
  change.hasPosition = true;
  change.position = position;
  change.hasRotation = true;
  change.rotation = orientation;
  change.absolutePosition = true;
  change.absoluteOrientation = true;
  return Submit(change, "TransformDispatcher::SetTransform");
}

// Takes an observed pose as the new base and drops our own sent items that it already includes.
// The caller holds mutex_ and has ruled out NaN values.
void TransformDispatcher::TakeObserved(const zq::ch::TransformChannelDataEvent& event) {
  localPosition_ = PositionOf(event);
  localOrientation_ = RotationOf(event);
  for (const zq::ch::ContributorInfo& contributor : event.contributors()) {
    if (contributor.contributor_id() != contributorId_) continue;
    // Items lie in sending order, so the loop can stop at the first newer one. With 5, 6 and 7
    // waiting and 6 reported, 5 and 6 go, while 7 stays to be replayed. Items without a readable
    // number are dropped on the way.
    while (!unobservedData_.empty()) {
      const zq::ch::TransformChannelDataEvent* oldest = TransformOf(unobservedData_.front());
      if (oldest != nullptr && oldest->contributors_size() > 0 &&
          oldest->contributors(0).sequence_number() > contributor.sequence_number())
        break;
      unobservedData_.pop_front();
    }
  }
}

// For plain mode: sends what is queued, then takes in what the observer has collected. Returns
// true if anything was sent or an observed pose was accepted.
bool TransformDispatcher::Update() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ != kPlain) {
    LOG_ERROR("Incorrect Update() method invoked!");
    return false;
  }
  bool result = false;
  if (producer_ != nullptr) {
    for (std::shared_ptr<IData>& item : pendingData_) {
      // SetData gets its own copy of the pointer; the move into unobservedData_ has to come after
      // it, or a null pointer would be sent.
      producer_->SetData(item);
      result = true;
      if (observer_ != nullptr) unobservedData_.push_back(std::move(item));
    }
    // With an observer the entries have been moved from and are null by now. Without a producer
    // this is not reached, and the items stay queued.
    pendingData_.clear();
  }
  if (observer_ != nullptr) {
    std::vector<std::shared_ptr<IData>> observed;
    observer_->PopAllData(observed);
    for (const std::shared_ptr<IData>& item : observed) {
      const zq::ch::TransformChannelDataEvent* event = TransformOf(item);
      if (event == nullptr) continue;
      // A peer's NaN would poison the pose for good: that one pose is skipped.
      if (HasNaN(PositionOf(*event)) || HasNaN(RotationOf(*event))) {
        LOG_WARNING("%s ignored an observed transform with a NaN value", name_.c_str());
        continue;
      }
      TakeObserved(*event);
      result = true;
    }
  }
  return result;
}

// For indexed mode, where the caller passes the observed items in. The list is only read, so it
// can be handed to several dispatchers, each picking out its own frame.
bool TransformDispatcher::Update(std::list<std::shared_ptr<IData>>& observedItems) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ != kIndexed) {
    LOG_ERROR("Incorrect Update() method invoked!");
    return false;
  }
  bool result = false;
  if (indexedProducer_ != nullptr) {
    for (std::shared_ptr<IData>& item : pendingData_) {
      indexedProducer_->SetData(item);
      result = true;
      if (indexedObserver_ != nullptr) unobservedData_.push_back(std::move(item));
    }
    pendingData_.clear();
  }
  // The observer is only tested here, not read; the items come from the list.
  if (indexedObserver_ != nullptr) {
    for (const std::shared_ptr<IData>& item : observedItems) {
      auto* indexed = dynamic_cast<IndexedTransformData*>(item.get());
      if (indexed == nullptr) continue;
      CoordinateFrameId frame;
      ProtoUtils::ConvertTo(indexed->GetEvent().cfuid(), &frame);
      if (frame != index_) continue;
      const zq::ch::TransformChannelDataEvent& event = indexed->GetEvent().transform();
      if (HasNaN(PositionOf(event)) || HasNaN(RotationOf(event))) {
        LOG_WARNING("%s ignored an observed transform with a NaN value", name_.c_str());
        continue;
      }
      TakeObserved(event);
      result = true;
    }
  }
  return result;
}

// Computes the current pose into the two arguments without changing the stored one.
void TransformDispatcher::MixLocalTransforms(glm::vec3& position, glm::quat& orientation) {
  std::lock_guard<std::mutex> lock(mutex_);
  position = localPosition_;
  orientation = localOrientation_;
  // Without an observer Submit has already applied each change, and a replay would count it twice.
  if (!HasObserver()) return;
  // Sent items are older than pending ones and have to be applied first. From an observed x of 10,
  // a sent move of 1 and a pending move of 2 give 13.
  for (const std::shared_ptr<IData>& item : unobservedData_) {
    if (const zq::ch::TransformChannelDataEvent* event = TransformOf(item)) ApplyEvent(*event, position, orientation);
  }
  for (const std::shared_ptr<IData>& item : pendingData_) {
    if (const zq::ch::TransformChannelDataEvent* event = TransformOf(item)) ApplyEvent(*event, position, orientation);
  }
}

glm::vec3 TransformDispatcher::GetPosition() {
  glm::vec3 position;
  glm::quat orientation;
  MixLocalTransforms(position, orientation);
  return position;
}

glm::quat TransformDispatcher::GetOrientation() {
  glm::vec3 position;
  glm::quat orientation;
  MixLocalTransforms(position, orientation);
  return orientation;
}

// Takes both parts under one lock, whereas separate calls for position and orientation may
// straddle an update.
TransformDispatcher::Transform TransformDispatcher::GetTransform() {
  glm::vec3 position;
  glm::quat orientation;
  MixLocalTransforms(position, orientation);
  return {orientation, position};
}

glm::vec3 TransformDispatcher::GetEulerAngles() { return QuatToEulerAngles(GetOrientation()) * kRadiansToDegrees; }

// Unsent changes are lost, and with an observer the getters fall back to the last observed pose.
void TransformDispatcher::ClearPendingData() {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingData_.clear();
  unobservedData_.clear();
}

// Takes the lock so that an Update in progress finishes with the channel objects first. After the
// return neither Update uses them.
void TransformDispatcher::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  producer_ = nullptr;
  observer_ = nullptr;
  indexedProducer_ = nullptr;
  indexedObserver_ = nullptr;
  pendingData_.clear();
  unobservedData_.clear();
}

// Sets the base pose without queueing an event, so the channel does not hear of it. With an
// observer, waiting changes are still replayed on top, and the next observed pose replaces it.
void TransformDispatcher::SetLocalTransform(const glm::vec3& position, const glm::quat& orientation) {
  std::lock_guard<std::mutex> lock(mutex_);
  localPosition_ = position;
  localOrientation_ = orientation;
}
