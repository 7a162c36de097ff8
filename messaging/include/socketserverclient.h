#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <zmq.hpp>

#include "socketserverbase.h"
#include "zqdbaccessor.h"

namespace google::protobuf {
class MessageLite;
}

// The desktop's client of the socket server on one physical device. The
// server is reached through a TCP port that the device-bridge tool forwards;
// each exchange is one request frame and one answer frame ("ACK", "NAK" or
// "ERR") on a REQ socket. Ports paired for the device (forwarded: desktop to
// device; reversed: device to desktop) are kept in both directions.
//
// Used by one thread at a time (no lock); the accessor guards its own port
// records.
class SocketServerClient : public SocketServerBase {
 public:
  // Which way a pair of ports leads.
  enum HostRole : int32_t {
    Reverse = 0,  // the device connects to its port and arrives at a desktop port
    Forward = 1,  // the desktop connects to its port and arrives at a device port
  };

  // ZeroMQ failures raise zmq::error_t.
  SocketServerClient(zmq::context_t* context, const std::string& serial, int32_t socketServerPort);
  // Closes the socket, then removes every pairing still recorded on the device.
  ~SocketServerClient();
  SocketServerClient(const SocketServerClient&) = delete;
  SocketServerClient& operator=(const SocketServerClient&) = delete;

  // Forwards a free local port to the device's server and connects to it.
  bool Connect();
  bool CheckVersion(uint32_t minimumApiLevel, std::string& errorText);
  // Makes the local port (the server's) reachable from the device and
  // tells the device about it under the name.
  bool AdvertiseDAZ(int32_t localPort, const std::string& name);
  bool ConnectSharedMemory(const google::protobuf::MessageLite& configuration, int32_t& readLocalPort,
                           int32_t& writeLocalPort, int32_t& writeRemotePort, int32_t& readRemotePort);
  bool DisconnectSharedMemory(const std::string& name, uint8_t value, int32_t readLocalPort, int32_t writeLocalPort,
                              int32_t writeRemotePort, int32_t readRemotePort);
  bool RunRemoteTest(uint8_t test, uint16_t firstArgument, uint16_t secondArgument);
  // A port that the device allocates; -1 on failure.
  bool AllocateRemotePort(int32_t& remotePort);

  // Pair a given remote port with a new local one, a given local port with
  // a new remote one, or two new ones.
  bool PairRemotePort(int32_t hostRole, int32_t remotePort, int32_t& localPort);
  bool PairLocalPort(int32_t hostRole, int32_t localPort, int32_t& remotePort);
  bool PairNewPorts(int32_t hostRole, int32_t& localPort, int32_t& remotePort);
  bool PerformPortForwardReverse(int32_t hostRole, int32_t localPort, int32_t remotePort);
  bool PerformPortUnforwardReverse(int32_t hostRole, int32_t localPort, int32_t remotePort);
  // -1 through the out argument when there is no such pair.
  bool FindPairedLocalPort(int32_t hostRole, int32_t remotePort, int32_t& localPort);
  bool FindPairedRemotePort(int32_t hostRole, int32_t localPort, int32_t& remotePort);

  // The exchanges.
  bool CommandAdvertiseDAZ(uint16_t remotePort, const std::string& name);
  bool CommandConnectSharedMemory(uint16_t writeRemotePort, uint16_t readRemotePort,
                                  const google::protobuf::MessageLite& configuration);
  bool CommandDisconnectSharedMemory(const std::string& name, uint8_t value);
  bool CommandGetPort(uint16_t& port);
  bool CommandRunRemoteTest(uint8_t test, uint16_t firstArgument, uint16_t secondArgument);
  bool CommandVersion(uint32_t minimumApiLevel, std::string& errorText);

  // Explain an answer that is not the expected acknowledgement; always false.
  bool HandleErrors(const zmq::message_t& reply, std::string& errorText);
  bool HandleErrorsAndLog(const zmq::message_t& reply);

  int32_t GetSocketServerPort() const { return socketServerPort_; }
  const std::string& GetSerial() const { return serial_; }

 private:
  using PortMap = std::unordered_map<int32_t, int32_t>;

  // Makes the REQ socket and connects it when a local port is known.
  void OpenSocket();
  // Sends the request and receives the answer. After a failed send or
  // receive the socket is replaced, so that a late answer is never taken
  // for the next request's and the next request can go out at all.
  bool Exchange(const std::string& request, int64_t sendTimeoutMs, int64_t recvTimeoutMs, zmq::message_t& answer,
                bool* sendTimedOut = nullptr, bool* recvTimedOut = nullptr);
  // One exchange expecting a bare "ACK" (size 3).
  bool ExchangeExpectingAck(const std::string& request, int64_t sendTimeoutMs, int64_t recvTimeoutMs,
                            const char* function);
  // The maps of a direction; false (logged under function) for another role.
  bool MapsOf(int32_t hostRole, const char* function, PortMap*& localToRemote, PortMap*& remoteToLocal);

  int32_t socketServerPort_;
  std::unique_ptr<zmq::socket_t> socket_;
  std::unique_ptr<ZqdbAccessor> accessor_;
  int64_t replyTimeoutSeconds_ = 5;
  PortMap forwardLocalToRemote_;
  PortMap reverseLocalToRemote_;
  PortMap forwardRemoteToLocal_;
  PortMap reverseRemoteToLocal_;
  std::string serial_;
  // The local port forwarded to the device's server; -1 before Connect.
  int32_t connectedLocalPort_ = -1;
};
