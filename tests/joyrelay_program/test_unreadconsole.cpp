// The program with standard output, standard error or both on a stream
// that takes nothing (a terminal or a pipe nobody reads) or whose reader
// left: what cannot be written is lost, never the program. Every device
// keeps answering, SIGTERM ends it as usual, and the log file says how much
// console output went. Both on one pipe read slowly: every line whole, in
// the order it was written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deviceclientpipe.h"
#include "joyrelayprocess.h"
#include "messageutils.h"
#include "osutils.h"
#include "sparsedevicerequests.pb.h"
#include "zmqmessage.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Streams { kOutput, kError, kBoth };
enum class Reader {
  kTerminalNotRead,  // a pseudo-terminal whose other side is never read
  kPipeNotRead,      // a pipe of one page never read
  kReaderLeft,       // a pipe whose reader closed it at once
  kPipeRead,         // a pipe of one page the test reads (ReadEnd)
};
enum class Filling {
  kHelpRequests,   // SetLogParameters ["-Vh"]: the logging help on standard output
  kRejectedWords,  // SetLogParameters with long unknown options: complaints on standard error
  kEmptyResets,    // head-pose reset events without their fields, from another device
};

// joyrelay with the chosen streams on the stuck one, the others on
// /dev/null, and standard input at its end.
class StuckOutputProgram {
 public:
  // options: more words for the command line after "-x".
  StuckOutputProgram(Streams streams, Reader reader, const std::vector<std::string>& options = {}) {
    std::string terminalPath;
    if (reader == Reader::kTerminalNotRead) {
      readEnd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (readEnd_ < 0 || grantpt(readEnd_) != 0 || unlockpt(readEnd_) != 0) return;
      terminalPath = ptsname(readEnd_);
    } else {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      readEnd_ = fds[0];
      writeEnd_ = fds[1];
      fcntl(writeEnd_, F_SETPIPE_SZ, 4096);
    }
    std::vector<std::string> arguments = {JOYRELAY_PATH, "-x"};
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
    const int first = streams == Streams::kError ? STDERR_FILENO : STDOUT_FILENO;
    if (!terminalPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, first, terminalPath.c_str(), O_RDWR | O_NOCTTY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, writeEnd_, first);
    }
    if (streams == Streams::kBoth) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, first == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO,
                                       "/dev/null", O_WRONLY, 0);
    }
    if (posix_spawn(&pid_, JOYRELAY_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (writeEnd_ >= 0) close(writeEnd_);  // the program holds the only write end
    writeEnd_ = -1;
    if (reader == Reader::kReaderLeft) {
      close(readEnd_);
      readEnd_ = -1;
    }
  }
  ~StuckOutputProgram() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (readEnd_ >= 0) close(readEnd_);
  }
  StuckOutputProgram(const StuckOutputProgram&) = delete;
  StuckOutputProgram& operator=(const StuckOutputProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  int ReadEnd() const { return readEnd_; }
  void Signal(int signal) { kill(pid_, signal); }
  // The exit status once the program ended within the time (128 + the
  // signal that killed it); -1 otherwise.
  int WaitForExit(std::chrono::milliseconds deadline) {
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, deadline);
    if (!ended) return -1;
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // What the stuck stream holds, read once the program has ended.
  std::string ReadLeft() {
    std::string text;
    char buffer[4096];
    pollfd entry{readEnd_, POLLIN, 0};
    while (readEnd_ >= 0 && poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0) {
      ssize_t n = read(readEnd_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  pid_t pid_ = -1;
  int readEnd_ = -1;  // read while the program runs only for kPipeRead
  int writeEnd_ = -1;
  bool ended_ = false;
};

struct StuckCase {
  const char* name;
  Streams streams;
  Reader reader;
  Filling filling;
  // What the log file must say (empty: no drop is expected: nothing
  // written).
  std::string logged;
};

void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.name; }

std::string RejectedWords() {
  // Unknown long options: the scanner's complaint about each repeats it.
  std::string words;
  for (int i = 0; i < 64; ++i)
    words += std::string(i == 0 ? "" : ", ") + "\"--" + std::string(1000, 'q') + "\"";
  return R"({"arguments": [)" + words + "]}";
}

class ConsoleProgramTest : public ProgramTest {
 protected:
  // SetLogParameters to the head-pose device through a pipe of this
  // process (quicker than a client process per request). A device held by
  // its output would not answer: the filling stops there.
  void SendLogParameters(const std::string& json, int count) {
    AMessagePipeRequestReply* device = nullptr;
    ASSERT_TRUE(ConnectToDevice("HeadposeSparseDevice", device));
    zq::sd::SetLogParameters request;
    for (const std::string& word : ArgumentsOf(json)) request.add_arguments(word);
    for (int i = 0; i < count; ++i) {
      ZMQMessage message;
      message.SetTypeName(request.GetTypeName());
      const std::string payload = request.SerializeAsString();
      message.Payload().rebuild(payload.data(), payload.size());
      ASSERT_TRUE(device->SendNext(&message, 5000, nullptr)) << "request " << i;
      std::unique_ptr<AMessage> reply(device->ReceiveNext(5000, nullptr));
      ASSERT_NE(reply, nullptr) << "request " << i << " was not answered";
    }
  }
  static std::vector<std::string> ArgumentsOf(const std::string& json) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::istringstream in(json);
    std::string errors;
    std::vector<std::string> words;
    if (!Json::parseFromStream(builder, in, &value, &errors)) return words;
    for (const Json::Value& word : value["arguments"]) words.push_back(word.asString());
    return words;
  }
};

class StuckOutput : public ConsoleProgramTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckOutput, DevicesAnswerSigtermEndsTheProgramAndTheLogCountsTheDrop) {
  const StuckCase& c = GetParam();
  ASSERT_TRUE(StartServer());
  StuckOutputProgram program(c.streams, c.reader);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(WaitForStartUp());

  switch (c.filling) {
    case Filling::kHelpRequests:
      // 100 helps of 1.6 kB: more than a terminal (some 20 kB) or a pipe
      // holds; what is left in the writer's queue at the end is dropped.
      SendLogParameters(R"({"arguments": ["-Vh"]})", 100);
      break;
    case Filling::kRejectedWords:
      SendLogParameters(RejectedWords(), 4);
      break;
    case Filling::kEmptyResets:
      // Each would make the protocol-buffer library complain on standard
      // error by itself.
      for (int i = 0; i < 20; ++i) {
        ProcessResult published = MiniDazProcess::RunClient(
            {"publish", "DeviceEvent",
             R"({"device_name": "OtherHeadpose", "event_type": "zq.sd.HeadposeResetEvent", "event_data": ""})"});
        ASSERT_EQ(published.code, 0) << published.standardError;
      }
      break;
  }
  if (HasFatalFailure()) return;
  // No device waits on another's output: each answers within its time-out.
  for (const std::string& device : ShippedDeviceNames()) {
    ProcessResult answer = Send(device, "zq.sd.GetLogParameters");
    EXPECT_EQ(answer.code, 0) << device << ": " << answer.standardError;
    EXPECT_NE(answer.standardOutput.find("GetLogParameters"), std::string::npos) << answer.standardOutput;
  }

  const Clock::time_point signalled = Clock::now();
  program.Signal(SIGTERM);
  // Held by its output it would never end; the watchdog alone would end it
  // at 2 s, and says so in the log.
  const int status = program.WaitForExit(15000ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  ASSERT_EQ(status, 1) << "after " << took.count() << " ms (-1: still running; 141: SIGPIPE)";

  std::ifstream file(GetUserConfigDirectory() + "logfile.txt");
  std::stringstream text;
  text << file.rdbuf();
  const std::string log = text.str();
  const std::string logTail = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  if (!c.logged.empty()) {
    EXPECT_NE(log.find(c.logged), std::string::npos) << logTail;
  }
  EXPECT_EQ(log.find("did not shut down cleanly"), std::string::npos) << logTail;
  // The library's own complaints never reach the console.
  EXPECT_EQ(program.ReadLeft().find("Can't parse message"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StuckOutput,
    ::testing::Values(StuckCase{"OutputTerminalHelp", Streams::kOutput, Reader::kTerminalNotRead,
                                Filling::kHelpRequests, "standard output did not take all console output: "},
                      StuckCase{"BothTerminalHelp", Streams::kBoth, Reader::kTerminalNotRead,
                                Filling::kHelpRequests, "standard output did not take all console output: "},
                      StuckCase{"BothTerminalRejectedWords", Streams::kBoth, Reader::kTerminalNotRead,
                                Filling::kRejectedWords, "standard error did not take all console output: "},
                      StuckCase{"OutputPipeHelp", Streams::kOutput, Reader::kPipeNotRead,
                                Filling::kHelpRequests, "standard output did not take all console output: "},
                      StuckCase{"ErrorPipeRejectedWords", Streams::kError, Reader::kPipeNotRead,
                                Filling::kRejectedWords, "standard error did not take all console output: "},
                      StuckCase{"ErrorPipeEmptyResets", Streams::kError, Reader::kPipeNotRead,
                                Filling::kEmptyResets, ""},
                      StuckCase{"OutputReaderLeftHelp", Streams::kOutput, Reader::kReaderLeft,
                                Filling::kHelpRequests, "standard output failed (its reader left): "},
                      StuckCase{"BothReaderLeftRejectedWords", Streams::kBoth, Reader::kReaderLeft,
                                Filling::kRejectedWords, "standard error failed (its reader left): "}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Standard output and error on one pipe (2>&1 | less) that the reader
// reads slowly, so that it fills now and then: the help each request
// writes on standard output and the complaints the next one writes on
// standard error come out whole and in the order of the requests, and
// nothing is lost.
TEST_F(ConsoleProgramTest, OutputAndErrorOnOnePipeKeepTheirLinesWholeAndInOrder) {
  ASSERT_TRUE(StartServer());
  StuckOutputProgram program(Streams::kBoth, Reader::kPipeRead);
  ASSERT_TRUE(program.Started());
  const int readEnd = program.ReadEnd();
  std::mutex mutex;
  std::string received;  // guarded by mutex
  std::thread reader([&] {
    // Some 25 kB/s: a little every 10 ms, the pace of the case.
    char buffer[256];
    for (;;) {
      pollfd entry{readEnd, POLLIN, 0};
      if (poll(&entry, 1, 60000) <= 0) return;
      const ssize_t n = read(readEnd, buffer, sizeof(buffer));
      if (n <= 0) return;  // the program ended
      {
        std::lock_guard<std::mutex> lock(mutex);
        received.append(buffer, static_cast<size_t>(n));
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  struct JoinReader {
    std::thread& thread;
    StuckOutputProgram& program;
    ~JoinReader() {
      if (!thread.joinable()) return;  // joined at the end of the case
      program.Signal(SIGKILL);         // a case that stopped early: the reader sees the end
      thread.join();
    }
  } joinReader{reader, program};
  ASSERT_TRUE(WaitForStartUp());

  // Each round: the help on standard output, then complaints on standard
  // error, each naming its round.
  const int rounds = 30;
  const std::string q(300, 'q');
  auto word = [&](int round, int index) {
    return "--r" + std::to_string(round) + "w" + std::to_string(index) + "-" + q;
  };
  for (int round = 0; round < rounds; ++round) {
    SendLogParameters(R"({"arguments": ["-Vh"]})", 1);
    std::string words;
    for (int index = 0; index < 3; ++index)
      words += std::string(index == 0 ? "" : ", ") + "\"" + word(round, index) + "\"";
    SendLogParameters(R"({"arguments": [)" + words + "]}", 1);
    if (HasFatalFailure()) return;
  }
  // All of it read before the program is told to end.
  const std::string last = word(rounds - 1, 2);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return received.find(last) != std::string::npos;
      },
      60000ms))
      << "the last complaint never came";
  program.Signal(SIGTERM);
  ASSERT_EQ(program.WaitForExit(15000ms), 1);
  reader.join();
  reader = std::thread();
  const std::string text = received;

  // The lines as tokens: "C<round>w<index>" for a complaint, "H" for the
  // help's first line; the text of each help in between.
  const std::regex complaint(".*unrecognized option '--r([0-9]+)w([0-9])-" + q + "'");
  std::vector<std::string> tokens;
  std::vector<std::string> helps;
  std::istringstream lines(text);
  std::string line;
  bool inHelp = false;
  bool helpEnds = false;  // the help's blank last line comes next
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, complaint)) {
      tokens.push_back("C" + match[1].str() + "w" + match[2].str());
      inHelp = false;
      continue;
    }
    ASSERT_EQ(line.find("qqqq"), std::string::npos) << "a complaint cut by another line: " << line;
    ASSERT_EQ(line.find("--r"), std::string::npos) << "a complaint cut by another line: " << line;
    // A help may follow the complaints' "huh?  63" (no line end of its own).
    const std::string helpStart = "Verbosity/logging help:";
    if (line.size() >= helpStart.size() &&
        line.compare(line.size() - helpStart.size(), helpStart.size(), helpStart) == 0) {
      tokens.push_back("H");
      helps.emplace_back();
      inHelp = true;
    }
    if (inHelp) {
      helps.back() += (helps.back().empty() ? helpStart : line) + "\n";
      // Lines of the program's own may follow a help (a start-up line
      // late for the first one).
      if (helpEnds) inHelp = false;
      helpEnds = line.find("' is equivalent") != std::string::npos;
    }
  }
  std::vector<std::string> expected;
  for (int round = 0; round < rounds; ++round) {
    expected.push_back("H");
    for (int index = 0; index < 3; ++index)
      expected.push_back("C" + std::to_string(round) + "w" + std::to_string(index));
  }
  EXPECT_EQ(tokens, expected) << text.substr(0, 20000);
  for (const std::string& help : helps) EXPECT_EQ(help, helps[0]) << "a help came apart";
}

}  // namespace

namespace {

// Reads the stream at the given rate (2,000 bytes a second: 40 bytes every
// 20 ms) until told to stop or the stream ends.
class SlowConsoleReader {
 public:
  explicit SlowConsoleReader(int fd, int bytesPerSecond = 2000)
      : thread_([this, fd, bytesPerSecond] {
          char buffer[4096];
          const size_t chunk = std::max(1, bytesPerSecond / 50);
          while (!stop_) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            if (read(fd, buffer, std::min(chunk, sizeof(buffer))) <= 0) return;  // the program ended
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~SlowConsoleReader() {
    stop_ = true;
    thread_.join();
  }
  SlowConsoleReader(const SlowConsoleReader&) = delete;
  SlowConsoleReader& operator=(const SlowConsoleReader&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SlowConsoleProgram : public ConsoleProgramTest {
 protected:
  // GetLogParameters to the device through a pipe of this process: the
  // time to its answer (a day: none came).
  static Clock::duration TimeGetLogParameters(AMessagePipeRequestReply* device) {
    const Clock::time_point start = Clock::now();
    zq::sd::GetLogParameters request;
    zq::sd::GetLogParameters_Reply reply;
    if (!MessageUtils::SendReceive(device, request, &reply, 5000, nullptr)) return std::chrono::hours(24);
    return Clock::now() - start;
  }
  // SIGTERM: the program ends within 2 s as a stopped run (1), the
  // watchdog never had to end it, and every device and the application
  // unregistered.
  void ExpectCleanStop(StuckOutputProgram& program, int devices) {
    const Clock::time_point signalled = Clock::now();
    program.Signal(SIGTERM);
    const int status = program.WaitForExit(15000ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    ASSERT_EQ(status, 1) << "after " << took.count() << " ms (-1: still running)";
    EXPECT_LT(took, 2000ms);
    std::ifstream file(GetUserConfigDirectory() + "logfile.txt");
    std::stringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    EXPECT_EQ(log.find("did not shut down cleanly"), std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(Count("zq.daz.UnregisterSparseDevice"), devices);
    EXPECT_EQ(Count("zq.daz.UnregisterDeviceApplication"), 1);
  }
};

// At trace level with standard output read at 2,000 bytes a second (far
// slower than the start and every request write): the program never waits
// for the reader. Requests to two devices are answered at once, the head
// pose moves on every tick, and SIGTERM ends the program cleanly.
TEST_F(SlowConsoleProgram, AtTraceLevelDevicesAnswerAndTickAndSigtermEndsItCleanly) {
  ASSERT_TRUE(StartServer());
  StuckOutputProgram program(Streams::kOutput, Reader::kPipeRead, {"-V5"});
  ASSERT_TRUE(program.Started());
  SlowConsoleReader reader(program.ReadEnd());
  ASSERT_TRUE(WaitForStartUp());

  AMessagePipeRequestReply* headpose = nullptr;
  AMessagePipeRequestReply* keyMouse = nullptr;
  ASSERT_TRUE(ConnectToDevice("HeadposeSparseDevice", headpose));
  ASSERT_TRUE(ConnectToDevice("PeripheralKeyMouseSparseDevice", keyMouse));
  for (int i = 0; i < 20; ++i) {
    for (AMessagePipeRequestReply* device : {headpose, keyMouse}) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(TimeGetLogParameters(device));
      ASSERT_LT(took, 1000ms) << "request " << i;
    }
  }
  // W held moves the head forward on every tick: HeadPose carries an event
  // each time (some 30 a second).
  ProcessResult pressed =
      Send("PeripheralKeyMouseSparseDevice", "KeyInput",
           R"({"state": [{"key_code": 87, "pressed": true, "key_mod": {"mod_shift": false, )"
           R"("mod_ctrl": false, "mod_alt": false, "mod_super": false}}]})");
  ASSERT_EQ(pressed.code, 0) << pressed.standardError;
  ProcessResult watched =
      ProcessFactory({MINIDAZ_PATH, "watch", "HeadPose", "--count", "10", "--timeout", "5000"})
          .CaptureOutput()
          .Run();
  EXPECT_EQ(watched.code, 0) << watched.standardOutput << watched.standardError;

  ExpectCleanStop(program, 5);
}

// The same reader, SIGTERM while the program is still starting (the server
// holds back the heartbeat address, asked once all five devices run).
TEST_F(SlowConsoleProgram, AtTraceLevelSigtermDuringTheStartEndsItCleanly) {
  const std::string script = dir / "script.json";
  std::ofstream(script) << R"({"zq.daz.GetServerHeartbeatEventAddress": {"delay_ms": 600000}})";
  ASSERT_TRUE(StartServer({"--script", script}));
  StuckOutputProgram program(Streams::kOutput, Reader::kPipeRead, {"-V5"});
  ASSERT_TRUE(program.Started());
  SlowConsoleReader reader(program.ReadEnd());
  ASSERT_TRUE(WaitFor([&] { return Count("zq.daz.GetServerHeartbeatEventAddress") >= 1; }, 30000ms))
      << "the start never came so far";
  ExpectCleanStop(program, 5);
}

// The logging help (SetLogParameters "-Vh") is written while every
// device's log parameters are locked: with a reader of 200 bytes a second,
// another device's GetLogParameters meanwhile is still answered at once.
TEST_F(SlowConsoleProgram, TheLoggingHelpToASlowReaderDelaysNoOtherDevice) {
  ASSERT_TRUE(StartServer());
  StuckOutputProgram program(Streams::kOutput, Reader::kPipeRead);
  ASSERT_TRUE(program.Started());
  SlowConsoleReader reader(program.ReadEnd(), 200);
  ASSERT_TRUE(WaitForStartUp());

  AMessagePipeRequestReply* headpose = nullptr;
  AMessagePipeRequestReply* keyMouse = nullptr;
  ASSERT_TRUE(ConnectToDevice("HeadposeSparseDevice", headpose));
  ASSERT_TRUE(ConnectToDevice("PeripheralKeyMouseSparseDevice", keyMouse));
  // 60 helps of 1.6 kB: far more than the pipe takes in a minute.
  std::atomic<int> answered{0};
  std::atomic<bool> helpsDone{false};
  std::atomic<bool> stop{false};
  std::thread helps([&] {
    zq::sd::SetLogParameters help;
    help.add_arguments("-Vh");
    for (int i = 0; i < 60 && !stop; ++i) {
      zq::sd::SetLogParameters_Reply reply;
      if (!MessageUtils::SendReceive(headpose, help, &reply, 5000, nullptr)) break;
      ++answered;
    }
    helpsDone = true;
  });
  int asked = 0;
  Clock::duration longest{};
  while ((!helpsDone || asked < 10) && asked < 1000 && longest < 1000ms) {
    longest = std::max(longest, TimeGetLogParameters(keyMouse));
    ++asked;
  }
  stop = true;
  helps.join();
  EXPECT_EQ(answered, 60);
  EXPECT_LT(longest, 1000ms) << "after " << asked << " requests";
  ExpectCleanStop(program, 5);
}

}  // namespace
