/*
 * Turns logging options from the command line into calls on a Logger, and a Logger's settings back
 * into option words. HandleLoggingOption takes one option code at a time; a -V argument goes on to
 * HandleVerbosity, which applies its letters one by one and leaves levels to ParseLogLevel. The
 * global optind is shared state: enabling the log file may consume the word it points at, and
 * messages quote the words just before it. GetLoggingArguments goes the other way by comparing a
 * logger with a freshly made one. RejectedOptionText words the messages for options that
 * getopt_long refused, and changes nothing.
 */
#include "loggingoptions.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "consolewriter.h"
#include "fileloghandler.h"
#include "logger.h"
#include "loghandler.h"
#include "logstream.h"
#include "osutils.h"
#include "stringutils.h"

// The colon says that V takes an argument; RejectedOptionText reads the same syntax to tell a
// missing argument from an unknown letter.
const char kLoggingShortOptions[] = "V:";

// The entry with the null name must stay last: the searches through such a table below stop only
// there.
const struct option kLoggingLongOptions[] = {
    ZQ_LOGGING_LONG_OPTIONS,
    {nullptr, 0, nullptr, 0},
};

// The letters described here are the cases of the switch in HandleVerbosity, so a change to one
// needs a change to the other.
const char kVerbosityHelpText[] =
    "Verbosity/logging help:\n"
    "\n"
    "Virtual device projects can generate developer log messages.\n"
    "The -V or --verbosity option controls this.  The primary function\n"
    "is to set the global logging level and control where output goes.\n"
    "\n"
    "In the short form, -V is followed by a log level (number or name) or\n"
    "optional '+' or '-' to enable or disable the following options, denoted\n"
    "by letter.  The default state is 'enable'.  Enablement/disablement state\n"
    "sticks until the next -V option.\n"
    "\n"
    "      -V<level> | --verbosity <level>\n"
    "                          - sets maximum message level reported:\n"
    "                            (0|fatal, 1|error, 2|warning, 3|info, 4|verbose,\n"
    "                             5|trace)\n"
    "\n"
    "      -V-c | --no-console - disable logging to console\n"
    "      -V[+]c | --console  - enable logging to console\n"
    "      -V-C | --no-console-color\n"
    "                          - disable color on console\n"
    "      -V[+]C | --console-color\n"
    "                          - enable color on console\n"
    "      -V-f                - disable logging to file\n"
    "      -V[+]f | --logfile [FILE]\n"
    "                          - enable logging to file\n"
    "      -V-F | --no-logfile-color\n"
    "                          - disable color in file\n"
    "      -V[+]F | --logfile-color\n"
    "                          - enable color in file\n"
    "      -V-b | --no-logfile-buffer\n"
    "                          - disable per-process buffering in logfiles\n"
    "      -V[+]b | --logfile-buffer\n"
    "                          - enable buffering in logfile (default)\n"
    "\n"
    "For example:\n"
    "\n"
    "   '-Vinfo-c+Ff' turns off console logging and logs in color to the default file\n"
    "   '--verbosity 3 --no-console --logfile --logfile-color' is equivalent\n"
    "\n";

namespace {

// Problems with an option's text, shown to the user whatever the level.
#define OPTION_MESSAGE(level) LogStream(1, "", __FILE__, __LINE__, ZQ_FUNCTION, (level))

// argv[index], or an empty text when index is outside the command line.
const char* Word(int argc, char** argv, int index) {
  // Callers pass optind, optind - 1 and optind - 2 unchecked, so the index can be negative or
  // equal to argc.
  if (argv == nullptr || index < 0 || index >= argc || argv[index] == nullptr) return "";
  return argv[index];
}

// The words can come by request: a message shows them escaped.
std::string Shown(const char* text) { return LoggedText(text); }

// The file handler, created when missing; reported when there can be none.
std::shared_ptr<FileLogHandler> FileHandler(Logger* logger) {
  std::shared_ptr<FileLogHandler> handler = logger->GetOrCreateFileHandler();
  // Written straight to standard error, not as a log record, so it depends on neither the level
  // nor the listed handlers. Callers then skip their setting.
  if (handler == nullptr) ConsoleWriter::Get().Write(STDERR_FILENO, "cannot log to file on this platform\n");
  return handler;
}

// Off does not unlink the handlers: they stay listed and Deliver still gives them user-facing
// records. Only turning on creates a missing handler; turning off looks for one, so that none is
// made just to be muted.
void SetConsole(Logger* logger, bool on) {
  for (int target : {LOG_TARGET_STDOUT, LOG_TARGET_STDERR}) {
    std::shared_ptr<LogHandler> handler =
        on ? logger->GetOrCreateHandler(target) : logger->FindHandler(target);
    if (handler != nullptr) handler->SetUserFacingOnly(!on);
  }
}

void SetConsoleColor(Logger* logger, bool on) {
  for (int target : {LOG_TARGET_STDOUT, LOG_TARGET_STDERR}) {
    std::shared_ptr<LogHandler> handler =
        on ? logger->GetOrCreateHandler(target) : logger->FindHandler(target);
    if (handler != nullptr) handler->SetColor(on);
  }
}

// A following word that does not start with '-' names the file.
void EnableLogFile(Logger* logger, int argc, char** argv) {
  std::shared_ptr<FileLogHandler> handler = FileHandler(logger);
  // At this point optind is the word after the option: for "--logfile out.txt" it is "out.txt".
  // Stepping past it keeps it from being parsed again as an operand, and that happens even when
  // there is no file handler to name. In "-Vff a b" each f takes a word, so b is the final name.
  const char* next = Word(argc, argv, optind);
  bool named = optind < argc && next[0] != '-';
  if (named) ++optind;
  if (handler != nullptr && named) handler->SetFileName(next);
}

// With no file handler listed, a null goes to RemoveHandler, which returns false. Otherwise the
// share returned by FindFileHandler keeps the handler alive until the end of this statement, after
// the logger has unlinked it and waited for other writers.
void RemoveLogFile(Logger* logger) { logger->RemoveHandler(logger->FindFileHandler()); }

// Either value creates the file handler when it is missing, so "-V-F" alone also adds one to the
// logger.
void SetFileColor(Logger* logger, bool on) {
  if (std::shared_ptr<FileLogHandler> handler = FileHandler(logger)) handler->SetColor(on);
}

void SetFileBuffered(Logger* logger, bool on) {
  if (std::shared_ptr<FileLogHandler> handler = FileHandler(logger)) handler->SetBuffered(on);
}

// A level (number or name of at least two letters) at the cursor of a -V
// argument; moves the cursor past it. The clamping warning names the whole
// word, so it is given once per word (clampReported): a word of many
// numbers would repeat one line and copy the word once per number.
bool ParseLogLevel(bool negate, bool reportErrors, const char** cursor, int argc, char** argv, Logger* logger,
                   bool* clampReported) {
  // Indexed by level in the loop below: the order must follow the values of the LOG_LEVEL
  // constants.
  static const char* const kNames[] = {"fatal", "error", "warning", "info", "verbose", "trace"};
  const char* text = *cursor;
  char* end = nullptr;
  // A number too large for long long comes back as the largest one, and so ends in the clamping
  // branch like any other number above the range.
  long long number = strtoll(text, &end, 10);
  bool haveNumber = end != text;
  int level = -1;
  const char* next = text;
  if (haveNumber && number == 0) {
    level = LOG_LEVEL_FATAL;
    next = end;
  } else {
    for (int candidate = LOG_LEVEL_FATAL; candidate <= LOG_LEVEL_TRACE; ++candidate) {
      if (candidate > 0 && haveNumber && number == candidate) {
        level = candidate;
        next = end;
        break;
      }
      // Length of the common start of the text and the name. Two letters suffice because no two
      // names share their first two. Only the agreeing letters are consumed: "info-c" moves on by
      // 4 and leaves "-c", while "inc" is read as "in" and leaves "c" for the console.
      size_t agree = 0;
      while (kNames[candidate][agree] != '\0' && text[agree] == kNames[candidate][agree]) ++agree;
      if (agree >= 2) {
        level = candidate;
        next = text + agree;
        break;
      }
    }
    // A number that matched no level: "9" gives trace, with the warning.
    if (level < 0 && haveNumber) {
      if (!*clampReported) {
        OPTION_MESSAGE(LOG_LEVEL_WARNING)
            << "Log level clamped to 5 (trace) in " << Shown(Word(argc, argv, optind - 1));
      }
      *clampReported = true;
      level = LOG_LEVEL_TRACE;
      next = end;
    }
  }
  if (level < 0) {
    // Success with the cursor unmoved: the caller, trying an 'f' as a level, sees from this that
    // it was none.
    if (!reportErrors) return true;
    OPTION_MESSAGE(LOG_LEVEL_ERROR) << "Unexpected option at " << Shown(text) << " in "
                                    << Shown(Word(argc, argv, optind - 1));
    return false;
  }
  *cursor = next;
  // Tested before SetLevel, so a refused level changes nothing. The '-' may stand further back:
  // "-V-c3" fails here, "-V-c+3" does not.
  if (negate) {
    OPTION_MESSAGE(LOG_LEVEL_ERROR) << "Using '-' with log level makes no sense in "
                                    << Shown(Word(argc, argv, optind - 1));
    return false;
  }
  logger->SetLevel(level);
  return true;
}

// Settings take effect as they are read, so those before an error stay. In "info-c+Ff" the level
// becomes info, '-' makes c turn the console off, '+' ends that, F turns file colour on and f
// enables the file. The sign is local, so each -V starts at enable.
bool HandleVerbosity(const char* argument, int argc, char** argv, bool* helpShown, Logger* logger) {
  bool negate = false;
  bool clampReported = false;
  bool wordHelpShown = false;
  const char* p = argument;
  while (*p != '\0') {
    switch (*p) {
      case '+':
        negate = false;
        ++p;
        continue;
      case '-':
        // A '-' holds until a '+', so a second one is refused even with letters between: "-V-c-f"
        // fails, while "-V-cf" turns off both.
        if (negate) {
          OPTION_MESSAGE(LOG_LEVEL_ERROR) << "Multiple '-' in -V at " << Shown(p);
          return false;
        }
        negate = true;
        ++p;
        continue;
      case 'h':
        // Once per word, and not at all when the caller's flag says it was
        // already shown: more copies tell nothing more, and a word of a
        // million letters would print gigabytes.
        if (!wordHelpShown && (helpShown == nullptr || !*helpShown)) {
          // Not a log record, so neither the level nor a console turned off earlier in the word
          // hides it. The sign is not looked at for h.
          WriteToConsole(STDOUT_FILENO, kVerbosityHelpText);
        }
        wordHelpShown = true;
        if (helpShown != nullptr) *helpShown = true;
        ++p;
        continue;
      case 'c':
        SetConsole(logger, !negate);
        ++p;
        continue;
      case 'C':
        SetConsoleColor(logger, !negate);
        ++p;
        continue;
      case 'F':
        SetFileColor(logger, !negate);
        ++p;
        continue;
      case 'b':
        SetFileBuffered(logger, !negate);
        ++p;
        continue;
      case 'f':
        // "fa", "fat", ... name the fatal level.
        if (p[1] != '\0') {
          // Tried on a copy of the cursor: in "fF" only one letter agrees with "fatal", q stays at
          // p, and the f means the file. In "fatal" q moves past the name and the file is left
          // alone.
          const char* q = p;
          if (!ParseLogLevel(negate, false, &q, argc, argv, logger, &clampReported)) return false;
          if (q != p) {
            p = q;
            continue;
          }
        }
        if (negate) {
          RemoveLogFile(logger);
        } else {
          EnableLogFile(logger, argc, argv);
        }
        ++p;
        continue;
      default:
        // On success the cursor has moved by at least one character, since text that is no level
        // is an error here; the loop therefore ends.
        if (!ParseLogLevel(negate, true, &p, argc, argv, logger, &clampReported)) return false;
        continue;
    }
  }
  return true;
}

bool HandleMaxSize(const char* argument, int argc, char** argv, Logger* logger) {
  const char* text = argument != nullptr ? argument : "";
  // The option word: the one before the argument, or the argument's own
  // word when it was attached ("--logfile-maxsize=N").
  const char* previous = Word(argc, argv, optind - 1);
  // Compares pointers, not text. For "--logfile-maxsize 5" the argument is the word at optind - 1
  // itself, so the option is one word earlier. For "--logfile-maxsize=5" it points into the middle
  // of that word, which then is the option.
  const char* option = (argument != nullptr && previous != argument) ? previous : Word(argc, argv, optind - 2);
  std::istringstream in(text);
  int64_t size = 0;
  // Fails for empty text, for text without a leading number, and for a number that does not fit in
  // 64 signed bits.
  if (!(in >> size)) {
    OPTION_MESSAGE(LOG_LEVEL_ERROR) << "Expected integral size, got " << Shown(text) << " for "
                                    << Shown(option);
    return false;
  }
  // Read as signed so that "-5" is caught here; as unsigned it would wrap to a huge size. The cast
  // below relies on this test.
  if (size <= 0) {
    OPTION_MESSAGE(LOG_LEVEL_ERROR) << "Expected positive size, got " << Shown(text) << " for "
                                    << Shown(option);
    return false;
  }
  if (std::shared_ptr<FileLogHandler> handler = FileHandler(logger))
    handler->SetMaxSize(static_cast<uint64_t>(size));
  return true;
}

}  // namespace

// False means the option's text was refused. A missing file handler or an unknown code is reported
// but still returns true.
bool HandleLoggingOption(int option, char* argument, int argc, char** argv, bool* helpShown, Logger* logger) {
  switch (option) {
    case LOGGING_OPTION_VERBOSITY:
      return HandleVerbosity(argument != nullptr ? argument : "", argc, argv, helpShown, logger);
    case LOGGING_OPTION_CONSOLE:
    case LOGGING_OPTION_NO_CONSOLE:
      SetConsole(logger, option == LOGGING_OPTION_CONSOLE);
      return true;
    case LOGGING_OPTION_CONSOLE_COLOR:
    case LOGGING_OPTION_NO_CONSOLE_COLOR:
      SetConsoleColor(logger, option == LOGGING_OPTION_CONSOLE_COLOR);
      return true;
    case LOGGING_OPTION_LOGFILE:
      EnableLogFile(logger, argc, argv);
      return true;
    case LOGGING_OPTION_NO_LOGFILE:
      RemoveLogFile(logger);
      return true;
    case LOGGING_OPTION_LOGFILE_COLOR:
    case LOGGING_OPTION_NO_LOGFILE_COLOR:
      SetFileColor(logger, option == LOGGING_OPTION_LOGFILE_COLOR);
      return true;
    case LOGGING_OPTION_LOGFILE_BUFFER:
    case LOGGING_OPTION_NO_LOGFILE_BUFFER:
      SetFileBuffered(logger, option == LOGGING_OPTION_LOGFILE_BUFFER);
      return true;
    case LOGGING_OPTION_LOGFILE_MAXSIZE:
      return HandleMaxSize(argument, argc, argv, logger);
    default:
      OPTION_MESSAGE(LOG_LEVEL_ERROR)
          << "Unhandled argument value " << option << " for " << Shown(Word(argc, argv, optind - 1));
      return true;
  }
}

// Mostly emits what differs from the defaults. A logger at level 4 that writes to /tmp/a.log in
// colour, otherwise as made, gives "-V4", "-Vf", "/tmp/a.log" and "-VF".
std::vector<std::string> GetLoggingArguments(Logger* logger) {
  Logger defaults(true);
  // Never added to a logger; it serves only to be asked for its default settings. Declared after
  // its owner, it is destroyed first.
  FileLogHandler defaultFile(&defaults);
  std::vector<std::string> words;
  std::string letters;
  auto flush = [&]() {
    if (!letters.empty()) words.push_back("-V" + letters);
    letters.clear();
  };

  // The level comes first, while no '-' is in force: after one, ParseLogLevel would refuse it.
  if (logger->GetLevel() != defaults.GetLevel()) letters += std::to_string(logger->GetLevel());

  // Shares of the handlers: another thread may remove them meanwhile.
  std::shared_ptr<LogHandler> out = logger->FindHandler(LOG_TARGET_STDOUT);
  std::shared_ptr<LogHandler> err = logger->FindHandler(LOG_TARGET_STDERR);
  if (out != nullptr || err != nullptr) {
    std::shared_ptr<LogHandler> defaultOut = defaults.FindHandler(LOG_TARGET_STDOUT);
    std::shared_ptr<LogHandler> defaultErr = defaults.FindHandler(LOG_TARGET_STDERR);
    if (defaultOut == nullptr || defaultErr == nullptr) letters += "c";
    if (out != nullptr && err != nullptr) {
      // One coloured handler counts as colour on, because the letter C sets both at once.
      bool color = out->GetColor() || err->GetColor();
      bool defaultColor = (defaultOut != nullptr && defaultOut->GetColor()) ||
                          (defaultErr != nullptr && defaultErr->GetColor());
      if (color != defaultColor) letters += color ? "C" : "-C";
    }
  } else {
    letters += "-c";
  }

  std::shared_ptr<FileLogHandler> file = std::dynamic_pointer_cast<FileLogHandler>(logger->FindFileHandler());
  if (file != nullptr) {
    // Ends the word: a "-C" or "-c" already in it would leave '-' in force and turn the f into a
    // removal.
    flush();
    letters += "f";
    std::string name = file->GetFileName();
    if (name != FileLogHandler::GetDefaultLogFileName()) {
      // The name must directly follow the word that ends in f, as EnableLogFile looks only at the
      // next word.
      flush();
      words.push_back(GetFullPath(name));
    }
    if (file->GetColor() != defaultFile.GetColor()) letters += file->GetColor() ? "F" : "-F";
    if (file->IsBuffered() != defaultFile.IsBuffered()) letters += file->IsBuffered() ? "b" : "-b";
    if (file->GetMaxSize() != defaultFile.GetMaxSize()) {
      // The size has no letter within -V, so the letters so far are closed and it follows as a
      // long option with its value.
      flush();
      words.push_back("--logfile-maxsize");
      words.push_back(std::to_string(file->GetMaxSize()));
    }
  }
  flush();
  return words;
}

namespace {

// The entry getopt_long takes a long option word for: the exact name, else
// the first the word abbreviates; null when none.
const struct option* FindLongOption(const struct option* longOptions, const std::string& name) {
  const struct option* first = nullptr;
  for (const struct option* entry = longOptions; entry->name != nullptr; ++entry) {
    if (strncmp(entry->name, name.c_str(), name.size()) != 0) continue;
    // The compared part agrees, so equal length means the exact name. It wins even after a longer
    // match: "no-console" is found although "no-console-color" starts with it too.
    if (strlen(entry->name) == name.size()) return entry;
    if (first == nullptr) first = entry;
  }
  return first;
}

// Two names with the same effect are no ambiguity, whichever of them an abbreviation meant.
bool SameEffect(const struct option& a, const struct option& b) {
  return a.has_arg == b.has_arg && a.flag == b.flag && a.val == b.val;
}

// Whether a rejection can be a long option's: an unknown one (0), or the
// code of an entry that lacks or refuses its argument.
bool IsLongOptionCode(const struct option* longOptions, int rejected) {
  if (rejected == 0) return true;
  for (const struct option* entry = longOptions; entry->name != nullptr; ++entry) {
    if (entry->val == rejected) return true;
  }
  return false;
}

}  // namespace

// The word is the one before optind, and rejected is the option code or letter that getopt_long
// refused. The long-option texts are tried first; whatever does not fit them is worded as a short
// option.
std::string RejectedOptionText(const char* program, const char* shortOptions,
                               const struct option* longOptions, const char* word, int rejected) {
  const std::string start = std::string(program) + ": ";
  // The letters of a cluster after a long option's word leave that word
  // before optind: it is not looked at for them (a long word would be read
  // again for every letter).
  if (word != nullptr && word[0] == '-' && word[1] == '-' && word[2] != '\0' &&
      IsLongOptionCode(longOptions, rejected)) {
    const std::string text = word + 2;
    const std::string name = text.substr(0, text.find('='));
    const struct option* found = FindLongOption(longOptions, name);
    // A short option of a later word also leaves this word before optind:
    // the long word is the rejected one only when its option is.
    if (rejected == 0) {
      // Collects the other entries the name abbreviates, if their effect differs. "--no-logfile-"
      // fits both no-logfile-color and no-logfile-buffer, so both are named. It stays empty when
      // nothing was found or all matches do the same, and the word is then called unrecognized.
      std::string possibilities;
      for (const struct option* entry = longOptions; found != nullptr && entry->name != nullptr; ++entry) {
        if (entry != found && strncmp(entry->name, name.c_str(), name.size()) == 0 &&
            !SameEffect(*entry, *found))
          possibilities += " '--" + std::string(entry->name) + "'";
      }
      if (possibilities.empty()) return start + "unrecognized option '" + LoggedText(word) + "'\n";
      return start + "option '" + LoggedText(word) + "' is ambiguous; possibilities: '--" + found->name +
             "'" + possibilities + "\n";
    }
    // A different code means the refusal came from a short option in a later word, and control
    // falls through to the letter texts.
    if (found != nullptr && found->val == rejected) {
      if (found->has_arg == no_argument && text.find('=') != std::string::npos)
        return start + "option '--" + found->name + "' doesn't allow an argument\n";
      return start + "option '--" + found->name + "' requires an argument\n";
    }
  }
  const std::string letter = LoggedText(std::string(1, static_cast<char>(rejected)));
  // The range test comes before strchr, which would find the terminator for 0, making known[1] a
  // read past the end, and would cut a code of 256 or more down to some letter. ':' and ';' are
  // syntax in the option string, not options.
  const char* known = rejected > 0 && rejected < 256 && rejected != ':' && rejected != ';'
                          ? strchr(shortOptions, rejected)
                          : nullptr;
  // With "V:" a refused V lacks its argument; a letter not in the string, or one without a colon,
  // is called invalid.
  if (known != nullptr && known[1] == ':') return start + "option requires an argument -- '" + letter + "'\n";
  return start + "invalid option -- '" + letter + "'\n";
}
