#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "messageaddress.h"

namespace google::protobuf {
class MessageLite;
}
struct RunStatus;

// One request on this thread's client pipe of that identity to the address;
// false unless an answer of the reply's type comes within the time.
bool AskPeer(const MessageAddress& address, const char* identity,
             const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply,
             int64_t timeoutMs);

// Asks the simulated devices of a run what they hold now (the poses, the
// controllers' and eyes' states, the hands' key poses, the keyboard-and-mouse
// device's absolute movement flags), with the requests the devices answer.
//
// Threads: one thread only; its pipes belong to that thread.
class RunStatusReader {
 public:
  // Each request waits up to timeoutMs; none is sent once `stop` is set.
  RunStatusReader(const MessageAddress& server, int64_t timeoutMs, const std::atomic<bool>* stop)
      : server_(server), timeoutMs_(timeoutMs), stop_(stop) {}

  // Reads the named device's state into `status`; false when the device has
  // no address or leaves a request unanswered (what it answered is kept).
  // A device the view shows nothing of is not asked, and answers true.
  bool Read(const std::string& device, RunStatus& status);

 private:
  MessageAddress server_;
  int64_t timeoutMs_;
  const std::atomic<bool>* stop_;
};
