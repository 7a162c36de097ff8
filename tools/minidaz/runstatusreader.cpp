/*
 * Reads what the simulated devices hold at the moment, by request and reply, into a RunStatus.
 * Read picks a reader function by device name, asks the server for the device's address and runs
 * the reader against it. The readers send their questions through Peer::Ask, which heeds the stop
 * flag, and AskPeer, which does one send and one receive. A reader gives up at the first question
 * without a proper answer.
 */
#include "runstatusreader.h"

#include <memory>

#include "amessagepipeprovider.h"
#include "channels.pb.h"
#include "dazrequests.pb.h"
#include "eyetrackingcommands.pb.h"
#include "handtrackingcommands.pb.h"
#include "headposecommands.pb.h"
#include "inputcommands.pb.h"
#include "messageutils.h"
#include "runstatusview.h"
#include "sparsedevicerequests.pb.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"

namespace {

const char kIdentity[] = "minidaz.status.read";

AMessagePipeProvider* Provider() {
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  return manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
}

// Whom the requests go to, and how long each may take.
struct Peer {
  MessageAddress address;
  int64_t timeoutMs;
  // May be null, and then nothing stops a series of requests early. Borrowed, so it must outlive
  // the reader.
  const std::atomic<bool>* stop;

  // The flag is checked before a request is sent, not while its answer is awaited.
  bool Ask(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply) const {
    return !(stop != nullptr && stop->load()) && AskPeer(address, kIdentity, request, reply, timeoutMs);
  }
};

// Both answers are in before the pose is set, so a failure between them never leaves a new
// position with an old orientation.
bool ReadHead(const Peer& device, RunStatus& status) {
  zq::sd::HeadposeGetPosition_Reply position;
  zq::sd::HeadposeGetOrientation_Reply orientation;
  if (!device.Ask(zq::sd::HeadposeGetPosition(), position) ||
      !device.Ask(zq::sd::HeadposeGetOrientation(), orientation))
    return false;
  status.head.Set(position.position(), orientation.orientation());
  return true;
}

// Sends eight requests, or nine when there is a gesture, and the time limit holds for each of
// them, not for the sum. Nothing reaches `status` until all are answered, so a failure leaves the
// controller as it was shown before. The id must be 0 or 1: TakeControllerState ignores others,
// but the lines after it index `controllers` directly.
bool ReadController(const Peer& device, uint32_t id, RunStatus& status) {
  zq::sd::input::GetPosition askPosition;
  askPosition.set_controller_id(id);
  zq::sd::input::GetPosition_Reply position;
  zq::sd::input::GetOrientation askOrientation;
  askOrientation.set_controller_id(id);
  zq::sd::input::GetOrientation_Reply orientation;
  zq::sd::input::GetTrigger askTrigger;
  askTrigger.set_controller_id(id);
  zq::sd::input::GetTrigger_Reply trigger;
  if (!device.Ask(askPosition, position) || !device.Ask(askOrientation, orientation) ||
      !device.Ask(askTrigger, trigger))
    return false;
  // The state as the device would publish it, for the fields shown.
  zq::sd::ZQInputControllerState_Controller state;
  state.set_trigger_normalized(trigger.result());
  for (zq::sd::ZQInputControllerButton button :
       {zq::sd::ZQInputControllerButton_Bumper, zq::sd::ZQInputControllerButton_HomeTap}) {
    zq::sd::input::GetButtonPressed ask;
    ask.set_controller_id(id);
    ask.set_button(button);
    zq::sd::input::GetButtonPressed_Reply pressed;
    if (!device.Ask(ask, pressed)) return false;
    if (button == zq::sd::ZQInputControllerButton_Bumper) {
      state.set_button_state_bumper(pressed.result());
    } else {
      state.set_button_state_home_tap(pressed.result());
    }
  }
  for (uint32_t touch = 0; touch < 2; ++touch) {
    zq::sd::input::GetTouchPosAndForce ask;
    ask.set_controller_id(id);
    ask.set_touch_index(touch);
    zq::sd::input::GetTouchPosAndForce_Reply answer;
    if (!device.Ask(ask, answer)) return false;
    *state.add_touch_pos_and_force() = answer.result();
    // A touch counts as active when its z is not exactly zero. Both lists must grow together,
    // because TakeControllerState pairs them by index.
    state.add_is_touch_active(answer.result().z() != 0.0f);
  }
  zq::sd::input::GetTouchpadGesture askGesture;
  askGesture.set_controller_id(id);
  zq::sd::input::GetTouchpadGesture_Reply gesture;
  if (!device.Ask(askGesture, gesture)) return false;
  *state.mutable_touchpad_gesture() = gesture.result();
  // The device keeps an ended gesture: whether it goes on is asked apart.
  bool gestureActive = false;
  // Type 0 is no gesture, so there is nothing to ask about.
  if (gesture.result().type() != 0) {
    zq::sd::input::GetTouchpadGestureTypeActive askActive;
    askActive.set_controller_id(id);
    askActive.set_type(gesture.result().type());
    zq::sd::input::GetTouchpadGestureTypeActive_Reply active;
    if (!device.Ask(askActive, active)) return false;
    gestureActive = active.result();
  }
  // This call writes gesturePhase from the state built above, so "active" has to be set after it
  // or would be lost.
  status.TakeControllerState(id, state);
  if (gestureActive) status.controllers[id].gesturePhase = "active";
  status.controllers[id].pose.Set(position.result(), orientation.result());
  return true;
}

bool ReadEyes(const Peer& device, RunStatus& status) {
  zq::sd::GetEyeFixationPosition_Reply gaze;
  zq::sd::GetLeftBlink_Reply left;
  zq::sd::GetRightBlink_Reply right;
  if (!device.Ask(zq::sd::GetEyeFixationPosition(), gaze) || !device.Ask(zq::sd::GetLeftBlink(), left) ||
      !device.Ask(zq::sd::GetRightBlink(), right))
    return false;
  // The fixation is shown by its position alone.
  status.gaze.Set(gaze.position(), zq::math::ZQQuaternionf());
  // Makes RunStatus::Lines show the blinks instead of a bare "-".
  status.eyesSeen = true;
  status.leftBlink = left.blink();
  status.rightBlink = right.blink();
  return true;
}

// Gathers both hands into the event that the hand tracking channel carries, so that the key pose
// names are worked out in one place, RunStatus::Apply. If either hand does not answer, neither is
// updated.
bool ReadHands(const Peer& device, RunStatus& status) {
  zq::ch::HandTrackingDataEvent hands;
  for (zq::sd::HandIndex hand : {zq::sd::HandIndex_Left, zq::sd::HandIndex_Right}) {
    zq::sd::GetHandTrackingState ask;
    ask.set_hand_index(hand);
    zq::sd::GetHandTrackingState_Reply state;
    if (!device.Ask(ask, state)) return false;
    *(hand == zq::sd::HandIndex_Left ? hands.mutable_data()->mutable_left_hand_state()
                                     : hands.mutable_data()->mutable_right_hand_state()) = state.state();
  }
  // The channel can stay empty because Apply knows this event by its type alone. The partial form
  // allows required fields to be unset, and Apply parses it the same way.
  status.Apply("", hands.GetTypeName(), hands.SerializePartialAsString());
  return true;
}

bool ReadFlags(const Peer& device, RunStatus& status) {
  zq::sd::GetDeviceConfiguration_Reply configuration;
  if (!device.Ask(zq::sd::GetDeviceConfiguration(), configuration)) return false;
  status.TakeSettings(configuration.settings());
  return true;
}

}  // namespace

bool AskPeer(const MessageAddress& address, const char* identity,
             const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply,
             int64_t timeoutMs) {
  AMessagePipeRequestReply* pipe = Provider()->GetRequestReplyClient(address, identity);
  if (pipe == nullptr || !MessageUtils::Send(pipe, request, timeoutMs, nullptr)) return false;
  std::unique_ptr<AMessage> answer(pipe->ReceiveNext(timeoutMs, nullptr));
  // The cast gives null both for no answer in time and for a message of another class. The type
  // name is compared before parsing because protobuf bytes do not carry their type, and those of
  // another message might parse all the same.
  auto* message = dynamic_cast<ZMQMessage*>(answer.get());
  return message != nullptr && message->GetTypeName() == reply.GetTypeName() &&
         reply.ParseFromString(message->Payload().to_string());
}

bool RunStatusReader::Read(const std::string& device, RunStatus& status) {
  using Reader = bool (*)(const Peer&, RunStatus&);
  Reader read = nullptr;
  if (device == RunStatus::kHeadDevice) read = ReadHead;
  if (device == RunStatus::kEyeDevice) read = ReadEyes;
  if (device == RunStatus::kHandDevice) read = ReadHands;
  if (device == RunStatus::kKeyMouseDevice) read = ReadFlags;
  if (device == RunStatus::kInputDevice) {
    // Controller 0 is read first; if it fails, controller 1 is not asked, and if only controller 1
    // fails, the new state of controller 0 stays.
    read = [](const Peer& input, RunStatus& shown) {
      return ReadController(input, 0, shown) && ReadController(input, 1, shown);
    };
  }
  // Counts as success: on false, StatusView::ReadDevices forgets the device's id and would try it
  // again after every device list.
  if (read == nullptr) return true;

  // The address is asked for on each read and not kept, so a device registered anew is reached
  // where it is now.
  zq::daz::GetDeviceRequestReplyAddress lookup;
  lookup.set_device_name(device);
  lookup.set_flag(false);
  lookup.set_requester_name(kIdentity);
  zq::daz::GetDeviceRequestReplyAddress_Reply reply;
  if (!Peer{server_, timeoutMs_, stop_}.Ask(lookup, reply)) return false;
  MessageAddress address = MessageAddress::FromString(reply.address());
  return !address.IsEmpty() && read(Peer{address, timeoutMs_, stop_}, status);
}
