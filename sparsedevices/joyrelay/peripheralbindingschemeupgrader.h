#pragma once

#include <json/json.h>

#include "jsonupgrader.h"

// The upgrade chain of the controller configurations' binding schemes:
// versions 1, 2 and 3 are brought to 4 in memory each time a document is
// read (the file is never rewritten). Make one per read, on the reading
// thread.
class PeripheralBindingSchemeUpgrader : public JsonUpgrader {
 public:
  PeripheralBindingSchemeUpgrader();

  // Upgrades every element of a multi manifest ({"Manifests": [...]}) that
  // has "ConfigurationSettings", from that element's own version. False when
  // "Manifests" is missing or no array, or when any element failed; every
  // element is tried.
  bool UpgradeMultiManifest(Json::Value& document);

  // The upgrade a reader performs on one controller configuration. The
  // outcome of the chain itself does not matter to a reader (a document
  // without settings or without an upgrade path is read as it is), but a
  // document of the wrong shape must not be read at all: false only when
  // the document is no object, or "ConfigurationSettings", its
  // "BindingsVersion" or a binding the steps rewrite has the wrong JSON kind.
  bool UpgradeForReading(Json::Value& manifest);
  // The same for each element of a multi manifest. A missing or non-array
  // "Manifests" is left for the manifest reader to report.
  bool UpgradeMultiForReading(Json::Value& document);

  // The document's binding scheme version: "ConfigurationSettings" /
  // "BindingsVersion", 1 when either is absent. False (logged, naming the
  // member) when the manifest or its settings are no object or the version
  // is no integer.
  static bool GetBindingsVersion(const Json::Value& manifest, int& version);

 private:
  enum class Result { Upgraded, Failed, Unreadable };
  Result UpgradeElement(Json::Value& manifest);
  bool ForEachManifest(Json::Value& document, bool& unreadable);
};
