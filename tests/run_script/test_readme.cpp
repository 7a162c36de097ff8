// The commands the README shows, run as a reader would from a folder of
// their own: every command of its shell blocks is either run here (the
// cheap ones) or named with the test that runs it, so a command that stops
// working, or a new one nobody runs, fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
