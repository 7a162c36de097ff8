/*
 * Starts real child processes through ProcessFactory and checks what Process reports about them:
 * exit state and code, captured output, environment, working directory, and lookup by name or id.
 * A test builds a factory from an argument list, chains options onto it, then calls Run for a
 * final result or Spawn for a Process that it waits for or kills itself. The test binary also acts
 * as its own child in two ways: a static object turns it into an argument echoer, and one test
 * case works only when its parent has set certain environment variables. State and code are
 * checked together, because a code is an exit status or a signal number depending on the state.
 */
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logcapture.h"
#include "osutils.h"
#include "process.h"
#include "stringutils.h"
#include "tempdir.h"
#include "waitfor.h"

namespace {

// Started as a child with "--echo-args", this binary writes every further
// argument followed by a zero byte to standard output and exits, before the
// test framework sees the command line.
const char kEchoArgs[] = "--echo-args";

// The work sits in the constructor of a namespace-scope object, so it runs during static
// initialization, before main. No argc or argv is at hand there, which is why the arguments are
// read from /proc/self/cmdline.
struct ChildMode {
  ChildMode() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    // The kernel ends each argument with a zero byte, so splitting on zeros keeps spaces, line
    // breaks and empty arguments: "a", 0, 0, "b", 0 gives "a", "" and "b".
    for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
      args.push_back(all.substr(start, end - start));
    }
    if (args.size() < 2 || args[1] != kEchoArgs) return;
    // The length is size() + 1 so that the zero behind c_str() is written too; the parent splits
    // the output on it. Index 0 is the program and index 1 the switch, so the echo starts at 2.
    for (size_t i = 2; i < args.size(); ++i) fwrite(args[i].c_str(), 1, args[i].size() + 1, stdout);
    // _exit does not flush stdio buffers, so without this call the echoed arguments could be lost.
    fflush(stdout);
    _exit(0);
  }
} childMode;

// The steady clock is used because a change of the system time during a test would not shift it.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ProcessTest : public LogCaptureTest {
 protected:
  // Looks for a part of a message, so a test can leave out text that differs between runs.
  // Capitals count, and one matching record is enough.
  bool Logged(const std::string& text) {
    for (const LogRecord& record : Records()) {
      if (record.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // A copy of sleep under a name of this test process's own, in `folder`:
  // processes found by that name are this test's.
  static std::string NamedSleep(const TempDir& folder, const std::string& prefix) {
    const std::string program = folder / (prefix + std::to_string(GetCurrentPid()));
    // EXPECT is used because ASSERT needs a function that returns void. After a failed copy the
    // path is still returned, and the caller's own checks fail next.
    EXPECT_EQ(ProcessFactory({"cp", "/bin/sleep", program}).Run().code, 0);
    return program;
  }
};

TEST(JoinCommandLineText, QuotesOnlyWhereNeeded) {
  // A space or a bar brings quotes. An empty argument adds nothing between its two separators,
  // which gives the two spaces in a row, and inner quotes stay unescaped. The text therefore
  // cannot be split back into the same arguments.
  EXPECT_EQ(JoinCommandLine({"word", "two words", "a|b", "", "say\"hi\""}),
            "word \"two words\" \"a|b\"  say\"hi\"");
  // Tab, carriage return, line feed, angle brackets and the caret also bring quotes; a semicolon
  // does not.
  EXPECT_EQ(JoinCommandLine({"t\tab", "c\rr", "l\nf", "<in", "out>", "x^y", "semi;colon"}),
            "\"t\tab\" \"c\rr\" \"l\nf\" \"<in\" \"out>\" \"x^y\" semi;colon");
  EXPECT_EQ(JoinCommandLine({}), "");
}

TEST_F(ProcessTest, RunCapturesBothStreamsAndTheExitCode) {
  ProcessResult result =
      ProcessFactory({"/bin/sh", "-c", "echo to-out; echo to-err >&2; echo more-out; exit 3"}).CaptureOutput().Run();
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 3);
  // Both lines written to standard output arrive in order, without the error line that was written
  // between them. The two streams are captured apart, so their relative order is not kept.
  EXPECT_EQ(result.standardOutput, "to-out\nmore-out\n");
  EXPECT_EQ(result.standardError, "to-err\n");
  // The script is logged in quotes because it contains spaces, as JoinCommandLine does it. The
  // searched text stops after the first command.
  EXPECT_TRUE(Logged("Spawning process: > /bin/sh -c \"echo to-out;"));
  EXPECT_TRUE(Logged("is 1 / 0x3"));
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnchanged) {
  // Values that would change if a shell or a split of a joined command line came between: "$HOME"
  // would be expanded, "*" matched against files, "`id`" run, and the empty argument dropped.
  const std::vector<std::string> passed = {"a b",  "say \"hi\"", "x;y",     "p|q", "", "$HOME",
                                           "*",    "`id`",       "'quoted'", "tab\there", "line\nbreak",
                                           "<in>", "a\\b"};
  // /proc/self/exe leads to this test binary, whether it is resolved in the parent or in a forked
  // child before exec, so the test needs no knowledge of where the binary lies.
  std::vector<std::string> arguments = {"/proc/self/exe", kEchoArgs};
  arguments.insert(arguments.end(), passed.begin(), passed.end());
  ProcessResult result = ProcessFactory(arguments).CaptureOutput().Run();
  ASSERT_EQ(result.state, ProcessResult::EXITED);
  ASSERT_EQ(result.code, 0);

  std::vector<std::string> received;
  const std::string& out = result.standardOutput;
  size_t start = 0;
  for (size_t end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    received.push_back(out.substr(start, end - start));
  }
  // After the loop, start is one past the last zero byte. It equals the size only if the output
  // ends with a zero: "a b" plus its zero is 4 bytes, the zero is at 3, and start becomes 4.
  EXPECT_EQ(start, out.size());
  EXPECT_EQ(received, passed);
}

TEST_F(ProcessTest, BareNamesAreFoundOnThePath) {
  ProcessFactory factory({"sh", "-c", "echo \"$0\""});
  // The path is known before anything is started. "/sh" has three characters, so the size check
  // asks for a path with a directory in it.
  EXPECT_TRUE(factory.GetExecutable().size() > 3 && factory.GetExecutable()[0] == '/') << factory.GetExecutable();
  ProcessResult result = factory.CaptureOutput().Run();
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.standardOutput, "sh\n");  // the name as given, not the resolved path
}

TEST_F(ProcessTest, StartFailuresThrow) {
  TempDir temp;
  struct Case {
    std::vector<std::string> arguments;
    std::string directory;
    std::string message;
  };
  // The first four texts end in the system's message for the failed start. In the fourth case the
  // program itself is present and the missing working directory alone makes the start fail. The
  // last case has no program to try, so its text comes without a system message.
  const Case cases[] = {
      {{"zq-no-such-program-anywhere"}, "", "Failed to execute: No such file or directory"},
      {{temp / "missing/program"}, "", "Failed to execute: No such file or directory"},
      {{temp.path()}, "", "Failed to execute: Permission denied"},  // a directory
      {{"/bin/sh", "-c", "true"}, temp / "missing", "Failed to execute: No such file or directory"},
      {{}, "", "Failed to execute: no program given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.directory);
    // The factory is built outside the try block, so an exception from its constructor would fail
    // the test. Even an empty argument list has to be accepted here and refused by Spawn.
    ProcessFactory factory(c.arguments);
    if (!c.directory.empty()) factory.SetWorkingDirectory(c.directory);
    try {
      factory.CaptureOutput().Spawn();
      ADD_FAILURE() << "no exception";
    } catch (const ProcessException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(ProcessTest, KillEndsALongRunningChildPromptly) {
  Process process = ProcessFactory({"sleep", "600"}).CaptureOutput().Spawn();
  EXPECT_TRUE(process.IsRunning());

  // A limit of 0 makes Wait a poll: it returns at once with RUNNING, and the code is 0 because
  // there is no exit status yet.
  ProcessResult running = process.Wait(0);
  EXPECT_EQ(running.state, ProcessResult::RUNNING);
  EXPECT_EQ(running.code, 0);
  EXPECT_TRUE(running.standardOutput.empty());

  // A timed wait waits (and returns at its limit).
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(process.Wait(150).state, ProcessResult::RUNNING);
  // The limit was 150 milliseconds; the bound of 0.14 seconds leaves 10 milliseconds for rounding
  // and timer differences.
  EXPECT_GE(SecondsSince(start), 0.14);

  start = std::chrono::steady_clock::now();
  ProcessResult killed = process.Kill();
  // The bound is generous for a busy machine, yet far below the 600 seconds of the sleep, so it
  // shows that Kill did not wait for a natural end.
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_EQ(killed.state, ProcessResult::EXITED);
  // Kill through the object reports EXITED with all 32 bits set, which is -1 when read as signed,
  // and not the SIGKILL behind it. A kill from elsewhere is reported differently, as later tests
  // show.
  EXPECT_EQ(static_cast<uint32_t>(killed.code), 0xFFFFFFFFu);
  EXPECT_FALSE(process.IsRunning());

  // The final result is stored: later calls return it unchanged.
  for (ProcessResult again : {process.Wait(0), process.Wait(Process::kNoTimeout), process.Kill()}) {
    EXPECT_EQ(again.state, ProcessResult::EXITED);
    EXPECT_EQ(static_cast<uint32_t>(again.code), 0xFFFFFFFFu);
  }
}

TEST_F(ProcessTest, DeathBySignalIsReportedAsACrash) {
  // $$ is the shell's own process id, so the started child itself dies by the signal. What it
  // wrote before must still be delivered.
  ProcessResult result = ProcessFactory({"/bin/sh", "-c", "echo before; kill -SEGV $$"}).CaptureOutput().Run();
  EXPECT_EQ(result.state, ProcessResult::CRASHED);
  EXPECT_EQ(result.code, SIGSEGV);
  EXPECT_EQ(result.standardOutput, "before\n");

  // Shells report a command killed by signal 11 as 128 + 11 = 139. Here the child leaves by itself
  // with that number, so the state must stay EXITED.
  result = ProcessFactory({"/bin/sh", "-c", "exit 139"}).Run();  // an exit code is not a signal
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 139);
}

TEST_F(ProcessTest, GrandchildHoldingThePipesDoesNotBlockTheResult) {
  // The background sleep keeps both write ends open after the shell exits.
  auto start = std::chrono::steady_clock::now();
  // The shell prints the id of the background sleep, which has inherited both pipes. Reading until
  // end of file would last as long as that sleep, so the result has to depend on the exit of the
  // shell.
  ProcessResult result =
      ProcessFactory({"/bin/sh", "-c", "sleep 600 & echo $!; echo bye >&2; exit 4"}).CaptureOutput().Run();
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 4);
  EXPECT_EQ(result.standardError, "bye\n");
  long grandchild = std::strtol(result.standardOutput.c_str(), nullptr, 10);
  // strtol gives 0 when there are no digits, and kill with 0 would signal the whole process group
  // of this test, so the check must come before the kill.
  ASSERT_GT(grandchild, 0) << result.standardOutput;
  // The sleep was started by the shell, so no Process object here stands for it; without this
  // signal it would run on for the rest of its 600 seconds.
  kill(static_cast<pid_t>(grandchild), SIGKILL);
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsArrivesWhole) {
  // Both amounts exceed the usual 64 KiB of a Linux pipe, so the child blocks unless the parent
  // reads while it runs. The child fills standard output first, so a parent that read standard
  // error to its end first would deadlock.
  ProcessResult result =
      ProcessFactory({"/bin/sh", "-c", "yes abc | head -c 300000; yes defg | head -c 200000 >&2"}).CaptureOutput().Run();
  EXPECT_EQ(result.code, 0);
  ASSERT_EQ(result.standardOutput.size(), 300000u);
  ASSERT_EQ(result.standardError.size(), 200000u);
  EXPECT_EQ(result.standardOutput.substr(0, 8), "abc\nabc\n");
  // Each line is 5 bytes, so 200000 bytes are 40000 whole lines and the last one starts at 199995.
  // A lost or repeated piece would shift it.
  EXPECT_EQ(result.standardError.substr(199995), "defg\n");
}

TEST_F(ProcessTest, AddedEnvironmentReplacesTheInheritedEntry) {
  // Set in this process so that children inherit both; AddEnvironment below overrides one of them
  // and leaves the other.
  ASSERT_EQ(setenv("ZQ_PROCESS_TEST_VALUE", "inherited", 1), 0);
  ASSERT_EQ(setenv("ZQ_PROCESS_TEST_KEPT", "kept", 1), 0);

  ProcessResult plain = ProcessFactory({"env"}).CaptureOutput().Run();
  // Without added entries the child sees the inherited value, which shows that the later
  // difference comes from AddEnvironment.
  EXPECT_NE(plain.standardOutput.find("ZQ_PROCESS_TEST_VALUE=inherited\n"), std::string::npos);

  ProcessResult result = ProcessFactory({"env"})
                             .AddEnvironment({"ZQ_PROCESS_TEST_VALUE=given", "ZQ_PROCESS_TEST_NEW=new"})
                             .CaptureOutput()
                             .Run();
  ASSERT_EQ(result.code, 0);
  std::vector<std::string> matches;
  for (const std::string& line : Split(result.standardOutput, "\n", false)) {
    if (StartsWith(line, "ZQ_PROCESS_TEST_")) matches.push_back(line);
  }
  // The order in which env prints is no part of the test. Duplicates survive the sort, so an old
  // entry left beside the new one would give a fourth line and fail the comparison.
  std::sort(matches.begin(), matches.end());
  EXPECT_EQ(matches, (std::vector<std::string>{"ZQ_PROCESS_TEST_KEPT=kept", "ZQ_PROCESS_TEST_NEW=new",
                                               "ZQ_PROCESS_TEST_VALUE=given"}));
  // The variables belong to the whole test process; left set, they would reach the children of
  // later tests.
  unsetenv("ZQ_PROCESS_TEST_VALUE");
  unsetenv("ZQ_PROCESS_TEST_KEPT");
}

TEST_F(ProcessTest, WorkingDirectoryAndInputPipe) {
  TempDir temp;
  const std::string directory = temp / "work";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  Process process = ProcessFactory({"/bin/sh", "-c", "pwd; cat"})
                        .SetWorkingDirectory(directory)
                        .CaptureOutput()
                        .PipeInput()
                        .Spawn();
  // The caller owns the returned stream and has to close it. The second call below returns null,
  // so the stream cannot be closed twice through this method.
  FILE* input = process.GetInputFileDescriptor();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(process.GetInputFileDescriptor(), nullptr);  // handed out once
  // The text may stay in the stream's buffer until fclose flushes it, so closing both delivers it
  // and ends the input. Waiting without a limit before that would never return, since cat would
  // still be reading.
  fputs("through the pipe\n", input);
  fclose(input);  // end of input lets cat finish
  ProcessResult result = process.Wait(Process::kNoTimeout);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.standardOutput, directory + "\nthrough the pipe\n");

  // A copy of pwd inside the directory lets the program report its own starting directory, which
  // differs from the current directory of the test.
  ASSERT_EQ(ProcessFactory({"cp", "/bin/pwd", directory + "/zq-pwd"}).Run().code, 0);
  ProcessFactory inDirectory({directory + "/zq-pwd", "-P"});
  inDirectory.UseExecutableDirectory();
  // pwd -P prints the path with symbolic links resolved, so the expected path is resolved too.
  // With a null buffer realpath allocates the result, and it is freed below.
  char* real = realpath(directory.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(inDirectory.CaptureOutput().Run().standardOutput, std::string(real) + "\n");
  free(real);
}

TEST_F(ProcessTest, FindAndKillProcessesByExecutableName) {
  TempDir temp;
  const std::string program = NamedSleep(temp, "zq-sleeper-");
  const std::string name = GetBaseName(program);

  // Nothing has been started under this name yet, so the search is empty and KillProcesses returns
  // false for no match. This makes the later positive answers meaningful.
  EXPECT_TRUE(Process::FindRunningProcesses(name.c_str()).empty());
  EXPECT_FALSE(KillProcesses(name.c_str()));

  Process first = ProcessFactory({program, "600"}).Spawn();
  Process second = ProcessFactory({program, "600"}).Spawn();
  std::vector<uint32_t> expected = {first.GetPid(), second.GetPid()};
  // The result is compared without sorting it, so it must come in ascending order. The second
  // child may have the lower id when process ids wrap around, hence the sort here.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Process::FindRunningProcesses(name.c_str()), expected);
  EXPECT_EQ(Process::FindRunningProcesses(("some/dir/" + name).c_str()), expected);  // base name counts
  EXPECT_TRUE(IsProcessRunning(name.c_str()));
  // A null name applies no filter; the test process itself must then be in the list.
  std::vector<uint32_t> all = Process::FindRunningProcesses(nullptr);
  EXPECT_NE(std::find(all.begin(), all.end(), GetCurrentPid()), all.end());

  EXPECT_TRUE(KillProcesses(name.c_str()));
  // Killed from outside its object: the owner sees a death by SIGKILL.
  ProcessResult result = first.Wait(Process::kNoTimeout);
  EXPECT_EQ(result.state, ProcessResult::CRASHED);
  EXPECT_EQ(result.code, SIGKILL);
  // Both children have been waited for at this point, so neither is left as a zombie when the name
  // is looked up once more.
  EXPECT_EQ(second.Wait(Process::kNoTimeout).code, SIGKILL);
  EXPECT_FALSE(IsProcessRunning(name.c_str()));
}

namespace {

// These carry the sleeper's name, its id and the expected answer ("1" running, "0" ended) to
// NoPidfdChild.Find in the child process.
const char* kNoPidfdNameVariable = "ZQ_NO_PIDFD_NAME";
const char* kNoPidfdPidVariable = "ZQ_NO_PIDFD_PID";
const char* kNoPidfdRunningVariable = "ZQ_NO_PIDFD_RUNNING";

// From here on this process's pidfd_open fails with ENOSYS, as on a kernel
// without it. The filter compares the call's number only: enough for a
// test that makes the call itself.
bool RefusePidfdOpen() {
  // The first instruction loads the call number. If it equals SYS_pidfd_open, the jump skips 0
  // instructions and reaches the return with ENOSYS; otherwise it skips 1 and reaches the return
  // that allows the call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The kernel accepts a filter from an unprivileged process only after no_new_privs is set, so
  // the order matters. Neither setting can be undone, which is why this runs in a child. On
  // failure errno still holds the reason for the caller.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

// Runs only as a child of the test below: without pidfds, the given process
// is found by its name and among all processes exactly while it runs.
TEST(NoPidfdChild, Find) {
  const char* name = getenv(kNoPidfdNameVariable);
  const char* pidText = getenv(kNoPidfdPidVariable);
  const char* running = getenv(kNoPidfdRunningVariable);
  // In an ordinary run of the whole suite the variables are missing and the case skips. This must
  // come before the filter, or later tests in the same process would lose pidfd_open for good.
  if (name == nullptr || pidText == nullptr || running == nullptr) GTEST_SKIP() << "child-only case";
  if (!RefusePidfdOpen()) GTEST_SKIP() << "no seccomp filter here: " << strerror(errno);
  errno = 0;
  // A direct call proves that the filter works; without this, the checks below could pass by using
  // pidfds after all.
  ASSERT_EQ(syscall(SYS_pidfd_open, getpid(), 0), -1);
  ASSERT_EQ(errno, ENOSYS);
  const auto pid = static_cast<uint32_t>(std::stoul(pidText));
  const std::vector<uint32_t> named = Process::FindRunningProcesses(name);
  const std::vector<uint32_t> all = Process::FindRunningProcesses(nullptr);
  const bool listed = std::find(all.begin(), all.end(), pid) != all.end();
  // Opened by its id, it has no handle, and still says whether it runs (the
  // transport and the stand-in server pass over dead servers' entries so).
  Process byId(pid);
  EXPECT_LT(byId.GetHandle(), 0);
  if (std::string(running) == "1") {
    EXPECT_EQ(named, std::vector<uint32_t>{pid});
    EXPECT_TRUE(listed);
    EXPECT_TRUE(IsProcessRunning(name));
    EXPECT_TRUE(byId.IsRunning());
  } else {
    // The ended process has not been reaped and still has its entry under /proc, so finding an
    // entry is not enough: the lookup has to look at its state.
    EXPECT_TRUE(named.empty());
    EXPECT_FALSE(listed);
    EXPECT_FALSE(byId.IsRunning());
  }
}

// A kernel, sandbox or checker without pidfd_open still lets running
// programs be found, by name or by id, and one that has ended is not (the
// transport and the stand-in server tell running servers from dead ones so).
TEST_F(ProcessTest, FindsRunningProcessesWithoutPidfds) {
  TempDir temp;
  const std::string program = NamedSleep(temp, "zq-nopidfd-");
  const std::string name = GetBaseName(program);
  Process sleeper = ProcessFactory({program, "600"}).Spawn();
  // Runs the child case with the expected answer. Returns false only when the child reports that
  // it could not install the filter, so the caller can skip.
  auto checkInChild = [&](bool running) {
    ProcessResult result = ProcessFactory({"/proc/self/exe", "--gtest_filter=NoPidfdChild.Find"})
                               .AddEnvironment({std::string(kNoPidfdNameVariable) + "=" + name,
                                                std::string(kNoPidfdPidVariable) + "=" + std::to_string(sleeper.GetPid()),
                                                std::string(kNoPidfdRunningVariable) + "=" + (running ? "1" : "0")})
                               .CaptureOutput()
                               .Run();
    EXPECT_EQ(result.code, 0) << result.standardOutput;
    // A skipped case also exits with 0, so the exit code alone would not show that the variables
    // reached the child.
    EXPECT_EQ(result.standardOutput.find("child-only case"), std::string::npos) << result.standardOutput;
    return result.standardOutput.find("no seccomp filter here") == std::string::npos;
  };

  if (!checkInChild(true)) GTEST_SKIP() << "this machine lets no process refuse itself pidfd_open";
  // Ended but not reaped yet: a zombie is not running.
  ASSERT_EQ(kill(static_cast<pid_t>(sleeper.GetPid()), SIGKILL), 0);
  // The signal takes effect a little later, so the state is polled. The stat line reads "id (name)
  // state", which makes ") Z" the mark of a zombie.
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream stat("/proc/" + std::to_string(sleeper.GetPid()) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.find(") Z") != std::string::npos;
  }));
  checkInChild(false);
  // The sleeper is reaped only here; an earlier Wait would have removed the zombie that the child
  // had to judge.
  EXPECT_EQ(sleeper.Wait(Process::kNoTimeout).code, SIGKILL);
}

TEST_F(ProcessTest, ProcessOpenedById) {
  Process child = ProcessFactory({"sleep", "600"}).Spawn();
  // A second object for the same process, opened by id alone. It can ask and kill, and its result
  // follows Kill's own convention, while the object that started the child reports the signal.
  Process byId(child.GetPid());
  EXPECT_GE(byId.GetHandle(), 0);
  EXPECT_TRUE(byId.IsRunning());
  ProcessResult result = byId.Kill();
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(static_cast<uint32_t>(result.code), 0xFFFFFFFFu);
  // The owner still reads (and reaps) the child: killed by someone else.
  ProcessResult owner = child.Wait(Process::kNoTimeout);
  EXPECT_EQ(owner.state, ProcessResult::CRASHED);
  EXPECT_EQ(owner.code, SIGKILL);

  Process none(0u);
  EXPECT_LT(none.GetHandle(), 0);
  EXPECT_FALSE(none.IsRunning());
  // An object without a process answers FAILED at once instead of RUNNING, with only the top bit
  // of the code set.
  ProcessResult failed = none.Wait(0);
  EXPECT_EQ(failed.state, ProcessResult::FAILED);
  EXPECT_EQ(static_cast<uint32_t>(failed.code), 0x80000000u);
}

TEST_F(ProcessTest, ConsoleDetachAndDebuggerFlagsAreIgnored) {
  ProcessResult result =
      ProcessFactory({"/bin/sh", "-c", "exit 0"}).RunInConsole().RunDetached().AttachDebugger().Run();
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 0);
  // The conflict is reported although neither option changes the run: the child still starts and
  // its exit code is collected as usual.
  EXPECT_TRUE(Logged("Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()"));
  EXPECT_TRUE(Logged("RunInConsole() has no effect on this platform; ignored"));
  EXPECT_TRUE(Logged("AttachDebugger() has no effect on this platform; ignored"));
}

}  // namespace
