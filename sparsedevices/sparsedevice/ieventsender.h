#pragma once

#include <google/protobuf/message_lite.h>

// Raises sparse device events on one device: the event is queued on the
// device and goes to the server with the device's next batch. Send may be
// called from any thread.
class IEventSender {
 public:
  virtual ~IEventSender() = default;
  virtual void Send(const google::protobuf::MessageLite& event) = 0;
};
