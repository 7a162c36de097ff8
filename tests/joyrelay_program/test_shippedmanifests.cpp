// The program's own manifests in data/: every device entry the application
// starts, and every controller configuration they list, is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "controllerconfigurationmanifest.h"
#include "logcapture.h"
#include "manifestprocessor.h"

namespace {

// Each test parses one manifest with its own ManifestProcessor and inspects the resulting entries.
// The LogCapture is created before the parse, so a message it captures along the way fails the
// test at the end. The first test also follows one entry's configuration list down to the files on
// disk.
TEST(ShippedManifests, TheApplicationManifestListsTheFiveDevicesAndExistingConfigurations) {
  LogCapture log(LOG_LEVEL_WARNING);
  ManifestProcessor processor;
  ASSERT_TRUE(processor.ProcessManifest(std::string(ZQ_SOURCE_DATA_DIR) + "JoyrelayManifest.json"));
  std::set<std::string> types;
  for (const ManifestProcessor::ManifestData& entry : processor.GetDatas()) types.insert(entry.deviceType);
  EXPECT_EQ(types, (std::set<std::string>{"Peripheral", "Headpose", "HandTracking", "Input", "EyeTracking"}));

  ManifestProcessor::ManifestData& keyMouse = processor.GetData("PeripheralKeyMouseSparseDevice");
  EXPECT_EQ(keyMouse.deviceType, "Peripheral");
  const zq::cfg::ConfigurationProperty* list =
      keyMouse.configurationState.GetProperties().Find("ControllerConfigurations");
  ASSERT_NE(list, nullptr);
  // With another value case set, protobuf's string_list() would return an empty default and the
  // loop below would check no path.
  ASSERT_EQ(list->property().default_value().value_case(), zq::cfg::Variant::kStringList);
  std::set<std::string> labels;
  for (const std::string& text : list->property().default_value().string_list().values()) {
    std::string label;
    std::string path;
    ASSERT_TRUE(ParseControllerConfigurationEntry(text, keyMouse.deviceLabel, label, path)) << text;
    EXPECT_TRUE(std::filesystem::exists(std::string(ZQ_SOURCE_DATA_DIR) + path)) << path;
    labels.insert(label);
  }
  // A set holds a label once at most, so 1 means at least one list entry parsed to the device's
  // own label.
  EXPECT_EQ(labels.count(keyMouse.deviceLabel), 1u) << "the keyboard and mouse have a configuration";
  EXPECT_TRUE(log.Messages().empty()) << log.Dump();
}

TEST(ShippedManifests, TheControllerTemplateIsAPeripheralEntry) {
  LogCapture log(LOG_LEVEL_WARNING);
  ManifestProcessor processor;
  ASSERT_TRUE(processor.ProcessManifest(std::string(ZQ_SOURCE_DATA_DIR) + "DefaultJoyrelayManifest.json"));
  // The size is asserted first because GetData() below names no device: with exactly one entry
  // there is no question which is meant.
  ASSERT_EQ(processor.GetDatas().size(), 1u);
  EXPECT_EQ(processor.GetData().deviceType, "Peripheral");
  EXPECT_FALSE(processor.GetData().deviceName.empty());
  EXPECT_TRUE(log.Messages().empty()) << log.Dump();
}

}  // namespace
