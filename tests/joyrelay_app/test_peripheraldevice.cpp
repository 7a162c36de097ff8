// The keyboard-and-mouse peripheral device inside the application: toggles,
// applying controller configurations, and the setting callbacks after the
// device installed its manifest entry.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <string>

#include "joyrelayapptest.h"
#include "logcapture.h"

namespace {

using PeripheralDeviceTest = JoyrelayAppTest;

zq::sd::KeyInput Key(zq::sd::KeyCode code, bool pressed) {
  zq::sd::KeyInput input;
  zq::sd::KeyInputState* state = input.add_state();
  state->set_key_code(code);
  state->set_pressed(pressed);
  zq::sd::KeyModState* modifiers = state->mutable_key_mod();
  modifiers->set_mod_shift(false);
  modifiers->set_mod_ctrl(false);
  modifiers->set_mod_alt(false);
  modifiers->set_mod_super(false);
  return input;
}

int CountMessages(LogCapture& log, const std::string& text) {
  int count = 0;
  for (const std::string& message : log.Messages()) count += message == text ? 1 : 0;
  return count;
}

TEST_F(PeripheralDeviceTest, AToggleFlipsItsSettingOnceWithoutARemapping) {
  LogCapture log(LOG_LEVEL_INFO);
  ASSERT_TRUE(Start({"-x"}));
  std::shared_ptr<Joyrelay> keyMouse = app->GetKeyMouseDevice().lock();
  ASSERT_TRUE(keyMouse);
  ASSERT_TRUE(WaitForTicks(keyMouse));
  ASSERT_FALSE(keyMouse->IsHeadposeAbsoluteMovement());
  log.Clear();

  // Tab toggles absolute head movement (KeyMouse.json); a held toggle key
  // flips it once.
  keyMouse->OnKeyInput(Key(zq::sd::KeyCode_Tab, true));
  keyMouse->OnKeyInput(Key(zq::sd::KeyCode_Tab, true));
  ASSERT_TRUE(WaitFor([&] { return keyMouse->IsHeadposeAbsoluteMovement(); }));
  keyMouse->OnKeyInput(Key(zq::sd::KeyCode_Tab, false));
  EXPECT_TRUE(keyMouse->GetSettingValue("HeadposeAbsoluteMovement").boolean_value());
  // Two setting changes later: one remapping each, none for the toggle.
  ASSERT_TRUE(WaitForTicks(keyMouse));
  EXPECT_EQ(CountMessages(log, "Configuration settings changed, mapping actions..."), 2) << log.Dump();
  EXPECT_TRUE(keyMouse->IsHeadposeAbsoluteMovement());

  keyMouse->OnKeyInput(Key(zq::sd::KeyCode_Tab, true));
  keyMouse->OnKeyInput(Key(zq::sd::KeyCode_Tab, false));
  EXPECT_TRUE(WaitFor([&] { return !keyMouse->IsHeadposeAbsoluteMovement(); }));
}

TEST_F(PeripheralDeviceTest, AControllerConfigurationOnlyAddsWhatTheDeviceLacks) {
  LogCapture log(LOG_LEVEL_INFO);
  ASSERT_TRUE(Start({"-x"}));
  std::shared_ptr<Joyrelay> keyMouse = app->GetKeyMouseDevice().lock();
  ASSERT_TRUE(keyMouse);
  // The default configuration of its label was applied at start.
  EXPECT_EQ(keyMouse->GetSettingValue("ActiveConfigurationPath").string_value(),
            dataDir + "ControllerConfigurations/KeyMouse.json");
  const std::string path = dir / "extra.json";
  std::ofstream(path) << R"({"ManifestType": "Configuration", "DeviceName": "X", "ConfigurationSettings": {
      "BindingsVersion": 4, "KeySensitivity": 9.0, "ExtraSetting": 3.0,
      "Action-BlinkEyeRight": [{"Input": "KeyCode-Y"}]}})";
  keyMouse->ApplyControllerConfiguration(path);
  EXPECT_EQ(keyMouse->GetSettingFloat("KeySensitivity", -1), 1.0f);  // the device's own value wins
  EXPECT_EQ(keyMouse->GetSettingFloat("ExtraSetting", -1), 3.0f);
  EXPECT_EQ(keyMouse->GetSettingValue("Action-BlinkEyeRight")
                .named_map_list()
                .values(0)
                .fields(0)
                .value()
                .string_value(),
            "KeyCode-X");
  EXPECT_EQ(keyMouse->GetSettingValue("ActiveConfigurationPath").string_value(), path);

  // Files that cannot be read change nothing.
  struct Case {
    const char* content;  // null: no file
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "Failed to load JSON object from manifest "},
      {"{", "Failed to load JSON object from manifest "},
      {R"({"ManifestType": "Configuration", "DeviceName": "X", "ConfigurationSettings": {"BindingsVersion": "4"}})",
       nullptr},
      {R"({"ManifestType": "Nothing"})", nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string bad = dir / ("bad" + std::to_string(index++) + ".json");
    SCOPED_TRACE(bad);
    if (c.content != nullptr) std::ofstream(bad) << c.content;
    log.Clear();
    keyMouse->ApplyControllerConfiguration(bad);
    EXPECT_EQ(keyMouse->GetSettingValue("ActiveConfigurationPath").string_value(), path);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.Contains(c.message + bad)) << log.Dump();
    }
  }

  keyMouse->ApplyControllerConfiguration("");
  EXPECT_EQ(keyMouse->GetSettingValue("ActiveConfigurationPath").string_value(), "");
  EXPECT_TRUE(log.Contains("Empty manifest path provided, doing nothing..."));
}

TEST_F(PeripheralDeviceTest, ActionsReadAMissingSettingFromItsPropertyDefault) {
  struct Case {
    const char* name;
    float defaultValue;
  };
  const Case cases[] = {{"HeadposeAcceleration", 0.5f}, {"TouchPressure0", 0.25f}, {"TouchPressure1", 0.75f}};
  // The device's entry defines the properties but sets none of them.
  Json::Value manifest;
  std::ifstream(dataDir + "JoyrelayManifest.json") >> manifest;
  Json::Value& entry = manifest["Manifests"][0];
  for (const Case& c : cases) {
    entry["ConfigurationSettings"].removeMember(c.name);
    entry["ConfigurationProperties"][c.name]["Type"] = "float";
    entry["ConfigurationProperties"][c.name]["Default"] = c.defaultValue;
  }
  std::ofstream(dataDir + "JoyrelayManifest.json") << manifest;
  LogCapture log(LOG_LEVEL_INFO);
  ASSERT_TRUE(Start({"-x"}));
  std::shared_ptr<Joyrelay> keyMouse = app->GetKeyMouseDevice().lock();
  ASSERT_TRUE(keyMouse);

  // W accelerates the head by one step of the default, a tenth of the top
  // speed of 0.1 per step.
  keyMouse->OnKeyInput(Key(zq::sd::KeyCode_ASCII_87, true));
  EXPECT_NEAR(keyMouse->GetHeadposeVelocity().z, -0.05f, 1e-6f);
  keyMouse->OnKeyInput(Key(zq::sd::KeyCode_ASCII_87, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyMouse->GetSettingFloat(c.name, -1), c.defaultValue);
    // The setting now exists with the default.
    EXPECT_EQ(keyMouse->GetSettingValue(c.name).float_value(), c.defaultValue);
  }
  for (const std::string& message : log.Messages()) {
    EXPECT_EQ(message.find("Expected float or integer"), std::string::npos) << message;
  }
}

TEST_F(PeripheralDeviceTest, SettingCallbacksWorkOnTheInstalledConfiguration) {
  ASSERT_TRUE(Start({"-x"}));
  std::shared_ptr<Joyrelay> keyMouse = app->GetKeyMouseDevice().lock();
  ASSERT_TRUE(keyMouse);
  ASSERT_TRUE(WaitForTicks(keyMouse));
  // The binding map's copies follow the device's own settings, and every
  // change asks for a remapping.
  keyMouse->SetSettingValue("HeadposeAcceleration", 0.5f);
  EXPECT_EQ(keyMouse->GetActionConfiguration().GetHeadposeAcceleration(), 0.5f);
  keyMouse->SetSettingValue("InputControllerAbsoluteMovement", true);
  EXPECT_TRUE(keyMouse->IsInputControllerAbsoluteMovement());
}

}  // namespace
