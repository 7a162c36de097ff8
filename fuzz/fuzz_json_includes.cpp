// JSON documents read from files: the parser, "Includes" resolved against
// the document's directory, and the binding scheme upgrade chain. The input
// is up to four files separated by "\n----\n": the document ("main.json")
// and "a.json", "b.json", "c.json" that it may include.

#include <sstream>

#include "fuzzsupport.h"
#include "jsonutils.h"
#include "peripheralbindingschemeupgrader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  // Includes that are not beside the document are looked for here.
  setenv("ZQ_DAZ_DATA", fuzz::ScratchDirectory::Get().Path().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchDirectory& scratch = fuzz::ScratchDirectory::Get();
  const std::vector<std::string> parts = fuzz::SplitParts(fuzz::Text(data, size));
  static const char* const kNames[] = {"main.json", "a.json", "b.json", "c.json"};
  std::string mainPath;
  for (size_t i = 0; i < parts.size() && i < 4; ++i) {
    std::string path = scratch.Write(kNames[i], parts[i]);
    if (i == 0) mainPath = path;
  }

  Json::Value document;
  std::ostringstream errors;
  if (GetJsonRootOfFile(mainPath, document, errors)) {
    // The chain from the document's own version, as a reader runs it, and
    // each step from every starting version.
    Json::Value copy = document;
    PeripheralBindingSchemeUpgrader().UpgradeForReading(copy);
    copy = document;
    PeripheralBindingSchemeUpgrader().UpgradeMultiForReading(copy);
    copy = document;
    PeripheralBindingSchemeUpgrader().UpgradeMultiManifest(copy);
    for (uint32_t version = 0; version <= 5; ++version) {
      copy = document;
      PeripheralBindingSchemeUpgrader().Upgrade(version, copy);
    }
  }
  scratch.Clear();
  return 0;
}
