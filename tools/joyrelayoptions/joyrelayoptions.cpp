#include "joyrelayoptions.h"

#include <cstdio>

#include "logger.h"
#include "manifestprocessor.h"
#include "osutils.h"
#include "peripheralcliprocessor.h"

std::vector<std::string> StartedDevices(const std::string& manifestPath, const std::string& firstName) {
  ManifestProcessor manifest;
  std::vector<std::string> names;
  if (!manifest.ProcessManifest(manifestPath)) return names;
  for (const ManifestProcessor::ManifestData& entry : manifest.GetDatas()) names.push_back(entry.deviceName);
  if (!firstName.empty() && !names.empty()) names[0] = firstName;
  return names;
}

int RunJoyrelayOptions(const std::vector<std::string>& options) {
  // The parser's complaints name the program, as the program's own do.
  std::vector<std::string> words = {"joyrelay"};
  words.insert(words.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  CLIProcessor parser;
  if (!parser.ProcessParams(static_cast<int>(words.size()), argv.data())) return JOYRELAY_OPTIONS_REFUSED;
  const JoyrelayParams& params = parser.GetParams();
  if (params.exitRequested) return JOYRELAY_OPTIONS_HELP_SHOWN;
  // The manifest's complaints are the program's to say when it starts; the
  // logging options may have pointed this process's log at the program's
  // log file, which must not get them either.
  Logger::Get()->Reset(false);
  const std::string path =
      params.manifestPath.empty() ? GetDataDirectory() + "JoyrelayManifest.json" : params.manifestPath;
  for (const std::string& name : StartedDevices(path, params.deviceName)) printf("%s\n", name.c_str());
  return JOYRELAY_OPTIONS_READ;
}
