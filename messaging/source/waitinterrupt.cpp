/*
 * Keeps one descriptor per thread, -1 for none; nested scopes restore the outer one.
 */
#include "waitinterrupt.h"

namespace {
thread_local int t_interrupt = -1;
}

ScopedWaitInterrupt::ScopedWaitInterrupt(int fd) : previous_(t_interrupt) { t_interrupt = fd; }

ScopedWaitInterrupt::~ScopedWaitInterrupt() { t_interrupt = previous_; }

int ScopedWaitInterrupt::Current() { return t_interrupt; }
