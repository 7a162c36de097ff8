#pragma once

#include <memory>
#include <string>

#include <zmq.hpp>

#include "amessagepipes.h"
#include "channeldescriptor.h"
#include "messageaddress.h"
#include "waitfor.h"
#include "zmqmessagecontext.h"

// A device's two channel pipes over the in-process transport: the event
// sender its producers publish on and the data listener its observers read.
struct ChannelPipes {
  explicit ChannelPipes(const std::string& name) {
    context = std::make_unique<ZMQMessageContext>(MessageAddress::FromString("LOOPBACK:" + name), &zmq);
    MessageAddress address = MessageAddress::FromString("LOOPBACK:" + name + "?data");
    sender = context->GetPipeProvider()->GetEventSender(address, "sender", false);
    listener = context->GetPipeProvider()->GetEventListener(address, "listener", true);
  }

  // The next channel message on the listener, or null after the deadline.
  // publish runs before each attempt: subscribers miss what was sent before
  // their subscription arrived.
  template <typename Publish>
  std::unique_ptr<AChannelMessage> PublishUntilReceived(Publish publish) {
    std::unique_ptr<AChannelMessage> received;
    WaitFor([&] {
      publish();
      std::unique_ptr<AMessage> message(listener->ReceiveNext(5, nullptr));
      if (auto* channelMessage = dynamic_cast<AChannelMessage*>(message.get())) {
        message.release();
        received.reset(channelMessage);
      }
      return received != nullptr;
    });
    return received;
  }

  zmq::context_t zmq;
  std::unique_ptr<ZMQMessageContext> context;
  AMessagePipeEventSender* sender = nullptr;     // lent by the context's provider
  AMessagePipeEventListener* listener = nullptr;  // lent by the context's provider
};

inline std::unique_ptr<ChannelDescriptor> MakeDescriptor(const std::string& name, const std::string& type) {
  return std::make_unique<ChannelDescriptor>(name, name, type, "tester", false, true);
}
