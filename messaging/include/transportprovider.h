#pragma once

#include <string>
#include <unordered_map>

#include "messageaddress.h"

// Turns logical endpoint names under one base address into concrete
// addresses.
class TransportProvider {
 public:
  virtual ~TransportProvider() = default;
  // renew asks for a fresh concrete address (after a failed bind).
  virtual MessageAddress GetAddress(const std::string& name, bool renew) = 0;
  // True while a provider made afresh for the same base address would
  // answer the same: it has given out no address of its own choosing.
  virtual bool IsFresh() const = 0;
};

// In-process endpoints: "<prefix>.<name>".
class ZMQLoopbackAddressProvider : public TransportProvider {
 public:
  explicit ZMQLoopbackAddressProvider(const std::string& address);
  MessageAddress GetAddress(const std::string& name, bool renew) override;
  bool IsFresh() const override { return true; }

 private:
  std::string prefix_;
};

// TCP endpoints: one free local port per logical name, kept until renewed.
class ZMQSocketAddressProvider : public TransportProvider {
 public:
  ZMQSocketAddressProvider(const std::string& host, int port);
  MessageAddress GetAddress(const std::string& name, bool renew) override;
  // No port chosen for a name, nor the base port renewed.
  bool IsFresh() const override;

 private:
  std::string hostPrefix_;
  int defaultPort_;
  std::unordered_map<std::string, int> ports_;
};

// Splits "host:port" (port 17975 when there is no colon; host "localhost"
// when empty). False, with a log, for a port outside 1-65535.
bool ParseHostPort(const std::string& text, std::string& host, int& port);
