/*
 * Turns the members of a JSON object into configuration settings, either straight into a device's
 * state or into a caller's map. The state path looks up the property of each name before storing,
 * so declared properties have to be registered first or they are taken for undeclared ones. Both
 * paths stop at the first member that fails and keep what they stored before it.
 */
#include "configurationsettingutils.h"

#include "logger.h"
#include "propertyutils.h"
#include "stringutils.h"
#include "variantutils.h"

bool ParseConfigurationSettings(const Json::Value& entry, const std::string& key, ConfigurationState& state) {
  // An entry that is no object, an absent key and an explicit null all arrive here as JSON null,
  // which means nothing to set and succeeds. The check comes first because jsoncpp allows lookup
  // by name on objects or null only.
  const Json::Value& value = entry.isObject() ? entry[key] : Json::Value::nullSingleton();
  if (value.isNull()) return true;
  if (!value.isObject()) {
    LOG_ERROR("%s is expected to be an object", LoggedText(key).c_str());
    return false;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string name = it.name();
    LOG_TRACE("processing %s '%s'...", LoggedText(key).c_str(), LoggedText(name).c_str());
    const std::string context = "Configuration setting '" + name + "'";

    zq::cfg::ConfigurationSetting setting;
    setting.set_name(name);
    if (!ConvertJsonToVariant(context, *it, *setting.mutable_value())) return false;

    if (const zq::cfg::ConfigurationProperty* property = state.GetProperties().Find(name)) {
      const std::string& type = property->property().type();
      // Coercion works in place, so the error text needs this copy to show the value as it was
      // before.
      const zq::cfg::Variant original(setting.value());
      if (!CoerceVariantToType(*setting.mutable_value(), type, state)) {
        LOG_ALWAYS(true, LOG_LEVEL_ERROR, "%s has defined Type %s but value %s", LoggedText(context).c_str(),
                   LoggedText(type).c_str(), LoggedText(VariantToDisplayString(original, false)).c_str());
        return false;
      }
    } else {
      // The parsed value doubles as the default of the new property: a member holding 5 yields a
      // setting of 5 and a definition given 5 as its default.
      zq::cfg::CommonProperty definition;
      definition.set_name(name);
      definition.set_user_visible(false);
      definition.set_type(GetVariantTypeName(setting.value().value_case()));
      definition.mutable_default_value()->CopyFrom(setting.value());
      if (!CompleteProperty("Configuration property '" + name + "'", state, definition)) return false;
      auto created = NewRegistryObject<zq::cfg::ConfigurationProperty>();
      created->mutable_property()->Swap(&definition);
      state.GetProperties().Register(name, created);
    }

    auto stored = NewRegistryObject<zq::cfg::ConfigurationSetting>();
    // Swap hands the content to the shared object and leaves the local empty, so setting must not
    // be read after this.
    stored->Swap(&setting);
    state.GetSettings().Register(name, stored);
  }
  return true;
}

bool ConvertJsonObjectToConfigurationSettings(const std::string& name, const Json::Value& object,
                                              std::map<std::string, zq::cfg::ConfigurationSetting>& out) {
  // Null is an error here, while the parser above takes it for an absent section. An empty object
  // succeeds and leaves out as it was.
  if (!object.isObject()) {
    LOG_ERROR("setting contains unexpected %s type (expected object)", LoggedText(name).c_str());
    return false;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    zq::cfg::ConfigurationSetting setting;
    if (!ConvertJsonToVariant("Configuaration setting '" + it.name() + "'", *it, *setting.mutable_value()))
      return false;
    // A name already in the map is overwritten; other entries of the map stay.
    out[it.name()].CopyFrom(setting);
  }
  return true;
}
