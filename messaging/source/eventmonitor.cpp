/*
 * Moves events from a listener into a queue, and waits there for one of a given type; events of
 * other types stay queued for later callers.
 */
#include "eventmonitor.h"

#include <chrono>

#include "logger.h"

bool EventMonitor::ConsumeEvents(int64_t timeoutMs) {
  if (listener_ == nullptr || listener_->IsAborted()) return false;
  bool timedOut = false;
  AMessage* event = listener_->ReceiveNext(timeoutMs, &timedOut);
  if (event != nullptr) {
    queue_.QueueEvent(event);
    while ((event = listener_->ReceiveNext(0, nullptr)) != nullptr) queue_.QueueEvent(event);
    return true;
  }
  // Running out of time is no error: false is kept for a missing, aborted or failed listener.
  if (timedOut) return true;
  LOG_ERROR("Error on event listener waiting for events");
  return false;
}

EventPtr EventMonitor::WaitForEvent(const std::string& typeName, int64_t timeoutMs) {
  if (EventPtr event = queue_.TakeNextEvent(typeName)) return event;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  int64_t remaining = timeoutMs;
  for (;;) {
    if (!ConsumeEvents(remaining)) break;
    if (EventPtr event = queue_.TakeNextEvent(typeName)) return event;
    if (timeoutMs == kInfiniteTimeout) continue;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // With 500 ms allowed and 200 spent, the next wait gets 300.
    remaining = timeoutMs - elapsed;
    if (remaining <= 0) break;
  }
  return nullptr;
}
