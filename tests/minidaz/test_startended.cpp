// Why the program ended during its start, as the run command says it: from
// its exit status, excerpts of its log and what the run saw of it; the
// log's last error where they tell nothing more.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "startended.h"
#include "tempdir.h"

namespace {

const char* const kDuplicates =
    "E [peripheralactionfactory.cpp:131] Duplicate action type 22 ignored\n"
    "E [peripheralactionfactory.cpp:131] Duplicate action type 23 ignored\n";
const char* const kInitUnanswered =
    "it ended after 5 s: the server did not answer its report that it is initialised "
    "(ReportDeviceApplicationInitialized).";
const char* const kHelp = "it printed its help.";
const char* const kNoServer = "it gave up: this user's server registry lists no running server.";
const char* const kTurnKept = "it gave up: another program kept the start turn at the server all the while.";
const char* const kOwnUnanswered = "it gave up after 5 s: the server did not answer its registration of itself.";
const char* const kLogSaysWhy = "it gave up; the end of its log says why.";
const char* const kGaveUpLastError = "it gave up; the last error in its log:";
const char* const kLastError = "the last error in its log:";
const char* const kTimedOut =
    "E [messageutils.cpp:167] timedOut to receive expected reply for zq.daz.RegisterSparseDevice\n";

struct WhyCase {
  const char* what;
  StartFacts facts;
  std::string log;
  std::string why;
  std::string lastError = "";  // quoted under the sentence
};

StartFacts Status(int status, bool initAwaited = false, bool registered = false, int64_t seconds = 0) {
  return {status, initAwaited, registered, seconds};
}

// Joyrelay once it ran, or the server: only the log's last error tells.
StartFacts LastErrorOnly(int status) {
  StartFacts facts = Status(status, false, true, 60);
  facts.lastErrorOnly = true;
  return facts;
}

const WhyCase kWhyCases[] = {
    // Ended with 1 while the server listed all of its devices.
    {"InitReportUnanswered", Status(1, true, true, 20), std::string(kDuplicates) + "I [App] started\n",
     kInitUnanswered},
    {"InitAwaitedButASignal", Status(1, true, true, 20), "I [App] exiting from signal 15\n", ""},
    {"InitAwaitedButNoHeartbeat", Status(1, true, true, 20),
     "E [App] Failed to observe heartbeat from the server, exiting\n", kLastError,
     "E [App] Failed to observe heartbeat from the server, exiting"},
    {"InitAwaitedButReportRefused", Status(1, true, true, 20), "E [App] Failed to report initialization: no\n",
     kLastError, "E [App] Failed to report initialization: no"},
    {"OneWithoutInitAwaited", Status(1, false, true, 20), "I [App] started\n", ""},
    {"OtherStatusesSayNothing", Status(137, true, true, 20), "Did not detect a running server\n", ""},
    // Ended with 0: it gave up, or printed its help.
    {"HelpAbout", Status(0), "Joyrelay\nABOUT  : Joyrelay handles configurable USB peripheral input to\n",
     kHelp},
    {"HelpOfTheLogging", Status(0), "usage\nVerbosity/logging help:\n  -v\n", kHelp},
    {"HelpOfTheLoggingOnlyAtALineStart", Status(0), "I see Verbosity/logging help: there\n", kLogSaysWhy},
    {"HelpBeforeNoServer", Status(0), "Did not detect a running server\nVerbosity/logging help:\n", kHelp},
    {"NoServerInTheRegistry", Status(0),
     "E [App] Did not detect a running server.\nPlease (re-)start it first\n", kNoServer},
    {"StartTurnKept", Status(0, false, true, 40),
     "W [DeviceStartLock] Another program (process 7) has been starting its devices at SOCKET:localhost:1 "
     "for 30 s; ours do not start\n",
     kTurnKept},
    {"StartTurnWordsOnTwoLines", Status(0, false, true, 40),
     "W starting its devices at SOCKET:localhost:1\nfor 30 s; ours do not start\n", kLogSaysWhy},
    {"DeviceRegistrationUnanswered", Status(0, false, true, 40),
     std::string(kTimedOut) +
         "E [App] Not every device started, so the program ends (not started: HeadposeSparseDevice)\n",
     "it gave up: the server did not answer the registration of HeadposeSparseDevice."},
    {"DeviceRegistrationUnansweredNamesTheLastNotStarted", Status(0, false, true, 40),
     std::string(kTimedOut) + "E (not started: First) and (not started: Second)\n" + kTimedOut +
         "E (not started: Third) and (not started: Fourth)\nI (not started: cut\n",
     "it gave up: the server did not answer the registration of Fourth."},
    // Where the log names no device, the sentence names none.
    {"DeviceRegistrationUnansweredUnnamed", Status(0, false, false, 40), kTimedOut,
     "it gave up: the server did not answer the registration of one of its devices."},
    // Its own registration unanswered: no word of why, not taken, 5 s on.
    {"OwnRegistrationUnanswered", Status(0, false, false, 5),
     std::string(kDuplicates) + "I [App] Logging to file\n  E indented\nError: not a level\n", kOwnUnanswered},
    {"OwnRegistrationButTooSoon", Status(0, false, false, 4), "I [App] Logging to file\n", kLogSaysWhy},
    {"OwnRegistrationButTaken", Status(0, false, true, 9), "I [App] Logging to file\n", kLogSaysWhy},
    {"OwnRegistrationButAFatalLine", Status(0, false, false, 9), "F [App] gone\n", kGaveUpLastError,
     "F [App] gone"},
    {"OwnRegistrationButAnErrorLine", Status(0, false, false, 9), "I x\nE [App] Duplicate action\n",
     kGaveUpLastError, "E [App] Duplicate action"},
    {"OwnRegistrationButAWarningLine", Status(0, false, false, 9), "W [App] odd\n", kLogSaysWhy},
    {"OwnRegistrationButAnErrorWord", Status(0, false, false, 9), "error: no such option\n", kGaveUpLastError,
     "error: no such option"},
    {"OwnRegistrationButAWarningWord", Status(0, false, false, 9), "I x\nwarning: odd", kLogSaysWhy},
    {"EmptyLog", Status(0, false, false, 0), "", kLogSaysWhy},
    // Any other ending quotes the log's last error line: fatal or error, at
    // the start of the line, after a tag (and a process id), or a message
    // for the user; not a warning, nor the duplicates of every start.
    {"ADisplayThatCannotBeOpened", Status(255),
     std::string(kDuplicates) + "E [joyrelayapplication.cpp:56] Failed to initialize GLFW\n"
                                "error: Use -x (--no-input) to run without game controllers\n",
     kLastError, "error: Use -x (--no-input) to run without game controllers"},
    {"AManifestThatCannotBeRead", Status(255),
     "E [manifestprocessor.cpp:104] Failed to parse manifest JSON data from /d/m.json\n"
     "* Line 1, Column 1\n  Syntax error: value, object or array expected.\nW [App] later\n",
     kLastError, "E [manifestprocessor.cpp:104] Failed to parse manifest JSON data from /d/m.json"},
    {"OnlyDuplicatesAndWarnings", Status(255), std::string(kDuplicates) + "W [App] odd\n", ""},
    {"AfterATagAndAProcessId", Status(255), "E first\nApp::Thread 4242 F [x.cpp:1] last\nI fine\n",
     kLastError, "App::Thread 4242 F [x.cpp:1] last"},
    {"AfterATag", Status(255), "E first\nApp E [x.cpp:1] last\n", kLastError, "App E [x.cpp:1] last"},
    {"AFatalMessageForTheUser", Status(255), "E first\nFATAL: last\n", kLastError, "FATAL: last"},
    {"NoLevelLetterPastThreeWords", Status(255), "one two three E four\n", ""},
    {"ColoursLeftOutOtherControlsShown", Status(255), "\x1b[35mE [x.cpp:1] \x1b[1;31mgone\x07 \x1b[0m\n",
     kLastError, "E [x.cpp:1] gone\\x07 "},
    {"AfterItsStart", LastErrorOnly(1), "I [App] started\nE [App] Failed to observe heartbeat, exiting\n",
     kLastError, "E [App] Failed to observe heartbeat, exiting"},
    {"AfterItsStartNoStartReasons", LastErrorOnly(0), "Did not detect a running server\n", ""},
    // The console's prompt ends without a line break: the error after it.
    {"AfterThePrompt", LastErrorOnly(1),
     "Enter Command (type help for command list): E [a.cpp:388] Failed to observe heartbeat, exiting\n",
     kLastError, "E [a.cpp:388] Failed to observe heartbeat, exiting"},
};

void PrintTo(const WhyCase& c, std::ostream* out) { *out << c.what; }
class StartEndingWhy : public testing::TestWithParam<WhyCase> {};

TEST_P(StartEndingWhy, IsTheSentenceTheRunSays) {
  const WhyCase& c = GetParam();
  const StartEnding ending = InferStartEnding(c.facts, c.log);
  EXPECT_EQ(ending.held, "");
  EXPECT_EQ(ending.why, c.why);
  EXPECT_EQ(ending.lastError, c.lastError);
}

INSTANTIATE_TEST_SUITE_P(StartEnded, StartEndingWhy, testing::ValuesIn(kWhyCases),
                         [](const testing::TestParamInfo<WhyCase>& info) { return info.param.what; });

const char* const kRefused =
    "run.sh: the server refused joyrelay's devices; another program holds\n"
    "their names:\n";
const char* const kEndThatProgram = "  end that program (or run this one against another server) and try again\n";

struct HeldCase {
  const char* what;
  std::string log;
  std::string holders;  // between the block's first lines and its last
};

const HeldCase kHeldCases[] = {
    {"HolderOnALineOfItsOwn",
     "E [Device] RegisterSparseDevice: Device name 'Pad' is held by device 5 of application 'joyrelay' "
     "(id 1, process 42)\n",
     "  'Pad' is held by device 5\n    of application 'joyrelay' (id 1, process 42)\n"},
    {"DeviceWithoutApplication", "E Device name 'Pad' is held by device 12\n", "  'Pad' is held by device 12\n"},
    {"SortedOnceEach",
     "E Device name 'Pad' is held by device 3\nE Device name 'Head' is held by device 2\n"
     "W again: Device name 'Pad' is held by device 3\n",
     "  'Head' is held by device 2\n  'Pad' is held by device 3\n"},
    {"TheFirstNameBeforeTheHolder", "E Device name 'x' is not held, Device name 'Pad' is held by device 4\n",
     "  'Pad' is held by device 4\n"},
    {"MoreAfterTheDeviceUnderIt", "E Device name 'Pad' is held by device 3, still\n",
     "  'Pad' is held by device 3\n    , still\n"},
    {"OtherHoldersAsWritten", "E Device name 'Pad' is held by someone else\n",
     "Device name 'Pad' is held by someone else\n"},
    {"NoNameOnlyTheWords", "I the lock is held by us\n", ""},
};

void PrintTo(const HeldCase& c, std::ostream* out) { *out << c.what; }
class StartEndingHeld : public testing::TestWithParam<HeldCase> {};

// The names held come first whatever the status and the rest of the log.
TEST_P(StartEndingHeld, NamesTheHolders) {
  const HeldCase& c = GetParam();
  for (const StartFacts& facts : {Status(0), Status(1, true, true, 20)}) {
    const StartEnding ending = InferStartEnding(facts, "I [App] started\n" + c.log + kTimedOut);
    EXPECT_EQ(ending.held, kRefused + c.holders + kEndThatProgram);
    EXPECT_EQ(ending.why, "it gave up: another program holds the names of its devices.");
  }
}

INSTANTIATE_TEST_SUITE_P(StartEnded, StartEndingHeld, testing::ValuesIn(kHeldCases),
                         [](const testing::TestParamInfo<HeldCase>& info) { return info.param.what; });

// As the closing lines show it: within the width, the sentence broken
// between words (further lines indented by four), the last error on a line
// of its own, cut at a character.
TEST(StartEnded, ShownWithinTheWidth) {
  struct Case {
    const char* what;
    StartEnding ending;
    size_t width;
    std::string shown;
  };
  const std::string error = "E [x.cpp:1] " + std::string(100, 'a') + " \xc3\xa9\xe4\xb8\x80 end";
  const Case cases[] = {
      {"NothingTells", {"", "", ""}, 80, ""},
      {"AShortSentence", {"", "it printed its help.", ""}, 80, "  it printed its help.\n"},
      {"ALongSentence",
       {"", kInitUnanswered, ""},
       80,
       "  it ended after 5 s: the server did not answer its report that it is\n"
       "    initialised (ReportDeviceApplicationInitialized).\n"},
      {"ANarrowTerminal",
       {"", kInitUnanswered, ""},
       40,
       "  it ended after 5 s: the server did not\n    answer its report that it is\n"
       "    initialised\n    (ReportDeviceApplicationInitialized)\n"},
      {"AWordWiderThanALine", {"", "it " + std::string(30, 'w'), ""}, 24, "  it\n    wwwwwwwwwwwwwwwwwwww\n"},
      {"TheLastErrorCut",
       {"", kLastError, error},
       80,
       std::string("  the last error in its log:\n  ") + error.substr(0, 78) + "\n"},
      // A wide character takes two columns, and is never split.
      {"TheLastErrorCutAtACharacter", {"", "", error.substr(12 + 100)}, 5, "   \xc3\xa9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ShownWhy(c.ending, c.width), c.shown);
  }
}

// Only the end of the log is read, at once, whatever its size; a log that
// is no regular file (a pipe, which would hold the reader until a writer
// came) is refused at once; a log that was never written tells nothing.
TEST(StartEnded, ReadsOnlyTheEndOfARegularLog) {
  TempDir dir;
  const std::string big = dir / "big.log";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string line = "I [App] trace " + std::string(100, 't') + "\n";
    for (size_t written = 0; written < 3 * kLogTailBytes; written += line.size()) out << line;
    out << "E [App] the last words\n";
  }
  std::string tail;
  std::string problem;
  ASSERT_TRUE(ReadLogTail(big, tail, problem)) << problem;
  EXPECT_LE(tail.size(), kLogTailBytes);
  EXPECT_GT(tail.size(), kLogTailBytes / 2);
  EXPECT_EQ(tail.rfind("I [App] trace ", 0), 0u) << "from the start of a line";
  EXPECT_EQ(InferStartEnding(Status(255), tail).lastError, "E [App] the last words");

  const std::string pipe = dir / "pipe.log";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadLogTail(pipe, tail, problem));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10)) << "it waited for a writer";
  EXPECT_NE(problem.find("is not a regular file"), std::string::npos) << problem;

  EXPECT_TRUE(ReadLogTail(dir / "never.log", tail, problem)) << problem;
  EXPECT_EQ(tail, "");
}

}  // namespace
