#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "configurationsettings.pb.h"
#include "properties.pb.h"
#include "simpleregistry.h"

using EnumerationRegistry = SimpleRegistry<std::string, zq::cfg::Enumeration>;
using ConstantRegistry = SimpleRegistry<std::string, zq::cfg::Constant>;
using SimpleTypeRegistry = SimpleRegistry<std::string, zq::cfg::SimpleType>;
using ArrayTypeRegistry = SimpleRegistry<std::string, zq::cfg::ArrayType>;
using CategoryRegistry = SimpleRegistry<std::string, zq::cfg::PropertyCategory>;
using PropertyRegistry = SimpleRegistry<std::string, zq::cfg::ConfigurationProperty>;
using SettingRegistry = SimpleRegistry<std::string, zq::cfg::ConfigurationSetting>;

// The property schema of a device: built-in type names plus the
// enumerations, constants, simple types, array types and categories that its
// manifest declared.
class PropertyDefinitionStore {
 public:
  PropertyDefinitionStore();

  EnumerationRegistry& GetEnumerations() { return enumerations_; }
  const EnumerationRegistry& GetEnumerations() const { return enumerations_; }
  ConstantRegistry& GetConstants() { return constants_; }
  const ConstantRegistry& GetConstants() const { return constants_; }
  SimpleTypeRegistry& GetSimpleTypes() { return simpleTypes_; }
  const SimpleTypeRegistry& GetSimpleTypes() const { return simpleTypes_; }
  ArrayTypeRegistry& GetArrayTypes() { return arrayTypes_; }
  const ArrayTypeRegistry& GetArrayTypes() const { return arrayTypes_; }
  CategoryRegistry& GetCategories() { return categories_; }
  const CategoryRegistry& GetCategories() const { return categories_; }

  bool IsBuiltInType(const std::string& name) const { return builtInTypes_.count(name) != 0; }
  // Built-in names, enumerations, simple types and array types make types.
  bool IsTypeDefined(const std::string& name) const;
  // A simple type's base type (one level), else the name itself.
  std::string ResolveBaseType(const std::string& name) const;
  // The value a property starts with: its own default, its simple type's,
  // its enumeration's, or the built-in zero value.
  bool GetPropertyDefault(const zq::cfg::CommonProperty& definition, zq::cfg::Variant& out) const;
  // Zero value of a built-in type; false (out untouched) for other names.
  static bool MakeBuiltInDefault(const std::string& type, zq::cfg::Variant& out);
  // Replaces the five lists of info with copies of every definition.
  void ExportDefinitions(zq::cfg::CommonPropertyInfo& info) const;

 private:
  std::unordered_set<std::string> builtInTypes_;
  EnumerationRegistry enumerations_;
  ConstantRegistry constants_;
  SimpleTypeRegistry simpleTypes_;
  ArrayTypeRegistry arrayTypes_;
  CategoryRegistry categories_;
};

// The whole configuration of one device: schema, properties, current
// settings and the callbacks that hear of changes. Copies share the property,
// setting and definition objects; each copy runs its own callbacks. Not
// locked: the owner serialises calls.
class ConfigurationState : public PropertyDefinitionStore {
 public:
  using SettingCallback = std::function<void()>;
  using NamedSettingCallback = std::function<void(const std::string&)>;
  using ChangeCallback = std::function<void(const std::string&)>;

  ConfigurationState() = default;
  ConfigurationState(const ConfigurationState&) = default;
  ConfigurationState(ConfigurationState&&) = default;
  ConfigurationState& operator=(const ConfigurationState&) = default;
  ConfigurationState& operator=(ConfigurationState&&) = default;
  ~ConfigurationState() = default;

  PropertyRegistry& GetProperties() { return properties_; }
  const PropertyRegistry& GetProperties() const { return properties_; }
  SettingRegistry& GetSettings() { return settings_; }
  const SettingRegistry& GetSettings() const { return settings_; }

  // The setting of that name, created (with the property's default) when
  // missing; never null.
  zq::cfg::ConfigurationSetting* EnsureValue(const std::string& name);
  // Changing the value through this pointer notifies nobody.
  zq::cfg::Variant* GetMutableValue(const std::string& name);
  const zq::cfg::Variant& GetValue(const std::string& name);

  // Store and notify. The variant and the numeric forms are clamped to the
  // limits of the property's simple type.
  void SetValue(const std::string& name, const zq::cfg::Variant& value);
  void SetValue(const std::string& name, float value);
  void SetValue(const std::string& name, int64_t value);
  void SetValue(const std::string& name, int value) { SetValue(name, static_cast<int64_t>(value)); }
  void SetValue(const std::string& name, unsigned int value) { SetValue(name, static_cast<int64_t>(value)); }
  void SetValue(const std::string& name, bool value);
  void SetValue(const std::string& name, const std::string& value);
  void SetValue(const std::string& name, const char* value);
  void SetValue(const std::string& name, const std::vector<std::string>& value);
  void SetValue(const std::string& name, std::initializer_list<std::string> value);
  void SetValue(const std::string& name, const std::vector<int>& value);
  void SetValue(const std::string& name, const std::vector<float>& value);
  void SetValue(const std::string& name, const std::vector<bool>& value);

  // Runs the callbacks of the setting, then the change callbacks.
  void NotifyValueChanged(const std::string& name);
  void AddChangeCallback(ChangeCallback callback);
  // Appends the callback and calls it once at once, so it sees the current
  // value.
  void AddSettingChangeCallback(const std::string& name, SettingCallback callback);
  // The same for a callback that wants the setting's name.
  void AddSettingChangeCallback(const std::string& name, NamedSettingCallback callback);
  // Forgets the setting (the object stays valid) and notifies; false when
  // there was none.
  bool ClearValue(const std::string& name);

 private:
  const zq::cfg::SimpleType* FindLimitType(const std::string& name) const;
  void StoreValue(const std::string& name, const zq::cfg::Variant& value);

  PropertyRegistry properties_;
  SettingRegistry settings_;
  std::map<std::string, std::vector<SettingCallback>> settingCallbacks_;
  std::vector<ChangeCallback> changeCallbacks_;
};
