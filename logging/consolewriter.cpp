#include "consolewriter.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "fileloghandler.h"
#include "logger.h"
#include "loghandler.h"
#include "osutils.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set in a child forked once a writer existed: the child has no writer
// thread, and writes for itself (a test's death-test child, say). A thread
// of the parent may have held a writer's lock when it forked, so nothing
// the child calls takes it.
std::atomic<bool> g_forkedChild{false};

// Writes all of it to the descriptor, blocking.
void WriteAllBlocking(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The most the writer takes from a queue for one write.
constexpr size_t kPieceBytes = 64 * 1024;

const char* StreamName(int fd, std::string& buffer) {
  if (fd == STDOUT_FILENO) return "standard output";
  if (fd == STDERR_FILENO) return "standard error";
  buffer = "descriptor " + std::to_string(fd);
  return buffer.c_str();
}

// A terminal other than a pseudo-terminal's master side: opening it anew
// names the same terminal (opening a master's path makes a new one).
bool IsReopenableTerminal(int fd) {
  if (!isatty(fd)) return false;
  unsigned int number = 0;
  return ioctl(fd, TIOCGPTN, &number) != 0;
}

}  // namespace

ConsoleWriter::ConsoleWriter(std::chrono::milliseconds quiet, std::chrono::milliseconds reportInterval,
                             size_t capacity)
    : quiet_(quiet), reportInterval_(reportInterval), capacity_(capacity) {
  // Before anyone can hold the lock: a fork while a caller holds it
  // (before the writer thread even starts) makes a forked child too.
  static std::once_flag forkWatched;
  std::call_once(forkWatched, [] { pthread_atfork(nullptr, nullptr, [] { g_forkedChild = true; }); });
}

ConsoleWriter::~ConsoleWriter() {
  if (g_forkedChild) {
    // The parent's writer thread does not exist here, and its lock may be
    // held for ever: what is queued is the parent's to write.
    if (writer_.joinable()) writer_.detach();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    Wake();
  }
  written_.notify_all();
  if (writer_.joinable()) writer_.join();
}

ConsoleWriter& ConsoleWriter::Get() {
  // A quarter second in which the writer writes nothing is far beyond a
  // reader that keeps up.
  static ConsoleWriter* const writer = [] {
    auto* made = new ConsoleWriter(std::chrono::milliseconds(250), std::chrono::seconds(10));
    atexit([] { Get().FlushLastChance(); });
    return made;
  }();
  return *writer;
}

bool ConsoleWriter::SinkWaiting(const StreamState& state) const {
  for (const auto& [fd, other] : streams_) {
    if (other.waitingForRoom && !other.failed && (&other == &state || MayShareSink(other, state)))
      return true;
  }
  return false;
}

void ConsoleWriter::LearnSinks(std::unique_lock<std::mutex>& lock) {
  std::vector<int> unknown;
  for (const auto& [fd, state] : streams_) {
    if (!state.sinkKnown && !state.queue.empty() && !state.failed) unknown.push_back(fd);
  }
  if (unknown.empty()) return;
  std::vector<int> errors(unknown.size(), 0);
  lock.unlock();
  for (size_t i = 0; i < unknown.size(); ++i) PrepareTarget(unknown[i], targets_[unknown[i]], errors[i]);
  lock.lock();
  for (size_t i = 0; i < unknown.size(); ++i) {
    StreamState& state = streams_[unknown[i]];
    const Target& target = targets_[unknown[i]];
    if (errors[i] == 0) {
      state.sinkKnown = true;
      state.device = target.device;
      state.inode = target.inode;
    } else {
      Fail(state, GetErrorString(errors[i]));  // not open: as a write would
    }
  }
}

void ConsoleWriter::Fail(StreamState& state, std::string why) {
  state.failed = true;
  state.failure = std::move(why);
  Drop(state, state.queuedBytes);
  state.queue.clear();
  state.queuedBytes = 0;
  written_.notify_all();
}

void ConsoleWriter::Drop(StreamState& state, size_t bytes) {
  state.dropped += bytes;
  state.unreported += bytes;
}

void ConsoleWriter::Wake() {
  if (!writerSleeping_ || !wake_.IsValid()) return;
  writerSleeping_ = false;
  const uint64_t one = 1;
  (void)!write(wake_.Get(), &one, sizeof(one));  // an eventfd: never blocks
}

void ConsoleWriter::StartWriterLocked() {
  if (writer_.joinable() || stopping_) return;
  wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.IsValid()) return;
  // No signal is ever delivered to the writer: the process's stop signals
  // stay with the thread that waits for them, and the SIGPIPE of a write to
  // a pipe whose reader left stays pending here instead of ending the
  // process (the write fails with EPIPE).
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    writer_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread now: output is dropped (counted) and the next line tries again.
    wake_.Reset();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ConsoleWriter::Outcome ConsoleWriter::Write(int fd, std::string_view text, bool* reportDue) {
  if (g_forkedChild) {
    WriteAllBlocking(fd, text);
    return Outcome::kTaken;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  StartWriterLocked();
  StreamState& state = streams_[fd];
  Outcome outcome = Outcome::kTaken;
  if (state.failed) {
    outcome = Outcome::kFailed;
  } else if (!writer_.joinable() || (state.queuedBytes > 0 && state.queuedBytes + text.size() > capacity_)) {
    outcome = Outcome::kDropped;
  }
  if (!state.failed) state.full = outcome == Outcome::kDropped;
  if (outcome != Outcome::kTaken) {
    Drop(state, text.size());
  } else if (!text.empty()) {
    if (state.queuedBytes == 0) state.lastProgress = Clock::now();
    // Lines queued one after another with none of another stream between
    // share a chunk: one allocation for many short lines.
    const uint64_t sequence = nextSequence_++;
    if (!state.queue.empty() && state.queue.back().last + 1 == sequence &&
        state.queue.back().text.size() + text.size() <= kPieceBytes) {
      state.queue.back().text += text;
      state.queue.back().last = sequence;
    } else {
      state.queue.push_back(Chunk{sequence, sequence, std::string(text)});
    }
    state.queuedBytes += text.size();
    Wake();
  }
  if (reportDue != nullptr) {
    const bool intervalOver = !state.reported || Clock::now() - state.lastReport >= reportInterval_;
    *reportDue = state.unreported > 0 && (state.failed ? !state.failureReported : intervalOver);
  }
  return outcome;
}

bool ConsoleWriter::Flush(std::chrono::milliseconds longest) {
  if (g_forkedChild) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point end = Clock::now() + longest;
  for (;;) {
    // lastProgress is the sink's: a line waiting behind another stream's
    // output to the same sink is not quiet while that output is taken.
    bool allWritten = true;
    bool anyTaking = false;
    Clock::time_point wake = end;
    const Clock::time_point now = Clock::now();
    for (const auto& [fd, state] : streams_) {
      if (state.queuedBytes == 0 || state.failed) continue;
      allWritten = false;
      const Clock::time_point quietEnd = state.lastProgress + quiet_;
      if (now >= quietEnd) continue;
      anyTaking = true;
      wake = std::min(wake, quietEnd);
    }
    if (allWritten) return true;
    if (!anyTaking || now >= end || !writer_.joinable()) return false;
    written_.wait_until(lock, wake);
  }
}

bool ConsoleWriter::FlushLastChance() {
  if (g_forkedChild) return true;  // it wrote for itself
  Clock::time_point end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!lastChanceEnd_) lastChanceEnd_ = Clock::now() + kLastChance;
    end = *lastChanceEnd_;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return Flush(std::max(left, std::chrono::milliseconds(0)));
}

void ConsoleWriter::Run() {
  SetCurrentThreadName("Console writer");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    LearnSinks(lock);
    if (stopping_) break;
    // The oldest piece among the streams whose sink takes output now (one
    // that wrote part of a line and waits for room holds every stream of
    // its sink: the rest of the line goes next).
    int next = -1;
    uint64_t oldest = UINT64_MAX;
    for (const auto& [fd, state] : streams_) {
      if (state.queue.empty() || state.failed || SinkWaiting(state)) continue;
      if (state.queue.front().sequence < oldest) {
        oldest = state.queue.front().sequence;
        next = fd;
      }
    }
    if (next >= 0) {
      // Where the turn of another stream of the same sink begins (one
      // queued while the sinks were learnt may be of it).
      const StreamState& chosen = streams_[next];
      uint64_t otherTurn = UINT64_MAX;
      for (const auto& [fd, state] : streams_) {
        if (fd == next || state.queue.empty() || state.failed || !MayShareSink(state, chosen)) continue;
        otherTurn = std::min(otherTurn, state.queue.front().sequence);
      }
      WritePiece(lock, next, otherTurn);
      continue;
    }
    // Sleep until a line comes, or a full stream takes output again.
    std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}};
    std::vector<int> waiting;
    for (const auto& [fd, state] : streams_) {
      if (!state.waitingForRoom || state.failed) continue;
      auto target = targets_.find(fd);
      if (target == targets_.end()) continue;
      fds.push_back({target->second.WriteFd(fd), POLLOUT, 0});
      waiting.push_back(fd);
    }
    writerSleeping_ = true;
    lock.unlock();
    int ready = poll(fds.data(), fds.size(), -1);
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t count;
      (void)!read(wake_.Get(), &count, sizeof(count));
    }
    lock.lock();
    writerSleeping_ = false;
    if (ready <= 0) continue;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Room, or an error the next write tells.
      auto it = streams_.find(waiting[i - 1]);
      if (it != streams_.end()) it->second.waitingForRoom = false;
    }
  }
}

void ConsoleWriter::WritePiece(std::unique_lock<std::mutex>& lock, int fd, uint64_t otherTurn) {
  StreamState* state = &streams_[fd];
  const uint64_t sequence = state->queue.front().sequence;
  uint64_t last = state->queue.front().last;
  std::string piece = std::move(state->queue.front().text);
  state->queue.pop_front();
  // Chunks queued behind it go in the same write, up to another stream's turn.
  while (!state->queue.empty() && state->queue.front().sequence < otherTurn &&
         piece.size() + state->queue.front().text.size() <= kPieceBytes) {
    piece += state->queue.front().text;
    last = state->queue.front().last;
    state->queue.pop_front();
  }
  state->writing = piece.size();
  lock.unlock();

  Target& target = targets_[fd];
  int error = 0;
  bool wouldBlock = false;
  size_t written = 0;
  const bool prepared = PrepareTarget(fd, target, error);
  if (prepared) written = WriteTo(fd, target, piece.data(), piece.size(), wouldBlock, error);
  if (error == EPIPE) {
    // The writer blocks every signal: take the one this write raised.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    const timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);
  }

  lock.lock();
  state = &streams_[fd];  // streams are never erased
  // The rest of the piece is still queued (it goes back to the queue's
  // front), whatever an ending report did meanwhile.
  state->queuedBytes -= written;
  state->writing = 0;
  if (prepared) {
    // The descriptor may name another stream now.
    state->sinkKnown = true;
    state->device = target.device;
    state->inode = target.inode;
  }
  if (written > 0) {
    // The sink took output: no stream of it is quiet, whichever waits.
    const Clock::time_point now = Clock::now();
    for (auto& [otherFd, other] : streams_) {
      if (&other == state || (other.sinkKnown && other.device == state->device && other.inode == state->inode))
        other.lastProgress = now;
    }
  }
  if (error != 0) {
    Fail(*state, error == EPIPE ? std::string("its reader left") : GetErrorString(error));
    return;
  }
  if (written < piece.size()) {
    state->queue.push_front(Chunk{sequence, last, piece.substr(written)});
    state->waitingForRoom = wouldBlock;
  }
  written_.notify_all();
}

bool ConsoleWriter::PrepareTarget(int fd, Target& target, int& error) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    error = errno;
    return false;
  }
  if (target.prepared && target.device == info.st_dev && target.inode == info.st_ino) return true;
  target = Target();
  target.prepared = true;
  target.device = info.st_dev;
  target.inode = info.st_ino;
  if (S_ISSOCK(info.st_mode)) {
    target.kind = Target::Kind::kSocket;
    return true;
  }
  const bool fifo = S_ISFIFO(info.st_mode);
  if (fifo || (S_ISCHR(info.st_mode) && IsReopenableTerminal(fd))) {
    // A description of our own, for the same pipe or terminal, may be
    // non-blocking without changing the one the parent shares.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    UniqueFd own(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat ownInfo {};
    if (own.IsValid() && fstat(own.Get(), &ownInfo) == 0 && ownInfo.st_dev == info.st_dev &&
        ownInfo.st_ino == info.st_ino) {
      target.kind = Target::Kind::kOwnNonBlocking;
      target.own = std::move(own);
      return true;
    }
    // No /proc, or a pipe without a reader (the write tells), or a terminal
    // we may not open: a pipe that polls writable still takes PIPE_BUF
    // bytes without blocking; a terminal blocks this thread alone.
    target.kind = fifo ? Target::Kind::kPipe : Target::Kind::kBlocking;
    return true;
  }
  target.kind = Target::Kind::kBlocking;
  return true;
}

size_t ConsoleWriter::WriteTo(int fd, const Target& target, const char* data, size_t size, bool& wouldBlock,
                              int& error) {
  const int out = target.WriteFd(fd);
  size_t done = 0;
  while (done < size) {
    size_t piece = size - done;
    if (target.kind == Target::Kind::kPipe) {
      pollfd entry{out, POLLOUT, 0};
      int ready = poll(&entry, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        wouldBlock = true;
        return done;
      }
      piece = std::min(piece, static_cast<size_t>(PIPE_BUF));
    }
    const ssize_t written = target.kind == Target::Kind::kSocket
                                ? send(out, data + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write(out, data + done, piece);
    if (written > 0) {
      done += static_cast<size_t>(written);
      // A non-blocking stream that took part of it has no room for more.
      if (static_cast<size_t>(written) < piece && target.kind != Target::Kind::kBlocking) {
        wouldBlock = true;
        return done;
      }
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Also a descriptor someone made non-blocking: poll tells when it has room.
      wouldBlock = true;
      return done;
    } else {
      error = written < 0 ? errno : EIO;
      return done;
    }
  }
  return done;
}

std::string ConsoleWriter::TakeReport(int fd, bool ending) {
  if (g_forkedChild) return std::string();  // the parent reports its own
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(fd);
  if (it == streams_.end()) return std::string();
  StreamState& state = it->second;
  if (ending && state.queuedBytes > state.writing) {
    // Not written by now: it will not be. The piece being written is the
    // writer thread's, and is written.
    Drop(state, state.queuedBytes - state.writing);
    state.queue.clear();
    state.queuedBytes = state.writing;
  }
  if (state.unreported == 0) return std::string();
  return MakeReport(fd, state, ending);
}

uint64_t ConsoleWriter::DroppedBytes(int fd) {
  if (g_forkedChild) return 0;  // the child drops nothing: it writes for itself
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(fd);
  return it == streams_.end() ? 0 : it->second.dropped;
}

std::string ConsoleWriter::MakeReport(int fd, StreamState& state, bool ending) {
  std::string buffer;
  std::string text = std::string(StreamName(fd, buffer));
  if (state.failed && !state.failureReported) {
    text += " failed (" + state.failure + ")";
  } else if (ending) {
    text += " did not take all console output";
  } else if (state.full) {
    text += " falls behind the console output";
  } else {
    text += " takes console output again";
  }
  text += ": " + std::to_string(state.unreported) + " bytes dropped";
  if (state.reported) text += " since the last report";
  if (state.failed && !ending) text += "; later output to it is dropped";
  if (state.failed) state.failureReported = true;
  state.unreported = 0;
  state.reported = true;
  state.lastReport = Clock::now();
  return text;
}

void LogConsoleDropReport(Logger* logger, int fd, bool ending) {
  if (logger == nullptr) logger = Logger::Get();
  if (logger == nullptr) return;
  // The log file only: the console may be what is not taking output.
  // A thread inside a file handler (opening the file) would find its own
  // records refused: the count waits for a later write.
  if (FileLogHandler::IsWritingOnThisThread()) return;
  std::shared_ptr<LogHandler> file = logger->FindFileHandler();
  if (file == nullptr) return;
  // A last chance for what is queued, as long as the stream takes it.
  if (ending) ConsoleWriter::Get().FlushLastChance();
  std::string report = ConsoleWriter::Get().TakeReport(fd, ending);
  if (report.empty()) return;
  LogRecord record;
  record.time = LogTimeNow();
  record.file = __FILE__;
  record.line = __LINE__;
  record.function = "ConsoleWriter::Write";
  record.level = LOG_LEVEL_WARNING;
  record.toStderr = true;
  record.message = std::move(report);
  file->Write(record);
}

void WriteToConsole(int fd, std::string_view text) {
  bool reportDue = false;
  ConsoleWriter::Get().Write(fd, text, &reportDue);
  if (reportDue) LogConsoleDropReport(nullptr, fd, false);
}
