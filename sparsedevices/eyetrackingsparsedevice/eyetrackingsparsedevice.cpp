/*
 * Publishes simulated eye poses and a small state record on the channels that the configuration
 * names. Init resolves one setting after another, wraps each pose channel in a dispatcher and
 * keeps the state channel as a plain pointer; the first missing producer ends it, with the earlier
 * dispatchers left in place. Setters write the record under one mutex and raise a flag, and
 * OnUpdate sends the record when that flag is up, then ticks whichever dispatchers exist. Uninit
 * empties the slots and the pointer before the base tears down, so no later tick reaches a deleted
 * channel.
 */
#include "eyetrackingsparsedevice.h"

#include <algorithm>

#include "channels.pb.h"
#include "eyetrackingcommandhandler.h"
#include "logger.h"
#include "protomessagedatatemplate.h"
#include "transformdispatcher.h"

namespace {

// The string a setting holds, or the empty name.
std::string ChannelNameOf(ConfigurationState& configuration, const std::string& setting) {
  const zq::cfg::Variant* value = configuration.GetMutableValue(setting);
  // A number, a flag or an unset variant gives the empty name too, so a setting of the wrong type
  // is not told apart from a missing one here.
  return value->value_case() == zq::cfg::Variant::kStringValue ? value->string_value() : std::string();
}

}  // namespace

EyeTrackingSparseDevice::EyeTrackingSparseDevice() : SparseDevice(SparseDeviceType::EyeTracking) {
  // The unique_ptr hands the handler to the base, so this class keeps no pointer to it.
  SetCommandHandler(1, std::make_unique<EyeTrackingCommandHandler>());
}

EyeTrackingSparseDevice::~EyeTrackingSparseDevice() = default;

// Leaves state_ and stateChanged_ alone: a change that was still pending is published on the first
// tick after a later Init has found the state channel again.
void EyeTrackingSparseDevice::ForgetChannels() {
  stateChannel_ = nullptr;
  // A thread that copied a dispatcher out of the slot earlier still holds its shared_ptr, so
  // clearing the slot does not destroy the object while that thread uses it.
  fixationDispatcher_.Clear();
  leftCenterDispatcher_.Clear();
  rightCenterDispatcher_.Clear();
}

void EyeTrackingSparseDevice::Uninit() {
  ForgetChannels();
  SparseDevice::Uninit();
}

ChannelProducer* EyeTrackingSparseDevice::FindProducerChannelBySetting(const std::string& setting) {
  return FindProducerChannel(ChannelNameOf(GetConfigurationState(), setting));
}

ChannelObserver* EyeTrackingSparseDevice::FindObserverChannelBySetting(const std::string& setting) {
  return FindObserverChannel(ChannelNameOf(GetConfigurationState(), setting));
}

bool EyeTrackingSparseDevice::Init(const ManifestProcessor::ManifestData& data,
                                   SparseDeviceApplicationServices* application) {
  // Nothing of an earlier Init may be used again, even when this Init stops
  // part-way and the base registers the device anyway.
  ForgetChannels();

  if (!SparseDevice::Init(data, application)) return false;

  const std::string name = GetInfo()->name;
  const int32_t id = GetDeviceId();

  const char* const fixationSetting = "EyeFixationTransformChannel";
  // The cast gives null both for a channel that was not found and for one of another type, so the
  // single test below covers both cases.
  auto* fixationProducer =
      dynamic_cast<TransformDispatcher::TransformProducer*>(FindProducerChannelBySetting(fixationSetting));
  if (fixationProducer == nullptr) {
    LOG_ERROR("Failed to find Eye Fixation Transform channel property %s", fixationSetting);
    return false;
  }
  // The observer is optional, unlike the producer: a null one is only logged and passed on to the
  // dispatcher.
  auto* fixationObserver =
      dynamic_cast<TransformDispatcher::TransformObserver*>(FindObserverChannelBySetting(fixationSetting));
  if (fixationObserver == nullptr)
    LOG_VERBOSE("Did not find an observer channel for the Eye Fixation Transform");
  auto fixation = std::make_shared<TransformDispatcher>();
  // Init runs before the slot is filled, because other threads may copy the dispatcher from the
  // moment Set returns and must not get one without its channels.
  fixation->Init(name, id, fixationProducer, fixationObserver);
  fixationDispatcher_.Set(fixation);

  const char* const leftSetting = "EyeLeftCenterTransformChannel";
  auto* leftProducer =
      dynamic_cast<TransformDispatcher::TransformProducer*>(FindProducerChannelBySetting(leftSetting));
  if (leftProducer == nullptr) {
    LOG_ERROR("Failed to find Eye Left Center Transform channel property %s", leftSetting);
    // Stopping here keeps the fixation dispatcher in its slot, so OnUpdate goes on ticking it
    // while the two centre slots stay empty.
    return false;
  }
  auto left = std::make_shared<TransformDispatcher>();
  // The eye centres are given no observer; only the fixation looks for one.
  left->Init(name, id, leftProducer, nullptr);
  leftCenterDispatcher_.Set(left);

  const char* const rightSetting = "EyeRightCenterTransformChannel";
  auto* rightProducer =
      dynamic_cast<TransformDispatcher::TransformProducer*>(FindProducerChannelBySetting(rightSetting));
  if (rightProducer == nullptr) {
    LOG_ERROR("Failed to find Eye Right Center Transform channel property %s", rightSetting);
    return false;
  }
  auto right = std::make_shared<TransformDispatcher>();
  right->Init(name, id, rightProducer, nullptr);
  rightCenterDispatcher_.Set(right);

  const char* const stateSetting = "EyeTrackingStateChannel";
  // No cast is needed, since OnUpdate only calls SetData on it. When the lookup fails, the three
  // dispatchers stay in use and the state record is simply not sent.
  stateChannel_ = FindProducerChannelBySetting(stateSetting);
  if (stateChannel_ == nullptr) {
    LOG_ERROR("Failed to find eye tracking state channel property %s", stateSetting);
    return false;
  }
  return true;
}

bool EyeTrackingSparseDevice::OnUpdate() {
  // A change that lands between this test and the lock goes out with this
  // publication.
  if (stateChannel_ != nullptr && stateChanged_.load()) {
    LOG_VERBOSE("sending eye tracking state update");
    std::lock_guard<std::mutex> lock(stateMutex_);
    // A new item is made for each publication, so a message already given to the channel is not
    // written again from here.
    auto item = std::make_shared<ProtoMessageDataTemplate<zq::ch::EyeTrackingStateDataEvent>>();
    zq::sd::ZQEyeTrackingState* state = item->GetEvent().mutable_state();
    state->set_fixation_confidence(state_.fixationConfidence);
    state->set_left_center_confidence(state_.leftCenterConfidence);
    state->set_right_center_confidence(state_.rightCenterConfidence);
    state->set_left_blink(state_.leftBlink);
    state->set_right_blink(state_.rightBlink);
    state->set_error(state_.error);
    state->set_calibration_status(state_.calibrationStatus);
    stateChannel_->SetData(item);
    // Cleared while the lock is still held. A setter waiting for the mutex raises the flag
    // afterwards and its change goes out on the next tick; clearing after the unlock could wipe
    // out that new flag and lose the change.
    stateChanged_.store(false);
  }

  // The list holds shared_ptr copies, which keep the dispatchers alive for the whole loop. They
  // are ticked whether or not the state record changed.
  for (const auto& dispatcher : {GetFixationTransformDispatcher(), GetLeftCenterTransformDispatcher(),
                                 GetRightCenterTransformDispatcher()}) {
    // A slot is empty when Init stopped before reaching it.
    if (dispatcher) dispatcher->Update();
  }
  return true;
}

// Each getter locks for its own field only, so two calls in a row may see values from before and
// after a write by another thread.
float EyeTrackingSparseDevice::GetFixationConfidence() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_.fixationConfidence;
}

float EyeTrackingSparseDevice::GetLeftCenterConfidence() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_.leftCenterConfidence;
}

float EyeTrackingSparseDevice::GetRightCenterConfidence() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_.rightCenterConfidence;
}

bool EyeTrackingSparseDevice::GetLeftBlink() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_.leftBlink;
}

bool EyeTrackingSparseDevice::GetRightBlink() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_.rightBlink;
}

zq::sd::ZQEyeTrackingError EyeTrackingSparseDevice::GetError() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_.error;
}

zq::sd::ZQEyeTrackingCalibrationStatus EyeTrackingSparseDevice::GetCalibrationStatus() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_.calibrationStatus;
}

// The change tests run under the lock: the record is written from several
// threads, and an unlocked read of it would race with those writes.
bool EyeTrackingSparseDevice::SetConfidence(float EyeTrackingStateData::*field, float confidence) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The argument before clamping is compared; a NaN on either side differs.
  if (confidence == state_.*field) return true;
  // max then min, each keeping the argument when the comparison fails, so a
  // NaN is stored as NaN.
  float clamped = confidence < 0.0f ? 0.0f : confidence;
  // For example, 1.5 passes the lower bound and is stored as 1, and -0.2 is stored as 0.
  clamped = clamped > 1.0f ? 1.0f : clamped;
  state_.*field = clamped;
  // Follows from comparing the raw argument: with 1 stored, an argument of 1.5 counts as a change
  // and publishes 1 again.
  stateChanged_.store(true);
  return true;
}

// The member pointer selects the eye, so both blink setters share one locked test and write.
bool EyeTrackingSparseDevice::SetBlink(bool EyeTrackingStateData::*field, bool blink) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (blink == state_.*field) return true;
  state_.*field = blink;
  stateChanged_.store(true);
  return true;
}

bool EyeTrackingSparseDevice::SetFixationConfidence(float confidence) {
  return SetConfidence(&EyeTrackingStateData::fixationConfidence, confidence);
}

bool EyeTrackingSparseDevice::SetLeftCenterConfidence(float confidence) {
  return SetConfidence(&EyeTrackingStateData::leftCenterConfidence, confidence);
}

bool EyeTrackingSparseDevice::SetRightCenterConfidence(float confidence) {
  return SetConfidence(&EyeTrackingStateData::rightCenterConfidence, confidence);
}

bool EyeTrackingSparseDevice::SetLeftBlink(bool blink) {
  return SetBlink(&EyeTrackingStateData::leftBlink, blink);
}

bool EyeTrackingSparseDevice::SetRightBlink(bool blink) {
  return SetBlink(&EyeTrackingStateData::rightBlink, blink);
}

bool EyeTrackingSparseDevice::SetError(zq::sd::ZQEyeTrackingError error) {
  // There is no comparison with the stored value, so setting the same error twice raises the flag
  // twice.
  std::lock_guard<std::mutex> lock(stateMutex_);
  state_.error = error;
  stateChanged_.store(true);
  return true;
}

bool EyeTrackingSparseDevice::SetCalibrationStatus(zq::sd::ZQEyeTrackingCalibrationStatus status) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  state_.calibrationStatus = status;
  stateChanged_.store(true);
  return true;
}

bool EyeTrackingSparseDevice::SetState(const EyeTrackingStateData& state) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The whole record is replaced under one lock, so a tick cannot publish a mix of old and new
  // fields.
  state_ = state;
  stateChanged_.store(true);
  return true;
}
