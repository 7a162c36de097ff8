#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "channeldescriptor.h"
#include "channelproducer.h"
#include "channeltemplatenames.h"
#include "logger.h"
#include "protomessagedatatemplate.h"

// The producer channel of channel data type T; D is the item class made
// from a T (constructible from a T).
template <typename T, typename D>
class ChannelProducerTemplate : public ChannelProducer {
 public:
  ChannelProducerTemplate(AMessageContext* messageContext, ChannelDescriptor* descriptor)
      : ChannelProducer(messageContext) {
    descriptor_ = descriptor;
  }
  ~ChannelProducerTemplate() override = default;

  bool Update() override { return ChannelProducer::Update(); }

  // A T becomes the current data and is published; another type is refused.
  bool SetDataFromMessage(const google::protobuf::MessageLite& message) override {
    // Generated message classes are final: the class is the type.
    if (typeid(message) != typeid(T)) {
      if (IsLogLevelEnabled(LOG_LEVEL_ERROR)) {
        static const std::string function = ChannelTemplateName<T, D>("ChannelProducerTemplate") + "::SetDataFromMessage";
        LogPrintf(false, "", __FILE__, __LINE__, function.c_str(), LOG_LEVEL_ERROR, "Unexpected data type: %s != %s",
                  message.GetTypeName().c_str(), WireTypeName().c_str());
      }
      return false;
    }
    const T& event = static_cast<const T&>(message);
    if constexpr (std::is_same_v<D, ProtoMessageDataTemplate<T>>) {
      // The item that nobody else holds is refilled: its sub-messages stay
      // allocated, so a steady stream of data makes no items.
      if (IData* current = UnsharedCurrentData(); current != nullptr && typeid(*current) == typeid(D)) {
        static_cast<D*>(current)->GetEvent().CopyFrom(event);
        SendDataChangedMessage();
        return true;
      }
    }
    SetData(std::shared_ptr<IData>(new D(event)));
    return true;
  }

  // Bytes that do not parse as a complete T are refused: they would only
  // fail later, when the current data is encoded for sending.
  bool SetDataFromBytes(const void* bytes, int size) override {
    T event;
    if (size < 0 || (bytes == nullptr && size > 0) || !event.ParsePartialFromArray(bytes, size) ||
        !event.IsInitialized()) {
      if (IsLogLevelEnabled(LOG_LEVEL_ERROR)) {
        static const std::string function = ChannelTemplateName<T, D>("ChannelProducerTemplate") + "::SetDataFromBytes";
        LogPrintf(false, "", __FILE__, __LINE__, function.c_str(), LOG_LEVEL_ERROR,
                  "Failed to parse %d bytes as %s for channel %s", size, WireTypeName().c_str(),
                  descriptor_ != nullptr ? descriptor_->name.c_str() : "");
      }
      return false;
    }
    return SetDataFromMessage(event);
  }

  static const std::string& WireTypeName() {
    static const std::string name = T::default_instance().GetTypeName();
    return name;
  }
};
