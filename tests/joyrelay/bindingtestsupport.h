/*
 * Builds the settings and input events that the binding tests feed to
 * PeripheralActionConfiguration, and turns the actions it returns into text they can compare.
 * Bindings are made as maps, wrapped into one list value under an "Action-" name, and take effect
 * when a test calls MapActions, so a change made later needs another rebuild to show. The
 * functions are inline because more than one test file includes this header.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configurationstate.h"
#include "fakeperipheraldevice.h"
#include "peripheralactionconfiguration.h"

// One binding as the settings hold it: {"Input": input, ...}.
inline zq::cfg::NamedMap Binding(const std::string& input, std::optional<float> sensitivity = {},
                                 std::optional<float> deadzone = {}) {
  // An optional that is not given adds no field, which differs from a field holding 0:
  // Binding("Axis-2", {}, 0.0f) stores a dead zone of 0, while Binding("Axis-2") leaves the value
  // to the reader's default.
  zq::cfg::NamedMap map;
  auto* field = map.add_fields();
  field->set_key("Input");
  field->mutable_value()->set_string_value(input);
  if (sensitivity) {
    field = map.add_fields();
    field->set_key("Sensitivity");
    field->mutable_value()->set_float_value(*sensitivity);
  }
  if (deadzone) {
    field = map.add_fields();
    field->set_key("Deadzone");
    field->mutable_value()->set_float_value(*deadzone);
  }
  return map;
}

// A binding member of any value.
inline zq::cfg::NamedMap BindingWith(const std::string& key, const zq::cfg::Variant& value) {
  zq::cfg::NamedMap map;
  auto* field = map.add_fields();
  field->set_key(key);
  field->mutable_value()->CopyFrom(value);
  return map;
}

// An empty vector still stores a list, since mutable_named_map_list selects that kind before a
// binding is added.
inline void SetBindings(ConfigurationState& state, const std::string& actionName,
                        const std::vector<zq::cfg::NamedMap>& bindings) {
  zq::cfg::Variant value;
  auto* list = value.mutable_named_map_list();
  for (const auto& binding : bindings) list->add_values()->CopyFrom(binding);
  state.SetValue("Action-" + actionName, value);
}

// The tuning settings at their defaults, so a rebuild logs nothing about them.
inline void SetTuningSettings(ConfigurationState& state) {
  state.SetValue("MaxTranslation", 1.0f);
  state.SetValue("MaxRotation", 30.0f);
  state.SetValue("Global-Axis-Sensitivity", 0.5f);
  state.SetValue("KeySensitivity", 1.0f);
  for (const char* axis : {"DeltaX", "DeltaY", "ScrollWheelX", "ScrollWheelY"})
    state.SetValue(std::string("MouseSensitivity-") + axis, 1.0f);
}

inline zq::sd::KeyModState Modifiers(bool shift, bool ctrl, bool alt = false, bool super = false) {
  zq::sd::KeyModState state;
  state.set_mod_shift(shift);
  state.set_mod_ctrl(ctrl);
  state.set_mod_alt(alt);
  state.set_mod_super(super);
  return state;
}

// "Type [args]" of a recording action, "none" for null.
inline std::string Describe(const PeripheralAction* action) {
  if (action == nullptr) return "none";
  const RecordingAction* recording = AsRecording(action);
  if (recording == nullptr) return "foreign";
  std::string text = PeripheralActionFactory::GetActionTypeName(recording->type);
  for (const auto& argument : recording->arguments) text += " " + argument;
  return text;
}

// The code is cast unchecked; tests pass ASCII capitals such as 'B'. Alt and super stay false and
// have to be set on the result.
inline zq::sd::KeyInputState KeyEvent(int code, bool shift = false, bool ctrl = false) {
  zq::sd::KeyInputState key;
  key.set_key_code(static_cast<zq::sd::KeyCode>(code));
  key.set_pressed(true);
  key.mutable_key_mod()->CopyFrom(Modifiers(shift, ctrl));
  return key;
}
