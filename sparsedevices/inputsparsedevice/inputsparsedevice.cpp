/*
 * Keeps the state of the input controllers in memory and sends it out on the device's channels
 * once per tick. Setters write under stateMutex_ and raise one changed flag; OnUpdate takes that
 * flag, publishes the controller states if it was up, then sends the system state when it differs
 * from the last one sent, and one keyboard record. Poses go their own way, through a
 * TransformDispatcher per controller. A reset asked for here is carried out on the next tick and
 * announced as an event, while a reset announced by another device arrives through OnDeviceEvent.
 * Init has to find the channels first; until then the publishing steps meet null pointers and
 * skip.
 */
#include "inputsparsedevice.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include "channels.pb.h"
#include "dazevents.pb.h"
#include "inputcommandhandler.h"
#include "logger.h"
#include "protomessagedatatemplate.h"
#include "protoutils.h"
#include "sparsedeviceevents.pb.h"
#include "stringutils.h"
#include "transformdispatcher.h"

namespace {

using InputControllerData = ProtoMessageDataTemplate<zq::ch::InputControllerDataEvent>;
using InputControllerObserver =
    ChannelObserverTemplate<zq::ch::InputControllerDataEvent, InputControllerData>;

// Name tables of the buttons and the degrees of freedom.
const std::map<std::string, int32_t> kButtonNames = {{"Move", 1}, {"App", 2}, {"Bumper", 3}, {"HomeTap", 4}};
const std::map<std::string, int32_t> kDofNames = {{"none", 0}, {"3dof", 1}, {"6dof", 2}};

// Phases kept in touchpad_gesture_state. GetTouchpadGestureTypeActive treats whatever differs from
// kGestureEnded as active, so a new phase added here counts as active too.
constexpr int32_t kGestureStarted = 2;
constexpr int32_t kGestureContinued = 1;
constexpr int32_t kGestureEnded = 0;
constexpr int32_t kAccuracyHigh = 3;

// Raised to the lower bound, then lowered to the upper one: a NaN passes.
float Clamp(float value, float low, float high) {
  // Comparisons with a NaN are false, so neither line replaces it. With bounds -1 and 1, an input
  // of -3 becomes -1 and 0.4 stays as it is.
  if (value < low) value = low;
  if (value > high) value = high;
  return value;
}

// One NaN component is enough to refuse the whole pose in OnDeviceEvent.
bool HasNaN(const glm::vec3& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }
bool HasNaN(const glm::quat& q) {
  return std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z) || std::isnan(q.w);
}

// Decides whether PublishSystemState sends anything. It compares field by field, so a field added
// to the record must be added here as well, or a change in that field alone would not go out.
bool SameSystemState(const ControllerSystemStateRecord& a, const ControllerSystemStateRecord& b) {
  if (a.system_accuracy != b.system_accuracy) return false;
  for (int c = 0; c < ControllerSystemStateRecord::kControllerCount; ++c) {
    const auto& x = a.controllers[c];
    const auto& y = b.controllers[c];
    if (x.controller_id != y.controller_id || x.accuracy != y.accuracy) return false;
    for (int s = 0; s < ControllerSystemStateRecord::kStreamCount; ++s) {
      if (x.streams[s].is_active != y.streams[s].is_active || x.streams[s].mode != y.streams[s].mode)
        return false;
    }
  }
  return true;
}

}  // namespace

// A null handler is replaced by a plain InputCommandHandler, so callers pass one only to supply
// their own. The controller states get their defaults here, which lets the getters answer before
// Init has run.
InputSparseDevice::InputSparseDevice(std::unique_ptr<InputCommandHandler> handler)
    : SparseDevice(SparseDeviceType::Input) {
  if (handler == nullptr) handler = std::make_unique<InputCommandHandler>();
  SetCommandHandler(1, std::move(handler));
  for (uint32_t c = 0; c < kControllerCount; ++c) SetDefaults(controllers_[c], c);
  SetUpdateHertz(kDefaultUpdateHertz);
  (void)kButtonNames;
  (void)kDofNames;
}

InputSparseDevice::~InputSparseDevice() = default;

// Clears the whole record first, then takes the type, the degrees of freedom and the gesture from
// the defaults declared in the protobuf message, so changing those defaults changes the start
// state here. It takes no lock and raises no flag, which suits its use in the constructor; a later
// caller would have to do both.
void InputSparseDevice::SetDefaults(InputControllerState& state, uint32_t controller) {
  state = InputControllerState();
  const zq::sd::ZQInputControllerState::Controller& defaults =
      zq::sd::ZQInputControllerState::Controller::default_instance();
  state.type = defaults.type();
  state.dof = defaults.dof();
  state.touchpad_gesture_state = defaults.touchpad_gesture_state();
  state.touchpad_gesture.type = defaults.touchpad_gesture().type();
  // Counts from 0, unlike the controller_id in the system state, which counts from 1.
  state.hardware_index = static_cast<uint8_t>(controller);
}

// --- Set-up -----------------------------------------------------------------

std::string InputSparseDevice::SettingValue(const std::string& setting) {
  // A value of another kind, such as a number, yields an empty string instead of an error, so
  // callers notice a bad setting only through the channel lookup that follows.
  const zq::cfg::Variant* value = GetConfigurationState().GetMutableValue(setting);
  return value->value_case() == zq::cfg::Variant::kStringValue ? value->string_value() : std::string();
}

// Afterwards the publishing steps in OnUpdate find null and do nothing. Controller states and
// registered listeners are kept, so they carry over into a following Init.
void InputSparseDevice::ForgetChannels() {
  for (uint32_t c = 0; c < kControllerCount; ++c) {
    dispatchers_[c].Clear();
    stateChannels_[c] = nullptr;
    stateObservers_[c] = nullptr;
  }
  systemStateChannel_ = nullptr;
  keyboardChannel_ = nullptr;
}

void InputSparseDevice::Uninit() {
  // Comes before the base's Uninit, so no channel pointer is still held here while the base takes
  // the device down.
  ForgetChannels();
  SparseDevice::Uninit();
}

bool InputSparseDevice::Init(const ManifestProcessor::ManifestData& data,
                             SparseDeviceApplicationServices* application) {
  // Nothing of an earlier Init may be used again, also when this Init stops
  // part-way and the base registers the device all the same.
  ForgetChannels();

  // The settings and channel lookups below rely on the base being initialised, so they must stay
  // after this call.
  if (!SparseDevice::Init(data, application)) return false;

  // Gives the server time to take in the new channels before they are used.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(kInitSettleMs));

  // Stops at the first controller that fails. If controller 1 fails, controller 0 stays set up,
  // and a tick would still publish its state.
  for (uint32_t c = 0; c < kControllerCount; ++c) {
    if (!InitController(c)) return false;
  }

  const std::string systemState = SettingValue("InputControllerSystemStateChannel");
  systemStateChannel_ = FindProducerChannel(systemState);
  // By now the controllers are complete, so failing here leaves them able to publish while the
  // system state and the keyboard data are skipped.
  if (systemStateChannel_ == nullptr) {
    LOG_ERROR("Failed to find controller system state producer channel %s", LoggedText(systemState).c_str());
    return false;
  }
  const std::string keyboard = SettingValue("InputKeyboardDataChannel");
  keyboardChannel_ = FindProducerChannel(keyboard);
  if (keyboardChannel_ == nullptr) {
    LOG_ERROR("Failed to find keyboard data producer channel %s", LoggedText(keyboard).c_str());
    return false;
  }

  // Having no event dispatcher is not a failure: Init still succeeds, but resets announced by
  // other devices do not arrive by this route. The handler captures a bare this, so it must not
  // run after the device is gone.
  if (EventDispatcher* events = GetEventDispatcher()) {
    events->AddHandler(zq::daz::DeviceEvent().GetTypeName(),
                       std::make_shared<std::function<bool(AMessage*)>>(
                           [this](AMessage* message) { return OnDeviceEvent(message); }));
  }
  return true;
}

// The state channel and the transform producer are required; the two observers are optional, and a
// missing one is only logged.
bool InputSparseDevice::InitController(uint32_t c) {
  // Controller 0 thus reads "InputController1StateChannel" and "InputController1TransformChannel".
  const std::string number = std::to_string(c + 1);  // the settings count from 1
  const std::string stateName = SettingValue("InputController" + number + "StateChannel");
  ChannelProducer* stateChannel = FindProducerChannel(stateName);
  if (stateChannel == nullptr) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "InputSparseDevice::Init",
                "Failed to find input controller %u state channel %s", c, LoggedText(stateName).c_str());
    return false;
  }
  const std::string transformName = SettingValue("InputController" + number + "TransformChannel");
  // The cast gives null both for a channel that was not found and for one of another type, so the
  // single check below covers both cases.
  auto* producer = dynamic_cast<TransformDispatcher::TransformProducer*>(FindProducerChannel(transformName));
  if (producer == nullptr) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "InputSparseDevice::Init",
                "Failed to find input controller %u transform producer channel %s", c,
                LoggedText(transformName).c_str());
    return false;
  }
  auto* observer = dynamic_cast<TransformDispatcher::TransformObserver*>(FindObserverChannel(transformName));
  if (observer == nullptr) {
    ZQ_LOG_FROM(
        false, LOG_LEVEL_VERBOSE, "InputSparseDevice::Init",
        "Failed to find input controller %u transform observer channel %s, will not use globally corrected "
        "input controller transform values",
        c, LoggedText(transformName).c_str());
  }
  // Stored only once the transform producer is known too. A controller that fails above keeps a
  // null state channel and is skipped when publishing.
  stateChannels_[c] = stateChannel;

  auto dispatcher = std::make_shared<TransformDispatcher>();
  // Must come before Set: from then on GetTransformDispatcher can hand the dispatcher to other
  // callers, who expect it to be ready.
  dispatcher->Init(GetInfo()->name, GetDeviceId(), producer, observer);
  dispatchers_[c].Set(std::move(dispatcher));

  // Raises the changed flag, so the first tick publishes both states.
  SetInputControllerConnected(c, true);

  // Watches the same channel the device publishes this controller's state on. Without it, the
  // connection shown in the system state comes from the local setters alone.
  stateObservers_[c] = dynamic_cast<InputControllerObserver*>(FindObserverChannel(stateName));
  if (stateObservers_[c] == nullptr) {
    ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, "InputSparseDevice::Init",
                "Failed to find input controller %u state observer", c);
  }
  return true;
}

// --- Tick -------------------------------------------------------------------

bool InputSparseDevice::OnUpdate() {
  // Taken and cleared at once: a change made on another thread while this
  // tick publishes raises the flag again and goes out on the next tick.
  const bool changed = stateChanged_.exchange(false);

  for (uint32_t c = 0; c < kControllerCount; ++c) {
    // Holding the shared pointer for the whole pass keeps the dispatcher alive even if
    // ForgetChannels clears the slot meanwhile.
    std::shared_ptr<TransformDispatcher> dispatcher = GetTransformDispatcher(c);
    // Several requests made since the last tick collapse into one reset, and one made after this
    // line waits for the next tick.
    const bool resetRequested = resetRequested_[c].exchange(false);
    if (resetRequested) {
      std::vector<ControllerListener> listeners;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Copied under the lock but run without it: a listener may call back into getters or
        // setters that lock stateMutex_, and locking a std::mutex twice on one thread is
        // undefined.
        listeners = resetRequestListeners_[c];
      }
      RunListeners(listeners, c);
    }

    // Without a dispatcher (Init stopped before making it) the pose is left
    // alone and no reset is announced.
    glm::vec3 position(0.0f);
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    if (dispatcher) {
      // Read after the request listeners have run, so a pose they set is the one the reset event
      // carries, and before Update is called.
      position = dispatcher->GetPosition();
      orientation = dispatcher->GetOrientation();
      dispatcher->Update();
    }

    // The flag belongs to the whole device, so a change to one controller sends the states of all
    // of them.
    if (changed) PublishControllerState(c);

    // Tells other devices about the reset. The id counts from 0, as OnDeviceEvent expects on the
    // receiving side.
    if (resetRequested && dispatcher) {
      zq::sd::InputControllerResetEvent event;
      event.set_controller_id(c);
      ProtoUtils::ConvertTo(position, event.mutable_position());
      ProtoUtils::ConvertTo(orientation, event.mutable_orientation());
      QueueSparseDeviceEvent(event);
    }
  }

  // Runs on each tick whatever the changed flag says, because a connection reported through an
  // observer does not raise it.
  PublishSystemState();
  PublishKeyboardData();
  return true;
}

void InputSparseDevice::PublishControllerState(uint32_t c) {
  if (stateChannels_[c] == nullptr) return;
  // A fresh item for each publish, since the channel is handed a shared pointer and an item
  // already sent should not be altered.
  auto item = std::make_shared<InputControllerData>();
  zq::ch::TransformChannelDataEvent unused;  // the pose goes out through the dispatcher
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The lock covers only this conversion, so the item holds one consistent state, and SetData
    // runs without blocking the setters.
    ProtoUtils::ConvertTo(controllers_[c], &item->GetEvent(), &unused, c);
  }
  stateChannels_[c]->SetData(item);
}

// Builds the record anew from the connection states, after merging what the observers report, and
// sends it only if it differs from lastSystemState_.
void InputSparseDevice::PublishSystemState() {
  ControllerSystemStateData systemState;
  systemState.system_accuracy = kAccuracyHigh;
  for (uint32_t c = 0; c < kControllerCount; ++c) {
    // The entry of a controller without a state channel keeps its default values.
    if (stateChannels_[c] == nullptr) continue;
    if (StateObserver* observer = stateObservers_[c]) {
      // The connection another device reports for the controller wins.
      std::shared_ptr<IData> item = observer->PopOldestData();
      observer->ClearData();
      if (auto* data = dynamic_cast<InputControllerData*>(item.get())) {
        const zq::ch::InputControllerDataEvent& event = data->GetEvent();
        // A report that lacks the state or its controller part counts as disconnected.
        const bool connected =
            event.has_state() && event.state().has_controller() && event.state().controller().is_connected();
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Written without raising the changed flag: that would publish the state again on the very
        // channel this report came from. The new value still reaches the system state a few lines
        // below.
        controllers_[c].is_connected = connected;
      }
    }
    bool connected = false;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      connected = controllers_[c].is_connected;
    }
    ControllerSystemStateData::Controller& entry = systemState.controllers[c];
    // This record counts controllers from 1, so controller 0 goes out as 1.
    entry.controller_id = static_cast<uint8_t>(c + 1);
    // All streams of a controller share its connection, and the mode is simply the stream's index:
    // 0 for the first, 1 for the second.
    for (int s = 0; s < ControllerSystemStateData::kStreamCount; ++s) {
      entry.streams[s].is_active = connected;
      entry.streams[s].mode = s;
    }
    entry.accuracy = kAccuracyHigh;
  }
  // lastSystemState_ changes only after a send, so it stays what was last put on the channel.
  if (systemStateChannel_ == nullptr || SameSystemState(systemState, lastSystemState_)) return;
  auto item = std::make_shared<ProtoMessageDataTemplate<zq::ch::ControllerSystemStateDataEvent>>();
  ProtoUtils::ConvertTo(systemState, item->GetEvent().mutable_system_state());
  systemStateChannel_->SetData(item);
  lastSystemState_ = systemState;
}

// Sends at most one record per tick, oldest first: three records queued together need three ticks
// to go out.
void InputSparseDevice::PublishKeyboardData() {
  if (keyboardChannel_ == nullptr) return;
  KeyboardData record;
  {
    std::lock_guard<std::mutex> lock(keyboardMutex_);
    if (keyboardQueue_.empty()) return;
    // Copied out so that the conversion and the send happen without keyboardMutex_, leaving
    // QueueKeyboardData free to add records meanwhile.
    record = keyboardQueue_.front();
    keyboardQueue_.pop_front();
  }
  auto item = std::make_shared<ProtoMessageDataTemplate<zq::ch::KeyboardDataEvent>>();
  ProtoUtils::ConvertTo(record, &item->GetEvent());
  keyboardChannel_->SetData(item);
}

// Call it without holding stateMutex_ and with a copy of the list. Listeners can then use the
// device, or add further listeners, without a deadlock or a change to the list being walked.
void InputSparseDevice::RunListeners(const std::vector<ControllerListener>& listeners, uint32_t controller) {
  for (const ControllerListener& listener : listeners) listener(controller);
}

// --- Server events ----------------------------------------------------------

bool InputSparseDevice::OnDeviceEvent(AMessage* message) {
  zq::daz::DeviceEvent event;
  // False is returned only for a message that cannot be decoded; events that are read but not
  // wanted return true.
  if (GetMessageContext() == nullptr || !GetMessageContext()->DecodeMessage(message, &event)) {
    LOG_ERROR("Can't decode device event message.");
    return false;
  }
  // OnUpdate announces this device's own resets as events. Without this check, one coming back
  // would be applied a second time.
  if (event.device_name() == GetInfo()->name) return true;  // our own, sent back
  if (event.event_type() != zq::sd::InputControllerResetEvent().GetTypeName()) return true;

  // Data that does not parse resets controller 0 to the origin.
  uint32_t controller = 0;
  glm::vec3 position(0.0f);
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  zq::sd::InputControllerResetEvent reset;
  // Parsed in part and checked here: a whole parse would have the library
  // print its own complaint about missing fields to standard error.
  if (reset.ParsePartialFromString(event.event_data()) && reset.IsInitialized()) {
    // Taken as received; OnInputControllerReset refuses an id that is out of range.
    controller = reset.controller_id();
    ProtoUtils::ConvertTo(reset.position(), &position);
    ProtoUtils::ConvertTo(reset.orientation(), &orientation);
  }
  // Checked before the pose reaches the dispatcher, so a refused reset changes nothing and runs no
  // listeners. The result is still true because the message itself was readable.
  if (HasNaN(position) || HasNaN(orientation)) {
    LOG_ERROR("Ignoring input controller reset from %s: it carries a NaN value",
              LoggedText(event.device_name()).c_str());
    return true;
  }
  OnInputControllerReset(controller, position, orientation);
  return true;
}

// Applies a reset announced by another device. It runs resetListeners_, whereas
// resetRequestListeners_ serve resets asked for on this device, which OnUpdate handles.
void InputSparseDevice::OnInputControllerReset(uint32_t controller, const glm::vec3& position,
                                               const glm::quat& orientation) {
  if (!ValidController(controller, "InputSparseDevice::OnInputControllerReset")) return;
  // Without a dispatcher there is no pose to set, yet the listeners below are still told.
  if (std::shared_ptr<TransformDispatcher> dispatcher = GetTransformDispatcher(controller)) {
    dispatcher->SetLocalTransform(position, orientation);
    dispatcher->ClearPendingData();
  }
  std::vector<ControllerListener> listeners;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    listeners = resetListeners_[controller];
  }
  RunListeners(listeners, controller);
}

// --- Checks -----------------------------------------------------------------

bool InputSparseDevice::ValidController(uint32_t controller, const char* function) {
  // The id is unsigned, so a negative number converted to it turns huge and is refused; the log
  // casts it back, showing 4294967295 as -1.
  if (controller < kControllerCount) return true;
  ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Invalid controller ID %d", static_cast<int>(controller));
  return false;
}

bool InputSparseDevice::ValidTouch(uint32_t touch, const char* function) {
  // The function name comes from the caller, so the log shows the operation that was asked for and
  // not this helper.
  if (touch < kTouchCount) return true;
  ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Invalid touch index %u", touch);
  return false;
}

bool InputSparseDevice::ValidButton(int32_t button, const char* function) {
  // Button 0 is accepted as well; ButtonSlotLocked gives it a slot of its own.
  if (button >= 0 && button <= 4) return true;
  ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Invalid button %d", button);
  return false;
}

// --- Controller operations --------------------------------------------------

std::shared_ptr<TransformDispatcher> InputSparseDevice::GetTransformDispatcher(uint32_t controller) const {
  // Callers must check for null, which stands for a bad id and also for a controller whose set-up
  // did not get as far as making a dispatcher.
  if (!ValidController(controller, "InputSparseDevice::GetTransformDispatcher")) return nullptr;
  return dispatchers_[controller].Get();
}

// Returns true also when the value was already set; the flag goes up only on a real change, so
// repeated calls cause no publishing.
bool InputSparseDevice::SetInputControllerConnected(uint32_t controller, bool connected) {
  if (!ValidController(controller, "InputSparseDevice::SetInputControllerConnected")) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (controllers_[controller].is_connected != connected) {
    controllers_[controller].is_connected = connected;
    RaiseStateChangedLocked();
  }
  return true;
}

bool InputSparseDevice::GetInputControllerConnected(uint32_t controller) const {
  if (!ValidController(controller, "InputSparseDevice::GetInputControllerConnected")) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  return controllers_[controller].is_connected;
}

// The caller must hold stateMutex_, have checked the controller id, and use the returned pointer
// only while the lock is held.
bool* InputSparseDevice::ButtonSlotLocked(uint32_t controller, int32_t button) {
  InputControllerState& state = controllers_[controller];
  switch (button) {
    case zq::sd::ZQInputControllerButton_Move:
      return &state.button_state_move;
    case zq::sd::ZQInputControllerButton_App:
      return &state.button_state_app;
    case zq::sd::ZQInputControllerButton_Bumper:
      return &state.button_state_bumper;
    case zq::sd::ZQInputControllerButton_HomeTap:
      return &state.button_state_home_tap;
    default:
      // Button 0 is kept outside InputControllerState, so SetInputState does not touch it.
      return &buttonZero_[controller];
  }
}

// Pressing a button that is already down succeeds but does not raise the changed flag.
bool InputSparseDevice::PressButton(uint32_t controller, const zq::sd::ZQInputControllerButton& button) {
  if (!ValidController(controller, "InputSparseDevice::PressButton") ||
      !ValidButton(button, "InputSparseDevice::PressButton")) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  bool* slot = ButtonSlotLocked(controller, button);
  if (!*slot) {
    *slot = true;
    RaiseStateChangedLocked();
  }
  return true;
}

bool InputSparseDevice::ReleaseButton(uint32_t controller, const zq::sd::ZQInputControllerButton& button) {
  if (!ValidController(controller, "InputSparseDevice::ReleaseButton") ||
      !ValidButton(button, "InputSparseDevice::ReleaseButton")) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  bool* slot = ButtonSlotLocked(controller, button);
  if (*slot) {
    *slot = false;
    RaiseStateChangedLocked();
  }
  return true;
}

bool InputSparseDevice::GetButtonPressed(uint32_t controller,
                                         const zq::sd::ZQInputControllerButton& button) const {
  // False means either released or an invalid argument; the log tells the two apart.
  if (!ValidController(controller, "InputSparseDevice::GetButtonPressed") ||
      !ValidButton(button, "InputSparseDevice::GetButtonPressed")) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  // The cast only lets this const method share the slot lookup; nothing is written through the
  // pointer.
  return *const_cast<InputSparseDevice*>(this)->ButtonSlotLocked(controller, button);
}

bool InputSparseDevice::SetInputControllerTrigger(uint32_t controller, float value) {
  if (!ValidController(controller, "InputSparseDevice::SetInputControllerTrigger")) return false;
  // Clamped before the comparison, so 1.5 followed by 2.0 gives 1 both times and the second call
  // is no change.
  value = Clamp(value, 0.0f, 1.0f);
  std::lock_guard<std::mutex> lock(stateMutex_);
  // A NaN on either side counts as a change.
  if (!(value == triggerValues_[controller])) {
    // Written twice: triggerValues_ serves the comparison and the getter, while trigger_normalized
    // is part of the state that gets published.
    triggerValues_[controller] = value;
    controllers_[controller].trigger_normalized = value;
    RaiseStateChangedLocked();
  }
  return true;
}

float InputSparseDevice::GetInputControllerTrigger(uint32_t controller) const {
  if (!ValidController(controller, "InputSparseDevice::GetInputControllerTrigger")) return 0.0f;
  std::lock_guard<std::mutex> lock(stateMutex_);
  return triggerValues_[controller];
}

// Shared by StartTouch and MoveTouch, which differ only in the name logged. Positions are held to
// -1 to 1 and the force to 0 to 1, so (1.5, -2, 0.4) is stored as (1, -1, 0.4). The changed flag
// goes up even if the values are the same as before.
bool InputSparseDevice::StoreTouch(uint32_t controller, uint32_t touch, float x, float y, float force,
                                   const char* function) {
  if (!ValidController(controller, function) || !ValidTouch(touch, function)) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  controllers_[controller].touch_pos_and_force[touch] =
      glm::vec3(Clamp(x, -1.0f, 1.0f), Clamp(y, -1.0f, 1.0f), Clamp(force, 0.0f, 1.0f));
  RaiseStateChangedLocked();
  return true;
}

bool InputSparseDevice::StartTouch(uint32_t controller, uint32_t touch, float x, float y, float force) {
  return StoreTouch(controller, touch, x, y, force, "InputSparseDevice::StartTouch");
}

bool InputSparseDevice::MoveTouch(uint32_t controller, uint32_t touch, float x, float y, float force) {
  return StoreTouch(controller, touch, x, y, force, "InputSparseDevice::MoveTouch");
}

bool InputSparseDevice::EndTouch(uint32_t controller, uint32_t touch) {
  if (!ValidController(controller, "InputSparseDevice::EndTouch") ||
      !ValidTouch(touch, "InputSparseDevice::EndTouch")) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  // Only the force is cleared. That alone makes the touch inactive, and its last position can
  // still be read.
  controllers_[controller].touch_pos_and_force[touch].z = 0.0f;
  RaiseStateChangedLocked();
  return true;
}

// An invalid index gives a zero vector, the same as a touch with no position and no force.
glm::vec3 InputSparseDevice::GetInputControllerTouch(uint32_t controller, uint32_t touch) const {
  if (!ValidController(controller, "InputSparseDevice::GetInputControllerTouch") ||
      !ValidTouch(touch, "InputSparseDevice::GetInputControllerTouch")) {
    return glm::vec3(0.0f);
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  return controllers_[controller].touch_pos_and_force[touch];
}

glm::vec3 InputSparseDevice::GetTouchPositionAndForce(uint32_t controller, uint32_t touch) const {
  return GetInputControllerTouch(controller, touch);
}

bool InputSparseDevice::GetInputControllerTouchActive(uint32_t controller, uint32_t touch) const {
  if (!ValidController(controller, "InputSparseDevice::GetInputControllerTouchActive") ||
      !ValidTouch(touch, "InputSparseDevice::GetInputControllerTouchActive")) {
    return false;
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  return controllers_[controller].touch_pos_and_force[touch].z != 0.0f;  // a NaN force counts as active
}

// Gesture and phase are written under one lock, so a reader cannot see a new gesture paired with
// the phase of the previous one.
bool InputSparseDevice::StoreGesture(uint32_t controller, const TouchpadGestureData& gesture, int32_t phase,
                                     const char* function) {
  if (!ValidController(controller, function)) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  controllers_[controller].touchpad_gesture = gesture;
  controllers_[controller].touchpad_gesture_state = phase;
  RaiseStateChangedLocked();
  return true;
}

bool InputSparseDevice::StartTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture) {
  return StoreGesture(controller, gesture, kGestureStarted, "InputSparseDevice::StartTouchpadGesture");
}

bool InputSparseDevice::ContinueTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture) {
  return StoreGesture(controller, gesture, kGestureContinued, "InputSparseDevice::ContinueTouchpadGesture");
}

// Stores the gesture passed in as well, so its final data remains readable through
// GetTouchpadGesture.
bool InputSparseDevice::EndTouchpadGesture(uint32_t controller, const TouchpadGestureData& gesture) {
  return StoreGesture(controller, gesture, kGestureEnded, "InputSparseDevice::EndTouchpadGesture");
}

InputSparseDevice::TouchpadGestureData InputSparseDevice::GetTouchpadGesture(uint32_t controller) const {
  if (!ValidController(controller, "InputSparseDevice::GetTouchpadGesture")) return TouchpadGestureData();
  std::lock_guard<std::mutex> lock(stateMutex_);
  return controllers_[controller].touchpad_gesture;
}

zq::sd::ZQInputControllerTouchpadGestureType InputSparseDevice::GetInputControllerActiveTouchpadGestureType(
    uint32_t controller) const {
  if (!ValidController(controller, "InputSparseDevice::GetInputControllerActiveTouchpadGestureType")) {
    return static_cast<zq::sd::ZQInputControllerTouchpadGestureType>(0);
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  return static_cast<zq::sd::ZQInputControllerTouchpadGestureType>(
      controllers_[controller].touchpad_gesture.type);
}

bool InputSparseDevice::GetTouchpadGestureTypeActive(
    uint32_t controller, const zq::sd::ZQInputControllerTouchpadGestureType& type) const {
  if (!ValidController(controller, "InputSparseDevice::GetTouchpadGestureTypeActive")) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  const InputControllerState& state = controllers_[controller];
  // The type alone would not do, because it stays stored after the gesture ends; the phase settles
  // whether it is still going on.
  return state.touchpad_gesture.type == type && state.touchpad_gesture_state != kGestureEnded;
}

// As with the connection, setting the same type again succeeds without raising the flag.
bool InputSparseDevice::SetType(uint32_t controller, zq::sd::ZQInputControllerType type) {
  if (!ValidController(controller, "InputSparseDevice::SetType")) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (controllers_[controller].type != type) {
    controllers_[controller].type = type;
    RaiseStateChangedLocked();
  }
  return true;
}

zq::sd::ZQInputControllerType InputSparseDevice::GetType(uint32_t controller) const {
  if (!ValidController(controller, "InputSparseDevice::GetType"))
    return static_cast<zq::sd::ZQInputControllerType>(0);
  std::lock_guard<std::mutex> lock(stateMutex_);
  return static_cast<zq::sd::ZQInputControllerType>(controllers_[controller].type);
}

bool InputSparseDevice::SetDof(uint32_t controller, zq::sd::ZQInputControllerDof dof) {
  if (!ValidController(controller, "InputSparseDevice::SetDof")) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (controllers_[controller].dof != dof) {
    controllers_[controller].dof = dof;
    RaiseStateChangedLocked();
  }
  return true;
}

zq::sd::ZQInputControllerDof InputSparseDevice::GetDof(uint32_t controller) const {
  if (!ValidController(controller, "InputSparseDevice::GetDof"))
    return static_cast<zq::sd::ZQInputControllerDof>(0);
  std::lock_guard<std::mutex> lock(stateMutex_);
  return static_cast<zq::sd::ZQInputControllerDof>(controllers_[controller].dof);
}

// Only leaves a request, so it returns before anything is reset. The next OnUpdate runs the
// request listeners and queues the event.
void InputSparseDevice::ResetInputController(uint32_t controller) {
  if (!ValidController(controller, "InputSparseDevice::ResetInputController")) return;
  resetRequested_[controller].exchange(true);
}

// Replaces the whole record, hardware_index included, and stores the values just as given. The
// flag goes up without comparing old and new.
void InputSparseDevice::SetInputState(const InputControllerState& state, uint32_t controller) {
  if (!ValidController(controller, "InputSparseDevice::SetInputState")) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  controllers_[controller] = state;
  RaiseStateChangedLocked();
}

// If this lands between the two publishes of a running tick, that tick sends the old first state
// and the new second one; the flag raised here makes the next tick send both again.
void InputSparseDevice::SetInputStates(const InputControllerState& first,
                                       const InputControllerState& second) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  controllers_[0] = first;
  controllers_[1] = second;
  RaiseStateChangedLocked();
}

// Returns a copy, so the caller can read it without the lock but does not see later changes.
InputSparseDevice::InputControllerState InputSparseDevice::GetInputState(uint32_t controller) const {
  if (!ValidController(controller, "InputSparseDevice::GetInputState")) return InputControllerState();
  std::lock_guard<std::mutex> lock(stateMutex_);
  return controllers_[controller];
}

// Uses its own mutex and raises no flag, since PublishKeyboardData looks at the queue on each
// tick.
void InputSparseDevice::QueueKeyboardData(const KeyboardData& data) {
  std::lock_guard<std::mutex> lock(keyboardMutex_);
  keyboardQueue_.push_back(data);
}

// The listener runs on the thread that delivers the reset, after the new pose is set, and without
// stateMutex_ held.
void InputSparseDevice::AddResetListener(uint32_t controller, ControllerListener listener) {
  if (!ValidController(controller, "InputSparseDevice::AddResetListener")) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  resetListeners_[controller].push_back(std::move(listener));
}

// These listeners run inside OnUpdate before the pose is read, so this is the place to move the
// controller to where the reset should put it.
void InputSparseDevice::AddResetRequestListener(uint32_t controller, ControllerListener listener) {
  if (!ValidController(controller, "InputSparseDevice::AddResetRequestListener")) return;
  std::lock_guard<std::mutex> lock(stateMutex_);
  resetRequestListeners_[controller].push_back(std::move(listener));
}

// Turns a name that counts from 1 into an id that counts from 0: "Input Controller 2" gives 1.
// Only the length of the prefix is used, 17 characters; its text is not compared.
int32_t InputSparseDevice::ControllerIdFromName(const std::string& name) {
  static const size_t kPrefixLength = std::string("Input Controller ").size();
  if (name.size() <= kPrefixLength) return 0;  // nothing after the prefix
  // As atoi reads it, without its undefined overflow.
  long long number = std::strtoll(name.c_str() + kPrefixLength, nullptr, 10);
  // Brings the number into the range of int32_t, so 3000000000 becomes 2147483647 and the id
  // 2147483646. The lower bound is one above INT32_MIN to leave room for the subtraction below.
  number = std::min<long long>(std::max<long long>(number, INT32_MIN + 1LL), INT32_MAX);
  // Zero is also what strtoll returns when there are no digits, so such a name maps to controller
  // 0 rather than to -1.
  return number == 0 ? 0 : static_cast<int32_t>(number - 1);
}
