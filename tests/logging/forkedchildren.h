#pragma once

// Children a test forks while threads of the process run.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

// Called first in such a child: the sanitizers' leak check at its end is
// not for it (see forkedchildren.cpp).
void MarkForkedByTest();

// How many of the children exited with status 0, ended otherwise, and were
// killed.
struct ChildrenEnded {
  size_t cleanly = 0;
  size_t otherwise = 0;
  size_t killed = 0;
};

// Waits for the children until they have all ended or the deadline passed,
// then kills the rest.
ChildrenEnded WaitForChildren(std::vector<pid_t> children, std::chrono::milliseconds deadline);
