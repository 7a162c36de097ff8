/*
 * Keeps a device's configuration: the definition store answers which types exist and what a
 * property starts with, and the state built on it holds the current values and reports changes. A
 * setting comes into being on first access, filled with its property's default. Writes clamp
 * numbers where the property's type has limits, then pass through one store step that replaces the
 * value and runs the callbacks on the caller's stack. Callbacks can therefore re-enter the state,
 * which is why callback lists are copied before they are run.
 */
#include "configurationstate.h"

#include <cmath>
#include <limits>

#include "logger.h"
#include "stringutils.h"

namespace {

// Selects the float list of the variant and appends to it. A variant that already holds a float
// list would keep its old entries in front, so out has to start without one.
void SetFloatList(zq::cfg::Variant& out, std::initializer_list<float> values) {
  auto* list = out.mutable_float_list();
  for (float v : values) list->add_values(v);
}

// The numeric value of a limit, whichever numeric kind it holds.
bool ReadNumericLimit(const zq::cfg::Variant& limit, double& out) {
  switch (limit.value_case()) {
    case zq::cfg::Variant::kIntegerValue:
      out = static_cast<double>(limit.integer_value());
      return true;
    case zq::cfg::Variant::kFloatValue:
      out = limit.float_value();
      // A NaN limit counts as no limit. The false result makes the callers skip the bound instead
      // of comparing with a value that is neither above nor below anything.
      return !std::isnan(out);
    default:
      return false;
  }
}

// A float bound as the nearest integer inside it, saturated to the 64-bit range.
int64_t IntegerInsideBound(double bound, bool lower) {
  // Rounds towards the allowed side: a lower bound of 2.5 becomes 3 and an upper bound of 2.5
  // becomes 2. Rounding to the nearest or truncating could give an integer outside the limit.
  double rounded = lower ? std::ceil(bound) : std::floor(bound);
  // As a double this literal is 2^63, one more than the largest int64_t, so equality has to
  // saturate too. Both range checks come before the cast because converting an out-of-range double
  // to an integer is undefined behaviour.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(rounded);
}

}  // namespace

// ---- PropertyDefinitionStore ----

PropertyDefinitionStore::PropertyDefinitionStore() {
  // The last three names, keyOrButton, analogInput and any, are valid types without a zero value:
  // MakeBuiltInDefault has no branch for them and returns false.
  for (const char* name : {"integer", "float", "string", "boolean", "integerList", "floatList", "stringList",
                           "booleanList", "namedMap", "namedMapList", "point2", "point3", "vec3", "vec4", "quat",
                           "rgb", "rgba", "keyOrButton", "analogInput", "any"}) {
    builtInTypes_.insert(name);
  }
}

bool PropertyDefinitionStore::IsTypeDefined(const std::string& name) const {
  return IsBuiltInType(name) || enumerations_.Find(name) != nullptr || simpleTypes_.Find(name) != nullptr ||
         arrayTypes_.Find(name) != nullptr;
}

// An unknown name comes back unchanged, so a result from here does not prove that the type exists;
// IsTypeDefined answers that.
std::string PropertyDefinitionStore::ResolveBaseType(const std::string& name) const {
  const zq::cfg::SimpleType* simpleType = simpleTypes_.Find(name);
  return simpleType != nullptr ? simpleType->base_type() : name;
}

bool PropertyDefinitionStore::GetPropertyDefault(const zq::cfg::CommonProperty& definition,
                                                 zq::cfg::Variant& out) const {
  // The first source that has a value wins. For a property of a simple type based on float, its
  // own default of 3 beats the type's default of 2, and without either the result is 0.
  if (definition.has_default_value()) {
    out.CopyFrom(definition.default_value());
    return true;
  }
  std::string type = definition.type();
  if (const zq::cfg::SimpleType* simpleType = simpleTypes_.Find(type)) {
    if (simpleType->has_default_value()) {
      out.CopyFrom(simpleType->default_value());
      return true;
    }
    // The base type may name an enumeration, so the search goes on below with the replaced name.
    // It is not looked up among the simple types again: a base that is itself a simple type ends
    // in MakeBuiltInDefault, which does not know it.
    type = simpleType->base_type();
  }
  if (const zq::cfg::Enumeration* enumeration = enumerations_.Find(type)) {
    if (!enumeration->default_value().empty()) {
      out.set_string_value(enumeration->default_value());
      return true;
    }
    // Without a declared default the first enumerant serves, so the order of enumerants matters.
    // An enumeration without enumerants has no default at all, and out stays untouched.
    if (enumeration->enumerants_size() > 0) {
      out.set_string_value(enumeration->enumerants(0).name());
      return true;
    }
    return false;
  }
  return MakeBuiltInDefault(type, out);
}

bool PropertyDefinitionStore::MakeBuiltInDefault(const std::string& type, zq::cfg::Variant& out) {
  if (type == "boolean") {
    out.set_boolean_value(false);
  } else if (type == "integer") {
    out.set_integer_value(0);
  } else if (type == "float") {
    out.set_float_value(0.0f);
  } else if (type == "string") {
    out.set_string_value("");
  } else if (type == "booleanList") {
    // Asking for the mutable list is enough to select that kind in the variant, so the value is an
    // empty list and not an unset value.
    out.mutable_boolean_list();
  } else if (type == "integerList") {
    out.mutable_integer_list();
  } else if (type == "floatList") {
    out.mutable_float_list();
  } else if (type == "stringList") {
    out.mutable_string_list();
  } else if (type == "namedMap") {
    out.mutable_named_map();
  } else if (type == "namedMapList") {
    out.mutable_named_map_list();
  } else if (type == "point2") {
    SetFloatList(out, {0, 0});
  } else if (type == "point3" || type == "vec3" || type == "rgb") {
    SetFloatList(out, {0, 0, 0});
  } else if (type == "vec4") {
    SetFloatList(out, {0, 0, 0, 0});
  } else if (type == "quat") {
    // The real part comes first, so this is the identity rotation, in the order in which the
    // quaternion conversion reads a list of four.
    SetFloatList(out, {1, 0, 0, 0});
  } else if (type == "rgba") {
    // Opaque black: alpha starts at 1 while the colour parts start at 0.
    SetFloatList(out, {0, 0, 0, 1});
  } else {
    return false;
  }
  return true;
}

void PropertyDefinitionStore::ExportDefinitions(zq::cfg::CommonPropertyInfo& info) const {
  // Clearing first keeps repeated exports into the same message from piling up duplicates. Other
  // fields of info are left alone.
  info.clear_categories();
  info.clear_constants();
  info.clear_simple_types();
  info.clear_enumerations();
  info.clear_array_types();
  for (const auto* c : categories_.GetAll())
    if (c != nullptr) info.add_categories()->CopyFrom(*c);
  for (const auto* c : constants_.GetAll())
    if (c != nullptr) info.add_constants()->CopyFrom(*c);
  for (const auto* s : simpleTypes_.GetAll())
    if (s != nullptr) info.add_simple_types()->CopyFrom(*s);
  for (const auto* e : enumerations_.GetAll())
    if (e != nullptr) info.add_enumerations()->CopyFrom(*e);
  for (const auto* a : arrayTypes_.GetAll())
    if (a != nullptr) info.add_array_types()->CopyFrom(*a);
}

// ---- ConfigurationState ----

zq::cfg::ConfigurationSetting* ConfigurationState::EnsureValue(const std::string& name) {
  if (zq::cfg::ConfigurationSetting* existing = settings_.Find(name)) return existing;

  std::shared_ptr<zq::cfg::ConfigurationSetting> created = NewRegistryObject<zq::cfg::ConfigurationSetting>();
  // Taken before the shared pointer is moved into the registry, since created is empty afterwards.
  // From then on the registry keeps the object alive.
  zq::cfg::ConfigurationSetting* setting = created.get();
  setting->set_name(name);
  settings_.Register(name, std::move(created));

  if (const zq::cfg::ConfigurationProperty* property = properties_.Find(name)) {
    // The result is not checked: when the type has no default, the setting keeps an empty value,
    // which mutable_value() has already marked as present. Creating a setting runs no callbacks.
    GetPropertyDefault(property->property(), *setting->mutable_value());
    return setting;
  }
  if (IsLogLevelEnabled(LOG_LEVEL_VERBOSE))
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "Configuration setting %s does not exist, creating empty setting",
               LoggedText(name).c_str());
  return setting;
}

zq::cfg::Variant* ConfigurationState::GetMutableValue(const std::string& name) {
  return EnsureValue(name)->mutable_value();
}

// The reference leads to the stored value and shows later changes to it; a caller that needs the
// old value must copy it first. Reading may add the setting to the registry, hence no const.
const zq::cfg::Variant& ConfigurationState::GetValue(const std::string& name) {
  const zq::cfg::ConfigurationSetting* setting = EnsureValue(name);
  return setting->has_value() ? setting->value() : zq::cfg::Variant::default_instance();
}

// Null means no limits: either the setting has no property, or the property's type is not a simple
// type.
const zq::cfg::SimpleType* ConfigurationState::FindLimitType(const std::string& name) const {
  const zq::cfg::ConfigurationProperty* property = properties_.Find(name);
  if (property == nullptr) return nullptr;
  return GetSimpleTypes().Find(property->property().type());
}

// The common end of the typed setters. Nothing compares old and new value, so storing an equal
// value notifies too, and a callback that sets its own setting again re-enters here without end
// unless it stops by itself.
void ConfigurationState::StoreValue(const std::string& name, const zq::cfg::Variant& value) {
  EnsureValue(name)->mutable_value()->CopyFrom(value);
  NotifyValueChanged(name);
}

// Works on a copy, since value may be the stored variant itself. With integer limits 0 and 10, an
// integer 12 is stored as 10.
void ConfigurationState::SetValue(const std::string& name, const zq::cfg::Variant& value) {
  zq::cfg::Variant v(value);
  if (const zq::cfg::SimpleType* limits = FindLimitType(name)) {
    const bool isFloat = v.value_case() == zq::cfg::Variant::kFloatValue;
    const bool isInteger = v.value_case() == zq::cfg::Variant::kIntegerValue;
    if (limits->has_lower_limit()) {
      const zq::cfg::Variant& lower = limits->lower_limit();
      if (isFloat && lower.value_case() == zq::cfg::Variant::kFloatValue) {
        if (lower.float_value() > v.float_value()) v.set_float_value(lower.float_value());
      } else if (isInteger && lower.value_case() == zq::cfg::Variant::kIntegerValue) {
        if (v.integer_value() < lower.integer_value()) v.set_integer_value(lower.integer_value());
      } else {
        // Unlike the numeric overloads, this form wants the limit to be of the same kind as the
        // value. A mismatch is logged, that limit is skipped and the value is stored all the same.
        LOG_ERROR("Lower limit type does not match property type for setting %s", LoggedText(name).c_str());
      }
    }
    // Checked after the lower limit, so the upper one wins if the two are ever crossed.
    if (limits->has_upper_limit()) {
      const zq::cfg::Variant& upper = limits->upper_limit();
      if (isFloat && upper.value_case() == zq::cfg::Variant::kFloatValue) {
        if (v.float_value() > upper.float_value()) v.set_float_value(upper.float_value());
      } else if (isInteger && upper.value_case() == zq::cfg::Variant::kIntegerValue) {
        if (v.integer_value() > upper.integer_value()) v.set_integer_value(upper.integer_value());
      } else {
        LOG_ERROR("Upper limit type does not match property type for setting %s", LoggedText(name).c_str());
      }
    }
  }
  StoreValue(name, v);
}

// The numeric forms compare with a limit of either numeric kind; a limit
// that is not a number cannot bound a number and is skipped.
void ConfigurationState::SetValue(const std::string& name, float value) {
  if (const zq::cfg::SimpleType* limits = FindLimitType(name)) {
    // Shared by both checks: each condition refills bound before comparing, because && evaluates
    // from left to right. With an integer upper limit of 10, a value of 10.5 becomes 10.
    double bound = 0;
    if (limits->has_lower_limit() && ReadNumericLimit(limits->lower_limit(), bound) && value < bound)
      value = static_cast<float>(bound);
    if (limits->has_upper_limit() && ReadNumericLimit(limits->upper_limit(), bound) && value > bound)
      value = static_cast<float>(bound);
  }
  zq::cfg::Variant v;
  v.set_float_value(value);
  StoreValue(name, v);
}

void ConfigurationState::SetValue(const std::string& name, int64_t value) {
  if (const zq::cfg::SimpleType* limits = FindLimitType(name)) {
    if (limits->has_lower_limit()) {
      const zq::cfg::Variant& lower = limits->lower_limit();
      double bound = 0;
      // Integer limits are compared as integers, because a double cannot represent all integers
      // beyond 2^53.
      if (lower.value_case() == zq::cfg::Variant::kIntegerValue) {
        if (value < lower.integer_value()) value = lower.integer_value();
      } else if (ReadNumericLimit(lower, bound) && static_cast<double>(value) < bound) {
        // A float lower limit of 2.5 turns the value 1 into 3, the first integer that satisfies
        // it.
        value = IntegerInsideBound(bound, true);
      }
    }
    if (limits->has_upper_limit()) {
      const zq::cfg::Variant& upper = limits->upper_limit();
      double bound = 0;
      if (upper.value_case() == zq::cfg::Variant::kIntegerValue) {
        if (value > upper.integer_value()) value = upper.integer_value();
      } else if (ReadNumericLimit(upper, bound) && static_cast<double>(value) > bound) {
        value = IntegerInsideBound(bound, false);
      }
    }
  }
  zq::cfg::Variant v;
  v.set_integer_value(value);
  StoreValue(name, v);
}

void ConfigurationState::SetValue(const std::string& name, bool value) {
  zq::cfg::Variant v;
  v.set_boolean_value(value);
  StoreValue(name, v);
}

void ConfigurationState::SetValue(const std::string& name, const std::string& value) {
  zq::cfg::Variant v;
  v.set_string_value(value);
  StoreValue(name, v);
}

// Needed for string literals: without this overload a const char* would convert to bool in
// preference to std::string and store true. A null pointer is stored as an empty string.
void ConfigurationState::SetValue(const std::string& name, const char* value) {
  SetValue(name, std::string(value != nullptr ? value : ""));
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<std::string>& value) {
  zq::cfg::Variant v;
  auto* list = v.mutable_string_list();
  for (const auto& s : value) list->add_values(s);
  StoreValue(name, v);
}

void ConfigurationState::SetValue(const std::string& name, std::initializer_list<std::string> value) {
  SetValue(name, std::vector<std::string>(value));
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<int>& value) {
  zq::cfg::Variant v;
  auto* list = v.mutable_integer_list();
  for (int n : value) list->add_values(n);
  StoreValue(name, v);
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<float>& value) {
  zq::cfg::Variant v;
  auto* list = v.mutable_float_list();
  for (float f : value) list->add_values(f);
  StoreValue(name, v);
}

void ConfigurationState::SetValue(const std::string& name, const std::vector<bool>& value) {
  zq::cfg::Variant v;
  auto* list = v.mutable_boolean_list();
  for (bool b : value) list->add_values(b);
  StoreValue(name, v);
}

void ConfigurationState::NotifyValueChanged(const std::string& name) {
  // Copies first: a callback may register further callbacks, which wait for
  // the next change.
  auto it = settingCallbacks_.find(name);
  if (it != settingCallbacks_.end()) {
    // The callbacks run from copies, so state that a callable holds by value and changes during
    // the call is lost afterwards; lasting state has to sit behind a reference or pointer.
    std::vector<SettingCallback> callbacks = it->second;
    for (auto& callback : callbacks) callback();
  }
  // Copied only now, so a change callback added by one of the setting's own callbacks above
  // already hears of this change.
  std::vector<ChangeCallback> changeCallbacks = changeCallbacks_;
  for (auto& callback : changeCallbacks) callback(name);
}

// Not called on registration, unlike a setting callback; it first runs at the next change of
// whichever setting.
void ConfigurationState::AddChangeCallback(ChangeCallback callback) {
  changeCallbacks_.push_back(std::move(callback));
}

void ConfigurationState::AddSettingChangeCallback(const std::string& name, SettingCallback callback) {
  // This separate copy is called instead of the stored one, because the callback may register
  // others for the same name, and the growing vector would move the callable while it runs.
  // Storing comes before calling, so a change made inside the call reaches it too.
  SettingCallback first = callback;
  settingCallbacks_[name].push_back(std::move(callback));
  first();
}

void ConfigurationState::AddSettingChangeCallback(const std::string& name, NamedSettingCallback callback) {
  // The lambda captures name by value: the caller's string may be gone when the callback runs.
  AddSettingChangeCallback(name, SettingCallback([callback, name]() { callback(name); }));
}

bool ConfigurationState::ClearValue(const std::string& name) {
  if (settings_.Find(name) == nullptr) return false;
  // Kept until the callbacks are done: a value lent before stays readable.
  std::shared_ptr<zq::cfg::ConfigurationSetting> removed = settings_.Remove(name);
  // The registry no longer holds the setting here, so a callback that reads it through GetValue
  // creates it anew with the property's default.
  NotifyValueChanged(name);
  return true;
}
