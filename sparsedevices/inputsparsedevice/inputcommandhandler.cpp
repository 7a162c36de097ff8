#include "inputcommandhandler.h"

#include "input.pb.h"
#include "inputcommands.pb.h"
#include "inputsparsedevice.h"
#include "logger.h"
#include "messageutils.h"
#include "protoutils.h"
#include "transformdispatcher.h"

namespace input = zq::sd::input;

void InputCommandHandler::SetDevice(SparseDevice* device) {
  inputDevice_ = static_cast<InputSparseDevice*>(device);
  ASparseDeviceCommandHandler::SetDevice(device);
}

bool InputCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  auto bind = [this](bool (InputCommandHandler::*handler)(AMessage*)) {
    return [this, handler](AMessage* message) { return (this->*handler)(message); };
  };
  EnterHandler(typeKeys, 1, zq::sd::ZQInputStartControllerFeedbackPatternLED(),
               bind(&InputCommandHandler::OnStartHapticsLED));
  EnterHandler(typeKeys, 1, zq::sd::ZQInputStartControllerFeedbackPatternEffectLED(),
               bind(&InputCommandHandler::OnStartHapticsEffectLED));
  EnterHandler(typeKeys, 1, zq::sd::ZQInputStartControllerFeedbackPatternVibe(),
               bind(&InputCommandHandler::OnStartHapticsBody));
  EnterHandler(typeKeys, 1, input::SetPosition(), bind(&InputCommandHandler::OnSetPosition));
  EnterHandler(typeKeys, 1, input::GetPosition(), bind(&InputCommandHandler::OnGetPosition));
  EnterHandler(typeKeys, 1, input::SetOrientation(), bind(&InputCommandHandler::OnSetOrientation));
  EnterHandler(typeKeys, 1, input::GetOrientation(), bind(&InputCommandHandler::OnGetOrientation));
  EnterHandler(typeKeys, 1, input::SetConnected(), bind(&InputCommandHandler::OnSetConnected));
  EnterHandler(typeKeys, 1, input::GetConnected(), bind(&InputCommandHandler::OnGetConnected));
  EnterHandler(typeKeys, 1, input::SetButtonPressed(), bind(&InputCommandHandler::OnSetButtonPressed));
  EnterHandler(typeKeys, 1, input::GetButtonPressed(), bind(&InputCommandHandler::OnGetButtonPressed));
  EnterHandler(typeKeys, 1, input::SetTrigger(), bind(&InputCommandHandler::OnSetTrigger));
  EnterHandler(typeKeys, 1, input::GetTrigger(), bind(&InputCommandHandler::OnGetTrigger));
  EnterHandler(typeKeys, 1, input::SetTouchPosAndForce(), bind(&InputCommandHandler::OnSetTouchPosAndForce));
  EnterHandler(typeKeys, 1, input::GetTouchPosAndForce(), bind(&InputCommandHandler::OnGetTouchPosAndForce));
  EnterHandler(typeKeys, 1, input::StartTouchpadGesture(),
               bind(&InputCommandHandler::OnStartTouchpadGesture));
  EnterHandler(typeKeys, 1, input::ContinueTouchpadGesture(),
               bind(&InputCommandHandler::OnContinueTouchpadGesture));
  EnterHandler(typeKeys, 1, input::EndTouchpadGesture(), bind(&InputCommandHandler::OnEndTouchpadGesture));
  EnterHandler(typeKeys, 1, input::GetTouchpadGesture(), bind(&InputCommandHandler::OnGetTouchpadGesture));
  EnterHandler(typeKeys, 1, input::GetTouchpadGestureTypeActive(),
               bind(&InputCommandHandler::OnGetTouchpadGestureTypeActive));
  EnterHandler(typeKeys, 1, input::GetActiveTouchpadGestureType(),
               bind(&InputCommandHandler::OnGetActiveTouchpadGestureType));
  EnterHandler(typeKeys, 1, input::SetType(), bind(&InputCommandHandler::OnSetType));
  EnterHandler(typeKeys, 1, input::GetType(), bind(&InputCommandHandler::OnGetType));
  EnterHandler(typeKeys, 1, input::SetDof(), bind(&InputCommandHandler::OnSetDof));
  EnterHandler(typeKeys, 1, input::GetDof(), bind(&InputCommandHandler::OnGetDof));
  EnterHandler(typeKeys, 1, input::ResetInputController(),
               bind(&InputCommandHandler::OnResetInputController));
  return true;
}

template <typename Request>
Request InputCommandHandler::Decode(AMessage* message) {
  Request request;
  if (messageContext != nullptr) messageContext->DecodeMessage(message, &request);
  return request;
}

bool InputCommandHandler::Reply(const google::protobuf::MessageLite& reply) {
  return MessageUtils::Send(pipe, reply, kInfiniteTimeout, nullptr);
}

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

bool InputCommandHandler::OnSetPosition(AMessage* message) {
  auto request = Decode<input::SetPosition>(message);
  glm::vec3 position(0.0f);
  ProtoUtils::ConvertTo(request.position(), &position);
  std::shared_ptr<TransformDispatcher> dispatcher =
      inputDevice_->GetTransformDispatcher(request.controller_id());
  input::SetPosition_Reply reply;
  // The dispatcher's own answer: it refuses a NaN.
  reply.set_result(dispatcher != nullptr && dispatcher->SetPosition(position));
  return Reply(reply);
}

bool InputCommandHandler::OnGetPosition(AMessage* message) {
  auto request = Decode<input::GetPosition>(message);
  glm::vec3 position(0.0f);
  if (auto dispatcher = inputDevice_->GetTransformDispatcher(request.controller_id()))
    position = dispatcher->GetPosition();
  input::GetPosition_Reply reply;
  ProtoUtils::ConvertTo(position, reply.mutable_result());
  return Reply(reply);
}

bool InputCommandHandler::OnSetOrientation(AMessage* message) {
  auto request = Decode<input::SetOrientation>(message);
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  ProtoUtils::ConvertTo(request.orientation(), &orientation);
  std::shared_ptr<TransformDispatcher> dispatcher =
      inputDevice_->GetTransformDispatcher(request.controller_id());
  input::SetOrientation_Reply reply;
  reply.set_result(dispatcher != nullptr && dispatcher->SetOrientation(orientation));
  return Reply(reply);
}

bool InputCommandHandler::OnGetOrientation(AMessage* message) {
  auto request = Decode<input::GetOrientation>(message);
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  if (auto dispatcher = inputDevice_->GetTransformDispatcher(request.controller_id())) {
    orientation = dispatcher->GetOrientation();
  }
  input::GetOrientation_Reply reply;
  ProtoUtils::ConvertTo(orientation, reply.mutable_result());
  return Reply(reply);
}

// --- Connection, buttons, trigger -------------------------------------------

bool InputCommandHandler::OnSetConnected(AMessage* message) {
  auto request = Decode<input::SetConnected>(message);
  input::SetConnected_Reply reply;
  reply.set_result(inputDevice_->SetInputControllerConnected(request.controller_id(), request.connected()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetConnected(AMessage* message) {
  auto request = Decode<input::GetConnected>(message);
  input::GetConnected_Reply reply;
  reply.set_result(inputDevice_->GetInputControllerConnected(request.controller_id()));
  return Reply(reply);
}

bool InputCommandHandler::OnSetButtonPressed(AMessage* message) {
  auto request = Decode<input::SetButtonPressed>(message);
  input::SetButtonPressed_Reply reply;
  reply.set_result(request.pressed()
                       ? inputDevice_->PressButton(request.controller_id(), request.button())
                       : inputDevice_->ReleaseButton(request.controller_id(), request.button()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetButtonPressed(AMessage* message) {
  auto request = Decode<input::GetButtonPressed>(message);
  input::GetButtonPressed_Reply reply;
  reply.set_result(inputDevice_->GetButtonPressed(request.controller_id(), request.button()));
  return Reply(reply);
}

bool InputCommandHandler::OnSetTrigger(AMessage* message) {
  auto request = Decode<input::SetTrigger>(message);
  input::SetTrigger_Reply reply;
  reply.set_result(inputDevice_->SetInputControllerTrigger(request.controller_id(), request.trigger()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetTrigger(AMessage* message) {
  auto request = Decode<input::GetTrigger>(message);
  input::GetTrigger_Reply reply;
  reply.set_result(inputDevice_->GetInputControllerTrigger(request.controller_id()));
  return Reply(reply);
}

// --- Touches ----------------------------------------------------------------

bool InputCommandHandler::OnSetTouchPosAndForce(AMessage* message) {
  auto request = Decode<input::SetTouchPosAndForce>(message);
  input::SetTouchPosAndForce_Reply reply;
  const uint32_t controller = request.controller_id();
  const uint32_t touch = request.touch_index();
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
  if (wanted.z != 0.0f) {
    result = current.z != 0.0f ? inputDevice_->MoveTouch(controller, touch, wanted.x, wanted.y, wanted.z)
                               : inputDevice_->StartTouch(controller, touch, wanted.x, wanted.y, wanted.z);
  } else if (wanted.x == current.x && wanted.y == current.y) {
    result = inputDevice_->EndTouch(controller, touch);
  } else {
    // Lifted elsewhere: put down (when at rest) and moved there first.
    result = true;
    if (current.z == 0.0f)
      result = inputDevice_->StartTouch(controller, touch, wanted.x, wanted.y, 0.0f) && result;
    result = inputDevice_->MoveTouch(controller, touch, wanted.x, wanted.y, 0.0f) && result;
    result = inputDevice_->EndTouch(controller, touch) && result;
  }
  reply.set_result(result);
  return Reply(reply);
}

bool InputCommandHandler::OnGetTouchPosAndForce(AMessage* message) {
  auto request = Decode<input::GetTouchPosAndForce>(message);
  input::GetTouchPosAndForce_Reply reply;
  ProtoUtils::ConvertTo(inputDevice_->GetInputControllerTouch(request.controller_id(), request.touch_index()),
                        reply.mutable_result());
  return Reply(reply);
}

// --- Gestures ---------------------------------------------------------------

bool InputCommandHandler::OnStartTouchpadGesture(AMessage* message) {
  auto request = Decode<input::StartTouchpadGesture>(message);
  InputSparseDevice::TouchpadGestureData gesture;
  ProtoUtils::ConvertTo(request.touchpad_gesture(), &gesture);
  input::StartTouchpadGesture_Reply reply;
  reply.set_result(inputDevice_->StartTouchpadGesture(request.controller_id(), gesture));
  return Reply(reply);
}

bool InputCommandHandler::OnContinueTouchpadGesture(AMessage* message) {
  auto request = Decode<input::ContinueTouchpadGesture>(message);
  InputSparseDevice::TouchpadGestureData gesture;
  ProtoUtils::ConvertTo(request.touchpad_gesture(), &gesture);
  input::ContinueTouchpadGesture_Reply reply;
  reply.set_result(inputDevice_->ContinueTouchpadGesture(request.controller_id(), gesture));
  return Reply(reply);
}

bool InputCommandHandler::OnEndTouchpadGesture(AMessage* message) {
  auto request = Decode<input::EndTouchpadGesture>(message);
  InputSparseDevice::TouchpadGestureData gesture;
  ProtoUtils::ConvertTo(request.touchpad_gesture(), &gesture);
  input::EndTouchpadGesture_Reply reply;
  reply.set_result(inputDevice_->EndTouchpadGesture(request.controller_id(), gesture));
  return Reply(reply);
}

bool InputCommandHandler::OnGetTouchpadGesture(AMessage* message) {
  auto request = Decode<input::GetTouchpadGesture>(message);
  input::GetTouchpadGesture_Reply reply;
  ProtoUtils::ConvertTo(inputDevice_->GetTouchpadGesture(request.controller_id()), reply.mutable_result());
  return Reply(reply);
}

bool InputCommandHandler::OnGetTouchpadGestureTypeActive(AMessage* message) {
  auto request = Decode<input::GetTouchpadGestureTypeActive>(message);
  input::GetTouchpadGestureTypeActive_Reply reply;
  reply.set_result(inputDevice_->GetTouchpadGestureTypeActive(request.controller_id(), request.type()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetActiveTouchpadGestureType(AMessage* message) {
  auto request = Decode<input::GetActiveTouchpadGestureType>(message);
  input::GetActiveTouchpadGestureType_Reply reply;
  reply.set_result(inputDevice_->GetInputControllerActiveTouchpadGestureType(request.controller_id()));
  return Reply(reply);
}

// --- Type, degrees of freedom, reset ----------------------------------------

bool InputCommandHandler::OnSetType(AMessage* message) {
  auto request = Decode<input::SetType>(message);
  input::SetType_Reply reply;
  reply.set_result(inputDevice_->SetType(request.controller_id(), request.type()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetType(AMessage* message) {
  auto request = Decode<input::GetType>(message);
  input::GetType_Reply reply;
  reply.set_result(inputDevice_->GetType(request.controller_id()));
  return Reply(reply);
}

bool InputCommandHandler::OnSetDof(AMessage* message) {
  auto request = Decode<input::SetDof>(message);
  input::SetDof_Reply reply;
  reply.set_result(inputDevice_->SetDof(request.controller_id(), request.dof()));
  return Reply(reply);
}

bool InputCommandHandler::OnGetDof(AMessage* message) {
  auto request = Decode<input::GetDof>(message);
  input::GetDof_Reply reply;
  reply.set_result(inputDevice_->GetDof(request.controller_id()));
  return Reply(reply);
}

bool InputCommandHandler::OnResetInputController(AMessage* message) {
  auto request = Decode<input::ResetInputController>(message);
  inputDevice_->ResetInputController(request.controller_id());
  return Reply(input::ResetInputController_Reply());
}
