#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "capturinghandler.h"
#include "configurationstate.h"
#include "jsonutils.h"
#include "logger.h"

// Captures every log record at the given level for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(int level = LOG_LEVEL_TRACE) {
    logger_ = Logger::Get();
    logger_->Reset(false);
    handler_ = new CapturingHandler(logger_);
    logger_->AddHandler(handler_);
    logger_->SetLevel(level);
  }
  ~LogCapture() { logger_->Reset(true); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void SetLevel(int level) { logger_->SetLevel(level); }
  std::vector<LogRecord> Records() { return handler_->Records(); }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : handler_->Records()) out.push_back(r.message);
    return out;
  }
  bool Contains(const std::string& message) {
    for (const auto& m : Messages())
      if (m == message) return true;
    return false;
  }
  // The whole log as lines, for failure output.
  std::string Dump() {
    std::string out;
    for (const auto& m : Messages()) out += "  " + m + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(handler_->mutex);
    handler_->records.clear();
  }

 private:
  Logger* logger_ = nullptr;
  CapturingHandler* handler_ = nullptr;
};

inline Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  std::ostringstream errors;
  if (!GetJsonRootOfString(text, root, errors)) throw std::runtime_error("bad test JSON: " + errors.str());
  return root;
}

// Schema entries made in code, registered in the store.
inline zq::cfg::Enumeration* AddEnumeration(PropertyDefinitionStore& store, const std::string& name,
                                            const std::vector<std::string>& enumerants) {
  auto* enumeration = NewRegistryObject<zq::cfg::Enumeration>();
  enumeration->set_name(name);
  for (const auto& enumerant : enumerants) enumeration->add_enumerants()->set_name(enumerant);
  store.GetEnumerations().Register(name, enumeration);
  return enumeration;
}

inline zq::cfg::SimpleType* AddSimpleType(PropertyDefinitionStore& store, const std::string& name,
                                          const std::string& baseType) {
  auto* simpleType = NewRegistryObject<zq::cfg::SimpleType>();
  simpleType->set_name(name);
  simpleType->set_base_type(baseType);
  store.GetSimpleTypes().Register(name, simpleType);
  return simpleType;
}
