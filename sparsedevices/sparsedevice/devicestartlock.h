#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "fdutils_posix.h"

// Lets the programs of one user start their devices at one server one after
// another. Two programs that register the same device names at once would
// each take some names and be refused the others, and both give up; in turn,
// the first takes every name and a later one is refused them all, as a
// second program is.
//
// The turn is a Unix socket bound to an abstract name made of the user's id
// and the server's endpoint as resolved (so "localhost" and "127.0.0.1" name
// one server): no file is made, and the kernel lets go of the name when its
// holder closes it or dies. A holder listens, so a waiter connects to it: it
// learns the holder's user (a name held by another user's process is not
// waited for) and wakes as soon as the holder lets go. The wait is bounded,
// so a holder that hangs costs the others time, never their start, and it
// ends at once at a stop.
//
// Threads: one thread makes, acquires, releases and destroys an object (the
// main thread in the application).
class DeviceStartLock {
 public:
  enum class Outcome {
    kHeld,         // our turn: held until Release or destruction
    kTimedOut,     // another program held it for the whole time-out
    kStopped,      // a stop came while waiting
    kUnavailable,  // no turn to wait for (logged): no socket, or another user holds the name
  };

  // serverAddress: the server's address as text ("SOCKET:localhost:17975").
  explicit DeviceStartLock(const std::string& serverAddress);
  DeviceStartLock(const DeviceStartLock&) = delete;
  DeviceStartLock& operator=(const DeviceStartLock&) = delete;

  // Waits for our turn at most timeout. The wait ends as soon as
  // stopDescriptor (may be -1) is readable or stopped() says so. Says once,
  // for the user, when it has to wait, and when it gives up waiting.
  Outcome Acquire(std::chrono::milliseconds timeout, int stopDescriptor, const std::function<bool()>& stopped);
  // Lets go of a turn held (nothing otherwise); destruction does too.
  void Release() { held_.Reset(); }

  // The abstract socket name (without its leading NUL) of a user's turn at a
  // server, at most 100 bytes.
  static std::string SocketName(uid_t user, const std::string& serverAddress);

 private:
  std::string serverAddress_;
  std::string name_;  // SocketName for this user
  UniqueFd held_;     // bound to the name while the turn is ours
};
