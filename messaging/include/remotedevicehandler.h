#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class AMessageContext;
class SocketServerClient;

// The connections of one message context to physical devices: at most one
// socket-server client per device serial, connected and version-checked
// before it is handed out. Clients stay the handler's; a pointer handed out
// is valid until its serial is disconnected or the handler goes.
class RemoteDeviceHandler {
 public:
  RemoteDeviceHandler();
  virtual ~RemoteDeviceHandler();
  RemoteDeviceHandler(const RemoteDeviceHandler&) = delete;
  RemoteDeviceHandler& operator=(const RemoteDeviceHandler&) = delete;

  // The client for the serial, made and checked on first demand. The
  // context must be a ZeroMQ message context. Null with errorText on failure;
  // ZeroMQ errors raise zmq::error_t.
  SocketServerClient* ConnectRemoteClient(AMessageContext* context, const std::string& serial,
                                          int32_t socketServerPort, uint32_t minimumApiLevel, std::string& errorText);
  bool DisconnectRemoteClient(const std::string& serial);
  SocketServerClient* FindRemoteClient(const std::string& serial);
  // The first client whose own serial is the text.
  SocketServerClient* FindRemoteClientBySerial(const std::string& serial);
  void DisconnectAllRemoteClients();

 private:
  // The pipe provider's clean-up may run on another thread than the one
  // that connects; the lock keeps the map whole.
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<SocketServerClient>> clients_;  // guarded by mutex_
};
