// The sparse device manifest: one device, several devices or a device's
// configuration, read as the application reads its manifest text, then each
// entry written back as a configuration manifest and read again.

#include "fuzzsupport.h"
#include "manifestprocessor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ManifestProcessor processor;
  if (!processor.ProcessManifestString(fuzz::Text(data, size))) return 0;

  std::vector<ManifestProcessor::ManifestData>& entries = processor.GetDataVector();
  for (ManifestProcessor::ManifestData& entry : entries) {
    ManifestProcessor again;
    again.ProcessManifestString(ManifestProcessor::WriteConfigurationManifest(entry));
    for (ChannelDescriptor* descriptor : entry.TakeCustomChannels()) delete descriptor;
  }
  ManifestProcessor again;
  again.ProcessManifestString(ManifestProcessor::WriteMultiConfigurationManifest(entries));
  return 0;
}
