#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "manifestprocessor.h"

// Controller configuration manifests: the configuration of one peripheral
// device (above all its bindings), or of several in a multi manifest
// ({"Version": 2, "Manifests": [...]}). Bindings written in an older scheme
// are brought to the latest one in memory on every read, never in the file;
// the program writes the latest scheme only.

enum class ControllerConfigurationRead {
  kRead,        // the processor holds the document's entries
  kNotJson,     // the text does not parse; the parser's messages are handed out
  kUnreadable,  // a member has the wrong JSON kind (logged, naming it)
  kRefused,     // the manifest processor refused the document (logged)
};

// Upgrades the parsed document and reads it into the processor. A document
// without settings, or of a version without an upgrade path, is read as it
// stands.
ControllerConfigurationRead ReadControllerConfiguration(Json::Value& document, ManifestProcessor& processor);
// The same from JSON text (as requests carry it).
ControllerConfigurationRead ReadControllerConfiguration(const std::string& text, ManifestProcessor& processor,
                                                        std::string& parserErrors);
// Each element of "Manifests" is upgraded from its own version.
ControllerConfigurationRead ReadMultiControllerConfiguration(Json::Value& document,
                                                             ManifestProcessor& processor);
ControllerConfigurationRead ReadMultiControllerConfiguration(const std::string& text,
                                                             ManifestProcessor& processor,
                                                             std::string& parserErrors);

// Styled JSON of one entry / of several, after setting each entry's
// "BindingsVersion" to the latest scheme, whatever it held.
std::string WriteControllerConfiguration(ManifestProcessor::ManifestData& entry);
std::string WriteMultiControllerConfiguration(std::vector<ManifestProcessor::ManifestData>& entries);

// One entry of the keyboard-and-mouse device's "ControllerConfigurations"
// list: a device label, ':' and a file name (split at the first ':'; without
// one the whole text is both). The file lies in "ControllerConfigurations/"
// for the keyboard-and-mouse device's own label, else in the platform's
// folder below it; the path is relative to the data directory. False
// (logged) for a file that would leave that folder: empty, absolute, or
// with a ".." component.
bool ParseControllerConfigurationEntry(const std::string& entry, const std::string& keyMouseLabel,
                                       std::string& label, std::string& relativePath);
