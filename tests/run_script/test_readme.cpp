// The commands the README shows, run as a reader would from a folder of
// their own: every command of its shell blocks is either run here (the
// cheap ones) or named with the test that runs it, so a command that stops
// working, or a new one nobody runs, fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

// The commands of the README's ```sh blocks, comments and blank lines left out.
std::vector<std::string> ReadmeCommands() {
  std::ifstream readme(std::string(ZQ_SOURCE_DIR) + "/README.md");
  std::vector<std::string> commands;
  bool inBlock = false;
  std::string line;
  while (std::getline(readme, line)) {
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

// The README's "build/" is this test's build.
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
  const std::vector<std::string> commands = ReadmeCommands();
  ASSERT_FALSE(commands.empty());
  for (const std::string& command : commands) {
    bool known = false;
    for (const ReadmeCommand& entry : kCommands) known = known || command == entry.command;
    EXPECT_TRUE(known) << "README command '" << command << "' is run by no test: add it to kCommands";
  }
  for (const ReadmeCommand& entry : kCommands) {
    bool shown = false;
    for (const std::string& command : commands) shown = shown || command == entry.command;
    EXPECT_TRUE(shown) << "'" << entry.command << "' is no longer in the README: take it out of kCommands";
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

// The README's text with every run of blanks and line breaks as one blank,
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

::testing::AssertionResult ReadmeSays(const std::string& quote) {
  if (Flattened(ReadFile(std::string(ZQ_SOURCE_DIR) + "/README.md")).find(Flattened(quote)) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the README no longer says: " << quote;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The short benchmark run from a build that is not there names the command
// that makes one, as the README says, instead of the build tool's bare error.
TEST(Readme, TheShortBenchmarkRunNamesWhatMakesAMissingBuild) {
  EXPECT_TRUE(ReadmeSays("(here the test build, which `bash scripts/test.sh` makes: without it the command says "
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

// Every file or folder of the project that the README names in backticks
// is there, and the controller configurations are where it says.
TEST(Readme, ThePathsItNamesAreThere) {
  const std::string readme = ReadFile(std::string(ZQ_SOURCE_DIR) + "/README.md");
  size_t checked = 0;
  for (size_t at = readme.find('`'); at != std::string::npos; at = readme.find('`', at + 1)) {
    const size_t end = readme.find('`', at + 1);
    if (end == std::string::npos) break;
    const std::string word = readme.substr(at + 1, end - at - 1);
    at = end;
    if (word.rfind("data/", 0) != 0 || word.find(' ') != std::string::npos) continue;
    EXPECT_TRUE(std::filesystem::exists(std::string(ZQ_SOURCE_DIR) + "/" + word)) << word;
    ++checked;
  }
  EXPECT_GE(checked, 3u);

  EXPECT_TRUE(ReadmeSays("a game pad's file is in `data/ControllerConfigurations/Linux/`, while the "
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

// What the README says of the program: its exit codes, where its start-up
// errors go, and how the keypad moves a hand.
TEST(Readme, WhatItSaysOfTheProgramHolds) {
  // No server yet.
  EXPECT_TRUE(ReadmeSays("Without one it prints the toolkit server's own start hint, \"Did not detect a "
                         "running Vodovov Uduzod Eduzid.\", and exits with 0, even when `ZQ_DAZ_ADDRESS` "
                         "names a server that runs."));
  ProcessResult alone = ProcessFactory({JOYRELAY_PATH, "-x"}).CaptureOutput().Run();
  EXPECT_EQ(alone.code, 0);
  EXPECT_NE((alone.standardOutput + alone.standardError).find("Did not detect a running Vodovov Uduzod Eduzid."),
            std::string::npos)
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
  EXPECT_TRUE(ReadmeSays("| 255 | the command line was refused"));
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
  EXPECT_TRUE(ReadmeSays("The keypad's moves of the hand's centre step at the press and once more at the release"));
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
  EXPECT_TRUE(ReadmeSays("| 1 | it ran and was stopped: `quit` on its console"));
  FILE* input = app.GetInputFileDescriptor();
  ASSERT_NE(input, nullptr);
  fputs("quit\n", input);
  fflush(input);
  ProcessResult result = app.Wait(30000);
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 1) << result.standardError;

  EXPECT_TRUE(ReadmeSays("At every start it writes 25 errors \"Duplicate action type N ignored\" (N from 22 to "
                         "46) to standard error"));
  EXPECT_TRUE(ReadmeSays("so the log file has none of them"));
  EXPECT_EQ(CountOf(result.standardError, "Duplicate action type "), 25u) << result.standardError;
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::string logFile = ReadFile(std::string(home) + "/.config/vurar/logfile.txt");
  EXPECT_FALSE(logFile.empty()) << "the program's log file is not where the README says";
  EXPECT_EQ(CountOf(logFile, "Duplicate action type"), 0u) << logFile;
}

}  // namespace
