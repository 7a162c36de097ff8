#pragma once

#include <google/protobuf/message_lite.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "amessage.h"
#include "amessagecontext.h"
#include "amessagepipes.h"

class SparseDevice;

// Base of every command handler: a table from request type name to handler
// function, through which a device has its requests answered. A device keeps
// its common handler under key 0 and its own handler, if any, under key 1,
// and registers them in key order, so key 1 wins a type name both answer.
// No lock: after construction a handler is used on its device's thread only,
// where its pipe lives.
class ASparseDeviceCommandHandler {
 public:
  // Answers one request; true when the final answer (reply or error) went out.
  using HandlerFunction = std::function<bool(AMessage*)>;

  // Takes the message context of the server address.
  ASparseDeviceCommandHandler();
  virtual ~ASparseDeviceCommandHandler() = default;
  ASparseDeviceCommandHandler(const ASparseDeviceCommandHandler&) = delete;
  ASparseDeviceCommandHandler& operator=(const ASparseDeviceCommandHandler&) = delete;

  // Handlers that serve a device class of their own override this, keep the
  // pointer in their own type and call the base.
  virtual void SetDevice(SparseDevice* device) { this->device = device; }
  // Enters every request type the handler answers into typeKeys under the
  // handler's key and into the handler's own table, replacing what was
  // there. Returns true.
  virtual bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) = 0;
  // A device this handler depends on has unregistered.
  virtual void OnDeviceUnregistered() {}

  // Runs the function for the message's type name, or answers that there is
  // none. The message stays the caller's.
  bool Dispatch(AMessage* message);
  // The error answer of a command the handler does not implement; commandName
  // is the command's short name.
  bool SendNotImplemented(const std::string& commandName);

  // The device's request/reply server pipe, set before RegisterHandlers.
  void SetPipe(AMessagePipeRequestReply* requestReplyPipe) { pipe = requestReplyPipe; }
  AMessagePipeRequestReply* GetPipe() const { return pipe; }
  SparseDevice* GetDevice() const { return device; }
  AMessageContext* GetMessageContext() const { return messageContext; }

 protected:
  // One entry of RegisterHandlers: the type name of prototype (a default
  // instance of the request) under key, answered by function.
  void EnterHandler(std::unordered_map<std::string, int>& typeKeys, int key,
                    const google::protobuf::MessageLite& prototype, HandlerFunction function);

  std::map<std::string, HandlerFunction> handlers;
  AMessageContext* messageContext = nullptr;  // not owned: the message manager's
  AMessagePipeRequestReply* pipe = nullptr;   // not owned: lent to the device
  SparseDevice* device = nullptr;             // not owned: the device owns this handler
};
