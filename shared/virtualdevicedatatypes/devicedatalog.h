#pragma once

#include "logger.h"

// Messages found by helper functions carry the name of the public function
// they work for (ZQ_LOG_FROM when the level is tested); user-facing and
// emitted whatever the level.
#define DD_REPORT_FROM(function, level, ...) LogPrintf(true, "", __FILE__, __LINE__, (function), (level), __VA_ARGS__)
