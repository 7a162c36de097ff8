#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "fakebridge.h"
#include "zqdbaccessor.h"

namespace {

using PackageState = ZqdbAccessor::PackageState;

// Adds to the fake-tool fixture the expected argument vector and two ways to search the captured
// log.
class ZqdbAccessorTest : public FakeToolTest {
 protected:
  // The tool's argument vector as the accessor must build it.
  ArgumentList Expected(const std::string& serial, const ArgumentList& arguments) {
    // The tool's path comes first, so a recorded run can be compared whole. With serial ABC and
    // {"devices"} the result is {path, "-s", "ABC", "devices"}; an empty serial leaves out "-s" as
    // well as the value.
    ArgumentList expected{tool.Path()};
    if (!serial.empty()) expected.insert(expected.end(), {"-s", serial});
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    return expected;
  }
  bool LoggedStart(const std::string& prefix) {
    for (const LogRecord& record : Records()) {
      // rfind with position 0 can match only at the start, so text further inside a message does
      // not count.
      if (record.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  int CountLogged(const std::string& message) {
    int count = 0;
    // Compares the whole message, unlike LoggedStart, so the count is of exact repeats.
    for (const LogRecord& record : Records()) count += record.message == message ? 1 : 0;
    return count;
  }
};

TEST_F(ZqdbAccessorTest, RunsTheCommandLinesAndRemovesEveryPortWhenDestroyed) {
  // A serial is one argument whatever it holds: nothing ever reads it as shell text.
  for (const std::string serial : {"", "ABC", "A B;touch pwned $(id)"}) {
    SCOPED_TRACE("serial '" + serial + "'");
    tool.Reset();
    {
      // The inner block ends the accessor's life before the removals are read; they are started by
      // its destructor.
      ZqdbAccessor accessor(serial);
      // The exact list of runs below has no entry for construction, GetToolPath or IsConfigured,
      // so none of them may start the tool.
      EXPECT_EQ(accessor.GetToolPath(), tool.Path());
      ASSERT_TRUE(accessor.IsConfigured());
      EXPECT_TRUE(accessor.ForwardPort(5001, 6001));
      EXPECT_TRUE(accessor.ForwardPort(5002, 6002));
      EXPECT_TRUE(accessor.ForwardPort(5003, 6003));
      // The arguments are local then remote, as for ForwardPort, but the reverse command line
      // takes the remote port first: (5004, 6004) becomes "tcp:6004", "tcp:5004".
      EXPECT_TRUE(accessor.ReversePort(5004, 6004));
      EXPECT_TRUE(accessor.ReversePort(5005, 6005));
      EXPECT_TRUE(accessor.ReversePort(5006, 6006));
      // An explicit removal must also drop the port from the accessor's own record. Six ports are
      // opened and two removed here, which leaves four for the destructor.
      EXPECT_TRUE(accessor.UnforwardPort(5003, 6003));
      EXPECT_TRUE(accessor.UnreversePort(5006, 6006));
      std::vector<std::string> devices;
      EXPECT_TRUE(accessor.GetConnectedDevices(devices));
      // The result is ignored because this test sets no get-state output; only the command line
      // matters.
      accessor.IsConnected();

      EXPECT_EQ(tool.Records(),
                (std::vector<ArgumentList>{
                    Expected(serial, {"forward", "--no-rebind", "tcp:5001", "tcp:6001"}),
                    Expected(serial, {"forward", "--no-rebind", "tcp:5002", "tcp:6002"}),
                    Expected(serial, {"forward", "--no-rebind", "tcp:5003", "tcp:6003"}),
                    Expected(serial, {"reverse", "--no-rebind", "tcp:6004", "tcp:5004"}),
                    Expected(serial, {"reverse", "--no-rebind", "tcp:6005", "tcp:5005"}),
                    Expected(serial, {"reverse", "--no-rebind", "tcp:6006", "tcp:5006"}),
                    Expected(serial, {"forward", "--remove", "tcp:5003"}),
                    Expected(serial, {"reverse", "--remove", "tcp:6006"}),
                    Expected(serial, {"devices"}),
                    Expected(serial, {"get-state"}),
                }));
      // Clears the runs already checked, so that what is read after the block comes from the
      // destructor alone.
      tool.Reset();
    }
    // What is still recorded goes: forwardings by their local port first,
    // then reversals by their remote port. Removals of one kind run at the
    // same time, so their order is free.
    std::vector<ArgumentList> removals = tool.Records();
    // Must stop the test on a mismatch: the ranges below step two elements into the vector and
    // would be invalid on a shorter one.
    ASSERT_EQ(removals.size(), 4u);
    EXPECT_EQ(std::set<ArgumentList>(removals.begin(), removals.begin() + 2),
              (std::set<ArgumentList>{Expected(serial, {"forward", "--remove", "tcp:5001"}),
                                      Expected(serial, {"forward", "--remove", "tcp:5002"})}));
    EXPECT_EQ(std::set<ArgumentList>(removals.begin() + 2, removals.end()),
              (std::set<ArgumentList>{Expected(serial, {"reverse", "--remove", "tcp:6004"}),
                                      Expected(serial, {"reverse", "--remove", "tcp:6005"})}));
  }
  // Had a shell read the third serial, its touch command would have created this file.
  EXPECT_FALSE(FileExists("pwned"));
}

TEST_F(ZqdbAccessorTest, FailedRunsAreReportedWithTheToolsOutputAndRecordNothing) {
  // Output is chosen by subcommand, and removals are also "forward" or "reverse" runs, so the
  // un-forwarding error below carries the same text as the forwarding error.
  tool.SetOutput("forward", "fwd out", "fwd err");
  tool.SetOutput("reverse", "rev out", "rev err");
  SetExitCode(7);
  {
    ZqdbAccessor accessor("ABC");
    EXPECT_FALSE(accessor.ForwardPort(5001, 6001));
    EXPECT_FALSE(accessor.ReversePort(5002, 6002));
    EXPECT_FALSE(accessor.UnforwardPort(5003, 6003));
    EXPECT_FALSE(accessor.UnreversePort(5004, 6004));
    // Restored before the accessor is destroyed, so that a stray removal by the destructor would
    // succeed quietly and show up only in the run count below.
    SetExitCode(0);
  }
  // Each message holds the exit code, then standard output, then standard error. Un-forwarding is
  // reported by the local port (5003), un-reversing by the remote one (6004), matching the port
  // its command line names.
  EXPECT_EQ(Messages(LOG_LEVEL_ERROR),
            (std::vector<std::string>{"Error 7 forwarding port 5001 to 6001:\nfwd out\nfwd err\n",
                                      "Error 7 reversing port 5002 to 6002:\nrev out\nrev err\n",
                                      "Error 7 un-forwarding port 5003:\nfwd out\nfwd err\n",
                                      "Error 7 un-reversing port 6004\nrev out\nrev err\n"}));
  // The failed forwarding and reversal left nothing to remove.
  EXPECT_EQ(tool.Records().size(), 4u);
}

// The flag decides whether reversals are still removed after a forwarding could not be. It does
// not cut the forward removals short: both rows expect 5001 and 5002 to be tried, and only the run
// for 6003 depends on the flag.
TEST_F(ZqdbAccessorTest, CleanupAfterAFailedForwardRemoval) {
  struct Case {
    bool stopOnForwardFailure;
    bool reversalsRemoved;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.stopOnForwardFailure ? "stop on failure" : "go on after failure");
    tool.Reset();
    ClearLog();
    ZqdbAccessor accessor("");
    ASSERT_TRUE(accessor.ForwardPort(5001, 6001));
    ASSERT_TRUE(accessor.ForwardPort(5002, 6002));
    ASSERT_TRUE(accessor.ReversePort(5003, 6003));
    // Drops the three set-up runs, leaving only those of CleanupPorts to compare.
    tool.Reset();
    // Fails only the runs that name this port, so the removal of 5001 succeeds beside it.
    SetExitCode(3, "tcp:5002");

    EXPECT_FALSE(accessor.CleanupPorts(c.stopOnForwardFailure));
    // A set, because removals of one kind run at the same time and may be recorded in either
    // order.
    std::set<ArgumentList> runs;
    for (const ArgumentList& record : tool.Records()) runs.insert(record);
    std::set<ArgumentList> expected{Expected("", {"forward", "--remove", "tcp:5001"}),
                                    Expected("", {"forward", "--remove", "tcp:5002"})};
    if (c.reversalsRemoved) expected.insert(Expected("", {"reverse", "--remove", "tcp:6003"}));
    EXPECT_EQ(runs, expected);
    // No output was set for the tool, so both streams are empty and only the line break after the
    // heading and one after each stream remain.
    EXPECT_EQ(Messages(LOG_LEVEL_ERROR), std::vector<std::string>{"Error 3 removing forwarded port 5002:\n\n\n"});

    // Every port was forgotten, removed or not.
    tool.Reset();
    // With nothing recorded, cleanup succeeds without starting the tool, even just after a failed
    // one.
    EXPECT_TRUE(accessor.CleanupPorts(true));
    EXPECT_TRUE(tool.Records().empty());
    // The next row has to forward port 5002 again, which needs a successful run.
    SetExitCode(0);
  }
}

TEST_F(ZqdbAccessorTest, ReadsTheDeviceListAndTheDeviceState) {
  ZqdbAccessor accessor("");
  // One input covers several parsing rules: the heading is skipped, a carriage return and a blank
  // line do no harm, and the last line needs no line break. The state after the tab does not
  // filter, so the offline DEF is listed too.
  tool.SetOutput("devices", "List of devices attached\nABC\tdevice\r\n\nDEF\toffline");
  // The old entry shows that the list is replaced, not appended to.
  std::vector<std::string> devices{"stale"};
  EXPECT_TRUE(accessor.GetConnectedDevices(devices));
  EXPECT_EQ(devices, (std::vector<std::string>{"ABC", "DEF"}));

  tool.SetOutput("devices", "out", "err");
  SetExitCode(2);
  EXPECT_FALSE(accessor.GetConnectedDevices(devices));
  // A failed run empties the list, which still held ABC and DEF from the call before.
  EXPECT_TRUE(devices.empty());
  EXPECT_TRUE(Logged("Error 2 detecting devices:\nout\nerr\n")) << LogDump();

  struct Case {
    const char* output;
    int exitCode;
    bool connected;
    const char* error;  // the one error record, if any
  };
  // A successful run counts as connected when "device" occurs anywhere in its output, as in
  // "somedevicething". The unexpected state is logged with standard error before standard output,
  // hence "state err" running into "unauthorized". A non-zero exit means not connected whatever
  // was printed, and logs no error.
  for (const Case& c : {Case{"device\n", 0, true, nullptr}, Case{"somedevicething", 0, true, nullptr},
                        Case{"unauthorized\n", 0, false, "Unexpected device state: state errunauthorized\n"},
                        Case{"device\n", 1, false, nullptr}}) {
    SCOPED_TRACE(c.output);
    ClearLog();
    tool.SetOutput("get-state", c.output, "state err");
    SetExitCode(c.exitCode);
    EXPECT_EQ(accessor.IsConnected(), c.connected);
    std::vector<std::string> errors = Messages(LOG_LEVEL_ERROR);
    EXPECT_EQ(errors, c.error != nullptr ? std::vector<std::string>{c.error} : std::vector<std::string>{});
  }
}

// The "format changed" mark is process-wide and never cleared: the rows run
// in this order, those that need it unset first, and no other test sets it.
TEST_F(ZqdbAccessorTest, PackageStateOverToolOutputs) {
  // The return value says whether the question was answered, apart from the state itself: an
  // unrecognised state word is answered true with Unknown, while a missing process is answered
  // false with Unknown until the mark is set.
  struct Case {
    const char* name;
    std::string output;
    int exitCode;
    bool answered;
    PackageState state;
    int formatLines;      // "format of 'zqdb ps -j' changed!" records
    const char* message;  // the start of another record expected, if any
  };
  // Left open after the state key, so that each row adds its own value and closing brackets.
  const std::string ours = R"({"package": "com.x", "component": "svc", "state": )";
  // Once the mark is set, a process that is not found is taken as Running and answered true, as
  // the last row shows for "[]". A repeated object root is not logged again, but malformed
  // elements are logged one by one: null, 5, "text" and [] give four lines, and the valid element
  // after them is still found.
  const std::vector<Case> cases{
      {"match", R"([{"package": "com.y", "component": "svc", "state": "Running"}, )" + ours + R"("Paused"}])", 0,
       true, PackageState::Paused, 0, "Package com.xsvc is in state Paused on ABC"},
      {"another state", "[" + ours + R"("SigkillSent"}])", 0, true, PackageState::SigkillSent, 0, nullptr},
      {"unknown state", "[" + ours + R"("Frozen"}])", 0, true, PackageState::Unknown, 0,
       "Unknown package state 'Frozen' for com.xsvc"},
      // The device's word shows escaped.
      {"unknown state with a line break", "[" + ours + R"("Frozen\nE [DAZ] forged"}])", 0, true,
       PackageState::Unknown, 0, "Unknown package state 'Frozen\\x0aE [DAZ] forged' for com.xsvc"},
      {"empty array", "[]", 0, false, PackageState::Unknown, 0, nullptr},
      {"other component", R"([{"package": "com.x", "component": "ui", "state": "Running"}])", 0, false,
       PackageState::Unknown, 0, nullptr},
      {"not JSON", "Killed", 0, false, PackageState::Unknown, 0, "failed to parse 'zqdb ps -j' output: * Line 1"},
      {"tool failed", "[]", 4, false, PackageState::Unknown, 0, "Error 4 checking processes\n[]\n\n"},
      // From here on the mark is set.
      {"object root", "{}", 0, true, PackageState::Running, 1, "Assuming package com.x is (still) running"},
      {"object root again", "{}", 0, true, PackageState::Running, 0, "Assuming package com.x is (still) running"},
      {"null and scalar elements", R"([null, 5, "text", [], )" + ours + R"("OnStop"}])", 0, true,
       PackageState::OnStop, 4, nullptr},
      {"element without state", R"([{"package": "com.x", "component": "svc"}])", 0, true, PackageState::Running, 1,
       nullptr},
      {"empty array once marked", "[]", 0, true, PackageState::Running, 0, nullptr},
  };
  ZqdbAccessor accessor("ABC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    tool.SetOutput("ps", c.output);
    SetExitCode(c.exitCode);
    // No row expects NotReady, so a call that left the state untouched would fail the comparison.
    PackageState state = PackageState::NotReady;
    EXPECT_EQ(accessor.GetPackageState(state, "com.x", "svc"), c.answered);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(CountLogged("format of 'zqdb ps -j' changed!"), c.formatLines) << LogDump();
    if (c.message != nullptr) {
      EXPECT_TRUE(LoggedStart(c.message)) << LogDump();
    }
  }
  EXPECT_EQ(tool.Records().back(), Expected("ABC", {"ps", "-j"}));
}

// A malformed element alone marks the format as changed. The mark cannot be
// taken back, so this runs in a child process of its own.
TEST_F(ZqdbAccessorTest, AMalformedElementMarksTheFormatAsChanged) {
  // This style starts the test program afresh for the child, so the mark is unset there even if an
  // earlier test in this process has set it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same "[]" is asked before and after "[5]": first unanswered, then answered as Running, so
  // only the malformed element can have made the difference. The line printed to standard error
  // shows which of the three steps went wrong.
  EXPECT_EXIT(
      {
        ZqdbAccessor accessor("");
        PackageState state = PackageState::NotReady;
        tool.SetOutput("ps", "[]");
        bool before = accessor.GetPackageState(state, "com.x", "svc");
        tool.SetOutput("ps", "[5]");
        bool malformed = accessor.GetPackageState(state, "com.x", "svc") && state == PackageState::Running;
        tool.SetOutput("ps", "[]");
        bool after = accessor.GetPackageState(state, "com.x", "svc") && state == PackageState::Running;
        fprintf(stderr, "before %d malformed %d after %d\n", before, malformed, after);
        _exit(!before && malformed && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "before 0 malformed 1 after 1");
}

// SelectDevice fills in the serial even when it refuses a ZQ_SERIAL that is not connected, and
// fails if the tool does, although that row's output lists two devices.
TEST_F(ZqdbAccessorTest, SelectDeviceTexts) {
  const std::string two = "List of devices attached\nABC\tdevice\nDEF\tdevice\n";
  struct Case {
    const char* name;
    std::string devices;
    int exitCode;
    const char* zqSerial;  // null: unset
    bool selected;
    std::string serial;
    std::string error;
  };
  // "AB" is the start of the connected "ABC", so the last row would pass a prefix comparison and
  // must not be selected.
  const std::vector<Case> cases{
      {"tool failed", two, 1, nullptr, false, "", "Failed to talk to zqdb."},
      {"no device", "List of devices attached\n\n", 0, nullptr, false, "", "No Corvane devices connected."},
      {"one device", "List of devices attached\nABC\tdevice\n", 0, nullptr, true, "ABC", ""},
      {"several devices", two, 0, nullptr, false, "",
       "More than one Corvane device connected.  Specify one with ZQ_SERIAL=<...> or with --device <...>:\n"
       "\n\tABC\n\tDEF"},
      {"ZQ_SERIAL chooses", two, 0, "DEF", true, "DEF", ""},
      {"ZQ_SERIAL with one device", "List of devices attached\nABC\tdevice\n", 0, "ABC", true, "ABC", ""},
      {"ZQ_SERIAL not connected", two, 0, "XYZ", false, "XYZ",
       "ZQ_SERIAL refers to 'XYZ' which is not currently connected"},
      {"ZQ_SERIAL matches exactly", two, 0, "AB", false, "AB",
       "ZQ_SERIAL refers to 'AB' which is not currently connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool.Reset();
    tool.SetOutput("devices", c.devices);
    SetExitCode(c.exitCode);
    // Set or unset in each row, so that neither the row before nor the caller's environment takes
    // part in the choice.
    if (c.zqSerial != nullptr) {
      environment.Set("ZQ_SERIAL", c.zqSerial);
    } else {
      environment.Unset("ZQ_SERIAL");
    }
    // Both results start with old text, since rows that expect an empty one must see it cleared.
    std::string serial = "stale";
    std::string error = "stale";
    EXPECT_EQ(ZqdbAccessor::SelectDevice(serial, error), c.selected);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(error, c.error);
    // The list comes from the default device's tool run.
    EXPECT_EQ(tool.Records(), std::vector<ArgumentList>{Expected("", {"devices"})});
  }
}

// Without the tool on PATH. The executable search list is read once per
// process, so this runs in a child process of its own.
void CheckWithoutTool(const std::string& emptyDirectory) {
  // Has to come before the first accessor is made, because the search list is not read again
  // afterwards.
  setenv("PATH", emptyDirectory.c_str(), 1);
  LogCapture log(LOG_LEVEL_TRACE);
  int failures = 0;
  // Counts failures and goes on, so one run reports each broken expectation; the count becomes the
  // exit status, which is what the parent process can see.
  auto check = [&failures](bool ok, const char* what) {
    if (!ok) {
      fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  // The text alone is not enough: the record must also be an error and marked as user-facing.
  auto loggedForEveryHandler = [&log](const std::string& prefix) {
    for (const LogRecord& record : log.Records()) {
      if (record.message.rfind(prefix, 0) == 0 && record.userFacing && record.level == LOG_LEVEL_ERROR) return true;
    }
    return false;
  };
  {
    // Scoped so that destruction without a tool is exercised as well, before the static
    // SelectDevice is tried.
    ZqdbAccessor accessor("ABC");
    check(accessor.GetToolPath() == "zqdb", "the bare name stands for the tool");
    check(!accessor.IsConfigured(), "not configured");
    check(loggedForEveryHandler("Failed to locate 'zqdb': please run 'envsetup'"), "missing tool reported");
    check(!accessor.ForwardPort(5001, 6001), "forwarding fails");
    check(loggedForEveryHandler("Failed to run zqdb: "), "failed start reported");
    std::vector<std::string> devices;
    check(!accessor.GetConnectedDevices(devices), "device list fails");
    check(!accessor.IsConnected(), "not connected");
  }
  std::string serial;
  std::string error;
  check(!ZqdbAccessor::SelectDevice(serial, error), "no device selected");
  check(error == "Failed to talk to zqdb.", "selection text");
  // Printed whatever the outcome, so that the log is at hand when the parent reports a failed
  // child.
  for (const std::string& message : log.Messages()) fprintf(stderr, "  log: %s\n", message.c_str());
  fflush(stderr);
  // Ends the child here without returning to the test body, which the exit check in the parent
  // relies on.
  _exit(failures == 0 ? 0 : 1);
}

TEST(ZqdbAccessorWithoutTool, ReportsTheMissingToolAndEveryOperationFails) {
  // A freshly started child has not read the search list yet, so the changed PATH takes effect
  // there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir empty;
  EXPECT_EXIT(CheckWithoutTool(empty.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
