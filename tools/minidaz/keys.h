#pragma once

#include <cstdint>
#include <string>
#include <vector>

// minidaz keys [device] [--release-ms MS] [--timeout MS] [--status]
// [--while-pid PID ...]: forwards the keys typed on the terminal to a
// peripheral device as key input; with --status the status view runs above
// them. With process ids it ends, EXIT_PROCESS_ENDED, as soon as one of
// those processes ends. Stopped by a signal it answers 128 + the signal's
// number.
int RunKeys(const std::vector<std::string>& arguments, int64_t releaseMs, int64_t timeoutMs, bool status,
            const std::vector<int64_t>& whilePids);
