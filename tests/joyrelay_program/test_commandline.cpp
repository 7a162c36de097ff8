// The command line: parsing into the parameter record, and what the program
// does with a help request, bad options, no display and no server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "consolecapture.h"
#include "joyrelayprocess.h"
#include "logcapture.h"
#include "loggingoptions.h"
#include "peripheralcliprocessor.h"

namespace {

// How often text occurs in all, without overlaps.
int Occurrences(const std::string& all, const std::string& text) {
  int count = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
  return count;
}

// getopt_long reports bad options on standard error; keep them out of the
// test output.
bool Parse(CLIProcessor& processor, std::vector<std::string> words) {
  words.insert(words.begin(), "joyrelay");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return processor.ProcessParams(static_cast<int>(words.size()), argv.data());
}

TEST(CLIProcessor, ParsesTheOptionsIntoTheRecord) {
  LogCapture log;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  struct Case {
    std::vector<std::string> words;
    JoyrelayParams expected;
  };
  auto params = [](std::string manifest, std::string label, std::string name, std::string device, bool noAuto,
                   bool exit, bool noInput) {
    JoyrelayParams p;
    p.manifestPath = manifest;
    p.applicationLabel = label;
    p.applicationName = name;
    p.deviceName = device;
    p.noAutoMapping = noAuto;
    p.exitRequested = exit;
    p.noInput = noInput;
    return p;
  };
  const std::string here = cwd;
  const Case cases[] = {
      {{}, params("", "", "", "", false, false, false)},
      {{"-m", "/abs/m.json", "-a", "Label", "-y", "App", "-n", "Dev", "-o", "-x"},
       params("/abs/m.json", "Label", "App", "Dev", true, false, true)},
      {{"--manifest", "rel/m.json"}, params(here + "/rel/m.json", "", "", "", false, false, false)},
      {{"--manifest=/m.json", "--override-app-label=L", "--app-name", "A", "--name", "N", "--no-auto-mapping",
        "--no-input"},
       params("/m.json", "L", "A", "N", true, false, true)},
      // Unambiguous abbreviations, permutation, the last of a repeated option.
      {{"stray", "--man", "/a.json", "more", "-n", "first", "-n", "second"},
       params("/a.json", "", "", "second", false, false, false)},
      {{"-ox"}, params("", "", "", "", true, false, true)},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& word : c.words) text += word + " ";
    SCOPED_TRACE(text);
    CLIProcessor processor;
    ASSERT_TRUE(Parse(processor, c.words));
    const JoyrelayParams& got = processor.GetParams();
    EXPECT_EQ(got.manifestPath, c.expected.manifestPath);
    EXPECT_EQ(got.applicationLabel, c.expected.applicationLabel);
    EXPECT_EQ(got.applicationName, c.expected.applicationName);
    EXPECT_EQ(got.deviceName, c.expected.deviceName);
    EXPECT_EQ(got.noAutoMapping, c.expected.noAutoMapping);
    EXPECT_EQ(got.exitRequested, c.expected.exitRequested);
    EXPECT_EQ(got.noInput, c.expected.noInput);
  }
}

TEST(CLIProcessor, ParsingAgainStartsAfresh) {
  LogCapture log;
  CLIProcessor processor;
  ASSERT_TRUE(Parse(processor, {"-n", "Dev", "-x"}));
  ASSERT_TRUE(Parse(processor, {"-o"}));
  EXPECT_EQ(processor.GetParams().deviceName, "");
  EXPECT_FALSE(processor.GetParams().noInput);
  EXPECT_TRUE(processor.GetParams().noAutoMapping);
  // A failure keeps what came before it.
  EXPECT_FALSE(Parse(processor, {"-n", "Kept", "--bogus", "-x"}));
  EXPECT_EQ(processor.GetParams().deviceName, "Kept");
  EXPECT_FALSE(processor.GetParams().noInput);
}

// The program's exits before it reaches a server.
TEST(JoyrelayCommandLine, ExitsWithTheRightCodes) {
  struct Case {
    std::vector<std::string> options;
    int code;         // the process's exit status (-1 reads 255)
    int helpCount;    // how often the help text is printed
    const char* err;  // expected on standard error or standard output, or null
  };
  const Case cases[] = {
      // Help ends the program before the manifest is read.
      {{"-h", "-m", "/no/such/manifest.json"}, 0, 1, nullptr},
      {{"--help", "-h", "-x"}, 0, 2, nullptr},
      {{"-h", "-Vh", "-m", "/no/such/manifest.json"}, 0, 1, "Verbosity/logging help:"},
      {{"--bogus"}, 255, 0, "unrecognized option"},
      {{"-m"}, 255, 0, "requires an argument"},
      {{"-V"}, 255, 0, "requires an argument"},
      {{"--logfile-maxsize"}, 255, 0, "requires an argument"},
      {{"--no-input=1"}, 255, 0, "doesn't allow an argument"},
      // Help does not stop the parse: a later error still fails.
      {{"-h", "-q"}, 255, 1, "invalid option"},
      {{"-x", "-m", "/no/such/manifest.json"}, 255, 0, "/no/such/manifest.json"},
      // No display: the controller library cannot start, and the program
      // says how to run without it.
      {{}, 255, 0, "Failed to initialize GLFW"},
      {{}, 255, 0, "Use -x (--no-input) to run without game controllers"},
      // No server.
      {{"-x"},
       0,
       0,
       "Did not detect a running Vodovov Uduzod Eduzid.\nPlease (re-)start it first, e.g. with 'RIGCMD -s'."},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& word : c.options) text += word + " ";
    SCOPED_TRACE(text);
    ProcessResult result = JoyrelayProcess::Run(c.options);
    EXPECT_EQ(result.state, ProcessResult::EXITED);
    EXPECT_EQ(result.code, c.code) << result.standardOutput << result.standardError;
    int helps = 0;
    for (size_t at = result.standardOutput.find(CLIProcessor::kHelpText); at != std::string::npos;
         at = result.standardOutput.find(CLIProcessor::kHelpText, at + 1)) {
      ++helps;
    }
    EXPECT_EQ(helps, c.helpCount) << result.standardOutput;
    if (c.err != nullptr) {
      EXPECT_NE((result.standardError + result.standardOutput).find(c.err), std::string::npos)
          << result.standardOutput << result.standardError;
    }
  }
}

// Each help request shows its help: -h every time, -V once per word that
// asks (a word of many 'h' too), and neither silences the other.
TEST(CLIProcessor, EachHelpWordShowsItsHelp) {
  LogCapture log;
  struct Case {
    std::vector<std::string> words;
    int programHelps;
    int loggingHelps;
  };
  const Case cases[] = {
      {{"-h"}, 1, 0},
      {{"-h", "-h"}, 2, 0},
      {{"-Vh"}, 0, 1},
      {{"-h", "-Vh"}, 1, 1},
      {{"-Vh", "-h"}, 1, 1},
      {{"-Vh", "-Vh"}, 0, 2},
      {{"-Vh", "--verbosity", "h", "-h"}, 1, 2},
      {{"-Vhh"}, 0, 1},
      {{"-Vhtrace-ch"}, 0, 1},
      {{"-V" + std::string(1000000, 'h')}, 0, 1},
      {{"-x", "-V3"}, 0, 0},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& word : c.words) text += word.substr(0, 20) + " ";
    SCOPED_TRACE(text);
    CLIProcessor processor;
    consolecapture::CaptureStdout();
    const bool parsed = Parse(processor, c.words);
    const std::string out = consolecapture::GetCapturedStdout();
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Occurrences(out, CLIProcessor::kHelpText), c.programHelps);
    EXPECT_EQ(Occurrences(out, kVerbosityHelpText), c.loggingHelps);
    EXPECT_EQ(out.size(), c.programHelps * strlen(CLIProcessor::kHelpText) +
                              c.loggingHelps * strlen(kVerbosityHelpText));
    EXPECT_EQ(processor.GetParams().exitRequested, c.programHelps + c.loggingHelps > 0);
  }
}

TEST(JoyrelayCommandLine, TheHelpTextIsThirtyFiveLines) {
  const std::string help = CLIProcessor::kHelpText;
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 35);
  EXPECT_EQ(help.rfind("\n\n\n\n"), help.size() - 4);
}

}  // namespace
