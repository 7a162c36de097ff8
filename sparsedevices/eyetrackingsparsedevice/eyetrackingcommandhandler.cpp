#include "eyetrackingcommandhandler.h"

#include "eyetrackingcommands.pb.h"
#include "eyetrackingsparsedevice.h"
#include "messageutils.h"
#include "protoutils.h"
#include "transformdispatcher.h"

bool EyeTrackingCommandHandler::SetDevice(SparseDevice* device) {
  return SetOwnDevice(device, eyeDevice_, "EyeTrackingCommandHandler::SetDevice");
}

bool EyeTrackingCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  using H = EyeTrackingCommandHandler;
  EnterRequest(typeKeys, 1, &H::OnGetEyeFixationPosition);
  EnterRequest(typeKeys, 1, &H::OnSetEyeFixationPosition);
  EnterRequest(typeKeys, 1, &H::OnGetEyeLeftCenterPosition);
  EnterRequest(typeKeys, 1, &H::OnSetEyeLeftCenterPosition);
  EnterRequest(typeKeys, 1, &H::OnGetEyeRightCenterPosition);
  EnterRequest(typeKeys, 1, &H::OnSetEyeRightCenterPosition);
  EnterMessage(typeKeys, 1, zq::sd::GetEyeFixationOrientation(), &H::OnGetEyeFixationOrientation);
  EnterMessage(typeKeys, 1, zq::sd::SetEyeFixationOrientation(), &H::OnSetEyeFixationOrientation);
  EnterMessage(typeKeys, 1, zq::sd::GetEyeLeftCenterOrientation(), &H::OnGetEyeLeftCenterOrientation);
  EnterMessage(typeKeys, 1, zq::sd::SetEyeLeftCenterOrientation(), &H::OnSetEyeLeftCenterOrientation);
  EnterMessage(typeKeys, 1, zq::sd::GetEyeRightCenterOrientation(), &H::OnGetEyeRightCenterOrientation);
  EnterMessage(typeKeys, 1, zq::sd::SetEyeRightCenterOrientation(), &H::OnSetEyeRightCenterOrientation);
  EnterRequest(typeKeys, 1, &H::OnGetFixationConfidence);
  EnterRequest(typeKeys, 1, &H::OnSetFixationConfidence);
  EnterRequest(typeKeys, 1, &H::OnGetLeftCenterConfidence);
  EnterRequest(typeKeys, 1, &H::OnSetLeftCenterConfidence);
  EnterRequest(typeKeys, 1, &H::OnGetRightCenterConfidence);
  EnterRequest(typeKeys, 1, &H::OnSetRightCenterConfidence);
  EnterRequest(typeKeys, 1, &H::OnGetLeftBlink);
  EnterRequest(typeKeys, 1, &H::OnSetLeftBlink);
  EnterRequest(typeKeys, 1, &H::OnGetRightBlink);
  EnterRequest(typeKeys, 1, &H::OnSetRightBlink);
  EnterRequest(typeKeys, 1, &H::OnGetError);
  EnterRequest(typeKeys, 1, &H::OnSetError);
  EnterRequest(typeKeys, 1, &H::OnGetCalibrationStatus);
  EnterRequest(typeKeys, 1, &H::OnSetCalibrationStatus);
  return true;
}

template <typename ReplyMessage>
bool EyeTrackingCommandHandler::GetPosition(DispatcherGetter getter) {
  glm::vec3 position(0.0f);
  if (std::shared_ptr<TransformDispatcher> dispatcher = (eyeDevice_->*getter)())
    position = dispatcher->GetPosition();
  ReplyMessage reply;
  ProtoUtils::ConvertTo(position, reply.mutable_position());
  return Reply(reply);
}

template <typename ReplyMessage, typename Request>
bool EyeTrackingCommandHandler::SetPosition(const Request& request, DispatcherGetter getter) {
  glm::vec3 position;
  ProtoUtils::ConvertTo(request.position(), &position);
  std::shared_ptr<TransformDispatcher> dispatcher = (eyeDevice_->*getter)();
  ReplyMessage reply;
  reply.set_result(dispatcher != nullptr && dispatcher->SetPosition(position));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetEyeFixationPosition(const zq::sd::GetEyeFixationPosition& /*request*/) {
  return GetPosition<zq::sd::GetEyeFixationPosition_Reply>(
      &EyeTrackingSparseDevice::GetFixationTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnSetEyeFixationPosition(const zq::sd::SetEyeFixationPosition& request) {
  return SetPosition<zq::sd::SetEyeFixationPosition_Reply>(
      request, &EyeTrackingSparseDevice::GetFixationTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnGetEyeLeftCenterPosition(
    const zq::sd::GetEyeLeftCenterPosition& /*request*/) {
  return GetPosition<zq::sd::GetEyeLeftCenterPosition_Reply>(
      &EyeTrackingSparseDevice::GetLeftCenterTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnSetEyeLeftCenterPosition(const zq::sd::SetEyeLeftCenterPosition& request) {
  return SetPosition<zq::sd::SetEyeLeftCenterPosition_Reply>(
      request, &EyeTrackingSparseDevice::GetLeftCenterTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnGetEyeRightCenterPosition(
    const zq::sd::GetEyeRightCenterPosition& /*request*/) {
  return GetPosition<zq::sd::GetEyeRightCenterPosition_Reply>(
      &EyeTrackingSparseDevice::GetRightCenterTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnSetEyeRightCenterPosition(
    const zq::sd::SetEyeRightCenterPosition& request) {
  return SetPosition<zq::sd::SetEyeRightCenterPosition_Reply>(
      request, &EyeTrackingSparseDevice::GetRightCenterTransformDispatcher);
}

// Orientations are not simulated: the request is not even decoded.
bool EyeTrackingCommandHandler::OnGetEyeFixationOrientation(AMessage*) {
  return SendNotImplemented("GetEyeFixationOrientation");
}

bool EyeTrackingCommandHandler::OnSetEyeFixationOrientation(AMessage*) {
  return SendNotImplemented("SetEyeFixationOrientation");
}

bool EyeTrackingCommandHandler::OnGetEyeLeftCenterOrientation(AMessage*) {
  return SendNotImplemented("GetEyeLeftCenterOrientation");
}

bool EyeTrackingCommandHandler::OnSetEyeLeftCenterOrientation(AMessage*) {
  return SendNotImplemented("SetEyeLeftCenterOrientation");
}

bool EyeTrackingCommandHandler::OnGetEyeRightCenterOrientation(AMessage*) {
  return SendNotImplemented("GetEyeRightCenterOrientation");
}

bool EyeTrackingCommandHandler::OnSetEyeRightCenterOrientation(AMessage*) {
  return SendNotImplemented("SetEyeRightCenterOrientation");
}

bool EyeTrackingCommandHandler::OnGetFixationConfidence(const zq::sd::GetFixationConfidence& /*request*/) {
  zq::sd::GetFixationConfidence_Reply reply;
  reply.set_confidence(eyeDevice_->GetFixationConfidence());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetFixationConfidence(const zq::sd::SetFixationConfidence& request) {
  zq::sd::SetFixationConfidence_Reply reply;
  reply.set_result(eyeDevice_->SetFixationConfidence(request.confidence()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetLeftCenterConfidence(
    const zq::sd::GetLeftCenterConfidence& /*request*/) {
  zq::sd::GetLeftCenterConfidence_Reply reply;
  reply.set_confidence(eyeDevice_->GetLeftCenterConfidence());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetLeftCenterConfidence(const zq::sd::SetLeftCenterConfidence& request) {
  zq::sd::SetLeftCenterConfidence_Reply reply;
  reply.set_result(eyeDevice_->SetLeftCenterConfidence(request.confidence()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetRightCenterConfidence(
    const zq::sd::GetRightCenterConfidence& /*request*/) {
  zq::sd::GetRightCenterConfidence_Reply reply;
  reply.set_confidence(eyeDevice_->GetRightCenterConfidence());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetRightCenterConfidence(const zq::sd::SetRightCenterConfidence& request) {
  zq::sd::SetRightCenterConfidence_Reply reply;
  reply.set_result(eyeDevice_->SetRightCenterConfidence(request.confidence()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetLeftBlink(const zq::sd::GetLeftBlink& /*request*/) {
  zq::sd::GetLeftBlink_Reply reply;
  reply.set_blink(eyeDevice_->GetLeftBlink());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetLeftBlink(const zq::sd::SetLeftBlink& request) {
  zq::sd::SetLeftBlink_Reply reply;
  reply.set_result(eyeDevice_->SetLeftBlink(request.blink()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetRightBlink(const zq::sd::GetRightBlink& /*request*/) {
  zq::sd::GetRightBlink_Reply reply;
  reply.set_blink(eyeDevice_->GetRightBlink());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetRightBlink(const zq::sd::SetRightBlink& request) {
  zq::sd::SetRightBlink_Reply reply;
  reply.set_result(eyeDevice_->SetRightBlink(request.blink()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetError(const zq::sd::GetError& /*request*/) {
  zq::sd::GetError_Reply reply;
  reply.set_error(eyeDevice_->GetError());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetError(const zq::sd::SetError& request) {
  zq::sd::SetError_Reply reply;
  reply.set_result(eyeDevice_->SetError(request.error()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetCalibrationStatus(const zq::sd::GetCalibrationStatus& /*request*/) {
  zq::sd::GetCalibrationStatus_Reply reply;
  reply.set_status(eyeDevice_->GetCalibrationStatus());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetCalibrationStatus(const zq::sd::SetCalibrationStatus& request) {
  zq::sd::SetCalibrationStatus_Reply reply;
  reply.set_result(eyeDevice_->SetCalibrationStatus(request.status()));
  return Reply(reply);
}
