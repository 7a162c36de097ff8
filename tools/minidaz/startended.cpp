#include "startended.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "clients.h"
#include "stringutils.h"
#include "terminalcolumns.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// What the run says when the program gave up and neither its status nor its
// log tells why.
const char kUntold[] = "it gave up; the end of its log says why.";

// A line the program wrote as a fatal error, an error or a warning. Its
// bindings' duplicate action types are warned about on every start and tell
// nothing of the end.
bool IsErrorLine(const std::string& line) {
  if (Contains(line, "Duplicate action type")) return false;
  for (const char* prefix : {"F ", "E ", "W ", "error: ", "warning: "}) {
    if (StartsWith(line, prefix)) return true;
  }
  return false;
}

// The line without the console's colours (escape sequences ending in m).
std::string WithoutColours(const std::string& line) {
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      const size_t end = line.find('m', i + 2);
      if (end != std::string::npos && line.find_first_not_of("0123456789;", i + 2) == end) {
        i = end;
        continue;
      }
    }
    plain += line[i];
  }
  return plain;
}

// A line the program wrote at fatal or error level: its level letter first,
// or after a tag (and a process id), or the level's name before a message
// for the user. The duplicate action types of every start excepted.
bool IsFatalOrError(const std::string& plain) {
  if (Contains(plain, "Duplicate action type")) return false;
  if (StartsWith(plain, "FATAL: ") || StartsWith(plain, "error: ")) return true;
  size_t word = 0;
  for (int skipped = 0; skipped < 3 && word < plain.size(); ++skipped) {
    if (plain.compare(word, 2, "F ") == 0 || plain.compare(word, 2, "E ") == 0) return true;
    const size_t blank = plain.find(' ', word);
    if (blank == std::string::npos) return false;
    word = blank + 1;
  }
  return false;
}

// The last fatal or error line, escaped, without the prompt of the
// program's console before it (which ends without a line break); empty when
// there is none.
std::string LastError(const std::vector<std::string>& lines) {
  static const std::string kPrompt = "Enter Command (type help for command list): ";
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string plain = WithoutColours(*line);
    while (plain.rfind(kPrompt, 0) == 0) plain.erase(0, kPrompt.size());
    if (IsFatalOrError(plain)) return LoggedText(plain);
  }
  return "";
}

// From "Device name 'NAME' is held by " to the end of the line (the first
// such place), or empty.
std::string HeldPart(const std::string& line) {
  static const std::string kName = "Device name '";
  static const std::string kHeld = " is held by ";
  for (size_t start = line.find(kName); start != std::string::npos; start = line.find(kName, start + 1)) {
    const size_t quote = line.find('\'', start + kName.size());
    if (quote == std::string::npos) return "";
    if (line.compare(quote + 1, kHeld.size(), kHeld) == 0) return line.substr(start);
  }
  return "";
}

// "Device name 'NAME' is held by device N of application 'APP' (id I,
// process P)" as "  'NAME' is held by device N" with the holder on a line of
// its own under it; any other holder as it was written.
std::string HolderLines(const std::string& part) {
  static const std::string kName = "Device name ";
  static const std::string kHeld = " is held by ";
  static const std::string kDevice = "device ";
  const size_t quote = part.find('\'', kName.size() + 1);
  const std::string name = part.substr(kName.size(), quote + 1 - kName.size());
  const std::string holder = part.substr(quote + 1 + kHeld.size());
  if (!StartsWith(holder, kDevice.c_str())) return part;
  const size_t digits = holder.find_first_not_of("0123456789", kDevice.size());
  const std::string device = holder.substr(0, digits);
  std::string rest = digits == std::string::npos ? "" : holder.substr(digits);
  if (StartsWith(rest, " of ")) rest = "of " + rest.substr(4);
  std::string lines = "  " + name + kHeld + device;
  if (!rest.empty()) lines += "\n    " + rest;
  return lines;
}

// The name in the last "(not started: NAME)" of the log.
std::string LastNotStarted(const std::vector<std::string>& lines) {
  static const std::string kNotStarted = "(not started: ";
  std::string name;
  for (const std::string& line : lines) {
    for (size_t start = line.find(kNotStarted); start != std::string::npos;) {
      const size_t close = line.find(')', start + kNotStarted.size());
      if (close == std::string::npos) break;
      name = line.substr(start + kNotStarted.size(), close - start - kNotStarted.size());
      start = line.find(kNotStarted, close + 1);
    }
  }
  return name;
}

// With 0 the program gave up, saying why (a device the server refused or
// left unanswered, the start turn another program kept, no server in the
// registry), or it printed its help. Its registration of itself left
// unanswered ends it with 0 after 5 s without a word; its report that it is
// initialised left unanswered ends it with 1 after 5 s, also without a word,
// while the server lists all of its devices (and not it as initialised).
// Every other end of a start with 1 says why (a signal, the heartbeat gone,
// the server's refusal of that report).
std::string Why(const StartFacts& facts, const std::string& log, const std::vector<std::string>& lines) {
  if (facts.status == 1 && facts.initAwaited && !Contains(log, "exiting from signal") &&
      !Contains(log, "Failed to observe heartbeat") && !Contains(log, "Failed to report init")) {
    return "it ended after 5 s: the server did not answer its report that it is initialised "
           "(ReportDeviceApplicationInitialized).";
  }
  if (facts.status != 0) return "";
  if (Contains(log, "ABOUT  : Joyrelay") || StartsWith(log, "Verbosity/logging help:") ||
      Contains(log, "\nVerbosity/logging help:")) {
    return "it printed its help.";
  }
  if (Contains(log, "Did not detect a running")) {
    return "it gave up: this user's server registry lists no running server.";
  }
  static const std::string kTurn = "starting its devices at ";
  for (const std::string& line : lines) {
    const size_t turn = line.find(kTurn);
    if (turn != std::string::npos && line.find(" ours do not start", turn + kTurn.size()) != std::string::npos) {
      return "it gave up: another program kept the start turn at the server all the while.";
    }
  }
  if (Contains(log, "timedOut to receive expected reply for zq.daz.RegisterSparseDevice")) {
    const std::string device = LastNotStarted(lines);
    return "it gave up: the server did not answer the registration of " +
           (device.empty() ? "one of its devices." : device + ".");
  }
  if (std::none_of(lines.begin(), lines.end(), IsErrorLine) && !facts.registered && facts.seconds >= 5) {
    return "it gave up after 5 s: the server did not answer its registration of itself.";
  }
  return kUntold;
}

// The sentence broken between words into lines of at most `width` columns,
// the first indented by two, the others by four; a word too long for a
// line is cut.
std::string Broken(const std::string& sentence, size_t width) {
  std::string shown;
  std::string indent = "  ";
  std::string line;  // the words of the line being filled
  for (const std::string& word : Split(sentence, " ", false)) {
    if (!line.empty() && Columns(indent + line + " " + word) > width) {
      shown += FitWidth(indent + line, width) + "\n";
      indent = "    ";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return shown + FitWidth(indent + line, width) + "\n";
}

}  // namespace

StartEnding InferStartEnding(const StartFacts& facts, const std::string& log) {
  const std::vector<std::string> lines = Lines(log);
  StartEnding ending;
  if (!facts.lastErrorOnly && Contains(log, "is held by")) {
    std::vector<std::string> parts;
    for (const std::string& line : lines) {
      std::string part = HeldPart(line);
      if (!part.empty()) parts.push_back(std::move(part));
    }
    auto before = [](const std::string& a, const std::string& b) {
      return strcoll(a.c_str(), b.c_str()) < 0;
    };
    auto same = [](const std::string& a, const std::string& b) { return strcoll(a.c_str(), b.c_str()) == 0; };
    std::sort(parts.begin(), parts.end(), before);
    parts.erase(std::unique(parts.begin(), parts.end(), same), parts.end());
    ending.held =
        "run.sh: the server refused joyrelay's devices; another program holds\n"
        "their names:\n";
    for (const std::string& part : parts) ending.held += HolderLines(part) + "\n";
    ending.held += "  end that program (or run this one against another server) and try again\n";
    ending.why = "it gave up: another program holds the names of its devices.";
    return ending;
  }
  if (!facts.lastErrorOnly) ending.why = Why(facts, log, lines);
  // Said by the sentence alone, or quoted from the log.
  if (!ending.why.empty() && ending.why != kUntold) return ending;
  ending.lastError = LastError(lines);
  if (ending.lastError.empty()) return ending;
  ending.why = ending.why.empty() ? "the last error in its log:" : "it gave up; the last error in its log:";
  return ending;
}

std::string ShownWhy(const StartEnding& ending, size_t width) {
  std::string shown;
  if (!ending.why.empty()) shown += Broken(ending.why, width);
  if (!ending.lastError.empty()) shown += "  " + FitWidth(ending.lastError, width > 2 ? width - 2 : 0) + "\n";
  return shown;
}

bool ReadLogTail(const std::string& path, std::string& tail, std::string& problem) {
  tail.clear();
  // Not waiting for a writer to open a pipe.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A log never written tells nothing.
  if (fd < 0 && errno == ENOENT) return true;
  if (fd < 0) {
    problem = "cannot open " + LoggedText(path) + ": " + strerror(errno);
    return false;
  }
  struct stat status {};
  bool read = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  if (!read) {
    problem = LoggedText(path) + " is not a regular file";
  } else {
    const off_t start = status.st_size > static_cast<off_t>(kLogTailBytes)
                            ? status.st_size - static_cast<off_t>(kLogTailBytes)
                            : 0;
    tail.resize(kLogTailBytes);
    size_t got = 0;
    while (got < tail.size()) {
      const ssize_t count = pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        read = count == 0;
        break;
      }
      got += static_cast<size_t>(count);
    }
    tail.resize(got);
    if (!read) problem = "cannot read " + LoggedText(path) + ": " + strerror(errno);
    // A line cut by the start is no line of the program's.
    if (start > 0) {
      const size_t newline = tail.find('\n');
      tail.erase(0, newline == std::string::npos ? tail.size() : newline + 1);
    }
  }
  close(fd);
  return read;
}

int RunStartEnded(const StartFacts& facts, const std::string& logPath, size_t width) {
  // The holders sort as the person's other tools sort lines.
  setlocale(LC_COLLATE, "");
  std::string log;
  std::string problem;
  if (!ReadLogTail(logPath, log, problem)) {
    fprintf(stderr, "minidaz: %s\n", problem.c_str());
    return EXIT_BAD_INPUT;
  }
  const StartEnding ending = InferStartEnding(facts, log);
  fputs(ending.held.c_str(), stderr);
  fputs(ShownWhy(ending, width).c_str(), stdout);
  return ending.held.empty() ? 0 : 1;
}
