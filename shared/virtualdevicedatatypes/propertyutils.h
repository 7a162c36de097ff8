#pragma once

#include <functional>
#include <string>

#include <json/json.h>

#include "configurationstate.h"

// ---- Property definitions of a manifest entry ----
// Each parser registers heap objects that live until the process ends. A
// member that is not of the expected JSON kind fails that entry with a message.

// "Constants", "EnumerationTypes", "SimpleTypes", "ArrayTypes" and
// "PropertyCategories", in that order; stops at the first failure.
bool ParsePropertyDefinitions(const Json::Value& entry, PropertyDefinitionStore& store);
bool ParseConstants(const Json::Value& entry, const std::string& key, ConstantRegistry& constants);
bool ParseEnumerations(const Json::Value& entry, const std::string& key, EnumerationRegistry& enumerations);
bool ParseEnumeration(const std::string& name, const Json::Value& object, zq::cfg::Enumeration& out);
bool ParseEnumerantsSimple(const std::string& context, const Json::Value& object, zq::cfg::Enumeration& out);
bool ParseEnumerantsFull(const std::string& context, const Json::Value& object, zq::cfg::Enumeration& out);
bool ParseSimpleTypes(const Json::Value& entry, const std::string& key, PropertyDefinitionStore& store);
bool ParseSimpleType(const Json::Value& object, PropertyDefinitionStore& store, zq::cfg::SimpleType& out);
// "LowerLimit", "UpperLimit" (coerced to the base type) and "OutOfRangeHandling".
bool ParseRangeInfo(const std::string& context, const Json::Value& object, const PropertyDefinitionStore& store,
                    zq::cfg::SimpleType& out);
bool ParseArrayTypes(const Json::Value& entry, const std::string& key, PropertyDefinitionStore& store);
bool ParseArrayType(const std::string& key, const Json::Value& object, const PropertyDefinitionStore& store,
                    zq::cfg::ArrayType& out);
// Elements that fail are reported and still registered; true for any array.
bool ParseCategories(const Json::Value& entry, const std::string& key, CategoryRegistry& categories);
bool ParsePropertyCategory(const std::string& context, const Json::Value& object, zq::cfg::PropertyCategory& out);

// Display label of an identifier: "MaxSpeed" -> "Max speed", "head_pose" -> "head pose".
std::string SplitCamelCase(const std::string& identifier);

// ---- Configuration properties ----

// Receives each finished definition; false aborts the parse.
using PropertyCallback = std::function<bool(const Json::Value& object, zq::cfg::CommonProperty& definition)>;

bool ParseProperties(const std::string& context, const Json::Value& entry, const std::string& key,
                     PropertyDefinitionStore& store, const PropertyCallback& callback);
bool ParseCommonProperty(const std::string& path, const std::string& name, const Json::Value& object,
                         PropertyDefinitionStore& store, zq::cfg::CommonProperty& out);
bool ParseNamedMap(const std::string& path, const Json::Value& object, const std::string& key,
                   zq::cfg::NamedMap& out);
// Fills in label, description, visibility and a missing type or default, and
// checks the default against the type.
bool CompleteProperty(const std::string& path, PropertyDefinitionStore& store, zq::cfg::CommonProperty& definition);

// A path relative to one of the roots "NONE", "ZQSDK", "ZQ_DAZ_DATA",
// "USER_HOME", "USER_TEMP" as a full path.
std::string ResolveRelativePathPropertyValue(const std::string& root, const std::string& value);
