#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Asks the system for a TCP port on 127.0.0.1 that is free right now. The
// port is not held: another program may take it before the caller binds it.
// On failure the port is 0, one error is logged and the result is false.
bool GetEphemeralPort(int32_t& port);

// " 61 62 63\n\tabc": the bytes in hex, then the bytes as characters with
// anything unprintable shown as '.'.
std::string HexDump(const void* bytes, size_t length);
