#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "channeldescriptor.h"
#include "channelobserver.h"
#include "protomessagedatatemplate.h"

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
    std::shared_ptr<IData> item = Decode(message);
    if (!item) return ChannelObserver::ProcessMessage(message);
    PushData(std::move(item));
    return true;
  }

  // As ProcessMessage on each in order, the items queued together under
  // one lock of the queue.
  bool ProcessMessages(const std::vector<AChannelMessage*>& messages) override {
    for (AChannelMessage* message : messages) {
      if (std::shared_ptr<IData> item = Decode(message)) {
        decoded_.push_back(std::move(item));
      } else {
        ChannelObserver::ProcessMessage(message);
      }
    }
    PushAllData(decoded_);
    return true;
  }

  static const std::string& WireTypeName() {
    static const std::string name = T::default_instance().GetTypeName();
    return name;
  }

 private:
  // The item of a T whose payload parses; empty otherwise.
  std::shared_ptr<IData> Decode(AChannelMessage* message) {
    if (messageContext_ == nullptr) return nullptr;
    if constexpr (kRefillsItems) {
      std::shared_ptr<D> item = FreeItem();
      if (messageContext_->DecodeMessage(message, &item->GetEvent())) return item;
    } else {
      T event;
      if (messageContext_->DecodeMessage(message, &event)) return std::shared_ptr<IData>(new D(std::move(event)));
    }
    return nullptr;
  }

  // Items holding a T by value are decoded into again once nobody else
  // holds them: decoding into a used event keeps its sub-messages, so a
  // steady stream makes no items.
  static constexpr bool kRefillsItems = std::is_same_v<D, ProtoMessageDataTemplate<T>>;

  // An item for the next decode: the oldest this observer made, when nobody
  // else holds it any more, or a new one. The observer keeps as many as its
  // queue holds, in the order it used them.
  std::shared_ptr<D> FreeItem() {
    if (!items_.empty()) {
      // Copying the pointer counts up with acquire-release order, so
      // whatever the last holder did with the item on another thread before
      // it let go happens before the decode. Two holders: the list and the copy.
      std::shared_ptr<D> oldest = items_[nextItem_];
      if (oldest.use_count() == 2) {
        nextItem_ = (nextItem_ + 1) % items_.size();
        return oldest;
      }
    }
    auto item = std::make_shared<D>();
    if (items_.size() < GetQueueCapacity()) {
      items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(nextItem_), item);
      nextItem_ = (nextItem_ + 1) % items_.size();
    } else {
      items_[nextItem_] = item;  // the held one stays with its holders
      nextItem_ = (nextItem_ + 1) % items_.size();
    }
    return item;
  }

  // Used by ProcessMessage(s) only, on the device thread.
  std::vector<std::shared_ptr<D>> items_;
  size_t nextItem_ = 0;  // the item used longest ago
  std::vector<std::shared_ptr<IData>> decoded_;  // one batch, before it is queued
};
