// Server shared memory: the blocks minidaz owns for its clients, the
// requests about them, and the modified events that writers send.
#include "sharedmemory.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <zmq_addon.hpp>

#include "logger.h"
#include "namedobject_posix.h"
#include "osutils.h"
#include "process.h"
#include "schemas.h"
#include "server.h"
#include "sharedmemorymanager.pb.h"
#include "zmqmessagepipes.h"

namespace {

// How long a resize waits for a client to let go of the block.
constexpr uint32_t kResizeLockTimeoutMs = 2000;

// A client's name as messages and log lines show it: escaped and bounded.
std::string Shown(const std::string& name) { return PrintableText(name, 100); }

std::string NoBlockNamed(const std::string& name) { return "No shared memory named '" + Shown(name) + "'"; }

}  // namespace

// ---------------------------------------------------------------- blocks

ServerMemoryBlock::~ServerMemoryBlock() {
  // A FILE memory leaves files behind unless deleted; a PAGING_FILE one and
  // the mutex go with their last holder.
  for (auto& old : retired) old->Delete();
  // Both pointers are null in a block that Create has not filled yet. The same destructor serves a
  // failed Create, a Delete and the end of the map, so cleanup has one place.
  if (memory) memory->Delete();
  if (generation) generation->Delete();
  mutex.Delete();
}

// For pid 4711 the prefix is "minidaz.4711". ObjectOwner reads the pid back out of it, so the two
// must change together.
ServerMemoryBlocks::ServerMemoryBlocks() : prefix_("minidaz." + std::to_string(GetCurrentPid())) {}

namespace {

const char kObjectPrefix[] = "minidaz.";
// Where shm_open puts its objects.
const char kSystemSharedMemoryDirectory[] = "/dev/shm/";

// The pid in an object name "minidaz.<pid>.<rest>", 0 when it is none.
uint32_t ObjectOwner(const std::string& name) {
  // sizeof counts the closing NUL of the array: 9 - 1 = 8 characters to compare.
  const size_t prefix = sizeof(kObjectPrefix) - 1;
  if (name.compare(0, prefix, kObjectPrefix) != 0) return 0;
  char* end = nullptr;
  const unsigned long pid = std::strtoul(name.c_str() + prefix, &end, 10);
  // "minidaz.4711.3.memory" stops at the dot after 4711 and yields 4711. "minidaz.x" has no digits
  // and "minidaz.12x.1" stops at 'x', so both yield 0 and are left alone.
  if (end == name.c_str() + prefix || *end != '.' || pid == 0 || pid > UINT32_MAX) return 0;
  return static_cast<uint32_t>(pid);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length test comes first, since the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Must run before the first Create: names with this server's own pid count as leftovers here, so a
// later call would offer live blocks for removal.
void ServerMemoryBlocks::RemoveLeftovers() {
  const std::vector<uint32_t> running = Process::FindRunningProcesses(GetExecutablePath().c_str());
  const std::set<uint32_t> servers(running.begin(), running.end());
  const uint32_t self = GetCurrentPid();
  // This server has made nothing yet: what carries its own pid is a dead
  // server's whose pid came round again.
  auto left = [&](const std::string& name) {
    const uint32_t owner = ObjectOwner(name);
    // Owner 0 means the name does not follow the servers' pattern, which keeps unrelated files in
    // both directories out of the sweep.
    return owner != 0 && (owner == self || servers.count(owner) == 0);
  };
  size_t removed = 0;
  // What a client still holds stays; a later start tries again.
  for (const std::string& name : ListDirectory(kSystemSharedMemoryDirectory)) {
    if (left(name) && RemoveNamedObjectIfUnheld(NamedObject::Memory(name))) ++removed;
  }
  const std::string configuration = GetUserConfigDirectory();
  const std::vector<std::string> files = ListDirectory(configuration);
  // A snapshot taken before anything is removed. The lock file branch below asks it whether a
  // presence file belongs to the lock, whichever of the two the listing names first.
  const std::set<std::string> present(files.begin(), files.end());
  for (const std::string& name : files) {
    if (!left(name)) continue;
    // Joined without a separator, so the directory must end in one.
    const std::string path = configuration + name;
    if (EndsWith(name, ".mutex.open")) {
      // A mutex: its presence file, then its lock file.
      const std::string lock = path.substr(0, path.size() - 5) + ".lock";
      // Cutting the 5 characters of ".open" turns "minidaz.4711.3.mutex.open" into
      // "minidaz.4711.3.mutex.lock". The pair goes in one call and counts as one object.
      if (RemoveNamedObjectIfUnheld(NamedObject::File(path), {lock})) ++removed;
    } else if (EndsWith(name, ".mutex.lock")) {
      // A lock file is handled by itself only when the listing had no presence file for it;
      // otherwise the branch above deals with both.
      if (present.count(name.substr(0, name.size() - 5) + ".open") == 0 &&
          RemoveNamedObjectIfUnheld(NamedObject::File(path))) {
        ++removed;
      }
    } else if (RemoveNamedObjectIfUnheld(NamedObject::File(path))) {
      ++removed;
    }
  }
  if (removed > 0)
    LOG_USER_INFO("Removed %zu shared memory object(s) left by servers that were killed", removed);
}

std::string ServerMemoryBlocks::NextObjectName(const std::string& role) {
  return prefix_ + "." + std::to_string(nextObject_++) + "." + role;
}

bool ServerMemoryBlocks::CheckSize(uint64_t size, std::string& error) {
  // Both ends count: 1 byte passes, and so does 1 << 30 = 1073741824; 0 is refused.
  if (size > 0 && size <= kMaxSize) return true;
  error = "Shared memory size " + std::to_string(size) + " is out of range (1 to " +
          std::to_string(kMaxSize) + " bytes)";
  return false;
}

// The map keeps ownership. The pointer survives a Resize and the creation of other blocks, but
// dangles once the block is deleted.
ServerMemoryBlock* ServerMemoryBlocks::Find(const std::string& name) {
  auto it = blocks_.find(name);
  return it == blocks_.end() ? nullptr : it->second.get();
}

// Name, duplicate and size are checked before any object name is drawn or any object made, so a
// refused request leaves nothing to clean up.
bool ServerMemoryBlocks::Create(const std::string& name, uint64_t size, bool resizable, std::string& error) {
  if (name.empty()) {
    error = "A shared memory needs a name";
    return false;
  }
  if (Find(name) != nullptr) {
    error = "Shared memory '" + Shown(name) + "' exists already";
    return false;
  }
  if (!CheckSize(size, error)) return false;
  auto block = std::make_unique<ServerMemoryBlock>();
  block->size = size;
  block->resizable = resizable;
  block->memoryName = NextObjectName("memory");
  block->generationName = NextObjectName("generation");
  block->mutexName = NextObjectName("mutex");
  block->memory =
      CreateSharedMemory(block->memoryName, size, resizable ? SharedMemory::FILE : SharedMemory::PAGING_FILE);
  block->generation = CreateSharedMemory(block->generationName, sizeof(uint64_t), SharedMemory::PAGING_FILE);
  block->mutex = SharedMutex(block->mutexName);
  // The first failure skips the remaining Create calls. Returning then destroys the local block,
  // and its destructor deletes the objects already made.
  if (!block->memory->Create() || !block->generation->Create() || !block->mutex.Create()) {
    error = "Cannot make the objects of shared memory '" + Shown(name) + "' (see the server's log)";
    return false;
  }
  // A new counter starts at 0 (a PAGING_FILE object is made empty).
  LOG_INFO("Shared memory '%s' of %llu bytes%s: %s", Shown(name).c_str(),
           static_cast<unsigned long long>(size), resizable ? ", resizable" : "", block->memoryName.c_str());
  // Entered only when all three objects exist, so Find never hands out a half-made block. The log
  // line above reads the block and has to stay ahead of this move.
  blocks_[name] = std::move(block);
  return true;
}

// Builds the new memory beside the old one and switches over only after the copy. Every failure
// before that deletes the new memory and leaves the block with its old name, size and content.
bool ServerMemoryBlocks::Resize(const std::string& name, uint64_t size, std::string& error) {
  ServerMemoryBlock* block = Find(name);
  if (block == nullptr) {
    error = NoBlockNamed(name);
    return false;
  }
  if (!block->resizable) {
    error = "Shared memory '" + Shown(name) + "' is not resizable";
    return false;
  }
  if (!CheckSize(size, error)) return false;
  const std::string memoryName = NextObjectName("memory");
  std::shared_ptr<SharedMemory> memory = CreateSharedMemory(memoryName, size, SharedMemory::FILE);
  if (!memory->Create()) {
    error = "Cannot make the new memory of shared memory '" + Shown(name) + "' (see the server's log)";
    memory->Delete();
    return false;
  }
  // The content moves under the block's mutex, so no writer is half done.
  bool timedOut = false;
  // The calling thread waits here for up to 2000 ms, and other requests handled on it wait as
  // well.
  if (!block->mutex.Lock(kResizeLockTimeoutMs, &timedOut)) {
    error = "Shared memory '" + Shown(name) + "' stayed locked by a client; not resized";
    memory->Delete();
    return false;
  }
  // The results are tested only after both Detach calls and the Unlock, so a failed mapping cannot
  // leave the mutex held.
  const void* from = block->memory->Attach(SharedMemory::Read);
  void* to = memory->Attach(SharedMemory::ReadWrite);
  // The smaller size bounds the copy: growing from 4096 to 8192 copies 4096 bytes, and shrinking
  // from 8192 to 4096 also copies 4096 and drops the rest.
  if (from != nullptr && to != nullptr) std::memcpy(to, from, std::min(block->size, size));
  block->memory->Detach();
  memory->Detach();
  block->mutex.Unlock();
  if (from == nullptr || to == nullptr) {
    error = "Cannot map shared memory '" + Shown(name) + "' to carry its content over (see the server's log)";
    memory->Delete();
    return false;
  }
  block->memory->CloseHandles();
  // Kept so that the destructor can delete it later; clients that opened it before the resize may
  // still be using it.
  block->retired.push_back(block->memory);
  block->memory = memory;
  block->memoryName = memoryName;
  block->size = size;
  LOG_INFO("Shared memory '%s' resized to %llu bytes: %s", Shown(name).c_str(),
           static_cast<unsigned long long>(size), memoryName.c_str());
  return true;
}

bool ServerMemoryBlocks::Delete(const std::string& name, std::string& error) {
  // The map holds the only owner, so erasing runs the block's destructor at once.
  if (blocks_.erase(name) == 0) {
    error = NoBlockNamed(name);
    return false;
  }
  LOG_INFO("Shared memory '%s' deleted", Shown(name).c_str());
  return true;
}

// ---------------------------------------------------------------- requests

MiniDazServer::Answer MiniDazServer::OnCreateServerSharedMemory(
    const zq::daz::CreateServerSharedMemory& request) {
  std::string error;
  if (!memoryBlocks_.Create(request.name(), request.size(), request.resizable(), error))
    return GenericError(error);
  // Cannot be null: Create has just succeeded under this name.
  const ServerMemoryBlock& block = *memoryBlocks_.Find(request.name());
  zq::daz::CreateServerSharedMemory_Reply reply;
  reply.set_memory_name(block.memoryName);
  reply.set_generation_name(block.generationName);
  reply.set_mutex_name(block.mutexName);
  reply.set_size(block.size);
  reply.set_resizable(block.resizable);
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnFindServerSharedMemory(
    const zq::daz::FindServerSharedMemory& request) {
  zq::daz::FindServerSharedMemory_Reply reply;
  const ServerMemoryBlock* block = memoryBlocks_.Find(request.name());
  // An unknown name is a normal answer here, not an error as in a resize or delete: found is
  // false, the names are empty and the size is 0.
  reply.set_found(block != nullptr);
  reply.set_memory_name(block ? block->memoryName : "");
  reply.set_generation_name(block ? block->generationName : "");
  reply.set_mutex_name(block ? block->mutexName : "");
  reply.set_size(block ? block->size : 0);
  reply.set_resizable(block ? block->resizable : false);
  if (block != nullptr && block->configuration) {
    *reply.mutable_configuration() = *block->configuration;
  } else if (block != nullptr) {
    // Set only for a block that exists without a configuration; for an unknown name neither this
    // nor a configuration is set.
    reply.set_not_portable(true);
  }
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnResizeServerSharedMemory(
    const zq::daz::ResizeServerSharedMemory& request) {
  std::string error;
  if (!memoryBlocks_.Resize(request.name(), request.size(), error)) return GenericError(error);
  const ServerMemoryBlock& block = *memoryBlocks_.Find(request.name());
  zq::daz::ResizeServerSharedMemory_Reply reply;
  // Only this name differs from what the client knew; it must open the new memory by it, while the
  // counter and mutex names are unchanged.
  reply.set_memory_name(block.memoryName);
  reply.set_generation_name(block.generationName);
  reply.set_mutex_name(block.mutexName);
  reply.set_size(block.size);
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnDeleteServerSharedMemory(
    const zq::daz::DeleteServerSharedMemory& request) {
  std::string error;
  if (!memoryBlocks_.Delete(request.name(), error)) return GenericError(error);
  return Reply(zq::daz::DeleteServerSharedMemory_Reply());
}

MiniDazServer::Answer MiniDazServer::OnGetPortableSharedMemoryConfiguration(
    const zq::daz::GetPortableSharedMemoryConfiguration& request) {
  const ServerMemoryBlock* block = memoryBlocks_.Find(request.name());
  if (block == nullptr) return GenericError(NoBlockNamed(request.name()));
  // A block without a configuration gets its own reply type, which tells it apart from the error
  // for an unknown name.
  if (!block->configuration) return Reply(zq::daz::GetPortableSharedMemoryConfiguration_NotPortable());
  zq::daz::GetPortableSharedMemoryConfiguration_Reply reply;
  *reply.mutable_configuration() = *block->configuration;
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnSetPortableSharedMemoryConfiguration(
    const zq::daz::SetPortableSharedMemoryConfiguration& request) {
  ServerMemoryBlock* block = memoryBlocks_.Find(request.name());
  if (block == nullptr) return GenericError(NoBlockNamed(request.name()));
  // Replaces any earlier configuration. A later Resize leaves it as it is.
  block->configuration = request.configuration();
  return Reply(zq::daz::SetPortableSharedMemoryConfiguration_Reply());
}

MiniDazServer::Answer MiniDazServer::OnClearPortableSharedMemoryConfiguration(
    const zq::daz::ClearPortableSharedMemoryConfiguration& request) {
  ServerMemoryBlock* block = memoryBlocks_.Find(request.name());
  if (block == nullptr) return GenericError(NoBlockNamed(request.name()));
  // Clearing a block that has no configuration succeeds too.
  block->configuration.reset();
  return Reply(zq::daz::ClearPortableSharedMemoryConfiguration_Reply());
}

// ---------------------------------------------------------------- events

// Writers announce the ranges they changed. Each announcement goes into the
// request log and on to the data broadcast, where `watch` shows it.
void MiniDazServer::ReceiveMemoryEvents() {
  const std::string expected = zq::daz::SharedMemoryModifiedEvent().GetTypeName();
  // Takes everything that is waiting and returns when the socket is empty; a malformed message is
  // skipped without holding up those behind it.
  while (true) {
    // Fresh for each message, because the back inserter only appends.
    std::vector<zmq::message_t> frames;
    try {
      if (!zmq::recv_multipart(memoryEventSubscriber_, std::back_inserter(frames), zmq::recv_flags::dontwait))
        return;
    } catch (const zmq::error_t& e) {
      LOG_ERROR("Failed to receive a shared memory event: %s", e.what());
      return;
    }
    std::string type, channel;
    int32_t deviceId = 0;
    zq::daz::SharedMemoryModifiedEvent event;
    // The order matters: the frame count is checked before a frame is touched, and the body's size
    // before it is narrowed to int for the parser.
    if (frames.size() != 2 ||
        !ParseEventHeader(frames[0].data(), frames[0].size(), type, channel, deviceId) || type != expected ||
        frames[1].size() > static_cast<size_t>(INT_MAX) ||
        !event.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size()))) {
      LOG_WARNING("Dropping a malformed shared memory event (%zu frames%s%s)", frames.size(),
                  type.empty() ? "" : ", type ", PrintableText(type, 100).c_str());
      continue;
    }
    // Logged before the relay, since a successful send empties the frame.
    LogRequest(type, frames[1].to_string());
    try {
      // The sndmore flag joins header and body into one message, passed on just as the writer sent
      // them, and dontwait keeps the relay from blocking this loop.
      broadcastPublisher_.send(frames[0], zmq::send_flags::sndmore | zmq::send_flags::dontwait);
      broadcastPublisher_.send(frames[1], zmq::send_flags::dontwait);
    } catch (const zmq::error_t& e) {
      LOG_WARNING("Failed to relay %s: %s", type.c_str(), e.what());
    }
  }
}
