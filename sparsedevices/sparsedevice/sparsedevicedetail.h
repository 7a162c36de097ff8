#pragma once

// What the files that define SparseDevice share; not for use elsewhere.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "amessagepipes.h"
#include "dazrequests.pb.h"
#include "logger.h"
#include "messageutils.h"

namespace sparsedevicedetail {

inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One request to the server on the device's pipe; an answer of the
// request's own error type fills error when one is given (a generic error
// always fails the exchange). A pipe that the provider aborted fails the
// request here, before anything is sent.
template <typename Request, typename Reply, typename Error = zq::daz::Error>
bool AskServer(AMessagePipeRequestReply* pipe, const Request& request, Reply* reply, int64_t timeoutMs,
               Error* error = nullptr) {
  if (pipe != nullptr && pipe->IsAborted()) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "SparseDevice::AskServer",
                "%s not sent: the pipe to the server was aborted", request.GetTypeName().c_str());
    return false;
  }
  bool timedOut = false;
  return MessageUtils::SendReceive(pipe, request, reply, error, timeoutMs, &timedOut);
}

}  // namespace sparsedevicedetail
