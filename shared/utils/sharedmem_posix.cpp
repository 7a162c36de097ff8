/*
 * Maps a block of memory through a held descriptor, which marks the memory as existing and is also
 * what mmap uses; file-backed memory keeps a second descriptor for sizing its backing file. Create
 * or Open must succeed before Attach can return a view, and Resize needs an open memory with no
 * view. Sizes are rounded up to pages for backing files, while a view has the exact length asked
 * for. Failures come back as false or null. No lock is taken here, so callers serialize both the
 * object and the shared bytes.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "logger.h"
#include "osutils.h"
#include "sharedmem.h"
#include "stringutils.h"

namespace {

// The rest of a backing file name after "<base>_": a whole number the way
// std::stoi reads one, with nothing after it.
bool IsWholeNumber(const std::string& text) {
  // std::stoi throws when it can read no number, which counts as no match. For "4096" it uses 4 of
  // 4 characters and passes; for "4096.tmp" it uses 4 of 8 and fails.
  try {
    size_t used = 0;
    std::stoi(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Type 0 is neither FILE nor PAGING_FILE, so the object is treated as not file-backed, and with
// size 0 Create fails with EINVAL.
SharedMemoryPosix::SharedMemoryPosix() : SharedMemory(std::string(), 0, static_cast<Type>(0)) {}

SharedMemoryPosix::SharedMemoryPosix(const std::string& name, uint64_t size, Type type)
    : SharedMemory(name, size, type) {
  // Only the base path is fixed here. The page count is appended on use, so Resize can move to
  // another file without changing this field.
  if (IsFileBacked()) filePath = GetUserConfigDirectory() + SanitizeObjectName(name);
}

SharedMemoryPosix::~SharedMemoryPosix() {
  Detach();
  CloseMapping();
}

bool SharedMemoryPosix::CloseMapping() {
  allocatedSize = 0;
  // A file must keep its content, so only the descriptor is closed; an unnamed memory has no name
  // to remove. The 0 passed below is ignored, since a named memory object is found by name alone.
  if (IsFileBacked() || name.empty()) return mapping.Reset();
  return ReleaseNamedObject(MappingObject(0), mapping);
}

std::string SharedMemoryPosix::GetBackingFilePath(uint64_t rounded) const {
  return filePath + "_" + std::to_string(rounded);
}

// For FILE this is the same path that OpenBackingFile opens, so the hold and the sizing act on one
// file. Other types ignore the size, so users of one name meet in one object whatever size they
// ask for.
NamedObject SharedMemoryPosix::MappingObject(uint64_t rounded) const {
  if (IsFileBacked()) return NamedObject::File(GetBackingFilePath(rounded));
  return NamedObject::Memory(name);
}

bool SharedMemoryPosix::OpenBackingFile(uint64_t rounded) {
  file = OpenNamedObject(NamedObject::File(GetBackingFilePath(rounded)), true);
  if (file.IsValid()) return true;
  LOG_ERROR("Failed to create file for shared memory at path %s", LoggedText(filePath).c_str());
  return false;
}

bool SharedMemoryPosix::SizeBackingFile(uint64_t rounded) {
  // Allocated, not sparse: a full disk fails here rather than with SIGBUS
  // on a later write through the view. Never shrinks a file others map.
  int error = posix_fallocate(file.Get(), 0, static_cast<off_t>(rounded));
  // posix_fallocate returns the error number and does not set errno, so the message is built from
  // the result.
  if (error == 0) return true;
  LOG_ERROR("Failed to allocate %llu bytes for shared memory file at path %s (%s)",
            static_cast<unsigned long long>(rounded), LoggedText(filePath).c_str(),
            GetErrorString(error).c_str());
  // Dropping the descriptor makes a later Create open the file again instead of taking it for one
  // already open.
  file.Reset();
  return false;
}

bool SharedMemoryPosix::Create() {
  if (mapping.IsValid()) {
    LOG_ERROR("shared memory '%s' already open", LoggedText(name).c_str());
    return true;
  }
  // Computed first because the backing file name depends on it: with 4096-byte pages, a size of
  // 1024 gives 4096 and a file ending in "_4096".
  allocatedSize = RoundUpToPageSize(size);
  if (IsFileBacked()) {
    // An earlier Create or Open that got the file but not the hold leaves it open, and it is then
    // reused.
    if (!file.IsValid()) {
      if (!OpenBackingFile(allocatedSize)) return false;
    } else {
      LOG_WARNING("shared memory '%s' of type FILE has a file already open", LoggedText(name).c_str());
    }
    if (!SizeBackingFile(allocatedSize)) return false;
    // The hold comes after the sizing, so the pages are already allocated when this object makes
    // the memory count as existing.
    mapping = HoldNamedObject(MappingObject(allocatedSize), true);
  } else if (size == 0) {
    errno = EINVAL;  // a memory of no bytes cannot be made
  } else if (name.empty()) {
    // Unnamed: private to this object, nobody else can open it.
    mapping = UniqueFd(memfd_create("shared memory", MFD_CLOEXEC));
    // A new memfd has length 0 and must be grown before a view can fit in it.
    if (mapping.IsValid() && ftruncate(mapping.Get(), static_cast<off_t>(size)) != 0) mapping.Reset();
  } else {
    // The first holder sizes the object (and clears one left by a holder
    // that died); later ones take it as it is.
    const uint64_t length = size;
    // Cutting to 0 and growing again leaves only zero bytes. The object gets the exact size, not
    // the rounded one: if the first holder asks for 1024, another that asks for 2048 is refused in
    // Attach.
    mapping = HoldNamedObject(MappingObject(allocatedSize), true, [length](int fd) {
      return ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(length)) == 0;
    });
  }
  if (mapping.IsValid()) return true;
  // Read errno before anything else, because the logging calls may change it.
  std::string error = GetErrorString(errno);
  LOG_ERROR("Couldn't create shared memory '%s' (%s)", LoggedText(name).c_str(), error.c_str());
  return false;
}

bool SharedMemoryPosix::Open() {
  allocatedSize = RoundUpToPageSize(size);
  // Nothing is sized on this path; the file keeps the length it has, and Attach checks the view
  // against it.
  if (IsFileBacked() && !file.IsValid() && !OpenBackingFile(allocatedSize)) return false;
  if (mapping.IsValid()) {
    LOG_ERROR("shared memory '%s' already open", LoggedText(name).c_str());
    return true;
  }
  if (!IsFileBacked() && name.empty()) {
    errno = EINVAL;  // an unnamed memory cannot be found again
  } else {
    mapping = HoldNamedObject(MappingObject(allocatedSize), false);
  }
  if (mapping.IsValid()) return true;
  std::string error = GetErrorString(errno);
  LOG_ERROR("Failed to open shared memory '%s' (%s)\n", LoggedText(name).c_str(), error.c_str());
  return false;
}

bool SharedMemoryPosix::Exists() {
  if (name.empty()) {
    LOG_ERROR("can't test existence of unnamed shared memory");
    return false;
  }
  // Uses size because allocatedSize is 0 while closed. For FILE the answer covers one page count
  // only: with 4096-byte pages, an object of 1024 bytes looks for "_4096" and does not see a
  // holder of 5000 bytes, which uses "_8192".
  return IsNamedObjectHeld(MappingObject(RoundUpToPageSize(size)));
}

void* SharedMemoryPosix::Attach(Access wanted) {
  if (!mapping.IsValid()) return nullptr;
  if (wanted == None) {
    LOG_ERROR("Passing Access==None to SharedMemory::Attach, returning nullptr");
    return nullptr;
  }
  // The same access returns the existing view. A different one unmaps it first, so pointers into
  // the old view become invalid, and if the new mapping fails the object is left detached.
  if (view != nullptr && access != wanted) Detach();
  if (view == nullptr) {
    int protection;
    switch (wanted) {
      case Read: protection = PROT_READ; break;
      case ReadWrite: protection = PROT_READ | PROT_WRITE; break;
      case Write: protection = PROT_WRITE; break;
      default: protection = -1; break;
    }
    struct stat status {};
    std::string problem;
    uint64_t length = size;
    if (protection < 0) {
      problem = "unknown access " + std::to_string(static_cast<int>(wanted));
    } else if (fstat(mapping.Get(), &status) != 0) {
      problem = GetErrorString(errno);
    } else {
      // Size 0 maps the whole object. A view never reaches past the end of
      // the object (another process may have made it shorter than ours).
      const uint64_t available = static_cast<uint64_t>(status.st_size);
      // mmap accepts a length beyond the end of the object, and touching a page wholly past that
      // end raises SIGBUS, so the length is checked beforehand.
      if (length == 0) length = available;
      if (length == 0 || length > available) {
        problem = "the object holds " + std::to_string(available) + " bytes";
      }
    }
    void* mapped = MAP_FAILED;
    if (problem.empty()) {
      mapped = mmap(nullptr, length, protection, MAP_SHARED, mapping.Get(), 0);
      if (mapped == MAP_FAILED) problem = GetErrorString(errno);
    }
    if (mapped == MAP_FAILED) {
      LOG_ERROR("Couldn't map shared memory of size %llu '%s' (%s)", static_cast<unsigned long long>(size),
                LoggedText(name).c_str(), problem.c_str());
      return nullptr;
    }
    view = mapped;
    // Kept apart from size, which may be 0 for a view of the whole object; munmap needs the real
    // length.
    viewLength = length;
  }
  access = wanted;
  return view;
}

bool SharedMemoryPosix::Detach() {
  if (view == nullptr) return false;
  munmap(view, viewLength);
  view = nullptr;
  viewLength = 0;
  access = None;
  return true;
}

bool SharedMemoryPosix::CloseHandles() {
  Detach();
  file.Reset();
  if (!mapping.IsValid()) return false;
  CloseMapping();
  return true;
}

bool SharedMemoryPosix::Delete() {
  // Our own hold has to go first, or our file would count as still in use below. Other types have
  // no file, so closing is all they need.
  CloseHandles();
  if (!IsFileBacked() || filePath.empty()) return true;
  LOG_VERBOSE("Deleting shared memory files with base %s", LoggedText(filePath).c_str());
  const std::string directory = GetDirectoryName(filePath);
  const std::string prefix = GetBaseName(filePath) + "_";
  bool deleted = true;
  for (const std::string& entry : ListDirectory(directory)) {
    // The prefix alone is not enough: for base "reg", the entry "reg_2_4096" passes here, but its
    // rest "2_4096" is no whole number, so that file is kept.
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    LOG_VERBOSE("Checking %s", LoggedText(entry).c_str());
    if (!IsWholeNumber(entry.substr(prefix.size()))) continue;
    // A file that some process still holds stays: it is still in use.
    const std::string path = directory + entry;
    if (!RemoveNamedObjectIfUnheld(NamedObject::File(path))) {
      std::string error = GetErrorString(errno);
      LOG_WARNING("Failed to delete shared memory file %s (%s)", LoggedText(path).c_str(), error.c_str());
      // One file that stays does not end the loop; the rest are still tried and the result is
      // false.
      deleted = false;
    }
  }
  return deleted;
}

bool SharedMemoryPosix::Resize(uint64_t newSize) {
  if (!mapping.IsValid()) {
    LOG_ERROR("Couldn't resize shared memory because it doesn't exist");
    return false;
  }
  if (view != nullptr) {
    LOG_ERROR("Couldn't resize shared memory because it was already attached");
    return false;
  }
  if (!IsFileBacked()) {
    LOG_ERROR("Couldn't resize shared memory '%s': only memory of type FILE can be resized",
              LoggedText(name).c_str());
    return false;
  }
  const uint64_t rounded = RoundUpToPageSize(newSize);
  // Within the same page count only the view length changes: going from 1000 to 3000 bytes with
  // 4096-byte pages keeps the file, the hold and the content.
  if (rounded == allocatedSize) {
    size = newSize;
    return true;
  }
  if (!CloseMapping()) {
    std::string error = GetErrorString(errno);
    LOG_ERROR("Failed to close shared memory file handle '%s' (%s)", LoggedText(name).c_str(), error.c_str());
  }
  // The new page count has its own file, and nothing is copied from the old one. From here on a
  // failure leaves the memory closed with the old size.
  file.Reset();
  if (!OpenBackingFile(rounded) || !SizeBackingFile(rounded)) return false;
  mapping = HoldNamedObject(MappingObject(rounded), true);
  if (!mapping.IsValid()) {
    std::string error = GetErrorString(errno);
    LOG_ERROR("Couldn't create shared memory '%s' (%s)", LoggedText(name).c_str(), error.c_str());
    return false;
  }
  size = newSize;
  allocatedSize = rounded;
  return true;
}

std::shared_ptr<SharedMemory> CreateSharedMemory(const std::string& name, uint64_t size, int32_t type) {
  return std::shared_ptr<SharedMemory>(NewSharedMemory(name, size, type));
}

SharedMemory* NewSharedMemory(const std::string& name, uint64_t size, int32_t type) {
  // Replaced before the cast, so GetType reports PAGING_FILE rather than 0.
  if (type == 0) type = SharedMemory::PAGING_FILE;
  return new SharedMemoryPosix(name, size, static_cast<SharedMemory::Type>(type));
}
