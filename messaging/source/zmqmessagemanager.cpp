#include "zmqmessagemanager.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "logger.h"
#include "process.h"
#include "serverregistry.h"
#include "zmqmessagecontext.h"

namespace {
constexpr int64_t kRegistryTimeoutMs = 5000;
}

ZMQMessageManager* ZMQMessageManager::Get() {
  static ZMQMessageManager manager;
  return &manager;
}

ZMQMessageManager::~ZMQMessageManager() {
  // The contexts and the ZeroMQ context are left to the system: at exit
  // other static objects may still hold pipes, and closing a ZeroMQ context
  // waits for every socket of it to close. Kept per manager, whichever
  // manager goes first.
  static std::mutex leftMutex;
  static auto* leftAtExit = new std::vector<AMessageContext*>();
  static auto* zmqLeftAtExit = new std::vector<zmq::context_t*>();
  std::lock_guard<std::mutex> left(leftMutex);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : contexts_) leftAtExit->push_back(entry.second);
  contexts_.clear();
  if (zmqContext_) zmqLeftAtExit->push_back(zmqContext_.release());
}

ZMQMessageManager::Key ZMQMessageManager::MakeKey(const MessageAddress& address) {
  return Key(static_cast<int>(address.type), address.address, address.query);
}

MessageAddress ZMQMessageManager::GetDefaultLocalAddress() {
  return MessageAddress(MessageAddress::LOOPBACK, "default", "");
}

MessageAddress ZMQMessageManager::GetDefaultServerAddress() {
  return MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(ServerRegistry::kDefaultServerPort), "");
}

MessageAddress ZMQMessageManager::GetNullAddress() { return MessageAddress(); }

MessageAddress ZMQMessageManager::GetServerAddress() {
  // ZQ_DAZ_ADDRESS (an address, or a port on this machine) comes first.
  MessageAddress user = ServerRegistry::GetUserServerAddress();
  if (user.type != MessageAddress::NONE) return user;
  std::vector<ServerDescriptor> servers;
  if (ServerRegistry::Get().GetServers(servers, kRegistryTimeoutMs)) {
    // Entries of servers killed without cleaning up stay listed; they are
    // neither the one to talk to nor a reason to doubt which one it is.
    servers.erase(std::remove_if(servers.begin(), servers.end(),
                                 [](const ServerDescriptor& server) { return !Process(server.pid).IsRunning(); }),
                  servers.end());
    if (servers.size() == 1) return servers.front().address;
    if (servers.size() > 1) LOG_WARNING("More than one DAZ is running: set ZQ_DAZ_ADDRESS to select one");
  }
  return GetDefaultServerAddress();
}

AMessageContext* ZMQMessageManager::FindContext(const MessageAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = contexts_.find(MakeKey(address));
  return it == contexts_.end() ? nullptr : it->second;
}

AMessageContext* ZMQMessageManager::GetContext(const MessageAddress& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = contexts_.find(MakeKey(address));
  if (it != contexts_.end()) return it->second;
  if (!zmqContext_) {
    zmqContext_ = std::make_unique<zmq::context_t>();
    zmqContext_->set(zmq::ctxopt::io_threads, 1);
    zmqContext_->set(zmq::ctxopt::max_sockets, 1023);
  }
  auto* context = new ZMQMessageContext(address, zmqContext_.get());
  contexts_[MakeKey(address)] = context;
  return context;
}

void ZMQMessageManager::Cleanup() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : contexts_) delete entry.second;
  contexts_.clear();
  if (zmqContext_) {
    zmqContext_->close();
    zmqContext_.reset();
  }
}
