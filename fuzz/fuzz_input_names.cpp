// Input names as bindings, input scanning and the mapping check give them:
// modifier prefixes, key-code names, button, axis and mouse names. The input
// is "<action>\n<input>"; the input is checked for the action and bound to
// it, and the binding map built and looked up.

#include "fakeperipheraldevice.h"
#include "fuzzsupport.h"
#include "inputsparsedevice.h"
#include "peripheralactionconfiguration.h"
#include "peripheralkeynames.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Config = PeripheralActionConfiguration;
  const std::string text = fuzz::Text(data, size);
  const size_t newline = text.find('\n');
  const std::string action =
      newline == std::string::npos ? std::string("HandGestureFistLeft") : text.substr(0, newline);
  const std::string input = newline == std::string::npos ? text : text.substr(newline + 1);

  uint8_t modifiers = 0;
  const std::string bare = PeripheralKeyNames::ParseModifiers(input, modifiers);
  PeripheralKeyNames::KeyCodeFromString("fuzz", bare);
  if (bare.size() > 8) PeripheralKeyNames::KeyCodeFromString("fuzz", bare.substr(8));  // after "KeyCode-"
  Config::MouseMoveAxisFromString(bare);
  Config::ParseButtonIndex(bare);
  Config::ParseAxisIndex(bare);
  for (size_t offset : {size_t{0}, size_t{7}, size_t{12}, bare.size(), bare.size() + 1})
    Config::ParseNumberAfter(bare, offset);
  InputSparseDevice::ControllerIdFromName(input);

  // The mapping check and a binding of the input, on a device that accepts
  // every input name.
  FakePeripheralDevice device;
  Config config(device);
  config.DefineInputNames("PeripheralTestDevice");
  config.IsValidMapping(action, input);

  zq::cfg::Variant bindings;
  zq::cfg::NamedMap* binding = bindings.mutable_named_map_list()->add_values();
  zq::cfg::NamedMapFieldEntry* field = binding->add_fields();
  field->set_key("Input");
  field->mutable_value()->set_string_value(input);
  device.configuration.SetValue("Action-" + action, bindings);
  config.MapActions();
  config.IsValidMapping(action, input);

  PeripheralAxisParams axis;
  PeripheralButtonParams button;
  zq::sd::KeyInputState key;
  const int32_t code = PeripheralKeyNames::KeyCodeFromString("fuzz", bare.size() > 8 ? bare.substr(8) : bare);
  if (zq::sd::KeyCode_IsValid(code)) key.set_key_code(static_cast<zq::sd::KeyCode>(code));
  key.set_pressed(true);
  key.mutable_key_mod()->set_mod_shift(modifiers & PeripheralKeyNames::kModifierShift);
  key.mutable_key_mod()->set_mod_ctrl(modifiers & PeripheralKeyNames::kModifierCtrl);
  config.FindKeyAction(key, button);
  config.FindButtonAction(Config::ParseButtonIndex(bare), true, button);
  config.FindAxisAction(Config::ParseAxisIndex(bare), 0.5f, 0.16f, 0.0f, axis);
  config.FindMouseMoveAction(
      key.key_mod(), Config::MouseMoveAxisFromString(bare.size() > 10 ? bare.substr(10) : bare), 1.0f, axis);
  zq::sd::MouseButtonState mouse;
  const int32_t mouseButton = Config::ParseNumberAfter(bare, 12);
  if (zq::sd::MouseButton_IsValid(mouseButton))
    mouse.set_button(static_cast<zq::sd::MouseButton>(mouseButton));
  mouse.set_pressed(true);
  config.FindMouseButtonAction(mouse, button);
  return 0;
}
