#pragma once

#include <cstdint>
#include <string>

#include "amessagepipes.h"
#include "eventqueue.h"

// Drains a listener into its own queue and waits for events of one type.
class EventMonitor {
 public:
  explicit EventMonitor(AMessagePipeEventListener* listener) : listener_(listener) {}
  explicit operator bool() const { return listener_ != nullptr; }

  // Waits up to the time-out for events and queues all that arrived.
  bool ConsumeEvents(int64_t timeoutMs);
  // The oldest event of the type, waiting for one until the time-out.
  EventPtr WaitForEvent(const std::string& typeName, int64_t timeoutMs);

  EventQueue& GetQueue() { return queue_; }

 private:
  AMessagePipeEventListener* listener_;  // lent by a pipe provider
  EventQueue queue_;
};
