#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmem.h"
#include "sharedmutex.h"

// One block of shared memory that the server owns: the memory, its 8-byte
// generation counter and its named mutex, made before any client opens
// them. The object names are the server's own; clients know the block by
// the name they created it with.
struct ServerMemoryBlock {
  std::string memoryName;
  std::string generationName;
  std::string mutexName;
  uint64_t size = 0;
  bool resizable = false;
  std::shared_ptr<SharedMemory> memory;  // FILE when resizable, else PAGING_FILE
  std::shared_ptr<SharedMemory> generation;
  SharedMutex mutex;
  // Memories replaced by a resize; clients may still hold them.
  std::vector<std::shared_ptr<SharedMemory>> retired;
  std::optional<zq::daz::PortableSharedMemoryConfiguration> configuration;

  ServerMemoryBlock() = default;
  ServerMemoryBlock(const ServerMemoryBlock&) = delete;
  ServerMemoryBlock& operator=(const ServerMemoryBlock&) = delete;
  // Closes the objects and removes what no client holds any more.
  ~ServerMemoryBlock();
};

// The blocks of one server, by client name. Used by the server's thread only.
class ServerMemoryBlocks {
 public:
  static constexpr uint64_t kMaxSize = uint64_t(1) << 30;

  ServerMemoryBlocks();

  // Removes the objects that servers which ended without cleaning up (killed)
  // left behind: those named after a process that is no longer a running
  // server of this executable, and not held by any client.
  static void RemoveLeftovers();

  ServerMemoryBlock* Find(const std::string& name);
  // Each answers false with a reason for the client.
  bool Create(const std::string& name, uint64_t size, bool resizable, std::string& error);
  // A new memory object of the new size holding the old content (as much as
  // fits); the counter and the mutex stay.
  bool Resize(const std::string& name, uint64_t size, std::string& error);
  bool Delete(const std::string& name, std::string& error);

 private:
  std::string NextObjectName(const std::string& role);
  static bool CheckSize(uint64_t size, std::string& error);

  std::string prefix_;  // unique to this server process
  uint64_t nextObject_ = 1;
  std::map<std::string, std::unique_ptr<ServerMemoryBlock>> blocks_;
};
