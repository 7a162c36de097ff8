#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fdutils_posix.h"

// Writes console output (standard output and error) so that no thread of
// the program ever waits on a console reader.
//
// Who waits on what:
// - Callers (any thread) only queue: Write holds the lock for a moment and
//   never waits. Each stream queues at most its capacity in bytes (a longer
//   line goes alone into an empty queue); a line that does not fit is
//   dropped and counted.
// - The writer thread alone waits on readers, in poll: pipes and terminals
//   get a description of its own, opened anew from /proc/self/fd with
//   O_NONBLOCK (the descriptors shared with the parent are left as they
//   are), sockets MSG_DONTWAIT. Files get blocking writes on this thread.
// - Flush waits for the writer thread, at most the time given, and no
//   longer than the writer writes nothing to a sink (any of its streams)
//   for the quiet bound.
//
// Descriptors that name one pipe, terminal, socket or file (2>&1) are one
// queue: their lines come out whole and in the order they were queued, and
// the rest of a line the stream took in part is the next thing written to
// it. A stream whose reader left (EPIPE: SIGPIPE is blocked on the writer
// thread, so it never ends the process) or that fails otherwise drops all
// later output.
//
// What was dropped is counted per descriptor and offered as one report line
// meant for the log file, at most once per report interval (once for a
// stream that failed).
//
// A child forked once a writer exists has no writer thread: it writes for
// itself, blocking, and never takes the writer's lock (a thread of the
// parent may have held it when it forked); Flush, the last chance and the
// reports leave the parent's queues to the parent.
//
// Threads. mutex_ guards streams_, nextSequence_, writerSleeping_,
// stopping_ and lastChanceEnd_; Flush waits on written_, which the writer
// thread signals. targets_ (the writer's own descriptors) belongs to the
// writer thread alone; the writer thread alone sets a stream's sink fields.
class ConsoleWriter {
 public:
  enum class Outcome {
    kTaken,    // queued: the writer thread writes it
    kDropped,  // dropped: the stream's queue is full
    kFailed,   // the stream failed (its reader left, bad descriptor...); dropped
  };

  // quiet: how long Flush waits for a stream the writer writes nothing to.
  // capacity: the bytes a stream queues.
  ConsoleWriter(std::chrono::milliseconds quiet, std::chrono::milliseconds reportInterval,
                size_t capacity = kDefaultCapacity);
  // Stops the writer thread; what is still queued is not written.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // A start at trace level (some 1.2 MB) fits, and a burst of requests
  // with the logging help (1.6 kB each) many times over.
  static constexpr size_t kDefaultCapacity = 2 * 1024 * 1024;
  // All of the program's last chances at exit together.
  static constexpr std::chrono::milliseconds kLastChance{1000};

  // The process's writer for fds 1 and 2. Never destroyed: static objects
  // may still write while the process ends. What it has queued gets its
  // last chance at exit.
  static ConsoleWriter& Get();

  // Queues the text for the descriptor; never waits. reportDue (if given)
  // tells whether dropped output is due to be reported (TakeReport).
  Outcome Write(int fd, std::string_view text, bool* reportDue = nullptr);

  // Waits until everything queued is written, or the writer has written
  // nothing for the quiet bound to the sink of any stream that still has
  // some queued, or the longest wait has passed. True when everything was
  // written.
  bool Flush(std::chrono::milliseconds longest);
  // Flush for the end of the program: every call shares kLastChance,
  // counted from the first.
  bool FlushLastChance();

  // The report line of what the descriptor dropped and was not reported
  // yet, and the count starts again; empty when nothing is unreported.
  // ending: the program is ending: what is still queued counts as dropped
  // (flush first), and the wording says so; a piece the writer thread is
  // writing now is not dropped.
  std::string TakeReport(int fd, bool ending);

  // Bytes dropped on the descriptor since the writer began.
  uint64_t DroppedBytes(int fd);

 private:
  struct Chunk {
    uint64_t sequence;  // the order of queuing of its first line, across streams
    uint64_t last;      // that of its last line: those between are its own
    std::string text;
  };
  struct StreamState {
    std::deque<Chunk> queue;      // not yet handed to the writer thread
    size_t queuedBytes = 0;       // in queue, plus the piece being written
    size_t writing = 0;           // of queuedBytes, the piece being written
    bool waitingForRoom = false;  // the last write would have blocked
    // What the stream is, as the writer thread found it: descriptors of one
    // sink share its order and its waits.
    bool sinkKnown = false;
    dev_t device = 0;
    ino_t inode = 0;
    // The writer's last write to its sink (through any stream of it), or
    // when output came to an empty queue.
    std::chrono::steady_clock::time_point lastProgress;
    bool full = false;    // the last line found no room
    bool failed = false;  // dropping everything
    std::string failure;  // why it failed, for the report
    bool failureReported = false;
    uint64_t unreported = 0;  // bytes dropped since the last report
    uint64_t dropped = 0;     // bytes dropped in all
    bool reported = false;    // a report was made at least once
    std::chrono::steady_clock::time_point lastReport;
  };
  // The writer thread's way to a stream.
  struct Target {
    enum class Kind { kOwnNonBlocking, kSocket, kPipe, kBlocking };
    Kind kind = Kind::kBlocking;
    UniqueFd own;           // kOwnNonBlocking: the writer's own description
    bool prepared = false;  // device and inode say what it was made for
    dev_t device = 0;
    ino_t inode = 0;
    int WriteFd(int fd) const { return own.IsValid() ? own.Get() : fd; }
  };

  // Whether the two may be one sink: a stream the writer has not looked
  // at yet may be any.
  static bool MayShareSink(const StreamState& one, const StreamState& other) {
    return !one.sinkKnown || !other.sinkKnown || (one.device == other.device && one.inode == other.inode);
  }
  // Whether a stream that may share the sink waits for room (lock held).
  bool SinkWaiting(const StreamState& state) const;
  // The writer thread learns the sinks of the streams with output queued
  // that it has not looked at; lock held on entry and exit.
  void LearnSinks(std::unique_lock<std::mutex>& lock);
  void Fail(StreamState& state, std::string why);  // lock held
  void Drop(StreamState& state, size_t bytes);
  void StartWriterLocked();
  void Wake();  // caller holds mutex_
  void Run();
  // Writes out the oldest queued lines of the stream, those queued before
  // otherTurn (the next line of another stream of its sink); lock is held
  // on entry and exit, released around the write.
  void WritePiece(std::unique_lock<std::mutex>& lock, int fd, uint64_t otherTurn);
  // Sets up (or renews, when the descriptor names another file now) the
  // writer's way to the descriptor; false when the descriptor is not open.
  static bool PrepareTarget(int fd, Target& target, int& error);
  // Writes what the target takes without blocking (blocking targets: all
  // of it); the bytes written, and error set when the stream failed or
  // wouldBlock when it takes nothing now.
  static size_t WriteTo(int fd, const Target& target, const char* data, size_t size, bool& wouldBlock,
                        int& error);
  static std::string MakeReport(int fd, StreamState& state, bool ending);

  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds reportInterval_;
  const size_t capacity_;

  std::mutex mutex_;
  std::condition_variable written_;
  std::map<int, StreamState> streams_;  // guarded by mutex_
  uint64_t nextSequence_ = 0;           // guarded by mutex_
  bool writerSleeping_ = false;         // guarded by mutex_: wake_ must be signalled
  bool stopping_ = false;               // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> lastChanceEnd_;  // guarded by mutex_
  UniqueFd wake_;                  // eventfd: a line or a stop for the sleeping writer
  std::thread writer_;             // started on the first write
  std::map<int, Target> targets_;  // the writer thread's own
};

class Logger;

// Moves the report of what the descriptor dropped into the logger's log
// file (the process-wide logger for null); with no log file the count waits
// for one. ending: the program is ending; what is queued gets its last
// chance first.
void LogConsoleDropReport(Logger* logger, int fd, bool ending);

// Console output written through the process's writer (the descriptor of
// a standard stream: STDOUT_FILENO or STDERR_FILENO).
void WriteToConsole(int fd, std::string_view text);
