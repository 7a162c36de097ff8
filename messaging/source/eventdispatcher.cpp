/*
 * Keeps lists of handlers by event type name and feeds them the events waiting in an EventQueue.
 * ProcessEvents takes the events of each registered type and passes them one by one to
 * DispatchEvent, which calls the handlers in the order they were added.
 */
#include "eventdispatcher.h"

#include "logger.h"

std::pair<std::string, EventHandler> EventDispatcher::AddHandler(const std::string& typeName, EventHandler handler) {
  handlers_[typeName].push_back(handler);
  return {typeName, handler};
}

void EventDispatcher::RemoveHandler(const std::string& typeName, const EventHandler& handler) {
  auto it = handlers_.find(typeName);
  if (it == handlers_.end()) return;
  // Only the first equal entry goes, so a handler added twice still runs once.
  for (auto h = it->second.begin(); h != it->second.end(); ++h) {
    if (*h == handler) {
      it->second.erase(h);
      return;
    }
  }
}

std::list<EventHandler>& EventDispatcher::GetHandlers(const std::string& typeName) { return handlers_[typeName]; }

bool EventDispatcher::DispatchEvent(AMessage* event) {
  if (event == nullptr) return false;
  // A copy, so a handler that unregisters itself does not break the walk.
  std::list<EventHandler> handlers = GetHandlers(event->GetTypeName());
  bool allHandled = true;
  for (const EventHandler& handler : handlers) {
    if (!handler || !*handler) continue;
    // A failing handler does not stop the later ones; an event without handlers counts as handled.
    if (!(*handler)(event)) allHandled = false;
  }
  return allHandled;
}

bool EventDispatcher::ProcessEvents(EventQueue& queue) {
  if (handlers_.empty()) return true;
  bool ok = true;
  for (auto& entry : handlers_) {
    std::list<EventPtr> events = queue.TakeAllEvents(entry.first);
    for (const EventPtr& event : events) {
      if (!DispatchEvent(event.get())) {
        LOG_ERROR("Failed to process event message %s", event->GetTypeName().c_str());
        ok = false;
      }
    }
  }
  return ok;
}
