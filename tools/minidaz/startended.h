#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the run command knows of a program that ended, besides its exit
// status and its log.
struct StartFacts {
  int status = 0;
  bool initAwaited = false;  // the server listed all of its devices, and not it as initialised
  bool registered = false;   // the server listed the program itself
  int64_t seconds = 0;       // since it was started
  // Not joyrelay in its start (joyrelay once it ran, or the server): only
  // the log's last error tells why.
  bool lastErrorOnly = false;
};

// Why it ended, as the run command says it.
struct StartEnding {
  // The server refused its devices because another program holds their
  // names: the lines that say so, holders included (empty otherwise).
  std::string held;
  // One sentence, or empty when nothing tells.
  std::string why;
  // The log's last error line, made safe to show (escaped), when the
  // sentence does not say why by itself; empty otherwise.
  std::string lastError;
};

// How much of the end of a log is read: the lines that tell why a program
// ended are its last ones, and a trace log may hold hundreds of megabytes.
constexpr size_t kLogTailBytes = 1024 * 1024;

// Reads the log's lines as the program writes them. The holders come in the
// order strcoll gives, as the person's locale sorts them.
StartEnding InferStartEnding(const StartFacts& facts, const std::string& log);

// The ending as the run's closing lines show it, each within `width`
// columns: the sentence indented by two and broken between words (further
// lines by four), the last error on a line of its own, cut to the width.
std::string ShownWhy(const StartEnding& ending, size_t width);

// The last kLogTailBytes of the log at `path`, from the start of a line;
// nothing when there is no such file. False, saying why in `problem`, when
// it cannot be read or is no regular file (a pipe's writer could keep the
// reader waiting for ever).
bool ReadLogTail(const std::string& path, std::string& tail, std::string& problem);

// minidaz start-ended: prints the held names on standard error, the shown
// ending on standard output; 1 when another program holds the names, 2 when
// the log cannot be read, 0 otherwise.
int RunStartEnded(const StartFacts& facts, const std::string& logPath, size_t width);
