// `bash scripts/run.sh` in a pseudo-terminal, as a person runs it from a
// folder of their own: the server, the program, the status view and the
// keys start; a held key moves the head on the status view, whether the
// terminal reports key releases or not; Ctrl-C ends everything with 130 and
// leaves no process and no server entry behind; the program ending by
// itself ends the view at once and the run says so. Another case runs the
// program with the real controller library on a virtual display.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "minidazprocess.h"
#include "netutils.h"
#include "process.h"
#include "serverregistry.h"
#include "tempdir.h"
#include "waitfor.h"

namespace {

using namespace std::chrono_literals;

// The run command on a pseudo-terminal of its own (of `columns` columns;
// 0: the system's default size).
class Terminal {
 public:
  Terminal(const std::vector<std::string>& command, const std::vector<std::string>& environment,
           const std::string& folder, unsigned short columns = 0) {
    winsize size{};
    size.ws_row = 50;
    size.ws_col = columns;
    pid_ = forkpty(&master_, nullptr, nullptr, columns > 0 ? &size : nullptr);
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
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
  // The command's process: the run's own.
  int Pid() const { return pid_; }
  void Type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }
  // Reads the screen until it holds the text after `from`, or the deadline.
  bool WaitForText(const std::string& text, std::chrono::milliseconds deadline, size_t from = 0) {
    return WaitUntil([&] { return screen_.find(text, from) != std::string::npos; }, deadline);
  }
  // Reads the screen until the condition holds, or the deadline.
  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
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
  // Whether the terminal reads lines and echoes them, as a shell leaves it.
  bool LineMode() const {
    termios settings{};
    return tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ICANON) != 0 &&
           (settings.c_lflag & ECHO) != 0;
  }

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

std::vector<int> ProcessesOfHome(const std::string& home);

// The head's z as the status view last drew it, after `from`.
std::optional<float> LastHeadZ(const std::string& screen, size_t from) {
  const size_t at = screen.rfind("head         x ");
  if (at == std::string::npos || at < from) return std::nullopt;
  float x = 0, y = 0, z = 0;
  if (sscanf(screen.c_str() + at, "head         x %f y %f z %f", &x, &y, &z) != 3) return std::nullopt;
  return z;
}

// The run command's environment: the test's build, no display, and a
// temporary folder of the test's own, so that the logs a run keeps (after
// a failure, the very thing many cases make) go with the test. A case may
// give its own TMPDIR after these: the last one counts.
std::vector<std::string> RunEnvironment() {
  static const TempDir temporary;
  return {std::string("ZQ_BUILD_DIR=") + ZQ_BINARY_DIR, "DISPLAY=", "JOYRELAY_RELEASE_MS=400",
          "TMPDIR=" + temporary.path()};
}

// What names the logs at the end of a run that keeps them: "The logs of
// this run (LIST) stay in", then the folder on a line of its own.
const char kLogsNamed[] = "The logs of this run (";

// The folder the closing message names, and the logs it lists there ("" and
// nothing when there is no such message).
std::string LogFolder(const std::string& screen, std::string* listed = nullptr) {
  const size_t at = screen.rfind(kLogsNamed);
  if (at == std::string::npos) return "";
  const size_t open = at + std::string(kLogsNamed).size();
  const std::string between = ") stay in\r\n  ";
  const size_t close = screen.find(between, open);
  if (close == std::string::npos) return "";
  const size_t start = close + between.size();
  const size_t end = screen.find("\r\n", start);
  if (end == std::string::npos) return "";
  if (listed != nullptr) *listed = screen.substr(open, close - open);
  return screen.substr(start, end - start);
}

// The folder of the logs as the run names it when it starts its program
// ("  log: FOLDER/joyrelay.log"); "" before that.
std::string StartedLogFolder(const std::string& screen) {
  const std::string before = "  log: ";
  const std::string after = "/joyrelay.log\r\n";
  const size_t end = screen.find(after);
  if (end == std::string::npos) return "";
  const size_t start = screen.rfind(before, end);
  return start == std::string::npos ? "" : screen.substr(start + before.size(), end - start - before.size());
}

// A log line at error level, as the console writes one: "error: " before a
// message for the user, the level letter E after the tag otherwise.
bool IsErrorLine(const std::string& line) {
  if (line.rfind("error: ", 0) == 0 || line.rfind("E ", 0) == 0) return true;
  const size_t blank = line.find(' ');
  return blank != std::string::npos && line.compare(blank, 3, " E ") == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The program with the shipped data on `display` ("": none), once its
// keyboard device answers (`answered`) or it ended, or after a minute.
Process StartProgram(const std::vector<std::string>& command, const std::string& display, bool& answered) {
  Process program =
      ProcessFactory(command)
          .AddEnvironment({std::string("ZQ_DAZ_DATA=") + ZQ_SOURCE_DIR + "/data/", "DISPLAY=" + display})
          .CaptureOutput()
          .PipeInput()
          .Spawn();
  answered = false;
  WaitFor(
      [&] {
        return !program.IsRunning() ||
               (answered = MiniDazProcess::RunClient({"send", "PeripheralKeyMouseSparseDevice",
                                                      "GetLastScannedPeripheralInput", "--timeout", "1000"})
                               .code == 0);
      },
      60000ms);
  return program;
}

// After Ctrl-C: the run ended with 130 (every time: whether the shell or the
// keys tool took the interrupt first; after another signal, 128 + its
// number), and left nothing behind: an ending as the user asked removes the
// logs' folder, and names none.
void ExpectEverythingEnded(Terminal& terminal, int expected = 130) {
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  const int status = terminal.WaitForExit(30s);
  EXPECT_EQ(status, expected) << terminal.Screen();
  EXPECT_EQ(LogFolder(terminal.Screen()), "") << terminal.Screen();
  const std::string logs = StartedLogFolder(terminal.Screen());
  EXPECT_NE(logs, "") << terminal.Screen();
  EXPECT_FALSE(std::filesystem::exists(logs)) << logs;
  EXPECT_TRUE(WaitFor([&] { return ProcessesOfHome(home).empty(); }, 10000ms));
  std::vector<ServerDescriptor> servers;
  ServerRegistry::Get().GetServers(servers, 1000);
  EXPECT_TRUE(servers.empty()) << servers.size() << " servers are still registered";
}

// The widest line on the screen after `from`, in columns: each piece of a
// line that a carriage return starts again, without its escape sequences.
size_t WidestLine(const std::string& screen, size_t from) {
  size_t widest = 0;
  size_t columns = 0;
  for (size_t i = from; i < screen.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(screen[i]);
    if (c == '\r' || c == '\n') {
      columns = 0;
    } else if (c == 0x1b && i + 1 < screen.size() && screen[i + 1] == '[') {
      i += 2;  // parameters, then one final byte
      while (i < screen.size() && (screen[i] < 0x40 || screen[i] > 0x7e)) ++i;
    } else if ((c & 0xC0) != 0x80) {
      widest = std::max(widest, ++columns);
    }
  }
  return widest;
}

// The text with the run's breaks of long log lines undone: a line it
// breaks goes on after a line break and four blanks.
std::string Unwrapped(std::string text) {
  for (size_t at = text.find("\r\n    "); at != std::string::npos; at = text.find("\r\n    ", at + 1))
    text.replace(at, 6, " ");
  return text;
}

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

// A terminal that reports no key releases: typed keys (autorepeat when held)
// move the head, and Ctrl-C is the terminal's signal.
TEST(RunCommand, TypedKeysMoveTheHeadOnTheStatusViewAndCtrlCEndsEverything) {
  TempDir folder;
  Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, RunEnvironment(),
                    folder.path());
  ASSERT_TRUE(terminal.Started());
  ASSERT_TRUE(terminal.WaitForText("typed keys go to PeripheralKeyMouseSparseDevice;", 300s))
      << terminal.Screen();
  EXPECT_NE(terminal.Screen().find("No display: game controllers are off (-x)."), std::string::npos);
  EXPECT_NE(terminal.Screen().find("Starting minidaz serve on a free port"), std::string::npos);
  // The test's build is done: a build with nothing to do says nothing.
  EXPECT_EQ(terminal.Screen().find("Building joyrelay and minidaz"), std::string::npos) << terminal.Screen();
  EXPECT_EQ(terminal.Screen().find("Built target"), std::string::npos) << terminal.Screen();
  ASSERT_TRUE(terminal.WaitForText("devices      5 registered", 30s)) << terminal.Screen();
  // The keys and the view fit a terminal of 24 rows together: from the
  // keys' first line to the view's device line (at most three rows) and
  // the row the cursor waits on.
  const size_t keys = terminal.Screen().find("joyrelay runs. Keys");
  const size_t devices = terminal.Screen().find("devices      ", keys);
  EXPECT_NE(devices, std::string::npos) << terminal.Screen();
  const std::string above = terminal.Screen().substr(keys, devices - keys);
  EXPECT_LE(std::count(above.begin(), above.end(), '\n') + 3 + 1, 24) << above;
  EXPECT_NE(above.find("Ctrl-W/A/S/D/Q/E  move controller 0"), std::string::npos) << above;

  // W, typed as a held key's autorepeat, moves the head forward (-z).
  const size_t before = terminal.Screen().size();
  bool moved = false;
  for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
    terminal.Type("w");
    moved = terminal.WaitUntil(
        [&] {
          std::optional<float> z = LastHeadZ(terminal.Screen(), before);
          return z && *z < -0.01f;
        },
        100ms);
  }
  EXPECT_TRUE(moved) << terminal.Screen().substr(before);
  EXPECT_TRUE(terminal.WaitForText("last key     W pressed", 10s, before));
  // Released by the timer once the repeats stop.
  EXPECT_TRUE(terminal.WaitForText("last key     W released", 10s, before))
      << terminal.Screen().substr(before);

  // Open before the end, which removes it.
  std::ifstream logFile(StartedLogFolder(terminal.Screen()) + "/joyrelay.log");
  ASSERT_TRUE(logFile.is_open()) << terminal.Screen();
  terminal.Type("\x03");  // Ctrl-C
  ExpectEverythingEnded(terminal);

  // The program ended before the server: nothing in its log but the
  // start-up's expected duplicates is an error.
  std::stringstream logText;
  logText << logFile.rdbuf();
  const std::string log = logText.str();
  EXPECT_NE(log.find("Duplicate action type 46 ignored"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Duplicate action type") != std::string::npos) continue;
    EXPECT_FALSE(IsErrorLine(line)) << line;
    EXPECT_EQ(line.find("unhandled request"), std::string::npos) << line;
  }
}

// A terminal that reports presses and releases (asked by the keys tool): one
// press holds the key until its release, far longer than the release timer.
// The terminal is 100 columns wide, so the view cuts nothing itself: every
// line of the keys' help and the view fits 80 columns all the same.
TEST(RunCommand, AKeyHeldOnAReportingTerminalMovesTheHeadUntilItsRelease) {
  TempDir folder;
  Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, RunEnvironment(), folder.path(),
                    100);
  ASSERT_TRUE(terminal.Started());
  // The keys tool asks for the protocol's flags and the device attributes.
  ASSERT_TRUE(terminal.WaitForText("\x1b[?u\x1b[c", 300s)) << terminal.Screen();
  terminal.Type("\x1b[?0u\x1b[?62;22c");
  ASSERT_TRUE(terminal.WaitForText("\x1b[>11u", 10s)) << terminal.Screen();
  ASSERT_TRUE(terminal.WaitForText("(the terminal reports presses and releases)", 10s)) << terminal.Screen();
  ASSERT_TRUE(terminal.WaitForText("devices      5 registered", 30s)) << terminal.Screen();

  // One press of W, no repeats: the head keeps going past where the 400 ms
  // timer would have stopped it (0.015 a tick at 30 Hz: about -0.2).
  const size_t before = terminal.Screen().size();
  terminal.Type("\x1b[119u");
  EXPECT_TRUE(terminal.WaitForText("last key     W pressed", 10s, before))
      << terminal.Screen().substr(before);
  EXPECT_TRUE(terminal.WaitUntil(
      [&] {
        std::optional<float> z = LastHeadZ(terminal.Screen(), before);
        return z && *z < -1.0f;
      },
      60s))
      << terminal.Screen().substr(before);
  terminal.Type("\x1b[119;1:3u");
  EXPECT_TRUE(terminal.WaitForText("last key     W released", 10s, before))
      << terminal.Screen().substr(before);

  // Reported, Ctrl-C is a key: the keys tool ends the run as the signal would.
  const size_t atEnd = terminal.Screen().size();
  terminal.Type("\x1b[99;5u");
  ExpectEverythingEnded(terminal);
  EXPECT_NE(terminal.Screen().find("\x1b[<u", atEnd), std::string::npos) << "the reports stay on";
  // From the keys' help to the closing line, which names a folder.
  const size_t help = terminal.Screen().find("joyrelay runs. Keys");
  ASSERT_NE(help, std::string::npos);
  const std::string shown = terminal.Screen().substr(help, terminal.Screen().find(kLogsNamed, help) - help);
  EXPECT_LE(WidestLine(shown, 0), 80u) << shown;
}

// What the run says last: its own line about what ended, after the line
// that names the logs; nothing of bash's own job notices anywhere.
void ExpectTheRunsOwnWordsLast(const std::string& screen, const std::string& last) {
  const std::string end = last + "\r\n";
  ASSERT_GE(screen.size(), end.size()) << screen;
  EXPECT_EQ(screen.compare(screen.size() - end.size(), end.size(), end), 0) << screen;
  EXPECT_EQ(screen.find("run.sh: line "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Killed "), std::string::npos) << screen;
}

// The process of the command `comm` among those of this HOME, 0 if none.
int ProcessNamed(const std::string& comm) {
  const char* home = getenv("HOME");
  if (home == nullptr) return 0;
  for (int pid : ProcessesOfHome(home)) {
    if (ReadFile("/proc/" + std::to_string(pid) + "/comm") == comm + "\n") return pid;
  }
  return 0;
}

// A command of the test's own in place of a system one, first on the PATH:
// it runs `before`, waits until the test opens `gate` (a named pipe) the
// first time it is run, and then runs `after`.
void WriteGatedCommand(const TempDir& tools, const std::string& name, const std::string& gate,
                       const std::string& before, const std::string& after) {
  const std::string path = tools / name;
  std::ofstream(path) << "#!/bin/sh\n"
                      << before << "\n"
                      << "if [ ! -e '" << gate << ".passed' ]; then\n"
                      << "  touch '" << gate << ".passed'\n"
                      << "  read -r line < '" << gate << "' || true\n"
                      << "fi\n"
                      << after << "\n";
  chmod(path.c_str(), 0755);
}
// Opens the gate once the command waits at it.
bool OpenGate(const std::string& gate) {
  return WaitFor(
      [&] {
        const int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        close(fd);
        return true;
      },
      30000ms);
}

// What the run does before the program starts is on the screen as it
// happens: a line at once, while the package check still runs, and each
// progress line of the build as the build prints it, the build still
// going, cut to the terminal's 80 columns rather than wrapped. The build
// runs as many jobs at once as CMAKE_BUILD_PARALLEL_LEVEL says, and says
// so. Ctrl-C during the build ends the run with 130, says so on a line of
// its own (not after the terminal's "^C") and leaves nothing it made in
// TMPDIR, its build's log included.
TEST(RunCommand, SaysWhatItDoesAsItHappensAndCtrlCInTheBuildLeavesNothing) {
  TempDir tools;
  TempDir build;
  TempDir temporary;
  // A configured build that has the run's target: the run builds it without
  // configuring it first.
  std::ofstream(build / "CMakeCache.txt") << "# configured\n";
  std::ofstream(build / "Makefile") << "run_programs:\n";
  const std::string packages = tools / "packages";
  const std::string building = tools / "building";
  ASSERT_EQ(mkfifo(packages.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(building.c_str(), 0600), 0);
  WriteGatedCommand(tools, "dpkg-query", packages, "", "exec /usr/bin/dpkg-query \"$@\"");
  // The build notes its arguments and prints a line of 120 columns, then
  // works until the test ends it.
  const std::string arguments = tools / "arguments";
  std::string progress = "[ 12%] Building CXX object ";
  while (progress.size() < 110) progress += "deep/";
  progress += "slow.cpp.o";
  progress.resize(120, 'o');
  WriteGatedCommand(tools, "cmake", building, "echo \"$@\" > '" + arguments + "'; echo '" + progress + "'",
                    "echo '[100%] Built target joyrelay'");
  std::vector<std::string> environment = RunEnvironment();
  environment[0] = "ZQ_BUILD_DIR=" + build.path();
  environment.push_back("TMPDIR=" + temporary.path());
  environment.push_back("PATH=" + tools.path() + ":" + getenv("PATH"));
  environment.push_back("CMAKE_BUILD_PARALLEL_LEVEL=3");
  TempDir folder;
  Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, environment, folder.path(), 80);
  ASSERT_TRUE(terminal.Started());
  // The package check waits until the first line is on the screen.
  ASSERT_TRUE(terminal.WaitForText("Checking the packages and the build in ", 60s)) << terminal.Screen();
  ASSERT_TRUE(OpenGate(packages)) << terminal.Screen();
  // The build waits until its first progress line is on the screen.
  ASSERT_TRUE(terminal.WaitForText("Building joyrelay and minidaz in " + build.path(), 60s))
      << terminal.Screen();
  ASSERT_TRUE(terminal.WaitForText("\r\n" + progress.substr(0, 80) + "\r\n", 60s)) << terminal.Screen();
  EXPECT_EQ(terminal.Screen().find(progress.substr(0, 81)), std::string::npos) << terminal.Screen();
  EXPECT_EQ(terminal.Screen().find("Built target"), std::string::npos) << terminal.Screen();
  EXPECT_NE(terminal.Screen().find("(3 jobs at once, as CMAKE_BUILD_PARALLEL_LEVEL says)"), std::string::npos)
      << terminal.Screen();
  EXPECT_NE((" " + ReadFile(arguments)).find(" -j3 "), std::string::npos) << ReadFile(arguments);

  terminal.Type("\x03");  // Ctrl-C
  EXPECT_EQ(terminal.WaitForExit(30s), 130) << terminal.Screen();
  const std::string said = "run.sh: stopped during the build; the next run goes on with it.";
  EXPECT_NE(terminal.Screen().find("\r\n" + said + "\r\n"), std::string::npos) << terminal.Screen();
  ExpectTheRunsOwnWordsLast(terminal.Screen(), said);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temporary.path()))
    left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left[0];
}

// A build that shows no line for 10 s says that it goes on, without
// burying or reordering the build's own lines: a first build whose
// configuration is silent, and a build silent after a progress line. Ctrl-C
// then still ends the run at once and leaves nothing in TMPDIR.
TEST(RunCommand, ABuildSilentFor10SecondsSaysItIsStillBuilding) {
  struct Case {
    const char* what;
    bool configured;  // the build folder exists: no configuration, progress first
  };
  const Case cases[] = {{"a first build's configuration", false}, {"after a progress line", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tools;
    TempDir build;
    TempDir temporary;
    if (c.configured) {
      std::ofstream(build / "CMakeCache.txt") << "# configured\n";
      std::ofstream(build / "Makefile") << "run_programs:\n";
    }
    const std::string gate = tools / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    // The configuration waits at the gate silently; the build prints a line,
    // waits there, prints another and waits for the end.
    const std::string cmake = tools / "cmake";
    std::ofstream(cmake) << "#!/bin/sh\n"
                         << "case \" $* \" in\n"
                         << "  *\" --build \"*)\n"
                         << "    echo '[ 10%] Building CXX object first.o'\n"
                         << "    read -r line < '" << gate << "'\n"
                         << "    echo '[ 20%] Building CXX object second.o'\n"
                         << "    read -r line < '" << gate << "' ;;\n"
                         << "  *) read -r line < '" << gate << "' ;;\n"
                         << "esac\n";
    chmod(cmake.c_str(), 0755);
    std::vector<std::string> environment = RunEnvironment();
    environment[0] = "ZQ_BUILD_DIR=" + build.path();
    environment.push_back("TMPDIR=" + temporary.path());
    environment.push_back("PATH=" + tools.path() + ":" + getenv("PATH"));
    TempDir folder;
    Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, environment, folder.path(),
                      80);
    ASSERT_TRUE(terminal.Started());
    const std::string heading = "Building joyrelay and minidaz in " + build.path();
    const std::string first = "\r\n[ 10%] Building CXX object first.o\r\n";
    ASSERT_TRUE(terminal.WaitForText(c.configured ? first : heading, 120s)) << terminal.Screen();
    const size_t from = terminal.Screen().find(c.configured ? first : heading);
    const std::string still = "\r\n  still building (";
    ASSERT_TRUE(terminal.WaitForText(still, 60s, from)) << terminal.Screen();
    const size_t said = terminal.Screen().find(still, from);
    EXPECT_GE(atoi(terminal.Screen().c_str() + said + still.size()), 10) << terminal.Screen();
    if (c.configured) {
      // The next line comes after the note, in the build's order.
      ASSERT_TRUE(OpenGate(gate)) << terminal.Screen();
      const std::string second = "\r\n[ 20%] Building CXX object second.o\r\n";
      ASSERT_TRUE(terminal.WaitForText(second, 60s, said)) << terminal.Screen();
      EXPECT_EQ(terminal.Screen().find(second), terminal.Screen().find(second, said)) << terminal.Screen();
    }
    terminal.Type("\x03");  // Ctrl-C
    EXPECT_EQ(terminal.WaitForExit(30s), 130) << terminal.Screen();
    ExpectTheRunsOwnWordsLast(terminal.Screen(),
                              "run.sh: stopped during the build; the next run goes on with it.");
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << terminal.Screen();
  }
}

// A signal to the run during its build ends the build at once (the build
// does not hold the run's traps back) and the run with it, with 128 + the
// signal's number, leaving nothing in TMPDIR and nothing of the build
// running. A second run that waits for the same build folder meanwhile
// says so within 80 columns.
TEST(RunCommand, ASignalDuringTheBuildEndsItAtOnce) {
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  TempDir tools;
  TempDir build;
  TempDir temporary;
  std::ofstream(build / "CMakeCache.txt") << "# configured\n";
  std::ofstream(build / "Makefile") << "run_programs:\n";
  const std::string gate = tools / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // The build prints a line and then works until it is stopped.
  const std::string cmake = tools / "cmake";
  std::ofstream(cmake) << "#!/bin/sh\necho '[ 10%] Building CXX object first.o'\nread -r line < '" << gate
                       << "'\n";
  chmod(cmake.c_str(), 0755);
  std::vector<std::string> environment = RunEnvironment();
  environment[0] = "ZQ_BUILD_DIR=" + build.path();
  environment.push_back("TMPDIR=" + temporary.path());
  environment.push_back("PATH=" + tools.path() + ":" + getenv("PATH"));
  const std::string script = std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh";
  TempDir firstFolder;
  Terminal first({"bash", script}, environment, firstFolder.path(), 80);
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(first.WaitForText("[ 10%] Building CXX object first.o\r\n", 120s)) << first.Screen();

  TempDir secondFolder;
  Terminal second({"bash", script}, environment, secondFolder.path(), 80);
  ASSERT_TRUE(second.Started());
  const std::string holder = "(process " + std::to_string(first.Pid()) + ")";
  const std::string waits = "Another run of this script " + holder + " is checking the same build folder:\r\n";
  ASSERT_TRUE(second.WaitForText(waits, 120s)) << second.Screen();
  ASSERT_TRUE(second.WaitForText("(Ctrl-C ends the wait) ...\r\n", 10s)) << second.Screen();
  EXPECT_LE(WidestLine(second.Screen(), 0), 80u) << second.Screen();
  second.Type("\x03");  // Ctrl-C
  EXPECT_EQ(second.WaitForExit(30s), 130) << second.Screen();
  ExpectTheRunsOwnWordsLast(second.Screen(), "run.sh: stopped while waiting for another run " + holder + ".");

  ASSERT_EQ(kill(first.Pid(), SIGTERM), 0);
  EXPECT_EQ(first.WaitForExit(30s), 128 + SIGTERM) << first.Screen();
  ExpectTheRunsOwnWordsLast(first.Screen(),
                            "run.sh: stopped during the build; the next run goes on with it.");
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << first.Screen();
  EXPECT_TRUE(WaitFor([&] { return ProcessesOfHome(home).empty(); }, 10000ms));
}

// joyrelay's options are read by joyrelay's own parser once the programs
// are built, before a server starts: what joyrelay refuses ends the run
// with joyrelay's own words (exit status 2); its help (-h, --help, -Vh) is
// shown whole and the run ends with 0. Either way no server starts and no
// log folder stays. Everything else goes on to the server, which here does
// not answer (ZQ_DAZ_ADDRESS names a free port): -x in any form, with or
// without a display (joyrelay takes a repeated -x as one), and a word that
// is an option's argument. The build is the test's own, up to date: its
// cmake does nothing.
TEST(RunCommand, JoyrelaysOptionsAreReadAsJoyrelayReadsThemBeforeAServerStarts) {
  int32_t port = 0;
  ASSERT_TRUE(GetEphemeralPort(port));
  TempDir tools;
  const std::string cmake = tools / "cmake";
  std::ofstream(cmake) << "#!/bin/sh\nexit 0\n";
  chmod(cmake.c_str(), 0755);
  const std::string refused =
      "run.sh: joyrelay refuses the options given after --;\n"
      "  bash scripts/run.sh -- -h shows the options it takes\n";
  const std::string about = "\nABOUT  : Joyrelay handles configurable USB peripheral input to\n";
  const std::string helpEnd =
      "  [-x | --no-input]       - launch without peripheral support\n"
      "                            (for testing on server)\n\n\n\n";
  const std::string goesOn = "no server answers at ZQ_DAZ_ADDRESS='" + std::to_string(port) + "'";
  struct Case {
    std::vector<std::string> options;  // after --
    const char* display;
    int status;
    std::string said;  // 2: the end of standard error; 0: the start of standard output; 1: in it
  };
  const Case cases[] = {
      {{"--bogus"}, "", 2, "joyrelay: unrecognized option '--bogus'\n" + refused},
      {{"-V5", "-V"}, ":99", 2, "joyrelay: option requires an argument -- 'V'\n" + refused},
      {{"-h"}, "", 0, about},
      {{"--help"}, ":99", 0, about},
      {{"-Vh"}, "", 0, "Verbosity/logging help:\n"},
      {{"-x"}, "", 1, goesOn},
      {{"-V5", "-ox", "--no-input", "--no-in"}, "", 1, goesOn},
      {{"-m", "-x"}, "", 1, goesOn},
      {{"-x"}, ":99", 1, goesOn},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& option : c.options) shown += " " + option;
    SCOPED_TRACE(shown + (c.display[0] != '\0' ? " with a display" : ""));
    TempDir folder;
    TempDir temporary;
    std::vector<std::string> command = {"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh", "--"};
    command.insert(command.end(), c.options.begin(), c.options.end());
    ProcessResult result = ProcessFactory(command)
                               .AddEnvironment({std::string("ZQ_BUILD_DIR=") + ZQ_BINARY_DIR,
                                                std::string("DISPLAY=") + c.display, "TMPDIR=" + temporary.path(),
                                                "PATH=" + tools.path() + ":" + getenv("PATH"),
                                                "ZQ_DAZ_ADDRESS=" + std::to_string(port)})
                               .SetWorkingDirectory(folder.path())
                               .CaptureOutput()
                               .Run();
    const std::string said = result.standardOutput + result.standardError;
    EXPECT_EQ(result.code, c.status) << said;
    auto endsWith = [](const std::string& text, const std::string& end) {
      return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    if (c.status == 2) {
      EXPECT_TRUE(endsWith(result.standardError, c.said)) << result.standardError;
    } else if (c.status == 0) {
      const std::string& out = result.standardOutput;
      const std::string checking = "Checking the packages and the build in ";
      EXPECT_EQ(out.rfind(checking, 0), 0u) << out;
      EXPECT_EQ(out.find(c.said), out.find('\n') + 1) << out;
      if (c.said == about) EXPECT_TRUE(endsWith(out, helpEnd)) << out;
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("ZQ_DAZ_ADDRESS is set") == std::string::npos, c.status != 1) << said;
    EXPECT_EQ(said.find("Starting"), std::string::npos) << said;
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << said;
  }
  ProcessResult help = ProcessFactory({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh", "--help"})
                           .CaptureOutput()
                           .Run();
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.standardOutput.rfind("usage: bash scripts/run.sh [--port PORT] [-- JOYRELAY-OPTIONS...]\n", 0),
            0u)
      << help.standardOutput;
}

// The options after -- reach joyrelay unchanged, after the run's own -x.
TEST(RunCommand, HandsTheOptionsAfterTheDashesToJoyrelay) {
  TempDir folder;
  Terminal terminal(
      {"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh", "--", "-V5", "--logfile-maxsize", "134217728"},
      RunEnvironment(), folder.path());
  ASSERT_TRUE(terminal.Started());
  ASSERT_TRUE(terminal.WaitForText("devices      5 registered", 300s)) << terminal.Screen();
  const int joyrelay = ProcessNamed("joyrelay");
  ASSERT_NE(joyrelay, 0);
  std::vector<std::string> words;
  std::istringstream cmdline(ReadFile("/proc/" + std::to_string(joyrelay) + "/cmdline"));
  for (std::string word; std::getline(cmdline, word, '\0');) words.push_back(word);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()),
            (std::vector<std::string>{"-x", "-V5", "--logfile-maxsize", "134217728"}));
  terminal.Type("\x03");  // Ctrl-C
  ExpectEverythingEnded(terminal);
}

// joyrelay ending by itself while the view runs (sent SIGTERM or SIGKILL,
// or its server's heartbeat gone) ends the view at once: the terminal is
// given back, the run says that joyrelay ended, with the signal that ended
// it, or else the last error line of its log, its exit status and the end
// of its log without the lines every start writes, stops the server it
// started and exits with 1, its own lines last.
TEST(RunCommand, WhenJoyrelayEndsTheViewEndsAndTheRunSaysSo) {
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  struct Case {
    const char* what;
    std::function<void(int)> end;  // given joyrelay's process id
    std::string ended;             // the run's first line about it
    const char* quoted;            // in the log's last error line, quoted under it ("": none)
    const char* logged;            // the end of the log shows why ("": nothing to show)
  };
  const Case cases[] = {
      {"SIGTERM", [](int pid) { kill(pid, SIGTERM); }, "run.sh: joyrelay ended by SIGTERM (exit status 1).", "",
       "exiting from signal 15"},
      {"SIGKILL", [](int pid) { kill(pid, SIGKILL); }, "run.sh: joyrelay ended by SIGKILL (exit status 137).", "",
       ""},
      {"heartbeat paused",
       [](int) {
         ProcessResult paused = MiniDazProcess::RunClient({"heartbeat", "pause", "--timeout", "20000"});
         EXPECT_EQ(paused.code, 0) << paused.standardError;
       },
       "run.sh: joyrelay ended (exit status 1):", "] Failed to observe heartbeat", "Failed to observe heartbeat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, RunEnvironment(),
                      folder.path());
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.WaitForText("devices      5 registered", 300s)) << terminal.Screen();
    ASSERT_FALSE(terminal.LineMode()) << "the keys tool reads the terminal raw";
    const int joyrelay = ProcessNamed("joyrelay");
    ASSERT_NE(joyrelay, 0);

    const size_t before = terminal.Screen().size();
    c.end(joyrelay);
    // Not at once for the heartbeat: the program waits 10 s for it.
    ASSERT_TRUE(terminal.WaitForText(c.ended + "\r\n", 60s, before)) << terminal.Screen().substr(before);
    EXPECT_EQ(terminal.WaitForExit(30s), 1) << terminal.Screen().substr(before);
    const std::string after = terminal.Screen().substr(before);
    // What ended it, on lines of their own above the end of its log.
    const size_t said = after.find(c.ended + "\r\n");
    const std::string closing = after.substr(said, after.find("\r\nThe end of ", said) - said);
    if (c.quoted[0] == '\0') {
      EXPECT_EQ(closing, c.ended) << after;
    } else {
      const std::string quoted = c.ended + "\r\n  the last error in its log:\r\n  E [";
      EXPECT_EQ(closing.rfind(quoted, 0), 0u) << closing;
      EXPECT_NE(closing.find(c.quoted, quoted.size()), std::string::npos) << closing;
      EXPECT_EQ(closing.find("\r\n", quoted.size()), std::string::npos) << "cut, not broken: " << closing;
    }
    EXPECT_NE(after.find("The end of joyrelay.log (25 expected lines left out):\r\n  "), std::string::npos)
        << after;
    EXPECT_EQ(after.find("Duplicate action type"), std::string::npos) << after;
    EXPECT_NE(Unwrapped(after).find(c.logged), std::string::npos) << after;
    // A failed ending keeps the logs and names their folder.
    std::string listed;
    const std::string logs = LogFolder(after, &listed);
    EXPECT_EQ(listed, "joyrelay.log, minidaz.log") << after;
    EXPECT_TRUE(std::filesystem::exists(logs + "/joyrelay.log")) << logs;
    // The log's long lines broken too.
    EXPECT_LE(WidestLine(after, 0), 80u) << after;
    ExpectTheRunsOwnWordsLast(terminal.Screen(), closing);
    // Nothing of the keys tool's complaints, and the terminal as it was.
    EXPECT_EQ(after.find("minidaz:"), std::string::npos) << after;
    EXPECT_TRUE(terminal.LineMode());
    EXPECT_TRUE(WaitFor([&] { return ProcessesOfHome(home).empty(); }, 10000ms));
    std::vector<ServerDescriptor> servers;
    ServerRegistry::Get().GetServers(servers, 1000);
    EXPECT_TRUE(servers.empty()) << servers.size() << " servers are still registered";
  }
}

// The server the run started ending (a crash, or a SIGTERM) ends the view at
// once, as joyrelay's end does, rather than when joyrelay notices its
// heartbeat gone 10 s later: the run says that the server ended and the
// signal that ended it, shows the end of its log, stops joyrelay and exits
// with 1. The view meanwhile counts no device it cannot know.
TEST(RunCommand, WhenTheServerItStartedEndsTheRunSaysSoAndStopsJoyrelay) {
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  struct Case {
    int signal;
    const char* ended;
  };
  const Case cases[] = {
      {SIGKILL, "run.sh: the server (minidaz) ended by SIGKILL (exit status 137)."},
      {SIGTERM, "run.sh: the server (minidaz) ended by SIGTERM (exit status 0)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ended);
    TempDir folder;
    Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, RunEnvironment(),
                      folder.path());
    ASSERT_TRUE(terminal.Started());
    ASSERT_TRUE(terminal.WaitForText("devices      5 registered", 300s)) << terminal.Screen();
    const int server = ProcessNamed("minidaz");
    ASSERT_NE(server, 0);
    ASSERT_NE(ProcessNamed("joyrelay"), 0);

    const size_t before = terminal.Screen().size();
    ASSERT_EQ(kill(server, c.signal), 0);
    // Said of the server, not of joyrelay, which would end 10 s later for
    // want of the server's heartbeat.
    ASSERT_TRUE(terminal.WaitForText(std::string(c.ended) + "\r\nThe end of ", 30s, before))
        << terminal.Screen().substr(before);
    EXPECT_EQ(terminal.WaitForExit(30s), 1) << terminal.Screen().substr(before);
    const std::string after = terminal.Screen().substr(before);
    EXPECT_NE(after.find("The end of minidaz.log:\r\n  "), std::string::npos) << after;
    EXPECT_EQ(after.find("joyrelay ended"), std::string::npos) << after;
    EXPECT_EQ(after.find("registered: (the server"), std::string::npos) << after;
    EXPECT_EQ(after.find("minidaz:"), std::string::npos) << after;
    ExpectTheRunsOwnWordsLast(terminal.Screen(), c.ended);
    EXPECT_TRUE(terminal.LineMode());
    EXPECT_TRUE(WaitFor([&] { return ProcessesOfHome(home).empty(); }, 10000ms));
  }
}

// A process held as a hung one is: every thread of it stopped by this
// process as its tracer, so that neither SIGTERM nor SIGCONT moves it; only
// SIGKILL ends it. The tracer collects what the threads report, and so
// lets their parent see the end.
class HeldProcess {
 public:
  explicit HeldProcess(int pid) {
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (tasks == nullptr) return;
    while (dirent* entry = readdir(tasks)) {
      const int tid = atoi(entry->d_name);
      if (tid <= 0) continue;
      if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 ||
          ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
        error_ = errno;
        continue;
      }
      threads_.push_back(tid);
    }
    closedir(tasks);
  }
  ~HeldProcess() {
    for (int tid : threads_) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  // 0, or the error that kept a thread from being held.
  int Error() const { return threads_.empty() && error_ == 0 ? ESRCH : error_; }
  // Collects the threads' reports; true once every thread has ended.
  bool Reap() {
    std::erase_if(threads_, [](int tid) {
      int status = 0;
      const int got = waitpid(tid, &status, WNOHANG | __WALL);
      return got < 0 || (got == tid && (WIFEXITED(status) || WIFSIGNALED(status)));
    });
    return threads_.empty();
  }

 private:
  std::vector<int> threads_;
  int error_ = 0;
};

// A run in a folder of its own, on a terminal of the system's default
// size, for cases that act on it once its program runs.
class StartedRun {
 public:
  StartedRun()
      : terminal_({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, RunEnvironment(),
                  folder_.path()) {}
  // Whether the view counts the program's five devices (the build may
  // have to make the programs first).
  bool Started() { return terminal_.Started() && terminal_.WaitForText("devices      5 registered", 300s); }
  Terminal& terminal() { return terminal_; }

 private:
  TempDir folder_;  // the run's working folder, outliving it
  Terminal terminal_;
};

// Whatever the run started ends with it, within a bound: a server stopped
// with SIGSTOP is continued to act on its SIGTERM (and leaves no entry in the
// registry); a program that does not end on SIGTERM is killed a few seconds
// later, which the run says. Either way the run's own lines come last. A
// stopped process is named on the view, and the end says why it came.
TEST(RunCommand, WhatTheRunStartedEndsWithItWithinABound) {
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  // The server, stopped while the view runs: the program ends for want of
  // its heartbeat (after 10 s), and the run with it.
  {
    SCOPED_TRACE("the server stopped");
    StartedRun run;
    Terminal& terminal = run.terminal();
    ASSERT_TRUE(run.Started()) << terminal.Screen();
    const int server = ProcessNamed("minidaz");
    ASSERT_NE(server, 0);
    const size_t before = terminal.Screen().size();
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    const std::string id = std::to_string(server);
    // The view names it while joyrelay waits for the heartbeat, and the
    // run's end says why joyrelay ended.
    EXPECT_TRUE(terminal.WaitForText(
        "stopped      minidaz (process " + id + "), by SIGSTOP or a debugger:", 60s, before))
        << terminal.Screen().substr(before);
    const std::string ended =
        "run.sh: joyrelay ended (exit status 1):\r\n  the last error in its log:\r\n"
        "  E [sparsedeviceapplication.cpp:";
    EXPECT_EQ(terminal.WaitForExit(90s), 1) << terminal.Screen().substr(before);
    const std::string after = terminal.Screen().substr(before);
    const size_t said = after.find(ended);
    EXPECT_LT(after.find("run.sh: the server (minidaz, process " + id + ") is stopped: SIGSTOP or a"), said)
        << after;
    const std::string closing = after.substr(said, after.find("\r\nThe end of ", said) - said);
    EXPECT_NE(closing.find("] Failed to observe heartbeat"), std::string::npos) << closing;
    EXPECT_NE(Unwrapped(after).find("Failed to observe heartbeat"), std::string::npos) << after;
    EXPECT_EQ(after.find("SIGKILL"), std::string::npos) << after;
    ExpectTheRunsOwnWordsLast(terminal.Screen(), closing);
    EXPECT_TRUE(WaitFor([&] { return ProcessesOfHome(home).empty(); }, 10000ms));
    std::vector<ServerDescriptor> servers;
    ServerRegistry::Get().GetServers(servers, 1000);
    EXPECT_TRUE(servers.empty()) << servers.size() << " servers are still registered";
  }
  // The program stopped: the view names it and waits; Ctrl-C ends the run
  // all the same.
  {
    SCOPED_TRACE("joyrelay stopped");
    StartedRun run;
    Terminal& terminal = run.terminal();
    ASSERT_TRUE(run.Started()) << terminal.Screen();
    const int joyrelay = ProcessNamed("joyrelay");
    ASSERT_NE(joyrelay, 0);
    const size_t before = terminal.Screen().size();
    ASSERT_EQ(kill(joyrelay, SIGSTOP), 0);
    const std::string id = std::to_string(joyrelay);
    EXPECT_TRUE(terminal.WaitForText(
        "stopped      joyrelay (process " + id + "), by SIGSTOP or a debugger:", 60s, before))
        << terminal.Screen().substr(before);
    EXPECT_TRUE(terminal.WaitForText(
        "             waiting until it goes on (kill -CONT " + id + "); Ctrl-C ends", 10s, before))
        << terminal.Screen().substr(before);
    terminal.Type("\x03");  // Ctrl-C
    ExpectEverythingEnded(terminal);
    EXPECT_EQ(terminal.Screen().find("SIGKILL", before), std::string::npos)
        << terminal.Screen().substr(before);
  }
  // The program hangs; Ctrl-C ends the run all the same.
  {
    SCOPED_TRACE("joyrelay hangs");
    StartedRun run;
    Terminal& terminal = run.terminal();
    ASSERT_TRUE(run.Started()) << terminal.Screen();
    const int joyrelay = ProcessNamed("joyrelay");
    ASSERT_NE(joyrelay, 0);
    HeldProcess held(joyrelay);
    if (held.Error() != 0) GTEST_SKIP() << "cannot hold a process here: " << strerror(held.Error());
    const size_t before = terminal.Screen().size();
    const auto interrupted = std::chrono::steady_clock::now();
    terminal.Type("\x03");  // Ctrl-C
    const std::string killed =
        "run.sh: joyrelay did not end within 5 s of SIGTERM:\r\n  killing it (SIGKILL).";
    EXPECT_TRUE(terminal.WaitUntil(
        [&] {
          held.Reap();
          return terminal.Screen().find(killed, before) != std::string::npos;
        },
        30s))
        << terminal.Screen().substr(before);
    EXPECT_GE(std::chrono::steady_clock::now() - interrupted, 4s) << "SIGTERM first, then time to end";
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (status == -1 && std::chrono::steady_clock::now() < deadline) {
      held.Reap();
      status = terminal.WaitForExit(100ms);
    }
    EXPECT_EQ(status, 130) << terminal.Screen().substr(before);
    EXPECT_TRUE(held.Reap());
    const std::string after = terminal.Screen().substr(before);
    EXPECT_NE(after.find("waiting for joyrelay to end (SIGKILL after 5 s; Ctrl-C: now) ..."),
              std::string::npos)
        << after;
    EXPECT_LT(after.find(killed), after.find(kLogsNamed)) << after;
    EXPECT_NE(LogFolder(after), "") << after;
    EXPECT_EQ(after.find("run.sh: line "), std::string::npos) << after;
    EXPECT_TRUE(WaitFor([&] { return ProcessesOfHome(home).empty(); }, 10000ms));
    std::vector<ServerDescriptor> servers;
    ServerRegistry::Get().GetServers(servers, 1000);
    EXPECT_TRUE(servers.empty()) << servers.size() << " servers are still registered";
  }
}

// SIGTERM to the run's own process while the view runs ends the run as
// Ctrl-C does: the view gives the terminal back, the program and the server
// the run started end, the run says what ended it and exits with 128 + 15,
// and nothing of the run is left.
TEST(RunCommand, SigtermToTheRunWhileTheViewRunsEndsEverything) {
  StartedRun run;
  Terminal& terminal = run.terminal();
  ASSERT_TRUE(run.Started()) << terminal.Screen();
  ASSERT_FALSE(terminal.LineMode()) << "the keys tool reads the terminal raw";
  ASSERT_NE(ProcessNamed("joyrelay"), 0);
  ASSERT_EQ(kill(terminal.Pid(), SIGTERM), 0);
  ExpectEverythingEnded(terminal, 128 + SIGTERM);
  ExpectTheRunsOwnWordsLast(terminal.Screen(), "run.sh: ended by SIGTERM.");
  EXPECT_TRUE(terminal.LineMode());
}

// The shipped data in a folder of the test's own, with its manifest's
// devices cut to the named ones (none named: every device), or without
// a manifest at all.
void CopyData(const TempDir& folder, const std::vector<std::string>& devices, bool withManifest = true) {
  namespace fs = std::filesystem;
  fs::copy(std::string(ZQ_SOURCE_DIR) + "/data", folder.path(), fs::copy_options::recursive);
  const std::string path = folder / "JoyrelayManifest.json";
  if (!withManifest) {
    fs::remove(path);
    return;
  }
  if (devices.empty()) return;
  Json::Value manifest;
  {
    std::ifstream file(path);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), file, &manifest, nullptr));
  }
  Json::Value kept(Json::arrayValue);
  for (const Json::Value& entry : manifest["Manifests"]) {
    if (std::find(devices.begin(), devices.end(), entry["DeviceName"].asString()) != devices.end())
      kept.append(entry);
  }
  ASSERT_EQ(kept.size(), devices.size());
  manifest["Manifests"] = kept;
  std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), manifest);
}

// A start that fails shows its cause, not the lines every start writes,
// and the run's own lines are the last on the screen, however long the end
// of the log: a terminal of 24 lines shows them. Where nothing else tells
// why, they quote the last error line of the log, cut to the width.
TEST(RunCommand, AFailedStartShowsItsCauseAndTheRunsOwnLineLast) {
  TempDir data;
  CopyData(data, {}, false);
  std::vector<std::string> environment = RunEnvironment();
  environment.push_back("ZQ_DAZ_DATA=" + data.path());
  TempDir folder;
  Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, environment, folder.path());
  ASSERT_TRUE(terminal.Started());
  EXPECT_EQ(terminal.WaitForExit(300s), 1) << terminal.Screen();
  const std::string& screen = terminal.Screen();
  const std::string ended =
      "run.sh: joyrelay ended during its start (exit status 255):\r\n  the last error in its log:\r\n"
      "  E [manifestprocessor.cpp:";
  const size_t shown = screen.find(ended);
  ASSERT_NE(shown, std::string::npos) << screen;
  const std::string closing = screen.substr(shown, screen.find("\r\nThe end of ", shown) - shown);
  EXPECT_NE(closing.find("] Failed to parse manifest JSON data from "), std::string::npos) << closing;
  const std::string tail = screen.substr(shown);
  EXPECT_NE(tail.find("expected lines left out):\r\n"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("Duplicate action type"), std::string::npos) << tail;
  EXPECT_NE(Unwrapped(tail).find("Failed to open " + data.path()), std::string::npos) << tail;
  ExpectTheRunsOwnWordsLast(screen, closing);
  // Every line of the run fits 80 columns, the log's included.
  EXPECT_LE(WidestLine(screen, 0), 80u) << screen;
}

// A server that leaves registrations unanswered: while the run waits, it
// names the device whose registration is outstanding before the program
// gives up on it, and how long the program waits in all, then each give-up
// (the last one's too), and then that the program ended. The devices
// register one after another in the order of their names, not the
// manifest's; the one named is the one whose registration is outstanding,
// in any position, also when the program has already unregistered the
// devices that did start.
struct UnansweredCase {
  const char* what;
  std::vector<std::string> devices;  // of the manifest (none: every device)
  const char* script;                // what the server does with the registrations
  std::vector<std::string> named;    // the run's messages, in order
  const char* notStarted;            // the program's own closing words
};
const UnansweredCase kUnansweredCases[] = {
    {"TheFirstOfTwo",
     {"HeadposeSparseDevice", "EyeTrackingSparseDevice"},
     R"({"RegisterSparseDevice": {"silent": true, "times": 1}})",
     {"EyeTrackingSparseDevice"},
     "EyeTrackingSparseDevice"},
    {"TheLastOfFive",
     {},
     R"({"RegisterSparseDevice": {"silent": true, "after": 4}})",
     {"PeripheralKeyMouseSparseDevice"},
     "PeripheralKeyMouseSparseDevice"},
    {"TheThirdAndFourthOfFive",
     {},
     R"({"RegisterSparseDevice": {"silent": true, "after": 2, "times": 2}})",
     {"HeadposeSparseDevice", "InputSparseDevice"},
     "HeadposeSparseDevice, InputSparseDevice"},
};
// Named by what it is, in the test's messages.
void PrintTo(const UnansweredCase& c, std::ostream* out) { *out << c.what; }
// One case a test: each waits 15 s for every registration left unanswered.
class UnansweredRegistration : public testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredRegistration, IsSaidWhileTheRunWaits) {
  const UnansweredCase& c = GetParam();
  TempDir data;
  CopyData(data, c.devices);
  TempDir scripts;
  std::ofstream(scripts / "silent.json") << c.script;
  MiniDazProcess daz({"--script", scripts / "silent.json"}, "silentdaz");
  ASSERT_TRUE(daz.Start());
  std::vector<std::string> environment = RunEnvironment();
  environment.push_back("ZQ_DAZ_DATA=" + data.path());
  TempDir folder;
  Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, environment, folder.path());
  ASSERT_TRUE(terminal.Started());
  EXPECT_EQ(terminal.WaitForExit(300s), 1) << terminal.Screen();
  const std::string& screen = terminal.Screen();
  const std::string said = "the server has not answered the registration of\r\n  ";
  // The first names the whole wait: 15 s for each device of the manifest.
  const size_t devices = c.devices.empty() ? 5 : c.devices.size();
  const std::string first =
      " yet: joyrelay gives up on a device after 15 s,\r\n  one device after another, and "
      "then ends (at most " +
      std::to_string(15 * devices) + " s for its " + std::to_string(devices) + " devices)";
  const size_t end = screen.find("run.sh: joyrelay ended during its start");
  size_t at = 0;
  for (const std::string& name : c.named) {
    at = screen.find(said, at);
    ASSERT_NE(at, std::string::npos) << name << "\n" << screen;
    at += said.size();
    const std::string rest = name + (name == c.named.front() ? first : " either (at most 15 s more for it)");
    EXPECT_EQ(screen.compare(at, rest.size(), rest), 0) << name << "\n" << screen;
    // Named while the server still holds it: before the program gives up
    // on it, 15 s after it asked.
    EXPECT_LT(at, std::min(screen.find("joyrelay gave up on " + name + " after 15 s"), end)) << screen;
    EXPECT_LT(screen.find("\r\n  joyrelay gave up on " + name + " after 15 s\r\n", at), end) << screen;
  }
  EXPECT_EQ(screen.find(said, at), std::string::npos) << "one message a registration\n" << screen;
  const size_t ended = screen.find("run.sh: joyrelay ended during its start (exit status 0)", at);
  ASSERT_NE(ended, std::string::npos) << screen;
  EXPECT_NE(Unwrapped(screen.substr(ended)).find(std::string("(not started: ") + c.notStarted + ")"),
            std::string::npos)
      << screen;
  ExpectTheRunsOwnWordsLast(Unwrapped(screen),
                            std::string("run.sh: joyrelay ended during its start (exit status 0):\r\n"
                                        "  it gave up: the server did not answer the registration of ") +
                                c.notStarted + ".");
  EXPECT_TRUE(daz.IsRunning());
  EXPECT_LE(WidestLine(screen, 0), 80u) << screen;
}
INSTANTIATE_TEST_SUITE_P(RunCommand, UnansweredRegistration, testing::ValuesIn(kUnansweredCases),
                         [](const testing::TestParamInfo<UnansweredCase>& info) { return info.param.what; });

// setsid, which starts the run's server and program, in place of the
// system's, first on the PATH: the program's start waits at `gate` (a named
// pipe; OpenGate opens it).
bool WriteGatedSetsid(const TempDir& tools, const std::string& gate) {
  if (mkfifo(gate.c_str(), 0600) != 0) return false;
  const std::string path = tools / "setsid";
  std::ofstream(path) << "#!/bin/sh\n"
                      << "case \"$1\" in */joyrelay) read -r line < '" << gate << "' || true ;; esac\n"
                      << "exec /usr/bin/setsid \"$@\"\n";
  return chmod(path.c_str(), 0755) == 0;
}

// Two runs with one HOME and no server running: exactly one runs with its
// five devices; the other ends naming the process of the program that
// holds their names, and leaves the first one's server and program
// running. Started together, or the second while the first has started
// its server and not yet its program (held there by the test): the second
// then waits for the first, naming it, and then finds its server.
struct TwoRunsCase {
  const char* what;
  bool held;  // the first run's program held at its start until the second waits
};
const TwoRunsCase kTwoRunsCases[] = {
    {"Together", false},
    {"TheSecondWhileTheFirstStartsItsProgram", true},
};
void PrintTo(const TwoRunsCase& c, std::ostream* out) { *out << c.what; }
class TwoRunsAtOnce : public testing::TestWithParam<TwoRunsCase> {};

TEST_P(TwoRunsAtOnce, OneRunsAndTheOtherEndsNamingItsProgram) {
  const TwoRunsCase& c = GetParam();
  const std::string script = std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh";
  TempDir tools;
  const std::string gate = tools / "gate";
  ASSERT_TRUE(WriteGatedSetsid(tools, gate));
  std::vector<std::string> firstEnvironment = RunEnvironment();
  if (c.held) firstEnvironment.push_back("PATH=" + tools.path() + ":" + getenv("PATH"));

  TempDir firstFolder;
  TempDir secondFolder;
  Terminal first({"bash", script}, firstEnvironment, firstFolder.path());
  ASSERT_TRUE(first.Started());
  std::unique_ptr<Terminal> second;
  if (c.held) {
    ASSERT_TRUE(first.WaitForText("Starting joyrelay ...", 300s)) << first.Screen();
    second = std::make_unique<Terminal>(std::vector<std::string>{"bash", script}, RunEnvironment(),
                                        secondFolder.path());
    // Once it waits for the first (or, not waiting, once its own program runs).
    const std::string waits = "Another run of this script (process " + std::to_string(first.Pid()) + ") is";
    EXPECT_TRUE(second->WaitUntil(
        [&] {
          return second->Screen().find(waits) != std::string::npos ||
                 second->Screen().find("joyrelay runs") != std::string::npos;
        },
        120s))
        << second->Screen();
    EXPECT_NE(second->Screen().find(waits), std::string::npos) << second->Screen();
    ASSERT_TRUE(OpenGate(gate));
  } else {
    second = std::make_unique<Terminal>(std::vector<std::string>{"bash", script}, RunEnvironment(),
                                        secondFolder.path());
  }
  ASSERT_TRUE(second->Started());

  // One ends, reading both screens meanwhile.
  Terminal* ended = nullptr;
  Terminal* running = nullptr;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (ended == nullptr && std::chrono::steady_clock::now() < deadline) {
    if ((status = first.WaitForExit(100ms)) != -1) {
      ended = &first;
      running = second.get();
    } else if ((status = second->WaitForExit(100ms)) != -1) {
      ended = second.get();
      running = &first;
    }
  }
  ASSERT_NE(ended, nullptr) << first.Screen() << "\n----\n" << second->Screen();
  EXPECT_EQ(status, 1) << ended->Screen();
  if (c.held) {
    EXPECT_EQ(running, &first);
  }
  ASSERT_TRUE(running->WaitForText("devices      5 registered", 60s)) << running->Screen();
  const int program = ProcessNamed("joyrelay");
  ASSERT_NE(program, 0);
  const std::string& said = ended->Screen();
  EXPECT_NE(said.find("run.sh: the server refused joyrelay's devices; another program holds"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(", process " + std::to_string(program) + ")"), std::string::npos) << said;
  EXPECT_EQ(said.find("choose another --name"), std::string::npos) << said;
  // The running one's server and program go on: the one that ended stopped
  // neither.
  EXPECT_EQ(running->WaitForExit(100ms), -1) << running->Screen();
  ProcessResult answer = MiniDazProcess::RunClient(
      {"send", "PeripheralKeyMouseSparseDevice", "GetLastScannedPeripheralInput", "--timeout", "3000"});
  EXPECT_EQ(answer.code, 0) << answer.standardError;
  std::vector<ServerDescriptor> servers;
  ServerRegistry::Get().GetServers(servers, 1000);
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_EQ(ProcessNamed("joyrelay"), program);

  running->Type("\x03");  // Ctrl-C
  ExpectEverythingEnded(*running);
}
INSTANTIATE_TEST_SUITE_P(RunCommand, TwoRunsAtOnce, testing::ValuesIn(kTwoRunsCases),
                         [](const testing::TestParamInfo<TwoRunsCase>& info) { return info.param.what; });

// A run ended (Ctrl-C) while another run starts its program at the server
// that the first one started: the first stops neither its program nor its
// server until that start is over, so the other's program never takes the
// names at a server about to go. It is refused, naming the first one's
// program, and then the first one ends as usual.
TEST(RunCommand, ARunEndedWhileAnotherStartsAtItsServerWaitsForThatStart) {
  const std::string script = std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh";
  TempDir tools;
  const std::string gate = tools / "gate";
  ASSERT_TRUE(WriteGatedSetsid(tools, gate));
  TempDir firstFolder;
  TempDir secondFolder;
  Terminal first({"bash", script}, RunEnvironment(), firstFolder.path());
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(first.WaitForText("devices      5 registered", 300s)) << first.Screen();
  const int program = ProcessNamed("joyrelay");
  ASSERT_NE(program, 0);

  std::vector<std::string> environment = RunEnvironment();
  environment.push_back("PATH=" + tools.path() + ":" + getenv("PATH"));
  Terminal second({"bash", script}, environment, secondFolder.path());
  ASSERT_TRUE(second.Started());
  // Its program waits at the gate.
  ASSERT_TRUE(second.WaitForText("Starting joyrelay ...", 120s)) << second.Screen();
  const size_t before = first.Screen().size();
  first.Type("\x03");  // Ctrl-C
  EXPECT_TRUE(
      first.WaitForText("waiting for another run's start at the server started here to end", 30s, before))
      << first.Screen().substr(before);
  ASSERT_TRUE(OpenGate(gate));
  EXPECT_EQ(second.WaitForExit(120s), 1) << second.Screen();
  EXPECT_NE(second.Screen().find("run.sh: the server refused joyrelay's devices; another program holds"),
            std::string::npos)
      << second.Screen();
  EXPECT_NE(second.Screen().find(", process " + std::to_string(program) + ")"), std::string::npos)
      << second.Screen();
  ExpectEverythingEnded(first);
  EXPECT_EQ(first.Screen().find("goes on:", before), std::string::npos) << first.Screen().substr(before);
}

// A server that leaves the program's own requests of its start unanswered:
// its registration of itself (the program gives up after 5 s and ends with
// 0, without a word), or its report that it is initialised (it ends after
// 5 s with 1, without a word). Every wait the run says names what is
// awaited, the 5 s are said before they pass, and its closing line says why
// the program ended. A failed run keeps its logs and names their folder
// (the server is not the run's: its log is not among them). The waits
// follow the manifest that the program runs, another one (-m) too.
struct UnansweredStartCase {
  const char* what;
  const char* script;
  bool anotherManifest;  // -- -m with two of the shipped devices
  const char* awaited;   // in "still waiting for ..."
  bool devicesAwaited;   // "joyrelay's devices to start" may be awaited first
  const char* limit;     // said while the program waits
  const char* closing;   // the last lines, long ones unwrapped
};
const char kInitialisationLimit[] =
    "\r\n  the server has not answered joyrelay's initialisation report yet:\r\n"
    "  joyrelay ends after 5 s without one\r\n";
const char kInitialisationUnanswered[] =
    "run.sh: joyrelay ended during its start (exit status 1):\r\n"
    "  it ended after 5 s: the server did not answer its report that it is initialised "
    "(ReportDeviceApplicationInitialized).";
const UnansweredStartCase kUnansweredStartCases[] = {
    {"TheRegistrationOfItself",
     R"({"RegisterDeviceApplication": {"silent": true}})",
     false,
     "an answer to joyrelay's registration of itself",
     false,
     "\r\n  the server has not answered joyrelay's registration of itself yet:\r\n"
     "  joyrelay gives up after 5 s without one, and ends\r\n",
     "run.sh: joyrelay ended during its start (exit status 0):\r\n"
     "  it gave up after 5 s: the server did not answer its registration of itself."},
    {"TheInitialisationReport", R"({"ReportDeviceApplicationInitialized": {"silent": true}})", false,
     "an answer to joyrelay's initialisation report", true, kInitialisationLimit, kInitialisationUnanswered},
    {"TheInitialisationReportWithAnotherManifest", R"({"ReportDeviceApplicationInitialized": {"silent": true}})",
     true, "an answer to joyrelay's initialisation report", true, kInitialisationLimit,
     kInitialisationUnanswered},
};
void PrintTo(const UnansweredStartCase& c, std::ostream* out) { *out << c.what; }
class UnansweredStart : public testing::TestWithParam<UnansweredStartCase> {};

TEST_P(UnansweredStart, IsSaidWhileTheRunWaitsAndWhenItEnds) {
  const UnansweredStartCase& c = GetParam();
  TempDir scripts;
  std::ofstream(scripts / "silent.json") << c.script;
  MiniDazProcess daz({"--script", scripts / "silent.json"}, "mutedaz");
  ASSERT_TRUE(daz.Start());
  TempDir temporary;
  std::vector<std::string> environment = RunEnvironment();
  environment.push_back("TMPDIR=" + temporary.path());
  std::vector<std::string> command = {"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"};
  TempDir data;
  if (c.anotherManifest) {
    CopyData(data, {"HeadposeSparseDevice", "EyeTrackingSparseDevice"});
    command.insert(command.end(), {"--", "-m", data / "JoyrelayManifest.json"});
  }
  TempDir folder;
  Terminal terminal(command, environment, folder.path());
  ASSERT_TRUE(terminal.Started());
  EXPECT_EQ(terminal.WaitForExit(300s), 1) << terminal.Screen();
  const std::string screen = Unwrapped(terminal.Screen());
  const size_t verdict = screen.find("run.sh: joyrelay ended during its start");
  ASSERT_NE(verdict, std::string::npos) << screen;
  EXPECT_LT(screen.find(c.limit), verdict) << screen;
  // Every wait said before names what the run waits for then.
  const std::string waiting = "  still waiting for ";
  for (size_t at = screen.find(waiting); at < verdict; at = screen.find(waiting, at + 1)) {
    const std::string what = screen.substr(at + waiting.size(), screen.find(" (", at) - at - waiting.size());
    if (c.devicesAwaited && what == "joyrelay's devices to start") continue;
    EXPECT_EQ(what, c.awaited) << screen;
  }
  ExpectTheRunsOwnWordsLast(screen, c.closing);
  std::string listed;
  const std::string logs = LogFolder(terminal.Screen(), &listed);
  EXPECT_EQ(listed, "joyrelay.log") << screen;
  EXPECT_TRUE(std::filesystem::exists(logs + "/joyrelay.log")) << logs;
  EXPECT_EQ(screen.find("the server has not answered the registration of"), std::string::npos) << screen;
  EXPECT_LE(WidestLine(terminal.Screen(), 0), 80u) << terminal.Screen();
  EXPECT_TRUE(daz.IsRunning());
}
INSTANTIATE_TEST_SUITE_P(RunCommand, UnansweredStart, testing::ValuesIn(kUnansweredStartCases),
                         [](const testing::TestParamInfo<UnansweredStartCase>& info) { return info.param.what; });

// The run talks to the server of the user's registry, as the program does,
// and leaves it running; its own server on a port that something else
// holds ends the run with a way out; a port that is none is refused.
TEST(RunCommand, UsesTheRegisteredServerOrSaysWhyItsOwnCannotStart) {
  const std::string script = std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh";
  ProcessResult bad = ProcessFactory({"bash", script, "--port", "http"}).CaptureOutput().Run();
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.standardError.find("--port: 'http' is not a port number from 1 to 65535"), std::string::npos)
      << bad.standardError;

  {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    TempDir folder;
    Terminal terminal({"bash", script, "--port", port}, RunEnvironment(), folder.path());
    ASSERT_TRUE(terminal.Started());
    EXPECT_EQ(terminal.WaitForExit(300s), 1) << terminal.Screen();
    EXPECT_NE(terminal.Screen().find("Address already in use"), std::string::npos) << terminal.Screen();
    EXPECT_NE(terminal.Screen().find("leave --port out for a free port"), std::string::npos)
        << terminal.Screen();
    close(holder);
  }

  MiniDazProcess daz({}, "someonesdaz");
  ASSERT_TRUE(daz.Start());
  TempDir folder;
  Terminal terminal({"bash", script}, RunEnvironment(), folder.path());
  ASSERT_TRUE(terminal.Started());
  ASSERT_TRUE(terminal.WaitForText("devices      5 registered", 300s)) << terminal.Screen();
  EXPECT_NE(terminal.Screen().find("Using the server that is already running:"), std::string::npos);
  EXPECT_NE(terminal.Screen().find("someonesdaz"), std::string::npos);
  EXPECT_EQ(terminal.Screen().find("Starting minidaz serve"), std::string::npos);
  terminal.Type("\x03");  // Ctrl-C
  EXPECT_NE(terminal.WaitForExit(30s), -1) << terminal.Screen();
  // Ended as asked: its logs are gone.
  EXPECT_EQ(LogFolder(terminal.Screen()), "") << terminal.Screen();
  EXPECT_FALSE(std::filesystem::exists(StartedLogFolder(terminal.Screen()))) << terminal.Screen();
  // The program is gone, the server stays.
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(WaitFor([&] { return ProcessesOfHome(home).size() == 1; }, 10000ms));
  EXPECT_TRUE(daz.IsRunning());
}

// The project's other scripts check their arguments before they install or
// build anything: help prints the usage, a mistyped argument is named with
// the usage (or the choices) and exit status 2, and nothing is built. Every
// line they print then fits 80 columns.
TEST(ProjectScripts, CheckTheirArgumentsBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> arguments;  // after bash
    int status;
    const char* said;  // in the output
  };
  const std::string fuzz = std::string(ZQ_SOURCE_DIR) + "/fuzz/run";
  const std::string load = std::string(ZQ_SOURCE_DIR) + "/scripts/test-under-load.sh";
  const std::string bench = std::string(ZQ_SOURCE_DIR) + "/bench/run";
  const std::string deps = std::string(ZQ_SOURCE_DIR) + "/scripts/install-deps.sh";
  const std::string run = std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh";
  const Case cases[] = {
      {{deps, "--help"}, 0, "usage: bash scripts/install-deps.sh [run]"},
      {{run, "--help"}, 0, "usage: bash scripts/run.sh [--port PORT] [-- JOYRELAY-OPTIONS...]"},
      {{fuzz, "--help"}, 0, "usage: bash fuzz/run [seconds-per-target] [target...]"},
      {{fuzz, "-h"}, 0, "usage: bash fuzz/run"},
      {{fuzz, "help"}, 2, "fuzz/run: 'help' is not a number of seconds\nusage: bash fuzz/run"},
      {{fuzz, "--seconds=5"}, 2, "fuzz/run: '--seconds=5' is not a number of seconds"},
      {{fuzz, "5", "fuzz_properties", "properties"},
       2,
       "fuzz/run: no fuzz target 'properties'; the targets are:\n  fuzz_"},
      {{load, "--help"}, 0, "usage: bash scripts/test-under-load.sh [build-dir] [runs] [ctest arguments...]"},
      {{load, "-R", "RunCommand"}, 2, "test-under-load.sh: '-R' is not a build directory"},
      {{load, "build-test", "twice"}, 2, "test-under-load.sh: runs: 'twice' is not a number of runs"},
      {{bench, "--help"}, 0, "usage: bash bench/run [--figures LIST] [-DNAME=VALUE...]"},
      {{bench, "-h"}, 0, "usage: bash bench/run"},
      {{bench, "--figures", "3,8"},
       2,
       "bench/run: --figures takes numbers from 1 to 7, comma-separated, not '3,8'"},
      {{bench, "--figures", "3", "--short"}, 2, "bench/run: '--short' is not an option"},
      {{bench, "--short", "build-test", "3"}, 2, "bench/run: --short takes one build directory\nusage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    TempDir folder;
    std::vector<std::string> command = {"bash"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    ProcessResult result = ProcessFactory(command)
                               .AddEnvironment({"FUZZ_BUILD_DIR=" + folder / "build-fuzz",
                                                "BENCH_BUILD_DIR=" + folder / "build-bench"})
                               .SetWorkingDirectory(folder.path())
                               .CaptureOutput()
                               .Run();
    EXPECT_EQ(result.code, c.status) << result.standardOutput << result.standardError;
    EXPECT_NE((result.standardOutput + result.standardError).find(c.said), std::string::npos)
        << result.standardOutput << result.standardError;
    EXPECT_LE(WidestLine(result.standardOutput + result.standardError, 0), 80u)
        << result.standardOutput << result.standardError;
    EXPECT_FALSE(std::filesystem::exists(folder / "build-fuzz")) << "built anyway";
    EXPECT_FALSE(std::filesystem::exists(folder / "build-bench")) << "built anyway";
  }
}

// The run command installs what the run needs, and only that; without an
// argument (the test, benchmark and fuzz commands) everything is installed.
// Here nothing counts as installed, and the installer only says what it
// was asked for.
TEST(ProjectScripts, TheRunInstallsOnlyWhatTheRunNeeds) {
  TempDir tools;
  const std::string asked = tools / "asked";
  for (const char* name : {"dpkg-query", "sudo", "apt-get"}) {
    const std::string path = tools / name;
    std::ofstream file(path);
    file << "#!/bin/sh\n";
    if (std::string(name) == "dpkg-query") file << "exit 1\n";
    if (std::string(name) == "sudo") file << "exec \"$@\"\n";
    if (std::string(name) == "apt-get") file << "echo \"$@\" >> '" << asked << "'\n";
    file.close();
    chmod(path.c_str(), 0755);
  }
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> installed;  // among what apt-get is asked to install
    std::vector<std::string> left;       // not among it
  };
  const Case cases[] = {
      {{"run"},
       {"cmake", "g++", "protobuf-compiler", "libzmq3-dev", "libjemalloc-dev", "libglfw3-dev"},
       {"clang-14", "libclang-rt-14-dev", "xvfb", "libbenchmark-dev", "libgtest-dev", "libgmock-dev"}},
      {{}, {"cmake", "libglfw3-dev", "clang-14", "xvfb", "libbenchmark-dev", "libgtest-dev"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "everything" : c.arguments[0]);
    std::filesystem::remove(asked);
    std::vector<std::string> command = {"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/install-deps.sh"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    ProcessResult result = ProcessFactory(command)
                               .AddEnvironment({"PATH=" + tools.path() + ":" + getenv("PATH")})
                               .CaptureOutput()
                               .Run();
    EXPECT_EQ(result.code, 0) << result.standardOutput << result.standardError;
    std::string install;
    std::istringstream lines(ReadFile(asked));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("install ") != std::string::npos) install = " " + line + " ";
    }
    for (const std::string& package : c.installed)
      EXPECT_NE(install.find(" " + package + " "), std::string::npos) << package << ":" << install;
    for (const std::string& package : c.left)
      EXPECT_EQ(install.find(" " + package + " "), std::string::npos) << package << ":" << install;
  }
}

// ZQ_DAZ_ADDRESS is honoured as the program honours it: when no server
// answers at the address it names, the run says so at once and starts
// nothing.
TEST(RunCommand, AServerAddressWhereNothingAnswersEndsTheRunAtOnce) {
  int32_t port = 0;
  ASSERT_TRUE(GetEphemeralPort(port));
  std::vector<std::string> environment = RunEnvironment();
  environment.push_back("ZQ_DAZ_ADDRESS=" + std::to_string(port));
  TempDir folder;
  Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, environment, folder.path());
  ASSERT_TRUE(terminal.Started());
  // The build has nothing to do; the answer waits 3 s.
  EXPECT_EQ(terminal.WaitForExit(120s), 1) << terminal.Screen();
  EXPECT_NE(terminal.Screen().find("ZQ_DAZ_ADDRESS is set ('" + std::to_string(port) + "')"),
            std::string::npos)
      << terminal.Screen();
  EXPECT_NE(terminal.Screen().find("no server answers at ZQ_DAZ_ADDRESS='" + std::to_string(port) + "'"),
            std::string::npos)
      << terminal.Screen();
  EXPECT_EQ(terminal.Screen().find("Starting minidaz serve"), std::string::npos) << terminal.Screen();
  EXPECT_EQ(terminal.Screen().find("Starting joyrelay"), std::string::npos) << terminal.Screen();
  // The client's explanation too, broken as the run breaks long lines.
  EXPECT_LE(WidestLine(terminal.Screen(), 0), 80u) << terminal.Screen();
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(WaitFor([&] { return ProcessesOfHome(home).empty(); }, 10000ms));
}

// Two running servers and no ZQ_DAZ_ADDRESS: the program would take neither
// (it warns and goes to the default port, where none answers). The run
// names both, says how to choose one, and ends, calling neither dead and
// starting nothing.
TEST(RunCommand, SeveralRunningServersEndTheRunWithTheWayToChooseOne) {
  // Something of this machine on the default port would answer in their place.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(ServerRegistry::kDefaultServerPort);
  const bool defaultPortFree = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(probe);
  if (!defaultPortFree) GTEST_SKIP() << "port 17975 is held on this machine";

  MiniDazProcess first({}, "firstdaz");
  MiniDazProcess second({}, "seconddaz");
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  TempDir folder;
  Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, RunEnvironment(),
                    folder.path());
  ASSERT_TRUE(terminal.Started());
  // The build has nothing to do.
  EXPECT_EQ(terminal.WaitForExit(120s), 1) << terminal.Screen();
  EXPECT_LE(WidestLine(terminal.Screen(), 0), 80u) << terminal.Screen();
  // The client's long lines as they were.
  const std::string screen = Unwrapped(terminal.Screen());
  const std::string firstAddress = "SOCKET:localhost:" + std::to_string(first.Port());
  const std::string secondAddress = "SOCKET:localhost:" + std::to_string(second.Port());
  EXPECT_NE(screen.find("More than one server is running:"), std::string::npos) << screen;
  EXPECT_NE(screen.find("More than one DAZ is running: set ZQ_DAZ_ADDRESS to select one"), std::string::npos)
      << screen;
  // Listed by the run and named by minidaz's explanation.
  const size_t explained = screen.find("more than one server runs (");
  ASSERT_NE(explained, std::string::npos) << screen;
  for (const std::string& server : {firstAddress, secondAddress}) {
    EXPECT_LT(screen.find(server), explained) << screen;
    EXPECT_NE(screen.find(server, explained), std::string::npos) << screen;
  }
  EXPECT_NE(screen.find("run again with\r\n  ZQ_DAZ_ADDRESS set to the address of one, e.g.\r\n"
                        "  ZQ_DAZ_ADDRESS="),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("does not answer"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Starting minidaz serve"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Starting joyrelay"), std::string::npos) << screen;
  EXPECT_TRUE(first.IsRunning() && second.IsRunning());
}

// A program already running at the server (the two-terminal recipe) keeps
// its device names: the run's own program is refused, and the run says so,
// names the holder and ends, leaving the other program alone.
TEST(RunCommand, AnotherProgramHoldingTheDevicesIsNamedAndTheRunEnds) {
  MiniDazProcess daz({}, "shareddaz");
  ASSERT_TRUE(daz.Start());
  bool answered = false;
  Process first = StartProgram({JOYRELAY_PATH, "-x"}, "", answered);
  ASSERT_TRUE(answered);
  ASSERT_TRUE(first.IsRunning());

  TempDir folder;
  Terminal terminal({"bash", std::string(ZQ_SOURCE_DIR) + "/scripts/run.sh"}, RunEnvironment(),
                    folder.path());
  ASSERT_TRUE(terminal.Started());
  // A run that goes on as if its program ran would never end: fail on its
  // word, well within the test's time limit. The wait ends when the run does.
  EXPECT_FALSE(
      terminal.WaitUntil([&] { return terminal.Screen().find("joyrelay runs") != std::string::npos; }, 240s))
      << terminal.Screen();
  EXPECT_EQ(terminal.WaitForExit(30s), 1) << terminal.Screen();
  const std::string& screen = terminal.Screen();
  // The explanation first, then a short end of the log.
  const size_t explained = screen.find(
      "run.sh: the server refused joyrelay's devices; another program holds\r\n"
      "their names:");
  const size_t ended = screen.find("run.sh: joyrelay ended during its start (exit status 0)");
  ASSERT_NE(explained, std::string::npos) << screen;
  ASSERT_NE(ended, std::string::npos) << screen;
  EXPECT_LT(explained, ended) << screen;
  const size_t logsNamed = screen.find(kLogsNamed, ended);
  ASSERT_NE(logsNamed, std::string::npos) << screen;
  const std::string tail = screen.substr(ended, logsNamed - ended);
  // Rows on the screen: the run breaks long log lines itself.
  EXPECT_LE(std::count(tail.begin(), tail.end(), '\n'), 10) << tail;
  // The holder on a line of its own.
  EXPECT_NE(screen.find("  'PeripheralKeyMouseSparseDevice' is held by device "), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("is held by device 5\r\n    of application "), std::string::npos) << screen;
  EXPECT_NE(screen.find("(id 1, process " + std::to_string(first.GetPid()) + ")"), std::string::npos)
      << screen;
  EXPECT_LE(WidestLine(screen.substr(explained, ended - explained), 0), 80u) << screen.substr(explained);
  ExpectTheRunsOwnWordsLast(screen,
                            "run.sh: joyrelay ended during its start (exit status 0):\r\n"
                            "  it gave up: another program holds the names of its devices.");
  EXPECT_EQ(screen.find("joyrelay runs"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("typed keys go to"), std::string::npos) << screen;
  EXPECT_TRUE(first.IsRunning());
  EXPECT_TRUE(daz.IsRunning());
  first.Kill();
}

// A virtual display of its own, started directly rather than through
// xvfb-run, whose exit status mixes its own clean-up into the program's.
// The server picks a free display number and writes it once it accepts
// connections; it is told to end when the object goes.
class VirtualDisplay {
 public:
  VirtualDisplay()
      : process_(ProcessFactory(
                     {"/bin/sh", "-c", "exec Xvfb -displayfd 3 -nolisten tcp 3>\"$0\"", dir_ / "display"})
                     .CaptureOutput()
                     .Spawn()) {}
  ~VirtualDisplay() {
    if (!process_.IsRunning()) return;
    kill(static_cast<pid_t>(process_.GetPid()), SIGTERM);
    if (process_.Wait(10000).state == ProcessResult::RUNNING) process_.Kill();
  }
  // ":N" once the server is ready; empty when it did not start.
  std::string Name() {
    std::string number;
    bool written = false;  // the whole line, with its newline
    WaitFor(
        [&] {
          std::ifstream in(dir_ / "display");
          written = std::getline(in, number) && !in.eof();
          return written || !process_.IsRunning();
        },
        60000ms);
    return written && process_.IsRunning() ? ":" + number : std::string();
  }
  std::string Output() { return process_.Wait(0).standardError; }

 private:
  TempDir dir_;
  Process process_;
};

// The real controller library needs a display: a virtual one.
TEST(RunCommand, TheProgramStartsTheControllerLibraryOnAVirtualDisplay) {
  if (system("command -v Xvfb > /dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
  VirtualDisplay display;
  const std::string displayName = display.Name();
  ASSERT_FALSE(displayName.empty()) << display.Output();
  MiniDazProcess daz({}, "xvfbdaz");
  ASSERT_TRUE(daz.Start());
  bool answered = false;
  Process app = StartProgram({JOYRELAY_PATH}, displayName, answered);
  EXPECT_TRUE(answered || !app.IsRunning());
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
