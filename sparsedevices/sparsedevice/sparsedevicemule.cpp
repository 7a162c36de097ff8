/*
 * Waits for the server's registration event by ticking devices while watching their event
 * dispatchers. The tracker hangs one shared handler on each dispatcher; the handler records the
 * event's type and raises a flag, which the waiting loop reads between ticks. Neither is locked,
 * so events have to be dispatched on the ticking thread.
 */
#include "sparsedevicemule.h"

#include <chrono>

#include "dazevents.pb.h"
#include "eventdispatcher.h"

DeviceEventHandlerTracker::DeviceEventHandlerTracker(const std::vector<SparseDevice*>* devices,
                                                     const std::vector<std::string>* eventTypes,
                                                     std::set<std::string>* seen)
    : devices_(devices), eventTypes_(eventTypes), seen_(seen) {
  // The handler captures this and writes through seen, so it must be off the dispatchers before
  // the tracker or the set goes. The pointer is kept because removal needs the same one.
  handler_ = std::make_shared<std::function<bool(AMessage*)>>([this](AMessage* event) {
    const std::string typeName = event->GetTypeName();
    ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, "DeviceEventHandlerTracker::DeviceEventHandlerTracker",
                "Saw event %s", typeName.c_str());
    this->seen_->insert(typeName);
    newEvent_ = true;
    return true;
  });
  for (SparseDevice* device : *devices) {
    EventDispatcher* dispatcher = device->GetEventDispatcher();
    if (dispatcher == nullptr) continue;
    for (const std::string& type : *eventTypes) dispatcher->AddHandler(type, handler_);
  }
}

DeviceEventHandlerTracker::~DeviceEventHandlerTracker() {
  for (SparseDevice* device : *devices_) {
    EventDispatcher* dispatcher = device->GetEventDispatcher();
    if (dispatcher == nullptr) continue;
    for (const std::string& type : *eventTypes_) dispatcher->RemoveHandler(type, handler_);
  }
}

bool UpdateDevicesAndDetectEvents(const std::vector<SparseDevice*>& devices, int64_t timeoutMs,
                                  int64_t settleMs) {
  using Clock = std::chrono::steady_clock;
  if (devices.empty()) {
    LOG_WARNING("No devices in list");
    return true;
  }
  LOG_VERBOSE("Waiting to see events before considering the device initialized");
  const std::vector<std::string> expected = {
      zq::daz::DeviceRegisteredEvent::default_instance().GetTypeName()};
  std::set<std::string> seen;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
  if (settleMs == std::numeric_limits<int64_t>::max()) settleMs = timeoutMs / 4;
  const auto settle = std::chrono::milliseconds(settleMs);
  Clock::time_point lastSeen = start;
  // Declared after expected and seen, so that it is destroyed first and its destructor can still
  // read the type list.
  DeviceEventHandlerTracker tracker(&devices, &expected, &seen);
  while (true) {
    const Clock::time_point now = Clock::now();
    if (seen.size() >= expected.size()) {
      // Once the type has been seen the deadline no longer counts: with a time-out of 2000 ms and
      // a settle time of 500 ms, an event at 1900 ms gives true shortly after 2400 ms.
      if (lastSeen + settle < now) return true;
    } else if (deadline < now) {
      if (seen.empty()) {
        LOG_WARNING("Failed to see any expected events");
      } else {
        LOG_WARNING("Failed to see all the expected events");
      }
      return false;
    }
    tracker.TakeNewEvent();
    for (SparseDevice* device : devices) {
      if (!device->Update()) return false;
    }
    // A repeat of a type already in the set also restarts the settle time, since the handler
    // raises the flag either way.
    if (tracker.TakeNewEvent()) lastSeen = now;
  }
}
