#pragma once

#include <cstdint>
#include <string>

// What the run command knows of a program that ended during its start,
// besides its exit status and its log.
struct StartFacts {
  int status = 0;
  bool initAwaited = false;  // the server listed all of its devices, and not it as initialised
  bool registered = false;   // the server listed the program itself
  int64_t seconds = 0;       // since it was started
};

// Why it ended, as the run command says it.
struct StartEnding {
  // The server refused its devices because another program holds their
  // names: the lines that say so, holders included (empty otherwise).
  std::string held;
  // One sentence, or empty when the status and the log do not tell.
  std::string why;
};

// Reads the log's lines as the program writes them. The holders come in the
// order strcoll gives, as the person's locale sorts them.
StartEnding InferStartEnding(const StartFacts& facts, const std::string& log);

// minidaz start-ended: prints the held names on standard error, the sentence
// on standard output; 1 when another program holds the names, 0 otherwise.
int RunStartEnded(const StartFacts& facts, const std::string& logPath);
