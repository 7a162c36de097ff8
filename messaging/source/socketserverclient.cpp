/*
 * Talks to the server on a device through a request and reply socket, and manages the port pairs
 * between host and device. Connect forwards a local port to the server; the Command methods build
 * a request from a three or four letter word and further fields, pass it through Exchange and
 * check that the answer starts with ACK. Methods such as AdvertiseDAZ combine port requests, the
 * accessor's forwarding and commands. Each pair is recorded in two mirrored maps per direction.
 * The socket and the maps are used without a lock, so calls on one client must not overlap.
 */
#include "socketserverclient.h"

#include <cstring>

#include <google/protobuf/message_lite.h>

#include "logger.h"
#include "netutils.h"
#include "stringutils.h"

namespace {

const std::string kIdentity = "socket server";
constexpr uint8_t kProtocolVersion = 3;
// Used in place of the ordinary reply timeout for the answer to MEM and for both steps of MUM.
constexpr int64_t kSharedMemoryTimeoutMs = 15000;

const std::string kVersionSendTimedOut =
    "Was not able to send version check request.\n"
    "Be sure the device is connected properly and that the com.corvane.yw_server package is running.";
const std::string kVersionRecvTimedOut =
    "Did not receive a reply to the version check request.\n"
    "NOTE: this usually indicates a mismatch between a consumer vs. R&D device.\n"
    "If you have a consumer device, you need an official release of Velmara SDK to talk to it.\n"
    "Otherwise, be sure the device is connected properly and that the com.corvane.yw_server package is running.";

std::string FrameText(const zmq::message_t& frame) {
  return std::string(static_cast<const char*>(frame.data()), frame.size());
}

const uint8_t* FrameBytes(const zmq::message_t& frame) { return static_cast<const uint8_t*>(frame.data()); }

// word must have at least three characters; only the first three are compared, and a shorter frame
// is refused before any byte is read.
bool LedBy(const zmq::message_t& frame, const char* word) {
  return frame.size() >= 3 && std::memcmp(frame.data(), word, 3) == 0;
}

// An "ACK" of exactly the expected size.
bool IsAck(const zmq::message_t& frame, size_t size) { return frame.size() == size && LedBy(frame, "ACK"); }

void AppendU8(std::string& request, uint8_t value) { request.push_back(static_cast<char>(value)); }

void AppendU16(std::string& request, uint16_t value) {
  uint8_t bytes[2];
  SocketServerBase::WriteU16(bytes, 0, value);
  request.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

SocketServerClient::SocketServerClient(zmq::context_t* context, const std::string& serial, int32_t socketServerPort)
    : SocketServerBase(context), socketServerPort_(socketServerPort), serial_(serial) {
  accessor_ = std::make_unique<ZqdbAccessor>(serial);
  OpenSocket();
}

SocketServerClient::~SocketServerClient() {
  // Closed first, while the forwarding it runs over still exists.
  socket_.reset();
  // Removes the forwardings and reversals on the device, the connection's own included.
  accessor_.reset();
}

void SocketServerClient::OpenSocket() {
  // The old socket goes before its successor takes the same identity. The new one is kept in a
  // local variable until it is configured, so if a step throws, socket_ stays null and Exchange
  // returns false.
  socket_.reset();
  auto socket = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::req);
  // The identity must be set before connecting, since ZeroMQ applies it to later connections only.
  socket->set(zmq::sockopt::routing_id, kIdentity);
  // A request the device never took must not hold up closing the context.
  socket->set(zmq::sockopt::linger, 0);
  if (connectedLocalPort_ >= 0) socket->connect("tcp://localhost:" + std::to_string(connectedLocalPort_));
  socket_ = std::move(socket);
}

// ZeroMQ connects in the background, so true means that the forwarding exists, not that the server
// answers; CheckVersion finds that out.
bool SocketServerClient::Connect() {
  int32_t localPort = 0;
  if (!GetEphemeralPort(localPort)) return false;
  if (!accessor_->ForwardPort(localPort, socketServerPort_)) return false;
  // Remembered so that OpenSocket can reconnect to the same port after a failed exchange.
  connectedLocalPort_ = localPort;
  if (!socket_) {
    OpenSocket();
  } else {
    socket_->connect("tcp://localhost:" + std::to_string(localPort));
  }
  return true;
}

// Sends one request and waits for its one answer. Replacing the socket after a failure also means
// that a late answer to the old request cannot be read as the answer to the next one. If the send
// fails, recvTimedOut is left untouched, so callers set it beforehand.
bool SocketServerClient::Exchange(const std::string& request, int64_t sendTimeoutMs, int64_t recvTimeoutMs,
                                  zmq::message_t& answer, bool* sendTimedOut, bool* recvTimedOut) {
  if (!socket_) return false;
  zmq::message_t frame(request.data(), request.size());
  if (!Send(*socket_, frame, sendTimeoutMs, sendTimedOut) || !Recv(*socket_, answer, recvTimeoutMs, recvTimedOut)) {
    // A REQ socket waits for the answer to its last request for ever:
    // start again with a fresh socket on the same port and identity.
    OpenSocket();
    return false;
  }
  return true;
}

bool SocketServerClient::ExchangeExpectingAck(const std::string& request, int64_t sendTimeoutMs,
                                              int64_t recvTimeoutMs, const char* function) {
  zmq::message_t answer;
  if (!Exchange(request, sendTimeoutMs, recvTimeoutMs, answer)) return false;
  // An ACK with extra bytes is refused too, as the size must be exactly 3.
  if (!IsAck(answer, 3)) return HandleErrorsAndLog(answer);
  ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, function, "Got ACK from remote");
  return true;
}

bool SocketServerClient::CommandAdvertiseDAZ(uint16_t remotePort, const std::string& name) {
  // The name fills the rest of the frame without a terminator: port 8080 and name cam make 3 + 2 +
  // 3 = 8 bytes.
  std::string request = "DAZ";
  AppendU16(request, remotePort);
  request += name;
  zmq::message_t answer;
  const int64_t timeoutMs = replyTimeoutSeconds_ * 1000;
  if (!Exchange(request, timeoutMs, timeoutMs, answer)) return false;
  if (!IsAck(answer, 3)) return HandleErrorsAndLog(answer);
  LOG_VERBOSE("Got ACK %d from remote", remotePort);
  return true;
}

bool SocketServerClient::CommandConnectSharedMemory(uint16_t writeRemotePort, uint16_t readRemotePort,
                                                    const google::protobuf::MessageLite& configuration) {
  // Serialising a message that lacks a required field is refused by the library.
  if (!configuration.IsInitialized()) {
    LOG_ERROR("protoMessage '%s' is not initialized", configuration.GetTypeName().c_str());
    return false;
  }
  // The two ports take bytes 3 to 6, write port first; the serialised configuration starts at byte
  // 7.
  std::string request = "MEM";
  AppendU16(request, writeRemotePort);
  AppendU16(request, readRemotePort);
  request += configuration.SerializeAsString();
  return ExchangeExpectingAck(request, replyTimeoutSeconds_ * 1000, kSharedMemoryTimeoutMs, ZQ_FUNCTION);
}

bool SocketServerClient::CommandDisconnectSharedMemory(const std::string& name, uint8_t value) {
  std::string request = "MUM";
  // The name has no length field and runs to the end of the frame, so the fixed byte goes before
  // it.
  AppendU8(request, value);
  request += name;
  return ExchangeExpectingAck(request, kSharedMemoryTimeoutMs, kSharedMemoryTimeoutMs, ZQ_FUNCTION);
}

bool SocketServerClient::CommandGetPort(uint16_t& port) {
  zmq::message_t answer;
  const int64_t timeoutMs = replyTimeoutSeconds_ * 1000;
  if (!Exchange("GET", timeoutMs, timeoutMs, answer)) return false;
  // Three letters and a two-byte port make 5: ACK followed by 0x1F, 0x90 yields port 8080. On
  // failure port keeps its old value.
  if (!IsAck(answer, 5)) return HandleErrorsAndLog(answer);
  port = ReadU16(FrameBytes(answer), 3);
  LOG_VERBOSE("Got ACK %d from remote", port);
  return true;
}

bool SocketServerClient::CommandRunRemoteTest(uint8_t test, uint16_t firstArgument, uint16_t secondArgument) {
  // This word has four letters, so the test number is byte 4 and the request is 4 + 1 + 2 + 2 = 9
  // bytes.
  std::string request = "TEST";
  AppendU8(request, test);
  AppendU16(request, firstArgument);
  AppendU16(request, secondArgument);
  const int64_t timeoutMs = replyTimeoutSeconds_ * 1000;
  return ExchangeExpectingAck(request, timeoutMs, timeoutMs, ZQ_FUNCTION);
}

// Fills errorText for a timeout, a refusal, a short answer or an old device; another failure of
// the exchange leaves it empty.
bool SocketServerClient::CommandVersion(uint32_t minimumApiLevel, std::string& errorText) {
  errorText.clear();
  std::string request = "VER";
  AppendU8(request, kProtocolVersion);
  zmq::message_t answer;
  bool sendTimedOut = false;
  bool recvTimedOut = false;
  const int64_t timeoutMs = replyTimeoutSeconds_ * 1000;
  if (!Exchange(request, timeoutMs, timeoutMs, answer, &sendTimedOut, &recvTimedOut)) {
    if (sendTimedOut) {
      errorText = kVersionSendTimedOut;
    } else if (recvTimedOut) {
      errorText = kVersionRecvTimedOut;
    }
    return false;
  }
  if (!LedBy(answer, "ACK")) {
    // Cuts off the leading three letters, so NAKBad VER message arrives here as Bad VER message.
    HandleErrors(answer, errorText);
    // The device's word for a request it does not understand.
    if (errorText == "Bad VER message") {
      errorText = "The com.corvane.yw_server package on device is out-of-date.  Please install a newer version.";
    }
    return false;
  }
  // ACK and a four-byte level make 7. Longer answers pass, unlike those checked by IsAck.
  if (answer.size() < 7) {
    errorText =
        "Unexpectedly short reply to VER command.  Verify that Quenrow and the com.corvane.yw_server package match.";
    return false;
  }
  const uint32_t level = ReadU32(FrameBytes(answer), 3);
  if (level < minimumApiLevel) {
    errorText = "The device is running an older platform API level (" + std::to_string(level) + ") " +
                "than the minimum level (" + std::to_string(minimumApiLevel) + "). " +
                "Verify that you are using a Velmara SDK and Quenrow compatible with the device image.";
    return false;
  }
  LOG_VERBOSE("Got ACK from remote");
  return true;
}

bool SocketServerClient::CheckVersion(uint32_t minimumApiLevel, std::string& errorText) {
  if (!socket_) return false;
  return CommandVersion(minimumApiLevel, errorText);
}

// The device's text is shown escaped in the log; the caller gets it as sent.
bool SocketServerClient::HandleErrors(const zmq::message_t& reply, std::string& errorText) {
  const std::string text = FrameText(reply);
  if (text.size() >= 3) {
    errorText = text.substr(3);
    if (LedBy(reply, "NAK")) {
      LOG_ERROR("Got NAK from server: %s", LoggedText(errorText).c_str());
      return false;
    }
    if (LedBy(reply, "ERR")) {
      LOG_ERROR("Got ERR from server: %s", LoggedText(errorText).c_str());
      return false;
    }
    if (LedBy(reply, "ACK")) {
      LOG_ERROR("Got unexpected ACK from server: %s", LoggedText(errorText).c_str());
      // The caller gets this explanation; the surplus content itself goes only to the log line
      // above.
      errorText = "Unexpected content in ACK message: client and server may be different versions";
      return false;
    }
  }
  // Reached with an unknown word or fewer than three bytes: the whole reply replaces the cut text.
  errorText = text;
  LOG_ERROR("Got unknown reply from server: %s", LoggedText(text).c_str());
  return false;
}

bool SocketServerClient::HandleErrorsAndLog(const zmq::message_t& reply) {
  std::string errorText;
  HandleErrors(reply, errorText);
  if (!errorText.empty()) LOG_ERROR("%s", LoggedText(errorText).c_str());
  return false;
}

bool SocketServerClient::AdvertiseDAZ(int32_t localPort, const std::string& name) {
  uint16_t remotePort = 0;
  // Reversed before the device is told of the port, so the port already leads to the host when the
  // device uses it.
  if (CommandGetPort(remotePort) && accessor_->ReversePort(localPort, remotePort)) {
    reverseLocalToRemote_[localPort] = remotePort;
    reverseRemoteToLocal_[remotePort] = localPort;
    return CommandAdvertiseDAZ(remotePort, name);
  }
  LOG_ERROR("Failed to allocate port to device %s", name.c_str());
  return false;
}

// The read port is reversed, device to host, and the write port forwarded, host to device; both
// must stand before the command names them to the device. Mind the parameter order: local ports
// run read, write, but remote ports write, read, and a swap would compile unnoticed.
bool SocketServerClient::ConnectSharedMemory(const google::protobuf::MessageLite& configuration,
                                             int32_t& readLocalPort, int32_t& writeLocalPort,
                                             int32_t& writeRemotePort, int32_t& readRemotePort) {
  if (!GetEphemeralPort(readLocalPort) || !AllocateRemotePort(readRemotePort) ||
      !accessor_->ReversePort(readLocalPort, readRemotePort)) {
    LOG_ERROR("Failed to allocate read port to device");
    return false;
  }
  reverseLocalToRemote_[readLocalPort] = readRemotePort;
  reverseRemoteToLocal_[readRemotePort] = readLocalPort;

  if (!GetEphemeralPort(writeLocalPort) || !AllocateRemotePort(writeRemotePort) ||
      !accessor_->ForwardPort(writeLocalPort, writeRemotePort)) {
    LOG_ERROR("Failed to allocate write port to device");
    return false;
  }
  forwardLocalToRemote_[writeLocalPort] = writeRemotePort;
  forwardRemoteToLocal_[writeRemotePort] = writeLocalPort;

  // The casts lose nothing: both values came from a uint16_t in AllocateRemotePort.
  return CommandConnectSharedMemory(static_cast<uint16_t>(writeRemotePort), static_cast<uint16_t>(readRemotePort),
                                    configuration);
}

bool SocketServerClient::DisconnectSharedMemory(const std::string& name, uint8_t value, int32_t readLocalPort,
                                                int32_t writeLocalPort, int32_t writeRemotePort,
                                                int32_t readRemotePort) {
  // Each step runs only if the one before succeeded, so a refusal by the device leaves both port
  // pairs in place.
  return CommandDisconnectSharedMemory(name, value) &&
         PerformPortUnforwardReverse(Reverse, readLocalPort, readRemotePort) &&
         PerformPortUnforwardReverse(Forward, writeLocalPort, writeRemotePort);
}

bool SocketServerClient::RunRemoteTest(uint8_t test, uint16_t firstArgument, uint16_t secondArgument) {
  return CommandRunRemoteTest(test, firstArgument, secondArgument);
}

bool SocketServerClient::AllocateRemotePort(int32_t& remotePort) {
  uint16_t port = 0;
  if (!CommandGetPort(port)) {
    // Outside the 0 to 65535 a device can return, so it cannot be mistaken for a port.
    remotePort = -1;
    return false;
  }
  remotePort = port;
  return true;
}

bool SocketServerClient::PairRemotePort(int32_t hostRole, int32_t remotePort, int32_t& localPort) {
  if (!GetEphemeralPort(localPort)) return false;
  return PerformPortForwardReverse(hostRole, localPort, remotePort);
}

bool SocketServerClient::PairLocalPort(int32_t hostRole, int32_t localPort, int32_t& remotePort) {
  if (!AllocateRemotePort(remotePort)) return false;
  return PerformPortForwardReverse(hostRole, localPort, remotePort);
}

bool SocketServerClient::PairNewPorts(int32_t hostRole, int32_t& localPort, int32_t& remotePort) {
  if (!GetEphemeralPort(localPort)) return false;
  if (!AllocateRemotePort(remotePort)) return false;
  return PerformPortForwardReverse(hostRole, localPort, remotePort);
}

// Picks the map pair for a role, so the four methods using it share one check. On an unknown role
// the pointers keep the null given by the callers. function puts the calling method's name in the
// log.
bool SocketServerClient::MapsOf(int32_t hostRole, const char* function, PortMap*& localToRemote,
                                PortMap*& remoteToLocal) {
  switch (hostRole) {
    case Reverse:
      localToRemote = &reverseLocalToRemote_;
      remoteToLocal = &reverseRemoteToLocal_;
      return true;
    case Forward:
      localToRemote = &forwardLocalToRemote_;
      remoteToLocal = &forwardRemoteToLocal_;
      return true;
    default:
      ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "unexpected hostRole %d", hostRole);
      return false;
  }
}

bool SocketServerClient::PerformPortForwardReverse(int32_t hostRole, int32_t localPort, int32_t remotePort) {
  PortMap* localToRemote = nullptr;
  PortMap* remoteToLocal = nullptr;
  if (!MapsOf(hostRole, ZQ_FUNCTION, localToRemote, remoteToLocal)) return false;
  // The maps change only after the accessor has succeeded. Reversing local 40001 with remote 7000
  // then records 40001 to 7000 in one map and 7000 to 40001 in the other.
  const bool paired = hostRole == Reverse ? accessor_->ReversePort(localPort, remotePort)
                                          : accessor_->ForwardPort(localPort, remotePort);
  if (!paired) return false;
  (*localToRemote)[localPort] = remotePort;
  (*remoteToLocal)[remotePort] = localPort;
  return true;
}

bool SocketServerClient::PerformPortUnforwardReverse(int32_t hostRole, int32_t localPort, int32_t remotePort) {
  PortMap* localToRemote = nullptr;
  PortMap* remoteToLocal = nullptr;
  if (!MapsOf(hostRole, ZQ_FUNCTION, localToRemote, remoteToLocal)) return false;
  const bool removed = hostRole == Reverse ? accessor_->UnreversePort(localPort, remotePort)
                                           : accessor_->UnforwardPort(localPort, remotePort);
  // On failure the entries stay, so the find methods still report the pair.
  if (!removed) return false;
  localToRemote->erase(localPort);
  remoteToLocal->erase(remotePort);
  return true;
}

bool SocketServerClient::FindPairedRemotePort(int32_t hostRole, int32_t localPort, int32_t& remotePort) {
  // Set first, so an unknown role and an unpaired port both leave -1.
  remotePort = -1;
  PortMap* localToRemote = nullptr;
  PortMap* remoteToLocal = nullptr;
  if (!MapsOf(hostRole, ZQ_FUNCTION, localToRemote, remoteToLocal)) return false;
  auto found = localToRemote->find(localPort);
  if (found == localToRemote->end()) return false;
  remotePort = found->second;
  return true;
}

// The mirror of FindPairedRemotePort: the second map saves searching the first by value.
bool SocketServerClient::FindPairedLocalPort(int32_t hostRole, int32_t remotePort, int32_t& localPort) {
  localPort = -1;
  PortMap* localToRemote = nullptr;
  PortMap* remoteToLocal = nullptr;
  if (!MapsOf(hostRole, ZQ_FUNCTION, localToRemote, remoteToLocal)) return false;
  auto found = remoteToLocal->find(remotePort);
  if (found == remoteToLocal->end()) return false;
  localPort = found->second;
  return true;
}
