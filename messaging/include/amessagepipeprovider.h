#pragma once

#include <string>

#include "amessagepipes.h"
#include "messageaddress.h"

class AMessageContext;
class RemoteDeviceHandler;

// Creates, lends and takes back the pipes of one message context.
//
// Lending. A Get* call answers the pipe of its kind already made for the same
// address (as the caller wrote it, not as resolved) and identity, or makes
// one; null when the address does not resolve or the socket cannot be made.
// So every caller with the same (kind, address, identity) holds the same
// pipe: callers that must not share one pass distinct identities. The
// provider owns every pipe; callers never delete one.
//
// Lifetime. DisposePipe destroys the pipe for every caller that holds it;
// Cleanup (and the provider's destruction with its context) destroys them
// all. Pointers to those pipes are dangling afterwards: their holders must
// have stopped using them first. AbortAllPipes destroys nothing: every later
// transfer on the lent pipes fails at once (one already waiting ends at its
// time-out), so threads leave their loops before the pipes go.
//
// Threads. Any thread may lend, resolve and dispose (one lock guards the
// provider's maps; nothing under it calls back into the provider). A pipe
// itself takes one whole message at a time under its own lock, from any
// thread (use away from the thread that made it is logged at trace level);
// a request and its reply are two transfers, so a request/reply pipe serves
// one exchange at a time and its users take turns.
class AMessagePipeProvider {
 public:
  virtual ~AMessagePipeProvider() = default;
  // Disposes every pipe lent so far and disconnects remote clients.
  virtual void Cleanup() = 0;
  virtual AMessageContext* GetNativeContext() = 0;
  virtual RemoteDeviceHandler* GetRemoteDeviceHandler() = 0;
  // The concrete address for an address, or an address of kind none.
  virtual MessageAddress Resolve(const MessageAddress& address, bool renew) = 0;
  virtual AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address,
                                                          const std::string& identity) = 0;
  virtual AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address,
                                                          const std::string& identity) = 0;
  // connect: true connects the socket, false binds it.
  virtual AMessagePipeEventSender* GetEventSender(const MessageAddress& address, const std::string& identity,
                                                  bool connect) = 0;
  virtual AMessagePipeEventListener* GetEventListener(const MessageAddress& address,
                                                      const std::string& identity, bool connect) = 0;
  // Destroys the pipe for all of its holders; an unknown pipe is logged and
  // left alone.
  virtual void DisposePipe(AMessagePipe* pipe) = 0;
  virtual void AbortAllPipes() = 0;
};
