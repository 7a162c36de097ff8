/*
 * Stores events in one list per type name, oldest first, under a mutex. QueueEvent appends; the
 * two take methods let SelectLocked choose a list and remove from it, so an event is handed out
 * once. An empty type name means the first type that has events waiting.
 */
#include "eventqueue.h"

#include "logger.h"
#include "stringutils.h"

namespace {

// Type names come from the peer that sent the event: shown escaped, and cut.
std::string Shown(const std::string& typeName) { return PrintableText(typeName, kShownTypeNameLength); }

}  // namespace

void EventQueue::QueueEvent(AMessage* event) {
  if (event == nullptr) return;
  EventPtr shared(event);
  LOG_TRACE("Queueing %s event", Shown(shared->GetTypeName()).c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  // The move is only a cast until push_back runs, after the key has been read from shared.
  events_[shared->GetTypeName()].push_back(std::move(shared));
}

// The caller must hold mutex_ for as long as it uses the returned pointer.
std::list<EventPtr>* EventQueue::SelectLocked(const std::string& typeName) {
  if (!typeName.empty()) {
    auto it = events_.find(typeName);
    if (it == events_.end() || it->second.empty()) return nullptr;
    return &it->second;
  }
  for (auto& entry : events_) {
    if (!entry.second.empty()) return &entry.second;
  }
  return nullptr;
}

std::list<EventPtr> EventQueue::TakeAllEvents(const std::string& typeName) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::list<EventPtr>* selected = SelectLocked(typeName);
  std::list<EventPtr> result;
  if (selected == nullptr) return result;
  // Leaves an empty list under the key, which SelectLocked treats as no events.
  result.swap(*selected);
  LOG_VERBOSE("Taking %u %s events", static_cast<unsigned>(result.size()), Shown(typeName).c_str());
  return result;
}

EventPtr EventQueue::TakeNextEvent(const std::string& typeName) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::list<EventPtr>* selected = SelectLocked(typeName);
  if (selected == nullptr) return nullptr;
  EventPtr event = selected->front();
  selected->pop_front();
  LOG_VERBOSE("Taking %s event", Shown(event->GetTypeName()).c_str());
  return event;
}

void EventQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}
