#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "namedobject_posix.h"

// A named mutex shared by the processes of one user (and the threads of one
// process). It is recursive: the owning thread may lock it again and unlocks
// it as often as it locked it.
//
// Between processes it is an exclusive flock on a lock file in the user
// configuration directory; the kernel drops it when a holder dies, so the
// next Lock simply succeeds. A flock belongs to an open file, not to a
// thread, so the owning thread and the recursion count are kept here, and
// the other threads of this process wait on this object.
//
// Create, Open, Close, Delete and the assignments must not run while another
// thread uses the object; Lock and Unlock may run on several threads at once.
class SharedMutex {
 public:
  // A time-out that never runs out.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  SharedMutex();
  explicit SharedMutex(const std::string& name);
  // Gives up this thread's ownership, then closes.
  ~SharedMutex();

  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  // Takes over the other's handles, name and ownership; the other is left
  // not open. Our own handles are closed first.
  SharedMutex(SharedMutex&& other);
  SharedMutex& operator=(SharedMutex&& other);

  // Creates the mutex, or opens it when it exists.
  bool Create();
  // Opens a mutex that some object holds open.
  bool Open();
  // Whether some object (in any process) holds a mutex of this name open.
  bool Exists();
  // Releases this thread's ownership and closes; false when not open.
  bool Close();
  // Close, then true when no mutex of the name is left (its files go too).
  bool Delete();

  bool Lock();
  // Waits at most timeoutMs (kInfinite: no limit). A time-out sets *timedOut
  // and is not logged.
  bool Lock(uint32_t timeoutMs, bool* timedOut = nullptr);
  bool Unlock();
  // Unlock for callers that pass one time-out and flag through a whole
  // sequence: the time-out is ignored, the flag cleared.
  bool Unlock(uint32_t timeoutMs, bool* timedOut);

  const std::string& GetName() const { return name; }
  bool IsOpen() const { return lockFile.IsValid(); }

 private:
  // Ownership within this process.
  struct OwnerState {
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;  // the owning or acquiring thread; none when free
    uint32_t count = 0;     // locks of the owner; 0 while it is still acquiring
  };

  NamedObject PresenceFile() const;
  std::string LockFilePath() const;
  bool OpenFiles(bool create);
  void ReleaseOwnership();
  void CloseFiles();

  UniqueFd lockFile;  // the flock that excludes; invalid while not open
  std::string name;
  UniqueFd presence;  // held shared while open: the mutex exists
  std::unique_ptr<OwnerState> state;
};
