#include "headposecommandhandler.h"

#include "headposecommands.pb.h"
#include "headposesparsedevice.h"
#include "messageutils.h"
#include "protoutils.h"
#include "transformdispatcher.h"

bool HeadposeCommandHandler::SetDevice(SparseDevice* device) {
  return SetOwnDevice(device, headposeDevice_, "HeadposeCommandHandler::SetDevice");
}

bool HeadposeCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  using H = HeadposeCommandHandler;
  EnterRequest(typeKeys, 1, &H::OnHeadposeGetConfidence);
  EnterRequest(typeKeys, 1, &H::OnHeadposeSetConfidence);
  EnterRequest(typeKeys, 1, &H::OnHeadposeGetError);
  EnterRequest(typeKeys, 1, &H::OnHeadposeSetError);
  EnterRequest(typeKeys, 1, &H::OnHeadposeGetMode);
  EnterRequest(typeKeys, 1, &H::OnHeadposeSetMode);
  EnterRequest(typeKeys, 1, &H::OnHeadposeGetPosition);
  EnterRequest(typeKeys, 1, &H::OnHeadposeSetPosition);
  EnterRequest(typeKeys, 1, &H::OnHeadposeGetOrientation);
  EnterRequest(typeKeys, 1, &H::OnHeadposeSetOrientation);
  EnterRequest(typeKeys, 1, &H::OnResetHeadpose);
  return true;
}

bool HeadposeCommandHandler::OnHeadposeGetConfidence(const zq::sd::HeadposeGetConfidence& /*request*/) {
  zq::sd::HeadposeGetConfidence_Reply reply;
  reply.set_confidence(headposeDevice_->GetConfidence());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetConfidence(const zq::sd::HeadposeSetConfidence& request) {
  zq::sd::HeadposeSetConfidence_Reply reply;
  reply.set_result(headposeDevice_->SetConfidence(request.confidence()));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetError(const zq::sd::HeadposeGetError& /*request*/) {
  zq::sd::HeadposeGetError_Reply reply;
  reply.set_error(headposeDevice_->GetError());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetError(const zq::sd::HeadposeSetError& request) {
  zq::sd::HeadposeSetError_Reply reply;
  reply.set_result(headposeDevice_->SetError(request.error()));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetMode(const zq::sd::HeadposeGetMode& /*request*/) {
  zq::sd::HeadposeGetMode_Reply reply;
  reply.set_mode(headposeDevice_->GetMode());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetMode(const zq::sd::HeadposeSetMode& request) {
  zq::sd::HeadposeSetMode_Reply reply;
  reply.set_result(headposeDevice_->SetMode(request.mode()));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetPosition(const zq::sd::HeadposeGetPosition& /*request*/) {
  glm::vec3 position(0.0f);
  if (std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice_->GetTransformDispatcher())
    position = dispatcher->GetPosition();
  zq::sd::HeadposeGetPosition_Reply reply;
  ProtoUtils::ConvertTo(position, reply.mutable_position());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetPosition(const zq::sd::HeadposeSetPosition& request) {
  glm::vec3 position;
  ProtoUtils::ConvertTo(request.position(), &position);
  std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice_->GetTransformDispatcher();
  zq::sd::HeadposeSetPosition_Reply reply;
  reply.set_result(dispatcher != nullptr && dispatcher->SetPosition(position));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetOrientation(const zq::sd::HeadposeGetOrientation& /*request*/) {
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  if (std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice_->GetTransformDispatcher())
    orientation = dispatcher->GetOrientation();
  zq::sd::HeadposeGetOrientation_Reply reply;
  ProtoUtils::ConvertTo(orientation, reply.mutable_orientation());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetOrientation(const zq::sd::HeadposeSetOrientation& request) {
  glm::quat orientation;
  ProtoUtils::ConvertTo(request.orientation(), &orientation);
  std::shared_ptr<TransformDispatcher> dispatcher = headposeDevice_->GetTransformDispatcher();
  zq::sd::HeadposeSetOrientation_Reply reply;
  reply.set_result(dispatcher != nullptr && dispatcher->SetOrientation(orientation));
  return Reply(reply);
}

bool HeadposeCommandHandler::OnResetHeadpose(const zq::sd::ResetHeadpose& /*request*/) {
  headposeDevice_->RequestReset();
  return Reply(zq::sd::ResetHeadpose_Reply());
}
