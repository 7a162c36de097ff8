/*
 * Finds a free TCP port by binding a temporary loopback socket and reading back its address, and
 * formats byte blocks as text for logs, where HexDumpStart limits the length and HexDump does the
 * formatting.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fdutils_posix.h"
#include "logger.h"
#include "netutils.h"
#include "osutils.h"

bool GetEphemeralPort(int32_t& port) {
  port = 0;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid()) {
    // Saved first, because the calls that build the log line may change errno.
    int error = errno;
    LOG_ERROR("%s failed to allocate ephemeral port: %s", GetExecutableName().c_str(),
              GetErrorString(error).c_str());
    return false;
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system picks a free one
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    LOG_ERROR("bind() error : %d", error);
    return false;
  }

  // bind was given port 0, so only getsockname tells which number was chosen; it arrives in
  // network byte order.
  socklen_t length = sizeof(address);
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    LOG_ERROR("getsockname() error : %s", GetErrorString(error).c_str());
    return false;
  }
  port = ntohs(address.sin_port);
  return true;
}

std::string HexDump(const void* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  std::string text;
  // Three characters per byte for hex, one for text, two for the line break and tab: 3 bytes need
  // 14.
  text.reserve(length * 4 + 2);
  for (size_t i = 0; i < length; ++i) {
    text += ' ';
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  text += "\n\t";
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = data[i];
    text += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
  }
  return text;
}

std::string HexDumpStart(const void* bytes, size_t length) {
  const size_t shown = length < kLoggedDumpBytes ? length : kLoggedDumpBytes;
  std::string text = HexDump(bytes, shown);
  if (shown < length) text += "...(" + std::to_string(length) + " bytes)";
  return text;
}
