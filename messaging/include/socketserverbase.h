#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <zmq.hpp>

// What an endpoint of the remote-device socket protocol needs: the ZeroMQ
// context, one-frame send and receive with a time-out, and the protocol's
// big-endian fields.
class SocketServerBase {
 public:
  // The context is lent and must outlive the endpoint.
  explicit SocketServerBase(zmq::context_t* context) : context_(context) {}

  // One frame to or from the socket within timeoutMs milliseconds (the
  // largest values wait without limit). timedOut, when given, tells a
  // time-out from another failure. ZeroMQ errors other than a time-out or
  // a full queue raise zmq::error_t. Recv keeps the first frame of a longer
  // message and drops the rest (logged), so that it is never read as the
  // next message and a REQ socket can send again.
  static bool Send(zmq::socket_t& socket, zmq::message_t& message, int64_t timeoutMs, bool* timedOut = nullptr);
  static bool Recv(zmq::socket_t& socket, zmq::message_t& message, int64_t timeoutMs, bool* timedOut = nullptr);

  static uint16_t ReadU16(const uint8_t* data, size_t position);
  static uint32_t ReadU32(const uint8_t* data, size_t position);
  static void WriteU16(uint8_t* buffer, size_t position, uint16_t value);
  static void WriteU32(uint8_t* buffer, size_t position, uint32_t value);

  // "ZMQ_REQ" and so on; the decimal number for a kind ZeroMQ lacks.
  static std::string GetSocketTypeName(int kind);
  // The kind a socket of this kind talks to; -1 (logged) for an unknown kind.
  static int GetPeerSocketType(int kind);

 protected:
  zmq::context_t* context_;
};
