#pragma once

#include <cstdint>
#include <string>

// One endpoint of the messaging system. Text form: the type word, ':', the
// address and, for a logical endpoint, '?' and the query
// ("SOCKET:localhost:17975", "IPC:endpoint?logical").
class MessageAddress {
 public:
  enum Type : int32_t {
    NONE = 0,      // no address; the default
    LOOPBACK = 1,  // in-process endpoint
    SOCKET = 2,    // TCP: "host:port"
    IPC = 3,       // inter-process endpoint
  };

  MessageAddress() = default;
  // Validates nothing.
  MessageAddress(Type type, const std::string& address, const std::string& query);

  // Never fails: text that is not an address gives the empty address.
  static MessageAddress FromString(const std::string& text);
  std::string ToString() const;
  // The port of a concrete SOCKET address, else -1.
  int32_t GetPort() const;

  // A NONE address is empty whatever its strings hold.
  bool IsEmpty() const { return type == NONE; }

  bool operator==(const MessageAddress& other) const = default;

  std::string address;
  Type type = NONE;
  // Non-empty for a logical endpoint that the transport resolves first.
  std::string query;
};
