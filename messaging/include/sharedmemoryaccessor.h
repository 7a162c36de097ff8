#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "bufferdescriptors.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedmem.h"
#include "sharedmutex.h"

class AMessagePipeEventSender;
class AMessagePipeRequestReply;
class SharedBufferDataChannelData;
namespace zq::ch {
class SharedBufferChannelDataUpdatedEvent;
}
template <typename T, typename D>
class SharedBufferChannelProducerTemplate;
using SharedBufferChannelProducer =
    SharedBufferChannelProducerTemplate<zq::ch::SharedBufferChannelDataUpdatedEvent,
                                        SharedBufferDataChannelData>;

// A device's handle on one block of shared memory that the server owns. The
// server creates, finds and resizes blocks by name and answers with the names
// of three objects: the memory, an 8-byte generation counter and a named
// mutex. The accessor only opens them. Writers lock the mutex, write, and
// unlock naming the range they wrote: that adds one to the counter and, for a
// portable block, tells the server's memory-event address which range
// changed.
//
// One thread uses an accessor: its pipes belong to the thread that made them.
// Between processes the block's named mutex is the lock; the counter is read
// and written only while it is held.
class SharedMemoryAccessor {
 public:
  // Unlock size meaning "from the offset to the end of the block".
  static constexpr uint64_t kRestOfBlock = std::numeric_limits<uint64_t>::max();

  // With a pipe to the server (may be null: no server access). Looks up the
  // server's memory-event address for the modified events; opens nothing.
  SharedMemoryAccessor(AMessagePipeRequestReply* requestReplyPipe, const std::string& name, bool resizable);
  // For a block whose object names are known already; opens it at once.
  SharedMemoryAccessor(const std::string& name, const std::string& memoryName, uint64_t size,
                       const std::string& generationName, const std::string& mutexName, bool resizable);
  ~SharedMemoryAccessor();
  SharedMemoryAccessor(const SharedMemoryAccessor&) = delete;
  SharedMemoryAccessor& operator=(const SharedMemoryAccessor&) = delete;

  // Asks the server to create the block (or finds the one it holds) and
  // opens it; configuration (may be null) makes it portable.
  bool Create(uint64_t size, const zq::daz::PortableSharedMemoryConfiguration* configuration);
  // True when the block is open or could be found and opened.
  bool Exists();
  // Asks the server for the block and (re)opens it.
  bool Reset();
  // Closes what is open and opens the named objects.
  bool Reset(const std::string& memoryName, uint64_t size, const std::string& generationName,
             const std::string& mutexName);
  // Opens the named objects; every name must be one plain path component.
  bool Init(const std::string& memoryName, uint64_t size, const std::string& generationName,
            const std::string& mutexName);
  bool Resize(uint64_t newSize);

  // Takes the block's mutex (kept until Unlock) and maps the memory with
  // the access (SharedMemory::Access); null when either fails.
  void* Lock(int access, int64_t timeoutMs, bool* timedOut);
  // As above; on a portable block first waits until the counter reaches
  // wantedGeneration (0: no wait), polling every 50 ms.
  void* Lock(int access, uint64_t wantedGeneration, uint64_t* generationSeen, int64_t timeoutMs,
             bool* timedOut);
  // Unmaps the memory and releases the mutex.
  bool Unlock();
  // Ends a write of [offset, offset + size): counts a generation, announces
  // the range of a portable block, unlocks, then lets the producer (may be
  // null) publish the write. A range outside the block is refused and the
  // lock kept.
  bool Unlock(SharedBufferChannelProducer* producer, zq::bd::BufferDescriptor descriptor, uint64_t offset,
              uint64_t size);

  // The counter while locked, else 0.
  uint64_t Generation();
  // The counter plus one while locked for writing, else 0.
  uint64_t NextGeneration();

  // Fetches the block's portable configuration; answers the portable flag.
  bool GetConfiguration(zq::daz::PortableSharedMemoryConfiguration* out);
  // Sets (configuration given) or clears the block's portable configuration.
  bool SetConfiguration(const zq::daz::PortableSharedMemoryConfiguration* configuration);

  const std::string& GetName() const { return name; }
  uint64_t Size();

 private:
  bool HasWriteAccess() const;
  // The counter, read through a fresh read-only view; 0 when it cannot be mapped.
  uint64_t ReadGeneration();
  // Releases the mutex and detaches the memory: Unlock's common end.
  bool ReleaseLock();
  // A failed Create or Resize of an accessor without a pipe.
  bool RefuseWithoutPipe(const char* operation);

  AMessagePipeRequestReply* requestReplyPipe = nullptr;  // not owned; may be null
  AMessagePipeEventSender* eventSender = nullptr;        // lent by the pipe provider; may be null
  std::string name;
  SharedMutex mutex;
  std::shared_ptr<SharedMemory> memory;
  std::shared_ptr<SharedMemory> generation;
  bool resizable = false;
  bool portable = false;
  bool ready = false;
  bool locked = false;
};
