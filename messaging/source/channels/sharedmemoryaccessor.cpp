/*
 * Gives locked access to a named shared memory block that is accompanied by a generation counter
 * in a second block and by a named mutex. The object names come from the server over the
 * request/reply pipe or directly from the second constructor, and Init opens all three. A caller
 * then locks, works through the returned pointer and unlocks. The ranged Unlock is the writer's
 * path: it raises the counter, announces the change and releases the mutex, while a reader can ask
 * Lock to wait until the counter has reached a given value.
 */
#include "sharedmemoryaccessor.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "amessagecontext.h"
#include "amessagepipeprovider.h"
#include "amessagepipes.h"
#include "dazrequests.pb.h"
#include "logger.h"
#include "messageutils.h"
#include "serverregistry.h"
#include "sharedbufferchanneltemplates.h"
#include "sharedmemorymanager.pb.h"
#include "stringutils.h"

namespace {

// Upper limit for the registry lookup in the constructor, which can hold up its caller for that
// long.
constexpr uint32_t kRegistryTimeoutMs = 3000;
// Every exchange with the server about a block, Create and discovery
// included: a server that never answers must not hang the device.
constexpr int64_t kServerTimeoutMs = 15000;
// Pause between two looks at the counter; the mutex is free during it, so a writer can get in.
constexpr auto kGenerationPollInterval = std::chrono::milliseconds(50);
// Leaves room for the suffixes that the objects add to a name on disk.
constexpr size_t kMaxObjectNameLength = 200;

// Names from the server become file and shared memory names: one plain path
// component, nothing that climbs out of the directory.
bool IsPlainObjectName(const std::string& objectName) {
  // The explicit length 2 keeps the NUL character in the search set; a string built from the bare
  // literal would end after the slash. Two dots in a row are refused anywhere, so "a..b" fails as
  // well as "../b".
  return !objectName.empty() && objectName.size() <= kMaxObjectNameLength &&
         objectName.find_first_of(std::string("/\0", 2)) == std::string::npos &&
         objectName.find("..") == std::string::npos;
}

// Fits a 64-bit time-out into the 32 bits the mutex takes. Negative values become 0, and values
// from kInfinite upwards become kInfinite; a plain cast would turn 4294967296 into 0 and so a very
// long wait into none.
uint32_t MutexTimeout(int64_t timeoutMs) {
  if (timeoutMs < 0) return 0;
  if (timeoutMs >= static_cast<int64_t>(SharedMutex::kInfinite)) return SharedMutex::kInfinite;
  return static_cast<uint32_t>(timeoutMs);
}

unsigned long long ULL(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

SharedMemoryAccessor::SharedMemoryAccessor(AMessagePipeRequestReply* requestReplyPipe,
                                           const std::string& name, bool resizable)
    : requestReplyPipe(requestReplyPipe), name(name), resizable(resizable) {
  if (requestReplyPipe == nullptr) return;
  AMessageContext* context = requestReplyPipe->GetMessageContext();
  AMessagePipeProvider* provider = context != nullptr ? context->GetPipeProvider() : nullptr;
  ServerDescriptor server;
  // Only the modified events depend on this lookup. If it fails, eventSender stays unset, and
  // locking, the counter and server requests work without it.
  if (provider != nullptr &&
      ServerRegistry::Get().FindServerByAddress(context->GetAddress(), server, kRegistryTimeoutMs)) {
    eventSender = provider->GetEventSender(server.memoryEventAddress, "", true);
  } else {
    LOG_WARNING("Did not find server for shared memory event sending!");
  }
}

// Takes the object names directly and has no pipe to the server, so methods that need the server
// refuse. A failed Init is not reported here; Exists tries again later.
SharedMemoryAccessor::SharedMemoryAccessor(const std::string& name, const std::string& memoryName,
                                           uint64_t size, const std::string& generationName,
                                           const std::string& mutexName, bool resizable)
    : name(name), resizable(resizable) {
  Init(memoryName, size, generationName, mutexName);
}

SharedMemoryAccessor::~SharedMemoryAccessor() {
  // The lock goes first, since releasing it needs the memory object and the mutex that are closed
  // below.
  if (locked) Unlock();
  // Only a completed Init sets ready, so both pointers are set here. On a failed Init the handles
  // opened up to then were already closed.
  if (ready) {
    generation->CloseHandles();
    memory->CloseHandles();
    mutex.Close();
  }
  generation.reset();
  memory.reset();
}

// Opens mutex, memory and generation counter in that order. A step that fails closes what the
// earlier steps opened and clears ready, so an accessor is not left half open.
bool SharedMemoryAccessor::Init(const std::string& memoryName, uint64_t size,
                                const std::string& generationName, const std::string& mutexName) {
  if (memoryName.empty() || generationName.empty() || mutexName.empty()) {
    LOG_ERROR("invalid SharedMemoryAccessor state: need valid Memory and Generation and Mutex names");
    return false;
  }
  // All three names are checked before the first object is touched, so one bad name opens nothing.
  for (const std::string* objectName : {&memoryName, &generationName, &mutexName}) {
    if (!IsPlainObjectName(*objectName)) {
      LOG_ERROR("Refusing shared memory object name '%s' for %s: not a plain name",
                LoggedText(*objectName).c_str(), name.c_str());
      ready = false;
      return false;
    }
  }

  mutex = SharedMutex(mutexName);
  if (!mutex.Open()) {
    ready = false;
    return false;
  }

  // A resizable block keeps its file-backed object when it is the one named.
  const int32_t kind = resizable ? SharedMemory::FILE : SharedMemory::PAGING_FILE;
  // Name, size and type must all match for the existing object to be kept; a block that changed
  // from 4096 to 8192 bytes gets a new object.
  const bool keep = resizable && memory && memory->GetType() == SharedMemory::FILE &&
                    memory->GetName() == memoryName && memory->GetSize() == size;
  if (keep) {
    // The kept object is opened again below like a new one, so its old handles are closed first.
    memory->CloseHandles();
  } else {
    memory = CreateSharedMemory(memoryName, size, kind);
  }
  if (!memory->Open()) {
    mutex.Close();
    ready = false;
    return false;
  }

  // An existing counter object is reused as it is. A caller that brings a different generation
  // name has to clear the pointer first, as the four-argument Reset does.
  if (!generation)
    generation = CreateSharedMemory(generationName, sizeof(uint64_t), SharedMemory::PAGING_FILE);
  if (!generation->Open()) {
    memory->CloseHandles();
    mutex.Close();
    ready = false;
    return false;
  }
  ready = true;
  return true;
}

// Does more than test: with a pipe it may ask the server and open the block, and without one it
// may retry Init. It can therefore block for as long as the server exchange takes.
bool SharedMemoryAccessor::Exists() {
  if (name.empty()) return false;
  if (requestReplyPipe != nullptr) {
    if (memory && generation && ready) return true;
    return Reset();
  }
  // Retries an Init that failed after both objects had been made, using the names they still
  // carry. Size() does not call back into Exists here, because memory is set.
  if (!ready && memory && generation) {
    return Init(memory->GetName(), Size(), generation->GetName(), mutex.GetName());
  }
  if (memory && generation && !memory->GetName().empty() && !generation->GetName().empty()) return true;
  LOG_ERROR("Invalid SharedMemoryAccessor setup: neither requestReplyPipe nor server memory id provided");
  return false;
}

// Looks the block up on the server by name and opens what the server reports. Until a reply says
// the block was found, the present objects are left alone, so a failed exchange costs nothing that
// was open.
bool SharedMemoryAccessor::Reset() {
  if (requestReplyPipe == nullptr) {
    LOG_WARNING("Failed to discover shared memory");
    return false;
  }
  zq::daz::FindServerSharedMemory request;
  request.set_name(name);
  if (!MessageUtils::Send(requestReplyPipe, request, kServerTimeoutMs, nullptr)) {
    LOG_WARNING("Failed to discover shared memory");
    return false;
  }
  zq::daz::FindServerSharedMemory_Reply reply;
  if (!MessageUtils::Receive(requestReplyPipe, &reply, kServerTimeoutMs, nullptr)) {
    LOG_WARNING("Failed to discover shared memory");
    return false;
  }
  if (!reply.found()) return false;
  // The server's answer replaces the value given to the constructor. It has to be set before Init
  // runs, which picks the kind of memory object by it.
  resizable = reply.resizable();
  // The reply holds a configuration only for a portable block, so which member of the oneof is set
  // decides the flag.
  portable = reply.portability_case() == zq::daz::FindServerSharedMemory_Reply::kConfiguration;
  return Reset(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

// Drops both memory objects before Init, so that the counter is rebuilt under its new name and the
// block under its new name and size. Pointers from an earlier Lock must not be used after this.
bool SharedMemoryAccessor::Reset(const std::string& memoryName, uint64_t size,
                                 const std::string& generationName, const std::string& mutexName) {
  if (generation) {
    LOG_VERBOSE("Closing shared memory generation object and clearing shared ptr");
    generation->CloseHandles();
    generation.reset();
  }
  if (memory) {
    LOG_VERBOSE("Closing shared memory object and clearing shared ptr");
    memory->CloseHandles();
    memory.reset();
  }
  ready = false;
  return Init(memoryName, size, generationName, mutexName);
}

// Returns false in every case, so that callers can return its result directly. An accessor without
// a name is refused without a log entry.
bool SharedMemoryAccessor::RefuseWithoutPipe(const char* operation) {
  if (name.empty()) return false;
  LOG_ERROR("Cannot %s shared memory %s: the accessor has no request/reply pipe to the server", operation,
            name.c_str());
  return false;
}

// Asks the server for a new block and opens it. If the server answers with an error, a block
// already known under this name is used instead; that one has the size the server reports, which
// need not be the size asked for.
bool SharedMemoryAccessor::Create(uint64_t size,
                                  const zq::daz::PortableSharedMemoryConfiguration* configuration) {
  if (requestReplyPipe == nullptr) return RefuseWithoutPipe("create");
  zq::daz::CreateServerSharedMemory request;
  request.set_name(name);
  request.set_size(size);
  request.set_resizable(resizable);
  if (!MessageUtils::Send(requestReplyPipe, request, kServerTimeoutMs, nullptr)) {
    LOG_ERROR("Failed to create shared memory");
    return false;
  }
  zq::daz::CreateServerSharedMemory_Reply reply;
  zq::daz::Error error;
  if (!MessageUtils::ReceiveOneOf(requestReplyPipe, &reply, &error, kServerTimeoutMs, nullptr)) {
    LOG_ERROR("Failed to create shared memory");
    return false;
  }
  // Either message may have been filled. The error counts as received when it is initialized,
  // which in protobuf means that its required fields are set.
  if (error.IsInitialized()) {
    // The server did not create it; it may hold one of that name already.
    if (!Reset()) {
      LOG_ERROR("Failed to create shared memory: %s", LoggedText(error.message()).c_str());
      return false;
    }
    // A null configuration is passed on too: it makes the server clear the portable setting that
    // the existing block may have.
    return SetConfiguration(configuration);
  }
  resizable = reply.resizable();
  if (configuration != nullptr) {
    SetConfiguration(configuration);
  } else {
    portable = false;
  }
  return Init(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
}

bool SharedMemoryAccessor::Resize(uint64_t newSize) {
  if (!resizable) {
    LOG_ERROR("Shared memory buffer %s is not resizable", name.c_str());
    return false;
  }
  if (requestReplyPipe == nullptr) return RefuseWithoutPipe("resize");
  // Exists also opens a block that the server knows but this accessor has not yet opened, so
  // Create is reached only when the lookup fails.
  if (!Exists()) {
    LOG_INFO("Shared memory %s did not exist, so Resize() will call Create() instead", name.c_str());
    return Create(newSize, nullptr);
  }
  LOG_VERBOSE("Asking DAZ to resize shared memory buffer for %s to %llu", name.c_str(), ULL(newSize));
  zq::daz::ResizeServerSharedMemory request;
  request.set_name(name);
  request.set_size(newSize);
  zq::daz::ResizeServerSharedMemory_Reply reply;
  zq::daz::Error error;
  if (MessageUtils::SendReceive(requestReplyPipe, request, &reply, &error, kServerTimeoutMs, nullptr)) {
    if (!error.IsInitialized()) {
      // The reply may name different objects, so everything is closed and opened again rather than
      // adjusted in place.
      return Reset(reply.memory_name(), reply.size(), reply.generation_name(), reply.mutex_name());
    }
    LOG_ERROR("Failed to resize shared memory for %s to %llu: %s", name.c_str(), ULL(newSize),
              LoggedText(error.message()).c_str());
    return false;
  }
  LOG_ERROR("Failed to resize shared memory (comms error)");
  return false;
}

// Locks the mutex and returns a pointer to the block, or null. Calls are not counted: a second
// Lock while locked only attaches again, and a single Unlock releases the mutex.
void* SharedMemoryAccessor::Lock(int access, int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (!memory && !Exists()) return nullptr;
  if (!locked) locked = mutex.Lock(MutexTimeout(timeoutMs), timedOut);
  if (!locked) return nullptr;
  return memory->Attach(static_cast<SharedMemory::Access>(access));
}

// Waits until the counter has reached wantedGeneration, then returns with the mutex held. With
// wantedGeneration 0 or a block that is not portable it acts like the plain Lock, and
// generationSeen stays 0.
void* SharedMemoryAccessor::Lock(int access, uint64_t wantedGeneration, uint64_t* generationSeen,
                                 int64_t timeoutMs, bool* timedOut) {
  using Clock = std::chrono::steady_clock;
  if (timedOut != nullptr) *timedOut = false;
  if (generationSeen != nullptr) *generationSeen = 0;
  if (!memory && !Exists()) return nullptr;

  if (wantedGeneration != 0 && portable) {
    // A wait with the mutex already held would keep writers out, and the counter could not move.
    // The pointer is returned at once, without looking at the counter.
    if (locked) return memory->Attach(static_cast<SharedMemory::Access>(access));
    LOG_VERBOSE("Waiting for %s generation %llu", name.c_str(), ULL(wantedGeneration));
    const auto start = std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
    bool held = mutex.Lock();
    if (!held) LOG_VERBOSE("Failed to lock mutex... something's wrong");
    // The mutex is held at the top of each round. For wanted generation 7, a counter at 5 means
    // unlock, pause and look again; 7 ends the wait, and so does 9, because the counter only rises
    // and 7 will not come back.
    while (held) {
      if (generation->Attach(SharedMemory::Read) != nullptr) {
        uint64_t seen = 0;
        std::memcpy(&seen, generation->GetView(), sizeof(seen));
        generation->Detach();
        if (generationSeen != nullptr) *generationSeen = seen;
        if (seen == wantedGeneration) {
          LOG_VERBOSE("... generation ready");
          locked = true;
          break;
        }
        if (seen > wantedGeneration) {
          LOG_VERBOSE("... generation %llu skipped to %llu", ULL(wantedGeneration), ULL(seen));
          // Accepted as success although the wanted state has been overwritten; the caller can
          // tell by comparing generationSeen with what it asked for.
          locked = true;
          break;
        }
        LOG_VERBOSE("... generation not yet ready, still at %llu", ULL(seen));
      }
      // Released before the pause, or no writer could raise the counter.
      mutex.Unlock();
      // Compared in milliseconds: a huge time-out must not overflow.
      const int64_t waitedMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      // Tested after a look at the counter, so even a time-out of 0 gets one look.
      if (timeoutMs != kInfiniteTimeout && waitedMs >= timeoutMs) {
        if (timedOut != nullptr) *timedOut = true;
        LOG_ERROR("timed out waiting to see generation %llu at %llu", ULL(wantedGeneration), ULL(timeoutMs));
        return nullptr;
      }
      LOG_INFO("Waiting for memory update...");
      std::this_thread::sleep_for(kGenerationPollInterval);
      held = mutex.Lock();
      if (!held) LOG_VERBOSE("Failed to lock mutex... something's wrong");
    }
  }

  // Does nothing after a successful wait, as locked is already set. It is reached unlocked when no
  // wait was asked for or when the mutex could not be taken in the loop.
  if (!locked) locked = mutex.Lock(MutexTimeout(timeoutMs), timedOut);
  if (!locked) return nullptr;
  return memory->Attach(static_cast<SharedMemory::Access>(access));
}

bool SharedMemoryAccessor::HasWriteAccess() const {
  if (!memory) return false;
  SharedMemory::Access access = memory->GetAccess();
  return access == SharedMemory::ReadWrite || access == SharedMemory::Write;
}

// Detaches before unlocking, so this accessor's view is given up before another holder can enter.
// A failed detach does not stop the unlock, and locked is cleared in either case.
bool SharedMemoryAccessor::ReleaseLock() {
  bool released = true;
  if (!memory || !memory->Detach()) {
    LOG_ERROR("Unexpected error from SharedMemory::Detach");
    released = false;
  }
  if (!mutex.Unlock()) {
    LOG_ERROR("Unexpected error from SharedMutex::Unlock");
    released = false;
  }
  locked = false;
  return released;
}

// Releases without raising the counter or sending anything, which suits readers. A writer that
// wants its change noticed uses the ranged overload.
bool SharedMemoryAccessor::Unlock() {
  if (!locked) {
    LOG_ERROR("SharedMemoryAccessor was not Lock'ed for %s",
              memory ? memory->GetName().c_str() : name.c_str());
    return false;
  }
  return ReleaseLock();
}

// Ends a write: checks the range, raises the counter, sends the event, releases the lock and then
// lets the producer publish. A call refused for read-only access or a bad range returns with the
// lock still held, so the caller still has to unlock.
bool SharedMemoryAccessor::Unlock(SharedBufferChannelProducer* producer, zq::bd::BufferDescriptor descriptor,
                                  uint64_t offset, uint64_t size) {
  if (!locked) {
    LOG_ERROR("SharedMemoryAccessor was not Lock'ed for %s",
              memory ? memory->GetName().c_str() : name.c_str());
    return false;
  }
  if (!HasWriteAccess()) {
    LOG_ERROR("Used inappropriate Unlock() call for memory opened in read-only mode");
    return false;
  }
  const uint64_t memorySize = memory->GetSize();
  // With a block of 1000 bytes and offset 200, kRestOfBlock becomes 800. An offset past the end is
  // left for the next test to refuse, since the subtraction would wrap.
  if (size == kRestOfBlock && offset <= memorySize) size = memorySize - offset;
  // Compares by subtraction because offset + size could overflow 64 bits. In a block of 1000
  // bytes, offset 900 with size 200 is refused, as 200 is more than the 100 left.
  if (offset > memorySize || size > memorySize - offset) {
    LOG_ERROR("Invalid offset or size used in Unlock() call (%llu + %llu > %llu)", ULL(offset), ULL(size),
              ULL(memorySize));
    return false;
  }

  uint64_t newGeneration = 0;
  // Read, raised and written back while the mutex is held, so two writers cannot both turn 4 into
  // 5. If the counter cannot be attached, newGeneration stays 0 and is sent on as 0.
  if (generation && generation->Attach(SharedMemory::ReadWrite) != nullptr) {
    std::memcpy(&newGeneration, generation->GetView(), sizeof(newGeneration));
    ++newGeneration;
    std::memcpy(generation->GetView(), &newGeneration, sizeof(newGeneration));
    generation->Detach();
  }

  // Sent with the mutex still held, so writers of the block send their events in the order of
  // their generations.
  if (eventSender != nullptr && portable) {
    zq::daz::SharedMemoryModifiedEvent event;
    event.set_name(name);
    event.set_generation(newGeneration);
    event.set_offset(offset);
    event.set_size(size);
    MessageUtils::SendEvent(eventSender, 0, std::string(), event, kInfiniteTimeout, nullptr);
  } else {
    LOG_TRACE("NOT sending SharedMemoryModifiedEvent (%p , %d)!", static_cast<void*>(eventSender),
              portable ? 1 : 0);
  }

  const bool released = ReleaseLock();
  // Published after the lock is let go: the producer sends on its own pipe.
  if (producer != nullptr) producer->PublishUpdate(std::move(descriptor), newGeneration, offset, size);
  return released;
}

// Does not check the lock; that is left to the caller. A result of 0 can also mean that the
// counter could not be attached.
uint64_t SharedMemoryAccessor::ReadGeneration() {
  if (!generation || generation->Attach(SharedMemory::Read) == nullptr) return 0;
  uint64_t value = 0;
  std::memcpy(&value, generation->GetView(), sizeof(value));
  generation->Detach();
  return value;
}

uint64_t SharedMemoryAccessor::Generation() {
  if (!locked) {
    LOG_WARNING("Shared memory '%s' is not Lock()'ed", name.c_str());
    return 0;
  }
  return ReadGeneration();
}

// Tells a writer the number its ranged Unlock is about to store: with the counter at 4 both arrive
// at 5. This holds only until the lock is released.
uint64_t SharedMemoryAccessor::NextGeneration() {
  if (!locked || !HasWriteAccess()) {
    LOG_WARNING("Shared memory '%s' is not Lock()'ed for writing", name.c_str());
    return 0;
  }
  if (!generation || generation->Attach(SharedMemory::Read) == nullptr) return 0;
  uint64_t value = 0;
  std::memcpy(&value, generation->GetView(), sizeof(value));
  generation->Detach();
  return value + 1;
}

// A configuration makes the block portable and null makes it non-portable. The local flag follows
// only after the server has replied, so a failed exchange leaves it as it was.
bool SharedMemoryAccessor::SetConfiguration(const zq::daz::PortableSharedMemoryConfiguration* configuration) {
  if (requestReplyPipe == nullptr) return false;
  if (configuration != nullptr) {
    zq::daz::SetPortableSharedMemoryConfiguration request;
    request.set_name(name);
    *request.mutable_configuration() = *configuration;
    LOG_INFO("Marking shared memory '%s' as portable", name.c_str());
    zq::daz::SetPortableSharedMemoryConfiguration_Reply reply;
    if (!MessageUtils::SendReceive(requestReplyPipe, request, &reply, kServerTimeoutMs, nullptr))
      return false;
    portable = true;
    return true;
  }
  zq::daz::ClearPortableSharedMemoryConfiguration request;
  request.set_name(name);
  LOG_INFO("Marking shared memory '%s' as non-portable", name.c_str());
  zq::daz::ClearPortableSharedMemoryConfiguration_Reply reply;
  if (!MessageUtils::SendReceive(requestReplyPipe, request, &reply, kServerTimeoutMs, nullptr)) return false;
  portable = false;
  return true;
}

// Returns whether the block is portable and refreshes the local flag from the server. Without a
// pipe or after a failed exchange the last known flag is returned and out is not touched.
bool SharedMemoryAccessor::GetConfiguration(zq::daz::PortableSharedMemoryConfiguration* out) {
  if (requestReplyPipe == nullptr) return portable;
  LOG_INFO("Fetching portable configuration for shared memory '%s'", name.c_str());
  zq::daz::GetPortableSharedMemoryConfiguration request;
  request.set_name(name);
  zq::daz::GetPortableSharedMemoryConfiguration_Reply reply;
  zq::daz::GetPortableSharedMemoryConfiguration_NotPortable notPortable;
  if (!MessageUtils::SendReceive(requestReplyPipe, request, &reply, &notPortable, kServerTimeoutMs,
                                 nullptr)) {
    LOG_ERROR("Failed to fetch portable configuration for '%s'", name.c_str());
    return portable;
  }
  // The not-portable answer has no fields: the reply tells which came.
  portable = reply.has_configuration() && reply.IsInitialized();
  if (out != nullptr) {
    if (portable) {
      *out = reply.configuration();
    } else {
      out->Clear();
    }
  }
  return portable;
}

// May ask the server if no block is open yet. A result of 0 also stands for a block that could not
// be found.
uint64_t SharedMemoryAccessor::Size() {
  if (memory || Exists()) return memory ? memory->GetSize() : 0;
  return 0;
}
