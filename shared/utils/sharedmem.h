#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "namedobject_posix.h"

// A named block of memory that several processes map.
//
// A FILE memory is backed by a file in the user configuration directory: its
// content outlives the processes, and each size (rounded up to pages, R) has
// its own file, "<name>_<R>". A PAGING_FILE memory lives only while some
// process holds it. Either kind "exists" only while some object holds it
// open (Create or Open); Open never makes one.
//
// One thread uses an object at a time; what the memory holds is guarded by
// whatever named mutex its users agree on.
class SharedMemory {
 public:
  enum Type : int32_t { FILE = 1, PAGING_FILE = 2 };
  enum Access : int32_t { None = 0, Read = 1, ReadWrite = 2, Write = 3 };

  virtual ~SharedMemory() = default;

  virtual bool Exists() = 0;
  virtual bool Delete() = 0;
  virtual bool Open() = 0;
  virtual bool Create() = 0;
  virtual bool Resize(uint64_t newSize) = 0;
  virtual bool CloseHandles() = 0;
  virtual void* Attach(Access access) = 0;
  virtual bool Detach() = 0;
  bool IsAttached() const { return view != nullptr; }
  Access GetAccess() const { return access; }

  const std::string& GetName() const { return name; }
  uint64_t GetSize() const { return size; }
  uint64_t GetAllocatedSize() const { return allocatedSize; }
  Type GetType() const { return type; }
  void* GetView() const { return view; }

 protected:
  SharedMemory(const std::string& name, uint64_t size, Type type) : name(name), size(size), type(type) {}

  std::string name;
  uint64_t size = 0;           // length of views; the size asked for
  uint64_t allocatedSize = 0;  // size rounded up to pages; 0 while closed
  void* view = nullptr;
  Access access = None;
  Type type;
};

class SharedMemoryPosix : public SharedMemory {
 public:
  SharedMemoryPosix();
  SharedMemoryPosix(const std::string& name, uint64_t size, Type type);
  ~SharedMemoryPosix() override;
  SharedMemoryPosix(const SharedMemoryPosix&) = delete;
  SharedMemoryPosix& operator=(const SharedMemoryPosix&) = delete;

  bool Exists() override;
  bool Delete() override;
  bool Open() override;
  bool Create() override;
  bool Resize(uint64_t newSize) override;
  bool CloseHandles() override;
  void* Attach(Access access) override;
  bool Detach() override;

  // FILE: the user configuration directory and the sanitised name; the
  // backing file of pages R is this, "_" and R. Empty for other types.
  const std::string& GetFilePath() const { return filePath; }
  std::string GetBackingFilePath(uint64_t pages) const;

 private:
  bool IsFileBacked() const { return type == FILE; }
  NamedObject MappingObject(uint64_t rounded) const;
  // Open and size the backing file for pages R; failures are logged, and a
  // file that cannot be sized is closed again.
  bool OpenBackingFile(uint64_t rounded);
  bool SizeBackingFile(uint64_t rounded);
  // Closes the mapping (allocatedSize becomes 0); the last holder of a
  // paging-file memory removes it.
  bool CloseMapping();

  UniqueFd file;       // FILE: the backing file, opened by Create, Open and Resize
  std::string filePath;
  UniqueFd mapping;    // held open (shared lock) while the memory is open
  uint64_t viewLength = 0;
};

// A new memory object (nothing opened); a type of 0 means PAGING_FILE.
std::shared_ptr<SharedMemory> CreateSharedMemory(const std::string& name, uint64_t size, int32_t type);
// The same as a plain pointer that the caller deletes.
SharedMemory* NewSharedMemory(const std::string& name, uint64_t size, int32_t type);
