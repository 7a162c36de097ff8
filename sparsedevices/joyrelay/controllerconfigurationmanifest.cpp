/*
 * Reads controller configurations in a fixed order: text is parsed, the document is upgraded to
 * the latest binding scheme, and only then does the manifest processor see it, so each stage has
 * its own failure result. The text overloads do the parsing and hand over to the document
 * overloads. Writing stamps the binding version into the entry before the processor serialises it.
 * List entries are also turned into relative file paths here.
 */
#include "controllerconfigurationmanifest.h"

#include <sstream>

#include "jsonutils.h"
#include "logger.h"
#include "osutils.h"
#include "peripheralbindingschemeupgrader.h"
#include "stringutils.h"

namespace {

ControllerConfigurationRead Process(Json::Value& document, ManifestProcessor& processor) {
  return processor.ProcessManifest(document) ? ControllerConfigurationRead::kRead
                                             : ControllerConfigurationRead::kRefused;
}

// The parser's messages are handed out only on failure; a success empties parserErrors, so a
// string reused from an earlier call holds no stale text.
bool Parse(const std::string& text, Json::Value& document, std::string& parserErrors) {
  std::ostringstream errors;
  bool parsed = GetJsonRootOfString(text, document, errors);
  parserErrors = parsed ? std::string() : errors.str();
  return parsed;
}

// This changes the caller's own entry, so the version stays set after the write.
void SetLatestBindingsVersion(ManifestProcessor::ManifestData& entry) {
  entry.configurationState.SetValue("BindingsVersion", PeripheralBindingSchemeUpgrader().GetLatestVersion());
}

}  // namespace

ControllerConfigurationRead ReadControllerConfiguration(Json::Value& document, ManifestProcessor& processor) {
  if (!PeripheralBindingSchemeUpgrader().UpgradeForReading(document))
    return ControllerConfigurationRead::kUnreadable;
  return Process(document, processor);
}

ControllerConfigurationRead ReadControllerConfiguration(const std::string& text, ManifestProcessor& processor,
                                                        std::string& parserErrors) {
  Json::Value document;
  // On a parse failure the processor is left untouched and still holds whatever it held before.
  if (!Parse(text, document, parserErrors)) return ControllerConfigurationRead::kNotJson;
  return ReadControllerConfiguration(document, processor);
}

ControllerConfigurationRead ReadMultiControllerConfiguration(Json::Value& document,
                                                             ManifestProcessor& processor) {
  if (!PeripheralBindingSchemeUpgrader().UpgradeMultiForReading(document)) {
    return ControllerConfigurationRead::kUnreadable;
  }
  return Process(document, processor);
}

ControllerConfigurationRead ReadMultiControllerConfiguration(const std::string& text,
                                                             ManifestProcessor& processor,
                                                             std::string& parserErrors) {
  Json::Value document;
  if (!Parse(text, document, parserErrors)) return ControllerConfigurationRead::kNotJson;
  return ReadMultiControllerConfiguration(document, processor);
}

std::string WriteControllerConfiguration(ManifestProcessor::ManifestData& entry) {
  SetLatestBindingsVersion(entry);
  return ManifestProcessor::WriteConfigurationManifest(entry);
}

std::string WriteMultiControllerConfiguration(std::vector<ManifestProcessor::ManifestData>& entries) {
  for (ManifestProcessor::ManifestData& entry : entries) SetLatestBindingsVersion(entry);
  return ManifestProcessor::WriteMultiConfigurationManifest(entries);
}

bool ParseControllerConfigurationEntry(const std::string& entry, const std::string& keyMouseLabel,
                                       std::string& label, std::string& relativePath) {
  // For "Pad:a:b.json" the label is "Pad" and the file "a:b.json". Without a colon, substr(0,
  // npos) returns the whole text, so "Pad" gives "Pad" for both.
  size_t colon = entry.find(':');
  label = entry.substr(0, colon);
  std::string file = colon == std::string::npos ? entry : entry.substr(colon + 1);
  // Cleared before the check, so a refused entry leaves an empty path, though label is already
  // filled in.
  relativePath.clear();

  // The list comes from manifests and settings: a file name must not lead
  // out of the configurations' folder.
  if (!IsPathBelowDirectory(file)) {
    LOG_ERROR("Controller configuration '%s' of %s is not a file below its folder", LoggedText(file).c_str(),
              LoggedText(label).c_str());
    return false;
  }
  relativePath = "ControllerConfigurations/";
  if (label != keyMouseLabel) relativePath += GetPlatformName() + "/";
  relativePath += file;
  return true;
}
