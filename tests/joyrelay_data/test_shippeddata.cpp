/*
 * Checks the data files of the source tree against the code that consumes them. The action sets
 * are compared with the action factory in both directions, so neither side can gain an action
 * alone. Each controller configuration is read, its bindings are matched with the inputs of the
 * device kind its folder stands for, and then it is mapped on a fake device. Warnings in the
 * captured log fail the checks just as errors do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "configurationsettingutils.h"
#include "controllerconfigurationmanifest.h"
#include "fakeperipheraldevice.h"
#include "jsonutils.h"
#include "logcapture.h"
#include "peripheralactionconfiguration.h"
#include "peripheralactionfactory.h"
#include "peripheralactionsetsmanifestprocessor.h"
#include "peripheralkeynames.h"
#include "peripheralbindingschemeupgrader.h"
#include "stringutils.h"

namespace {

// File names are appended directly, so the value has to end with a slash.
const std::string kDataDirectory = ZQ_SOURCE_DATA_DIR;
// This name and the next are passed to DefineInputNames and so decide which inputs a file may
// bind.
const char kKeyMouseDevice[] = "PeripheralKeyMouseSparseDevice";
const char kControllerDevice[] = "PeripheralGamepad0";

std::string ErrorsAndWarnings(LogCapture& log) {
  std::string out;
  for (const LogRecord& record : log.Records()) {
    // More severe levels have lower numbers, so this keeps warnings and everything worse.
    if (record.level <= LOG_LEVEL_WARNING) out += "  " + record.message + "\n";
  }
  return out;
}

TEST(ShippedData, ActionSetsLoadAndOfferEveryActionOfTheTable) {
  LogCapture log(LOG_LEVEL_WARNING);
  PeripheralActionSetsManifestProcessor processor;
  ASSERT_TRUE(processor.ParseManifest(kDataDirectory + "PeripheralActionSets.json"))
      << ErrorsAndWarnings(log);
  EXPECT_EQ(ErrorsAndWarnings(log), "");

  // Gathers the actions of all sets without their prefix; a failed insert means that an action was
  // already offered, by this set or an earlier one.
  std::set<std::string> offered;
  for (const auto& set : processor.GetActionSets()) {
    SCOPED_TRACE(set->category() + " / " + set->name());
    EXPECT_GT(set->actions_size(), 0);
    // Labels are optional, but once a set has some there must be one for each action.
    if (set->action_labels_size() > 0) {
      EXPECT_EQ(set->action_labels_size(), set->actions_size());
    }
    for (const std::string& setting : set->actions()) {
      std::string action = setting;
      // StripPrefix shortens its argument in place, hence the copy; setting keeps the full name
      // for the messages.
      ASSERT_TRUE(StripPrefix(action, "Action-")) << setting;
      EXPECT_TRUE(PeripheralActionFactory::GetActionDescriptor(action).IsValid()) << setting;
      EXPECT_TRUE(offered.insert(action).second) << setting << " is offered twice";
    }
  }
  // The reverse direction: an action added to the factory fails here until a set offers it.
  for (const auto& [action, descriptor] : PeripheralActionFactory::GetAllActionDescriptors()) {
    EXPECT_EQ(offered.count(action), 1u) << action << " is in no action set";
  }
  EXPECT_GE(processor.GetCategories().size(), PeripheralActionFactory::GetActionCategories().size());
}

struct ShippedConfiguration {
  std::string path;
  std::string deviceName;  // a device of the kind the file is for
};

// Files directly in ControllerConfigurations/ are for the keyboard-and-mouse
// device, those in the platform folder for game controllers.
std::vector<ShippedConfiguration> ShippedConfigurations() {
  std::vector<ShippedConfiguration> files;
  namespace fs = std::filesystem;
  const fs::path root = kDataDirectory + "ControllerConfigurations";
  for (const auto& [folder, device] : std::vector<std::pair<fs::path, std::string>>{
           {root, kKeyMouseDevice}, {root / "Linux", kControllerDevice}}) {
    // The iterator does not descend, so the pass over the root skips Linux as a directory and its
    // files are listed just once, for the controller. A missing folder throws and fails the test.
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) files.push_back({entry.path().string(), device});
    }
  }
  // Directory order is unspecified; sorting keeps the order of the checks the same between runs.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

TEST(ShippedData, ControllerConfigurationsAreCurrentAndBindOnlyInputsOfTheirDevices) {
  std::vector<ShippedConfiguration> files = ShippedConfigurations();
  std::map<std::string, int> perDevice;
  for (const auto& file : files) ++perDevice[file.deviceName];
  // Exactly one file may lie in the root folder; a second one there fails this line.
  EXPECT_EQ(perDevice[kKeyMouseDevice], 1);
  EXPECT_GE(perDevice[kControllerDevice], 1);

  for (const ShippedConfiguration& file : files) {
    SCOPED_TRACE(file.path);
    LogCapture log(LOG_LEVEL_WARNING);
    Json::Value manifest;
    ASSERT_TRUE(GetJsonRootOfFile(file.path, manifest));
    EXPECT_EQ(manifest["ManifestType"], "Configuration");
    EXPECT_EQ(manifest["DeviceType"], "Peripheral");

    // Written in the latest scheme: reading changes nothing.
    int version = 0;
    ASSERT_TRUE(PeripheralBindingSchemeUpgrader::GetBindingsVersion(manifest, version));
    EXPECT_EQ(version, 4);
    const Json::Value original = manifest;
    // Read from a copy, since the read function may upgrade the value it is given; comparing that
    // copy with the original shows that nothing was upgraded.
    Json::Value read = manifest;
    ManifestProcessor processor;
    ASSERT_EQ(ReadControllerConfiguration(read, processor), ControllerConfigurationRead::kRead);
    EXPECT_EQ(read, original);
    const zq::cfg::ConfigurationSetting* stated =
        processor.GetData().configurationState.GetSettings().Find("BindingsVersion");
    ASSERT_NE(stated, nullptr);
    EXPECT_EQ(stated->value().integer_value(), 4);

    // New for each file, so createdActions counts this file's actions alone. The configuration
    // works on the device's settings and must not outlive it, hence this order.
    FakePeripheralDevice device;
    PeripheralActionConfiguration configuration(device);
    configuration.DefineInputNames(file.deviceName);
    const std::set<std::string>& inputs = configuration.GetDeviceInputs();
    std::set<std::string> bound;
    const Json::Value& settings = manifest["ConfigurationSettings"];
    for (const std::string& key : settings.getMemberNames()) {
      std::string action = key;
      // Other keys, such as BindingsVersion, are plain settings and not bindings.
      if (!StripPrefix(action, "Action-")) continue;
      EXPECT_TRUE(PeripheralActionFactory::GetActionDescriptor(action).IsValid()) << key;
      ASSERT_TRUE(settings[key].isArray()) << key;
      for (const Json::Value& binding : settings[key]) {
        ASSERT_TRUE(binding.isObject() && binding["Input"].isString()) << key;
        const std::string input = binding["Input"].asString();
        uint8_t modifiers = 0;
        // The name is looked up without its modifiers, but bound keeps the full text. One key with
        // and without a modifier thus counts as two bindings, while the same combination twice
        // fails.
        EXPECT_EQ(inputs.count(PeripheralKeyNames::ParseModifiers(input, modifiers)), 1u)
            << input << " of " << key << " is no input of " << file.deviceName;
        EXPECT_TRUE(bound.insert(input).second) << input << " is bound twice";
      }
    }
    EXPECT_FALSE(bound.empty());

    // The device takes every binding: right input kinds, nothing refused.
    ConfigurationState& state = device.configuration;
    // Limits and sensitivities are set before the file's settings are parsed, so that mapping
    // finds values for them.
    state.SetValue("MaxTranslation", 1.0f);
    state.SetValue("MaxRotation", 30.0f);
    state.SetValue("Global-Axis-Sensitivity", 0.5f);
    state.SetValue("KeySensitivity", 1.0f);
    for (const char* axis : {"DeltaX", "DeltaY", "ScrollWheelX", "ScrollWheelY"})
      state.SetValue(std::string("MouseSensitivity-") + axis, 1.0f);
    ASSERT_TRUE(ParseConfigurationSettings(manifest, "ConfigurationSettings", state));
    // Drops what was logged while loading, so the next check judges MapActions alone.
    log.Clear();
    configuration.MapActions();
    EXPECT_EQ(ErrorsAndWarnings(log), "");
    // One created action per binding: an action bound to two inputs counts twice on both sides.
    EXPECT_EQ(device.createdActions.load(), static_cast<int>(bound.size()));
  }
}

}  // namespace
