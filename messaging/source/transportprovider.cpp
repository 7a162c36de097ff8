/*
 * Turns a base address and a channel name into the concrete address a socket binds or connects to.
 * The loopback provider joins strings, while the socket provider remembers a port per name, so
 * repeated lookups agree until a renewal is asked for. ParseHostPort splits the text a socket
 * provider is built from.
 */
#include "transportprovider.h"

#include <cstdlib>

#include "logger.h"
#include "netutils.h"
#include "serverregistry.h"
#include "stringutils.h"

ZMQLoopbackAddressProvider::ZMQLoopbackAddressProvider(const std::string& address)
    : prefix_(address.empty() ? "_" : address) {}

// With prefix "default", the name "events" gives "default.events" and an empty name gives
// "default".
MessageAddress ZMQLoopbackAddressProvider::GetAddress(const std::string& name, bool /*renew*/) {
  return MessageAddress(MessageAddress::LOOPBACK, name.empty() ? prefix_ : prefix_ + "." + name, "");
}

ZMQSocketAddressProvider::ZMQSocketAddressProvider(const std::string& host, int port)
    : hostPrefix_(host.empty() ? std::string("localhost:") : host + ":"), defaultPort_(port) {
  ports_[""] = defaultPort_;
}

MessageAddress ZMQSocketAddressProvider::GetAddress(const std::string& name, bool renew) {
  auto it = ports_.find(name);
  int port;
  if (renew || it == ports_.end()) {
    int32_t fresh = 0;
    // On failure the port remembered so far stays in place.
    if (!GetEphemeralPort(fresh)) return MessageAddress();
    ports_[name] = fresh;
    port = fresh;
  } else {
    port = it->second;
  }
  return MessageAddress(MessageAddress::SOCKET, hostPrefix_ + std::to_string(port), "");
}

// Fresh means that building the provider again would lose no remembered port.
bool ZMQSocketAddressProvider::IsFresh() const {
  if (ports_.size() != 1) return false;
  auto base = ports_.find("");
  return base != ports_.end() && base->second == defaultPort_;
}

bool ParseHostPort(const std::string& text, std::string& host, int& port) {
  host = text;
  port = 0;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    port = ServerRegistry::kDefaultServerPort;
  } else {
    // atoi-style: leading digits only; anything that is not a usable TCP
    // port is refused rather than truncated.
    long value = strtol(text.c_str() + colon + 1, nullptr, 10);
    // For "host:70000" the result is false, with host still holding the whole text and port 0.
    if (value <= 0 || value > 65535) {
      LOG_ERROR("Invalid port in %s", LoggedText(text).c_str());
      return false;
    }
    port = static_cast<int>(value);
    host = text.substr(0, colon);
  }
  if (host.empty()) host = "localhost";
  return true;
}
