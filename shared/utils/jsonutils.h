#pragma once

#include <json/json.h>

#include <cstdint>
#include <ostream>
#include <string>

// ---- Reading documents ----

// Documents larger than this are refused.
constexpr uint64_t kMaxJsonFileSize = 64ull * 1024 * 1024;
// The whole file; empty (and logged) when it cannot be opened, is not a
// regular file or is larger than kMaxJsonFileSize.
std::string JsonFileToString(const std::string& path);
// Parses text into root; the parser's messages go to errors on failure.
bool GetJsonRootOfString(const std::string& text, Json::Value& root, std::ostream& errors);
// Reads, parses and resolves "Includes"; errors go to the stream.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors);
// The same, logging the collected errors on failure.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root);
// The same for a file named from outside: the file and every file it
// includes, at any depth, must lie inside the directory once links are
// resolved (IsResolvedPathInsideDirectory); a file that leads out of it is
// refused, naming it.
bool GetJsonRootOfFileInside(const std::string& path, const std::string& directory, Json::Value& root);
// The first existing file of: directory + name, data directory + name,
// data directory + base name. Empty when none exists.
std::string FindJsonDataFile(const std::string& directory, const std::string& name);

// ---- Includes ----
// A context name says where a value sits, for messages ("file.a.0").

// Walks the value and applies every "Includes" member found in its objects.
bool ResolveJsonIncludes(const std::string& context, const std::string& directory, Json::Value& value,
                         std::ostream& errors);
// Removes the object's "Includes" member and merges each listed document.
bool ApplyJsonIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                       std::ostream& errors);
// Merges included into existing: objects member by member, arrays appended,
// existing scalars kept. An array against an object is reported and skipped.
bool MergeJsonValue(const std::string& context, const Json::Value& included, Json::Value& existing,
                    std::ostream& errors);

// ---- Typed getters ----
// value is the member itself (null when absent); name is for messages.

bool TryGetBoolField(const Json::Value& value, const std::string& name, bool& out);
bool GetBoolField(const Json::Value& value, const std::string& name, bool& out);
bool GetBoolFieldOrDefault(const Json::Value& value, const std::string& name, bool defaultValue);
bool TryGetIntField(const Json::Value& value, const std::string& name, int& out);
bool GetIntField(const Json::Value& value, const std::string& name, int& out);
int GetIntFieldOrDefault(const Json::Value& value, const std::string& name, int defaultValue);
bool TryGetDoubleField(const Json::Value& value, const std::string& name, double& out);
bool GetDoubleField(const Json::Value& value, const std::string& name, double& out);
double GetDoubleFieldOrDefault(const Json::Value& value, const std::string& name, double defaultValue);
bool TryGetStringField(const std::string& name, const Json::Value& value, std::string& out);
// out starts as defaultValue; an absent key is fine only when optional.
bool TryGetStringField(const std::string& context, const Json::Value& object, const std::string& key,
                       std::string& out, bool optional = false, const std::string& defaultValue = std::string());
