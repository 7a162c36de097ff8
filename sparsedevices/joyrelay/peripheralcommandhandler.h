#pragma once

#include <google/protobuf/message_lite.h>

#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"

class Joyrelay;

// The requests of a peripheral device: key and mouse input, input scanning,
// the action sets, the mapping check, the controller configuration
// manifests, and conversions of device configurations between their message
// and JSON manifest forms (the conversions touch no device state). Runs on
// the device's thread; every request gets exactly one reply or error.
class PeripheralCommandHandler : public ASparseDeviceCommandHandler {
 public:
  void SetDevice(SparseDevice* device) override;
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  bool OnKeyInput(AMessage* message);
  bool OnMouseMoveInput(AMessage* message);
  bool OnMouseButtonInput(AMessage* message);
  bool OnMouseScrollInput(AMessage* message);
  bool OnGetPeripheralActionSets(AMessage* message);
  bool OnIsValidPeripheralActionMapping(AMessage* message);
  bool OnBeginScanningPeripheralInput(AMessage* message);
  bool OnGetLastScannedPeripheralInput(AMessage* message);
  bool OnStopScanningPeripheralInput(AMessage* message);
  bool OnGetControllerConfigurationManifests(AMessage* message);
  bool OnSerializeDeviceConfiguration(AMessage* message);
  bool OnDeserializeDeviceConfiguration(AMessage* message);
  bool OnSerializeMultiDeviceConfiguration(AMessage* message);
  bool OnDeserializeMultiDeviceConfiguration(AMessage* message);

  // The answer to a document the manifest reader refused.
  static const char* const kManifestParseError;

 private:
  template <typename Request>
  Request Decode(AMessage* message);
  bool Reply(const google::protobuf::MessageLite& reply);

  Joyrelay* peripheralDevice = nullptr;  // not owned: the device owns this handler
};
