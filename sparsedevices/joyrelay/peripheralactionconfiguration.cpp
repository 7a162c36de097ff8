/*
 * Turns a device's "Action-" settings into tables from input to action and answers whether a
 * further binding would be accepted. Init prepares the manifest entry with input names, one
 * property per action and the callbacks that copy watched settings into atomics. MapActions later
 * empties the tables, creates an action for each binding, files it under its input after checking
 * name and kind, and then reads the tuning values. IsValidMapping looks into the same tables but
 * stores nothing. One mutex guards tables and tuning values, while the copied settings are read
 * without it.
 */
#include "peripheralactionconfiguration.h"

#include "logger.h"
#include "peripheralactionfactory.h"
#include "peripheralbindingnames.h"
#include "peripheralkeynames.h"
#include "propertyutils.h"
#include "stringutils.h"
#include "variantutils.h"

namespace names = PeripheralBindingNames;

namespace {

// Pi divided by 180: 30 degrees become about 0.5236, the initial value of maxRotation_.
constexpr float kDegreesToRadians = 0.017453292f;

// With start position 0, rfind can match only at the very beginning, so the rest of the text is
// not searched.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

size_t Length(const char* text) { return std::char_traits<char>::length(text); }

// The first member of the binding with that key, or null.
const zq::cfg::Variant* FindMember(const zq::cfg::NamedMap& binding, const char* key) {
  // The result points into the binding and is valid only while the binding lives unchanged.
  for (const auto& field : binding.fields()) {
    if (field.key() == key) return &field.value();
  }
  return nullptr;
}

float ReadBindingFloat(const zq::cfg::NamedMap& binding, const char* key, float fallback) {
  const zq::cfg::Variant* value = FindMember(binding, key);
  return value != nullptr ? GetVariantFloat(key, *value, fallback) : fallback;
}

}  // namespace

PeripheralActionConfiguration::PeripheralActionConfiguration(APeripheralDevice& device)
    : device_(&device), configurationState_(&device.GetConfigurationState()) {}

// ---- Set-up ----

bool PeripheralActionConfiguration::Init(ManifestProcessor::ManifestData& entry) {
  DefineInputNames(entry);
  DefineActionProperties(entry);
  // On the entry: the device's installation of its entry replaces the
  // callbacks of its own state with the entry's.
  RegisterSettingCallbacks(entry.configurationState);
  return true;
}

void PeripheralActionConfiguration::DefineActionProperties(const std::string& deviceName,
                                                           ConfigurationState& schema) {
  // Completes properties that the manifest already declares and adds those it lacks. Name, type
  // and visibility are overwritten in both cases.
  for (const auto& [actionName, descriptor] : PeripheralActionFactory::GetAllActionDescriptors()) {
    const std::string propertyName = names::kActionPrefix + actionName;
    zq::cfg::ConfigurationProperty* property = schema.GetProperties().Find(propertyName);
    if (property == nullptr) {
      auto created = NewRegistryObject<zq::cfg::ConfigurationProperty>();
      // The raw pointer is taken before the move, since `created` is empty afterwards and the
      // property is still to be filled in below.
      property = created.get();
      schema.GetProperties().Register(propertyName, std::move(created));
    }
    zq::cfg::CommonProperty* common = property->mutable_property();
    common->set_name(propertyName);
    common->set_type(descriptor.inputKind);
    // A default that already holds a list of bindings is kept, so bindings written in the manifest
    // survive. A default of another kind, or none, becomes an empty list.
    if (common->default_value().value_case() != zq::cfg::Variant::kNamedMapList) {
      common->mutable_default_value()->Clear();
      common->mutable_default_value()->mutable_named_map_list();
    }
    common->set_user_visible(false);
    CompleteProperty(deviceName + " property '" + propertyName + "'", schema, *common);
  }
}

void PeripheralActionConfiguration::RegisterSettingCallbacks(ConfigurationState& state) {
  // The callbacks capture this object, so it must outlive the state they are registered on and its
  // copies. They pass on only the setting's name; StoreSetting then fetches the value from
  // configurationState_, which may be a different object from `state`.
  for (const char* name : {"HeadposeAbsoluteMovement", "HeadposeAcceleration",
                           "InputControllerAbsoluteMovement", "SceneViewCameraAbsoluteMovement",
                           "DefaultSensitivity", "DefaultDeadzone", "TouchPressure0", "TouchPressure1"}) {
    state.AddSettingChangeCallback(name, ConfigurationState::NamedSettingCallback(
                                             [this](const std::string& setting) { StoreSetting(setting); }));
  }
}

// Copies one watched setting of the device's configuration. A value of
// another kind reads as false or 0; a missing setting is not created.
void PeripheralActionConfiguration::StoreSetting(const std::string& name) {
  const zq::cfg::ConfigurationSetting* setting = configurationState_->GetSettings().Find(name);
  const zq::cfg::Variant& value =
      setting != nullptr ? setting->value() : zq::cfg::Variant::default_instance();
  // Both readings are prepared before the name selects one of them. A name that the chain below
  // lacks changes nothing, so a newly watched setting needs an entry here as well as in
  // RegisterSettingCallbacks.
  const bool flag = value.value_case() == zq::cfg::Variant::kBooleanValue && value.boolean_value();
  const float number = value.value_case() == zq::cfg::Variant::kFloatValue ? value.float_value() : 0.0f;
  if (name == "HeadposeAbsoluteMovement")
    headposeAbsoluteMovement_ = flag;
  else if (name == "InputControllerAbsoluteMovement")
    inputControllerAbsoluteMovement_ = flag;
  else if (name == "SceneViewCameraAbsoluteMovement")
    sceneViewCameraAbsoluteMovement_ = flag;
  else if (name == "HeadposeAcceleration")
    headposeAcceleration_ = number;
  else if (name == "DefaultSensitivity")
    defaultSensitivity_ = number;
  else if (name == "DefaultDeadzone")
    defaultDeadzone_ = number;
  else if (name == "TouchPressure0")
    touchPressure0_ = number;
  else if (name == "TouchPressure1")
    touchPressure1_ = number;
}

// ---- Setters: the member first, then the setting, whose watchers hear of it ----

void PeripheralActionConfiguration::SetHeadposeAbsoluteMovement(bool value) {
  // As the member is written first, a watcher that asks this object during SetValue already gets
  // the new value. The same order holds in the setters that follow.
  headposeAbsoluteMovement_ = value;
  configurationState_->SetValue("HeadposeAbsoluteMovement", value);
}

void PeripheralActionConfiguration::SetInputControllerAbsoluteMovement(bool value) {
  inputControllerAbsoluteMovement_ = value;
  configurationState_->SetValue("InputControllerAbsoluteMovement", value);
}

void PeripheralActionConfiguration::SetSceneViewCameraAbsoluteMovement(bool value) {
  sceneViewCameraAbsoluteMovement_ = value;
  configurationState_->SetValue("SceneViewCameraAbsoluteMovement", value);
}

void PeripheralActionConfiguration::SetHeadposeAcceleration(float value) {
  headposeAcceleration_ = value;
  configurationState_->SetValue("HeadposeAcceleration", value);
}

void PeripheralActionConfiguration::SetDefaultDeadzone(float value) {
  defaultDeadzone_ = value;
  configurationState_->SetValue("DefaultDeadzone", value);
}

void PeripheralActionConfiguration::SetDefaultSensitivity(float value) {
  defaultSensitivity_ = value;
  configurationState_->SetValue("DefaultSensitivity", value);
}

void PeripheralActionConfiguration::SetTouchPressure0(float value) {
  touchPressure0_ = value;
  configurationState_->SetValue("TouchPressure0", value);
}

void PeripheralActionConfiguration::SetTouchPressure1(float value) {
  touchPressure1_ = value;
  configurationState_->SetValue("TouchPressure1", value);
}

// ---- Tuning values ----

float PeripheralActionConfiguration::GetMaxTranslation() const {
  // MapActions holds this mutex for its whole rebuild, so the getter waits for finished values.
  // The mutex is not recursive: code that already holds it must read the member directly, here and
  // in the getters below.
  std::lock_guard<std::mutex> lock(mutex_);
  return maxTranslation_;
}

float PeripheralActionConfiguration::GetMaxRotation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxRotation_;
}

float PeripheralActionConfiguration::GetGlobalAxisSensitivity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return globalAxisSensitivity_;
}

float PeripheralActionConfiguration::GetKeySensitivity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keySensitivity_;
}

float PeripheralActionConfiguration::GetMouseAxisSensitivity(int32_t axis) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find because operator[] would insert an entry and is not available in a const method.
  auto it = mouseAxisSensitivities_.find(axis);
  return it == mouseAxisSensitivities_.end() ? 1.0f : it->second;
}

// ---- Bindings ----

void PeripheralActionConfiguration::MapActions() {
  // Held until the tuning values are read, so a lookup sees the old tables or the new ones but not
  // the emptied ones in between. The device's CreateAction also runs under this lock and must not
  // call back into a method here that takes mutex_, or the thread would block itself.
  std::lock_guard<std::mutex> lock(mutex_);
  buttonBindings_.clear();
  axisBindings_.clear();
  keyBindings_.clear();
  mouseButtonBindings_.clear();
  mouseMoveBindings_.clear();

  for (const zq::cfg::ConfigurationSetting* setting : configurationState_->GetSettings().GetAll()) {
    // The remainder after the prefix is the action name: "Action-Foo-1" gives "Foo-1".
    if (setting == nullptr || !StartsWith(setting->name(), names::kActionPrefix)) continue;
    const std::string actionName = setting->name().substr(Length(names::kActionPrefix));
    const zq::cfg::Variant& value = setting->value();
    if (value.value_case() == zq::cfg::Variant::kNamedMapList) {
      // Every binding gets an action object of its own.
      for (const zq::cfg::NamedMap& binding : value.named_map_list().values()) {
        // The action is made before the binding is examined. If the binding is refused, the action
        // is released and the loop goes on with the next one.
        std::shared_ptr<PeripheralAction> action = CreateAction(actionName);
        // The remaining bindings share this action name and would fail in the same way, so the
        // loop ends after one log message.
        if (!action) break;
        ProcessActionBindingSetting(actionName, std::move(action), binding);
      }
    } else if (!IsVariantListEmpty(value)) {
      // Reached only by a value of another kind that IsVariantListEmpty does not accept as empty;
      // an empty list passes without a warning.
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "Expected array of object for action type for %s; ignoring",
                 LoggedText(actionName).c_str());
    }
  }
  ReadTuningSettings();
}

// Runs under the lock taken by MapActions and takes none itself.
void PeripheralActionConfiguration::ReadTuningSettings() {
  auto read = [this](const char* name, float fallback) {
    return GetVariantFloat(name, *configurationState_->GetMutableValue(name), fallback);
  };
  const float translation = read("MaxTranslation", 1.0f);
  // Zero, negative and NaN readings are ignored and the earlier value stays, not the fallback:
  // after a rebuild with 2, one with 0 still leaves 2. The rotation limit follows the same rule,
  // while the sensitivities below are stored unchecked.
  if (translation > 0) maxTranslation_ = translation;
  // The setting is in degrees and the member in radians, so 45 is stored as about 0.785.
  const float rotation = read("MaxRotation", 1.0f) * kDegreesToRadians;
  if (rotation > 0) maxRotation_ = rotation;
  globalAxisSensitivity_ = read("Global-Axis-Sensitivity", 0.5f);
  keySensitivity_ = read("KeySensitivity", 1.0f);
  mouseAxisSensitivities_[kMouseDeltaX] = read("MouseSensitivity-DeltaX", 1.0f);
  mouseAxisSensitivities_[kMouseDeltaY] = read("MouseSensitivity-DeltaY", 1.0f);
  mouseAxisSensitivities_[kMouseScrollWheelX] = read("MouseSensitivity-ScrollWheelX", 1.0f);
  mouseAxisSensitivities_[kMouseScrollWheelY] = read("MouseSensitivity-ScrollWheelY", 1.0f);
}

// Resolves the name in three steps: the action table gives a descriptor, its base action gives a
// type, and the device makes the action from type and arguments. A failure at any step gives null,
// with its own log message. Takes no lock, so MapActions can call it while holding mutex_.
std::shared_ptr<PeripheralAction> PeripheralActionConfiguration::CreateAction(const std::string& actionName) {
  const PeripheralActionDescriptor descriptor = PeripheralActionFactory::GetActionDescriptor(actionName);
  if (!descriptor.IsValid()) {
    LOG_ALWAYS(true, LOG_LEVEL_INFO, "Unrecognized action '%s'; ignoring", LoggedText(actionName).c_str());
    return nullptr;
  }
  const PeripheralActionType type = PeripheralActionFactory::GetActionType(descriptor.baseAction);
  if (type == kActionNone) {
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "Unrecognized action name '%s'; ignoring",
               LoggedText(descriptor.baseAction).c_str());
    return nullptr;
  }
  std::shared_ptr<PeripheralAction> action = device_->CreateAction(type, descriptor.arguments);
  if (!action) {
    LOG_VERBOSE("No sparse device supports action of type %s", LoggedText(descriptor.baseAction).c_str());
    return nullptr;
  }
  return action;
}

// Checks the input name first, then fills one record, and lets the name's prefix choose the table.
// The method owns the action it is given, so each refusal also releases it.
bool PeripheralActionConfiguration::ProcessActionBindingSetting(const std::string& actionName,
                                                                std::shared_ptr<PeripheralAction> action,
                                                                const zq::cfg::NamedMap& binding) {
  const zq::cfg::Variant* inputValue = FindMember(binding, names::kInput);
  // A missing member and one that is not a string both read as empty, so one check covers them.
  const std::string input =
      inputValue != nullptr && inputValue->value_case() == zq::cfg::Variant::kStringValue
          ? inputValue->string_value()
          : std::string();
  if (input.empty()) {
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "No 'Input' string set for action %s",
               LoggedText(actionName).c_str());
    return false;
  }

  uint8_t modifiers = 0;
  // From here on the name is used without its modifiers, which is the form kept in the input name
  // sets.
  const std::string name = PeripheralKeyNames::ParseModifiers(input, modifiers);
  // The two sets separate a name that no peripheral device knows from one that is merely foreign
  // to this device. Both are refused, with different warnings.
  if (deviceInputs_.count(name) == 0) {
    if (knownInputs_.count(name) == 0)
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "Unrecognized Input '%s' for action %s; ignoring",
                 LoggedText(name).c_str(), LoggedText(actionName).c_str());
    else
      LOG_ALWAYS(true, LOG_LEVEL_WARNING,
                 "The Input '%s' does not apply to this device in action %s; ignoring",
                 LoggedText(name).c_str(), LoggedText(actionName).c_str());
    return false;
  }

  // The controller number is the one digit after the action name's last '-'.
  int32_t controllerId = 0;
  // "Foo-3" gives controller 3, and "Foo" without a dash gives 0. "Foo-x" logs a warning and keeps
  // 0, but the binding is still made.
  const size_t dash = actionName.rfind('-');
  if (dash != std::string::npos) {
    // The zero character stands in when the dash ends the name, so the digit test fails without
    // reading past the text.
    const char digit = dash + 1 < actionName.size() ? actionName[dash + 1] : '\0';
    if (digit >= '0' && digit <= '9') {
      controllerId = digit - '0';
    } else {
      LOG_WARNING("Was unable to get controller ID from action %s", LoggedText(actionName).c_str());
    }
  }

  // The kind must be read before the action is moved into the record below, which leaves `action`
  // null.
  const bool isButton = action->inputKind == PeripheralAction::kButtonInput;
  const bool isAxis = action->inputKind == PeripheralAction::kAxisInput;
  // Each format passed in needs exactly two %s, the input name first and the action name second.
  auto refuse = [&](const char* format) {
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, format, LoggedText(name).c_str(), LoggedText(actionName).c_str());
    return false;
  };

  ActionBinding entry;
  entry.action = std::move(action);
  entry.sensitivity = ReadBindingFloat(binding, names::kSensitivity, 1.0f);
  entry.controllerId = controllerId;

  if (StartsWith(name, names::kButtonPrefix)) {
    if (!isButton) return refuse("buttons (%s) cannot be mapped to action %s");
    // A button holds one binding, so a later one for the same index replaces the earlier.
    // Modifiers are not stored for buttons or axes.
    buttonBindings_[ParseButtonIndex(name)] = std::move(entry);
    return true;
  }
  if (StartsWith(name, names::kAxisPrefix)) {
    if (!isAxis) return refuse("axes (%s) cannot be mapped to action %s");
    // A controller axis without a dead zone of its own gets 0.2, whereas mouse movement below gets
    // 0 so that small motions are not swallowed.
    entry.deadzone = ReadBindingFloat(binding, names::kDeadzone, 0.2f);
    axisBindings_[ParseAxisIndex(name)] = std::move(entry);
    return true;
  }
  if (StartsWith(name, names::kKeyCodePrefix)) {
    if (!isButton) return refuse("buttons (%s) cannot be mapped to action %s");
    const int32_t keyCode =
        PeripheralKeyNames::KeyCodeFromString(actionName, name.substr(Length(names::kKeyCodePrefix)));
    // Code 0 stands for no key. This is the one refusal that logs nothing at this point.
    if (keyCode == 0) return false;
    entry.modifiers = modifiers;
    // Keys and mouse inputs keep a list per input, so the same key can drive different actions
    // under different modifiers. An entry is added without a search for an equal one.
    keyBindings_[keyCode].push_back(std::move(entry));
    return true;
  }
  if (StartsWith(name, names::kMouseButtonPrefix)) {
    if (!isButton) return refuse("buttons (%s) cannot be mapped to action %s");
    const int32_t number = ParseNumberAfter(name, Length(names::kMouseButtonPrefix));
    // Names count mouse buttons from 1 and the table from 0: number 1 is stored under 0 and number
    // 8 under 7.
    if (number < 1 || number > 8) return refuse("unsupported button %s for action %s");
    entry.modifiers = modifiers;
    mouseButtonBindings_[number - 1].push_back(std::move(entry));
    return true;
  }
  if (StartsWith(name, names::kMouseMovePrefix)) {
    if (!isAxis) return refuse("mouse movement (%s) cannot be mapped to action %s");
    const int32_t axis = MouseMoveAxisFromString(name.substr(Length(names::kMouseMovePrefix)));
    if (axis == 0) return refuse("unhandled axis %s for action %s");
    entry.deadzone = ReadBindingFloat(binding, names::kDeadzone, 0.0f);
    entry.modifiers = modifiers;
    mouseMoveBindings_[axis].push_back(std::move(entry));
    return true;
  }
  // Reached by a name that belongs to this device but starts with none of the prefixes handled
  // above.
  return refuse("Unhandled input %s for action %s");
}

// Looks for exactly the given modifiers and does not fall back to a binding without any. With only
// the plain key bound, the same key with a modifier still counts as free. The caller must hold
// mutex_.
bool PeripheralActionConfiguration::HasModifiedBinding(const std::map<int32_t, BindingList>& bindings,
                                                       int32_t key, uint8_t modifiers) {
  auto it = bindings.find(key);
  if (it == bindings.end()) return false;
  for (const ActionBinding& binding : it->second) {
    if (binding.modifiers == modifiers) return true;
  }
  return false;
}

// Checks in a fixed order, and the first failure decides the result: action name, creation of the
// action, kind of input, input name, and last whether the input is taken. The answer describes the
// tables at the time of the call; the lock is released on return, so a rebuild may change them
// afterwards.
PeripheralActionConfiguration::MappingResult PeripheralActionConfiguration::IsValidMapping(
    const std::string& actionName, const std::string& input) {
  const PeripheralActionDescriptor descriptor = PeripheralActionFactory::GetActionDescriptor(actionName);
  if (!descriptor.IsValid()) {
    LOG_WARNING("Action %s not a valid frontend action", LoggedText(actionName).c_str());
    return zq::sd::IsValidPeripheralActionMapping_Result_InvalidAction;
  }
  int32_t kind = PeripheralAction::kNoInput;
  {
    // A trial action tells the input kind; it is dropped here.
    std::shared_ptr<PeripheralAction> trial = device_->CreateAction(
        PeripheralActionFactory::GetActionType(descriptor.baseAction), descriptor.arguments);
    if (!trial) {
      LOG_WARNING("Action %s was not created", LoggedText(actionName).c_str());
      return zq::sd::IsValidPeripheralActionMapping_Result_ActionNotCreated;
    }
    // Only the kind is copied out. The trial action ends with this block, before any branch below
    // takes mutex_.
    kind = trial->inputKind;
  }
  const bool isButton = kind == PeripheralAction::kButtonInput;
  const bool isAxis = kind == PeripheralAction::kAxisInput;
  const auto kValid = zq::sd::IsValidPeripheralActionMapping_Result_Valid;
  const auto kMismatch = zq::sd::IsValidPeripheralActionMapping_Result_InputTypeMismatch;
  const auto kTaken = zq::sd::IsValidPeripheralActionMapping_Result_InputAlreadyMapped;
  const auto kUnrecognized = zq::sd::IsValidPeripheralActionMapping_Result_UnrecognizedInput;

  if (StartsWith(input, names::kButtonPrefix)) {
    if (!isButton) return kMismatch;
    const int32_t index = ParseButtonIndex(input);
    // Valid button indexes are 0 to 31. A negative index, which is how the parser reports an
    // unreadable number, is refused by the same test.
    if (index < 0 || index > 31) return kUnrecognized;
    std::lock_guard<std::mutex> lock(mutex_);
    // Any existing binding makes the button taken, since the table has room for one per index.
    if (buttonBindings_.count(index) == 0) return kValid;
    LOG_INFO("Tried to map button %s which is already mapped", LoggedText(input).c_str());
    return kTaken;
  }
  if (StartsWith(input, names::kAxisPrefix)) {
    if (!isAxis) return kMismatch;
    const int32_t index = ParseAxisIndex(input);
    // Axes run from 0 to 7, and -1 from the parser falls outside as well.
    if (index < 0 || index > 7) return kUnrecognized;
    std::lock_guard<std::mutex> lock(mutex_);
    if (axisBindings_.count(index) == 0) return kValid;
    LOG_INFO("Tried to map axis %s which is already mapped", LoggedText(input).c_str());
    return kTaken;
  }
  uint8_t modifiers = 0;
  // Searches the whole text rather than its start, because modifiers may stand before the prefix.
  // They are split off only after the kind has been checked.
  if (input.find(names::kKeyCodePrefix) != std::string::npos) {
    if (!isButton) return kMismatch;
    const std::string name = PeripheralKeyNames::ParseModifiers(input, modifiers);
    const size_t skip = Length(names::kKeyCodePrefix);
    // substr throws when its start lies beyond the end of the text, so a name no longer than the
    // prefix is turned into an empty key name instead.
    const int32_t keyCode =
        PeripheralKeyNames::KeyCodeFromString(input, name.size() > skip ? name.substr(skip) : std::string());
    if (keyCode == 0) return kUnrecognized;
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken means the same key with the same modifiers; another combination on that key is still
    // valid.
    if (!HasModifiedBinding(keyBindings_, keyCode, modifiers)) return kValid;
    LOG_INFO("Tried to map key %s which is already mapped", LoggedText(input).c_str());
    return kTaken;
  }
  if (input.find(names::kMouseButtonPrefix) != std::string::npos) {
    if (!isButton) return kMismatch;
    const std::string name = PeripheralKeyNames::ParseModifiers(input, modifiers);
    const int32_t number = ParseNumberAfter(name, Length(names::kMouseButtonPrefix));
    if (number < 1 || number > 8) return kUnrecognized;
    std::lock_guard<std::mutex> lock(mutex_);
    // The table is keyed from 0, so the number from the name is lowered by one, just as when the
    // binding is stored.
    if (!HasModifiedBinding(mouseButtonBindings_, number - 1, modifiers)) return kValid;
    LOG_INFO("Tried to map mouse button %s which is already mapped", LoggedText(input).c_str());
    return kTaken;
  }
  if (StartsWith(input, names::kMouseMovePrefix)) {
    if (!isAxis) return kMismatch;
    const std::string name = PeripheralKeyNames::ParseModifiers(input, modifiers);
    const size_t skip = Length(names::kMouseMovePrefix);
    // A name with nothing after the prefix yields an empty axis name, again to keep substr within
    // the text. Axis 0 means none and is reported as unrecognized.
    const int32_t axis = MouseMoveAxisFromString(name.size() > skip ? name.substr(skip) : std::string());
    if (axis == 0) return kUnrecognized;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!HasModifiedBinding(mouseMoveBindings_, axis, modifiers)) return kValid;
    LOG_INFO("Tried to map mouse move axis %s which is already mapped", LoggedText(input).c_str());
    return kTaken;
  }
  LOG_WARNING("Unrecognized input for mapping check: %s", LoggedText(input).c_str());
  return kUnrecognized;
}
