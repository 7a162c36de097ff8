#include "handtrackingcommandhandler.h"

#include "handtracking.pb.h"
#include "handtrackingcommands.pb.h"
#include "handtrackingsparsedevice.h"
#include "messageutils.h"
#include "protoutils.h"

void HandTrackingCommandHandler::SetDevice(SparseDevice* device) {
  handTrackingDevice_ = static_cast<HandTrackingSparseDevice*>(device);
  ASparseDeviceCommandHandler::SetDevice(device);
}

bool HandTrackingCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  // Bound through the virtual functions, so a derived handler's answers win.
  auto bind = [this](bool (HandTrackingCommandHandler::*handler)(AMessage*)) {
    return [this, handler](AMessage* message) { return (this->*handler)(message); };
  };
  EnterHandler(typeKeys, 1, zq::sd::ZQHandTrackingCreate(),
               bind(&HandTrackingCommandHandler::OnZQHandTrackingCreate));
  EnterHandler(typeKeys, 1, zq::sd::ZQHandTrackingDestroy(),
               bind(&HandTrackingCommandHandler::OnZQHandTrackingDestroy));
  EnterHandler(typeKeys, 1, zq::sd::ZQHandTrackingSetConfiguration(),
               bind(&HandTrackingCommandHandler::OnZQHandTrackingSetConfiguration));
  EnterHandler(typeKeys, 1, zq::sd::SetHandTrackingState(),
               bind(&HandTrackingCommandHandler::OnSetHandTrackingState));
  EnterHandler(typeKeys, 1, zq::sd::GetHandTrackingState(),
               bind(&HandTrackingCommandHandler::OnGetHandTrackingState));
  return true;
}

bool HandTrackingCommandHandler::Reply(const google::protobuf::MessageLite& reply) {
  return MessageUtils::Send(pipe, reply, kInfiniteTimeout, nullptr);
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

bool HandTrackingCommandHandler::OnSetHandTrackingState(AMessage* message) {
  auto request = Decode<zq::sd::SetHandTrackingState>(message);
  HandTrackingSparseDevice::HandTrackingState state;
  ProtoUtils::ConvertTo(request.new_state(), &state);
  zq::sd::SetHandTrackingState_Reply reply;
  reply.set_result(handTrackingDevice_ != nullptr && handTrackingDevice_->SetHandTrackingState(
                                                         static_cast<uint8_t>(request.hand_index()), state));
  return Reply(reply);
}

bool HandTrackingCommandHandler::OnGetHandTrackingState(AMessage* message) {
  auto request = Decode<zq::sd::GetHandTrackingState>(message);
  HandTrackingSparseDevice::HandTrackingState state;
  if (handTrackingDevice_ == nullptr ||
      !handTrackingDevice_->GetHandTrackingState(static_cast<uint8_t>(request.hand_index()), state)) {
    return MessageUtils::SendError(pipe, "Invalid hand index");
  }
  zq::sd::GetHandTrackingState_Reply reply;
  ProtoUtils::ConvertTo(state, reply.mutable_state());
  return Reply(reply);
}
