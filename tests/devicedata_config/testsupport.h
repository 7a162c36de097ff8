/*
 * Test helpers that turn JSON text into a value, throwing when it cannot be parsed, and that build
 * schema entries, register them by name and return them for further setup.
 */
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "logcapture.h"
#include "configurationstate.h"
#include "jsonutils.h"
#include "logger.h"

inline Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  std::ostringstream errors;
  // The parser reports failure by its return value; the throw stops the calling test with the
  // collected errors in the message.
  if (!GetJsonRootOfString(text, root, errors)) throw std::runtime_error("bad test JSON: " + errors.str());
  return root;
}

// Schema entries made in code, registered in the store.
inline zq::cfg::Enumeration* AddEnumeration(PropertyDefinitionStore& store, const std::string& name,
                                            const std::vector<std::string>& enumerants) {
  auto enumeration = NewRegistryObject<zq::cfg::Enumeration>();
  enumeration->set_name(name);
  for (const auto& enumerant : enumerants) enumeration->add_enumerants()->set_name(enumerant);
  store.GetEnumerations().Register(name, enumeration);
  // The raw pointer owns nothing and the local handle ends here, so callers rely on the store
  // keeping the registered entry.
  return enumeration.get();
}

inline zq::cfg::SimpleType* AddSimpleType(PropertyDefinitionStore& store, const std::string& name,
                                          const std::string& baseType) {
  auto simpleType = NewRegistryObject<zq::cfg::SimpleType>();
  simpleType->set_name(name);
  simpleType->set_base_type(baseType);
  store.GetSimpleTypes().Register(name, simpleType);
  return simpleType.get();
}
