#pragma once

#include <string>
#include <utility>

#include "channeldatatypes.h"
#include "idata.h"

// A channel data item holding one channel data event T by value.
template <typename T>
class ProtoMessageDataTemplate : public IData {
 public:
  // An event with the schema's defaults, for the builder to fill.
  ProtoMessageDataTemplate() = default;
  // A copy of the message; nothing is shared with it.
  explicit ProtoMessageDataTemplate(const T& message) { event_.CopyFrom(message); }
  // Takes the message over without copying it (a decoded event, say).
  explicit ProtoMessageDataTemplate(T&& message) : event_(std::move(message)) {}

  google::protobuf::MessageLite* CreateMessage() override { return new T(event_); }
  const google::protobuf::MessageLite* GetMessage() const override { return &event_; }
  std::string GetTypeName() override { return ChannelDataType<T>::kName; }

  // Write access is for the builder, before the item is handed over.
  T& GetEvent() { return event_; }
  const T& GetEvent() const { return event_; }

 private:
  T event_;
};
