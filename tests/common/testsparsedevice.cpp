/*
 * Builds a device for tests and the manifest entries it is initialised from. Channel lists are
 * written out as JSON text and read back through ManifestProcessor, so a test's entry passes
 * through the real parser.
 */
#include "testsparsedevice.h"

#include <gtest/gtest.h>

TestSparseDevice::TestSparseDevice(std::unique_ptr<ASparseDeviceCommandHandler> ownHandler)
    : SparseDevice(SparseDeviceType::Generic) {
  // A null pointer leaves key 1 unset.
  if (ownHandler != nullptr) SetCommandHandler(1, std::move(ownHandler));
}

TestSparseDevice::Channels TestSparseDevice::DefaultChannels(const std::string& name,
                                                             const std::string& other) {
  return Channels{{{name + ".count", "Integer"}}, {{other + ".position", "Vec3"}}};
}

ManifestProcessor::ManifestData TestSparseDevice::MakeEntry(const std::string& name, const Channels& channels,
                                                            const std::string& extra) {
  std::string producers, observers, custom;
  // Producers and observers both land in the one CustomChannels list, which pairs each channel
  // with its type; the two direction lists carry names only.
  auto add = [&custom](const std::pair<std::string, std::string>& channel) {
    if (!custom.empty()) custom += ", ";
    custom += R"({"ChannelName": ")" + channel.first + R"(", "ChannelType": ")" + channel.second + R"("})";
  };
  for (const auto& channel : channels.producers) {
    producers += (producers.empty() ? "\"" : ", \"") + channel.first + "\"";
    add(channel);
  }
  for (const auto& channel : channels.observers) {
    observers += (observers.empty() ? "\"" : ", \"") + channel.first + "\"";
    add(channel);
  }
  std::string text = R"({"ManifestType": "SparseDevice", "DeviceName": ")" + name +
                     R"(", "DeviceType": "Generic", "ProducerChannels": [)" + producers +
                     R"(], "ObserverChannels": [)" + observers + R"(], "CustomChannels": [)" + custom + "]";
  // extra is spliced in as whole members, so it must bring no leading comma.
  if (!extra.empty()) text += ", " + extra;
  text += "}";
  ManifestProcessor processor;
  // A rejected text fails the test without stopping it.
  EXPECT_TRUE(processor.ProcessManifestString(text)) << text;
  return processor.GetData(name);
}
