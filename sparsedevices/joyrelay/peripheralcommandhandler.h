#pragma once

#include <string>
#include <unordered_map>

#include "KeyMouseInput.pb.h"
#include "asparsedevicecommandhandler.h"
#include "peripherals.pb.h"
#include "sparsedevicerequests.pb.h"

class Joyrelay;

// The requests of a peripheral device: key and mouse input, input scanning,
// the action sets, the mapping check, the controller configuration
// manifests, and conversions of device configurations between their message
// and JSON manifest forms (the conversions touch no device state). Runs on
// the device's thread; every request gets exactly one reply or error.
class PeripheralCommandHandler : public ASparseDeviceCommandHandler {
 public:
  bool SetDevice(SparseDevice* device) override;
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  bool OnKeyInput(const zq::sd::KeyInput& request);
  bool OnMouseMoveInput(const zq::sd::MouseMoveInput& request);
  bool OnMouseButtonInput(const zq::sd::MouseButtonInput& request);
  bool OnMouseScrollInput(const zq::sd::MouseScrollInput& request);
  bool OnGetPeripheralActionSets(const zq::sd::GetPeripheralActionSets& request);
  bool OnIsValidPeripheralActionMapping(const zq::sd::IsValidPeripheralActionMapping& request);
  bool OnBeginScanningPeripheralInput(const zq::sd::BeginScanningPeripheralInput& request);
  bool OnGetLastScannedPeripheralInput(const zq::sd::GetLastScannedPeripheralInput& request);
  bool OnStopScanningPeripheralInput(const zq::sd::StopScanningPeripheralInput& request);
  bool OnGetControllerConfigurationManifests(const zq::sd::GetControllerConfigurationManifests& request);
  bool OnSerializeDeviceConfiguration(const zq::sd::SerializeDeviceConfiguration& request);
  bool OnDeserializeDeviceConfiguration(const zq::sd::DeserializeDeviceConfiguration& request);
  bool OnSerializeMultiDeviceConfiguration(const zq::sd::SerializeMultiDeviceConfiguration& request);
  bool OnDeserializeMultiDeviceConfiguration(const zq::sd::DeserializeMultiDeviceConfiguration& request);

 private:
  // Not owned: the device owns this handler. Set by SetDevice, which refuses
  // any other device, so never null while the device keeps the handler.
  Joyrelay* peripheralDevice_ = nullptr;
};
