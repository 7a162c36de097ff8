#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include "circularbuffer.h"

// One value of a channel. An item is complete before it is handed over (as
// std::shared_ptr<IData>) and never changes afterwards, so threads share it
// without a lock.
class IData {
 public:
  virtual ~IData() = default;
  // A new message carrying the item's data; the caller owns it.
  virtual google::protobuf::MessageLite* CreateMessage() = 0;
  // The item's own message, when it keeps its data as one (it lives as long
  // as the item and never changes); null otherwise. Lets a sender encode
  // the item without copying it first.
  virtual const google::protobuf::MessageLite* GetMessage() const { return nullptr; }
  // The data type name of the item's class ("Transform").
  virtual std::string GetTypeName() = 0;
  std::string GetTypeNameCopy() { return GetTypeName(); }
};

// Log lines of the observer queue's ring name its item type.
template <>
struct CircularBufferLogName<std::shared_ptr<IData>> {
  static constexpr const char* kValue = "CircularBuffer<class std::shared_ptr<class IData> >";
};
