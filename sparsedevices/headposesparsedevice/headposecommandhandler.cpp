#include "headposecommandhandler.h"

#include "headposecommands.pb.h"
#include "headposesparsedevice.h"
#include "messageutils.h"
#include "protoutils.h"
#include "transformdispatcher.h"

void HeadposeCommandHandler::SetDevice(SparseDevice* device) {
  headposeDevice_ = static_cast<HeadposeSparseDevice*>(device);
  ASparseDeviceCommandHandler::SetDevice(device);
}

bool HeadposeCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  auto bind = [this](bool (HeadposeCommandHandler::*handler)(AMessage*)) {
    return [this, handler](AMessage* message) { return (this->*handler)(message); };
  };
  EnterHandler(typeKeys, 1, zq::sd::HeadposeGetConfidence(),
               bind(&HeadposeCommandHandler::OnHeadposeGetConfidence));
  EnterHandler(typeKeys, 1, zq::sd::HeadposeSetConfidence(),
               bind(&HeadposeCommandHandler::OnHeadposeSetConfidence));
  EnterHandler(typeKeys, 1, zq::sd::HeadposeGetError(), bind(&HeadposeCommandHandler::OnHeadposeGetError));
  EnterHandler(typeKeys, 1, zq::sd::HeadposeSetError(), bind(&HeadposeCommandHandler::OnHeadposeSetError));
  EnterHandler(typeKeys, 1, zq::sd::HeadposeGetMode(), bind(&HeadposeCommandHandler::OnHeadposeGetMode));
  EnterHandler(typeKeys, 1, zq::sd::HeadposeSetMode(), bind(&HeadposeCommandHandler::OnHeadposeSetMode));
  EnterHandler(typeKeys, 1, zq::sd::HeadposeGetPosition(),
               bind(&HeadposeCommandHandler::OnHeadposeGetPosition));
  EnterHandler(typeKeys, 1, zq::sd::HeadposeSetPosition(),
               bind(&HeadposeCommandHandler::OnHeadposeSetPosition));
  EnterHandler(typeKeys, 1, zq::sd::HeadposeGetOrientation(),
               bind(&HeadposeCommandHandler::OnHeadposeGetOrientation));
  EnterHandler(typeKeys, 1, zq::sd::HeadposeSetOrientation(),
               bind(&HeadposeCommandHandler::OnHeadposeSetOrientation));
  EnterHandler(typeKeys, 1, zq::sd::ResetHeadpose(), bind(&HeadposeCommandHandler::OnResetHeadpose));
  return true;
}

template <typename Request>
Request HeadposeCommandHandler::Decode(AMessage* message) {
  Request request;
  if (messageContext != nullptr) messageContext->DecodeMessage(message, &request);
  return request;
}

bool HeadposeCommandHandler::Reply(const google::protobuf::MessageLite& reply) {
  return MessageUtils::Send(pipe, reply, kInfiniteTimeout, nullptr);
}

bool HeadposeCommandHandler::OnHeadposeGetConfidence(AMessage* message) {
  Decode<zq::sd::HeadposeGetConfidence>(message);
  zq::sd::HeadposeGetConfidence_Reply reply;
  reply.set_confidence(headposeDevice_->GetConfidence());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetConfidence(AMessage* message) {
  auto request = Decode<zq::sd::HeadposeSetConfidence>(message);
  zq::sd::HeadposeSetConfidence_Reply reply;
  reply.set_result(headposeDevice_->SetConfidence(request.confidence()));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetError(AMessage* message) {
  Decode<zq::sd::HeadposeGetError>(message);
  zq::sd::HeadposeGetError_Reply reply;
  reply.set_error(headposeDevice_->GetError());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetError(AMessage* message) {
  auto request = Decode<zq::sd::HeadposeSetError>(message);
  zq::sd::HeadposeSetError_Reply reply;
  reply.set_result(headposeDevice_->SetError(request.error()));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetMode(AMessage* message) {
  Decode<zq::sd::HeadposeGetMode>(message);
  zq::sd::HeadposeGetMode_Reply reply;
  reply.set_mode(headposeDevice_->GetMode());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetMode(AMessage* message) {
  auto request = Decode<zq::sd::HeadposeSetMode>(message);
  zq::sd::HeadposeSetMode_Reply reply;
  reply.set_result(headposeDevice_->SetMode(request.mode()));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetPosition(AMessage* message) {
  Decode<zq::sd::HeadposeGetPosition>(message);
  glm::vec3 position(0.0f);
  if (std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice_->GetTransformDispatcher())
    position = dispatcher->GetPosition();
  zq::sd::HeadposeGetPosition_Reply reply;
  ProtoUtils::ConvertTo(position, reply.mutable_position());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetPosition(AMessage* message) {
  auto request = Decode<zq::sd::HeadposeSetPosition>(message);
  glm::vec3 position;
  ProtoUtils::ConvertTo(request.position(), &position);
  std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice_->GetTransformDispatcher();
  zq::sd::HeadposeSetPosition_Reply reply;
  reply.set_result(dispatcher != nullptr && dispatcher->SetPosition(position));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetOrientation(AMessage* message) {
  Decode<zq::sd::HeadposeGetOrientation>(message);
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  if (std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice_->GetTransformDispatcher())
    orientation = dispatcher->GetOrientation();
  zq::sd::HeadposeGetOrientation_Reply reply;
  ProtoUtils::ConvertTo(orientation, reply.mutable_orientation());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetOrientation(AMessage* message) {
  auto request = Decode<zq::sd::HeadposeSetOrientation>(message);
  glm::quat orientation;
  ProtoUtils::ConvertTo(request.orientation(), &orientation);
  std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice_->GetTransformDispatcher();
  zq::sd::HeadposeSetOrientation_Reply reply;
  reply.set_result(dispatcher != nullptr && dispatcher->SetOrientation(orientation));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnResetHeadpose(AMessage* /*message*/) {
  headposeDevice_->RequestReset();
  return Reply(zq::sd::ResetHeadpose_Reply());
}
