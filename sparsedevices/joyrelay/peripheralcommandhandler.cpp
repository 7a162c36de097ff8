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

void PeripheralCommandHandler::SetDevice(SparseDevice* device) {
  peripheralDevice = dynamic_cast<Joyrelay*>(device);
  ASparseDeviceCommandHandler::SetDevice(device);
}

bool PeripheralCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  using H = PeripheralCommandHandler;
  auto enter = [this, &typeKeys](const google::protobuf::MessageLite& prototype,
                                 bool (H::*handler)(AMessage*)) {
    EnterHandler(typeKeys, 1, prototype,
                 [this, handler](AMessage* message) { return (this->*handler)(message); });
  };
  enter(zq::sd::KeyInput(), &H::OnKeyInput);
  enter(zq::sd::MouseMoveInput(), &H::OnMouseMoveInput);
  enter(zq::sd::MouseButtonInput(), &H::OnMouseButtonInput);
  enter(zq::sd::MouseScrollInput(), &H::OnMouseScrollInput);
  enter(zq::sd::GetPeripheralActionSets(), &H::OnGetPeripheralActionSets);
  enter(zq::sd::IsValidPeripheralActionMapping(), &H::OnIsValidPeripheralActionMapping);
  enter(zq::sd::BeginScanningPeripheralInput(), &H::OnBeginScanningPeripheralInput);
  enter(zq::sd::GetLastScannedPeripheralInput(), &H::OnGetLastScannedPeripheralInput);
  enter(zq::sd::StopScanningPeripheralInput(), &H::OnStopScanningPeripheralInput);
  enter(zq::sd::GetControllerConfigurationManifests(), &H::OnGetControllerConfigurationManifests);
  enter(zq::sd::SerializeDeviceConfiguration(), &H::OnSerializeDeviceConfiguration);
  enter(zq::sd::DeserializeDeviceConfiguration(), &H::OnDeserializeDeviceConfiguration);
  enter(zq::sd::SerializeMultiDeviceConfiguration(), &H::OnSerializeMultiDeviceConfiguration);
  enter(zq::sd::DeserializeMultiDeviceConfiguration(), &H::OnDeserializeMultiDeviceConfiguration);
  return true;
}

template <typename Request>
Request PeripheralCommandHandler::Decode(AMessage* message) {
  // Not tested: a request that did not parse is served with what was read.
  Request request;
  if (messageContext != nullptr) messageContext->DecodeMessage(message, &request);
  return request;
}

bool PeripheralCommandHandler::Reply(const google::protobuf::MessageLite& reply) {
  return MessageUtils::Send(pipe, reply, kInfiniteTimeout, nullptr);
}

bool PeripheralCommandHandler::OnKeyInput(AMessage* message) {
  TRACE_HANDLER("OnKeyInput");
  zq::sd::KeyInput request = Decode<zq::sd::KeyInput>(message);
  if (peripheralDevice != nullptr) peripheralDevice->OnKeyInput(request);
  return Reply(zq::sd::KeyInput_Reply());
}

bool PeripheralCommandHandler::OnMouseMoveInput(AMessage* message) {
  TRACE_HANDLER("OnMouseMoveInput");
  zq::sd::MouseMoveInput request = Decode<zq::sd::MouseMoveInput>(message);
  if (peripheralDevice != nullptr) peripheralDevice->OnMouseMoveInput(request);
  return Reply(zq::sd::MouseMoveInput_Reply());
}

bool PeripheralCommandHandler::OnMouseButtonInput(AMessage* message) {
  TRACE_HANDLER("OnMouseButtonInput");
  zq::sd::MouseButtonInput request = Decode<zq::sd::MouseButtonInput>(message);
  if (peripheralDevice != nullptr) peripheralDevice->OnMouseButtonInput(request);
  return Reply(zq::sd::MouseButtonInput_Reply());
}

bool PeripheralCommandHandler::OnMouseScrollInput(AMessage* message) {
  TRACE_HANDLER("OnMouseScrollInput");
  zq::sd::MouseScrollInput request = Decode<zq::sd::MouseScrollInput>(message);
  if (peripheralDevice != nullptr) peripheralDevice->OnMouseScrollInput(request);
  return Reply(zq::sd::MouseScrollInput_Reply());
}

bool PeripheralCommandHandler::OnGetPeripheralActionSets(AMessage* message) {
  TRACE_HANDLER("OnGetPeripheralActionSets");
  Decode<zq::sd::GetPeripheralActionSets>(message);
  if (peripheralDevice == nullptr)
    return MessageUtils::SendErrorAndLog(pipe, "no peripheral action sets available");
  zq::sd::GetPeripheralActionSets_Reply reply;
  for (const auto& set : peripheralDevice->GetActionSets().GetActionSets()) {
    if (set) *reply.add_action_sets() = *set;
  }
  return Reply(reply);
}

bool PeripheralCommandHandler::OnIsValidPeripheralActionMapping(AMessage* message) {
  TRACE_HANDLER("OnIsValidPeripheralActionMapping");
  zq::sd::IsValidPeripheralActionMapping request = Decode<zq::sd::IsValidPeripheralActionMapping>(message);
  zq::sd::IsValidPeripheralActionMapping_Reply reply;
  reply.set_result(peripheralDevice != nullptr
                       ? peripheralDevice->IsValidMapping(request.action(), request.input())
                       : zq::sd::IsValidPeripheralActionMapping_Result_InvalidAction);
  return Reply(reply);
}

bool PeripheralCommandHandler::OnBeginScanningPeripheralInput(AMessage* message) {
  TRACE_HANDLER("OnBeginScanningPeripheralInput");
  Decode<zq::sd::BeginScanningPeripheralInput>(message);
  if (peripheralDevice != nullptr) peripheralDevice->BeginScanning();
  return Reply(zq::sd::BeginScanningPeripheralInput_Reply());
}

bool PeripheralCommandHandler::OnGetLastScannedPeripheralInput(AMessage* message) {
  TRACE_HANDLER("OnGetLastScannedPeripheralInput");
  Decode<zq::sd::GetLastScannedPeripheralInput>(message);
  zq::sd::GetLastScannedPeripheralInput_Reply reply;
  reply.set_input(peripheralDevice != nullptr ? peripheralDevice->GetLastScannedInput() : std::string());
  return Reply(reply);
}

bool PeripheralCommandHandler::OnStopScanningPeripheralInput(AMessage* message) {
  TRACE_HANDLER("OnStopScanningPeripheralInput");
  Decode<zq::sd::StopScanningPeripheralInput>(message);
  if (peripheralDevice != nullptr) peripheralDevice->ClearLastScannedInput();
  return Reply(zq::sd::StopScanningPeripheralInput_Reply());
}

bool PeripheralCommandHandler::OnGetControllerConfigurationManifests(AMessage* message) {
  TRACE_HANDLER("OnGetControllerConfigurationManifests");
  Decode<zq::sd::GetControllerConfigurationManifests>(message);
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

bool PeripheralCommandHandler::OnSerializeDeviceConfiguration(AMessage* message) {
  TRACE_HANDLER("OnSerializeDeviceConfiguration");
  zq::sd::SerializeDeviceConfiguration request = Decode<zq::sd::SerializeDeviceConfiguration>(message);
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

bool PeripheralCommandHandler::OnSerializeMultiDeviceConfiguration(AMessage* message) {
  TRACE_HANDLER("OnSerializeMultiDeviceConfiguration");
  zq::sd::SerializeMultiDeviceConfiguration request =
      Decode<zq::sd::SerializeMultiDeviceConfiguration>(message);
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

bool PeripheralCommandHandler::OnDeserializeDeviceConfiguration(AMessage* message) {
  TRACE_HANDLER("OnDeserializeDeviceConfiguration");
  zq::sd::DeserializeDeviceConfiguration request = Decode<zq::sd::DeserializeDeviceConfiguration>(message);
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

bool PeripheralCommandHandler::OnDeserializeMultiDeviceConfiguration(AMessage* message) {
  TRACE_HANDLER("OnDeserializeMultiDeviceConfiguration");
  zq::sd::DeserializeMultiDeviceConfiguration request =
      Decode<zq::sd::DeserializeMultiDeviceConfiguration>(message);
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
