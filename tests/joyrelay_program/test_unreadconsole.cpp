// The program with standard output or standard error on a pipe that nobody
// reads: what cannot be written is lost, never the program. Every device
// keeps answering, SIGTERM ends it as usual, and the log file says how much
// console output went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "joyrelayprocess.h"
#include "osutils.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// joyrelay with one standard stream on a pipe of one page that the test
// never reads, the other on /dev/null, and standard input at its end.
class UnreadProgram {
 public:
  UnreadProgram(int unreadFd, const std::vector<std::string>& options) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    fcntl(writeEnd_, F_SETPIPE_SZ, 4096);
    std::vector<std::string> arguments = {JOYRELAY_PATH};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The first of two entries of a name is the one the program reads.
    std::vector<std::string> environment = ProgramEnvironment();
    for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    std::vector<char*> argv;
    for (std::string& word : arguments) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, unreadFd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO,
                                     "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd_, unreadFd);
    if (posix_spawn(&pid_, JOYRELAY_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(writeEnd_);  // the program holds the only write end
    writeEnd_ = -1;
  }
  ~UnreadProgram() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (readEnd_ >= 0) close(readEnd_);
  }
  UnreadProgram(const UnreadProgram&) = delete;
  UnreadProgram& operator=(const UnreadProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int signal) { kill(pid_, signal); }
  // The exit status once the program ended within the time; -1 otherwise.
  int WaitForExit(std::chrono::milliseconds deadline) {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, deadline);
    if (!ended) return -1;
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;  // kept open and never read: the pipe stays full
  int writeEnd_ = -1;
  bool ended_ = false;
};

struct UnreadCase {
  const char* name;
  int fd;
  const char* streamName;  // as the log file names it
  std::string filling;     // a SetLogParameters request that writes to the stream
};

void PrintTo(const UnreadCase& c, std::ostream* out) { *out << c.name; }

std::string RejectedWords() {
  // Unknown long options: the scanner's complaint about each repeats it.
  std::string words;
  for (int i = 0; i < 64; ++i) words += std::string(i == 0 ? "" : ", ") + "\"--" + std::string(1000, 'q') + "\"";
  return R"({"arguments": [)" + words + "]}";
}

class UnreadConsole : public ProgramTest, public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(UnreadConsole, DevicesAnswerAndSigtermEndsTheProgram) {
  const UnreadCase& c = GetParam();
  ASSERT_TRUE(StartServer());
  UnreadProgram program(c.fd, {"-x"});
  ASSERT_TRUE(program.Started());
  // The one-page pipe is full well before the start-up ends.
  ASSERT_TRUE(WaitForStartUp());

  const std::vector<std::string>& devices = ShippedDeviceNames();
  for (int i = 0; i < 4; ++i) {
    ProcessResult answer = Send(devices[1], "zq.sd.SetLogParameters", c.filling);
    ASSERT_EQ(answer.code, 0) << "request " << i << ": " << answer.standardError;
  }
  // No device waits on another's output: each answers within its time-out.
  for (const std::string& device : devices) {
    ProcessResult answer = Send(device, "zq.sd.GetLogParameters");
    EXPECT_EQ(answer.code, 0) << device << ": " << answer.standardError;
    EXPECT_NE(answer.standardOutput.find("GetLogParameters"), std::string::npos) << answer.standardOutput;
  }

  const Clock::time_point signalled = Clock::now();
  program.Signal(SIGTERM);
  // Without the mend it never ends; the watchdog alone would end it at 2 s.
  const int status = program.WaitForExit(std::chrono::milliseconds(15000));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  ASSERT_EQ(status, 1) << "after " << took.count() << " ms (-1: still running)";

  std::ifstream file(GetUserConfigDirectory() + "logfile.txt");
  std::stringstream text;
  text << file.rdbuf();
  const std::string log = text.str();
  EXPECT_NE(log.find(std::string(c.streamName) + " takes no console output: "), std::string::npos)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  // The watchdog's last word would mean the stop itself was held.
  EXPECT_EQ(log.find("did not shut down cleanly"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, UnreadConsole,
    ::testing::Values(UnreadCase{"StandardOutput", STDOUT_FILENO, "standard output", R"({"arguments": ["-Vh"]})"},
                      UnreadCase{"StandardError", STDERR_FILENO, "standard error", RejectedWords()}),
    [](const ::testing::TestParamInfo<UnreadCase>& info) { return info.param.name; });

}  // namespace
