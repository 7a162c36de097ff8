#pragma once

#include <string>

#include "amessagepipes.h"
#include "messageaddress.h"

class AMessageContext;
class RemoteDeviceHandler;

// Creates, lends and takes back the pipes of one message context.
class AMessagePipeProvider {
 public:
  virtual ~AMessagePipeProvider() = default;
  virtual void Cleanup() = 0;
  virtual AMessageContext* GetNativeContext() = 0;
  virtual RemoteDeviceHandler* GetRemoteDeviceHandler() = 0;
  // The concrete address for an address, or an address of kind none.
  virtual MessageAddress Resolve(const MessageAddress& address, bool renew) = 0;
  virtual AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address, const std::string& identity) = 0;
  virtual AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address, const std::string& identity) = 0;
  // connect: true connects the socket, false binds it.
  virtual AMessagePipeEventSender* GetEventSender(const MessageAddress& address, const std::string& identity,
                                                  bool connect) = 0;
  virtual AMessagePipeEventListener* GetEventListener(const MessageAddress& address, const std::string& identity,
                                                      bool connect) = 0;
  virtual void DisposePipe(AMessagePipe* pipe) = 0;
  virtual void AbortAllPipes() = 0;
};
