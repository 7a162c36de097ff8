/*
 * Converts messaging endpoints between their text form and their parts, and picks the port out of
 * a socket address. Parsing splits at the first ':' and then at the first '?' after it, and
 * ToString joins the parts the same way. The address itself is not checked until GetPort reads the
 * number after its last ':'.
 */
#include "messageaddress.h"

#include <cctype>
#include <cstdint>

#include "logger.h"
#include "stringutils.h"

MessageAddress::MessageAddress(Type type, const std::string& address, const std::string& query)
    : address(address), type(type), query(query) {}

MessageAddress MessageAddress::FromString(const std::string& text) {
  // The first colon ends the type word; later ones belong to the address, so
  // "SOCKET:localhost:17975" keeps "localhost:17975".
  size_t colon = text.find(':');
  if (colon == std::string::npos) return MessageAddress();

  std::string word = text.substr(0, colon);
  Type parsed;
  if (word == "NONE") {
    parsed = NONE;
  } else if (word == "LOOPBACK") {
    parsed = LOOPBACK;
  } else if (word == "SOCKET") {
    parsed = SOCKET;
  } else if (word == "IPC") {
    parsed = IPC;
  } else {
    // Addresses come in server and device replies.
    LOG_ERROR("Invalid MessageAddress: %s", LoggedText(text).c_str());
    return MessageAddress();
  }

  size_t mark = text.find('?', colon);
  if (mark == std::string::npos) return MessageAddress(parsed, text.substr(colon + 1), "");
  // "IPC:endpoint?logical" gives address "endpoint" and query "logical"; a further '?' stays in
  // the query.
  return MessageAddress(parsed, text.substr(colon + 1, mark - colon - 1), text.substr(mark + 1));
}

std::string MessageAddress::ToString() const {
  std::string text;
  switch (type) {
    case NONE: text = "NONE"; break;
    case LOOPBACK: text = "LOOPBACK"; break;
    case SOCKET: text = "SOCKET"; break;
    case IPC: text = "IPC"; break;
    // An unknown type is written as its number, which FromString does not read back.
    default: text = std::to_string(static_cast<int32_t>(type)); break;
  }
  text += ':';
  text += address;
  // An empty query writes no '?', so "IPC:x?" comes back as "IPC:x".
  if (!query.empty()) {
    text += '?';
    text += query;
  }
  return text;
}

int32_t MessageAddress::GetPort() const {
  if (type != SOCKET || !query.empty()) return -1;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;

  // atoi rules (leading blanks, a sign, digits up to the first other
  // character, none gives 0), but a number outside 32 bits is no port.
  const char* p = address.c_str() + colon + 1;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    // Checked at each digit so value cannot overflow. The limit is one above INT32_MAX to let
    // -2147483648 through; a positive 2147483648 is refused after the loop.
    if (value > int64_t{INT32_MAX} + 1) return -1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return -1;
  return static_cast<int32_t>(value);
}
