#include "eyetrackingcommandhandler.h"

#include "eyetrackingcommands.pb.h"
#include "eyetrackingsparsedevice.h"
#include "messageutils.h"
#include "protoutils.h"
#include "transformdispatcher.h"

void EyeTrackingCommandHandler::SetDevice(SparseDevice* device) {
  eyeDevice_ = static_cast<EyeTrackingSparseDevice*>(device);
  ASparseDeviceCommandHandler::SetDevice(device);
}

bool EyeTrackingCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  using H = EyeTrackingCommandHandler;
  auto enter = [this, &typeKeys](const google::protobuf::MessageLite& prototype,
                                 bool (H::*handler)(AMessage*)) {
    EnterHandler(typeKeys, 1, prototype,
                 [this, handler](AMessage* message) { return (this->*handler)(message); });
  };
  enter(zq::sd::GetEyeFixationPosition(), &H::OnGetEyeFixationPosition);
  enter(zq::sd::SetEyeFixationPosition(), &H::OnSetEyeFixationPosition);
  enter(zq::sd::GetEyeLeftCenterPosition(), &H::OnGetEyeLeftCenterPosition);
  enter(zq::sd::SetEyeLeftCenterPosition(), &H::OnSetEyeLeftCenterPosition);
  enter(zq::sd::GetEyeRightCenterPosition(), &H::OnGetEyeRightCenterPosition);
  enter(zq::sd::SetEyeRightCenterPosition(), &H::OnSetEyeRightCenterPosition);
  enter(zq::sd::GetEyeFixationOrientation(), &H::OnGetEyeFixationOrientation);
  enter(zq::sd::SetEyeFixationOrientation(), &H::OnSetEyeFixationOrientation);
  enter(zq::sd::GetEyeLeftCenterOrientation(), &H::OnGetEyeLeftCenterOrientation);
  enter(zq::sd::SetEyeLeftCenterOrientation(), &H::OnSetEyeLeftCenterOrientation);
  enter(zq::sd::GetEyeRightCenterOrientation(), &H::OnGetEyeRightCenterOrientation);
  enter(zq::sd::SetEyeRightCenterOrientation(), &H::OnSetEyeRightCenterOrientation);
  enter(zq::sd::GetFixationConfidence(), &H::OnGetFixationConfidence);
  enter(zq::sd::SetFixationConfidence(), &H::OnSetFixationConfidence);
  enter(zq::sd::GetLeftCenterConfidence(), &H::OnGetLeftCenterConfidence);
  enter(zq::sd::SetLeftCenterConfidence(), &H::OnSetLeftCenterConfidence);
  enter(zq::sd::GetRightCenterConfidence(), &H::OnGetRightCenterConfidence);
  enter(zq::sd::SetRightCenterConfidence(), &H::OnSetRightCenterConfidence);
  enter(zq::sd::GetLeftBlink(), &H::OnGetLeftBlink);
  enter(zq::sd::SetLeftBlink(), &H::OnSetLeftBlink);
  enter(zq::sd::GetRightBlink(), &H::OnGetRightBlink);
  enter(zq::sd::SetRightBlink(), &H::OnSetRightBlink);
  enter(zq::sd::GetError(), &H::OnGetError);
  enter(zq::sd::SetError(), &H::OnSetError);
  enter(zq::sd::GetCalibrationStatus(), &H::OnGetCalibrationStatus);
  enter(zq::sd::SetCalibrationStatus(), &H::OnSetCalibrationStatus);
  return true;
}

template <typename Request>
Request EyeTrackingCommandHandler::Decode(AMessage* message) {
  Request request;
  if (messageContext != nullptr) messageContext->DecodeMessage(message, &request);
  return request;
}

bool EyeTrackingCommandHandler::Reply(const google::protobuf::MessageLite& reply) {
  return MessageUtils::Send(pipe, reply, kInfiniteTimeout, nullptr);
}

template <typename Request, typename ReplyMessage>
bool EyeTrackingCommandHandler::GetPosition(AMessage* message, DispatcherGetter getter) {
  Decode<Request>(message);
  glm::vec3 position(0.0f);
  if (std::shared_ptr<TransformDispatcher> dispatcher = (eyeDevice_->*getter)())
    position = dispatcher->GetPosition();
  ReplyMessage reply;
  ProtoUtils::ConvertTo(position, reply.mutable_position());
  return Reply(reply);
}

template <typename Request, typename ReplyMessage>
bool EyeTrackingCommandHandler::SetPosition(AMessage* message, DispatcherGetter getter) {
  const Request request = Decode<Request>(message);
  glm::vec3 position;
  ProtoUtils::ConvertTo(request.position(), &position);
  std::shared_ptr<TransformDispatcher> dispatcher = (eyeDevice_->*getter)();
  ReplyMessage reply;
  reply.set_result(dispatcher != nullptr && dispatcher->SetPosition(position));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetEyeFixationPosition(AMessage* message) {
  return GetPosition<zq::sd::GetEyeFixationPosition, zq::sd::GetEyeFixationPosition_Reply>(
      message, &EyeTrackingSparseDevice::GetFixationTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnSetEyeFixationPosition(AMessage* message) {
  return SetPosition<zq::sd::SetEyeFixationPosition, zq::sd::SetEyeFixationPosition_Reply>(
      message, &EyeTrackingSparseDevice::GetFixationTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnGetEyeLeftCenterPosition(AMessage* message) {
  return GetPosition<zq::sd::GetEyeLeftCenterPosition, zq::sd::GetEyeLeftCenterPosition_Reply>(
      message, &EyeTrackingSparseDevice::GetLeftCenterTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnSetEyeLeftCenterPosition(AMessage* message) {
  return SetPosition<zq::sd::SetEyeLeftCenterPosition, zq::sd::SetEyeLeftCenterPosition_Reply>(
      message, &EyeTrackingSparseDevice::GetLeftCenterTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnGetEyeRightCenterPosition(AMessage* message) {
  return GetPosition<zq::sd::GetEyeRightCenterPosition, zq::sd::GetEyeRightCenterPosition_Reply>(
      message, &EyeTrackingSparseDevice::GetRightCenterTransformDispatcher);
}

bool EyeTrackingCommandHandler::OnSetEyeRightCenterPosition(AMessage* message) {
  return SetPosition<zq::sd::SetEyeRightCenterPosition, zq::sd::SetEyeRightCenterPosition_Reply>(
      message, &EyeTrackingSparseDevice::GetRightCenterTransformDispatcher);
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

bool EyeTrackingCommandHandler::OnGetFixationConfidence(AMessage* message) {
  Decode<zq::sd::GetFixationConfidence>(message);
  zq::sd::GetFixationConfidence_Reply reply;
  reply.set_confidence(eyeDevice_->GetFixationConfidence());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetFixationConfidence(AMessage* message) {
  const auto request = Decode<zq::sd::SetFixationConfidence>(message);
  zq::sd::SetFixationConfidence_Reply reply;
  reply.set_result(eyeDevice_->SetFixationConfidence(request.confidence()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetLeftCenterConfidence(AMessage* message) {
  Decode<zq::sd::GetLeftCenterConfidence>(message);
  zq::sd::GetLeftCenterConfidence_Reply reply;
  reply.set_confidence(eyeDevice_->GetLeftCenterConfidence());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetLeftCenterConfidence(AMessage* message) {
  const auto request = Decode<zq::sd::SetLeftCenterConfidence>(message);
  zq::sd::SetLeftCenterConfidence_Reply reply;
  reply.set_result(eyeDevice_->SetLeftCenterConfidence(request.confidence()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetRightCenterConfidence(AMessage* message) {
  Decode<zq::sd::GetRightCenterConfidence>(message);
  zq::sd::GetRightCenterConfidence_Reply reply;
  reply.set_confidence(eyeDevice_->GetRightCenterConfidence());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetRightCenterConfidence(AMessage* message) {
  const auto request = Decode<zq::sd::SetRightCenterConfidence>(message);
  zq::sd::SetRightCenterConfidence_Reply reply;
  reply.set_result(eyeDevice_->SetRightCenterConfidence(request.confidence()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetLeftBlink(AMessage* message) {
  Decode<zq::sd::GetLeftBlink>(message);
  zq::sd::GetLeftBlink_Reply reply;
  reply.set_blink(eyeDevice_->GetLeftBlink());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetLeftBlink(AMessage* message) {
  const auto request = Decode<zq::sd::SetLeftBlink>(message);
  zq::sd::SetLeftBlink_Reply reply;
  reply.set_result(eyeDevice_->SetLeftBlink(request.blink()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetRightBlink(AMessage* message) {
  Decode<zq::sd::GetRightBlink>(message);
  zq::sd::GetRightBlink_Reply reply;
  reply.set_blink(eyeDevice_->GetRightBlink());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetRightBlink(AMessage* message) {
  const auto request = Decode<zq::sd::SetRightBlink>(message);
  zq::sd::SetRightBlink_Reply reply;
  reply.set_result(eyeDevice_->SetRightBlink(request.blink()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetError(AMessage* message) {
  Decode<zq::sd::GetError>(message);
  zq::sd::GetError_Reply reply;
  reply.set_error(eyeDevice_->GetError());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetError(AMessage* message) {
  const auto request = Decode<zq::sd::SetError>(message);
  zq::sd::SetError_Reply reply;
  reply.set_result(eyeDevice_->SetError(request.error()));
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnGetCalibrationStatus(AMessage* message) {
  Decode<zq::sd::GetCalibrationStatus>(message);
  zq::sd::GetCalibrationStatus_Reply reply;
  reply.set_status(eyeDevice_->GetCalibrationStatus());
  return Reply(reply);
}

bool EyeTrackingCommandHandler::OnSetCalibrationStatus(AMessage* message) {
  const auto request = Decode<zq::sd::SetCalibrationStatus>(message);
  zq::sd::SetCalibrationStatus_Reply reply;
  reply.set_result(eyeDevice_->SetCalibrationStatus(request.status()));
  return Reply(reply);
}
