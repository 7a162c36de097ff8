// What a device asks the server about other devices and channels, against
// minidaz: three devices that produce one channel, and a server that does
// not answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hosttestsupport.h"

namespace {

using Strings = std::vector<std::string>;

class QueriesTest : public AgainstServerTest {
 protected:
  // Devices registered in this order, each producing "shared.c" (mapped to
  // it automatically) and a channel of its own; all on the test thread.
  void Register(const Strings& names) {
    for (const std::string& name : names) {
      auto device = std::make_unique<PlainDevice>();
      ASSERT_TRUE(device->Init(DeviceEntry(name, {"shared.c", name + ".own"}), nullptr)) << log.Dump();
      ASSERT_TRUE(device->FinishInit()) << log.Dump();
      devices.push_back(std::move(device));
    }
  }
  void TearDown() override {
    devices.clear();  // they unregister while the transport is still there
    AgainstServerTest::TearDown();
  }
  std::vector<std::unique_ptr<PlainDevice>> devices;
};

TEST_F(QueriesTest, ProducersDevicesAndChannels) {
  StartServer();
  Register({"Alpha", "Beta", "Gamma"});
  PlainDevice& asker = *devices.front();

  EXPECT_EQ(asker.GetChannelProviderDeviceName("shared.c"), "Alpha");
  EXPECT_EQ(asker.GetChannelProviderDeviceName("nobody.makes"), "");
  EXPECT_TRUE(log.Contains("No producer for channel nobody.makes"));
  struct Case {
    Strings preferred;
    std::string producer;
  };
  for (const Case& c : std::vector<Case>{{{"Gamma", "Beta"}, "Gamma"},
                                         {{"Other", "Beta"}, "Beta"},
                                         // No preferred producer: the last one in the server's order.
                                         {{"Other"}, "Gamma"},
                                         {{}, ""}}) {
    SCOPED_TRACE(testing::PrintToString(c.preferred));
    EXPECT_EQ(asker.GetChannelProviderDeviceNameByPriority("shared.c", c.preferred), c.producer);
  }

  // With no preference the first producer's pipe.
  AMessagePipeRequestReply* pipe =
      asker.GetChannelProviderDeviceRequestReplyPipe("shared.c", {}, "asker.client");
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->GetAddress().ToString(), asker.GetRequestReplyPipe()->GetAddress().ToString());
  EXPECT_EQ(asker.GetChannelProviderDeviceRequestReplyPipe("nobody.makes", {}, "asker.none"), nullptr);
  EXPECT_TRUE(log.Contains("no req/rep pipe for nobody.makes"));
  EXPECT_EQ(asker.GetDeviceRequestReplyPipe("Missing", "asker.missing"), nullptr);
  EXPECT_TRUE(log.Contains("Failed to get the address of Missing from the DAZ"));

  EXPECT_EQ(asker.FindDeviceChannels("Beta", false, ""), (Strings{"Beta.own", "shared.c"}));
  EXPECT_EQ(asker.FindDeviceChannels("Beta", false, "own"), (Strings{"Beta.own"}));
  EXPECT_EQ(asker.FindDeviceChannels("Beta", false, "a filter longer than any name"), Strings{});
  EXPECT_EQ(asker.FindDeviceChannels("Beta", true, ""), Strings{});
  EXPECT_EQ(asker.FindDeviceChannels("Missing", false, ""), Strings{});
  EXPECT_TRUE(log.Contains("Failed to get device info No device named 'Missing'")) << log.Dump();

  EXPECT_EQ(asker.FindDevicesOfType(SparseDeviceType::Generic), (Strings{"Alpha", "Beta", "Gamma"}));
  EXPECT_EQ(asker.FindDevicesOfType(SparseDeviceType::Headpose), Strings{});
  Strings integers = asker.FindChannelsOfType("Integer", false);
  EXPECT_EQ(std::count(integers.begin(), integers.end(), "Gamma.own"), 1);

  zq::daz::GetDeviceInfo_Reply info;
  EXPECT_TRUE(asker.GetDeviceInfo("Gamma", info));
  EXPECT_EQ(info.device_info().device_name(), "Gamma");
  EXPECT_FALSE(asker.GetDeviceInfo("Missing", info));
  zq::daz::GetDeviceInfos_Reply infos;
  EXPECT_TRUE(asker.GetDeviceInfos(infos));
  EXPECT_EQ(infos.device_infos_size(), 3);
}

// The mapping query tries five times, 2 s each: this case takes 10 s and
// runs beside the others.
TEST_F(QueriesTest, SilentServerGetsFiveAttemptsForTheMappings) {
  std::ofstream(dir / "script.json") << R"({"GetChannelMappings": {"silent": true}})";
  StartServer({"--script", dir / "script.json"});
  Register({"Alpha"});
  log.Clear();
  EXPECT_EQ(devices.front()->GetChannelProviderDeviceName("shared.c"), "");
  int starting = 0;
  int retrying = 0;
  for (const std::string& message : log.Messages()) {
    starting += message == "shared.c: Starting channel request..." ? 1 : 0;
    retrying += message == "shared.c: Retrying..." ? 1 : 0;
  }
  EXPECT_EQ(starting, 5);
  EXPECT_EQ(retrying, 5);
  EXPECT_TRUE(log.Contains("Failed to get channel mapping for shared.c"));
  // The pipe is usable again after the silent exchanges.
  zq::daz::GetDeviceInfos_Reply infos;
  EXPECT_TRUE(devices.front()->GetDeviceInfos(infos));
}

}  // namespace
