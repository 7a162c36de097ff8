// The commands the README and the documents beside it show, run as a reader
// would from a folder of their own: every command of their shell blocks is
// either run here (the cheap ones) or named with the test that runs it, so a
// command that stops working, or a new one nobody runs, fails. And what they
// say holds: the quotes below, the links between them, the README's length.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <json/json.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "minidazprocess.h"
#include "netutils.h"
#include "process.h"
#include "tempdir.h"
#include "waitfor.h"

namespace {

using namespace std::chrono_literals;

// The project's documents for its users and contributors.
const char* const kDocuments[] = {"README.md", "REFERENCE.md", "CONTRIBUTING.md"};

// The commands of the documents' ```sh blocks, comments and blank lines left out.
std::vector<std::string> DocumentCommands() {
  std::vector<std::string> commands;
  for (const char* document : kDocuments) {
    std::ifstream text(std::string(ZQ_SOURCE_DIR) + "/" + document);
    bool inBlock = false;
    std::string line;
    while (std::getline(text, line)) {
      if (line.rfind("```", 0) == 0) {
        inBlock = !inBlock && line == "```sh";
        continue;
      }
      if (!inBlock) continue;
      const size_t comment = line.find(" #");
      if (comment != std::string::npos) line.erase(comment);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty()) commands.push_back(line);
    }
  }
  return commands;
}

enum class How {
  kElsewhere,   // run by another test or by CI itself
  kBackground,  // started, ready when `ready` holds, ended with Ctrl-C at the end
  kOnce,        // runs to the end: exit 0 and `expected` in its output
  kUntilOutput  // runs until stopped: `expected` in its output (W taps the head meanwhile), then Ctrl-C
};

struct ReadmeCommand {
  const char* command;
  const char* added;  // appended when run here
  How how;
  const char* expected;  // kOnce, kUntilOutput: in the output; kBackground: in GetDeviceInfos once ready
  const char* where;     // kElsewhere: who runs it
};

// In the order they are run: the server, the program, then its clients. The
// server takes a free port here: tests run side by side.
const ReadmeCommand kCommands[] = {
    {"bash scripts/run.sh", "", How::kElsewhere, nullptr, "run_script_tests: RunCommand.*"},
    {"bash scripts/test.sh", "", How::kElsewhere, nullptr, "CI (.ci/run)"},
    {"bash scripts/test.sh build -DZQ_SANITIZE=OFF", "", How::kElsewhere, nullptr,
     "the test command with options"},
    {"bash scripts/test.sh build-tsan -DZQ_SANITIZE=OFF -DZQ_TSAN=ON", "", How::kElsewhere, nullptr,
     "CI (.ci/run)"},
    {"bash scripts/test-under-load.sh build-test 2", "", How::kElsewhere, nullptr,
     "by hand: the whole suite twice under load"},
    {"bash bench/run", "", How::kElsewhere, nullptr, "CI runs bench/run --short"},
    {"bash fuzz/run", "", How::kElsewhere, nullptr, "a clang build, by hand"},
    {"bash fuzz/run 600", "", How::kElsewhere, nullptr, "a clang build, by hand"},
    {"bash fuzz/run 600 fuzz_properties fuzz_pipe_frames", "", How::kElsewhere, nullptr,
     "a clang build, by hand"},
    {"FUZZ_PARALLEL=6 bash fuzz/run 300", "", How::kElsewhere, nullptr, "a clang build, by hand"},
    {"bash fuzz/run 0", "", How::kElsewhere, nullptr,
     "a clang build; ctest runs the same inputs (fuzz_replay.*)"},
    {"build/tools/minidaz/minidaz serve", " --port 0", How::kBackground, "", nullptr},
    {"build/sparsedevices/joyrelay/joyrelay -x", "", How::kBackground, "PeripheralKeyMouseSparseDevice",
     nullptr},
    {"build/sparsedevices/joyrelay/joyrelay -h", "", How::kOnce, "--no-input", nullptr},
    {"build/tools/minidaz/minidaz servers", "", How::kOnce, "running", nullptr},
    {"build/tools/minidaz/minidaz request GetDeviceInfos", "", How::kOnce, "HeadposeSparseDevice", nullptr},
    {"build/tools/minidaz/minidaz watch", "", How::kUntilOutput, "HeadPose", nullptr},
    {"build/tools/minidaz/minidaz status", "", How::kUntilOutput, "devices      5 registered", nullptr},
};

// The documents' "build/" is this test's build.
std::string InThisBuild(const std::string& command) {
  std::string result = command;
  if (result.rfind("build/", 0) == 0) result = std::string(ZQ_BINARY_DIR) + "/" + result.substr(6);
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Readme, EveryCommandOfItsShellBlocksIsRunByATestOrNamed) {
  const std::vector<std::string> commands = DocumentCommands();
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) {
    bool known = false;
    for (const ReadmeCommand& entry : kCommands) known = known || command == entry.command;
    EXPECT_TRUE(known) << "the documents' command '" << command << "' is run by no test: add it to kCommands";
  }
  for (const ReadmeCommand& entry : kCommands) {
    bool shown = false;
    for (const std::string& command : commands) shown = shown || command == entry.command;
    EXPECT_TRUE(shown) << "'" << entry.command << "' is no longer in the documents: take it out of kCommands";
  }
}

// A command in a shell from a folder that is not the project's, its output
// in a file; the program finds its data without ZQ_DAZ_DATA.
class ShellCommand {
 public:
  ShellCommand(const std::string& command, const TempDir& folder, int index)
      : output_(folder / ("output" + std::to_string(index) + ".txt")),
        process_(ProcessFactory({"bash", "-c", "exec " + InThisBuild(command) + " > " + output_ + " 2>&1"})
                     .SetWorkingDirectory(folder.path())
                     .Spawn()) {}
  std::string Output() const { return ReadFile(output_); }
  bool Running() const { return process_.IsRunning(); }
  ProcessResult Wait(int64_t ms) { return process_.Wait(ms); }
  // As Ctrl-C would.
  ProcessResult Interrupt() {
    kill(static_cast<pid_t>(process_.GetPid()), SIGINT);
    ProcessResult result = process_.Wait(30000);
    if (result.state == ProcessResult::RUNNING) result = process_.Kill();
    return result;
  }

 private:
  std::string output_;
  Process process_;
};

TEST(Readme, TheCheapCommandsRunFromAnyFolder) {
  unsetenv("ZQ_DAZ_DATA");
  TempDir folder;
  std::vector<std::unique_ptr<ShellCommand>> background;
  auto deviceInfos = [&] {
    return ProcessFactory({std::string(ZQ_BINARY_DIR) + "/tools/minidaz/minidaz", "request", "GetDeviceInfos",
                           "--timeout", "1000"})
        .CaptureOutput()
        .Run();
  };
  // W pressed and let go at the keyboard-and-mouse device: the head moves.
  auto tapW = [&] {
    for (const char* pressed : {"true", "false"}) {
      ProcessFactory({std::string(ZQ_BINARY_DIR) + "/tools/minidaz/minidaz", "send",
                      "PeripheralKeyMouseSparseDevice", "KeyInput",
                      std::string(R"({"state": [{"key_code": "KeyCode_ASCII_87", "pressed": )") + pressed +
                          R"(, "key_mod": {"mod_shift": false, "mod_ctrl": false, "mod_alt": false,)"
                          R"( "mod_super": false}}]})",
                      "--timeout", "1000"})
          .CaptureOutput()
          .Run();
    }
  };
  int index = 0;
  for (const ReadmeCommand& entry : kCommands) {
    if (entry.how == How::kElsewhere) continue;
    SCOPED_TRACE(entry.command);
    auto command = std::make_unique<ShellCommand>(std::string(entry.command) + entry.added, folder, index++);
    switch (entry.how) {
      case How::kBackground: {
        const bool ready = WaitFor(
            [&] {
              if (!command->Running()) return false;
              ProcessResult infos = deviceInfos();
              return infos.code == 0 && infos.standardOutput.find(entry.expected) != std::string::npos;
            },
            60000ms);
        ASSERT_TRUE(ready) << command->Output();
        background.push_back(std::move(command));
        break;
      }
      case How::kOnce: {
        ProcessResult result = command->Wait(60000);
        EXPECT_EQ(result.state, ProcessResult::EXITED);
        EXPECT_EQ(result.code, 0) << command->Output();
        EXPECT_NE(command->Output().find(entry.expected), std::string::npos) << command->Output();
        break;
      }
      case How::kUntilOutput: {
        EXPECT_TRUE(WaitFor(
            [&] {
              if (command->Output().find(entry.expected) != std::string::npos) return true;
              tapW();
              return false;
            },
            60000ms))
            << command->Output();
        EXPECT_TRUE(command->Running());
        command->Interrupt();
        break;
      }
      case How::kElsewhere:
        break;
    }
  }
  // The program, then the server, as Ctrl-C ends them.
  for (auto it = background.rbegin(); it != background.rend(); ++it) {
    ProcessResult result = (*it)->Interrupt();
    EXPECT_EQ(result.state, ProcessResult::EXITED) << (*it)->Output();
  }
}

// A document's text with every run of blanks and line breaks as one blank,
// so a quote need not follow its line breaks.
std::string Flattened(const std::string& text) {
  std::string flat;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (flat.empty() || flat.back() == ' ')) continue;
    flat += blank ? ' ' : c;
  }
  return flat;
}

::testing::AssertionResult Says(const std::string& document, const std::string& quote) {
  if (Flattened(ReadFile(std::string(ZQ_SOURCE_DIR) + "/" + document)).find(Flattened(quote)) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << document << " no longer says: " << quote;
}

::testing::AssertionResult ReadmeSays(const std::string& quote) { return Says("README.md", quote); }

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The short benchmark run from a build that is not there names the command
// that makes one, as CONTRIBUTING.md says, instead of the build tool's bare
// error.
TEST(Readme, TheShortBenchmarkRunNamesWhatMakesAMissingBuild) {
  EXPECT_TRUE(Says("CONTRIBUTING.md",
                   "(here the test build, which `bash scripts/test.sh` makes: without it the command says "
                   "so and exits with 2)"));
  TempDir folder;
  const std::string missing = folder / "build-test";
  ProcessResult result =
      ProcessFactory({"bash", std::string(ZQ_SOURCE_DIR) + "/bench/run", "--short", missing}).CaptureOutput().Run();
  EXPECT_EQ(result.code, 2) << result.standardError;
  EXPECT_NE(result.standardError.find("'" + missing + "' is not a configured build"), std::string::npos)
      << result.standardError;
  EXPECT_NE(result.standardError.find("'bash scripts/test.sh' builds build-test"), std::string::npos)
      << result.standardError;
  EXPECT_FALSE(std::filesystem::exists(missing)) << "the run made the folder";
}

// Every file or folder of the data that the README or REFERENCE.md names in
// backticks is there, and the controller configurations are where
// REFERENCE.md says.
TEST(Readme, ThePathsItNamesAreThere) {
  for (const char* document : {"README.md", "REFERENCE.md"}) {
    const std::string text = ReadFile(std::string(ZQ_SOURCE_DIR) + "/" + document);
    size_t checked = 0;
    for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', at + 1)) {
      const size_t end = text.find('`', at + 1);
      if (end == std::string::npos) break;
      const std::string word = text.substr(at + 1, end - at - 1);
      at = end;
      if (word.rfind("data/", 0) != 0 || word.find(' ') != std::string::npos) continue;
      EXPECT_TRUE(std::filesystem::exists(std::string(ZQ_SOURCE_DIR) + "/" + word)) << document << ": " << word;
      ++checked;
    }
    EXPECT_GE(checked, 3u) << document;
  }

  EXPECT_TRUE(Says("REFERENCE.md", "a game pad's file is in `data/ControllerConfigurations/Linux/`, while the "
                   "keyboard-and-mouse device's entry, \"Keyboard and Mouse:KeyMouse.json\", names a file "
                   "in `data/ControllerConfigurations/`"));
  Json::Value manifest;
  std::ifstream file(std::string(ZQ_SOURCE_DIR) + "/data/JoyrelayManifest.json");
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), file, &manifest, nullptr));
  const Json::Value& entries =
      manifest["Manifests"][0]["ConfigurationProperties"]["ControllerConfigurations"]["Default"];
  ASSERT_GT(entries.size(), 2u) << manifest["Manifests"][0];
  for (const Json::Value& entry : entries) {
    const std::string text = entry.asString();
    const size_t colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << text;
    const std::string folder = text.substr(0, colon) == "Keyboard and Mouse" ? "data/ControllerConfigurations/"
                                                                             : "data/ControllerConfigurations/Linux/";
    EXPECT_TRUE(std::filesystem::exists(std::string(ZQ_SOURCE_DIR) + "/" + folder + text.substr(colon + 1)))
        << text;
  }
}

// What the README and REFERENCE.md say of the program: its exit codes,
// where its start-up errors go, and how the keypad moves a hand.
TEST(Readme, WhatItSaysOfTheProgramHolds) {
  // No server yet.
  EXPECT_TRUE(Says("REFERENCE.md",
                   "Without one it prints the toolkit server's own start hint, \"Did not detect a "
                   "running Vodovov Uduzod Eduzid.\", and exits with 0, even when `ZQ_DAZ_ADDRESS` "
                   "names a server that runs."));
  const std::string hint =
      "Did not detect a running Vodovov Uduzod Eduzid. Please (re-)start it first, e.g. with 'RIGCMD -s'.";
  EXPECT_TRUE(ReadmeSays("Without a running server it prints \"" + hint + "\""));
  ProcessResult alone = ProcessFactory({JOYRELAY_PATH, "-x"}).CaptureOutput().Run();
  EXPECT_EQ(alone.code, 0);
  EXPECT_NE(Flattened(alone.standardOutput + alone.standardError).find(hint), std::string::npos)
      << alone.standardError;
  // The registry comes first: a running server that only ZQ_DAZ_ADDRESS
  // names (registered in another home) does not stand in for one there.
  {
    TempDir otherHome;
    std::optional<Process> elsewhere;
    std::string address;
    // Another test may take the free port first: then another one.
    for (int attempt = 0; attempt < 3 && !(elsewhere && elsewhere->IsRunning()); ++attempt) {
      int32_t port = 0;
      ASSERT_TRUE(GetEphemeralPort(port));
      address = "ZQ_DAZ_ADDRESS=" + std::to_string(port);
      elsewhere.emplace(ProcessFactory({MINIDAZ_PATH, "serve", "--port", std::to_string(port)})
                            .AddEnvironment({"HOME=" + otherHome.path()})
                            .CaptureOutput()
                            .Spawn());
      WaitFor(
          [&] {
            return !elsewhere->IsRunning() ||
                   ProcessFactory({MINIDAZ_PATH, "request", "GetDeviceInfos", "--timeout", "1000"})
                           .AddEnvironment({address})
                           .CaptureOutput()
                           .Run()
                           .code == 0;
          },
          60000ms);
    }
    ASSERT_TRUE(elsewhere->IsRunning()) << elsewhere->Wait(0).standardError;
    Process program = ProcessFactory({JOYRELAY_PATH, "-x"}).AddEnvironment({address}).CaptureOutput().Spawn();
    ProcessResult named = program.Wait(60000);
    if (named.state == ProcessResult::RUNNING) named = program.Kill();
    EXPECT_EQ(named.state, ProcessResult::EXITED) << "it ran with the server that ZQ_DAZ_ADDRESS names";
    EXPECT_EQ(named.code, 0);
    EXPECT_NE((named.standardOutput + named.standardError).find("Did not detect a running Vodovov Uduzod Eduzid."),
              std::string::npos)
        << named.standardError;
    kill(static_cast<pid_t>(elsewhere->GetPid()), SIGTERM);
    if (elsewhere->Wait(10000).state == ProcessResult::RUNNING) elsewhere->Kill();
  }
  EXPECT_TRUE(Says("REFERENCE.md", "| 255 | the command line was refused"));
  EXPECT_EQ(ProcessFactory({JOYRELAY_PATH, "--no-such-option"}).CaptureOutput().Run().code, 255);

  MiniDazProcess daz({}, "readmedaz");
  ASSERT_TRUE(daz.Start());
  Process app = ProcessFactory({JOYRELAY_PATH, "-x"}).CaptureOutput().PipeInput().Spawn();
  // The right hand's centre, hellos included: once they come, the watch hears the channel.
  TempDir folder;
  ShellCommand watch("build/tools/minidaz/minidaz watch RightHandCenter --hellos", folder, 0);
  ASSERT_TRUE(WaitFor([&] { return !app.IsRunning() || CountOf(watch.Output(), "zq.ch.HelloDataEvent") > 0; },
                      60000ms))
      << watch.Output();
  // The channel's events other than hellos, one line each.
  auto moves = [&] {
    std::istringstream lines(watch.Output());
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("RightHandCenter ", 0) == 0 && line.find("zq.ch.HelloDataEvent") == std::string::npos) ++count;
    }
    return count;
  };
  auto keypad6 = [&](bool pressed) {
    return MiniDazProcess::RunClient({"send", "PeripheralKeyMouseSparseDevice", "KeyInput",
                                      std::string(R"({"state": [{"key_code": "KeyCode-KP_6", "pressed": )") +
                                          (pressed ? "true" : "false") + "}]}"})
        .code;
  };
  EXPECT_TRUE(Says("REFERENCE.md",
                   "The keypad's moves of the hand's centre step at the press and once more at the release"));
  // The keyboard-and-mouse device may register after the hand device.
  ASSERT_TRUE(WaitFor(
      [&] {
        return MiniDazProcess::RunClient({"send", "PeripheralKeyMouseSparseDevice", "GetLastScannedPeripheralInput",
                                          "--timeout", "1000"})
                   .code == 0;
      },
      60000ms));
  ASSERT_EQ(keypad6(true), 0);
  EXPECT_TRUE(WaitFor([&] { return moves() >= 1; }, 10000ms)) << watch.Output();
  EXPECT_EQ(moves(), 1u) << watch.Output();
  ASSERT_EQ(keypad6(false), 0);
  EXPECT_TRUE(WaitFor([&] { return moves() >= 2; }, 10000ms)) << watch.Output();
  watch.Interrupt();

  // Stopped on its console.
  EXPECT_TRUE(Says("REFERENCE.md", "| 1 | it ran and was stopped: `quit` on its console"));
  FILE* input = app.GetInputFileDescriptor();
  ASSERT_NE(input, nullptr);
  fputs("quit\n", input);
  fflush(input);
  ProcessResult result = app.Wait(30000);
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 1) << result.standardError;

  EXPECT_TRUE(Says("REFERENCE.md",
                   "At every start the program writes 25 errors \"Duplicate action type N ignored\" (N from 22 "
                   "to 46) to standard error"));
  EXPECT_TRUE(Says("REFERENCE.md", "so the log file has none of them"));
  EXPECT_TRUE(ReadmeSays("The 25 errors \"Duplicate action type N ignored\" at the top of `joyrelay.log`"));
  EXPECT_EQ(CountOf(result.standardError, "Duplicate action type "), 25u) << result.standardError;
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::string logFile = ReadFile(std::string(home) + "/.config/vurar/logfile.txt");
  EXPECT_FALSE(logFile.empty()) << "the program's log file is not where the README says";
  EXPECT_EQ(CountOf(logFile, "Duplicate action type"), 0u) << logFile;
}

// A new user reads the README through, on a terminal of 80 columns.
TEST(Readme, ItIsShortAndFitsEightyColumns) {
  std::istringstream lines(ReadFile(std::string(ZQ_SOURCE_DIR) + "/README.md"));
  size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    ++count;
    // In columns: a character is one byte, or a lead byte of UTF-8.
    size_t columns = 0;
    for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
    EXPECT_LE(columns, 80u) << "line " << count << ": " << line;
  }
  EXPECT_LE(count, 200u);
}

// The anchor a heading gets: lower case, blanks as hyphens, other marks
// (backticks, colons, commas ...) left out.
std::string Anchor(const std::string& heading) {
  std::string anchor;
  for (char c : heading) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')
      anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (c == ' ')
      anchor += '-';
  }
  return anchor;
}

// The anchors of a markdown file's headings, code blocks left out.
std::set<std::string> Anchors(const std::string& path) {
  std::set<std::string> anchors;
  std::istringstream lines(ReadFile(path));
  bool inBlock = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) == 0) inBlock = !inBlock;
    if (inBlock || line.empty() || line[0] != '#') continue;
    const size_t text = line.find_first_not_of("# ");
    if (text != std::string::npos) anchors.insert(Anchor(line.substr(text)));
  }
  return anchors;
}

// Every link of the documents to a file of the project names a file that is
// there, and a heading of it that is there: text moves between them.
TEST(Readme, TheLinksBetweenTheDocumentsLead) {
  const std::filesystem::path source(ZQ_SOURCE_DIR);
  const std::regex link(R"(\[[^\]]*\]\(([^)\s]*)\))");
  for (const char* document : kDocuments) {
    // Code blocks left out: a usage line may look like a link.
    std::string text;
    std::istringstream lines(ReadFile(source / document));
    bool inBlock = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("```", 0) == 0) inBlock = !inBlock;
      if (!inBlock) text += line + "\n";
    }
    size_t checked = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      if (target.find("://") != std::string::npos) continue;
      const size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const std::filesystem::path path = file.empty() ? source / document : source / file;
      ++checked;
      if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << document << ": " << target << ": no such file";
        continue;
      }
      if (hash == std::string::npos) continue;
      EXPECT_EQ(Anchors(path).count(target.substr(hash + 1)), 1u) << document << ": " << target << ": no such heading";
    }
    EXPECT_GT(checked, 0u) << document;
  }
}

}  // namespace
