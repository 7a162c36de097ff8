#include "mockhandtrackingcommandhandler.h"

#include "handtracking.pb.h"

bool MockHandTrackingCommandHandler::OnZQHandTrackingCreate(AMessage* /*message*/) {
  zq::sd::ZQHandTrackingCreate_Reply reply;
  reply.set_result(0);
  reply.mutable_handle()->set_handle(kHandle);
  return Reply(reply);
}

bool MockHandTrackingCommandHandler::OnZQHandTrackingDestroy(AMessage* /*message*/) {
  zq::sd::ZQHandTrackingDestroy_Reply reply;
  reply.set_result(0);
  return Reply(reply);
}

bool MockHandTrackingCommandHandler::OnZQHandTrackingSetConfiguration(AMessage* /*message*/) {
  zq::sd::ZQHandTrackingSetConfiguration_Reply reply;
  reply.set_result(0);
  return Reply(reply);
}
