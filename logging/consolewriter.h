#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// Writes console output (standard output and error) so that a stream nobody
// reads cannot hold the writer: before each piece it waits, bounded, until
// the stream takes output, and drops what the stream does not take in time.
// Once a stream has made a writer wait out the bound, later output to it is
// dropped at once until the stream takes output again, so a stuck reader
// costs the program one wait, not one per line. A reader that is merely slow
// (a terminal, a pager that reads) keeps getting everything: the bound is
// the time without any progress. The descriptors are used as they are
// (blocking, shared with the parent): nothing is changed on them.
//
// What was dropped is counted per descriptor and offered as one report line
// meant for the log file, at most once per report interval.
//
// Threads. Any thread writes. mutex_ guards states_ and also keeps writes
// one at a time, so that the room a wait found in a pipe is not taken by
// another thread of this process before the write that waited for it.
class ConsoleWriter {
 public:
  enum class Outcome {
    kWritten,  // all of it
    kDropped,  // some or all of it dropped; the stream still works
    kFailed,   // the stream failed (closed reader, bad descriptor...)
  };

  // waitBound: the longest a write waits for a stream that takes nothing;
  // terminalWaitBound the same for a terminal.
  ConsoleWriter(std::chrono::milliseconds waitBound, std::chrono::milliseconds terminalWaitBound,
                std::chrono::milliseconds reportInterval);

  // The process's writer for fds 1 and 2. Never destroyed: static objects
  // may still write while the process ends.
  static ConsoleWriter& Get();

  // Writes the text to the descriptor. reportDue (if given) tells whether
  // dropped output is due to be reported (TakeReport).
  Outcome Write(int fd, std::string_view text, bool* reportDue = nullptr);

  // The report line of what the descriptor dropped and was not reported
  // yet, and the count starts again; empty when nothing is unreported.
  // ending: the program is ending (worded so; the interval is not looked at
  // either way).
  std::string TakeReport(int fd, bool ending);

  // The descriptor names another stream now (it was closed or replaced):
  // its state and counts start afresh.
  void Forget(int fd);

  // Bytes dropped on the descriptor since the writer began.
  uint64_t DroppedBytes(int fd);

 private:
  struct StreamState {
    bool stalled = false;        // the last wait ran out; dropping until it takes output
    uint64_t unreported = 0;     // bytes dropped since the last report
    uint64_t dropped = 0;        // bytes dropped in all
    bool reported = false;       // a report was made at least once
    std::chrono::steady_clock::time_point lastReport;
  };

  // True once fd takes output within the wait; false when the wait ran
  // out (or the descriptor cannot be polled).
  bool WaitWritable(int fd);
  // The report of state, or empty; caller holds mutex_.
  static std::string MakeReport(int fd, StreamState& state, bool ending);

  const std::chrono::milliseconds waitBound_;
  const std::chrono::milliseconds terminalWaitBound_;
  const std::chrono::milliseconds reportInterval_;
  std::mutex mutex_;
  std::map<int, StreamState> states_;  // guarded by mutex_
};

class Logger;

// Moves the report of what the descriptor dropped into the logger's log
// file (the process-wide logger for null); with no log file the count waits
// for one.
void LogConsoleDropReport(Logger* logger, int fd, bool ending);

// Console output written through the process's writer (the descriptor of
// a standard stream: STDOUT_FILENO or STDERR_FILENO).
void WriteToConsole(int fd, std::string_view text);
