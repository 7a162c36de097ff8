#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "amessage.h"

using EventPtr = std::shared_ptr<AMessage>;

// Received events by type name, oldest first, until someone takes them.
class EventQueue {
 public:
  // Takes ownership of the event.
  void QueueEvent(AMessage* event);
  // Every event of the type; the empty name selects the first type that has events.
  std::list<EventPtr> TakeAllEvents(const std::string& typeName);
  EventPtr TakeNextEvent(const std::string& typeName);
  void Clear();

 private:
  std::list<EventPtr>* SelectLocked(const std::string& typeName);

  std::mutex mutex_;
  std::unordered_map<std::string, std::list<EventPtr>> events_;
};
