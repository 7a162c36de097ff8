/*
 * Answers hand-tracking requests by calling into the device and replying over the handler's pipe.
 * SetDevice must have stored the device pointer before a state request can succeed, and
 * RegisterHandlers ties each message type to its method. The two state methods convert between the
 * protobuf state and the device's own record. The state stays in the device; nothing is kept here
 * between requests.
 */
#include "handtrackingcommandhandler.h"

#include "handtracking.pb.h"
#include "handtrackingcommands.pb.h"
#include "handtrackingsparsedevice.h"
#include "messageutils.h"
#include "protoutils.h"

bool HandTrackingCommandHandler::SetDevice(SparseDevice* device) {
  return SetOwnDevice(device, handTrackingDevice_, "HandTrackingCommandHandler::SetDevice");
}

bool HandTrackingCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  // Bound through the virtual functions, so a derived handler's answers win.
  EnterMessage(typeKeys, zq::sd::ZQHandTrackingCreate(),
               ZQ_HANDLER(HandTrackingCommandHandler, OnZQHandTrackingCreate));
  EnterMessage(typeKeys, zq::sd::ZQHandTrackingDestroy(),
               ZQ_HANDLER(HandTrackingCommandHandler, OnZQHandTrackingDestroy));
  EnterMessage(typeKeys, zq::sd::ZQHandTrackingSetConfiguration(),
               ZQ_HANDLER(HandTrackingCommandHandler, OnZQHandTrackingSetConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(HandTrackingCommandHandler, OnSetHandTrackingState));
  EnterRequest(typeKeys, ZQ_HANDLER(HandTrackingCommandHandler, OnGetHandTrackingState));
  return true;
}

bool HandTrackingCommandHandler::OnZQHandTrackingCreate(AMessage* /*message*/) {
  return SendNotImplemented("OnZQHandTrackingCreate");
}

bool HandTrackingCommandHandler::OnZQHandTrackingDestroy(AMessage* /*message*/) {
  return SendNotImplemented("OnZQHandTrackingDestroy");
}

bool HandTrackingCommandHandler::OnZQHandTrackingSetConfiguration(AMessage* /*message*/) {
  return SendNotImplemented("OnZQHandTrackingSetConfiguration");
}

// A refused hand still gets a normal reply, with result false, whereas OnGetHandTrackingState
// sends an error. The null test stands first in the && so that the device is called only when
// there is one.
bool HandTrackingCommandHandler::OnSetHandTrackingState(const zq::sd::SetHandTrackingState& request) {
  HandTrackingSparseDevice::HandTrackingState state;
  ProtoUtils::ConvertTo(request.new_state(), &state);
  zq::sd::SetHandTrackingState_Reply reply;
  reply.set_result(handTrackingDevice_ != nullptr && handTrackingDevice_->SetHandTrackingState(
                                                         static_cast<uint8_t>(request.hand_index()), state));
  return Reply(reply);
}

bool HandTrackingCommandHandler::OnGetHandTrackingState(const zq::sd::GetHandTrackingState& request) {
  HandTrackingSparseDevice::HandTrackingState state;
  // A missing device and a refused hand end in the same error text. The device fills state only
  // when it returns true, so the conversion below must stay behind this test.
  if (handTrackingDevice_ == nullptr ||
      !handTrackingDevice_->GetHandTrackingState(static_cast<uint8_t>(request.hand_index()), state)) {
    return MessageUtils::SendError(pipe_, "Invalid hand index");
  }
  zq::sd::GetHandTrackingState_Reply reply;
  ProtoUtils::ConvertTo(state, reply.mutable_state());
  return Reply(reply);
}
