/*
 * Serves head-pose requests by calling the device and sending back its answer. SetDevice has to
 * bind the device before a request arrives, because the handlers use the pointer unchecked.
 * Confidence, error and mode go to the device's locked getters and setters. Position and
 * orientation go through shared reply templates, which get the dispatcher the device has at that
 * moment.
 */
#include "headposecommandhandler.h"

#include "headposecommands.pb.h"
#include "headposesparsedevice.h"
#include "messageutils.h"
#include "transformdispatcheranswers.h"

bool HeadposeCommandHandler::SetDevice(SparseDevice* device) {
  // SetOwnDevice gets the member to fill, and its result goes straight to the caller, who thus
  // learns of a refused device.
  return SetOwnDevice(device, headposeDevice_, "HeadposeCommandHandler::SetDevice");
}

bool HeadposeCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeGetConfidence));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeSetConfidence));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeGetError));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeSetError));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeGetMode));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeSetMode));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeGetPosition));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeSetPosition));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeGetOrientation));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnHeadposeSetOrientation));
  EnterRequest(typeKeys, ZQ_HANDLER(HeadposeCommandHandler, OnResetHeadpose));
  return true;
}

bool HeadposeCommandHandler::OnHeadposeGetConfidence(const zq::sd::HeadposeGetConfidence& /*request*/) {
  zq::sd::HeadposeGetConfidence_Reply reply;
  // This is the stored value, which may not have gone out on the state channel yet.
  reply.set_confidence(headposeDevice_->GetConfidence());
  return Reply(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetConfidence(const zq::sd::HeadposeSetConfidence& request) {
  zq::sd::HeadposeSetConfidence_Reply reply;
  // True does not mean the value was stored as sent: 1.5 is clamped to 1 and still answers true,
  // so a later get reads 1.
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
  // An error equal to the current one also answers true, but causes no new state update. The same
  // holds for the mode.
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
  // The slot is empty until the device's Init has made a dispatcher and again after Uninit. The
  // pointer is passed on unchecked here and in the three handlers below, which leaves the empty
  // case to the templates.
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
  // This only raises a flag, so the empty reply goes out before the reset event is raised on a
  // device tick. Requests made before that tick merge into one.
  headposeDevice_->RequestReset();
  return Reply(zq::sd::ResetHeadpose_Reply());
}
