#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <zmq.hpp>

#include "amessagemanager.h"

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
