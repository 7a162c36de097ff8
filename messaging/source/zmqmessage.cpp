#include "zmqmessage.h"

#include <sstream>

#include "netutils.h"

std::string ZMQMessage::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << ": (" << typeName_ << ")\n\t"
      << HexDump(static_cast<const uint8_t*>(payload_.data()), payload_.size());
  return out.str();
}

std::string ZMQChannelMessage::ToString() const {
  std::ostringstream out;
  out << static_cast<const void*>(this) << ": (" << typeName_ << ") -> " << channelName_ << " : " << deviceId_
      << "\n\t" << HexDump(static_cast<const uint8_t*>(payload_.data()), payload_.size());
  return out.str();
}
