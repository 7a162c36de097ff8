// The action sets manifest ("PeripheralActionSets.json"), read from a file as
// the peripheral device reads it, and walked as its dump and answers do.

#include "fuzzsupport.h"
#include "peripheralactionsetsmanifestprocessor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchDirectory& scratch = fuzz::ScratchDirectory::Get();
  const std::string path = scratch.Write("PeripheralActionSets.json", fuzz::Text(data, size));
  PeripheralActionSetsManifestProcessor processor;
  if (processor.ParseManifest(path)) {
    size_t total = 0;
    for (const zq::cfg::PropertyCategory* category : processor.GetCategories()) {
      total += category->ByteSizeLong();
      processor.FindCategory(category->path());
    }
    for (const auto& set : processor.GetActionSets()) total += set->ByteSizeLong();
    (void)total;
  }
  scratch.Clear();
  return 0;
}
