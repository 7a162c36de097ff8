/*
 * Turns JSON files into merged documents and reads typed values out of them. A load checks where
 * the path leads, reads the text under a size limit, parses it, then walks the tree and replaces
 * "Includes" lists by the content of other files, which go through the same load recursively. A
 * per-thread set of files in progress ends include cycles. Include and merge errors do not stop
 * the work: they are collected in a stream and turn the result false, so root may be partly merged
 * after a failure. The getters at the end work on values already loaded.
 */
#include "jsonutils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>
#include <utility>

#include "fdutils_posix.h"
#include "logger.h"
#include "logstream.h"
#include "osutils.h"
#include "stringutils.h"

namespace {

std::string Styled(const Json::Value& value) {
  Json::StyledWriter writer;
  return writer.write(value);
}

std::string StyledStream(const Json::Value& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Files whose includes are being resolved on this thread, by identity, so a
// document that includes itself (directly or not) is caught.
using FileIdentity = std::pair<dev_t, ino_t>;
// Per thread, so two threads loading the same file at once do not take each other for a cycle.
thread_local std::set<FileIdentity> filesBeingLoaded;

// stat follows links, so two paths or links to one file give the same identity, where comparing
// path text would miss the cycle.
bool GetFileIdentity(const std::string& path, FileIdentity& identity) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  identity = {info.st_dev, info.st_ino};
  return true;
}

// Marks a file as being loaded for as long as the scope lives, so an early return during include
// resolution clears the mark too.
class LoadingScope {
 public:
  explicit LoadingScope(const std::string& path) {
    // active_ is true only when this scope added the entry. When stat fails or an outer scope
    // already holds the file, the destructor must leave the set alone, or it would drop the outer
    // scope's mark too early.
    active_ = GetFileIdentity(path, identity_) && filesBeingLoaded.insert(identity_).second;
  }
  ~LoadingScope() {
    if (active_) filesBeingLoaded.erase(identity_);
  }
  LoadingScope(const LoadingScope&) = delete;
  LoadingScope& operator=(const LoadingScope&) = delete;

 private:
  FileIdentity identity_{};
  bool active_ = false;
};

// A file whose identity cannot be read counts as not being loaded; opening it then reports the
// real problem.
bool IsBeingLoaded(const std::string& path) {
  FileIdentity identity;
  return GetFileIdentity(path, identity) && filesBeingLoaded.count(identity) != 0;
}

}  // namespace

// ---- Reading documents ----

std::string JsonFileToString(const std::string& path) {
  // Not blocking on the open: a FIFO would wait for a writer for ever.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.IsValid()) {
    LOG_ERROR("Failed to open %s", LoggedText(path).c_str());
    return std::string();
  }
  // Only a regular file has an end: a device or a FIFO could be read until
  // memory runs out, or never answer.
  struct stat info;
  if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    LOG_ERROR("Failed to read %s: not a regular file", LoggedText(path).c_str());
    return std::string();
  }
  // Shared by the check of the reported size and the check of the bytes actually read.
  auto tooLarge = [&path]() {
    LOG_ERROR("Failed to read %s: larger than %llu bytes", LoggedText(path).c_str(),
              static_cast<unsigned long long>(kMaxJsonFileSize));
    return std::string();
  };
  // Refuses a file already known to be too large before reading any of it. A file of exactly
  // kMaxJsonFileSize bytes still passes.
  if (static_cast<uint64_t>(info.st_size) > kMaxJsonFileSize) return tooLarge();
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t count = read(fd.Get(), buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // errno is saved first because the calls made for logging may change it.
      int error = errno;
      LOG_ERROR("Failed to read %s: %s", LoggedText(path).c_str(), GetErrorString(error).c_str());
      return std::string();
    }
    if (count == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<size_t>(count) > kMaxJsonFileSize) return tooLarge();
    text.append(buffer, static_cast<size_t>(count));
  }
  return text;
}

// The false passed to the parser tells it not to collect comments. Both ways of failing, a
// returned false and a thrown exception, end as text in errors, so callers handle just one kind of
// failure.
bool GetJsonRootOfString(const std::string& text, Json::Value& root, std::ostream& errors) {
  Json::Reader reader;
  try {
    if (reader.parse(text, root, false)) return true;
  } catch (const Json::Exception& error) {
    // The parser throws on nesting deeper than its limit.
    errors << error.what() << "\n";
    return false;
  }
  errors << reader.getFormattedErrorMessages();
  return false;
}

namespace {

// The readers below carry the directory that every file read must lie in
// (null: anywhere) down through the includes.
bool ReadJsonFile(const std::string& path, Json::Value& root, std::ostream& errors,
                  const std::string* inside);
bool ResolveIncludes(const std::string& context, const std::string& directory, Json::Value& value,
                     std::ostream& errors, const std::string* inside);
bool ApplyIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                   std::ostream& errors, const std::string* inside);

// A file that exists but whose resolved path lies outside the directory.
bool LeadsOutside(const std::string& path, const std::string* inside) {
  // A missing file is not reported as leading outside, so the caller goes on to its ordinary error
  // for a file it cannot open. A null inside switches the check off.
  return inside != nullptr && FileExists(path) && !IsResolvedPathInsideDirectory(path, *inside);
}

// The central load, entered again for each included file through ApplyIncludes and
// ReadJsonFileLogged. The location check comes before the read, so a refused file's content is
// never loaded.
bool ReadJsonFile(const std::string& path, Json::Value& root, std::ostream& errors,
                  const std::string* inside) {
  if (LeadsOutside(path, inside)) {
    errors << "'" << path << "' leads outside " << *inside << "\n";
    return false;
  }
  std::string text = JsonFileToString(path);
  // Covers a file that could not be read as well as one with no bytes. Nothing is added to errors
  // here; JsonFileToString has logged the cause of a failed read.
  if (text.empty()) return false;
  if (!GetJsonRootOfString(text, root, errors)) return false;
  {
    // The mark covers just the resolving of this file's includes and goes at the end of the block.
    // The same file may therefore be included twice side by side; only an include from within
    // itself is a cycle. Relative includes are looked up from this file's own directory, not from
    // that of the file that included it.
    LoadingScope loading(path);
    if (!ResolveIncludes(path, GetDirectoryName(path), root, errors, inside)) return false;
  }
  // Checked first so that a large document is not turned into text when verbose logging is off.
  if (IsLogLevelEnabled(LOG_LEVEL_VERBOSE)) {
    LogStream(0, "", __FILE__, __LINE__, "GetJsonRootOfFile", LOG_LEVEL_VERBOSE)
        << "JSON content from " << path << ":\n"
        << root;
  }
  return true;
}

// Gives each file its own error stream and logs it with that file's path. With nested includes the
// innermost failure is logged first, then one entry for each file that included it.
bool ReadJsonFileLogged(const std::string& path, Json::Value& root, const std::string* inside) {
  std::ostringstream errors;
  if (ReadJsonFile(path, root, errors, inside)) return true;
  // The path may come from a request: escaped, so it cannot forge a line;
  // the messages quote the file's text and the names of included files.
  ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "GetJsonRootOfFile", "Failed to parse JSON file '%s'\n%s",
              LoggedText(path).c_str(), LoggedLines(errors.str()).c_str());
  return false;
}

}  // namespace

bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors) {
  return ReadJsonFile(path, root, errors, nullptr);
}

bool GetJsonRootOfFile(const std::string& path, Json::Value& root) {
  return ReadJsonFileLogged(path, root, nullptr);
}

bool GetJsonRootOfFileInside(const std::string& path, const std::string& directory, Json::Value& root) {
  return ReadJsonFileLogged(path, root, &directory);
}

// The parts are joined as they stand, so a directory must bring its own trailing separator. With
// directory "cfg/", data directory "data/" and name "sub/a.json", the tries are "cfg/sub/a.json",
// "data/sub/a.json" and "data/a.json".
std::string FindJsonDataFile(const std::string& directory, const std::string& name) {
  std::string dataDirectory = GetDataDirectory();
  for (const std::string& candidate :
       {directory + name, dataDirectory + name, dataDirectory + GetBaseName(name)}) {
    LOG_VERBOSE("Trying %s", candidate.c_str());
    if (FileExists(candidate)) return candidate;
  }
  LOG_VERBOSE("Failed!");
  return std::string();
}

// ---- Includes ----

bool ResolveJsonIncludes(const std::string& context, const std::string& directory, Json::Value& value,
                         std::ostream& errors) {
  // context serves messages only: the value's own file is not marked as being loaded here, since
  // its path is not known.
  return ResolveIncludes(context, directory, value, errors, nullptr);
}

bool ApplyJsonIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                       std::ostream& errors) {
  return ApplyIncludes(context, directory, object, errors, nullptr);
}

namespace {

// Walks depth first and keeps going after a failure, so one run reports the problems of the whole
// tree. Scalars and null have nothing to resolve and succeed.
bool ResolveIncludes(const std::string& context, const std::string& directory, Json::Value& value,
                     std::ostream& errors, const std::string* inside) {
  bool ok = true;
  if (value.isObject()) {
    // Members added while walking (by includes) are not visited.
    for (const std::string& name : value.getMemberNames()) {
      // ApplyIncludes removes this member from value during the loop, which is fine because the
      // loop runs over a copied list of names.
      if (name == "Includes") {
        if (!ApplyIncludes(context, directory, value, errors, inside)) ok = false;
      } else if (!ResolveIncludes(context + "." + name, directory, value[name], errors, inside)) {
        ok = false;
      }
    }
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      if (!ResolveIncludes(context + "." + std::to_string(i), directory, value[i], errors, inside))
        ok = false;
    }
  }
  return ok;
}

// Merges the listed files in order, and since existing scalars win, the including object beats its
// includes and an earlier include beats a later one. With {"a":1} including first {"a":2,"b":2}
// and then {"b":3}, the result is {"a":1,"b":2}. A bad entry is skipped and the rest are still
// merged.
bool ApplyIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                   std::ostream& errors, const std::string* inside) {
  Json::Value includes;
  // Taken out before anything else, so the key is gone even when its content is bad, and the list
  // being walked is not part of the object that the merges change. Without such a member includes
  // stays null and fails the array check below.
  object.removeMember("Includes", &includes);
  if (!includes.isArray()) {
    errors << "Expected string array for \"Includes\" key in " << context << "\n";
    return false;
  }
  bool ok = true;
  for (const Json::Value& element : includes) {
    if (!element.isString()) {
      // The styled text closes the message line, so it has to end in a newline for the next
      // message to start on its own line.
      std::string styled = Styled(element);
      if (styled.empty() || styled.back() != '\n') styled += "\n";
      errors << "Expected string for \"Includes\" key in " << context << ", got " << styled;
      ok = false;
      continue;
    }
    std::string name = element.asString();
    std::string found = FindJsonDataFile(directory, name);
    if (found.empty()) {
      errors << "Could not locate '" << name << "' for \"Includes\" key in " << context << "\n";
      ok = false;
      continue;
    }
    if (LeadsOutside(found, inside)) {
      errors << "'" << found << "' for \"Includes\" key in " << context << " leads outside " << *inside
             << "\n";
      ok = false;
      continue;
    }
    // Has to come before the load: reading a file that is already in progress would recurse
    // without end.
    if (IsBeingLoaded(found)) {
      errors << "Include cycle: '" << found << "' is already being loaded for \"Includes\" key in " << context
             << "\n";
      ok = false;
      continue;
    }
    Json::Value loaded;
    // The included file comes back with its own includes resolved. Its detailed errors go to the
    // log; the includer's stream gets just the line below.
    if (!ReadJsonFileLogged(found, loaded, inside)) {
      errors << "Failed to load '" << found << "'\n";
      ok = false;
      continue;
    }
    // Only an object (or an array, reported as a mismatch) can meet the
    // including object; anything else would replace it.
    if (!loaded.isObject() && !loaded.isArray()) {
      errors << "Included document '" << found << "' is not an object for \"Includes\" key in " << context
             << "\n";
      ok = false;
      continue;
    }
    if (!MergeJsonValue(context, loaded, object, errors)) ok = false;
  }
  return ok;
}

}  // namespace

// Recursive merge in which existing has priority. Existing {"a":1,"l":[1]} with included
// {"a":2,"b":3,"l":[2]} becomes {"a":1,"b":3,"l":[1,2]}. A mismatch deep inside leaves that one
// member as it was, while its siblings are still merged.
bool MergeJsonValue(const std::string& context, const Json::Value& included, Json::Value& existing,
                    std::ostream& errors) {
  // Tested before the switch, so the else branches of the array and object cases below meet only a
  // scalar or null, which replaces the existing container.
  if ((included.isArray() && existing.isObject()) || (included.isObject() && existing.isArray())) {
    errors << context << ": mismatched content (including '" << StyledStream(included) << "', existing '"
           << StyledStream(existing) << "')\n";
    return false;
  }
  bool ok = true;
  switch (existing.type()) {
    // Also the case of a member that existing lacks, since the recursion below creates it as null.
    // A member explicitly set to null is filled in the same way.
    case Json::nullValue:
      existing = included;
      break;
    case Json::arrayValue:
      if (included.isArray()) {
        // Elements are appended without looking for duplicates.
        for (const Json::Value& element : included) existing.append(element);
      } else {
        existing = included;
      }
      break;
    case Json::objectValue:
      if (included.isObject()) {
        for (const std::string& name : included.getMemberNames()) {
          // existing[name] adds a null member when the name is missing, and the nullValue case
          // then copies the included value into it.
          if (!MergeJsonValue(context + "." + name, included[name], existing[name], errors)) ok = false;
        }
      } else {
        existing = included;
      }
      break;
    default:
      break;  // an existing scalar wins
  }
  return ok;
}

// ---- Typed getters ----

bool TryGetBoolField(const Json::Value& value, const std::string& /*name*/, bool& out) {
  // Strict: the number 1 and the string "true" are not converted. out is false whenever the call
  // fails, and nothing is logged.
  out = value.isBool() && value.asBool();
  return value.isBool();
}

bool GetBoolField(const Json::Value& value, const std::string& name, bool& out) {
  if (TryGetBoolField(value, name, out)) return true;
  LOG_ERROR("%s field does not exist", name.c_str());
  return false;
}

// The default also stands in for a value of the wrong type, not just for an absent one.
bool GetBoolFieldOrDefault(const Json::Value& value, const std::string& name, bool defaultValue) {
  bool out;
  return TryGetBoolField(value, name, out) ? out : defaultValue;
}

// Accepts numbers and strings that start with a number. Null fails silently, as it means an absent
// member; other unusable values are logged. out is 0 after a failure.
bool TryGetIntField(const Json::Value& value, const std::string& name, int& out) {
  out = 0;
  if (value.isNull()) return false;
  if (value.isInt()) {  // integers in range and whole reals
    out = value.asInt();
    return true;
  }
  // Numbers that do not fit an int end here: 3.5, but also a whole number out of range such as
  // 3000000000.
  if (value.isNumeric()) {
    LOG_ERROR("%s field contains a double instead of an int, value will not convert without truncation",
              name.c_str());
    return false;
  }
  if (value.isString()) {
    std::istringstream text(value.asString());
    int parsed = 0;
    // Extraction stops at the first character that does not fit, so "12abc" gives 12, while "abc"
    // or a number too large for int fails.
    if (text >> parsed) {
      out = parsed;
      return true;
    }
    LOG_ERROR("%s field string does not contain an int", name.c_str());
    return false;
  }
  LOG_ERROR("%s field is not an int", name.c_str());
  return false;
}

bool GetIntField(const Json::Value& value, const std::string& name, int& out) {
  if (TryGetIntField(value, name, out)) return true;
  LOG_ERROR("%s field does not exist", name.c_str());
  return false;
}

int GetIntFieldOrDefault(const Json::Value& value, const std::string& name, int defaultValue) {
  int out;
  // out needs no initial value because TryGetIntField sets it before anything else. A malformed
  // value is logged and then gives the default, like an absent one.
  return TryGetIntField(value, name, out) ? out : defaultValue;
}

bool TryGetDoubleField(const Json::Value& value, const std::string& name, double& out) {
  out = 0;
  if (value.isNull()) return false;
  if (value.isNumeric()) {
    out = value.asDouble();
    return true;
  }
  // As with ints, text after the number is ignored: "1.5s" gives 1.5.
  if (value.isString()) {
    std::istringstream text(value.asString());
    double parsed = 0;
    if (text >> parsed) {
      out = parsed;
      return true;
    }
    LOG_ERROR("%s field string does not contain a double", name.c_str());
    return false;
  }
  LOG_ERROR("%s field is not a double", name.c_str());
  return false;
}

bool GetDoubleField(const Json::Value& value, const std::string& name, double& out) {
  if (TryGetDoubleField(value, name, out)) return true;
  LOG_ERROR("%s field does not exist", name.c_str());
  return false;
}

double GetDoubleFieldOrDefault(const Json::Value& value, const std::string& name, double defaultValue) {
  double out;
  return TryGetDoubleField(value, name, out) ? out : defaultValue;
}

// Takes the name first, unlike the other getters. There is no conversion, and null is logged as an
// error like any other type.
bool TryGetStringField(const std::string& name, const Json::Value& value, std::string& out) {
  if (value.isString()) {
    out = value.asString();
    return true;
  }
  LOG_ERROR("expected string for %s field", name.c_str());
  out.clear();
  return false;
}

bool TryGetStringField(const std::string& context, const Json::Value& object, const std::string& key,
                       std::string& out, bool optional, const std::string& defaultValue) {
  // Set first, so the caller gets the default on failure as well.
  out = defaultValue;
  // Only an object has members; asking anything else would throw.
  const Json::Value* member = object.isObject() ? object.find(key.data(), key.data() + key.size()) : nullptr;
  if (member != nullptr && member->isString()) {
    out = member->asString();
    return true;
  }
  // optional excuses only an absent key. A key that is present with null or another type still
  // fails, which is why find is used: it tells absent from null.
  if (member == nullptr && optional) return true;
  LOG_ERROR("expected string for %s.%s field", context.c_str(), key.c_str());
  return false;
}
