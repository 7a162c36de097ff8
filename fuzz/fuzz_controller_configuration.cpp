// Controller configuration manifests (one device, or several under
// "Manifests"): their binding schemes brought to the latest version on
// reading, the entries read into a manifest processor, the binding map built
// from each entry's settings as a peripheral device builds it, and the
// configuration written back.

#include "controllerconfigurationmanifest.h"
#include "fakeperipheraldevice.h"
#include "fuzzsupport.h"
#include "peripheralactionconfiguration.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  return 0;
}

namespace {

void BuildBindingMap(ManifestProcessor::ManifestData& entry) {
  FakePeripheralDevice device;
  PeripheralActionConfiguration config(device);
  config.Init(entry);
  // The device installs its entry: the state with the entry's callbacks.
  device.configuration = entry.configurationState;
  config.MapActions();

  // A few lookups through what was bound.
  PeripheralAxisParams axis;
  PeripheralButtonParams button;
  zq::sd::KeyInputState key;
  if (zq::sd::KeyCode_IsValid(65)) key.set_key_code(static_cast<zq::sd::KeyCode>(65));
  key.set_pressed(true);
  for (int32_t i = -1; i < 9; ++i) {
    config.FindAxisAction(i, 0.5f, 0.16f, 0.0f, axis);
    config.FindButtonAction(i, true, button);
    config.FindMouseMoveAction(key.key_mod(), i, 1.0f, axis);
  }
  config.FindKeyAction(key, button);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  std::string errors;
  {
    ManifestProcessor processor;
    if (ReadControllerConfiguration(text, processor, errors) == ControllerConfigurationRead::kRead) {
      for (ManifestProcessor::ManifestData& entry : processor.GetDataVector()) {
        BuildBindingMap(entry);
        WriteControllerConfiguration(entry);
      }
    }
  }
  {
    ManifestProcessor processor;
    if (ReadMultiControllerConfiguration(text, processor, errors) == ControllerConfigurationRead::kRead) {
      for (ManifestProcessor::ManifestData& entry : processor.GetDataVector()) BuildBindingMap(entry);
      WriteMultiControllerConfiguration(processor.GetDataVector());
    }
  }
  // The list entry that names a configuration file.
  std::string label, relativePath;
  ParseControllerConfigurationEntry(text, "KeyMouse", label, relativePath);
  return 0;
}
