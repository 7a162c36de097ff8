#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "sharedmutex.h"

// Lets the programs of one user start their devices at one server one after
// another. Two programs that register the same device names at once would
// each take some names and be refused the others, and both give up; in turn,
// the first takes every name and a later one is refused them all, as a
// second program is.
//
// A named mutex (a lock file in the user's configuration directory, so a
// holder that dies lets go at once) keyed by the server's address. The wait
// is bounded, so a holder that hangs costs the others time, never their
// start, and it ends at once at a stop. Another HOME is another user: its
// programs are not kept apart.
//
// Threads: one thread makes, acquires and destroys an object (the main
// thread in the application).
class DeviceStartLock {
 public:
  enum class Outcome {
    kHeld,         // our turn: held until destruction
    kTimedOut,     // another program held it for the whole time-out
    kStopped,      // a stop came while waiting
    kUnavailable,  // the lock file could not be made (logged)
  };

  explicit DeviceStartLock(const std::string& serverAddress);
  // Lets go, and removes the lock file when nobody else has it open.
  ~DeviceStartLock();
  DeviceStartLock(const DeviceStartLock&) = delete;
  DeviceStartLock& operator=(const DeviceStartLock&) = delete;

  // Waits for our turn at most timeout. The wait ends as soon as
  // stopDescriptor (may be -1) is readable or stopped() says so. Says once,
  // for the user, when it has to wait, and when it gives up waiting.
  Outcome Acquire(std::chrono::milliseconds timeout, int stopDescriptor, const std::function<bool()>& stopped);

 private:
  std::string serverAddress_;
  SharedMutex mutex_;
  bool held_ = false;
};
