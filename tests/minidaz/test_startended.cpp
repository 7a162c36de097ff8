// Why the program ended during its start, as the run command says it: from
// its exit status, excerpts of its log and what the run saw of it.
#include <gtest/gtest.h>

#include <string>

#include "startended.h"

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
const char* const kTimedOut =
    "E [messageutils.cpp:167] timedOut to receive expected reply for zq.daz.RegisterSparseDevice\n";

struct WhyCase {
  const char* what;
  StartFacts facts;
  std::string log;
  std::string why;
};

StartFacts Status(int status, bool initAwaited = false, bool registered = false, int64_t seconds = 0) {
  return {status, initAwaited, registered, seconds};
}

const WhyCase kWhyCases[] = {
    // Ended with 1 while the server listed all of its devices.
    {"InitReportUnanswered", Status(1, true, true, 20), std::string(kDuplicates) + "I [App] started\n",
     kInitUnanswered},
    {"InitAwaitedButASignal", Status(1, true, true, 20), "I [App] exiting from signal 15\n", ""},
    {"InitAwaitedButNoHeartbeat", Status(1, true, true, 20),
     "E [App] Failed to observe heartbeat from the server, exiting\n", ""},
    {"InitAwaitedButReportRefused", Status(1, true, true, 20), "E [App] Failed to report initialization: no\n", ""},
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
    {"DeviceRegistrationUnansweredUnnamed", Status(0, false, false, 40), kTimedOut,
     "it gave up: the server did not answer the registration of ."},
    // Its own registration unanswered: no word of why, not taken, 5 s on.
    {"OwnRegistrationUnanswered", Status(0, false, false, 5),
     std::string(kDuplicates) + "I [App] Logging to file\n  E indented\nError: not a level\n", kOwnUnanswered},
    {"OwnRegistrationButTooSoon", Status(0, false, false, 4), "I [App] Logging to file\n", kLogSaysWhy},
    {"OwnRegistrationButTaken", Status(0, false, true, 9), "I [App] Logging to file\n", kLogSaysWhy},
    {"OwnRegistrationButAFatalLine", Status(0, false, false, 9), "F [App] gone\n", kLogSaysWhy},
    {"OwnRegistrationButAnErrorLine", Status(0, false, false, 9), "I x\nE [App] Duplicate action\n", kLogSaysWhy},
    {"OwnRegistrationButAWarningLine", Status(0, false, false, 9), "W [App] odd\n", kLogSaysWhy},
    {"OwnRegistrationButAnErrorWord", Status(0, false, false, 9), "error: no such option\n", kLogSaysWhy},
    {"OwnRegistrationButAWarningWord", Status(0, false, false, 9), "I x\nwarning: odd", kLogSaysWhy},
    {"EmptyLog", Status(0, false, false, 0), "", kLogSaysWhy},
};

void PrintTo(const WhyCase& c, std::ostream* out) { *out << c.what; }
class StartEndingWhy : public testing::TestWithParam<WhyCase> {};

TEST_P(StartEndingWhy, IsTheSentenceTheRunSays) {
  const WhyCase& c = GetParam();
  const StartEnding ending = InferStartEnding(c.facts, c.log);
  EXPECT_EQ(ending.held, "");
  EXPECT_EQ(ending.why, c.why);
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

}  // namespace
