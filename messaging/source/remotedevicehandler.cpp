/*
 * Keeps at most one connected SocketServerClient per device serial. ConnectRemoteClient adds a
 * client to the map only after it has connected and passed the version check; the find methods
 * look it up, and the disconnect methods remove it. A mutex guards the map, not the clients:
 * callers get plain pointers that the map still owns, so a pointer is dead once its client is
 * disconnected or the handler is destroyed.
 */
#include "remotedevicehandler.h"

#include "logger.h"
#include "logstream.h"
#include "socketserverclient.h"
#include "zmqmessagecontext.h"

RemoteDeviceHandler::RemoteDeviceHandler() = default;

RemoteDeviceHandler::~RemoteDeviceHandler() { DisconnectAllRemoteClients(); }

SocketServerClient* RemoteDeviceHandler::ConnectRemoteClient(AMessageContext* context, const std::string& serial,
                                                             int32_t socketServerPort, uint32_t minimumApiLevel,
                                                             std::string& errorText) {
  errorText.clear();
  auto* zmqContext = dynamic_cast<ZMQMessageContext*>(context);
  ZQ_CHECK(zmqContext != nullptr);

  // Held through connecting and the version check, so two callers cannot both create a client for
  // one serial; other lookups wait meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = clients_.find(serial);
  if (found == clients_.end()) {
    auto client = std::make_unique<SocketServerClient>(zmqContext->GetZmqContext(), serial, socketServerPort);
    if (!client->Connect()) {
      errorText = "Remote client is not available";
      return nullptr;
    }
    // Returning here destroys the client and so its forwarding; errorText can be empty if the
    // exchange failed without a timeout.
    if (!client->CheckVersion(minimumApiLevel, errorText)) return nullptr;
    SocketServerClient* connected = client.get();
    clients_.emplace(serial, std::move(client));
    return connected;
  }
  // The minimum API level is not checked again for a client already there.
  if (found->second->GetSocketServerPort() == socketServerPort) {
    LOG_INFO("Remote client already connected");
    return found->second.get();
  }
  errorText = "Remote client already connected at port " + std::to_string(found->second->GetSocketServerPort());
  return nullptr;
}

bool RemoteDeviceHandler::DisconnectRemoteClient(const std::string& serial) {
  std::unique_ptr<SocketServerClient> client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = clients_.find(serial);
    if (found == clients_.end()) return false;
    client = std::move(found->second);
    clients_.erase(found);
  }
  // Removing the device's port pairings runs the bridge tool: not under the lock.
  client.reset();
  return true;
}

SocketServerClient* RemoteDeviceHandler::FindRemoteClient(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = clients_.find(serial);
  return found == clients_.end() ? nullptr : found->second.get();
}

SocketServerClient* RemoteDeviceHandler::FindRemoteClientBySerial(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compares the client's own serial, not the map key.
  for (auto& entry : clients_) {
    if (entry.second->GetSerial() == serial) return entry.second.get();
  }
  return nullptr;
}

void RemoteDeviceHandler::DisconnectAllRemoteClients() {
  std::unordered_map<std::string, std::unique_ptr<SocketServerClient>> clients;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Emptying the map under the lock lets the clients be destroyed without it.
    clients.swap(clients_);
  }
  for (auto& entry : clients) entry.second.reset();
}
