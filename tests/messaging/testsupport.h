/*
 * Gives tests an address on an ephemeral localhost port and turns a message frame into a string.
 */
#pragma once

#include <string>

#include <zmq.hpp>

#include "messageaddress.h"
#include "netutils.h"
#include "waitfor.h"

// A socket address on a free local port.
inline MessageAddress FreeSocketAddress(int32_t* portOut = nullptr) {
  int32_t port = 0;
  GetEphemeralPort(port);
  if (portOut != nullptr) *portOut = port;
  return MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port), "");
}

// Built from pointer and size, so zero bytes survive.
inline std::string FrameText(const zmq::message_t& frame) {
  return std::string(static_cast<const char*>(frame.data()), frame.size());
}
