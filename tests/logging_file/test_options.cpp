/*
 * Tests the logging options from three sides: words parsed into a logger, a logger rendered back
 * into words, and the complaints about options that getopt_long rejects. The parsing tests share a
 * fixture that rebuilds the process-wide logger's handlers, captures both output streams and
 * compares a one-line description of the resulting state. The rendering tests build loggers of
 * their own and feed the rendered words back through the parser. The rejection tests put the same
 * words through getopt_long and through the project's own wording and compare the texts. The
 * scanner's variables are global, so each scan resets them before it starts.
 */
#include <getopt.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "consolecapture.h"
#include "logtestsupport.h"
#include "loggingoptions.h"
#include "osutils.h"
#include "rejectedoptionreport.h"
#include "stdiologhandler.h"
#include "stringutils.h"

namespace {

using consolecapture::CaptureStderr;
using consolecapture::CaptureStdout;
using consolecapture::GetCapturedStderr;
using consolecapture::GetCapturedStdout;

// Spelled out here instead of being taken from kVerbosityHelpText, so a change to the help fails
// the test until both copies agree.
const char kExpectedHelp[] =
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

// The observable logging configuration, as one line of text.
std::string Describe(Logger* logger) {
  std::string text = "level=" + std::to_string(logger->GetLevel());
  // Targets print as their numbers. The expected strings rely on standard output being 0 and
  // standard error being 1, in that order.
  for (int target : {LOG_TARGET_STDOUT, LOG_TARGET_STDERR}) {
    std::shared_ptr<LogHandler> h = logger->FindHandler(target);
    text += " con" + std::to_string(target) + "=";
    // A console that was switched off keeps its handler and reads "user", because it still shows
    // user-facing messages. "none" means that no handler is attached to the target at all.
    text += h == nullptr ? "none" : std::string(h->IsUserFacingOnly() ? "user" : "all") + (h->GetColor() ? "+color" : "");
  }
  // The cast gives null both when there is no file handler and when the handler found is of
  // another type, so both cases read as "none".
  auto file = std::dynamic_pointer_cast<FileLogHandler>(logger->FindFileHandler());
  text += " file=";
  if (file == nullptr) return text + "none";
  std::string name = file->GetFileName();
  // The default name is replaced by a fixed word, so the expected strings don't depend on where
  // the tests run.
  text += name == FileLogHandler::GetDefaultLogFileName() ? "default" : name;
  if (file->GetColor()) text += " fcolor";
  if (!file->IsBuffered()) text += " unbuffered";
  // 134217728 is 128 * 1024 * 1024, the limit a new handler has in these tests. Only a different
  // limit is printed, so a changed default would add " max=" to the expectations that mention a
  // file.
  if (file->GetMaxSize() != 134217728u) text += " max=" + std::to_string(file->GetMaxSize());
  return text;
}

// The process-wide logger with plain console handlers on captured streams,
// so messages read as the user sees them.
class LoggingOptions : public ::testing::Test {
 protected:
  // The colour variable is set before the handlers are built and overwrites a value inherited from
  // the shell, so colour shows up only where a test asks for it. Reset(false) leaves no console
  // handlers, hence the two added by hand.
  void SetUp() override {
    setenv("ZQLOG_COLOR", "0", 1);
    logger = Logger::Get();
    logger->Reset(false);
    logger->AddHandler(std::make_shared<StdioLogHandler>(logger, LOG_TARGET_STDOUT));
    logger->AddHandler(std::make_shared<StdioLogHandler>(logger, LOG_TARGET_STDERR));
  }
  // The logger and the environment outlive the fixture, so both have to be put back here or the
  // next test would start from this one's settings.
  void TearDown() override {
    logger->Reset(true);
    unsetenv("ZQLOG_COLOR");
  }
  // Parses words into the process-wide logger; captures the console.
  bool Parse(const std::vector<std::string>& words, std::vector<std::string>* unknown = nullptr) {
    // Capturing starts before the parse because errors and help are written during it. Each call
    // replaces out, err and help, so a test must check them before it parses again.
    CaptureStdout();
    CaptureStderr();
    help = false;
    bool ok = ParseLoggingWords(words, logger, &help, unknown);
    out = GetCapturedStdout();
    err = GetCapturedStderr();
    return ok;
  }
  // Points at the process-wide logger; the fixture doesn't own it and only changes its
  // configuration.
  Logger* logger = nullptr;
  bool help = false;
  std::string out, err;
  TempDir dir;
};

// What Describe() gives right after SetUp: level 3 (info), both consoles showing all messages, no
// file.
const std::string kDefaults = "level=3 con0=all con1=all file=none";

// Each row starts from a rebuilt logger and fixes the verdict, the resulting state and the exact
// text on standard error. Words are applied from left to right and what came before an error stays
// in force: -V4x fails at x but leaves level 4, and -V-c-f fails at the second '-' with both
// consoles already reduced to user-facing messages.
TEST_F(LoggingOptions, VerbosityTable) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    std::string state;   // Describe() afterwards
    std::string errors;  // standard error afterwards
  };
  // Level names may be shortened: tr gives 5, verb 4 and fa 0. A lone t is refused, while a lone f
  // is the file letter. Letters may follow the level directly, as in infoc. Levels above 5 are
  // clamped with a warning and still succeed. Several file settings attach a file handler by
  // themselves: -V-b alone ends with the default file, unbuffered. A size is read up to its first
  // non-digit, so 4096kb means 4096 and isn't scaled.
  const Case cases[] = {
      {{"-V5"}, true, "level=5 con0=all con1=all file=none", ""},
      {{"-Vtrace"}, true, "level=5 con0=all con1=all file=none", ""},
      {{"-Vtr"}, true, "level=5 con0=all con1=all file=none", ""},
      {{"-Vverb"}, true, "level=4 con0=all con1=all file=none", ""},
      {{"-V0"}, true, "level=0 con0=all con1=all file=none", ""},
      {{"-Vwarn"}, true, "level=2 con0=all con1=all file=none", ""},
      {{"--verbosity", "error"}, true, "level=1 con0=all con1=all file=none", ""},
      {{"-V7"}, true, "level=5 con0=all con1=all file=none", "warning: Log level clamped to 5 (trace) in -V7\n"},
      {{"--verbosity", "12"}, true, "level=5 con0=all con1=all file=none",
       "warning: Log level clamped to 5 (trace) in 12\n"},
      // The warning names the word: once per word, however many numbers.
      {{"-V7c8c9", "-V6"}, true, "level=5 con0=all con1=all file=none",
       "warning: Log level clamped to 5 (trace) in -V7c8c9\nwarning: Log level clamped to 5 (trace) in -V6\n"},
      {{"-Vt"}, false, kDefaults, "error: Unexpected option at t in -Vt\n"},
      {{"-V4x"}, false, "level=4 con0=all con1=all file=none", "error: Unexpected option at x in -V4x\n"},
      {{"-V-3"}, false, kDefaults, "error: Using '-' with log level makes no sense in -V-3\n"},
      {{"-V-c-f"}, false, "level=3 con0=user con1=user file=none", "error: Multiple '-' in -V at -f\n"},
      {{"-V-c+c"}, true, kDefaults, ""},
      {{"-Vinfoc"}, true, kDefaults, ""},
      {{"-Vfa"}, true, "level=0 con0=all con1=all file=none", ""},
      {{"-V-fa"}, false, kDefaults, "error: Using '-' with log level makes no sense in -V-fa\n"},
      {{"-Vf"}, true, "level=3 con0=all con1=all file=default", ""},
      {{"-VfF"}, true, "level=3 con0=all con1=all file=default fcolor", ""},
      {{"-Vf", "-V-cf"}, true, "level=3 con0=user con1=user file=none", ""},
      {{"-VC"}, true, "level=3 con0=all+color con1=all+color file=none", ""},
      {{"-VC", "-V-C"}, true, kDefaults, ""},
      {{"-V-b"}, true, "level=3 con0=all con1=all file=default unbuffered", ""},
      {{"--no-logfile-color"}, true, "level=3 con0=all con1=all file=default", ""},
      {{"--logfile-buffer", "--no-logfile-buffer"}, true, "level=3 con0=all con1=all file=default unbuffered", ""},
      {{"--logfile", "--no-logfile"}, true, kDefaults, ""},
      {{"--no-console", "--console"}, true, kDefaults, ""},
      {{"--console-color"}, true, "level=3 con0=all+color con1=all+color file=none", ""},
      {{"-Vinfo-c+Ff"}, true, "level=3 con0=user con1=user file=default fcolor", ""},
      {{"--verbosity", "3", "--no-console", "--logfile", "--logfile-color"}, true,
       "level=3 con0=user con1=user file=default fcolor", ""},
      {{"--logfile-maxsize", "4096"}, true, "level=3 con0=all con1=all file=default max=4096", ""},
      {{"--logfile-maxsize", "4096kb"}, true, "level=3 con0=all con1=all file=default max=4096", ""},
      {{"--logfile-maxsize", "0"}, false, kDefaults, "error: Expected positive size, got 0 for --logfile-maxsize\n"},
      {{"--logfile-maxsize", "-5"}, false, kDefaults, "error: Expected positive size, got -5 for --logfile-maxsize\n"},
      {{"--logfile-maxsize", "abc"}, false, kDefaults, "error: Expected integral size, got abc for --logfile-maxsize\n"},
      {{"--logfile-maxsize=abc"}, false, kDefaults,
       "error: Expected integral size, got abc for --logfile-maxsize=abc\n"},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& w : c.words) words += w + " ";
    // SetUp ran once for the whole table, so the logger is rebuilt for each row; otherwise a level
    // or file from one row would show up in the next.
    logger->Reset(false);
    logger->AddHandler(std::make_shared<StdioLogHandler>(logger, LOG_TARGET_STDOUT));
    logger->AddHandler(std::make_shared<StdioLogHandler>(logger, LOG_TARGET_STDERR));
    // Has to come first: the parse changes the logger and fills err, out and help, which the
    // checks below read.
    EXPECT_EQ(Parse(c.words), c.ok) << words;
    EXPECT_EQ(Describe(logger), c.state) << words;
    EXPECT_EQ(err, c.errors) << words;
    EXPECT_EQ(out, "") << words;
    EXPECT_FALSE(help) << words;
  }
}

// The letter f takes the next word as its file name, so the name is consumed and only -x comes
// back as unknown. Unknown words don't make the parse fail when the caller supplies a vector for
// them.
TEST_F(LoggingOptions, FileNameComesFromTheFollowingWord) {
  std::string name = dir / "named.log";
  std::vector<std::string> unknown;
  EXPECT_TRUE(Parse({"-Vf", name, "-x"}, &unknown));
  EXPECT_EQ(Describe(logger), "level=3 con0=all con1=all file=" + name);
  EXPECT_EQ(unknown, std::vector<std::string>{"-x"});

  // A word starting with '-' is left for the program's own options.
  logger->Reset(false);
  // The vector is reused, so the -x from the first parse has to go before the second comparison.
  unknown.clear();
  EXPECT_TRUE(Parse({"-Vf", "-x"}, &unknown));
  // Reset(false) removed the console handlers and none were added again, so both targets read
  // "none" here.
  EXPECT_EQ(Describe(logger), "level=3 con0=none con1=none file=default");
  EXPECT_EQ(unknown, std::vector<std::string>{"-x"});

  logger->Reset(false);
  EXPECT_TRUE(Parse({"--logfile", name}));
  EXPECT_EQ(Describe(logger), "level=3 con0=none con1=none file=" + name);
}

TEST_F(LoggingOptions, HelpIsPrintedExactly) {
  EXPECT_TRUE(Parse({"-Vh"}));
  EXPECT_EQ(out, kExpectedHelp);
  EXPECT_TRUE(help);
  // Compares the constant itself as well, so the printed text and the exported text are each held
  // to the same copy.
  EXPECT_EQ(std::string(kVerbosityHelpText), kExpectedHelp);
  // Letters after the help still apply.
  EXPECT_TRUE(Parse({"-Vhtrace"}));
  // Parse cleared the flag before this call, so a true value comes from this word's h and not from
  // the previous parse.
  EXPECT_TRUE(help);
  EXPECT_EQ(logger->GetLevel(), LOG_LEVEL_TRACE);
  // Once per parse with one flag, however often asked for.
  EXPECT_TRUE(Parse({"-Vhhh", "--verbosity", "h", "-V" + std::string(10000, 'h')}));
  // out holds the last parse alone. Its three words ask for help more than ten thousand times, yet
  // the text appears once, because they share one help flag.
  EXPECT_EQ(out, kExpectedHelp);
  // Without a flag, once per word.
  std::vector<std::string> words = {"program", "-Vhh", "-V" + std::string(10000, 'h')};
  // The pointers lead into the strings in words, so that vector must not change while argv is in
  // use. The closing null matches the layout of a real argument vector.
  std::vector<char*> argv = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  CaptureStdout();
  // Adding 2 skips "-V", which leaves the option's argument as getopt_long would deliver it. With
  // a null flag nothing is remembered between the two calls, so each prints the help once and two
  // copies are expected.
  for (int index : {1, 2}) EXPECT_TRUE(HandleLoggingOption('V', argv[index] + 2, 3, argv.data(), nullptr, logger));
  EXPECT_EQ(GetCapturedStdout(), std::string(kExpectedHelp) + kExpectedHelp);
}

TEST_F(LoggingOptions, UnknownCodeIsReportedAndAccepted) {
  std::vector<std::string> words = {"program", "--mystery"};
  std::vector<char*> argv = {words[0].data(), words[1].data(), nullptr};
  // The message names the word just before optind, so 2 makes it argv[1], which is --mystery.
  optind = 2;
  CaptureStderr();
  // A code that the handler doesn't know is reported on standard error, but the result is still
  // true; only the message shows that something was wrong.
  EXPECT_TRUE(HandleLoggingOption(12345, nullptr, 2, argv.data(), nullptr, logger));
  EXPECT_EQ(GetCapturedStderr(), "error: Unhandled argument value 12345 for --mystery\n");
  // Out-of-range option indexes read as empty words, never past argv.
  optind = 0;
  CaptureStderr();
  // With optind at 0 the word before it would be argv[-1], so its name reads as empty. The
  // option's argument is null and reads as empty too, which is why the expected message has
  // nothing after "got" and nothing after "for".
  EXPECT_FALSE(HandleLoggingOption(LOGGING_OPTION_LOGFILE_MAXSIZE, nullptr, 2, argv.data(), nullptr, logger));
  EXPECT_EQ(GetCapturedStderr(), "error: Expected integral size, got  for \n");
}

// One thread reads the configuration back while another switches the file
// handler off and on and a third logs through it: whatever handler a thread
// holds stays alive until it lets it go.
TEST_F(LoggingOptions, ConfigurationIsReadWhileTheFileHandlerComesAndGoes) {
  // Done before the threads start, while nothing else touches the handlers. The result of
  // FindHandler is used unchecked because SetUp attached both targets.
  for (int target : {LOG_TARGET_STDOUT, LOG_TARGET_STDERR})
    logger->FindHandler(target)->SetUserFacingOnly(true);
  // A steady clock keeps the run at two seconds even if the system time is adjusted meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto running = [&deadline] { return std::chrono::steady_clock::now() < deadline; };
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (running()) {
      std::vector<std::string> words = GetLoggingArguments(logger);
      for (const std::shared_ptr<LogHandler>& handler : logger->GetHandlers()) {
        if (auto* file = dynamic_cast<FileLogHandler*>(handler.get())) words.push_back(file->GetFileName());
      }
      ++reads;
    }
  });
  std::thread switcher([&] {
    for (int i = 0; running(); ++i) {
      // The steps repeat in threes: 0 removes the file handler, 1 attaches one, 2 turns off its
      // buffering. Step 3 then removes it again, so the reader and the writer keep meeting a
      // handler that is about to go.
      const int code = i % 3 == 0 ? LOGGING_OPTION_NO_LOGFILE
                                  : (i % 3 == 1 ? LOGGING_OPTION_LOGFILE : LOGGING_OPTION_NO_LOGFILE_BUFFER);
      EXPECT_TRUE(HandleLoggingOption(code, nullptr, 0, nullptr, nullptr, logger));
    }
  });
  // The writer has a stop flag of its own instead of the deadline, so it keeps logging until the
  // other two threads have been joined and overlaps them to their end.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) LogPrintf(false, "", "f.cpp", 1, "A::B", LOG_LEVEL_INFO, "line %d", i);
  });
  reader.join();
  switcher.join();
  stop = true;
  writer.join();
  // Shows that the reader finished at least one round, so the test can't pass without having read
  // anything.
  EXPECT_GT(reads.load(), 0);
}

// The scanner's complaints for rejected words, once from getopt_long itself
// (opterr set), once written by RejectedOptionText and once by the
// RejectedOptionReport of a scan, with the complaints off; "program" as
// argv[0].
struct Complaints {
  std::string scanner;
  std::string written;
  std::string reported;
};

// Scans the same words three times, once for each source of text, because a single scan can't have
// the scanner both complain and stay silent. Afterwards opterr is left at 0, so later scans in the
// process are silent unless they set it.
Complaints ComplaintsFor(const std::vector<std::string>& words) {
  auto scan = [&words](bool scannerComplains, std::string* written, std::string* reported) {
    // Built anew for every scan: getopt_long reorders the pointers in argv as it moves other words
    // behind the options, and a second scan has to see the original order.
    std::vector<std::string> storage = {"program"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // The pointers are taken only after storage has its final size; a later insertion could move
    // the strings and leave argv dangling.
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    RejectedOptionReport report(argv[0], kLoggingShortOptions, kLoggingLongOptions);
    // In the GNU library 0 makes getopt_long start over completely, including its place inside a
    // cluster of letters. Setting 1 would not clear that place.
    optind = 0;
    opterr = scannerComplains ? 1 : 0;
    while (true) {
      report.BeforeScan();
      const int code = getopt_long(argc, argv.data(), kLoggingShortOptions, kLoggingLongOptions, nullptr);
      // Runs before the check for -1, so the report also sees the end of the scan and can still
      // add text there.
      if (reported != nullptr) *reported += report.AfterScan(code, argc, argv.data(), nullptr);
      if (code == -1) break;
      // Both '?' and ':' mean a rejection. Inside a cluster getopt_long moves optind on only after
      // the last letter, so the word before optind isn't yet the cluster, and the rejected letter
      // has to come from optopt.
      if ((code == '?' || code == ':') && written != nullptr)
        *written +=
            RejectedOptionText(argv[0], kLoggingShortOptions, kLoggingLongOptions, argv[optind - 1], optopt);
    }
    opterr = 0;
  };
  Complaints complaints;
  // Only the first scan writes its complaints to standard error; the other two hand their text
  // back through the strings.
  CaptureStderr();
  scan(true, nullptr, nullptr);
  complaints.scanner = GetCapturedStderr();
  scan(false, &complaints.written, nullptr);
  scan(false, nullptr, &complaints.reported);
  return complaints;
}

// Every kind of rejection reads as the C library's own complaint: unknown
// and ambiguous long options (with what follows '='), an argument given to
// an option without one, a missing argument in the long and short forms,
// unknown letters of a cluster after an accepted long option.
TEST(RejectedOptions, ReadAsTheScannersOwnComplaint) {
  // --no-c fits both --no-console and --no-console-color and is ambiguous, whereas --verb fits
  // only --verbosity and therefore fails for want of an argument. In -xyV followed by 3, x and y
  // are rejected but V is accepted with 3 as its argument; in -qV at the end, V has none. After
  // "--" scanning stops, so only -x is complained about in that row.
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"},
      {"word", "--nope=3", "other"},
      {"--no-c"},
      {"--no-c=5"},
      {"--con", "--logf"},
      {"--=a"},
      {"--console=1", "--no-console-c=1"},
      {"--logfile-maxsize"},
      {"--verbosity"},
      {"--verb"},
      {"-x"},
      {"-xV"},
      {"-V"},
      {"--console", "-xy"},
      {"--verbosity=3", "-q:;", "--logfile=a", "--logfile"},
      {"-V3", "-x", "--", "--nope"},
      // Clusters of up to three rejected letters, among other words.
      {"-qqq", "-q", "w", "-qq", "--console", "-ab", "x", "y", "-c"},
      {"--nope", "-xyz", "w", "-qV"},
      {"-xyV", "3", "-z", "-xy"},
      {"w", "-x", "--no-console=1", "-abc", "--con"},
  };
  for (const std::vector<std::string>& words : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    Complaints complaints = ComplaintsFor(words);
    // Without this check a row that the scanner accepts would pass by comparing empty strings.
    EXPECT_FALSE(complaints.scanner.empty());
    EXPECT_EQ(complaints.written, complaints.scanner);
    EXPECT_EQ(complaints.reported, complaints.scanner);
  }
}

// A cluster's first three rejected letters are complained about as the
// scanner does, the rest of its letters in one line that counts them and
// shows the word's start; each word counts on its own, wherever the scanner
// meets it.
TEST(RejectedOptions, ClusterShowsItsFirstLettersThenACount) {
  // These two helpers build the expected lines: one for a rejected letter, and one for the count
  // of the remaining letters, with a singular form for "1".
  auto invalid = [](const std::string& letter) { return "program: invalid option -- '" + letter + "'\n"; };
  auto more = [](const std::string& count, const std::string& word) {
    return "program: " + count + " more rejected option" + (count == "1" ? "" : "s") + " in '" + word + "'\n";
  };
  const std::string abc = invalid("a") + invalid("b") + invalid("c");
  const std::string qqq = invalid("q") + invalid("q") + invalid("q");
  struct Case {
    std::vector<std::string> words;
    std::string reported;
  };
  // The first three rejected letters get a line each, so -abcdef shows a, b, c and counts 3 more.
  // For 20000 times q the count is 19997, and the word shows its dash and 31 letters of its 20001
  // bytes. In -abcdeV with 3 the V is accepted, which leaves d and e; in -abcdV the V lacks its
  // argument and counts as rejected, again giving 2. Four separate -a words never reach a count.
  const std::vector<Case> cases = {
      {{"-abcd"}, abc + more("1", "-abcd")},
      {{"--zz", "-" + std::string(20000, 'q')},
       "program: unrecognized option '--zz'\n" + qqq +
           more("19997", "-" + std::string(31, 'q') + "...(20001 bytes)")},
      // The cluster ends in an accepted option, or in one that lacks its argument.
      {{"-abcdeV", "3"}, abc + more("2", "-abcdeV")},
      {{"-abcdV"}, abc + more("2", "-abcdV")},
      // Neighbouring clusters, with and without words between them.
      {{"-abcd", "-abcdef"}, abc + more("1", "-abcd") + abc + more("3", "-abcdef")},
      {{"w", "-abcd", "x", "y", "-abcd", "-V3", "-abcd"},
       abc + more("1", "-abcd") + abc + more("1", "-abcd") + abc + more("1", "-abcd")},
      {{"-a", "-a", "-a", "-a"}, invalid("a") + invalid("a") + invalid("a") + invalid("a")},
      {{"-\n\n\n\n"}, invalid("\\x0a") + invalid("\\x0a") + invalid("\\x0a") + more("1", "-\\x0a\\x0a\\x0a\\x0a")},
  };
  for (const Case& c : cases) {
    // One word here has 20000 letters, so the trace is cut to keep a failure readable.
    SCOPED_TRACE(testing::PrintToString(c.words).substr(0, 200));
    Complaints complaints = ComplaintsFor(c.words);
    EXPECT_EQ(complaints.reported, c.reported);
  }
}

// Words that arrive by request: a line break shows escaped, and a long word
// is cut, so the complaint stays one line of bounded length.
TEST(RejectedOptions, ShowTheWordOnOneBoundedLine) {
  // Text that would pass for a line of its own if the line break ahead of it were printed raw.
  const std::string forged = "FORGED Successfully read in hand tracking keypoints file FAKE.json";
  struct Case {
    std::vector<std::string> words;
    std::string written;
  };
  // The last word has 100002 bytes. Its first kLoggedTextLength bytes are shown, two of them
  // dashes, which leaves kLoggedTextLength - 2 times n; the number in brackets is the full length.
  // A lone byte such as 0xc3 is written in hex like a line break.
  const std::vector<Case> cases = {
      {{"--nope\n" + forged}, "program: unrecognized option '--nope\\x0a" + forged + "'\n"},
      {{"--no-c=\n" + forged},
       "program: option '--no-c=\\x0a" + forged +
           "' is ambiguous; possibilities: '--no-console' '--no-console-color'\n"},
      {{"-\n"}, "program: invalid option -- '\\x0a'\n"},
      {{"-\xc3"}, "program: invalid option -- '\\xc3'\n"},
      {{"--" + std::string(100000, 'n')},
       "program: unrecognized option '--" + std::string(kLoggedTextLength - 2, 'n') + "...(100002 bytes)'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.substr(0, 80));
    // Only the written text is checked: the C library prints the word raw and at full length, so
    // its own complaint would differ.
    EXPECT_EQ(ComplaintsFor(c.words).written, c.written);
  }
}

// A setting still at its default yields no word, so an untouched logger gives an empty list.
TEST(LoggingArguments, DefaultLoggerHasNone) {
  Logger logger(true);
  EXPECT_TRUE(GetLoggingArguments(&logger).empty());
}

// A logger built without console handlers is described as -c, in the same word as level 4
// (verbose).
TEST(LoggingArguments, WithoutConsole) {
  Logger logger(false);
  logger.SetLevel(LOG_LEVEL_VERBOSE);
  EXPECT_EQ(GetLoggingArguments(&logger), std::vector<std::string>{"-V4-c"});
}

// The words describe the logger; fed to a fresh default logger they
// configure it the same way, so it yields the same words again.
TEST(LoggingArguments, RoundTrip) {
  TempDir dir;
  std::string other = dir / "other.log";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> expected;
  };
  // The words come out in a fixed form, whatever the input order: level and console settings
  // first, then the file's. The level is left out at its default, so -VCfF starts with -VC. File
  // letters share one word, as in -VfF-b, unless a name has to follow -Vf; then -V-b comes after
  // the name as a word of its own.
  const Case cases[] = {
      {{}, {}},
      {{"-V4", "--logfile", other, "-V-b"}, {"-V4", "-Vf", other, "-V-b"}},
      {{"-V5C"}, {"-V5C"}},
      {{"-VCfF", "--logfile-maxsize", "1000"}, {"-VC", "-VfF", "--logfile-maxsize", "1000"}},
      {{"-V2f-b", "--logfile-color"}, {"-V2", "-VfF-b"}},
      {{"--logfile", other, "--logfile-maxsize", "77", "-Vverbose"}, {"-V4", "-Vf", other, "--logfile-maxsize", "77"}},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& w : c.options) words += w + " ";
    Logger first(true);
    // An assertion, because the comparisons below mean nothing if the options weren't accepted.
    ASSERT_TRUE(ParseLoggingWords(c.options, &first)) << words;
    std::vector<std::string> arguments = GetLoggingArguments(&first);
    EXPECT_EQ(arguments, c.expected) << words;
    Logger second(true);
    ASSERT_TRUE(ParseLoggingWords(arguments, &second)) << words;
    EXPECT_EQ(GetLoggingArguments(&second), arguments) << words;
    // Compares the loggers directly as well: a setting that the rendered words leave out would
    // otherwise go unnoticed, since both lists would lack it.
    EXPECT_EQ(Describe(&second), Describe(&first)) << words;
  }
}

// A relative name would lead to another file for a process started in a different directory, so
// the rendered words carry the full path. The expected value relies on the working directory
// ending in a separator.
TEST(LoggingArguments, RelativeFileNameBecomesFull) {
  Logger logger(true);
  ASSERT_TRUE(ParseLoggingWords({"--logfile", "relative.log"}, &logger));
  EXPECT_EQ(GetLoggingArguments(&logger),
            (std::vector<std::string>{"-Vf", GetCurrentWorkingDirectory() + "relative.log"}));
}

}  // namespace
