#pragma once

// What the process-level benchmarks read of the programs they measure: the
// endpoint a server's address names, and a process's CPU time.
#include <cstdint>
#include <string>

// "SOCKET:localhost:40123" -> "tcp://127.0.0.1:40123"; empty when it is no socket address.
std::string SocketEndpoint(const std::string& addressText);

// CPU time of a process in seconds, summed over its threads from the
// scheduler's nanosecond count (utime and stime in /proc/PID/stat count in
// 10 ms steps, too coarse for an idle window); negative when it cannot be
// read.
double ProcessCpuSeconds(uint32_t pid);
