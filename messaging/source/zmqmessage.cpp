#include "zmqmessage.h"

#include <cstring>
#include <sstream>

#include "netutils.h"
#include "stringutils.h"

namespace {

// Type and channel names are the sender's: a text form that goes into log
// lines shows them bounded and escaped.
constexpr size_t kShownNameLength = 200;

}  // namespace

std::string ZMQMessage::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << ": (" << LoggedText(typeName_, kShownNameLength) << ")\n\t"
      << HexDumpStart(payload_.data(), payload_.size());
  return out.str();
}

namespace {

// The sanitizers watch every block: there, each message has its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kKeptMessageBlocks = 0;
#else
constexpr size_t kKeptMessageBlocks = 512;
#endif

// The blocks a thread keeps, linked through their first word. Plain data,
// so it is there for the whole life of its thread.
struct KeptMessageBlocks {
  void* head = nullptr;
  size_t count = 0;
  bool ended = false;  // the thread is ending: nothing more is kept
};
thread_local KeptMessageBlocks tKeptBlocks;

// Frees the kept blocks when the thread ends.
struct KeptMessageBlocksRelease {
  ~KeptMessageBlocksRelease() {
    tKeptBlocks.ended = true;
    while (tKeptBlocks.head != nullptr) {
      void* block = tKeptBlocks.head;
      tKeptBlocks.head = *static_cast<void**>(block);
      ::operator delete(block);
    }
    tKeptBlocks.count = 0;
  }
};

}  // namespace

void* ZMQChannelMessage::operator new(size_t size) {
  KeptMessageBlocks& kept = tKeptBlocks;
  if (size != sizeof(ZMQChannelMessage) || kept.head == nullptr) return ::operator new(size);
  void* block = kept.head;
  kept.head = *static_cast<void**>(block);
  --kept.count;
  return block;
}

void ZMQChannelMessage::operator delete(void* block, size_t size) {
  KeptMessageBlocks& kept = tKeptBlocks;
  if (size != sizeof(ZMQChannelMessage) || kept.ended || kept.count >= kKeptMessageBlocks) {
    ::operator delete(block);
    return;
  }
  thread_local KeptMessageBlocksRelease release;  // made with the first kept block
  (void)release;
  *static_cast<void**>(block) = kept.head;
  kept.head = block;
  ++kept.count;
}

std::string ZMQChannelMessage::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << ": (" << LoggedText(GetTypeName(), kShownNameLength) << ") -> "
      << LoggedText(GetChannelName(), kShownNameLength) << " : " << deviceId_ << "\n\t"
      << HexDumpStart(payload_.data(), payload_.size());
  return out.str();
}

bool SplitEventHeader(const void* data, size_t size, std::string_view& typeName, std::string_view& channelName,
                      int32_t& deviceId) {
  const char* bytes = static_cast<const char*>(data);
  const char* end = bytes + size;
  const char* zero1 = size == 0 ? nullptr : static_cast<const char*>(memchr(bytes, 0, size));
  if (zero1 == nullptr) return false;
  const char* zero2 = static_cast<const char*>(memchr(zero1 + 1, 0, static_cast<size_t>(end - zero1 - 1)));
  if (zero2 == nullptr || end - (zero2 + 1) != 4) return false;
  typeName = std::string_view(bytes, static_cast<size_t>(zero1 - bytes));
  channelName = std::string_view(zero1 + 1, static_cast<size_t>(zero2 - zero1 - 1));
  const auto* id = reinterpret_cast<const uint8_t*>(zero2 + 1);
  deviceId =
      static_cast<int32_t>(static_cast<uint32_t>(id[0]) | (static_cast<uint32_t>(id[1]) << 8) |
                           (static_cast<uint32_t>(id[2]) << 16) | (static_cast<uint32_t>(id[3]) << 24));
  return true;
}

bool ZMQChannelMessage::SetHeader(const void* data, size_t size) {
  std::string_view type, channel;
  int32_t id = 0;
  if (!SplitEventHeader(data, size, type, channel, id)) return false;
  shared_.reset();
  typeName_.assign(type);
  channelName_.assign(channel);
  deviceId_ = id;
  return true;
}
