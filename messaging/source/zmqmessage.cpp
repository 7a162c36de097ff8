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
      << HexDump(static_cast<const uint8_t*>(payload_.data()), payload_.size());
  return out.str();
}

std::string ZMQChannelMessage::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << ": (" << LoggedText(typeName_, kShownNameLength) << ") -> "
      << LoggedText(channelName_, kShownNameLength) << " : " << deviceId_ << "\n\t"
      << HexDump(static_cast<const uint8_t*>(payload_.data()), payload_.size());
  return out.str();
}

bool ZMQChannelMessage::SetHeader(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  const char* end = bytes + size;
  const char* zero1 = size == 0 ? nullptr : static_cast<const char*>(memchr(bytes, 0, size));
  if (zero1 == nullptr) return false;
  const char* zero2 = static_cast<const char*>(memchr(zero1 + 1, 0, static_cast<size_t>(end - zero1 - 1)));
  if (zero2 == nullptr || end - (zero2 + 1) != 4) return false;
  typeName_.assign(bytes, zero1);
  channelName_.assign(zero1 + 1, zero2);
  const auto* id = reinterpret_cast<const uint8_t*>(zero2 + 1);
  deviceId_ =
      static_cast<int32_t>(static_cast<uint32_t>(id[0]) | (static_cast<uint32_t>(id[1]) << 8) |
                           (static_cast<uint32_t>(id[2]) << 16) | (static_cast<uint32_t>(id[3]) << 24));
  return true;
}
