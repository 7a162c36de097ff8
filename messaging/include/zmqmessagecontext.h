#pragma once

#include <memory>

#include <zmq.hpp>

#include "amessagecontext.h"

class ZMQMessagePipeProvider;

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

  zmq::context_t* GetZmqContext() const { return zmqContext_; }

 private:
  std::unique_ptr<ZMQMessagePipeProvider> ownedProvider_;
  zmq::context_t* zmqContext_;
};
