#pragma once

#include <string>

#include "amessagepipes.h"
#include "logger.h"
#include "messageutils.h"

// The errors a request is refused with, for every place that answers
// requests on a device's request/reply pipe. Each returns the result of the
// send.

// As MessageUtils::SendErrorAndLog, with a request's own error message (one
// whose text field is `message`). The log shows logged instead when it is
// given: the text with the request's values escaped.
template <typename Error>
bool SendRequestErrorAndLog(AMessagePipeRequestReply* pipe, const std::string& text,
                            const std::string& logged = std::string()) {
  ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "MessageUtils::SendErrorAndLog", "%s",
              logged.empty() ? text.c_str() : logged.c_str());
  Error error;
  error.set_message(text);
  return MessageUtils::Send(pipe, error, kInfiniteTimeout, nullptr);
}

// The answer to a Request that does not decode (a payload that does not
// parse, a required field missing): it is not served with made-up defaults
// but refused with an error naming its type, logged; as the request's own
// error message when it has one (Request::Error), else as a zq::daz::Error.
template <typename Request>
bool RefuseUndecodableRequest(AMessagePipeRequestReply* pipe) {
  const std::string text =
      "Request [ " + Request::default_instance().GetTypeName() + " ] could not be decoded.";
  if constexpr (requires { typename Request::Error; }) {
    return SendRequestErrorAndLog<typename Request::Error>(pipe, text);
  } else {
    return MessageUtils::SendErrorAndLog(pipe, text);
  }
}
