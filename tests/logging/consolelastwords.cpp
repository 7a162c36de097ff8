// A program whose last words wait behind a backlog: it logs the lines to
// standard output through the process's logger, at once, then a fatal
// error (which ends it). The console writer test runs it with standard
// output and error on one pipe that it reads steadily.
//
// usage: consolelastwords <lines> <bytes per line> <bytes of the fatal message>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logger.h"

int main(int argc, char** argv) {
  const int lines = argc > 3 ? atoi(argv[1]) : 0;
  const int bytes = argc > 3 ? atoi(argv[2]) : 0;
  const int fatalBytes = argc > 3 ? atoi(argv[3]) : 0;
  if (lines <= 0 || bytes < 100 || fatalBytes < 100) {
    fprintf(stderr, "usage: consolelastwords <lines> <bytes per line> <bytes of the fatal message> (100 or more)\n");
    return 2;
  }
  Logger::Get();  // the console handlers
  // The console line adds a prefix of its own: the message is a little shorter.
  const std::string filler(static_cast<size_t>(bytes - 40), 'i');
  for (int i = 0; i < lines; ++i) LOG_INFO("line %d %s", i, filler.c_str());
  LOG_FATAL("the last words %s", std::string(static_cast<size_t>(fatalBytes - 16), 'f').c_str());
  return 0;
}
