#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fdutils_posix.h"

// Writes console output (standard output and error) so that no stream can
// hold the thread that logs, whatever the descriptor is: a pipe, a terminal,
// a socket or a file on a slow disk. Callers only queue text; one writer
// thread of its own writes it out, in the order it was queued. Pipes and
// terminals are written through a description of the writer's own, opened
// anew from /proc/self/fd with O_NONBLOCK, and sockets with MSG_DONTWAIT, so
// the writer waits for them in poll and one stuck stream does not hold the
// others; the descriptors themselves (shared with the parent) are left as
// they are. Other descriptors (files) get blocking writes on the writer
// thread.
//
// Descriptors that name one pipe, terminal, socket or file (2>&1) are one
// queue: their lines come out whole and in the order they were queued, and
// the rest of a line the stream took in part is the next thing written to
// it.
//
// Each stream queues a bounded amount. A caller that finds its stream's
// queue full waits for room as long as the stream keeps taking output: its
// reader took bytes out of the pipe or socket (what is still unread there
// shrank) or the writer wrote some. Once the stream has taken nothing for
// the bound, the line is dropped, and later lines are dropped at once until
// the stream takes output again. A reader that reads, however slowly, keeps
// getting everything, and paces the callers. A thread that must never wait
// (the signal thread, the shut-down watchdog) drops a line that does not fit
// at once. A stream whose reader left (EPIPE: SIGPIPE is blocked on the
// writer thread, so it never ends the process) or that fails otherwise drops
// all later output.
//
// What was dropped is counted per descriptor and offered as one report line
// meant for the log file, at most once per report interval (once for a
// stream that failed).
//
// Threads. Any thread calls Write and the others. mutex_ guards streams_,
// nextSequence_, writerSleeping_ and stopping_; callers waiting for room and
// Flush wait on roomOrProgress_, which the writer thread signals. targets_
// (the writer's own descriptors) belongs to the writer thread alone; the
// writer thread alone sets a stream's sink fields (under mutex_), and any
// thread holding mutex_ asks again what is unread (an ioctl: it never
// blocks).
class ConsoleWriter {
 public:
  enum class Outcome {
    kTaken,    // queued: the writer thread writes it
    kDropped,  // dropped; the stream may take output again later
    kFailed,   // the stream failed (its reader left, bad descriptor...); dropped
  };

  // waitBound: how long a stream may take nothing before its output is
  // dropped; terminalWaitBound the same for a terminal. capacity: the bytes
  // a stream queues (a longer line is queued alone).
  ConsoleWriter(std::chrono::milliseconds waitBound, std::chrono::milliseconds terminalWaitBound,
                std::chrono::milliseconds reportInterval, size_t capacity = 64 * 1024);
  // Stops the writer thread; what is still queued is not written.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // The process's writer for fds 1 and 2. Never destroyed: static objects
  // may still write while the process ends. What it has queued is written
  // out at exit, within Flush's bounds.
  static ConsoleWriter& Get();

  // Queues the text for the descriptor. reportDue (if given) tells whether
  // dropped output is due to be reported (TakeReport).
  Outcome Write(int fd, std::string_view text, bool* reportDue = nullptr);

  // Waits until everything queued is written, or every stream that still
  // has some queued has taken nothing for its bound, or the longest wait
  // has passed. True when everything was written.
  bool Flush(std::chrono::milliseconds longest);

  // The report line of what the descriptor dropped and was not reported
  // yet, and the count starts again; empty when nothing is unreported.
  // ending: the program is ending: what is still queued counts as dropped
  // (call Flush first), and the wording says so.
  std::string TakeReport(int fd, bool ending);

  // Bytes dropped on the descriptor since the writer began.
  uint64_t DroppedBytes(int fd);

  // The calling thread never waits for room: what does not fit is dropped.
  static void NeverWaitOnThisThread() { neverWait_ = true; }

 private:
  struct Chunk {
    uint64_t sequence;  // the order of queuing, across streams
    std::string text;
  };
  struct StreamState {
    bool terminal = false;
    std::deque<Chunk> queue;     // not yet handed to the writer thread
    size_t queuedBytes = 0;      // in queue, plus the piece being written
    bool waitingForRoom = false; // the last write would have blocked
    // The writer thread is in a write of it that does not block: what it
    // took is not counted yet, so no one may call the stream stalled.
    bool writing = false;
    // What the stream is, as the writer thread found it: descriptors of one
    // sink share its order and its waits.
    bool sinkKnown = false;
    dev_t device = 0;
    ino_t inode = 0;
    // The ioctl that tells the bytes written and not yet read (FIONREAD on
    // a pipe, SIOCOUTQ on a socket; 0: none), and its last answer.
    unsigned long unreadRequest = 0;
    int unread = -1;
    // Since when the stream has taken nothing while it had output queued.
    std::chrono::steady_clock::time_point idleSince;
    bool stalled = false;        // took nothing for the bound: dropping until it takes output
    bool failed = false;         // dropping everything
    std::string failure;         // why it failed, for the report
    bool failureReported = false;
    uint64_t unreported = 0;     // bytes dropped since the last report
    uint64_t dropped = 0;        // bytes dropped in all
    bool reported = false;       // a report was made at least once
    std::chrono::steady_clock::time_point lastReport;
  };
  // The writer thread's way to a stream.
  struct Target {
    enum class Kind { kOwnNonBlocking, kSocket, kPipe, kBlocking };
    Kind kind = Kind::kBlocking;
    UniqueFd own;  // kOwnNonBlocking: the writer's own description
    bool prepared = false;  // device and inode say what it was made for
    bool fifo = false;      // a pipe (own description or not)
    dev_t device = 0;
    ino_t inode = 0;
    int WriteFd(int fd) const { return own.IsValid() ? own.Get() : fd; }
  };

  std::chrono::milliseconds BoundOf(const StreamState& state) const {
    return state.terminal ? terminalWaitBound_ : waitBound_;
  }
  StreamState& StateOf(int fd);  // caller holds mutex_
  // Whether the stream's reader took bytes since the last look (what is
  // unread shrank); if so the stream is progressing again. Caller holds
  // mutex_; an ioctl, which never blocks.
  bool ReaderTookSome(int fd, StreamState& state);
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
  void SetSink(int fd, StreamState& state, const Target& target);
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
  static size_t WriteTo(int fd, const Target& target, const char* data, size_t size, bool& wouldBlock, int& error);
  static std::string MakeReport(int fd, StreamState& state, bool ending);

  const std::chrono::milliseconds waitBound_;
  const std::chrono::milliseconds terminalWaitBound_;
  const std::chrono::milliseconds reportInterval_;
  const size_t capacity_;

  std::mutex mutex_;
  std::condition_variable roomOrProgress_;
  std::map<int, StreamState> streams_;  // guarded by mutex_
  uint64_t nextSequence_ = 0;           // guarded by mutex_
  bool writerSleeping_ = false;         // guarded by mutex_: wake_ must be signalled
  bool stopping_ = false;               // guarded by mutex_
  UniqueFd wake_;                       // eventfd: a line or a stop for the sleeping writer
  std::thread writer_;                  // started on the first write
  std::map<int, Target> targets_;       // the writer thread's own

  static inline thread_local bool neverWait_ = false;
};

class Logger;

// Moves the report of what the descriptor dropped into the logger's log
// file (the process-wide logger for null); with no log file the count waits
// for one. ending: the program is ending; what is queued gets a bounded
// last chance first.
void LogConsoleDropReport(Logger* logger, int fd, bool ending);

// Console output written through the process's writer (the descriptor of
// a standard stream: STDOUT_FILENO or STDERR_FILENO).
void WriteToConsole(int fd, std::string_view text);
