#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <zmq.hpp>

#include "amessagemanager.h"

// The ZeroMQ message manager: one ZeroMQ context for the process, made on
// the first GetContext, and one message context per address (type, address
// text and query), shared by every caller that asks for that address.
//
// Any thread may ask for contexts (mutex_ guards the map). Cleanup destroys
// every context, with their providers and every pipe they lent, and closes
// the ZeroMQ context: no thread may still hold a context or a pipe then. The
// destructor (at exit) destroys nothing but leaves contexts and the ZeroMQ
// context to the system, since other static objects may still hold pipes.
class ZMQMessageManager : public AMessageManager {
 public:
  // The process-wide instance.
  static ZMQMessageManager* Get();

  ZMQMessageManager() = default;
  ~ZMQMessageManager() override;

  void Cleanup() override;
  MessageAddress GetDefaultLocalAddress() override;
  MessageAddress GetServerAddress() override;
  MessageAddress GetDefaultServerAddress() override;
  MessageAddress GetNullAddress() override;
  AMessageContext* GetContext(const MessageAddress& address) override;
  AMessageContext* FindContext(const MessageAddress& address) override;

 private:
  using Key = std::tuple<int, std::string, std::string>;
  static Key MakeKey(const MessageAddress& address);

  std::mutex mutex_;  // contexts are asked for from the main and device threads
  std::unique_ptr<zmq::context_t> zmqContext_;
  std::map<Key, AMessageContext*> contexts_;  // owned
};
