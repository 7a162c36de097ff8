/*
 * Turns an action sets manifest in JSON into category and action set messages that other code can
 * look up. ParseManifest checks the document's type and version, then ProcessManifest empties both
 * containers and walks the entries. An entry yields one category, or two when its path holds the
 * placeholder, and its action sets are linked to that category by path. The first entry that fails
 * ends the walk with false, while whatever was stored before it stays in the containers.
 */
#include "peripheralactionsetsmanifestprocessor.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "jsonutils.h"
#include "logger.h"
#include "propertyutils.h"
#include "stringutils.h"

namespace {

// In paths and action names the placeholder becomes the instance itself, in category labels and
// descriptions instance + 1, so users count from 1.
const char kNumber[] = "$NUM";

// Numbers the categories of every processor of the process; never reset, so
// two devices never hand out the same number.
std::atomic<int32_t> categoryCounter{1};

// The member, or null when value is not an object or lacks it; asking a
// value of another kind for a member would throw.
const Json::Value& Member(const Json::Value& value, const char* key) {
  // Static because the function returns a reference to it, which must outlive the call.
  static const Json::Value none;
  if (!value.isObject()) return none;
  const Json::Value* member = value.find(key, key + strlen(key));
  return member != nullptr ? *member : none;
}

// The named components of a category path joined again: "a//b/" and "a/b"
// are one category.
std::string NormalizedPath(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) {
    if (!path.empty()) path += '/';
    path += component;
  }
  return path;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation puts the whole value on one line, as a log message needs.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

// Stands only in the path stored in the category message; map keys and lookups go without it.
const char* const PeripheralActionSetsManifestProcessor::kCategoryPrefix = "PeripheralActions-";

PeripheralActionSetsManifestProcessor::~PeripheralActionSetsManifestProcessor() { Clear(); }

// Destroys the owned messages, so pointers handed out by GetOrCreateCategory, FindCategory or
// GetCategories dangle afterwards.
void PeripheralActionSetsManifestProcessor::Clear() {
  categories.clear();
  actionSets.clear();
}

// An empty path or a document refused by the checks here leaves earlier contents in place, since
// clearing is left to ProcessManifest.
bool PeripheralActionSetsManifestProcessor::ParseManifest(const std::string& path) {
  if (path.empty()) return true;
  LOG_VERBOSE("Loading manifest %s", path.c_str());

  Json::Value document;
  if (!GetJsonRootOfFile(path, document)) {
    LOG_ERROR("Failed to parse manifest");
    return false;
  }
  if (!document.isObject()) {
    LOG_ERROR("Manifest %s is not a JSON object", path.c_str());
    return false;
  }
  const Json::Value& type = Member(document, "ManifestType");
  if (type.isNull()) {
    LOG_ERROR("Manifest does not contain a ManifestType field which is required");
    return false;
  }
  // The kind is tested first because asString throws on an array or object; the message prints
  // such a value as JSON instead.
  if (!type.isString() || type.asString() != "ActionSets") {
    LOG_ERROR("Invalid Manifest type %s", type.isString() ? type.asString().c_str() : Compact(type).c_str());
    return false;
  }
  int version = 0;
  if (!TryGetIntField(Member(document, "Version"), "Version", version)) {
    LOG_ERROR("Manifest does not contain an integer Version field");
    return false;
  }
  if (version != 1) {
    LOG_ERROR("Unrecognized manifest version: expected version 1, got %d", version);
    return false;
  }
  return ProcessManifest(document);
}

bool PeripheralActionSetsManifestProcessor::ProcessManifest(const Json::Value& document) {
  // Comes before the array check, so a document without CategoryActions leaves the processor
  // empty.
  Clear();
  const Json::Value& entries = Member(document, "CategoryActions");
  if (!entries.isArray()) {
    LOG_ERROR("Manifest does not contain a CategoryActions array");
    return false;
  }
  for (Json::ArrayIndex index = 0; index < entries.size(); ++index) {
    if (!entries[index].isObject()) {
      LOG_ERROR("CategoryAction %d is not an object", static_cast<int>(index));
      return false;
    }
    if (!ProcessCategoryAction(entries[index])) return false;
  }
  return true;
}

bool PeripheralActionSetsManifestProcessor::ProcessCategoryAction(const Json::Value& entry) {
  std::string path;
  if (!TryGetStringField("CategoryActions", Member(entry, "CategoryPath"), path)) return false;
  std::string context = "CategoryActions." + path;
  // Without a named component there is no category to hold the sets.
  if (Split(path, "/", false).empty()) {
    LOG_ERROR("%s: CategoryPath '%s' names no category", context.c_str(), path.c_str());
    return false;
  }
  // -1 makes ProcessActionsInCategory keep path, label and description as written. With the
  // placeholder, "Hand/$NUM" is read twice from the same entry, giving "Hand/0" and "Hand/1".
  if (path.find(kNumber) == std::string::npos) return ProcessActionsInCategory(context, path, -1, entry);
  for (int instance = 0; instance < 2; ++instance) {
    if (!ProcessActionsInCategory(context, path, instance, entry)) return false;
  }
  return true;
}

bool PeripheralActionSetsManifestProcessor::ProcessActionsInCategory(const std::string& context,
                                                                     const std::string& categoryPath,
                                                                     int instance, const Json::Value& entry) {
  std::string label;
  std::string description;
  // Both texts are required and read before the category is made, so an entry lacking one adds no
  // category.
  if (!TryGetStringField(context, Member(entry, "Label"), label)) return false;
  if (!TryGetStringField(context, Member(entry, "Description"), description)) return false;

  std::string path = categoryPath;
  if (instance >= 0) {
    // For instance 0, path "Hand/$NUM" becomes "Hand/0" while label "Hand $NUM" becomes "Hand 1".
    ReplaceAll(path, kNumber, std::to_string(instance));
    ReplaceAll(label, kNumber, std::to_string(instance + 1));
    ReplaceAll(description, kNumber, std::to_string(instance + 1));
  }
  // A path met before gives back the same category: the later entry overwrites its label and
  // description, and its sets are added to those already stored.
  zq::cfg::PropertyCategory* category = GetOrCreateCategory(path);
  if (category == nullptr) return false;
  category->set_label(label);
  category->set_description(description);

  const Json::Value& sets = Member(entry, "Actions");
  if (!sets.isArray()) {
    // A category without sets is still offered; only the omission is noted.
    LOG_ERROR("Expected Actions array in %s", context.c_str());
    return true;
  }
  for (const Json::Value& element : sets) {
    std::unique_ptr<zq::sd::PeripheralActionSet> set = CreateActionSet(context, *category, element, instance);
    if (!set) return false;
    actionSets.push_back(std::move(set));
  }
  return true;
}

// Reads every field before making the message, so an error never leaves a half-filled set behind.
std::unique_ptr<zq::sd::PeripheralActionSet> PeripheralActionSetsManifestProcessor::CreateActionSet(
    const std::string& context, const zq::cfg::PropertyCategory& category, const Json::Value& actionSet,
    int instance) {
  std::string name;
  if (!TryGetStringField(context, actionSet, "Name", name)) return nullptr;
  std::string setContext = context + "." + name;
  std::string label;
  std::string description;
  if (!TryGetStringField(setContext, actionSet, "Label", label)) return nullptr;
  if (!TryGetStringField(setContext, actionSet, "Description", description)) return nullptr;

  // Without an "Actions" member the set stands for a single action named after itself: "Grip"
  // gives "Action-Grip".
  std::vector<std::string> actions{"Action-" + name};
  const Json::Value& names = Member(actionSet, "Actions");
  if (!names.isNull()) {
    // A member that is present replaces the default, so an empty array gives a set without
    // actions.
    actions.clear();
    if (names.isArray()) {
      for (const Json::Value& element : names) {
        std::string action;
        if (!TryGetStringField(setContext + ".Actions", element, action)) return nullptr;
        actions.push_back("Action-" + action);
      }
    }
  }
  // Also covers the default action: "Action-Grip$NUM" becomes "Action-Grip1" for instance 1.
  for (std::string& action : actions) ReplaceAll(action, kNumber, std::to_string(instance));

  std::vector<std::string> labels;
  const Json::Value& labelValues = Member(actionSet, "Labels");
  if (labelValues.isArray()) {
    for (const Json::Value& element : labelValues) {
      std::string text;
      if (!TryGetStringField(setContext + ".Labels", element, text)) return nullptr;
      labels.push_back(text);
    }
  }

  auto set = std::make_unique<zq::sd::PeripheralActionSet>();
  // This is the prefixed path of the category message, not its map key, so sets and categories are
  // matched on the prefixed form.
  set->set_category(category.path());
  set->set_name(name);
  set->set_label(label);
  set->set_description(description);
  for (const std::string& action : actions) set->add_actions(action);
  for (const std::string& text : labels) set->add_action_labels(text);
  return set;
}

// The map keeps ownership through a unique_ptr, so the returned pointer survives later insertions
// and holds until Clear.
zq::cfg::PropertyCategory* PeripheralActionSetsManifestProcessor::GetOrCreateCategory(
    const std::string& path) {
  std::vector<std::string> components = Split(path, "/", false);
  if (components.empty()) {
    LOG_ERROR("Category path '%s' names no category", path.c_str());
    return nullptr;
  }
  const std::string key = NormalizedPath(components);
  auto found = categories.find(key);
  // Returns before the counter is touched, so a repeated path uses up no numbers.
  if (found != categories.end()) return found->second.get();

  // Every leading component draws a number as well, although only the
  // category of the whole path is kept.
  auto count = static_cast<int32_t>(components.size());
  // fetch_add returns the old value and reserves the whole block in one step. With the counter at
  // 5, "a/b/c" takes 5 to 7, gets 7 itself and leaves the counter at 8.
  int32_t number = categoryCounter.fetch_add(count) + count - 1;

  auto category = std::make_unique<zq::cfg::PropertyCategory>();
  category->set_path(kCategoryPrefix + key);
  // A provisional label from the last component; ProcessActionsInCategory replaces it with the
  // manifest's own.
  category->set_label(SplitCamelCase(components.back()));
  category->set_index(number);
  // Taken before the move below, which leaves category null.
  zq::cfg::PropertyCategory* result = category.get();
  categories.emplace(key, std::move(category));
  return result;
}

// Normalizes like GetOrCreateCategory but never creates. A path without components searches for
// the empty key, which is never stored, and so gives null.
zq::cfg::PropertyCategory* PeripheralActionSetsManifestProcessor::FindCategory(
    const std::string& path) const {
  auto found = categories.find(NormalizedPath(Split(path, "/", false)));
  return found != categories.end() ? found->second.get() : nullptr;
}

std::vector<const zq::cfg::PropertyCategory*> PeripheralActionSetsManifestProcessor::GetCategories() const {
  std::vector<const zq::cfg::PropertyCategory*> result;
  result.reserve(categories.size());
  for (const auto& [path, category] : categories) result.push_back(category.get());
  return result;
}
