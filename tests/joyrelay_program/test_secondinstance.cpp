// Two programs on one server: the second may not take the first one's
// device names, and the devices of one killed with -9 are pruned.
#include <gtest/gtest.h>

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

}  // namespace
