#pragma once

#include <memory>
#include <string>
#include <utility>

#include "channeldescriptor.h"
#include "channelobserver.h"

// The observer channel of channel data type T; D is the item class made
// from a T (constructible from a T).
template <typename T, typename D>
class ChannelObserverTemplate : public ChannelObserver {
 public:
  // Subscribes the listener pipe to T besides the hello.
  ChannelObserverTemplate(AMessageContext* messageContext, AMessagePipeEventListener* listenerPipe,
                          ChannelDescriptor* descriptor)
      : ChannelObserver(messageContext, listenerPipe) {
    descriptor_ = descriptor;
    if (listenerPipe != nullptr) listenerPipe->Subscribe(WireTypeName());
  }
  ~ChannelObserverTemplate() override = default;

  bool AcceptsMessageType(const std::string& typeName) override {
    return typeName == WireTypeName() || ChannelObserver::AcceptsMessageType(typeName);
  }

  // A T whose payload parses is queued; a payload that does not parse is
  // dropped without a word (the pipe layer reports bad frames).
  bool ProcessMessage(AChannelMessage* message) override {
    T event;
    if (messageContext_ != nullptr && messageContext_->DecodeMessage(message, &event)) {
      PushData(std::shared_ptr<IData>(new D(std::move(event))));
      return true;
    }
    return ChannelObserver::ProcessMessage(message);
  }

  static const std::string& WireTypeName() {
    static const std::string name = T::default_instance().GetTypeName();
    return name;
  }
};
