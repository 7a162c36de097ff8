#pragma once

#include <memory>
#include <zmq.hpp>

#include "amessagecontext.h"

class ZMQMessagePipeProvider;

// The ZeroMQ message context of one address. It owns its pipe provider
// (a ZMQMessagePipeProvider): destroying the context disposes every pipe lent
// from it first, then leaves the ZeroMQ context, which the manager owns.
// Thread use as AMessageContext: any thread; PollReaders ignores readers that
// are not ZeroMQ pipes and polls each socket once. An event listener that
// handed over events at its last take is read first, without a poll; when
// that brings messages, the other readers are polled without waiting.
// SleepUntil, like PollReaders, waits on sockets outside their locks.
class ZMQMessageContext : public AMessageContext {
 public:
  // zmqContext is lent by the message manager.
  ZMQMessageContext(const MessageAddress& address, zmq::context_t* zmqContext);
  ~ZMQMessageContext() override;
  ZMQMessageContext(const ZMQMessageContext&) = delete;
  ZMQMessageContext& operator=(const ZMQMessageContext&) = delete;

  bool DecodeMessage(const AMessage* message, google::protobuf::MessageLite* proto) override;
  bool EncodeMessage(const google::protobuf::MessageLite& proto, AMessage* message) override;
  bool PollReaders(const std::vector<AMessageReader*>& readers, ReceivedMessages& received, int64_t timeoutMs,
                   bool* timedOut) override;
  // Sleeps waiting on the notification descriptors of the readers that
  // would answer "nothing" without asking libzmq (at most kSleepWatched of
  // them; the others, and readers that are not ZeroMQ pipes, keep their
  // watch as it is): one that turns readable is told so and no longer
  // waited on, and the sleep goes on to the deadline.
  size_t SleepUntil(std::chrono::steady_clock::time_point deadline,
                    const std::vector<AMessageReader*>& readers) override;
  static constexpr size_t kSleepWatched = 8;

  zmq::context_t* GetZmqContext() const { return zmqContext_; }

  // The encoding of EncodeMessage, straight into a payload frame; the same
  // refusals and log lines.
  static bool EncodePayload(const google::protobuf::MessageLite& proto, zmq::message_t& payload);

 private:
  std::unique_ptr<ZMQMessagePipeProvider> ownedProvider_;
  zmq::context_t* zmqContext_;
};
