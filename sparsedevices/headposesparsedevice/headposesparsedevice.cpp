/*
 * Holds the simulated head's tracking state and pose and publishes them from OnUpdate. Setters
 * change the state under stateMutex_ and raise stateChanged_, and the next tick with a channel
 * sends one snapshot of it all. The pose lives in a dispatcher that Init makes and Uninit drops,
 * reached through a slot. A requested reset only raises an event with the current pose; the head
 * is put elsewhere when another device's reset event arrives in OnDeviceEvent.
 */
#include "headposesparsedevice.h"

#include <algorithm>
#include <cmath>

#include "channels.pb.h"
#include "dazevents.pb.h"
#include "headposecommandhandler.h"
#include "logger.h"
#include "protomessagedatatemplate.h"
#include "protoutils.h"
#include "sparsedeviceevents.pb.h"
#include "stringutils.h"
#include "transformdispatcher.h"

namespace {

bool HasNaN(const glm::vec3& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }
bool HasNaN(const glm::quat& q) {
  return std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z) || std::isnan(q.w);
}

// The string a setting holds, or the empty name.
std::string ChannelNameOf(ConfigurationState& configuration, const std::string& setting) {
  const zq::cfg::Variant* value = configuration.GetMutableValue(setting);
  return value->value_case() == zq::cfg::Variant::kStringValue ? value->string_value() : std::string();
}

}  // namespace

HeadposeSparseDevice::HeadposeSparseDevice() : SparseDevice(SparseDeviceType::Headpose) {
  SetCommandHandler(1, std::make_unique<HeadposeCommandHandler>());
}

HeadposeSparseDevice::~HeadposeSparseDevice() = default;

ChannelProducer* HeadposeSparseDevice::FindProducerChannelBySetting(const std::string& setting) {
  return FindProducerChannel(ChannelNameOf(GetConfigurationState(), setting));
}

ChannelObserver* HeadposeSparseDevice::FindObserverChannelBySetting(const std::string& setting) {
  return FindObserverChannel(ChannelNameOf(GetConfigurationState(), setting));
}

bool HeadposeSparseDevice::Init(const ManifestProcessor::ManifestData& data,
                                SparseDeviceApplicationServices* application) {
  // A repeated Init follows an Uninit that deleted the channels the last
  // dispatcher and state channel point to: nothing may use them again, even
  // when this Init stops part-way and the base registers the device anyway.
  stateChannel_ = nullptr;
  dispatcher_.Clear();

  // The base comes first, as the channel searches below look among what it has set up.
  if (!SparseDevice::Init(data, application)) return false;

  ChannelProducer* stateChannel = FindProducerChannelBySetting("HeadTrackingStateChannel");
  if (stateChannel == nullptr) {
    LOG_ERROR("Failed to find head tracking state channel");
    return false;
  }
  // Stored before the transform channel is looked for. If that search fails, Init returns false,
  // but OnUpdate can still publish the state and skips the pose, as the slot is empty.
  stateChannel_ = stateChannel;

  // A dynamic_cast of null gives null, so the one test below covers both a missing channel and one
  // of another type.
  auto* producer = dynamic_cast<TransformDispatcher::TransformProducer*>(
      FindProducerChannelBySetting("HeadTransformChannel"));
  if (producer == nullptr) {
    LOG_ERROR("Failed to find head transform producer channel");
    return false;
  }
  auto* observer = dynamic_cast<TransformDispatcher::TransformObserver*>(
      FindObserverChannelBySetting("HeadTransformChannel"));
  if (observer == nullptr) {
    LOG_VERBOSE(
        "Failed to find head transform observer channel, will not use globally corrected head transform "
        "values");
  }

  auto dispatcher = std::make_shared<TransformDispatcher>();
  // Initialised before it goes into the slot, because from Set on other threads may copy and use
  // it.
  dispatcher->Init(GetInfo()->name, GetDeviceId(), producer, observer);
  dispatcher_.Set(dispatcher);

  // Reached only when both required channels were found. The handler holds a bare this, so it must
  // not be called once the device is gone.
  if (EventDispatcher* events = GetEventDispatcher()) {
    events->AddHandler(zq::daz::DeviceEvent().GetTypeName(),
                       std::make_shared<std::function<bool(AMessage*)>>(
                           [this](AMessage* message) { return OnDeviceEvent(message); }));
  }
  return true;
}

void HeadposeSparseDevice::Uninit() {
  // Both are dropped before the base deletes the channels they point to. A later OnUpdate finds
  // null and an empty slot and touches neither channel.
  stateChannel_ = nullptr;
  dispatcher_.Clear();
  SparseDevice::Uninit();
}

bool HeadposeSparseDevice::OnUpdate() {
  // Read once, so that the listeners and the event below act on the same answer. On a tick that
  // reads false, a request arriving later stays set for the next one.
  const bool resetRequested = resetRequested_.load();
  if (resetRequested) {
    // Called before the pose is read, so a pose change made by a listener is already in the event.
    for (const Listener& listener : resetRequestListeners_) listener();
  }

  if (std::shared_ptr<TransformDispatcher> dispatcher = GetTransformDispatcher()) {
    // The pose with every queued change applied, read before the observed
    // data of this tick is taken in.
    const TransformDispatcher::Transform pose = dispatcher->GetTransform();
    dispatcher->Update();
    if (resetRequested) {
      zq::sd::HeadposeResetEvent event;
      // The transform is a pair with the orientation first and the position second.
      ProtoUtils::ConvertTo(pose.second, event.mutable_position());
      ProtoUtils::ConvertTo(pose.first, event.mutable_orientation());
      QueueSparseDeviceEvent(event);
      // Lowered only where an event was queued, so a request made while there is no dispatcher
      // stays pending.
      resetRequested_.store(false);
    }
  }

  // Without a channel the flag stays up, and the change goes out on the first tick that has one.
  if (stateChannel_ != nullptr && stateChanged_.load()) {
    LOG_VERBOSE("sending head tracking state update");
    // Held until the flag is lowered. Otherwise a setter could change a value after it was copied
    // and have its flag wiped, and that change would not be sent.
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto item = std::make_shared<ProtoMessageDataTemplate<zq::ch::HeadTrackingStateDataEvent>>();
    zq::ch::HeadTrackingStateDataEvent& event = item->GetEvent();
    event.set_mode(mode_);
    event.set_confidence(confidence_);
    event.set_error(error_);
    event.set_map_events(mapEvents_);
    // Map events are sent once, while mode, confidence and error are repeated in every message.
    // Adding 1 and then 4 between two ticks sends 5, and the next message carries 0 unless more
    // were added.
    mapEvents_ = 0;
    stateChannel_->SetData(item);
    stateChanged_.store(false);
  }
  return true;
}

bool HeadposeSparseDevice::OnDeviceEvent(AMessage* message) {
  zq::daz::DeviceEvent event;
  if (GetMessageContext() == nullptr || !GetMessageContext()->DecodeMessage(message, &event)) {
    // Ignored: a false here would stop the device's processing of the
    // server events that follow it.
    LOG_ERROR("Can't decode device event message.");
    return true;
  }
  // That event carries a pose this device already had. Applying it would undo later moves and drop
  // pending data.
  if (event.device_name() == GetInfo()->name) return true;  // our own reset, sent back
  if (event.event_type() != zq::sd::HeadposeResetEvent().GetTypeName()) return true;

  // Data that does not parse resets to the origin.
  glm::vec3 position(0.0f);
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  zq::sd::HeadposeResetEvent reset;
  // Parsed in part and checked here: a whole parse would have the library
  // print its own complaint about missing fields to standard error.
  if (reset.ParsePartialFromString(event.event_data()) && reset.IsInitialized()) {
    ProtoUtils::ConvertTo(reset.position(), &position);
    ProtoUtils::ConvertTo(reset.orientation(), &orientation);
    // A NaN would spread into later moves and turns, so such a reset is dropped whole and the head
    // stays where it is.
    if (HasNaN(position) || HasNaN(orientation)) {
      LOG_ERROR("Ignoring head pose reset from %s: it carries a NaN value",
                LoggedText(event.device_name()).c_str());
      return true;
    }
  }
  ResetHeadpose(position, orientation);
  return true;
}

bool HeadposeSparseDevice::SetConfidence(float confidence) {
  // A NaN stays NaN here and is then never a change.
  confidence = std::min(std::max(confidence, 0.0f), 1.0f);
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The comparison is with the stored value, so small steps add up: from 0.5, a call with 0.50005
  // is ignored, and one with 0.50015 is stored and published.
  if (std::fabs(confidence - confidence_) > 0.0001f) {
    confidence_ = confidence;
    stateChanged_.store(true);
  }
  return true;
}

bool HeadposeSparseDevice::SetError(zq::sd::ZQHeadTrackingError error) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (error != error_) {
    error_ = error;
    stateChanged_.store(true);
  }
  return true;
}

bool HeadposeSparseDevice::SetMode(zq::sd::ZQHeadTrackingMode mode) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (mode != mode_) {
    mode_ = mode;
    stateChanged_.store(true);
  }
  return true;
}

bool HeadposeSparseDevice::AddMapEvents(uint64_t events) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Bits already waiting are no change: with 5 pending, adding 4 does nothing and adding 2 makes
  // 7. After a publish the same bit counts as new again.
  if ((mapEvents_ | events) != mapEvents_) {
    mapEvents_ |= events;
    stateChanged_.store(true);
  }
  return true;
}

float HeadposeSparseDevice::GetConfidence() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return confidence_;
}

zq::sd::ZQHeadTrackingError HeadposeSparseDevice::GetError() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return error_;
}

zq::sd::ZQHeadTrackingMode HeadposeSparseDevice::GetMode() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return mode_;
}

void HeadposeSparseDevice::RequestReset() { resetRequested_.exchange(true); }

void HeadposeSparseDevice::ResetHeadpose(const glm::vec3& position, const glm::quat& orientation) {
  std::shared_ptr<TransformDispatcher> dispatcher = GetTransformDispatcher();
  if (!dispatcher) return;
  // The pose is set first, then changes still pending from before the reset are dropped so that
  // they do not shift the new pose. Listeners come last and find the reset done; without a
  // dispatcher they are not called.
  dispatcher->SetLocalTransform(position, orientation);
  dispatcher->ClearPendingData();
  for (const Listener& listener : resetListeners_) listener();
}

void HeadposeSparseDevice::AddResetListener(Listener listener) {
  // The list has no lock and ResetHeadpose walks it, so add listeners before the device runs or on
  // its own thread, and not from inside a listener: push_back may move the elements. The request
  // list below follows the same rule.
  resetListeners_.push_back(std::move(listener));
}

void HeadposeSparseDevice::AddResetRequestListener(Listener listener) {
  resetRequestListeners_.push_back(std::move(listener));
}
