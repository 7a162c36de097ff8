#pragma once

#include <getopt.h>

#include <string>
#include <vector>

class Logger;

// Codes getopt_long returns for the logging options.
enum LoggingOptionCode : int {
  LOGGING_OPTION_VERBOSITY = 'V',
  LOGGING_OPTION_CONSOLE = 10000,
  LOGGING_OPTION_NO_CONSOLE = 10001,
  LOGGING_OPTION_CONSOLE_COLOR = 10002,
  LOGGING_OPTION_NO_CONSOLE_COLOR = 10003,
  LOGGING_OPTION_LOGFILE = 10004,
  LOGGING_OPTION_NO_LOGFILE = 10005,
  LOGGING_OPTION_LOGFILE_COLOR = 10006,
  LOGGING_OPTION_NO_LOGFILE_COLOR = 10007,
  LOGGING_OPTION_LOGFILE_BUFFER = 10008,
  LOGGING_OPTION_NO_LOGFILE_BUFFER = 10009,
  LOGGING_OPTION_LOGFILE_MAXSIZE = 10010,
};

// The twelve logging entries, for the option table of a program's entry.
// "--logfile" takes its file name from the following word, not from
// "--logfile=NAME".
#define ZQ_LOGGING_LONG_OPTIONS                                                  \
  {"verbosity", required_argument, nullptr, LOGGING_OPTION_VERBOSITY},           \
  {"console", no_argument, nullptr, LOGGING_OPTION_CONSOLE},                     \
  {"no-console", no_argument, nullptr, LOGGING_OPTION_NO_CONSOLE},               \
  {"console-color", no_argument, nullptr, LOGGING_OPTION_CONSOLE_COLOR},         \
  {"no-console-color", no_argument, nullptr, LOGGING_OPTION_NO_CONSOLE_COLOR},   \
  {"logfile", optional_argument, nullptr, LOGGING_OPTION_LOGFILE},               \
  {"no-logfile", no_argument, nullptr, LOGGING_OPTION_NO_LOGFILE},               \
  {"logfile-color", no_argument, nullptr, LOGGING_OPTION_LOGFILE_COLOR},         \
  {"no-logfile-color", no_argument, nullptr, LOGGING_OPTION_NO_LOGFILE_COLOR},   \
  {"logfile-buffer", no_argument, nullptr, LOGGING_OPTION_LOGFILE_BUFFER},       \
  {"no-logfile-buffer", no_argument, nullptr, LOGGING_OPTION_NO_LOGFILE_BUFFER}, \
  {"logfile-maxsize", required_argument, nullptr, LOGGING_OPTION_LOGFILE_MAXSIZE}

// For parsers that read the logging options alone.
extern const char kLoggingShortOptions[];          // "V:"
extern const struct option kLoggingLongOptions[];  // the twelve, then a zero entry

// What "-Vh" prints.
extern const char kVerbosityHelpText[];

// Applies one option getopt_long recognised (code, its argument or null).
// May advance optind past a following file name. False when the option's
// text is in error (reported); the caller then stops parsing. The help
// text is printed at most once per -V word, and not when *helpShown is
// already set: a caller bounds it to one per word with a fresh flag for each
// option, or to one per parse with one flag for all.
bool HandleLoggingOption(int option, char* argument, int argc, char** argv, bool* helpShown, Logger* logger);

// Option words that make a default logger configured like this one.
std::vector<std::string> GetLoggingArguments(Logger* logger);

// What getopt_long prints on standard error when it rejects an option and
// opterr is set, with the same wording, but with the user's word as a log
// line shows outside text (escaped, cut), so that words that arrive by
// request cannot write lines of their own. Call it right after getopt_long
// returned '?' or ':', with argv[optind - 1] as word and optopt as rejected.
// A scan writes them through RejectedOptionReport, which keeps a cluster of
// rejected letters to a few lines.
std::string RejectedOptionText(const char* program, const char* shortOptions,
                               const struct option* longOptions, const char* word, int rejected);
