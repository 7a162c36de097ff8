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
// The turn is an exclusive lock on a file in a folder that only this user
// may write (PrivateFolder), named after the server's endpoint as resolved
// (so "localhost", "127.0.0.2" and this machine's own addresses name one
// server): no other user can open it, so none can hold or delay the turn.
// The kernel lets go of the lock when its holder closes it or dies; the
// holder removes the file as it lets go, so a start leaves nothing behind
// (a killed holder's file holds no lock, and the next start takes it). A
// waiter tries again every few milliseconds, so it gets its turn at once
// after the holder's end. The wait is bounded, so a holder that hangs costs
// the others time, never their start, and it ends at once at a stop.
//
// Threads: one thread makes, acquires, releases and destroys an object (the
// main thread in the application).
class DeviceStartLock {
 public:
  enum class Outcome {
    kHeld,         // our turn: held until Release or destruction
    kTimedOut,     // another program held it for the whole time-out
    kStopped,      // a stop came while waiting
    kUnavailable,  // no turn to wait for (logged): no folder of this user's own, or no file in it
  };

  // serverAddress: the server's address as text ("SOCKET:localhost:17975").
  explicit DeviceStartLock(const std::string& serverAddress);
  ~DeviceStartLock() { Release(); }
  DeviceStartLock(const DeviceStartLock&) = delete;
  DeviceStartLock& operator=(const DeviceStartLock&) = delete;

  // Waits for our turn at most timeout. The wait ends as soon as
  // stopDescriptor (may be -1) is readable or stopped() says so. Says once,
  // for the user, when it has to wait, and when it gives up waiting.
  Outcome Acquire(std::chrono::milliseconds timeout, int stopDescriptor, const std::function<bool()>& stopped);
  // Lets go of a turn held (nothing otherwise); destruction does too.
  void Release();

  // A folder that only the effective user may write, made when missing:
  // $XDG_RUNTIME_DIR when it is the user's own (mode 0700), else the folder
  // of this program's settings in the home of the user's account (as the
  // system's user database has it; then in $HOME), when no other user may
  // write it. Empty when there is none; *error then says why.
  static std::string PrivateFolder(std::string* error);
  // The name of the lock file of a server's turn (in PrivateFolder).
  static std::string FileName(const std::string& serverAddress);

 private:
  std::string serverAddress_;
  std::string path_;  // the lock file, once Acquire found the folder
  UniqueFd held_;     // locks path_ while the turn is ours
};
