// The hand-tracking keypoints file, read from a file as the hand-tracking
// device reads it, and its keyposes looked up.

#include "fuzzsupport.h"
#include "handtrackingmanifestprocessor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchDirectory& scratch = fuzz::ScratchDirectory::Get();
  const std::string path = scratch.Write("HandTrackingKeypoints.json", fuzz::Text(data, size));
  HandTrackingManifestProcessor processor;
  if (processor.ParseHandTrackingKeypointsManifest(path)) {
    // A second reading replaces the entries of the first.
    processor.ParseHandTrackingKeypointsManifest(path);
    for (const char* name : {"", "Open", "Fist", "OpenHand"}) processor.FindKeyposeDescriptor(name);
    processor.GetKeyposeDescriptorCount();
  }
  scratch.Clear();
  return 0;
}
