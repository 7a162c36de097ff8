#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fdutils_posix.h"

// Lets the programs of one user start their devices at one server one after
// another. Two programs that register the same device names at once would
// each take some names and be refused the others, and both give up; in turn,
// the first takes every name and a later one is refused them all, as a
// second program is.
//
// The turn is an exclusive lock on a file in a folder that only this user
// may write, named after the server's endpoint as resolved (so "localhost",
// "127.0.0.2" and this machine's own addresses name one server), and for a
// server of this machine's own (loopback, its own addresses, a local
// endpoint) after this machine too, so that machines sharing a home never
// meet at their own servers. No other user can open it, so none can hold or
// delay the turn. The folder follows from the user alone (Places), never
// from the environment, so a desktop terminal, a service and a remote shell
// of one user meet in one place. The holder writes its process id and
// machine into the file, and removes the file as it lets go; the kernel lets
// go of a killed holder's lock at once. Every exclusive lock is taken on a
// descriptor open for writing, as a home on a network file system needs.
//
// Waiters are served in arrival order: each holds a ticket (a locked file
// "<prefix>.<number>.<pid>.wait", numbered one past the highest there) while
// it waits, and takes the turn only when no older live ticket is left. A
// waiter sleeps until a file of its server's turn is removed or closed after
// writing (inotify: a killed process's files are closed too; a failed try to
// take the turn closes nothing open for writing, so it wakes no one),
// looking again every half second besides for changes made on another
// machine. A killed waiter's ticket holds no lock: the next one to look
// removes it, and every start sweeps the dead turn files and tickets of
// every server in its folder (only this machine's: a lock of another
// machine's may not be seen here), so nothing is left behind. The wait is
// bounded, and a stop ends it at once.
//
class DeviceStartLock {
 public:
  enum class Outcome {
    kHeld,         // our turn: held until Release or destruction
    kTimedOut,     // another program held it (or waited before us) for the whole time-out
    kStopped,      // a stop came while waiting
    kUnavailable,  // no turn to wait for (logged): no place usable
  };

  // A folder the turn may be kept in.
  struct Place {
    std::string folder;
    bool make = false;         // made (mode 0700, with its parent unless strict) when missing
    bool strict = false;       // nobody else may even read it, and no symlink (a
                               // runtime folder, or one in the temporary folder)
    std::string setting = {};  // the setting that named it, for messages; empty
                               // for the user's own places
  };

  // serverAddress: the server's address as text ("SOCKET:localhost:17975").
  explicit DeviceStartLock(const std::string& serverAddress);
  // With the places to try, in order, instead of Places().
  DeviceStartLock(const std::string& serverAddress, std::vector<Place> places);
  ~DeviceStartLock();
  DeviceStartLock(const DeviceStartLock&) = delete;
  DeviceStartLock& operator=(const DeviceStartLock&) = delete;

  // Waits for our turn at most timeout. The wait ends as soon as
  // stopDescriptor (may be -1) is readable or stopped() says so. Says once,
  // for the user, when it has to wait, and when it gives up waiting (naming
  // the program in its way).
  Outcome Acquire(std::chrono::milliseconds timeout, int stopDescriptor,
                  const std::function<bool()>& stopped);
  // Lets go of a turn held (nothing otherwise); destruction does too.
  void Release();
  // The folder the turn is kept in, once Acquire found one; empty before.
  const std::string& Folder() const { return folder_; }
  // The process that held the turn (or waited before us) when Acquire last
  // gave up; 0 when unknown.
  pid_t Holder() const { return holder_; }

  // Where the effective user's turns are kept, in the order tried, from the
  // uid and the user database alone: PlacesOf(the account's home,
  // "/run/user", "/tmp"). The tests name a folder of their own in
  // ZQ_START_TURN_FOLDER, which then is the only place, whatever its value
  // (one that cannot be used is refused, never replaced by the real home).
  static std::vector<Place> Places();
  // The user's own places: the program's folder in accountHome (none when
  // that is empty or relative), runtimeRoot/<uid> when it is the user's
  // own, then tempRoot/vurar-<uid>, made private, which needs nothing but
  // the uid.
  static std::vector<Place> PlacesOf(const std::string& accountHome, const std::string& runtimeRoot,
                                     const std::string& tempRoot);
  // The name of the lock file of a server's turn (in the turn's folder).
  static std::string FileName(const std::string& serverAddress);
  // The same, named on machine (a ThisMachine text).
  static std::string FileName(const std::string& serverAddress, const std::string& machine);
  // This machine: its /etc/machine-id, else its host name.
  static const std::string& ThisMachine();

 private:
  // Takes the first usable place: its folder private, the lock file a file
  // of ours that locks, our ticket made in it. False (why said) when none.
  bool Settle(std::string* why);
  // Whether place can keep the turn, with our ticket in it; false with why.
  bool TryPlace(const Place& place, std::string* why);
  // Makes our ticket in folder_; false with why.
  bool MakeTicket(std::string* why);
  // The process of the oldest live ticket before ours (0: none), removing
  // this machine's dead tickets on the way.
  pid_t OldestBefore();
  // Removes the dead turn files, tickets and drafts of every server in
  // folder_ (this machine's only).
  void Sweep();
  // Whether a file of a turn, unlocked, may go: written on this machine or
  // not written at all.
  bool WrittenHere(int fd) const;
  // Watches folder_ for the changes a waiter waits for (may fail: then the
  // waiter looks every so often).
  void Watch();
  // Sleeps until a file of this server's turn changes, the next look
  // elsewhere is due, or until; false at once when stopDescriptor is
  // readable.
  bool WaitForChange(std::chrono::steady_clock::time_point until, int stopDescriptor);
  // Takes the lock file when free: true when held.
  bool TryTake(std::string* error);
  // The process id the holder wrote in the lock file; 0 when none.
  pid_t LockHolder() const;
  // Removes our ticket, and the lock file when nobody holds it.
  void Leave();

  std::string serverAddress_;
  std::string prefix_;  // FileName without "lock"
  std::vector<Place> places_;
  std::string folder_;  // the place in use, once settled
  std::string ticketName_;
  UniqueFd ticket_;  // locks our ticket while we wait
  UniqueFd trying_;  // the lock file open for writing while we try to take
                     // it, kept from try to try (see TryTake)
  UniqueFd held_;    // the lock file, open for writing and locked, while the
                     // turn is ours: our death is a close a waiter is told of
  UniqueFd watch_;   // inotify on folder_ while we wait
  pid_t holder_ = 0;
};
