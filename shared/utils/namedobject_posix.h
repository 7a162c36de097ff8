#pragma once

#include <functional>
#include <string>
#include <vector>

#include "fdutils_posix.h"

// Building blocks of the named mutex and the named shared memory: a file
// (or a POSIX shared memory object) that many processes open by name.
//
// Every holder keeps a shared flock on the object. The object counts as
// present only while somebody holds it, like a named kernel object that goes
// away with its last handle; the kernel drops the lock of a holder that dies.
// A name is unlinked only under an exclusive lock, and a holder checks after
// locking that the name still leads to the object it locked, so two processes
// never end up holding different objects under one name.

// A name that reaches the file system becomes one path component: '/' and
// NUL turn into '_'.
std::string SanitizeObjectName(const std::string& name);

// Where a named object lives.
struct NamedObject {
  std::string path;           // a file path, or "/name" for shm_open
  bool sharedMemory = false;  // true: POSIX shared memory namespace

  static NamedObject File(const std::string& path) { return {path, false}; }
  static NamedObject Memory(const std::string& name) { return {"/" + SanitizeObjectName(name), true}; }
};

// Opens a new fd on the object, read-write, 0600, never following a link.
UniqueFd OpenNamedObject(const NamedObject& object, bool create);

// Opens the object and holds it (shared lock). With create the object is
// made when missing, and initialise (may be empty) runs for a first holder
// while nobody else can hold it; without create the call fails with ENOENT
// unless somebody already holds the object. On failure errno is set and the
// fd is invalid.
UniqueFd HoldNamedObject(const NamedObject& object, bool create,
                         const std::function<bool(int fd)>& initialise = {});

// Lets go of a held object and closes fd. A shared memory object goes with
// its last holder. False (errno set) when closing failed.
bool ReleaseNamedObject(const NamedObject& object, UniqueFd& fd);

// Whether anybody holds the object (this process's holders count too).
bool IsNamedObjectHeld(const NamedObject& object);

// Unlinks the object, and then every path in alsoRemove, when nobody holds
// it. True when it is gone (or never was); false with errno EBUSY while it is
// held, or another errno when the removal failed.
bool RemoveNamedObjectIfUnheld(const NamedObject& object,
                               const std::vector<std::string>& alsoRemove = {});
