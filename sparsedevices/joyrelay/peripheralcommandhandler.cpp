#include "peripheralcommandhandler.h"

#include <exception>
#include <vector>

#include "KeyMouseInput.pb.h"
#include "controllerconfigurationmanifest.h"
#include "joyrelay.h"
#include "logger.h"
#include "manifestprocessor.h"
#include "messageutils.h"
#include "peripherals.pb.h"
#include "sparsedevicerequests.pb.h"

const char* const PeripheralCommandHandler::kManifestParseError = "manifest parse error (see log)";

namespace {

#define TRACE_HANDLER(name) LOG_TRACE("%s", "PeripheralCommandHandler::" name)

// A configuration entry of a peripheral device from the settings of a
// request, written with the latest binding scheme version.
template <typename Settings>
ManifestProcessor::ManifestData MakeEntry(const std::string& deviceName, const std::string& deviceLabel,
                                          const Settings& settings) {
  ManifestProcessor::ManifestData entry;
  for (const zq::cfg::ConfigurationSetting& setting : settings) {
    entry.configurationState.SetValue(setting.name(), setting.value());
  }
  entry.deviceName = deviceName;
  entry.deviceLabel = deviceLabel;
  entry.deviceType = "Peripheral";
  return entry;
}

void CopySettings(ManifestProcessor::ManifestData& entry,
                  google::protobuf::RepeatedPtrField<zq::cfg::ConfigurationSetting>* out) {
  for (const zq::cfg::ConfigurationSetting* setting : entry.configurationState.GetSettings().GetAll()) {
    if (setting != nullptr) *out->Add() = *setting;
  }
}

}  // namespace

bool PeripheralCommandHandler::SetDevice(SparseDevice* device) {
  return SetOwnDevice(device, peripheralDevice, "PeripheralCommandHandler::SetDevice");
}

bool PeripheralCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  using H = PeripheralCommandHandler;
  EnterRequest(typeKeys, 1, &H::OnKeyInput);
  EnterRequest(typeKeys, 1, &H::OnMouseMoveInput);
  EnterRequest(typeKeys, 1, &H::OnMouseButtonInput);
  EnterRequest(typeKeys, 1, &H::OnMouseScrollInput);
  EnterRequest(typeKeys, 1, &H::OnGetPeripheralActionSets);
  EnterRequest(typeKeys, 1, &H::OnIsValidPeripheralActionMapping);
  EnterRequest(typeKeys, 1, &H::OnBeginScanningPeripheralInput);
  EnterRequest(typeKeys, 1, &H::OnGetLastScannedPeripheralInput);
  EnterRequest(typeKeys, 1, &H::OnStopScanningPeripheralInput);
  EnterRequest(typeKeys, 1, &H::OnGetControllerConfigurationManifests);
  EnterRequest(typeKeys, 1, &H::OnSerializeDeviceConfiguration);
  EnterRequest(typeKeys, 1, &H::OnSerializeMultiDeviceConfiguration);
  EnterRequest(typeKeys, 1, &H::OnDeserializeDeviceConfiguration);
  EnterRequest(typeKeys, 1, &H::OnDeserializeMultiDeviceConfiguration);
  return true;
}

bool PeripheralCommandHandler::OnKeyInput(const zq::sd::KeyInput& request) {
  TRACE_HANDLER("OnKeyInput");
  if (peripheralDevice != nullptr) peripheralDevice->OnKeyInput(request);
  return Reply(zq::sd::KeyInput_Reply());
}

bool PeripheralCommandHandler::OnMouseMoveInput(const zq::sd::MouseMoveInput& request) {
  TRACE_HANDLER("OnMouseMoveInput");
  if (peripheralDevice != nullptr) peripheralDevice->OnMouseMoveInput(request);
  return Reply(zq::sd::MouseMoveInput_Reply());
}

bool PeripheralCommandHandler::OnMouseButtonInput(const zq::sd::MouseButtonInput& request) {
  TRACE_HANDLER("OnMouseButtonInput");
  if (peripheralDevice != nullptr) peripheralDevice->OnMouseButtonInput(request);
  return Reply(zq::sd::MouseButtonInput_Reply());
}

bool PeripheralCommandHandler::OnMouseScrollInput(const zq::sd::MouseScrollInput& request) {
  TRACE_HANDLER("OnMouseScrollInput");
  if (peripheralDevice != nullptr) peripheralDevice->OnMouseScrollInput(request);
  return Reply(zq::sd::MouseScrollInput_Reply());
}

bool PeripheralCommandHandler::OnGetPeripheralActionSets(const zq::sd::GetPeripheralActionSets& /*request*/) {
  TRACE_HANDLER("OnGetPeripheralActionSets");
  if (peripheralDevice == nullptr)
    return MessageUtils::SendErrorAndLog(pipe, "no peripheral action sets available");
  zq::sd::GetPeripheralActionSets_Reply reply;
  for (const auto& set : peripheralDevice->GetActionSets().GetActionSets()) {
    if (set) *reply.add_action_sets() = *set;
  }
  return Reply(reply);
}

bool PeripheralCommandHandler::OnIsValidPeripheralActionMapping(
    const zq::sd::IsValidPeripheralActionMapping& request) {
  TRACE_HANDLER("OnIsValidPeripheralActionMapping");
  zq::sd::IsValidPeripheralActionMapping_Reply reply;
  reply.set_result(peripheralDevice != nullptr
                       ? peripheralDevice->IsValidMapping(request.action(), request.input())
                       : zq::sd::IsValidPeripheralActionMapping_Result_InvalidAction);
  return Reply(reply);
}

bool PeripheralCommandHandler::OnBeginScanningPeripheralInput(
    const zq::sd::BeginScanningPeripheralInput& /*request*/) {
  TRACE_HANDLER("OnBeginScanningPeripheralInput");
  if (peripheralDevice != nullptr) peripheralDevice->BeginScanning();
  return Reply(zq::sd::BeginScanningPeripheralInput_Reply());
}

bool PeripheralCommandHandler::OnGetLastScannedPeripheralInput(
    const zq::sd::GetLastScannedPeripheralInput& /*request*/) {
  TRACE_HANDLER("OnGetLastScannedPeripheralInput");
  zq::sd::GetLastScannedPeripheralInput_Reply reply;
  reply.set_input(peripheralDevice != nullptr ? peripheralDevice->GetLastScannedInput() : std::string());
  return Reply(reply);
}

bool PeripheralCommandHandler::OnStopScanningPeripheralInput(
    const zq::sd::StopScanningPeripheralInput& /*request*/) {
  TRACE_HANDLER("OnStopScanningPeripheralInput");
  if (peripheralDevice != nullptr) peripheralDevice->ClearLastScannedInput();
  return Reply(zq::sd::StopScanningPeripheralInput_Reply());
}

bool PeripheralCommandHandler::OnGetControllerConfigurationManifests(
    const zq::sd::GetControllerConfigurationManifests& /*request*/) {
  TRACE_HANDLER("OnGetControllerConfigurationManifests");
  zq::sd::GetControllerConfigurationManifests_Reply reply;
  if (peripheralDevice != nullptr) {
    for (const auto& [label, path] : peripheralDevice->GetControllerConfigurationManifests()) {
      zq::sd::ControllerConfigurationPair* pair = reply.add_manifests();
      pair->set_name(label);
      pair->set_manifest(path);
    }
  }
  return Reply(reply);
}

bool PeripheralCommandHandler::OnSerializeDeviceConfiguration(
    const zq::sd::SerializeDeviceConfiguration& request) {
  TRACE_HANDLER("OnSerializeDeviceConfiguration");
  zq::sd::SerializeDeviceConfiguration_Reply reply;
  try {
    ManifestProcessor::ManifestData entry =
        MakeEntry(request.device_name(), request.device_label(), request.settings());
    reply.set_manifest(WriteControllerConfiguration(entry));
  } catch (const std::exception& error) {
    return MessageUtils::SendErrorAndLog(pipe,
                                         std::string("cannot write the configuration: ") + error.what());
  }
  return Reply(reply);
}

bool PeripheralCommandHandler::OnSerializeMultiDeviceConfiguration(
    const zq::sd::SerializeMultiDeviceConfiguration& request) {
  TRACE_HANDLER("OnSerializeMultiDeviceConfiguration");
  zq::sd::SerializeMultiDeviceConfiguration_Reply reply;
  try {
    std::vector<ManifestProcessor::ManifestData> entries;
    for (const zq::sd::DeviceConfigurationData& device : request.devices()) {
      entries.push_back(MakeEntry(device.device_name(), device.device_label(), device.settings()));
    }
    reply.set_manifest(WriteMultiControllerConfiguration(entries));
  } catch (const std::exception& error) {
    return MessageUtils::SendErrorAndLog(pipe,
                                         std::string("cannot write the configuration: ") + error.what());
  }
  return Reply(reply);
}

bool PeripheralCommandHandler::OnDeserializeDeviceConfiguration(
    const zq::sd::DeserializeDeviceConfiguration& request) {
  TRACE_HANDLER("OnDeserializeDeviceConfiguration");
  zq::sd::DeserializeDeviceConfiguration_Reply reply;
  ManifestProcessor processor;
  std::string parserErrors;
  ControllerConfigurationRead read = ControllerConfigurationRead::kRefused;
  try {
    read = ReadControllerConfiguration(request.manifest(), processor, parserErrors);
  } catch (const std::exception& error) {
    // The reader checks the kinds it reads; this is the last guard of the
    // device thread.
    LOG_ERROR("%s", error.what());
  }
  if (read == ControllerConfigurationRead::kNotJson) return MessageUtils::SendErrorAndLog(pipe, parserErrors);
  if (read != ControllerConfigurationRead::kRead)
    return MessageUtils::SendErrorAndLog(pipe, kManifestParseError);
  ManifestProcessor::ManifestData& entry = processor.GetData();
  reply.set_device_name(entry.deviceName);
  reply.set_device_label(entry.deviceLabel);
  CopySettings(entry, reply.mutable_settings());
  return Reply(reply);
}

bool PeripheralCommandHandler::OnDeserializeMultiDeviceConfiguration(
    const zq::sd::DeserializeMultiDeviceConfiguration& request) {
  TRACE_HANDLER("OnDeserializeMultiDeviceConfiguration");
  zq::sd::DeserializeMultiDeviceConfiguration_Reply reply;
  ManifestProcessor processor;
  std::string parserErrors;
  ControllerConfigurationRead read = ControllerConfigurationRead::kRefused;
  try {
    read = ReadMultiControllerConfiguration(request.manifest(), processor, parserErrors);
  } catch (const std::exception& error) {
    LOG_ERROR("%s", error.what());
  }
  if (read == ControllerConfigurationRead::kNotJson) return MessageUtils::SendErrorAndLog(pipe, parserErrors);
  if (read != ControllerConfigurationRead::kRead)
    return MessageUtils::SendErrorAndLog(pipe, kManifestParseError);
  for (ManifestProcessor::ManifestData& entry : processor.GetDatas()) {
    zq::sd::DeviceConfigurationData* device = reply.add_devices();
    device->set_device_name(entry.deviceName);
    device->set_device_label(entry.deviceLabel);
    CopySettings(entry, device->mutable_settings());
  }
  return Reply(reply);
}
