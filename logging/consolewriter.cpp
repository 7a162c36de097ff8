#include "consolewriter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "fileloghandler.h"
#include "logger.h"
#include "loghandler.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* StreamName(int fd, std::string& buffer) {
  if (fd == STDOUT_FILENO) return "standard output";
  if (fd == STDERR_FILENO) return "standard error";
  buffer = "descriptor " + std::to_string(fd);
  return buffer.c_str();
}

}  // namespace

ConsoleWriter::ConsoleWriter(std::chrono::milliseconds waitBound, std::chrono::milliseconds terminalWaitBound,
                             std::chrono::milliseconds reportInterval)
    : waitBound_(waitBound), terminalWaitBound_(terminalWaitBound), reportInterval_(reportInterval) {}

ConsoleWriter& ConsoleWriter::Get() {
  // A quarter second without progress is far beyond any reader that reads;
  // a terminal gets longer (a remote one may pause while its link catches
  // up). Both stay well inside the shut-down watchdog's second.
  static ConsoleWriter* const writer =
      new ConsoleWriter(std::chrono::milliseconds(250), std::chrono::milliseconds(750), std::chrono::seconds(10));
  return *writer;
}

bool ConsoleWriter::WaitWritable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  int ready = poll(&entry, 1, 0);
  if (ready > 0) return true;
  if (ready < 0 && errno != EINTR) return false;
  // Only now is it worth asking what the stream is.
  const Clock::time_point deadline = Clock::now() + (isatty(fd) ? terminalWaitBound_ : waitBound_);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    entry.revents = 0;
    ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

ConsoleWriter::Outcome ConsoleWriter::Write(int fd, std::string_view text, bool* reportDue) {
  std::lock_guard<std::mutex> lock(mutex_);
  StreamState& state = states_[fd];
  size_t done = 0;
  Outcome outcome = Outcome::kWritten;
  if (state.stalled) {
    // No second wait while it takes nothing: a look, then the drop.
    pollfd entry{fd, POLLOUT, 0};
    if (poll(&entry, 1, 0) <= 0) {
      outcome = Outcome::kDropped;
    } else {
      state.stalled = false;
    }
  }
  while (outcome == Outcome::kWritten && done < text.size()) {
    if (!WaitWritable(fd)) {
      state.stalled = true;
      outcome = Outcome::kDropped;
      break;
    }
    // A pipe that polls writable has room for PIPE_BUF bytes at least, so
    // a piece of that size does not block.
    const size_t piece = std::min(text.size() - done, static_cast<size_t>(PIPE_BUF));
    const ssize_t written = write(fd, text.data() + done, piece);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the stream non-blocking: it is full just the same.
      state.stalled = true;
      outcome = Outcome::kDropped;
      break;
    } else {
      return Outcome::kFailed;
    }
  }
  if (done < text.size()) {
    const uint64_t lost = text.size() - done;
    state.dropped += lost;
    state.unreported += lost;
  }
  if (reportDue != nullptr) {
    *reportDue = state.unreported > 0 && (!state.reported || Clock::now() - state.lastReport >= reportInterval_);
  }
  return outcome;
}

std::string ConsoleWriter::TakeReport(int fd, bool ending) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = states_.find(fd);
  if (it == states_.end() || it->second.unreported == 0) return std::string();
  return MakeReport(fd, it->second, ending);
}

void ConsoleWriter::Forget(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.erase(fd);
}

uint64_t ConsoleWriter::DroppedBytes(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = states_.find(fd);
  return it == states_.end() ? 0 : it->second.dropped;
}

std::string ConsoleWriter::MakeReport(int fd, StreamState& state, bool ending) {
  std::string buffer;
  std::string text = std::string(StreamName(fd, buffer));
  if (ending) {
    text += " did not take all console output";
  } else if (state.stalled) {
    text += " takes no console output";
  } else {
    text += " takes console output again";
  }
  text += ": " + std::to_string(state.unreported) + " bytes dropped";
  if (state.reported) text += " since the last report";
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
