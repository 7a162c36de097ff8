#pragma once

#include <cstdint>
#include <string>
#include <vector>

// minidaz servers [--timeout MS]: the servers of this user's server registry, one a line
// (name, request address, process id, and whether that process runs), as
// the devices find them. Exit 0 when one of them runs, 3 when none does.
int RunServers(const std::vector<std::string>& arguments, int64_t timeoutMs);
