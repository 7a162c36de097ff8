#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "amessage.h"
#include "eventqueue.h"

class AMessageContext;

using EventHandler = std::shared_ptr<std::function<bool(AMessage*)>>;

// Per type name, the handlers to call for each event, in registration order.
//
// Not locked: one thread adds, removes and dispatches (for a device, its host
// thread). A handler may add or remove handlers, itself included, while it is
// called: the walk goes over a copy of the list. A handler stays alive while
// the dispatcher holds it (shared), so whatever it captures must outlive its
// registration or be removed first.
class EventDispatcher {
 public:
  explicit EventDispatcher(AMessageContext* context = nullptr) : context_(context) {}

  std::pair<std::string, EventHandler> AddHandler(const std::string& typeName, EventHandler handler);
  void RemoveHandler(const std::string& typeName, const EventHandler& handler);
  // Calls every handler of the event's type; true when all answered true.
  bool DispatchEvent(AMessage* event);
  // Dispatches the queued events of every type that has handlers.
  bool ProcessEvents(EventQueue& queue);
  std::list<EventHandler>& GetHandlers(const std::string& typeName);

 private:
  AMessageContext* context_;
  std::map<std::string, std::list<EventHandler>> handlers_;
};
