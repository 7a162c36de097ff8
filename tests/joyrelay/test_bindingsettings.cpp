/*
 * Checks the two routes by which PeripheralActionConfiguration takes values from a
 * ConfigurationState. Tuning settings are read during MapActions, so a change shows after the next
 * rebuild; the copied settings arrive through change callbacks and show at once. Other tests cover
 * the "Action-" properties declared for the known actions, and Init, which prepares a manifest
 * entry. Callbacks are registered on an entry before the device takes its copy, and they work on
 * that copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bindingtestsupport.h"
#include "logcapture.h"
#include "peripheralactionfactory.h"

namespace {

using Config = PeripheralActionConfiguration;

TEST(BindingTuning, DefaultsAndLimits) {
  FakePeripheralDevice device;
  Config config(device);
  // Before the first rebuild: 30 degrees, and the other initial values.
  EXPECT_FLOAT_EQ(config.GetMaxRotation(), 0.52359879f);
  EXPECT_FLOAT_EQ(config.GetMaxTranslation(), 1.0f);
  EXPECT_FLOAT_EQ(config.GetGlobalAxisSensitivity(), 0.5f);

  // Missing settings read as their defaults, with a warning each; a missing
  // "MaxRotation" is one degree.
  {
    LogCapture log;
    config.MapActions();
    EXPECT_TRUE(log.Contains("Expected float or integer for 'MaxRotation', got type 0")) << log.Dump();
  }
  // The missing setting reads as 1 and is converted from degrees: pi / 180 = 0.017453292. As 1 is
  // a valid limit, it replaces the initial 30 degrees.
  EXPECT_FLOAT_EQ(config.GetMaxRotation(), 0.017453292f);
  EXPECT_FLOAT_EQ(config.GetMaxTranslation(), 1.0f);
  EXPECT_FLOAT_EQ(config.GetGlobalAxisSensitivity(), 0.5f);
  EXPECT_FLOAT_EQ(config.GetKeySensitivity(), 1.0f);
  // Mouse axes are numbered from 1; ScrollWheelY, changed below, is axis 4.
  for (int axis = 1; axis <= 4; ++axis) EXPECT_FLOAT_EQ(config.GetMouseAxisSensitivity(axis), 1.0f);

  ConfigurationState& s = device.configuration;
  // An integer is accepted for a tuning setting and converted, so 3 reads as 3.0.
  s.SetValue("MaxTranslation", 3);
  s.SetValue("MaxRotation", 45.0f);
  s.SetValue("Global-Axis-Sensitivity", 2.0f);
  s.SetValue("KeySensitivity", 0.25f);
  s.SetValue("MouseSensitivity-ScrollWheelY", 5.0f);
  config.MapActions();
  EXPECT_FLOAT_EQ(config.GetMaxTranslation(), 3.0f);
  // 45 * pi / 180 = 0.78539819.
  EXPECT_FLOAT_EQ(config.GetMaxRotation(), 0.78539819f);
  EXPECT_FLOAT_EQ(config.GetGlobalAxisSensitivity(), 2.0f);
  EXPECT_FLOAT_EQ(config.GetKeySensitivity(), 0.25f);
  EXPECT_FLOAT_EQ(config.GetMouseAxisSensitivity(4), 5.0f);

  // Limits of 0 or below keep the previous value; other kinds read as the
  // default.
  s.SetValue("MaxTranslation", 0.0f);
  s.SetValue("MaxRotation", -10);
  s.SetValue("KeySensitivity", "high");
  config.MapActions();
  // Still the 3.0 and the 45 degrees of the previous rebuild. KeySensitivity behaves differently:
  // its string does not preserve the earlier 0.25 but gives the default 1.0.
  EXPECT_FLOAT_EQ(config.GetMaxTranslation(), 3.0f);
  EXPECT_FLOAT_EQ(config.GetMaxRotation(), 0.78539819f);
  EXPECT_FLOAT_EQ(config.GetKeySensitivity(), 1.0f);
}

TEST(BindingSettings, CopiedSettingsFollowTheDeviceConfiguration) {
  FakePeripheralDevice device;
  Config config(device);
  // The callbacks are registered on the entry the device installs later.
  ConfigurationState entry;
  config.RegisterSettingCallbacks(entry);
  // Has to follow the registration, because the copy carries the callbacks along; it is through
  // them that the writes below reach config.
  device.configuration = entry;
  // Registration reads nothing into existence.
  EXPECT_EQ(device.configuration.GetSettings().Find("HeadposeAbsoluteMovement"), nullptr);

  // From here on the device's copy is written, not entry, and MapActions is not called: the
  // getters see the new values through the callbacks alone.
  ConfigurationState& s = device.configuration;
  s.SetValue("HeadposeAbsoluteMovement", true);
  s.SetValue("InputControllerAbsoluteMovement", true);
  s.SetValue("SceneViewCameraAbsoluteMovement", true);
  s.SetValue("HeadposeAcceleration", 0.15f);
  s.SetValue("DefaultSensitivity", 2.0f);
  s.SetValue("DefaultDeadzone", 0.1f);
  s.SetValue("TouchPressure0", 0.3f);
  s.SetValue("TouchPressure1", 0.4f);
  EXPECT_TRUE(config.GetHeadposeAbsoluteMovement());
  EXPECT_TRUE(config.GetInputControllerAbsoluteMovement());
  EXPECT_TRUE(config.GetSceneViewCameraAbsoluteMovement());
  EXPECT_FLOAT_EQ(config.GetHeadposeAcceleration(), 0.15f);
  EXPECT_FLOAT_EQ(config.GetDefaultSensitivity(), 2.0f);
  EXPECT_FLOAT_EQ(config.GetDefaultDeadzone(), 0.1f);
  EXPECT_FLOAT_EQ(config.GetTouchPressure0(), 0.3f);
  EXPECT_FLOAT_EQ(config.GetTouchPressure1(), 0.4f);

  // Values of another kind read as false or 0 (an integer too).
  s.SetValue("HeadposeAbsoluteMovement", "true");
  // Stricter than the tuning settings, where an integer counts: this 2 reads as 0.
  s.SetValue("HeadposeAcceleration", 2);
  EXPECT_FALSE(config.GetHeadposeAbsoluteMovement());
  EXPECT_FLOAT_EQ(config.GetHeadposeAcceleration(), 0.0f);
  // Removing a setting counts as a change too, so the copied 0.3 gives way to 0.
  s.ClearValue("TouchPressure0");
  EXPECT_FLOAT_EQ(config.GetTouchPressure0(), 0.0f);

  // The setters write the setting, whose other watchers hear of it.
  std::vector<std::string> heard;
  // Added after the writes above, so the names collected are those of the two setter calls, one
  // for each call and in their order.
  s.AddChangeCallback([&heard](const std::string& name) { heard.push_back(name); });
  config.SetInputControllerAbsoluteMovement(false);
  config.SetTouchPressure1(0.9f);
  EXPECT_FALSE(config.GetInputControllerAbsoluteMovement());
  // Both sides are checked, the getter's copy and the setting itself, since the setter has to keep
  // them in step.
  EXPECT_FALSE(s.GetValue("InputControllerAbsoluteMovement").boolean_value());
  EXPECT_FLOAT_EQ(config.GetTouchPressure1(), 0.9f);
  EXPECT_FLOAT_EQ(s.GetValue("TouchPressure1").float_value(), 0.9f);
  EXPECT_EQ(heard, (std::vector<std::string>{"InputControllerAbsoluteMovement", "TouchPressure1"}));
}

TEST(BindingSettings, ActionPropertiesDeclareEveryTableEntry) {
  FakePeripheralDevice device;
  Config config(device);
  ConfigurationState schema;
  // An existing binding-list default is kept; any other default is replaced.
  zq::cfg::Variant kept;
  kept.mutable_named_map_list()->add_values()->CopyFrom(Binding("KeyCode-W"));
  auto existing = NewRegistryObject<zq::cfg::ConfigurationProperty>();
  existing->mutable_property()->mutable_default_value()->CopyFrom(kept);
  // The opposite of what the loop below expects: the flag is reset even on a property whose
  // default is kept.
  existing->mutable_property()->set_user_visible(true);
  schema.GetProperties().Register("Action-MoveHeadposeNegZ", existing);
  auto replaced = NewRegistryObject<zq::cfg::ConfigurationProperty>();
  // A string is no binding list, so this default must give way to an empty one.
  replaced->mutable_property()->mutable_default_value()->set_string_value("KeyCode-S");
  schema.GetProperties().Register("Action-MoveHeadposePosZ", replaced);

  LogCapture log(LOG_LEVEL_WARNING);
  config.DefineActionProperties("PeripheralTestDevice", schema);
  EXPECT_TRUE(log.Records().empty()) << log.Dump();

  auto all = PeripheralActionFactory::GetAllActionDescriptors();
  // Equal sizes show that the two properties registered beforehand take the place of new ones and
  // are not counted beside them.
  EXPECT_EQ(schema.GetProperties().GetAll().size(), all.size());
  for (const auto& [name, descriptor] : all) {
    const zq::cfg::ConfigurationProperty* property = schema.GetProperties().Find("Action-" + name);
    ASSERT_NE(property, nullptr) << name;
    const zq::cfg::CommonProperty& common = property->property();
    EXPECT_EQ(common.name(), "Action-" + name);
    EXPECT_EQ(common.type(), descriptor.inputKind) << name;
    EXPECT_FALSE(common.user_visible()) << name;
    ASSERT_EQ(common.default_value().value_case(), zq::cfg::Variant::kNamedMapList) << name;
    // The one binding is the KeyCode-W kept from above.
    EXPECT_EQ(common.default_value().named_map_list().values_size(), name == "MoveHeadposeNegZ" ? 1 : 0)
        << name;
  }
  // The very same object is still registered, so the existing property was updated in place.
  EXPECT_EQ(schema.GetProperties().Find("Action-MoveHeadposeNegZ"), existing.get());

  // A setting made from the property starts as an empty binding list, which
  // a rebuild passes over silently.
  device.configuration = schema;
  SetTuningSettings(device.configuration);
  config.DefineInputNames("PeripheralTestDevice");
  // Makes the setting from the property's default, without a value given by the test.
  device.configuration.EnsureValue("Action-BlinkEyeLeft");
  LogCapture quiet;
  config.MapActions();
  EXPECT_TRUE(quiet.Messages().empty()) << quiet.Dump();
}

// The device runs Init on its manifest entry, then installs a copy of the
// entry as its own configuration.
TEST(BindingSettings, InitPreparesTheEntryTheDeviceInstalls) {
  FakePeripheralDevice device;
  Config config(device);
  ManifestProcessor::ManifestData entry;
  entry.deviceName = "PeripheralKeyMouseSparseDevice";
  SetTuningSettings(entry.configurationState);
  // Needs its modifier to be found, which the lookup at the end of the test relies on.
  SetBindings(entry.configurationState, "BlinkEyeRight", {Binding("Alt-KeyCode-E")});
  // An axis does not apply to the key/mouse device, and this shows in the log only when MapActions
  // reads the binding.
  SetBindings(entry.configurationState, "MoveHeadposeX", {Binding("Axis-0")});
  EXPECT_TRUE(config.Init(entry));

  EXPECT_EQ(config.GetDeviceInputs().size(), 132u);
  const zq::cfg::ConfigurationProperty* property =
      entry.configurationState.GetProperties().Find("Action-BlinkEyeLeft");
  ASSERT_NE(property, nullptr);
  EXPECT_EQ(property->property().type(), "keyOrButton");

  // Until this copy the device's own configuration has none of the bindings and tuning settings,
  // which were written to entry.
  device.configuration = entry.configurationState;
  device.configuration.SetValue("HeadposeAbsoluteMovement", true);
  EXPECT_TRUE(config.GetHeadposeAbsoluteMovement());

  LogCapture log;
  config.MapActions();
  // A single message also proves that the tuning settings came along with the copy, as missing
  // ones would add warnings.
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "The Input 'Axis-0' does not apply to this device in action MoveHeadposeX; ignoring"});
  zq::sd::KeyInputState key = KeyEvent('E');
  // KeyEvent has no parameter for Alt. Without this line the event would carry no modifier and
  // find nothing, because plain E is not bound.
  key.mutable_key_mod()->set_mod_alt(true);
  PeripheralButtonParams params;
  EXPECT_EQ(Describe(config.FindKeyAction(key, params).get()), "BlinkEye Right");
}

}  // namespace
