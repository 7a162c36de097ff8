#include "namedobject_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::string SanitizeObjectName(const std::string& name) {
  std::string result = name;
  for (char& c : result) {
    if (c == '/' || c == '\0') c = '_';
  }
  return result;
}

UniqueFd OpenNamedObject(const NamedObject& object, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  if (object.sharedMemory) return UniqueFd(shm_open(object.path.c_str(), flags, 0600));
  return UniqueFd(open(object.path.c_str(), flags, 0600));
}

namespace {

// Whether the name still leads to the object behind fd.
bool IsSameObject(const NamedObject& object, int fd) {
  struct stat held {};
  if (fstat(fd, &held) != 0) return false;
  UniqueFd current = OpenNamedObject(object, false);
  struct stat named {};
  if (!current.IsValid() || fstat(current.Get(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int UnlinkName(const NamedObject& object) {
  return object.sharedMemory ? shm_unlink(object.path.c_str()) : unlink(object.path.c_str());
}

// A shared memory object that nobody holds is left over from a holder that
// died; it goes, as it would have with its last holder. Call with fd locked
// exclusively.
void DropStaleMemory(const NamedObject& object, int fd) {
  if (object.sharedMemory && IsSameObject(object, fd)) UnlinkName(object);
}

UniqueFd Fail(int error) {
  errno = error;
  return UniqueFd();
}

}  // namespace

UniqueFd HoldNamedObject(const NamedObject& object, bool create,
                         const std::function<bool(int fd)>& initialise) {
  // A retry happens only when the name was unlinked between our open and our
  // lock; a handful is plenty.
  for (int attempt = 0; attempt < 100; ++attempt) {
    UniqueFd fd = OpenNamedObject(object, create);
    if (!fd.IsValid()) return UniqueFd();
    bool first = FlockUninterrupted(fd.Get(), LOCK_EX | LOCK_NB) == 0;
    if (!first && errno != EWOULDBLOCK) return Fail(errno);
    if (first) {
      if (!create) {
        DropStaleMemory(object, fd.Get());
        return Fail(ENOENT);
      }
      if (initialise && !initialise(fd.Get())) {
        int error = errno;
        DropStaleMemory(object, fd.Get());
        return Fail(error);
      }
    }
    // Downgrades our exclusive lock, or waits out someone else's short one.
    if (FlockUninterrupted(fd.Get(), LOCK_SH) != 0) return Fail(errno);
    if (IsSameObject(object, fd.Get())) return fd;
    if (!create) return Fail(ENOENT);
  }
  return Fail(EAGAIN);
}

bool ReleaseNamedObject(const NamedObject& object, UniqueFd& fd) {
  if (!fd.IsValid()) return true;
  if (object.sharedMemory && FlockUninterrupted(fd.Get(), LOCK_EX | LOCK_NB) == 0) DropStaleMemory(object, fd.Get());
  return fd.Reset();
}

bool IsNamedObjectHeld(const NamedObject& object) {
  UniqueFd fd = OpenNamedObject(object, false);
  if (!fd.IsValid()) return false;
  if (FlockUninterrupted(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
    DropStaleMemory(object, fd.Get());
    return false;
  }
  return errno == EWOULDBLOCK;
}

bool RemoveNamedObjectIfUnheld(const NamedObject& object, const std::vector<std::string>& alsoRemove) {
  UniqueFd fd = OpenNamedObject(object, false);
  if (!fd.IsValid()) return errno == ENOENT;
  if (FlockUninterrupted(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return false;
  }
  if (!IsSameObject(object, fd.Get())) {
    // Replaced under our feet by a new holder.
    errno = EBUSY;
    return false;
  }
  for (const std::string& path : alsoRemove) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  }
  if (UnlinkName(object) != 0 && errno != ENOENT) return false;
  return true;
}
