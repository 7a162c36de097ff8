#pragma once

#include <gtest/gtest.h>

#include <string>

#include "amessagepipes.h"
#include "dazrequests.pb.h"
#include "messageutils.h"
#include "zmqmessagemanager.h"

// Asks the server for a device's request/reply address and opens a client
// pipe to it (lent by the default local context, identity
// "client-<device name>"); pipe is left alone on failure.
inline ::testing::AssertionResult ConnectToDevice(const std::string& deviceName,
                                                  AMessagePipeRequestReply*& pipe) {
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  AMessagePipeProvider* provider = manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
  AMessagePipeRequestReply* server =
      provider->GetRequestReplyClient(manager->GetServerAddress(), "client-server");
  zq::daz::GetDeviceRequestReplyAddress request;
  request.set_device_name(deviceName);
  request.set_flag(false);
  zq::daz::GetDeviceRequestReplyAddress_Reply reply;
  if (server == nullptr || !MessageUtils::SendReceive(server, request, &reply, 5000, nullptr))
    return ::testing::AssertionFailure() << "no address for " << deviceName;
  AMessagePipeRequestReply* client =
      provider->GetRequestReplyClient(MessageAddress::FromString(reply.address()), "client-" + deviceName);
  if (client == nullptr) return ::testing::AssertionFailure() << "no pipe to " << deviceName;
  pipe = client;
  return ::testing::AssertionSuccess();
}
