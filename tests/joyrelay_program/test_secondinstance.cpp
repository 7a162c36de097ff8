// Two programs on one server: the second may not take the first one's
// device names, and the devices of one killed with -9 are pruned.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "joyrelayprocess.h"

namespace {

class SecondInstanceTest : public ProgramTest {
 protected:
  // `minidaz devices` as printed.
  static std::string Devices() { return MiniDazProcess::RunClient({"devices"}).standardOutput; }
};

TEST_F(SecondInstanceTest, KeepsTheFirstProgramsDevicesAndPrunesThemWhenItIsKilled) {
  ASSERT_TRUE(StartServer());
  JoyrelayProcess first({"-x"});
  first.Start();
  ASSERT_TRUE(WaitForStartUp()) << "the devices did not start";
  const std::string devices = Devices();
  for (const std::string& name : ShippedDeviceNames()) {
    ASSERT_NE(devices.find(name + "  label "), std::string::npos) << devices;
  }

  // The second one is refused every name; it gives up, the first keeps all.
  JoyrelayProcess second({"-x"});
  second.Start();
  ASSERT_TRUE(WaitFor([&] { return !second.IsRunning(); }, std::chrono::seconds(60)));
  const ProcessResult refused = second.Wait();
  EXPECT_NE(refused.standardError.find("is held by device"), std::string::npos) << refused.standardError;
  EXPECT_EQ(Devices(), devices);
  EXPECT_TRUE(first.IsRunning());

  first.Kill();
  EXPECT_TRUE(WaitFor([&] { return Devices().empty(); }, std::chrono::seconds(20))) << Devices();
}

// The server's reason for refusing the program shows on standard error for
// the user, escaped: a line break or a terminal's escape sequence in it
// cannot start a line of its own or act on the terminal.
TEST_F(SecondInstanceTest, TheServersRefusalShowsEscapedOnStandardError) {
  const std::string script = dir / "script.json";
  std::ofstream(script) << R"({"RegisterDeviceApplication": {"error": "no room\nE [DAZ] forged\u001b[2J"}})";
  ASSERT_TRUE(StartServer({"--script", script}));
  const ProcessResult result = JoyrelayProcess::Run({"-x"});
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_NE(result.standardError.find("Failed to register: no room\\x0aE [DAZ] forged\\x1b[2J"),
            std::string::npos)
      << result.standardError;
  EXPECT_EQ(result.standardError.find("\nE [DAZ]"), std::string::npos) << result.standardError;
  EXPECT_EQ(result.standardError.find('\x1b'), std::string::npos) << result.standardError;
}

}  // namespace
