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

// How many bytes of a block a log line shows: frames and payloads come from
// peers and may be of any size, and each one can be logged.
constexpr size_t kLoggedDumpBytes = 256;

// HexDump of the block's first kLoggedDumpBytes; a longer block is followed
// by "...(N bytes)" with its whole length. Reads only the bytes it shows.
std::string HexDumpStart(const void* bytes, size_t length);
