#pragma once

#include <initializer_list>

class AMessageReader;

// One look at several readers before a thread receives on each without
// waiting: the readers whose descriptors are quiet are told so, and their
// receives then answer "nothing" without a system call each. A tick that
// receives on two pipes makes one poll instead of two. Null readers and
// readers that cannot tell are skipped; a reader with something for it is
// left to its receive. Call it only on the thread that receives on the
// readers, just before those receives.
void CheckQuietReaders(std::initializer_list<AMessageReader*> readers);
