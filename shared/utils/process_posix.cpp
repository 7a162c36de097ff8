#include <unistd.h>

#include "process.h"

uint32_t GetCurrentPid() { return static_cast<uint32_t>(getpid()); }
