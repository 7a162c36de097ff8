/*
 * Parses a JSON script into one action per request type and then decides, request by request,
 * whether that action applies. Load must come first: it checks each entry against the loaded
 * schemas, encodes canned replies up front and resets the counters. Take then looks the type up,
 * advances its counter and compares it with the action's window. Both work on the same two maps,
 * keyed by the qualified type name.
 */
#include "script.h"

#include <memory>
#include <sstream>

#include "jsonutils.h"
#include "schemas.h"

// Stops at the first bad entry with its reason in errors. Entries read before that one stay in
// actions_, so a caller must not go on after false.
bool ServerScript::Load(const std::string& path, const MessageSchemas& schemas, std::string& errors) {
  actions_.clear();
  if (path.empty()) return true;
  Json::Value root;
  std::ostringstream parseErrors;
  if (!GetJsonRootOfFile(path, root, parseErrors)) {
    std::string details = parseErrors.str();
    errors = "script '" + path +
             "' cannot be read: " + (details.empty() ? "missing, empty or unreadable" : details);
    return false;
  }
  if (!root.isObject()) {
    errors = "script '" + path + "' must be a JSON object keyed by request type";
    return false;
  }
  for (const std::string& key : root.getMemberNames()) {
    const std::string where = "script '" + path + "', entry '" + key + "'";
    const std::string typeName = QualifyTypeName(key, "zq.daz.");
    if (schemas.Find(typeName) == nullptr) {
      errors = where + ": no message type " + typeName;
      return false;
    }
    const Json::Value& entry = root[key];
    if (!entry.isObject()) {
      errors = where + ": must be an object";
      return false;
    }
    ScriptAction action;
    int answers = 0;
    for (const std::string& member : entry.getMemberNames()) {
      const Json::Value& value = entry[member];
      if (member == "delay_ms") {
        // Unsigned first: a signed read of a number past 2^63 throws.
        if (!value.isUInt64() || value.asUInt64() > static_cast<uint64_t>(ScriptAction::kMaxDelayMs)) {
          errors = where + ": \"delay_ms\" must be a whole number of milliseconds from 0 to " +
                   std::to_string(ScriptAction::kMaxDelayMs);
          return false;
        }
        action.delayMs = static_cast<int64_t>(value.asUInt64());
      } else if (member == "after" || member == "times") {
        if (!value.isUInt64()) {
          errors = where + ": \"" + member + "\" must be a whole number of requests";
          return false;
        }
        (member == "after" ? action.after : action.times) = value.asUInt64();
      } else if (member == "error" || member == "generic_error") {
        if (!value.isString()) {
          errors = where + ": \"" + member + "\" must be a text";
          return false;
        }
        action.answer = member == "error" ? ScriptAction::OWN_ERROR : ScriptAction::GENERIC_ERROR;
        action.errorText = value.asString();
        ++answers;
      } else if (member == "silent") {
        if (!value.isBool()) {
          errors = where + ": \"silent\" must be true or false";
          return false;
        }
        // "silent": false is accepted but chooses nothing, so it may stand beside "error" or
        // "reply" without counting as a second answer.
        if (value.asBool()) {
          action.answer = ScriptAction::SILENCE;
          ++answers;
        }
      } else if (member == "reply") {
        if (!value.isObject()) {
          errors = where + ": \"reply\" must be an object of the reply's fields";
          return false;
        }
        std::string why;
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        // Converting here rather than when a request comes makes a misspelt or missing reply field
        // fail the load, and leaves only ready bytes to send.
        std::unique_ptr<google::protobuf::Message> reply =
            schemas.JsonToMessage(typeName + ".Reply", Json::writeString(writer, value), why);
        if (!reply) {
          errors = where + ": \"reply\" is no " + typeName + ".Reply: " + why;
          return false;
        }
        action.answer = ScriptAction::CANNED_REPLY;
        action.replyPayload = reply->SerializeAsString();
        ++answers;
      } else {
        errors = where + ": unknown member \"" + member +
                 "\" (known: delay_ms, error, generic_error, silent, reply, after, times)";
        return false;
      }
    }
    if (answers > 1) {
      errors = where + ": give only one of \"error\", \"generic_error\", \"silent\" and \"reply\"";
      return false;
    }
    actions_[typeName] = action;
  }
  seen_.clear();
  return true;
}

// The result points into actions_, so it holds only until the next Load. With after = 2 and times
// = 3, requests 0 and 1 give null, 2 to 4 give the action, and 5 gives null because 5 - 2 >= 3.
const ScriptAction* ServerScript::Take(const std::string& typeName) {
  auto it = actions_.find(typeName);
  if (it == actions_.end()) return nullptr;
  const ScriptAction& action = it->second;
  // Counted before the window is checked, so requests outside the window move it along too. Types
  // without an entry have returned already and get no counter.
  const uint64_t number = seen_[typeName]++;  // how many came before this one
  if (number < action.after) return nullptr;
  if (action.times != 0 && number - action.after >= action.times) return nullptr;
  return &action;
}
