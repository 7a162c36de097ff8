#pragma once

#include <string>

#include <json/json.h>

#include "properties.pb.h"

class PropertyDefinitionStore;

// JSON to variant; context names the value in messages and grows for nested
// values. out should be a fresh variant.
bool ConvertJsonToVariant(const std::string& context, const Json::Value& json, zq::cfg::Variant& out);
bool ConvertVariantToJson(const zq::cfg::Variant& value, Json::Value& out);
// Converts the value in place to the named type (a simple type stands for its
// base type); false when it does not fit.
bool CoerceVariantToType(zq::cfg::Variant& value, const std::string& type, const PropertyDefinitionStore& store);
bool CoerceTextToType(const std::string& type, const std::string& text, const PropertyDefinitionStore& store,
                      zq::cfg::Variant& out);
std::string VariantToDisplayString(const zq::cfg::Variant& value, bool quoteStrings);
// Type name of a value case ("string", "integer", ...); empty for others.
std::string GetVariantTypeName(int valueCase);
// A float, or an integer as float; otherwise the fallback.
float GetVariantFloat(const std::string& name, const zq::cfg::Variant& value, float fallback);
// True for a list of any kind without elements (not for a named map).
bool IsVariantListEmpty(const zq::cfg::Variant& value);
// Types held as float lists: "floatList", points, vectors, colours, "quat".
bool IsVectorTypeName(const std::string& type);
