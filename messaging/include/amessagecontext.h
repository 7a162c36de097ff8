#pragma once

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "amessage.h"
#include "amessagepipeprovider.h"
#include "amessagepipes.h"
#include "messageaddress.h"

// Messages received by PollReaders: (reader, message) pairs in arrival
// order; the messages belong to whoever holds the sequence. A vector: a
// batch of messages costs no allocation per message.
using ReceivedMessages = std::vector<std::pair<AMessageReader*, AMessage*>>;

// The messaging state of one address: its pipe provider and the codec that
// turns protocol-buffer messages into message objects and back.
//
// A context is made and owned by the message manager, one per address, and
// lives until the manager's Cleanup; its provider lives and dies with it, and
// with the provider every pipe it lent. Any thread may use a context: the
// codec keeps no state. PollReaders polls the readers' sockets outside their
// locks, so a reader it polls must not be used by another thread meanwhile
// (nor disposed).
class AMessageContext {
 public:
  virtual ~AMessageContext() = default;

  // Fills proto from a received message of the same full type name.
  virtual bool DecodeMessage(const AMessage* message, google::protobuf::MessageLite* proto) = 0;
  // Fills the message's payload with proto's encoding (not its type name).
  virtual bool EncodeMessage(const google::protobuf::MessageLite& proto, AMessage* message) = 0;
  // Waits on several readers at once and collects everything they hold.
  virtual bool PollReaders(const std::vector<AMessageReader*>& readers, ReceivedMessages& received,
                           int64_t timeoutMs, bool* timedOut) = 0;
  // Sleeps until `deadline`, never returning earlier, for a caller that
  // receives from `readers` without waiting after the sleep (a paced tick).
  // A reader that would answer such a receive from what it knew before the
  // sleep learns meanwhile whether anything came, so that the receive after
  // the sleep finds it. The number of readers that learnt of an arrival.
  // The readers are the caller's: no other thread uses or disposes of them
  // until this returns. This one only sleeps.
  virtual size_t SleepUntil(std::chrono::steady_clock::time_point deadline,
                            const std::vector<AMessageReader*>& readers) {
    (void)readers;
    std::this_thread::sleep_until(deadline);
    return 0;
  }

  const MessageAddress& GetAddress() const { return address_; }
  AMessagePipeProvider* GetPipeProvider() const { return provider_; }

 protected:
  MessageAddress address_;
  AMessagePipeProvider* provider_ = nullptr;  // owned by the concrete context
};
