#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

#include "amessagecontext.h"
#include "amessagepipes.h"
#include "daz.pb.h"
#include "logger.h"

// The one road by which protocol-buffer messages go onto pipes and come off
// them. Message objects made or received here are deleted before return.
class MessageUtils {
 public:
  using Proto = google::protobuf::MessageLite;

  static bool Send(AMessageWriter* writer, const Proto& message, int64_t timeoutMs, bool* timedOut);
  static bool SendEvent(AMessagePipeEventSender* sender, int32_t deviceId, const std::string& channelName,
                        const Proto& message, int64_t timeoutMs, bool* timedOut);
  static bool Receive(AMessageReader* reader, Proto* expected, int64_t timeoutMs, bool* timedOut);
  static bool ReceiveOneOf(AMessageReader* reader, Proto* first, Proto* second, int64_t timeoutMs, bool* timedOut);
  static bool ReceiveOneOf(AMessageReader* reader, Proto* first, Proto* second, Proto* third, int64_t timeoutMs,
                           bool* timedOut);
  // Logs the text of a generic error answer, deletes the message; always false.
  static bool ReportUnexpectedErrorAndDelete(AMessageReader* reader, AMessage* message);

  // Request/answer exchange on a client pipe. A generic zq::daz::Error
  // answer fails the exchange.
  template <typename Request, typename Reply>
  static bool SendReceive(AMessagePipeRequestReply* pipe, const Request& request, Reply* reply, int64_t timeoutMs,
                          bool* timedOut) {
    zq::daz::Error ownError;
    return SendReceiveImpl(pipe, request, reply, nullptr, &ownError, timeoutMs, timedOut);
  }

  // As above; the request's own error fills `error` and the exchange answers
  // true: the caller tests error->IsInitialized().
  template <typename Request, typename Reply, typename Error>
  static bool SendReceive(AMessagePipeRequestReply* pipe, const Request& request, Reply* reply, Error* error,
                          int64_t timeoutMs, bool* timedOut) {
    zq::daz::Error ownError;
    return SendReceiveImpl(pipe, request, reply, error, &ownError, timeoutMs, timedOut);
  }

  // Refusal of a request on a server pipe.
  static bool SendError(AMessagePipeRequestReply* pipe, const std::string& text);
  static bool SendErrorAndLog(AMessagePipeRequestReply* pipe, const std::string& text);

 private:
  static bool SendReceiveImpl(AMessagePipeRequestReply* pipe, const Proto& request, Proto* reply, Proto* error,
                              zq::daz::Error* ownError, int64_t timeoutMs, bool* timedOut);
};
