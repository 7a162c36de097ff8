/*
 * Answers commands about the input controllers: each request is unpacked, passed to the input
 * device or to a controller's transform dispatcher, and its outcome is sent back in the matching
 * reply type. SetDevice has to succeed before a request arrives, because the handlers use
 * inputDevice_ without testing it. RegisterHandlers ties the message types to the handlers. Most
 * handlers are a single device call; setting a touch is the exception, since it has to work out
 * which sequence of start, move and end leads from the current touch to the wanted one.
 */
#include "inputcommandhandler.h"

#include "input.pb.h"
#include "inputcommands.pb.h"
#include "inputsparsedevice.h"
#include "logger.h"
#include "messageutils.h"
#include "protoutils.h"
#include "transformdispatcheranswers.h"

namespace input = zq::sd::input;

// Hands inputDevice_ to the base helper to be set, along with the name of this function. The
// result tells the caller whether the handler can be used with that device.
bool InputCommandHandler::SetDevice(SparseDevice* device) {
  return SetOwnDevice(device, inputDevice_, "InputCommandHandler::SetDevice");
}

// Two kinds of entries are made. EnterMessage is given an instance of the message type and a
// handler that receives the raw AMessage, while EnterRequest is given only a handler whose
// parameter is the typed request. Every entry goes into the caller's typeKeys, so a new handler
// needs a line here besides its definition.
bool InputCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  EnterMessage(typeKeys, zq::sd::ZQInputStartControllerFeedbackPatternLED(),
               ZQ_HANDLER(InputCommandHandler, OnStartHapticsLED));
  EnterMessage(typeKeys, zq::sd::ZQInputStartControllerFeedbackPatternEffectLED(),
               ZQ_HANDLER(InputCommandHandler, OnStartHapticsEffectLED));
  EnterMessage(typeKeys, zq::sd::ZQInputStartControllerFeedbackPatternVibe(),
               ZQ_HANDLER(InputCommandHandler, OnStartHapticsBody));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnSetPosition));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetPosition));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnSetOrientation));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetOrientation));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnSetConnected));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetConnected));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnSetButtonPressed));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetButtonPressed));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnSetTrigger));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetTrigger));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnSetTouchPosAndForce));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetTouchPosAndForce));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnStartTouchpadGesture));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnContinueTouchpadGesture));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnEndTouchpadGesture));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetTouchpadGesture));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetTouchpadGestureTypeActive));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetActiveTouchpadGestureType));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnSetType));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetType));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnSetDof));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnGetDof));
  EnterRequest(typeKeys, ZQ_HANDLER(InputCommandHandler, OnResetInputController));
  return true;
}

// The three haptics commands are registered so that a sender gets an explicit "not implemented"
// answer. Their content is not read, and nothing reaches the device.
bool InputCommandHandler::OnStartHapticsLED(AMessage* /*message*/) {
  return SendNotImplemented("OnStartHapticsLED");
}

bool InputCommandHandler::OnStartHapticsEffectLED(AMessage* /*message*/) {
  return SendNotImplemented("OnStartHapticsEffectLED");
}

bool InputCommandHandler::OnStartHapticsBody(AMessage* /*message*/) {
  return SendNotImplemented("OnStartHapticsBody");
}

// --- Pose -------------------------------------------------------------------

bool InputCommandHandler::OnSetPosition(const input::SetPosition& request) {
  // The pose is kept by the controller's dispatcher, not by the device itself, so the four pose
  // handlers look the dispatcher up by controller id on each request. Shared templates build the
  // answers, leaving only the reply type to differ. The looked-up pointer is passed on as it
  // comes, without a test here.
  return Reply(SetPositionReply<input::SetPosition_Reply>(
      inputDevice_->GetTransformDispatcher(request.controller_id()), request));
}

bool InputCommandHandler::OnGetPosition(const input::GetPosition& request) {
  return Reply(
      PositionReply<input::GetPosition_Reply>(inputDevice_->GetTransformDispatcher(request.controller_id())));
}

bool InputCommandHandler::OnSetOrientation(const input::SetOrientation& request) {
  return Reply(SetOrientationReply<input::SetOrientation_Reply>(
      inputDevice_->GetTransformDispatcher(request.controller_id()), request));
}

bool InputCommandHandler::OnGetOrientation(const input::GetOrientation& request) {
  // The dispatcher is looked up within the expression itself; the temporary shared pointer lives
  // until the full statement ends, and so covers building and sending the reply.
  return Reply(OrientationReply<input::GetOrientation_Reply>(
      inputDevice_->GetTransformDispatcher(request.controller_id())));
}

// --- Connection, buttons, trigger -------------------------------------------

bool InputCommandHandler::OnSetConnected(const input::SetConnected& request) {
  input::SetConnected_Reply reply;
  // A refusal by the device travels in the reply's result. The handler's own return value comes
  // from Reply, so a refused change is still answered like a successful one. The other setters
  // below work the same way.
  reply.set_result(inputDevice_->SetInputControllerConnected(request.controller_id(), request.connected()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetConnected(const input::GetConnected& request) {
  input::GetConnected_Reply reply;
  reply.set_result(inputDevice_->GetInputControllerConnected(request.controller_id()));
  return Reply(reply);
}

bool InputCommandHandler::OnSetButtonPressed(const input::SetButtonPressed& request) {
  input::SetButtonPressed_Reply reply;
  // One request type serves both directions: pressed picks between PressButton and ReleaseButton,
  // and the chosen call's verdict becomes the result.
  reply.set_result(request.pressed()
                       ? inputDevice_->PressButton(request.controller_id(), request.button())
                       : inputDevice_->ReleaseButton(request.controller_id(), request.button()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetButtonPressed(const input::GetButtonPressed& request) {
  input::GetButtonPressed_Reply reply;
  reply.set_result(inputDevice_->GetButtonPressed(request.controller_id(), request.button()));
  return Reply(reply);
}

bool InputCommandHandler::OnSetTrigger(const input::SetTrigger& request) {
  input::SetTrigger_Reply reply;
  // The requested value goes to the device unchanged, as it does from the trigger actions; no
  // range is enforced at this level.
  reply.set_result(inputDevice_->SetInputControllerTrigger(request.controller_id(), request.trigger()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetTrigger(const input::GetTrigger& request) {
  input::GetTrigger_Reply reply;
  reply.set_result(inputDevice_->GetInputControllerTrigger(request.controller_id()));
  return Reply(reply);
}

// --- Touches ----------------------------------------------------------------

bool InputCommandHandler::OnSetTouchPosAndForce(const input::SetTouchPosAndForce& request) {
  input::SetTouchPosAndForce_Reply reply;
  const uint32_t controller = request.controller_id();
  const uint32_t touch = request.touch_index();
  // Has to come before the current touch is read below. The index is unsigned, so this one
  // comparison also covers a negative number that was converted on its way here.
  if (touch >= InputSparseDevice::kTouchCount) {
    // A controller has two touch slots; nothing beyond them is read or written.
    LOG_ERROR("Invalid touch index %u", touch);
    reply.set_result(false);
    return Reply(reply);
  }
  const glm::vec3 current = inputDevice_->GetInputControllerTouch(controller, touch);
  glm::vec3 wanted(0.0f);
  ProtoUtils::ConvertTo(request.pos_and_force(), &wanted);

  bool result = false;
  // A touch with force is moved if it is already down and started if it is not. From (0, 0, 0), a
  // request for (0.2, 0.3, 1) starts a touch; a following (0.4, 0.3, 1) moves it.
  if (wanted.z != 0.0f) {
    result = current.z != 0.0f ? inputDevice_->MoveTouch(controller, touch, wanted.x, wanted.y, wanted.z)
                               : inputDevice_->StartTouch(controller, touch, wanted.x, wanted.y, wanted.z);
  } else if (wanted.x == current.x && wanted.y == current.y) {
    // Same place and no force: only the end is needed. This also runs when the touch is already at
    // rest, and the device's answer to that is what the sender gets.
    result = inputDevice_->EndTouch(controller, touch);
  } else {
    // Lifted elsewhere: put down (when at rest) and moved there first.
    result = true;
    // From rest at (0, 0, 0), a request for (0.5, 0.5, 0) leads to start, move and end, all with
    // force 0. From (0.2, 0.3, 1) the start is left out, because the touch is already down.
    if (current.z == 0.0f)
      result = inputDevice_->StartTouch(controller, touch, wanted.x, wanted.y, 0.0f) && result;
    // The call stands to the left of && so that it runs even if an earlier step failed; swapping
    // the operands would skip it, and the end below as well. The final result is true only if
    // every step that ran succeeded.
    result = inputDevice_->MoveTouch(controller, touch, wanted.x, wanted.y, 0.0f) && result;
    result = inputDevice_->EndTouch(controller, touch) && result;
  }
  reply.set_result(result);
  return Reply(reply);
}

bool InputCommandHandler::OnGetTouchPosAndForce(const input::GetTouchPosAndForce& request) {
  input::GetTouchPosAndForce_Reply reply;
  // Uses the same layout as the setter, with the force in z, and writes straight into the reply's
  // own message. A value read here can be sent back as a wanted state.
  ProtoUtils::ConvertTo(inputDevice_->GetInputControllerTouch(request.controller_id(), request.touch_index()),
                        reply.mutable_result());
  return Reply(reply);
}

// --- Gestures ---------------------------------------------------------------

bool InputCommandHandler::OnStartTouchpadGesture(const input::StartTouchpadGesture& request) {
  InputSparseDevice::TouchpadGestureData gesture;
  // The gesture is converted from its message form into the device's own structure, so unlike the
  // gesture action, which sets just a type, a command can supply the data of the gesture.
  ProtoUtils::ConvertTo(request.touchpad_gesture(), &gesture);
  input::StartTouchpadGesture_Reply reply;
  reply.set_result(inputDevice_->StartTouchpadGesture(request.controller_id(), gesture));
  return Reply(reply);
}

bool InputCommandHandler::OnContinueTouchpadGesture(const input::ContinueTouchpadGesture& request) {
  InputSparseDevice::TouchpadGestureData gesture;
  ProtoUtils::ConvertTo(request.touchpad_gesture(), &gesture);
  input::ContinueTouchpadGesture_Reply reply;
  // The sender decides between start, continue and end by choosing the request. No look at the
  // active type is taken here, whereas the gesture action makes that choice itself on each press.
  reply.set_result(inputDevice_->ContinueTouchpadGesture(request.controller_id(), gesture));
  return Reply(reply);
}

bool InputCommandHandler::OnEndTouchpadGesture(const input::EndTouchpadGesture& request) {
  InputSparseDevice::TouchpadGestureData gesture;
  ProtoUtils::ConvertTo(request.touchpad_gesture(), &gesture);
  input::EndTouchpadGesture_Reply reply;
  // Ending takes a full gesture too, so the last data can accompany the end.
  reply.set_result(inputDevice_->EndTouchpadGesture(request.controller_id(), gesture));
  return Reply(reply);
}

bool InputCommandHandler::OnGetTouchpadGesture(const input::GetTouchpadGesture& request) {
  input::GetTouchpadGesture_Reply reply;
  ProtoUtils::ConvertTo(inputDevice_->GetTouchpadGesture(request.controller_id()), reply.mutable_result());
  return Reply(reply);
}

bool InputCommandHandler::OnGetTouchpadGestureTypeActive(const input::GetTouchpadGestureTypeActive& request) {
  input::GetTouchpadGestureTypeActive_Reply reply;
  // Asks about one given type and passes the type on with the controller id; the next handler asks
  // the reverse question, which type is active.
  reply.set_result(inputDevice_->GetTouchpadGestureTypeActive(request.controller_id(), request.type()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetActiveTouchpadGestureType(const input::GetActiveTouchpadGestureType& request) {
  input::GetActiveTouchpadGestureType_Reply reply;
  // This is the same query the gesture action uses to tell a continued gesture from a new one.
  reply.set_result(inputDevice_->GetInputControllerActiveTouchpadGestureType(request.controller_id()));
  return Reply(reply);
}

// --- Type, degrees of freedom, reset ----------------------------------------

bool InputCommandHandler::OnSetType(const input::SetType& request) {
  input::SetType_Reply reply;
  // The type is passed through as received. Whether it is acceptable is for the device to say, and
  // its verdict is the result; SetDof follows the same pattern.
  reply.set_result(inputDevice_->SetType(request.controller_id(), request.type()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetType(const input::GetType& request) {
  input::GetType_Reply reply;
  reply.set_result(inputDevice_->GetType(request.controller_id()));
  return Reply(reply);
}

bool InputCommandHandler::OnSetDof(const input::SetDof& request) {
  input::SetDof_Reply reply;
  reply.set_result(inputDevice_->SetDof(request.controller_id(), request.dof()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetDof(const input::GetDof& request) {
  input::GetDof_Reply reply;
  reply.set_result(inputDevice_->GetDof(request.controller_id()));
  return Reply(reply);
}

bool InputCommandHandler::OnResetInputController(const input::ResetInputController& request) {
  // The reply is empty, so it confirms only that the request was handed to the device. A sender
  // that needs the resulting pose has to ask for it with the position and orientation requests.
  inputDevice_->ResetInputController(request.controller_id());
  return Reply(input::ResetInputController_Reply());
}
