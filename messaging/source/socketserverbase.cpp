/*
 * Provides timed frame transfer over ZeroMQ, big-endian number access and a table of socket kinds.
 * Send and Recv first poll the socket, so a timeout is known before any data moves, and then make
 * the transfer. timedOut is set only when the poll runs out of time; other failures leave it
 * false.
 */
#include "socketserverbase.h"

#include <climits>

#include "logger.h"

namespace {

struct SocketKind {
  const char* name;
  // Index of the matching kind in the same table: ZMQ_REQ, at 3, holds 4, and ZMQ_REP, at 4, holds
  // 3.
  int peer;
};

// Indexed by ZeroMQ's socket kind numbers.
const SocketKind kSocketKinds[] = {
    {"ZMQ_PAIR", 0}, {"ZMQ_PUB", 2},    {"ZMQ_SUB", 1},   {"ZMQ_REQ", 4},   {"ZMQ_REP", 3},    {"ZMQ_DEALER", 6},
    {"ZMQ_ROUTER", 5}, {"ZMQ_PULL", 8}, {"ZMQ_PUSH", 7}, {"ZMQ_XPUB", 10}, {"ZMQ_XSUB", 9}, {"ZMQ_STREAM", 11},
};

// Guards the table index at both ends: with 12 entries, -1 and 12 are refused.
bool IsKnownKind(int kind) { return kind >= 0 && kind < static_cast<int>(std::size(kSocketKinds)); }

// zmq_poll takes an int: longer waits than it can hold wait without limit.
long PollTimeout(int64_t timeoutMs) {
  // Zero checks once without waiting; passed on as it is, -1 would make zmq_poll wait without
  // limit.
  if (timeoutMs < 0) return 0;
  if (timeoutMs > INT_MAX) return -1;
  return static_cast<long>(timeoutMs);
}

// 1: ready; 0: not ready in time; -1: the poll failed (logged under function).
int PollFor(zmq::socket_t& socket, short events, int64_t timeoutMs, const char* function) {
  zmq::pollitem_t item{socket.handle(), 0, events, 0};
  int ready = zmq_poll(&item, 1, PollTimeout(timeoutMs));
  if (ready < 0) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, function, "Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
    return -1;
  }
  return (item.revents & events) != 0 ? 1 : 0;
}

}  // namespace

bool SocketServerBase::Send(zmq::socket_t& socket, zmq::message_t& message, int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  int ready = PollFor(socket, ZMQ_POLLOUT, timeoutMs, "SocketServerBase::Send");
  if (ready < 0) return false;
  if (ready == 0) {
    if (timedOut != nullptr) *timedOut = true;
    return false;
  }
  // After a successful send the socket owns the content and message is left empty.
  return socket.send(message, zmq::send_flags::none).has_value();
}

bool SocketServerBase::Recv(zmq::socket_t& socket, zmq::message_t& message, int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  int ready = PollFor(socket, ZMQ_POLLIN, timeoutMs, "SocketServerBase::Recv");
  if (ready < 0) return false;
  if (ready == 0) {
    if (timedOut != nullptr) *timedOut = true;
    return false;
  }
  if (!socket.recv(message, zmq::recv_flags::none).has_value()) return false;
  if (message.more()) {
    // The rest of a message arrives with its first frame.
    zmq::message_t surplus;
    // A message of three frames leaves the first in message and drops two; left unread, they would
    // be taken for the start of the next message.
    size_t dropped = 0;
    do {
      if (!socket.recv(surplus, zmq::recv_flags::none)) break;
      ++dropped;
    } while (surplus.more());
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "SocketServerBase::Recv",
                "Dropped %zu unexpected frames after a message", dropped);
  }
  return true;
}

uint16_t SocketServerBase::ReadU16(const uint8_t* data, size_t position) {
  // The high byte comes first: 0x1F, 0x90 gives 31 * 256 + 144 = 8080. The caller must make sure
  // that position + 1 lies within the data.
  return static_cast<uint16_t>(data[position] * 256 + data[position + 1]);
}

uint32_t SocketServerBase::ReadU32(const uint8_t* data, size_t position) {
  // Widened before shifting, because a byte of 128 or more moved up 24 bits does not fit a signed
  // int.
  return (static_cast<uint32_t>(data[position]) << 24) | (static_cast<uint32_t>(data[position + 1]) << 16) |
         (static_cast<uint32_t>(data[position + 2]) << 8) | static_cast<uint32_t>(data[position + 3]);
}

void SocketServerBase::WriteU16(uint8_t* buffer, size_t position, uint16_t value) {
  buffer[position] = static_cast<uint8_t>(value >> 8);
  buffer[position + 1] = static_cast<uint8_t>(value);
}

void SocketServerBase::WriteU32(uint8_t* buffer, size_t position, uint32_t value) {
  buffer[position] = static_cast<uint8_t>(value >> 24);
  buffer[position + 1] = static_cast<uint8_t>(value >> 16);
  buffer[position + 2] = static_cast<uint8_t>(value >> 8);
  buffer[position + 3] = static_cast<uint8_t>(value);
}

std::string SocketServerBase::GetSocketTypeName(int kind) {
  if (IsKnownKind(kind)) return kSocketKinds[kind].name;
  // An unlisted kind such as 42 comes back as the text 42.
  return std::to_string(kind);
}

int SocketServerBase::GetPeerSocketType(int kind) {
  if (IsKnownKind(kind)) return kSocketKinds[kind].peer;
  LOG_ERROR("Socket kind %d has no peer kind", kind);
  return -1;
}
