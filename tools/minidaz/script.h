#pragma once

#include <cstdint>
#include <map>
#include <string>

class MessageSchemas;

// What the server does instead of (or before) its normal answer to one
// request type.
struct ScriptAction {
  // The longest delay a script may ask for: a day.
  static constexpr int64_t kMaxDelayMs = 24 * 3600 * 1000;
  enum Answer { NORMAL, OWN_ERROR, GENERIC_ERROR, SILENCE, CANNED_REPLY };
  int64_t delayMs = 0;
  Answer answer = NORMAL;
  // Which requests of the type it takes: those after the first `after`,
  // and of them at most `times` (0: all); the others are served normally.
  uint64_t after = 0;
  uint64_t times = 0;
  std::string errorText;
  std::string replyPayload;  // CANNED_REPLY: the encoded Reply
};

// The server's script: a JSON object keyed by request type ("zq.daz.X", or
// "X" for the server's own package), each value an object with any of
// "delay_ms" (number), and one of "error" (text: the request's own error,
// or the generic one when it has none), "generic_error" (text), "silent"
// (true: no answer at all) and "reply" (the fields of the request's Reply as
// a JSON object, answered instead of the server's own reply); "after" and
// "times" (whole numbers) pick which requests of the type it takes.
class ServerScript {
 public:
  // Empty path: no script. errors names the file and the bad entry.
  bool Load(const std::string& path, const MessageSchemas& schemas, std::string& errors);
  // Counts one request of the type; null when the script says nothing about
  // the type or not about this request of it.
  const ScriptAction* Take(const std::string& typeName);
  bool IsEmpty() const { return actions_.empty(); }

 private:
  std::map<std::string, ScriptAction> actions_;
  // Requests seen so far, by scripted type.
  std::map<std::string, uint64_t> seen_;
};
