/*
 * Holds the state, centre transform and keypoints of two hands and publishes them on channels from
 * OnUpdate. Setters may run on other threads: they store the new value under a lock and raise an
 * atomic flag, which the next tick takes before it copies the value out. Init must find the data
 * channel and both hand-centre producers, while the keypoints channels and the keypoints file are
 * optional. When mock keypoints are switched on, a new keypose or a centre update refills a hand's
 * keypoints from the file's entry. stateMutex_ is taken before a keypoint's mutex, and that order
 * must be kept.
 */
#include "handtrackingsparsedevice.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "channels.pb.h"
#include "dazevents.pb.h"
#include "handtrackingcommandhandler.h"
#include "logger.h"
#include "osutils.h"
#include "protomessagedatatemplate.h"
#include "protoutils.h"
#include "sparsedeviceevents.pb.h"
#include "stringutils.h"
#include "transformdispatcher.h"

namespace {

using HandTrackingDataProducer =
    ChannelProducerTemplate<zq::ch::HandTrackingDataEvent,
                            ProtoMessageDataTemplate<zq::ch::HandTrackingDataEvent>>;

// The keypose names, also the keys of the keypoints file's entries.
const std::pair<const char*, int32_t> kKeyposeNames[] = {
    {"Finger", 0},   {"Fist", 1}, {"Pinch", 2}, {"Thumb", 3},  {"L", 4},
    {"OpenHand", 5}, {"Ok", 6},   {"C", 7},     {"NoPose", 8}, {"NoHand", 9},
};

const char* const kHandNames[HandTrackingSparseDevice::kHandCount] = {"Left", "Right"};

// A NaN compares unequal to everything, itself included, so it has to be looked for component by
// component.
bool HasNaN(const glm::vec3& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }
bool HasNaN(const glm::quat& q) {
  return std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z) || std::isnan(q.w);
}

// The value of a keypoint that is not set. Four zeros are not a valid rotation, which tells it
// apart from a real pose without rotation, whose quaternion is (1, 0, 0, 0).
Pose ZeroPose() {
  Pose pose;
  pose.rotation = glm::quat(0.0f, 0.0f, 0.0f, 0.0f);
  return pose;
}

}  // namespace

// Both hands start with the no-hand keypose and zeroed keypoints. A caller may pass a derived
// command handler; null selects the plain one. It is entered under number 1, the number
// OnDeviceUnregistered uses to find it again.
HandTrackingSparseDevice::HandTrackingSparseDevice(std::unique_ptr<HandTrackingCommandHandler> handler)
    : SparseDevice(SparseDeviceType::HandTracking) {
  for (HandRecord& record : hands_) {
    record.state.keypose = kNoHandKeypose;
    record.state.hand_confidence = 1.0f;
    record.keypointPoses.fill(ZeroPose());
  }
  if (handler == nullptr) handler = std::make_unique<HandTrackingCommandHandler>();
  SetCommandHandler(1, std::move(handler));
}

HandTrackingSparseDevice::~HandTrackingSparseDevice() = default;

// --- Set-up -----------------------------------------------------------------

std::string HandTrackingSparseDevice::ChannelNameOf(const std::string& setting) {
  // A setting that is not a string gives an empty channel name, so the caller's channel lookup
  // decides what happens next.
  const zq::cfg::Variant* value = GetConfigurationState().GetMutableValue(setting);
  return value->value_case() == zq::cfg::Variant::kStringValue ? value->string_value() : std::string();
}

// Anything but a boolean true switches the mock keypoints off. The result is kept in an atomic
// because TryMockKeypoints reads it from whichever thread changes a hand's state.
void HandTrackingSparseDevice::RefreshEmitMockKeypoints() {
  static const std::string kEmitMockKeypoints = "EmitMockKeypoints";  // read every tick: built once
  const zq::cfg::Variant* value = GetConfigurationState().GetMutableValue(kEmitMockKeypoints);
  emitMockKeypoints_.store(value->value_case() == zq::cfg::Variant::kBooleanValue && value->boolean_value());
}

// Drops the channel pointers and both dispatchers. OnUpdate and PublishKeypoints test each of them
// for null, so a tick after this call publishes nothing through them.
void HandTrackingSparseDevice::ForgetChannels() {
  dataChannel_ = nullptr;
  for (HandRecord& record : hands_) {
    record.keypointsChannel = nullptr;
    record.handCenterDispatcher.Clear();
  }
}

// The channels are forgotten before the base is shut down, so this class holds no pointer to them
// while the base does its part.
void HandTrackingSparseDevice::Uninit() {
  ForgetChannels();
  SparseDevice::Uninit();
}

bool HandTrackingSparseDevice::Init(const ManifestProcessor::ManifestData& data,
                                    SparseDeviceApplicationServices* application) {
  // Nothing of an earlier Init may be used again, also when this Init stops
  // part-way and the base registers the device all the same.
  ForgetChannels();

  if (!SparseDevice::Init(data, application)) return false;

  // dynamic_cast gives null for a null pointer as well as for a channel of another type, so the
  // one test below covers both a missing and a mismatched channel.
  dataChannel_ =
      dynamic_cast<HandTrackingDataProducer*>(FindProducerChannel(ChannelNameOf("HandTrackingDataChannel")));
  if (dataChannel_ == nullptr) {
    LOG_ERROR("Failed to find hand tracking data channel property %s", "HandTrackingDataChannel");
    return false;
  }

  // The results are ignored on purpose of the flow here: a hand without a keypoints channel logs
  // an error and Init goes on, unlike a missing hand-centre producer, which ends it.
  SetKeypointsChannel(kLeftHand, kHandNames[kLeftHand]);
  SetKeypointsChannel(kRightHand, kHandNames[kRightHand]);

  if (!InitHandCenter(
          kLeftHand, "LeftHandCenterTransformChannel",
          "Failed to find hand tracking left hand center transform producer channel property %s",
          "Failed to find hand tracking left hand center transform observer channel for property %s, "
          "will not use globally corrected transform values")) {
    return false;
  }
  if (!InitHandCenter(
          kRightHand, "RightHandCenterTransformChannel",
          "Failed to find hand tracking right hand center transform producer channel property %s",
          "Failed to find hand tracking right hand center transform observer channel property %s, "
          "will not use globally corrected transform values")) {
    return false;
  }

  if (EventDispatcher* events = GetEventDispatcher()) {
    events->AddHandler(zq::daz::DeviceEvent().GetTypeName(),
                       std::make_shared<std::function<bool(AMessage*)>>(
                           [this](AMessage* message) { return OnDeviceEvent(message); }));
  }

  // Nothing in this step makes Init fail. A refused or unreadable file only means that its
  // keyposes have no entries, and TryMockKeypoints then clears the hand's keypoints for them.
  const zq::cfg::Variant& keypointsFile = GetConfigurationState().GetValue("KeypointsFile");
  if (keypointsFile.value_case() == zq::cfg::Variant::kStringValue && !keypointsFile.string_value().empty()) {
    const std::string& file = keypointsFile.string_value();
    const std::string dataDirectory = GetDataDirectory();
    const std::string path = dataDirectory + file;
    // The setting can come by request: it names a file below the data
    // directory and nothing else, also once links are followed (the file
    // and what it includes), and it is escaped in log lines.
    if (!IsPathBelowDirectory(file) ||
        (FileExists(path) && !IsResolvedPathInsideDirectory(path, dataDirectory))) {
      LOG_ERROR("Setting KeypointsFile '%s' is not a file below the data directory %s; no keypoints read",
                LoggedText(file).c_str(), LoggedText(dataDirectory).c_str());
    } else if (keypointsManifest_.ParseHandTrackingKeypointsManifest(path, dataDirectory)) {
      LOG_VERBOSE("Successfully read in hand tracking keypoints file %s.", LoggedText(file).c_str());
    }
  }
  // Read here as well as in OnUpdate, so that a state set before the first tick already follows
  // the setting.
  RefreshEmitMockKeypoints();
  return true;
}

// Looks up a producer and an observer under the same channel name. The producer is required;
// without the observer the dispatcher is still set up, with a null observer, and only a verbose
// line is logged. The messages are logged under Init's name, and each must hold one %s for the
// setting.
bool HandTrackingSparseDevice::InitHandCenter(uint8_t hand, const std::string& setting,
                                              const char* producerError, const char* observerMessage) {
  const std::string name = ChannelNameOf(setting);
  auto* producer = dynamic_cast<TransformDispatcher::TransformProducer*>(FindProducerChannel(name));
  if (producer == nullptr) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "HandTrackingSparseDevice::Init", producerError, setting.c_str());
    return false;
  }
  auto* observer = dynamic_cast<TransformDispatcher::TransformObserver*>(FindObserverChannel(name));
  if (observer == nullptr) {
    ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, "HandTrackingSparseDevice::Init", observerMessage, setting.c_str());
  }

  // Each Init makes a new dispatcher and puts it in place only after its own Init has run, so
  // another thread calling GetHandCenterDispatcher does not get one that is half set up.
  auto dispatcher = std::make_shared<TransformDispatcher>();
  dispatcher->Init(GetInfo()->name, GetDeviceId(), producer, observer);
  hands_[hand].handCenterDispatcher.Set(std::move(dispatcher));
  return true;
}

// Clears the publishing flags first, so that they are reset even when the channel is not found.
// The setting's name is built from the hand's name: "Left" gives "LeftHandKeypointsChannel".
bool HandTrackingSparseDevice::SetKeypointsChannel(uint8_t hand, const std::string& handName) {
  HandRecord& record = hands_[hand];
  for (int k = 0; k < kKeypointCount; ++k) {
    record.keypointChanged[k].store(false);
    record.keypointSet[k].store(false);
  }
  const std::string setting = handName + "HandKeypointsChannel";
  ChannelProducer* channel = FindProducerChannel(ChannelNameOf(setting));
  if (channel == nullptr) {
    LOG_ERROR("Failed to find %s hand keypoints channel property %s", handName.c_str(), setting.c_str());
    return false;
  }
  record.keypointsChannel = channel;
  return true;
}

// --- Tick -------------------------------------------------------------------

bool HandTrackingSparseDevice::OnUpdate() {
  RefreshEmitMockKeypoints();

  // The flag is taken before the states are copied, so a change made while
  // this tick publishes is published again on the next one, never lost.
  if (dataChannel_ != nullptr && stateChanged_.exchange(false)) {
    // Both hands are copied under one lock, so the published item shows them at the same moment.
    std::lock_guard<std::mutex> lock(stateMutex_);
    auto item = std::make_shared<ProtoMessageDataTemplate<zq::ch::HandTrackingDataEvent>>();
    zq::sd::ZQHandTrackingData* data = item->GetEvent().mutable_data();
    ProtoUtils::ConvertTo(hands_[kLeftHand].state, data->mutable_left_hand_state());
    ProtoUtils::ConvertTo(hands_[kRightHand].state, data->mutable_right_hand_state());
    // hand_flag is raised for a hand whose handTracked_ is false; for a tracked hand the field
    // stays as the conversion left it.
    if (!handTracked_[kLeftHand]) data->mutable_left_hand_state()->set_hand_flag(true);
    if (!handTracked_[kRightHand]) data->mutable_right_hand_state()->set_hand_flag(true);
    dataChannel_->SetData(item);
  }

  for (uint8_t hand = 0; hand < kHandCount; ++hand) {
    HandRecord& record = hands_[hand];
    // Read once and used twice in this pass: the listeners are told first, and the event is queued
    // at the end, after the keypoints have gone out.
    const bool resetRequested = record.handCenterResetRequested.load();
    if (resetRequested) {
      std::vector<HandListener> listeners;
      {
        // The list is copied and the lock released before the calls, because a listener that adds
        // another listener would otherwise block on the same mutex.
        std::lock_guard<std::mutex> lock(listenersMutex_);
        listeners = resetRequestListeners_;
      }
      CallListeners(listeners, static_cast<HandTrackingHandIndex>(hand));
    }

    // The shared pointer keeps the dispatcher alive for this pass even if ForgetChannels drops it
    // meanwhile. Position and orientation are read before Update, and these are the values the
    // reset event carries. Without a dispatcher the event reports the origin and no rotation.
    std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand);
    glm::vec3 position(0.0f);
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    if (dispatcher) {
      position = dispatcher->GetPosition();
      orientation = dispatcher->GetOrientation();
      if (dispatcher->Update()) TryMockKeypoints(hand);
    }

    PublishKeypoints(record);

    if (resetRequested) {
      zq::sd::HandCenterResetEvent event;
      event.set_hand_index(hand);
      ProtoUtils::ConvertTo(position, event.mutable_position());
      ProtoUtils::ConvertTo(orientation, event.mutable_orientation());
      QueueSparseDeviceEvent(event);
      // Lowered only after the event is queued, so several requests made before this point share
      // one event.
      record.handCenterResetRequested.store(false);
    }
  }
  return true;
}

// A set keypoint goes out on every tick, while one that was just reset goes out once more with the
// zero pose and then falls silent. With keypoints 3 and 7 set and 5 just reset, this tick sends 3,
// 5 and 7, and the next one sends 3 and 7.
void HandTrackingSparseDevice::PublishKeypoints(HandRecord& record) {
  // Made only when there is a keypoint to publish (most ticks have none).
  std::shared_ptr<ProtoMessageDataTemplate<zq::ch::HandTrackingKeypointDataEvent>> item;
  for (int k = 0; k < kKeypointCount; ++k) {
    // The changed flag is taken before the pose is read: a reset made on
    // another thread after this read raises it again and goes out on the
    // next tick instead of being lost.
    const bool changed = record.keypointChanged[k].exchange(false);
    if (record.keypointSet[k].load() || changed) {
      Pose pose;
      {
        // The lock covers only the copy of one pose, so a setter working on another keypoint is
        // not held up.
        std::lock_guard<std::mutex> lock(record.keypointMutexes[k]);
        pose = record.keypointPoses[k];
      }
      if (!item) item = std::make_shared<ProtoMessageDataTemplate<zq::ch::HandTrackingKeypointDataEvent>>();
      zq::ch::HandTrackingKeypoint* keypoint = item->GetEvent().add_keypoints();
      keypoint->set_index(static_cast<uint32_t>(k));
      ProtoUtils::ConvertTo(pose, keypoint->mutable_transform());
    }
  }
  // Without a keypoints channel the hand's keypoints go nowhere.
  if (item && record.keypointsChannel != nullptr) record.keypointsChannel->SetData(item);
}

// Must be called without listenersMutex_ held, with a copy of the list; a listener added during
// the calls is first called the next time.
void HandTrackingSparseDevice::CallListeners(const std::vector<HandListener>& listeners,
                                             HandTrackingHandIndex hand) {
  for (const HandListener& listener : listeners) listener(hand);
}

// --- Server events ----------------------------------------------------------

bool HandTrackingSparseDevice::OnDeviceEvent(AMessage* message) {
  zq::daz::DeviceEvent event;
  if (GetMessageContext() == nullptr || !GetMessageContext()->DecodeMessage(message, &event)) {
    LOG_ERROR("Can't decode device event message.");
    return false;
  }
  // OnUpdate queues the same kind of event, so without this test the device would apply its own
  // announcement as a new reset.
  if (event.device_name() == GetInfo()->name) return true;  // our own, sent back
  if (event.event_type() != zq::sd::HandCenterResetEvent().GetTypeName()) return true;

  // Data that does not parse resets the left hand centre to the origin.
  uint32_t hand = kLeftHand;
  glm::vec3 position(0.0f);
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  zq::sd::HandCenterResetEvent reset;
  // Parsed in part and checked here: a whole parse would have the library
  // print its own complaint about missing fields to standard error.
  if (reset.ParsePartialFromString(event.event_data()) && reset.IsInitialized()) {
    hand = reset.hand_index();
    ProtoUtils::ConvertTo(reset.position(), &position);
    ProtoUtils::ConvertTo(reset.orientation(), &orientation);
  } else {
    LOG_WARNING("Failed to parse hand center reset event");
  }
  // Checked while the index is still 32 bits wide, so that 256 is refused here and is not narrowed
  // to 0, the left hand.
  if (hand >= kHandCount) {
    LOG_WARNING("Ignoring hand center reset from %s for hand index %u",
                LoggedText(event.device_name()).c_str(), hand);
    return true;
  }
  // A NaN stored in the transform would spread into every value computed from it, so the whole
  // reset is dropped, not just the bad component.
  if (HasNaN(position) || HasNaN(orientation)) {
    LOG_ERROR("Ignoring hand center reset from %s: it carries a NaN value",
              LoggedText(event.device_name()).c_str());
    return true;
  }
  OnHandCenterReset(hand, position, orientation);
  return true;
}

// Reacts to one device name only and passes the news to the command handler entered by the
// constructor.
void HandTrackingSparseDevice::OnDeviceUnregistered(const std::string& deviceName) {
  if (deviceName != "PerceptionShimSparseDevice") return;
  if (ASparseDeviceCommandHandler* handler = GetCommandHandler(1)) handler->OnDeviceUnregistered();
}

// Sets the dispatcher's local transform first and then clears its pending data. The listeners are
// called last, outside the lock, and also when there is no dispatcher, so a listener cannot take
// the call as proof that a transform was stored.
void HandTrackingSparseDevice::OnHandCenterReset(uint32_t hand, const glm::vec3& position,
                                                 const glm::quat& orientation) {
  if (hand >= kHandCount) {
    LOG_WARNING("Invalid hand index %u", hand);
    return;
  }
  if (std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(static_cast<uint8_t>(hand))) {
    dispatcher->SetLocalTransform(position, orientation);
    dispatcher->ClearPendingData();
  }
  std::vector<HandListener> listeners;
  {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners = resetListeners_;
  }
  CallListeners(listeners, static_cast<HandTrackingHandIndex>(hand));
}

// --- Hand operations --------------------------------------------------------

bool HandTrackingSparseDevice::ValidHand(uint32_t hand, const char* function) {
  if (hand < kHandCount) return true;
  ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Invalid hand index %d", static_cast<int>(hand));
  return false;
}

bool HandTrackingSparseDevice::ValidKeypoint(size_t index, const char* function) {
  if (index < static_cast<size_t>(kKeypointCount)) return true;
  ZQ_LOG_FROM(false, LOG_LEVEL_WARNING, function, "keypointIndex %zu is out of range", index);
  return false;
}

// An invalid hand gives the zero pose, whereas a valid hand without a dispatcher gives a
// default-constructed Pose. The dispatcher's pair holds the rotation first and the position
// second.
Pose HandTrackingSparseDevice::GetHandCenter(uint8_t hand) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::GetHandCenter")) return ZeroPose();
  Pose pose;
  if (std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand)) {
    const TransformDispatcher::Transform transform = dispatcher->GetTransform();
    pose.rotation = transform.first;
    pose.position = transform.second;
  }
  return pose;
}

// True means that the hand index was valid; before Init has made a dispatcher there is nothing to
// store the pose in, and the result is still true.
bool HandTrackingSparseDevice::SetHandCenter(uint8_t hand, const Pose& pose) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::SetHandCenter")) return false;
  if (std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand)) {
    dispatcher->SetTransform(pose.position, pose.rotation);
  }
  return true;
}

// Returns shared ownership, so a caller may go on using the dispatcher after Uninit or a new Init
// has replaced it here. Null means an invalid hand or no dispatcher, and callers must test for it.
std::shared_ptr<TransformDispatcher> HandTrackingSparseDevice::GetHandCenterDispatcher(uint8_t hand) const {
  if (!ValidHand(hand, "HandTrackingSparseDevice::GetHandCenterDispatcher")) return nullptr;
  return hands_[hand].handCenterDispatcher.Get();
}

bool HandTrackingSparseDevice::GetHandTracked(uint8_t hand) const {
  if (!ValidHand(hand, "HandTrackingSparseDevice::GetHandTracked")) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  return handTracked_[hand];
}

// Raises the flag even when the value is the same, so each call leads to a publication of both
// hands' states.
void HandTrackingSparseDevice::SetHandTracked(uint8_t hand, bool tracked) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::SetHandTracked")) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  handTracked_[hand] = tracked;
  stateChanged_.store(true);
}

// Copies the whole record under the lock, so the caller does not see a half-written state. On an
// invalid hand the caller's state is left untouched.
bool HandTrackingSparseDevice::GetHandTrackingState(uint8_t hand, HandTrackingState& state) const {
  if (!ValidHand(hand, "HandTrackingSparseDevice::GetHandTrackingState")) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  state = hands_[hand].state;
  return true;
}

// Stores the state only if it differs, and refills the mock keypoints only if the keypose differs.
// Setting an identical state again therefore publishes nothing. A failed refill is logged but does
// not change the result, which is false only for an invalid hand.
bool HandTrackingSparseDevice::SetHandTrackingState(uint8_t hand, const HandTrackingState& state) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::SetHandTrackingState")) return false;
  bool changed = false;
  bool keyposeChanged = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    HandTrackingState& current = hands_[hand].state;
    // Compared byte for byte: floats by their bits (the record has no padding).
    if (std::memcmp(&current, &state, sizeof(HandTrackingState)) != 0) {
      keyposeChanged = current.keypose != state.keypose;
      current = state;
      changed = true;
    }
  }
  // Runs after the lock is released, because TryMockKeypoints takes stateMutex_ itself and the
  // mutex is not recursive. It also comes before stateChanged_ is raised: the refill alters
  // keypoints_mask without raising that flag, so a tick in between could otherwise use up the flag
  // and publish the old mask.
  if (keyposeChanged && !TryMockKeypoints(hand)) LOG_WARNING("Problem setting mock keypoint data");
  if (changed) stateChanged_.store(true);
  return true;
}

// Only raises a flag; the next OnUpdate does the work. Repeated requests before that tick count as
// one.
void HandTrackingSparseDevice::RequestHandCenterReset(uint8_t hand) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::RequestHandCenterReset")) return;
  hands_[hand].handCenterResetRequested.exchange(true);
}

// Goes from the hand's keypose number to its name and from there to the file's entry: 2 gives
// "Pinch", whose left or right keypoints are then set. With the mock setting off it does nothing
// and reports success. A number outside the name table, such as 10, gives false and leaves the
// keypoints as they are.
bool HandTrackingSparseDevice::TryMockKeypoints(uint8_t hand) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::TryMockKeypoints")) return false;
  if (!emitMockKeypoints_.load()) return true;

  int32_t keypose = 0;
  {
    // Held only to read the number. SetMockKeypoints takes the same mutex further down, so it must
    // be free again by then.
    std::lock_guard<std::mutex> lock(stateMutex_);
    keypose = hands_[hand].state.keypose;
  }
  const std::string name = GetKeyposeName(keypose);
  if (name.empty()) {
    LOG_ERROR("Missing handTracking name entry for handTracking category: %d", keypose);
    return false;
  }
  // A keypose without an entry in the keypoints file leaves the hand without
  // keypoints.
  std::optional<HandTrackingKeyposeDescriptor> descriptor = keypointsManifest_.FindKeyposeDescriptor(name);
  static const std::vector<HandTrackingKeypointPosition> kNone;
  if (!descriptor) return SetMockKeypoints(hand, kNone);
  return SetMockKeypoints(hand, hand == kLeftHand ? descriptor->leftKeypoints : descriptor->rightKeypoints);
}

// Replaces all keypoints of the hand: every one is reset first, then the listed ones are set, so
// none of the previous keypose remains. An empty list just clears the hand. If an index is listed
// twice the later one wins, and an index out of range is skipped with a warning.
bool HandTrackingSparseDevice::SetMockKeypoints(uint8_t hand,
                                                const std::vector<HandTrackingKeypointPosition>& keypoints) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::SetMockKeypoints")) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  // The positions are stored as given; only the rotation comes from the hand centre, and all the
  // listed keypoints share it. Without a dispatcher it stays at no rotation.
  if (std::shared_ptr<TransformDispatcher> dispatcher = GetHandCenterDispatcher(hand)) {
    orientation = dispatcher->GetOrientation();
  }
  HandRecord& record = hands_[hand];
  for (size_t k = 0; k < static_cast<size_t>(kKeypointCount); ++k) ResetKeypointLocked(record, k);
  for (const HandTrackingKeypointPosition& keypoint : keypoints) {
    LOG_VERBOSE("Setting keypoint %d position to (%f, %f, %f)", keypoint.index, keypoint.position.x,
                keypoint.position.y, keypoint.position.z);
    // Negative indices become huge and are refused like those above 23.
    const size_t index = static_cast<size_t>(static_cast<int64_t>(keypoint.index));
    if (!ValidKeypoint(index, "HandTrackingSparseDevice::SetKeypointPosition")) continue;
    Pose pose;
    pose.rotation = orientation;
    pose.position = keypoint.position;
    SetKeypointLocked(record, index, pose);
  }
  return true;
}

// --- Keypoints --------------------------------------------------------------

void HandTrackingSparseDevice::SetKeypointLocked(HandRecord& record, size_t index, const Pose& pose) {
  record.state.keypoints_mask[index] = true;
  {
    std::lock_guard<std::mutex> lock(record.keypointMutexes[index]);
    record.keypointPoses[index] = pose;
  }
  // Raised after the pose is stored. In the other order a tick could take the flag, read the old
  // pose and leave the new one unannounced.
  record.keypointChanged[index].store(true);
  record.keypointSet[index].store(true);
}

// Has the same preconditions as SetKeypointLocked. The changed flag makes the zero pose go out
// once, which tells receivers that the keypoint is gone; with the set flag lowered it is not
// repeated.
void HandTrackingSparseDevice::ResetKeypointLocked(HandRecord& record, size_t index) {
  record.state.keypoints_mask[index] = false;
  {
    std::lock_guard<std::mutex> lock(record.keypointMutexes[index]);
    record.keypointPoses[index] = ZeroPose();
  }
  record.keypointChanged[index].store(true);
  record.keypointSet[index].store(false);
}

// True means that both indices were valid, not that the keypoint is set: an unset one gives the
// zero pose. Use HasKeypointPosition to tell the two apart.
bool HandTrackingSparseDevice::GetKeypointPosition(uint8_t hand, size_t index, Pose& pose) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::GetKeypointPosition") ||
      !ValidKeypoint(index, "HandTrackingSparseDevice::GetKeypointPosition")) {
    pose = ZeroPose();
    return false;
  }
  std::lock_guard<std::mutex> lock(hands_[hand].keypointMutexes[index]);
  pose = hands_[hand].keypointPoses[index];
  return true;
}

// Answers from the mask in the hand's state, so it needs stateMutex_ and not the keypoint's own
// mutex.
bool HandTrackingSparseDevice::HasKeypointPosition(uint8_t hand, size_t index) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::HasKeypointPosition") ||
      !ValidKeypoint(index, "HandTrackingSparseDevice::HasKeypointPosition")) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  return hands_[hand].state.keypoints_mask[index];
}

// Checks the indices before taking the lock, as SetKeypointLocked uses them unchecked. The
// keypoint is then published on every tick until it is reset.
bool HandTrackingSparseDevice::SetKeypointPosition(uint8_t hand, size_t index, const Pose& pose) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::SetKeypointPosition") ||
      !ValidKeypoint(index, "HandTrackingSparseDevice::SetKeypointPosition")) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  SetKeypointLocked(hands_[hand], index, pose);
  return true;
}

// Resetting a keypoint that is not set is allowed and publishes the zero pose once again.
bool HandTrackingSparseDevice::ResetKeypointPosition(uint8_t hand, size_t index) {
  if (!ValidHand(hand, "HandTrackingSparseDevice::ResetKeypointPosition") ||
      !ValidKeypoint(index, "HandTrackingSparseDevice::ResetKeypointPosition")) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  ResetKeypointLocked(hands_[hand], index);
  return true;
}

// --- Listeners and names ----------------------------------------------------

void HandTrackingSparseDevice::AddHandCenterResetListener(HandListener listener) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  resetListeners_.push_back(std::move(listener));
}

void HandTrackingSparseDevice::AddHandCenterResetRequestListener(HandListener listener) {
  std::lock_guard<std::mutex> lock(listenersMutex_);
  resetRequestListeners_.push_back(std::move(listener));
}

// Ignores case by lowering both sides: "openhand" and "OpenHand" both give 5. An unknown name
// returns false and leaves keypose unchanged.
bool HandTrackingSparseDevice::GetKeyposeFromName(const std::string& name, int32_t& keypose) {
  const std::string lower = ToLower(name);
  for (const auto& entry : kKeyposeNames) {
    if (ToLower(entry.first) == lower) {
      keypose = entry.second;
      return true;
    }
  }
  return false;
}

// Gives the name in the table's own spelling, which matters because the keypoints file's entries
// are looked up with exact case. An unknown number gives an empty string, which TryMockKeypoints
// treats as an error.
std::string HandTrackingSparseDevice::GetKeyposeName(int32_t keypose) {
  std::string name;
  for (const auto& entry : kKeyposeNames) {
    if (entry.second == keypose) name = entry.first;  // the last entry of a value wins
  }
  return name;
}
