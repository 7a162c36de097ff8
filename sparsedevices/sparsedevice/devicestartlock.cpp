#include "devicestartlock.h"

#include <poll.h>

#include <algorithm>

#include "logger.h"
#include "stringutils.h"

namespace {

// How often a waiter looks at the lock again: small beside a device's start,
// rare enough to cost nothing while it waits.
constexpr int kPollIntervalMs = 10;

}  // namespace

DeviceStartLock::DeviceStartLock(const std::string& serverAddress)
    : serverAddress_(serverAddress), mutex_("devicestart." + serverAddress) {}

DeviceStartLock::~DeviceStartLock() {
  if (held_) mutex_.Unlock();
  if (mutex_.IsOpen()) mutex_.Delete();
}

DeviceStartLock::Outcome DeviceStartLock::Acquire(std::chrono::milliseconds timeout, int stopDescriptor,
                                                  const std::function<bool()>& stopped) {
  using Clock = std::chrono::steady_clock;
  if (held_) return Outcome::kHeld;
  if (!mutex_.IsOpen() && !mutex_.Create()) {
    LOG_WARNING("Starting the devices without waiting for other programs at %s",
                LoggedText(serverAddress_).c_str());
    return Outcome::kUnavailable;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  bool said = false;
  for (;;) {
    bool busy = false;
    if (mutex_.Lock(0, &busy)) {
      held_ = true;
      return Outcome::kHeld;
    }
    if (!busy) return Outcome::kUnavailable;  // Lock logged why
    if (stopped && stopped()) return Outcome::kStopped;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      LOG_ALWAYS(true, LOG_LEVEL_WARNING,
                 "Another program has been starting its devices at %s for %lld s; starting ours anyway",
                 LoggedText(serverAddress_).c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      return Outcome::kTimedOut;
    }
    if (!said) {
      LOG_ALWAYS(true, LOG_LEVEL_INFO, "Waiting for another program to start its devices at %s",
                 LoggedText(serverAddress_).c_str());
      said = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd stop = {stopDescriptor, POLLIN, 0};
    const int ready = poll(&stop, 1, static_cast<int>(std::min<long long>(left, kPollIntervalMs)));
    if (ready > 0 && (stop.revents & POLLIN) != 0) return Outcome::kStopped;
  }
}
