// `bash scripts/run.sh` in a pseudo-terminal, as a person runs it: a typed
// key moves the head on the screen, Ctrl-C ends everything and leaves no
// process and no server entry behind. A second case runs the program with
// the real controller library on a virtual display.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "minidazprocess.h"
#include "process.h"
#include "serverregistry.h"
#include "waitfor.h"

namespace {

using namespace std::chrono_literals;

// The run command on a pseudo-terminal of its own.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> argv;
      for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool Started() const { return pid_ > 0 && master_ >= 0; }
  void Type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }
  // Reads the screen until it holds the text after `from`, or the deadline.
  bool WaitForText(const std::string& text, std::chrono::milliseconds deadline, size_t from = 0) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (screen_.find(text, from) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // The exit status, reading the screen meanwhile; -1 when it did not end.
  int WaitForExit(std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (ReadSome(50)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ReadSome(50);
    }
    return -1;
  }
  const std::string& Screen() const { return screen_; }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd fd{master_, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    ssize_t count = read(master_, buffer, sizeof(buffer));
    if (count <= 0) return false;
    screen_.append(buffer, static_cast<size_t>(count));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
};

// Processes whose environment holds this HOME: everything the command
// started.
std::vector<int> ProcessesOfHome(const std::string& home) {
  std::vector<int> found;
  const std::string marker = "HOME=" + home;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const int pid = atoi(entry->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::ifstream environ("/proc/" + std::string(entry->d_name) + "/environ", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::istringstream entries(content);
    std::string variable;
    while (std::getline(entries, variable, '\0')) {
      if (variable == marker) {
        found.push_back(pid);
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

TEST(RunCommand, ATypedKeyMovesTheHeadAndCtrlCEndsEverything) {
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"},
                    {std::string("ZQ_BUILD_DIR=") + ZQ_BINARY_DIR, "DISPLAY=", "JOYRELAY_RELEASE_MS=400"});
  ASSERT_TRUE(terminal.Started());
  ASSERT_TRUE(terminal.WaitForText("typed keys go to PeripheralKeyMouseSparseDevice", 120s))
      << terminal.Screen();
  EXPECT_NE(terminal.Screen().find("No display: game controllers are off (-x)."), std::string::npos);
  EXPECT_NE(terminal.Screen().find("Starting minidaz serve"), std::string::npos);

  // W moves the head forward; its pose appears on the screen.
  const size_t before = terminal.Screen().size();
  bool moved = false;
  for (int attempt = 0; attempt < 20 && !moved; ++attempt) {
    terminal.Type("w");
    moved = terminal.WaitForText(R"("z":-)", 1000ms, before);
  }
  EXPECT_TRUE(moved) << terminal.Screen().substr(before);
  EXPECT_NE(terminal.Screen().find("HeadPose", before), std::string::npos);

  terminal.Type("\x03");  // Ctrl-C
  const int status = terminal.WaitForExit(30s);
  EXPECT_NE(status, -1) << terminal.Screen();
  EXPECT_TRUE(WaitFor([&] { return ProcessesOfHome(home).empty(); }, 10000ms));
  std::vector<ServerDescriptor> servers;
  ServerRegistry::Get().GetServers(servers, 1000);
  EXPECT_TRUE(servers.empty()) << servers.size() << " servers are still registered";
}

// The real controller library needs a display: a virtual one.
TEST(RunCommand, TheProgramStartsTheControllerLibraryOnAVirtualDisplay) {
  if (system("command -v xvfb-run > /dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  MiniDazProcess daz({}, "xvfbdaz");
  ASSERT_TRUE(daz.Start());
  Process app = ProcessFactory({"xvfb-run", "-a", JOYRELAY_PATH})
                    .AddEnvironment({std::string("ZQ_DAZ_DATA=") + ZQ_SOURCE_DIR + "/data/"})
                    .CaptureOutput()
                    .PipeInput()
                    .Spawn();
  EXPECT_TRUE(WaitFor(
      [&] {
        return !app.IsRunning() ||
               MiniDazProcess::RunClient({"send", "PeripheralKeyMouseSparseDevice",
                                          "GetLastScannedPeripheralInput", "--timeout", "1000"})
                       .code == 0;
      },
      60000ms));
  FILE* input = app.GetInputFileDescriptor();
  ASSERT_NE(input, nullptr);
  fputs("quit\n", input);
  fflush(input);
  fclose(input);
  ProcessResult result = app.Wait(30000);
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 1) << result.standardOutput << result.standardError;
  EXPECT_EQ((result.standardOutput + result.standardError).find("Failed to initialize GLFW"),
            std::string::npos);
}

}  // namespace
