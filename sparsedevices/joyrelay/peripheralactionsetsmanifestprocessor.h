#pragma once

#include <json/json.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peripherals.pb.h"
#include "properties.pb.h"

// Reads the action sets manifest ("PeripheralActionSets.json"): how a user
// interface presents the bindable actions, grouped into categories (a tree of
// '/'-separated paths) and, within a category, into named sets of "Action-"
// settings with display labels.
//
// Each peripheral device owns one. It is filled once while the device
// initialises, on the device's thread, and only read afterwards (by the
// device's command handler and, once the devices run, the console thread).
class PeripheralActionSetsManifestProcessor {
 public:
  PeripheralActionSetsManifestProcessor() = default;
  ~PeripheralActionSetsManifestProcessor();
  PeripheralActionSetsManifestProcessor(const PeripheralActionSetsManifestProcessor&) = delete;
  PeripheralActionSetsManifestProcessor& operator=(const PeripheralActionSetsManifestProcessor&) = delete;

  // Loads the file; an empty path loads nothing and succeeds.
  bool ParseManifest(const std::string& path);
  // Reads the "CategoryActions" of a parsed document into fresh members.
  bool ProcessManifest(const Json::Value& document);
  // One element of "CategoryActions"; a path with "$NUM" is read for the
  // instances 0 and 1.
  bool ProcessCategoryAction(const Json::Value& entry);
  // The category and the action sets of one entry; instance is -1 for a path
  // without "$NUM".
  bool ProcessActionsInCategory(const std::string& context, const std::string& categoryPath, int instance,
                                const Json::Value& entry);
  // One action set of a category; empty (after logging why) on an error.
  std::unique_ptr<zq::sd::PeripheralActionSet> CreateActionSet(const std::string& context,
                                                               const zq::cfg::PropertyCategory& category,
                                                               const Json::Value& actionSet, int instance);
  // The category of a path (after "$NUM" substitution, without prefix),
  // created and numbered on first use; null for a path without any named
  // component ("" or "/"). Empty components do not count: "a//b/" is "a/b".
  zq::cfg::PropertyCategory* GetOrCreateCategory(const std::string& path);
  zq::cfg::PropertyCategory* FindCategory(const std::string& path) const;
  // Every category, in ascending path order.
  std::vector<const zq::cfg::PropertyCategory*> GetCategories() const;
  // The action sets in manifest order.
  const std::vector<std::unique_ptr<zq::sd::PeripheralActionSet>>& GetActionSets() const {
    return actionSets;
  }
  void Clear();

  // The prefix of every category's path, "PeripheralActions-".
  static const char* const kCategoryPrefix;

 private:
  // Keyed by the path without empty components.
  std::map<std::string, std::unique_ptr<zq::cfg::PropertyCategory>> categories;
  std::vector<std::unique_ptr<zq::sd::PeripheralActionSet>> actionSets;
};
