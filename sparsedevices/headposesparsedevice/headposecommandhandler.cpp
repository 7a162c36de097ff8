#include "headposecommandhandler.h"

#include "headposecommands.pb.h"
#include "headposesparsedevice.h"
#include "messageutils.h"
#include "transformdispatcheranswers.h"

bool HeadposeCommandHandler::SetDevice(SparseDevice* device) {
  return SetOwnDevice(device, headposeDevice_, "HeadposeCommandHandler::SetDevice");
}

bool HeadposeCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  using H = HeadposeCommandHandler;
  EnterRequest(typeKeys, &H::OnHeadposeGetConfidence);
  EnterRequest(typeKeys, &H::OnHeadposeSetConfidence);
  EnterRequest(typeKeys, &H::OnHeadposeGetError);
  EnterRequest(typeKeys, &H::OnHeadposeSetError);
  EnterRequest(typeKeys, &H::OnHeadposeGetMode);
  EnterRequest(typeKeys, &H::OnHeadposeSetMode);
  EnterRequest(typeKeys, &H::OnHeadposeGetPosition);
  EnterRequest(typeKeys, &H::OnHeadposeSetPosition);
  EnterRequest(typeKeys, &H::OnHeadposeGetOrientation);
  EnterRequest(typeKeys, &H::OnHeadposeSetOrientation);
  EnterRequest(typeKeys, &H::OnResetHeadpose);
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
  return Reply(PositionReply<zq::sd::HeadposeGetPosition_Reply>(headposeDevice_->GetTransformDispatcher()));
}

bool HeadposeCommandHandler::OnHeadposeSetPosition(const zq::sd::HeadposeSetPosition& request) {
  return Reply(SetPositionReply<zq::sd::HeadposeSetPosition_Reply>(headposeDevice_->GetTransformDispatcher(),
                                                                   request));
}

bool HeadposeCommandHandler::OnHeadposeGetOrientation(const zq::sd::HeadposeGetOrientation& /*request*/) {
  return Reply(
      OrientationReply<zq::sd::HeadposeGetOrientation_Reply>(headposeDevice_->GetTransformDispatcher()));
}

bool HeadposeCommandHandler::OnHeadposeSetOrientation(const zq::sd::HeadposeSetOrientation& request) {
  return Reply(SetOrientationReply<zq::sd::HeadposeSetOrientation_Reply>(
      headposeDevice_->GetTransformDispatcher(), request));
}

bool HeadposeCommandHandler::OnResetHeadpose(const zq::sd::ResetHeadpose& /*request*/) {
  headposeDevice_->RequestReset();
  return Reply(zq::sd::ResetHeadpose_Reply());
}
