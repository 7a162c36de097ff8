#pragma once

#include <cstdint>
#include <string>
#include <vector>

// minidaz keys [device] [--release-ms MS] [--timeout MS] [--status]: forwards
// the keys typed on the terminal to a peripheral device as key input; with
// --status the status view runs above them.
int RunKeys(const std::vector<std::string>& arguments, int64_t releaseMs, int64_t timeoutMs, bool status);
