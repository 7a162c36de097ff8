#pragma once

#include <google/protobuf/message_lite.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "amessage.h"
#include "amessagecontext.h"
#include "amessagepipes.h"
#include "logger.h"
#include "messageutils.h"
#include "requestrefusal.h"

class SparseDevice;

// Where a handler function's trace points: its name ("Class::Method", text
// that lives as long as the program) and the place in the handler's own
// source where it was entered (ZQ_HANDLER's line; for a plain name, the
// line of the call that takes it). The builtins rather than
// std::source_location: clang 14 with libstdc++ 12 (the fuzz build) has no
// <source_location>, while both compilers have these.
struct HandlerSite {
  HandlerSite(const char* name, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : name(name), file(file), line(line) {}
  const char* name;
  const char* file;
  int line;
};

// A handler's member function and its site, as EnterRequest and
// EnterMessage take them: ZQ_HANDLER(PeripheralCommandHandler, OnKeyInput).
#define ZQ_HANDLER(Class, Method) &Class::Method, HandlerSite(#Class "::" #Method, __FILE__, __LINE__)

// Base of every command handler: a table from request type name to handler
// function, through which a device has its requests answered. A device keeps
// its common handler under key 0 and its own handler, if any, under key 1,
// tells each handler its key (SetKey), and registers them in key order, so
// key 1 wins a type name both answer.
// No lock: after construction a handler is used on its device's thread only,
// where its pipe lives.
//
// Requests. A derived handler enters each of its member functions with
// EnterRequest, which decodes the request before the function sees it, and
// names it with ZQ_HANDLER, so that the trace of each request names the
// function that answers it, with the file and line where it was entered, as
// if the function had logged it itself. A derived handler that overrides a
// handler function enters the override again with its own ZQ_HANDLER, so
// that the trace names the function that answers (and its source). A
// request that does not decode (a payload that does not parse, a required
// field missing) is not served with made-up defaults: it is refused with an
// error naming its type, as the request's own error message when it has one
// (Request::Error), else as a zq::daz::Error. A function whose answer does
// not depend on what the request carries (a command not implemented) is
// entered with EnterMessage and gets the message as it came.
class ASparseDeviceCommandHandler {
 public:
  // Answers one request; true when the final answer (reply or error) went out.
  using HandlerFunction = std::function<bool(AMessage*)>;

  // Takes the message context of the server address.
  ASparseDeviceCommandHandler();
  virtual ~ASparseDeviceCommandHandler() = default;
  ASparseDeviceCommandHandler(const ASparseDeviceCommandHandler&) = delete;
  ASparseDeviceCommandHandler& operator=(const ASparseDeviceCommandHandler&) = delete;

  // Gives the handler the device it serves (see SparseDevice::
  // SetCommandHandler, the one caller). Handlers that serve a device class of
  // their own override this with SetOwnDevice and refuse any other device,
  // or none (false, logged, nothing kept); the device then does not keep the
  // handler, so a handler's requests are never served without its device.
  virtual bool SetDevice(SparseDevice* device) {
    this->device_ = device;
    return true;
  }
  // Enters every request type the handler answers into typeKeys under the
  // handler's key and into the handler's own table, replacing what was
  // there; only after SetDevice took the device. Returns true.
  virtual bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) = 0;
  // A device this handler depends on has unregistered.
  virtual void OnDeviceUnregistered() {}

  // Runs the function for the message's type name, or answers that there is
  // none. At trace level the function's name is logged first, under that
  // name and at its site. A function that throws gets its request an error naming the type
  // and the exception. The message stays the caller's.
  bool Dispatch(AMessage* message);
  // The error answer of a command the handler does not implement; commandName
  // is the command's short name.
  bool SendNotImplemented(const std::string& commandName);

  // The key the device keeps this handler under, under which EnterRequest
  // and EnterMessage enter its types; set by the device that takes the
  // handler. 1 (a device's own handler) until then.
  void SetKey(int key) { handlerKey_ = key; }
  int GetKey() const { return handlerKey_; }

  // The device's request/reply server pipe, set before RegisterHandlers.
  void SetPipe(AMessagePipeRequestReply* requestReplyPipe) { pipe_ = requestReplyPipe; }
  AMessagePipeRequestReply* GetPipe() const { return pipe_; }
  SparseDevice* GetDevice() const { return device_; }
  AMessageContext* GetMessageContext() const { return messageContext_; }

 protected:
  // For SetDevice of a handler that serves a device class of its own: keeps
  // the device as that class in own and in the base. A device that is not
  // one (or none) is refused with an error naming caller: false, and
  // neither is changed.
  template <typename Device>
  bool SetOwnDevice(SparseDevice* device, Device*& own, const char* caller) {
    Device* typed = dynamic_cast<Device*>(device);
    if (typed == nullptr) {
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, caller, "%s",
                  device == nullptr ? "No device given" : "The device is of another class");
      return false;
    }
    own = typed;
    return ASparseDeviceCommandHandler::SetDevice(device);
  }

  // One entry of RegisterHandlers: the type name of prototype (a default
  // instance of the request) under key, answered by function, whose site
  // the trace of each request shows.
  void EnterHandler(std::unordered_map<std::string, int>& typeKeys, int key,
                    const google::protobuf::MessageLite& prototype, HandlerSite site,
                    HandlerFunction function);

  // One entry of RegisterHandlers for the member function of the derived
  // handler (this object) that serves Request, under the handler's key: the
  // request is decoded first, and one that does not decode is refused
  // (RefuseUndecodable). Member and name come from ZQ_HANDLER.
  template <typename Request, typename Handler>
  void EnterRequest(std::unordered_map<std::string, int>& typeKeys, bool (Handler::*member)(const Request&),
                    HandlerSite site) {
    Handler* self = static_cast<Handler*>(this);
    EnterHandler(typeKeys, handlerKey_, Request::default_instance(), site,
                 [this, self, member](AMessage* message) {
                   Request request;
                   if (!DecodeRequest(message, &request)) return RefuseUndecodable<Request>();
                   return (self->*member)(request);
                 });
  }
  // As EnterRequest, for a member function whose answer does not depend on
  // what the request carries: the message is not decoded.
  template <typename Handler>
  void EnterMessage(std::unordered_map<std::string, int>& typeKeys,
                    const google::protobuf::MessageLite& prototype, bool (Handler::*member)(AMessage*),
                    HandlerSite site) {
    Handler* self = static_cast<Handler*>(this);
    EnterHandler(typeKeys, handlerKey_, prototype, site,
                 [self, member](AMessage* message) { return (self->*member)(message); });
  }

  // The context requests are decoded with: the base's message context.
  virtual AMessageContext* GetRequestContext() const { return messageContext_; }
  // True when the message decoded into request (with GetRequestContext).
  bool DecodeRequest(AMessage* message, google::protobuf::MessageLite* request) const;

  // The answer to a Request that does not decode (RefuseUndecodableRequest).
  template <typename Request>
  bool RefuseUndecodable() {
    return RefuseUndecodableRequest<Request>(pipe_);
  }

  // As SendRequestErrorAndLog, on the handler's pipe.
  template <typename Error>
  bool SendErrorAndLog(const std::string& text, const std::string& logged = std::string()) {
    return SendRequestErrorAndLog<Error>(pipe_, text, logged);
  }

  // A generic error with the text, logged; the result of the send.
  bool SendErrorAndLog(const std::string& text) { return MessageUtils::SendErrorAndLog(pipe_, text); }

  // Sends the reply on the pipe without a time limit; the send's result.
  bool Reply(const google::protobuf::MessageLite& reply);

  // What answers a request type: the function and its site.
  struct Entry {
    HandlerSite site;  // static texts
    HandlerFunction function;
  };
  std::map<std::string, Entry> handlers_;
  AMessageContext* messageContext_ = nullptr;  // not owned: the message manager's
  AMessagePipeRequestReply* pipe_ = nullptr;   // not owned: lent to the device
  SparseDevice* device_ = nullptr;             // not owned: the device owns this handler
  int handlerKey_ = 1;                         // the device's key for this handler (SetKey)
};
