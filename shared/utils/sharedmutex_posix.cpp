/*
 * Excludes in two layers: the owner and count in OwnerState decide between threads of this
 * process, then an exclusive flock decides between processes. Lock takes the layers in that order,
 * and releasing drops the flock before a waiting thread is woken. Create or Open must succeed
 * before Lock; they hold a presence file first and open the lock file second. The wait for the
 * flock runs outside the in-process lock, so other threads can queue or time out meanwhile.
 */
#include <sys/file.h>

#include <cerrno>
#include <chrono>

#include "logger.h"
#include "osutils.h"
#include "sharedmutex.h"
#include "stringutils.h"

SharedMutex::SharedMutex() : SharedMutex(std::string()) {}

// The state lives on the heap because a std::mutex cannot be moved, while a SharedMutex can.
SharedMutex::SharedMutex(const std::string& name) : name(name), state(std::make_unique<OwnerState>()) {}

SharedMutex::~SharedMutex() {
  ReleaseOwnership();
  CloseFiles();
}

SharedMutex::SharedMutex(SharedMutex&& other)
    : lockFile(std::move(other.lockFile)),
      name(std::move(other.name)),
      presence(std::move(other.presence)),
      state(std::move(other.state)) {
  // The other object stays usable, and Lock and Unlock use the state without testing for null once
  // it is opened again.
  other.state = std::make_unique<OwnerState>();
}

SharedMutex& SharedMutex::operator=(SharedMutex&& other) {
  // Without this test a self-move would close the very handles it is about to take.
  if (this == &other) return *this;
  ReleaseOwnership();
  CloseFiles();
  lockFile = std::move(other.lockFile);
  name = std::move(other.name);
  presence = std::move(other.presence);
  state = std::move(other.state);
  other.state = std::make_unique<OwnerState>();
  return *this;
}

NamedObject SharedMutex::PresenceFile() const {
  return NamedObject::File(GetUserConfigDirectory() + SanitizeObjectName(name) + ".open");
}

std::string SharedMutex::LockFilePath() const {
  return GetUserConfigDirectory() + SanitizeObjectName(name) + ".lock";
}

bool SharedMutex::OpenFiles(bool create) {
  presence = HoldNamedObject(PresenceFile(), create);
  if (!presence.IsValid()) return false;
  // While we hold the presence file nobody removes the lock file.
  lockFile = OpenNamedObject(NamedObject::File(LockFilePath()), true);
  if (lockFile.IsValid()) return true;
  // Closing the presence file may change errno, which callers log. It must be closed, or the mutex
  // would count as existing although it cannot be locked.
  int error = errno;
  presence.Reset();
  errno = error;
  return false;
}

void SharedMutex::CloseFiles() {
  // The lock file goes first, since the presence file is what keeps others from removing it.
  lockFile.Reset();
  presence.Reset();
}

void SharedMutex::ReleaseOwnership() {
  if (!state) return;
  std::lock_guard<std::mutex> guard(state->mutex);
  // Ownership of another thread is left alone; only the calling thread's own locks are given up.
  if (state->owner != std::this_thread::get_id() || state->count == 0) return;
  // Drops all levels at once: a thread that locked three times goes from 3 straight to 0.
  state->count = 0;
  state->owner = std::thread::id();
  if (lockFile.IsValid()) FlockUninterrupted(lockFile.Get(), LOCK_UN);
  state->released.notify_one();
}

bool SharedMutex::Create() {
  if (IsOpen()) {
    LOG_ERROR("Failed to create mutex %s, already open", LoggedText(name).c_str());
    return false;
  }
  if (OpenFiles(true)) return true;
  LOG_ERROR("Failed to create mutex %s: %s", LoggedText(name).c_str(), GetErrorString(errno).c_str());
  return false;
}

bool SharedMutex::Open() {
  if (IsOpen()) {
    LOG_ERROR("Failed to open mutex %s, already open", LoggedText(name).c_str());
    return false;
  }
  if (OpenFiles(false)) return true;
  LOG_ERROR("Failed to open mutex %s, does not exist: %s", LoggedText(name).c_str(),
            GetErrorString(errno).c_str());
  return false;
}

bool SharedMutex::Exists() { return IsNamedObjectHeld(PresenceFile()); }

bool SharedMutex::Close() {
  if (!IsOpen()) return false;
  ReleaseOwnership();
  CloseFiles();
  return true;
}

bool SharedMutex::Delete() {
  // Our own presence hold would otherwise make the mutex count as in use and block the removal.
  if (IsOpen()) Close();
  return RemoveNamedObjectIfUnheld(PresenceFile(), {LockFilePath()});
}

bool SharedMutex::Lock() { return Lock(kInfinite, nullptr); }

bool SharedMutex::Lock(uint32_t timeoutMs, bool* timedOut) {
  using Clock = std::chrono::steady_clock;
  if (timedOut != nullptr) *timedOut = false;
  if (!IsOpen()) {
    LOG_ERROR("Failed to lock mutex %s, not open", LoggedText(name).c_str());
    return false;
  }
  const bool infinite = timeoutMs == kInfinite;
  // One deadline covers both waits: of 500 ms, a thread that waits 200 ms for another thread has
  // 300 ms left for the file.
  const Clock::time_point deadline =
      infinite ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::thread::id self = std::this_thread::get_id();

  std::unique_lock<std::mutex> guard(state->mutex);
  // Tested before any waiting, because the owner would otherwise wait for itself. The flock is
  // already held and is not taken again.
  if (state->owner == self && state->count > 0) {
    ++state->count;
    return true;
  }
  // Other threads of this process wait here, not on the file.
  bool free = true;
  if (infinite) {
    state->released.wait(guard, [&] { return state->owner == std::thread::id(); });
  } else {
    // The condition is tested before waiting, so a time-out of 0 still gets past this step when no
    // thread owns the mutex.
    free = state->released.wait_until(guard, deadline, [&] { return state->owner == std::thread::id(); });
  }
  if (!free) {
    if (timedOut != nullptr) *timedOut = true;
    return false;
  }
  state->owner = self;  // acquiring: keeps this process's other threads out
  guard.unlock();

  int result = FlockExclusiveUntil(lockFile.Get(), deadline);
  int error = result == 0 ? 0 : errno;

  guard.lock();
  if (result == 0) {
    // Set only once the flock is held; until then the 0 makes Unlock and ReleaseOwnership treat
    // this thread as not owning.
    state->count = 1;
    return true;
  }
  // The claim is handed back so that a waiting thread can try the file with its own deadline.
  state->owner = std::thread::id();
  state->released.notify_one();
  guard.unlock();
  if (error == EWOULDBLOCK) {
    if (timedOut != nullptr) *timedOut = true;
    return false;
  }
  LOG_ERROR("Failed to acquire mutex %s: %s", LoggedText(name).c_str(), GetErrorString(error).c_str());
  return false;
}

bool SharedMutex::Unlock() {
  if (!IsOpen()) {
    LOG_ERROR("Failed to unlock mutex %s, not open", LoggedText(name).c_str());
    return false;
  }
  std::unique_lock<std::mutex> guard(state->mutex);
  if (state->owner != std::this_thread::get_id() || state->count == 0) {
    guard.unlock();
    LOG_ERROR("Failed to release mutex %s: %s", LoggedText(name).c_str(), GetErrorString(EPERM).c_str());
    return false;
  }
  // Inner unlocks only count down: after two locks the first Unlock goes from 2 to 1 and keeps the
  // flock.
  if (--state->count > 0) return true;
  // The guard stays held until the flock is dropped. Otherwise another thread could take the lock
  // on the same descriptor in between, and this LOCK_UN would release it.
  state->owner = std::thread::id();
  if (FlockUninterrupted(lockFile.Get(), LOCK_UN) != 0) {
    int error = errno;
    state->released.notify_one();
    guard.unlock();
    LOG_ERROR("Failed to release mutex %s: %s", LoggedText(name).c_str(), GetErrorString(error).c_str());
    return false;
  }
  state->released.notify_one();
  return true;
}

bool SharedMutex::Unlock(uint32_t /*timeoutMs*/, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  return Unlock();
}
