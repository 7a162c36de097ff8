#include "startended.h"

#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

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
    return "it gave up: the server did not answer the registration of " + LastNotStarted(lines) + ".";
  }
  if (std::none_of(lines.begin(), lines.end(), IsErrorLine) && !facts.registered && facts.seconds >= 5) {
    return "it gave up after 5 s: the server did not answer its registration of itself.";
  }
  return "it gave up; the end of its log says why.";
}

}  // namespace

StartEnding InferStartEnding(const StartFacts& facts, const std::string& log) {
  const std::vector<std::string> lines = Lines(log);
  if (!Contains(log, "is held by")) return {"", Why(facts, log, lines)};
  std::vector<std::string> parts;
  for (const std::string& line : lines) {
    std::string part = HeldPart(line);
    if (!part.empty()) parts.push_back(std::move(part));
  }
  auto before = [](const std::string& a, const std::string& b) { return strcoll(a.c_str(), b.c_str()) < 0; };
  auto same = [](const std::string& a, const std::string& b) { return strcoll(a.c_str(), b.c_str()) == 0; };
  std::sort(parts.begin(), parts.end(), before);
  parts.erase(std::unique(parts.begin(), parts.end(), same), parts.end());
  std::string held =
      "run.sh: the server refused joyrelay's devices; another program holds\n"
      "their names:\n";
  for (const std::string& part : parts) held += HolderLines(part) + "\n";
  held += "  end that program (or run this one against another server) and try again\n";
  return {held, "it gave up: another program holds the names of its devices."};
}

int RunStartEnded(const StartFacts& facts, const std::string& logPath) {
  // The holders sort as the person's other tools sort lines.
  setlocale(LC_COLLATE, "");
  std::ostringstream log;
  std::ifstream file(logPath, std::ios::binary);
  if (file) log << file.rdbuf();
  const StartEnding ending = InferStartEnding(facts, log.str());
  fputs(ending.held.c_str(), stderr);
  if (!ending.why.empty()) printf("%s\n", ending.why.c_str());
  return ending.held.empty() ? 0 : 1;
}
