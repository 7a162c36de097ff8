#pragma once

// gtest's capture of standard output and error, for console output that
// goes through the console writer: it writes from a thread of its own, so
// what was queued before the capture is written out before it begins, and
// what was queued during it before it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "consolewriter.h"

namespace consolecapture {

inline void WriteOutQueued() { ConsoleWriter::Get().Flush(std::chrono::seconds(10)); }

inline void CaptureStdout() {
  WriteOutQueued();
  ::testing::internal::CaptureStdout();
}
inline void CaptureStderr() {
  WriteOutQueued();
  ::testing::internal::CaptureStderr();
}
inline std::string GetCapturedStdout() {
  WriteOutQueued();
  return ::testing::internal::GetCapturedStdout();
}
inline std::string GetCapturedStderr() {
  WriteOutQueued();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace consolecapture
