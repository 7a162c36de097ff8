#pragma once

// What the files that define SparseDevice share; not for use elsewhere.

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

// A request or a batch of events of this many bytes or more gives the memory
// it took back to the system once it is done with (ReturnFreedMemory), and
// so does every block of this size or more when it is freed
// (SetMemoryReturnLimits).
constexpr size_t kReturnMemoryAboveBytes = 1024 * 1024;

// Once per process, when a device starts: blocks of kReturnMemoryAboveBytes
// or more get pages of their own, given back when freed, and the free end of
// a heap is given back above that size. By default the C library raises both
// limits to the largest block freed so far (up to 32 MB): after one large
// request or event, the next ones of that size are carved from the heaps of
// the threads that touch them (devices decode the events of others that the
// server passes on), and the free end of a thread's heap stays resident,
// trimmed or not.
inline void SetMemoryReturnLimits() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReturnMemoryAboveBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kReturnMemoryAboveBytes));
  });
#endif
}

// The C library keeps what a thread freed in that thread's heap for its next
// allocations, and pages inside the heap stay resident: after a large
// request (decoded at some ten times its size) or a large batch of events
// the process would keep that peak for good. Trimming walks every heap, so
// it is kept for the large ones: the small requests and ticks of normal use
// never pay for it.
inline void ReturnFreedMemory(size_t bytesDone) {
#ifdef __GLIBC__
  if (bytesDone >= kReturnMemoryAboveBytes) malloc_trim(0);
#else
  (void)bytesDone;
#endif
}

}  // namespace sparsedevicedetail
