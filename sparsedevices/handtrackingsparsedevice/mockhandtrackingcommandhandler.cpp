/*
 * Puts fixed success answers for three tracker requests on top of the base handler's table: each
 * method ignores its message, fills in result 0 and sends the reply, so nothing is remembered
 * between create, configure and destroy.
 */
#include "mockhandtrackingcommandhandler.h"

#include "handtracking.pb.h"

bool MockHandTrackingCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  HandTrackingCommandHandler::RegisterHandlers(typeKeys);
  EnterMessage(typeKeys, zq::sd::ZQHandTrackingCreate(),
               ZQ_HANDLER(MockHandTrackingCommandHandler, OnZQHandTrackingCreate));
  EnterMessage(typeKeys, zq::sd::ZQHandTrackingDestroy(),
               ZQ_HANDLER(MockHandTrackingCommandHandler, OnZQHandTrackingDestroy));
  EnterMessage(typeKeys, zq::sd::ZQHandTrackingSetConfiguration(),
               ZQ_HANDLER(MockHandTrackingCommandHandler, OnZQHandTrackingSetConfiguration));
  return true;
}

bool MockHandTrackingCommandHandler::OnZQHandTrackingCreate(AMessage* /*message*/) {
  zq::sd::ZQHandTrackingCreate_Reply reply;
  reply.set_result(0);
  // Two creates get the same handle, so a client cannot tell its trackers apart by it. Destroy
  // does not need to either, as it leaves its message unread.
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
