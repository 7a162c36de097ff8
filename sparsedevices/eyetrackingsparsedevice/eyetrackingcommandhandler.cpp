/*
 * Answers the eye-tracking requests of a client by reading or changing the one device in
 * eyeDevice_. RegisterHandlers ties each request type to its method, and the methods then fill a
 * reply and send it with Reply. Positions go through the device's transform dispatchers, while
 * confidences, blinks, error and calibration status go straight to the device. Orientation
 * requests are answered as not implemented.
 */
#include "eyetrackingcommandhandler.h"

#include "eyetrackingcommands.pb.h"
#include "eyetrackingsparsedevice.h"
#include "messageutils.h"
#include "transformdispatcheranswers.h"

// The handlers below use eyeDevice_ without a null test, so it has to be set before the first
// request reaches one of them.
bool EyeTrackingCommandHandler::SetDevice(SparseDevice* device) {
  return SetOwnDevice(device, eyeDevice_, "EyeTrackingCommandHandler::SetDevice");
}

// A handler that is not entered here is not tied to its request, so a new one needs a line in this
// list as well as its method. The result is true in every case and says nothing about single
// entries.
bool EyeTrackingCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetEyeFixationPosition));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetEyeFixationPosition));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetEyeLeftCenterPosition));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetEyeLeftCenterPosition));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetEyeRightCenterPosition));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetEyeRightCenterPosition));
  // The orientation handlers take a plain AMessage*, which does not show the request type, so an
  // empty message of that type is passed along to name it. The typed handlers need no such sample.
  EnterMessage(typeKeys, zq::sd::GetEyeFixationOrientation(),
               ZQ_HANDLER(EyeTrackingCommandHandler, OnGetEyeFixationOrientation));
  EnterMessage(typeKeys, zq::sd::SetEyeFixationOrientation(),
               ZQ_HANDLER(EyeTrackingCommandHandler, OnSetEyeFixationOrientation));
  EnterMessage(typeKeys, zq::sd::GetEyeLeftCenterOrientation(),
               ZQ_HANDLER(EyeTrackingCommandHandler, OnGetEyeLeftCenterOrientation));
  EnterMessage(typeKeys, zq::sd::SetEyeLeftCenterOrientation(),
               ZQ_HANDLER(EyeTrackingCommandHandler, OnSetEyeLeftCenterOrientation));
  EnterMessage(typeKeys, zq::sd::GetEyeRightCenterOrientation(),
               ZQ_HANDLER(EyeTrackingCommandHandler, OnGetEyeRightCenterOrientation));
  EnterMessage(typeKeys, zq::sd::SetEyeRightCenterOrientation(),
               ZQ_HANDLER(EyeTrackingCommandHandler, OnSetEyeRightCenterOrientation));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetFixationConfidence));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetFixationConfidence));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetLeftCenterConfidence));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetLeftCenterConfidence));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetRightCenterConfidence));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetRightCenterConfidence));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetLeftBlink));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetLeftBlink));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetRightBlink));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetRightBlink));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetError));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetError));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnGetCalibrationStatus));
  EnterRequest(typeKeys, ZQ_HANDLER(EyeTrackingCommandHandler, OnSetCalibrationStatus));
  return true;
}

// The dispatcher is fetched anew for each request and handed on without a test, so PositionReply
// is what deals with an empty pointer.
bool EyeTrackingCommandHandler::OnGetEyeFixationPosition(const zq::sd::GetEyeFixationPosition& /*request*/) {
  return Reply(
      PositionReply<zq::sd::GetEyeFixationPosition_Reply>(eyeDevice_->GetFixationTransformDispatcher()));
}

// Changes the same dispatcher that the fixation actions move, so a later axis or button move
// starts from the position set here.
bool EyeTrackingCommandHandler::OnSetEyeFixationPosition(const zq::sd::SetEyeFixationPosition& request) {
  return Reply(SetPositionReply<zq::sd::SetEyeFixationPosition_Reply>(
      eyeDevice_->GetFixationTransformDispatcher(), request));
}

// Each eye centre has a dispatcher of its own, apart from the fixation, so reading one says
// nothing about the other two.
bool EyeTrackingCommandHandler::OnGetEyeLeftCenterPosition(
    const zq::sd::GetEyeLeftCenterPosition& /*request*/) {
  return Reply(
      PositionReply<zq::sd::GetEyeLeftCenterPosition_Reply>(eyeDevice_->GetLeftCenterTransformDispatcher()));
}

// The reply type is given by hand as the template argument and must be the one that belongs to
// this request.
bool EyeTrackingCommandHandler::OnSetEyeLeftCenterPosition(const zq::sd::SetEyeLeftCenterPosition& request) {
  return Reply(SetPositionReply<zq::sd::SetEyeLeftCenterPosition_Reply>(
      eyeDevice_->GetLeftCenterTransformDispatcher(), request));
}

bool EyeTrackingCommandHandler::OnGetEyeRightCenterPosition(
    const zq::sd::GetEyeRightCenterPosition& /*request*/) {
  return Reply(PositionReply<zq::sd::GetEyeRightCenterPosition_Reply>(
      eyeDevice_->GetRightCenterTransformDispatcher()));
}

// Moves the right centre alone; nothing here adjusts the left centre or the fixation to match.
bool EyeTrackingCommandHandler::OnSetEyeRightCenterPosition(
    const zq::sd::SetEyeRightCenterPosition& request) {
  return Reply(SetPositionReply<zq::sd::SetEyeRightCenterPosition_Reply>(
      eyeDevice_->GetRightCenterTransformDispatcher(), request));
}

// Orientations are not simulated: the request is not even decoded.
bool EyeTrackingCommandHandler::OnGetEyeFixationOrientation(AMessage*) {
  // The name is passed as text since the message is not decoded, and has to be kept in step with
  // the method by hand.
  return SendNotImplemented("GetEyeFixationOrientation");
}

// A set is refused like a get, so the client is not told that an orientation was taken when it was
// not.
bool EyeTrackingCommandHandler::OnSetEyeFixationOrientation(AMessage*) {
  return SendNotImplemented("SetEyeFixationOrientation");
}

bool EyeTrackingCommandHandler::OnGetEyeLeftCenterOrientation(AMessage*) {
  return SendNotImplemented("GetEyeLeftCenterOrientation");
}

bool EyeTrackingCommandHandler::OnSetEyeLeftCenterOrientation(AMessage*) {
  return SendNotImplemented("SetEyeLeftCenterOrientation");
}

// Only the orientation of this centre is refused; its position is served by the handlers above.
bool EyeTrackingCommandHandler::OnGetEyeRightCenterOrientation(AMessage*) {
  return SendNotImplemented("GetEyeRightCenterOrientation");
}

bool EyeTrackingCommandHandler::OnSetEyeRightCenterOrientation(AMessage*) {
  return SendNotImplemented("SetEyeRightCenterOrientation");
}

// The request has no content that matters here, as its type alone selects the value to read.
bool EyeTrackingCommandHandler::OnGetFixationConfidence(const zq::sd::GetFixationConfidence& /*request*/) {
  zq::sd::GetFixationConfidence_Reply reply;
  reply.set_confidence(eyeDevice_->GetFixationConfidence());
  return Reply(reply);
}

// The device's own result travels in the reply, while the bool returned here is that of Reply. A
// value the device turns down therefore shows in the reply's result, not in this return value.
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

// The confidence is passed on as received, with no range check at this level.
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

// The three confidences are set separately, so a client that wants them equal has to send three
// requests.
bool EyeTrackingCommandHandler::OnSetRightCenterConfidence(const zq::sd::SetRightCenterConfidence& request) {
  zq::sd::SetRightCenterConfidence_Reply reply;
  reply.set_result(eyeDevice_->SetRightCenterConfidence(request.confidence()));
  return Reply(reply);
}

// Reports the device's current state, whether a request or a blink action set it.
bool EyeTrackingCommandHandler::OnGetLeftBlink(const zq::sd::GetLeftBlink& /*request*/) {
  zq::sd::GetLeftBlink_Reply reply;
  reply.set_blink(eyeDevice_->GetLeftBlink());
  return Reply(reply);
}

// Calls the same setter as ActionBlinkEye. An eye closed by this request has no timer here to open
// it: it takes another request with false, or the release of a blink button.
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

// Affects the right eye only; a blink of both eyes takes this request and the left one.
bool EyeTrackingCommandHandler::OnSetRightBlink(const zq::sd::SetRightBlink& request) {
  zq::sd::SetRightBlink_Reply reply;
  reply.set_result(eyeDevice_->SetRightBlink(request.blink()));
  return Reply(reply);
}

// Reads the error value kept by the device; it is not about whether this or an earlier request
// failed.
bool EyeTrackingCommandHandler::OnGetError(const zq::sd::GetError& /*request*/) {
  zq::sd::GetError_Reply reply;
  reply.set_error(eyeDevice_->GetError());
  return Reply(reply);
}

// Lets a client choose the error that the device holds, which OnGetError reads through the
// matching getter.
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

// Hands the status over in a single step: no calibration is run here, and the order of statuses is
// up to the client.
bool EyeTrackingCommandHandler::OnSetCalibrationStatus(const zq::sd::SetCalibrationStatus& request) {
  zq::sd::SetCalibrationStatus_Reply reply;
  reply.set_result(eyeDevice_->SetCalibrationStatus(request.status()));
  return Reply(reply);
}
