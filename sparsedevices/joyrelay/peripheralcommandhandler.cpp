/*
 * Answers the requests of a peripheral device, either by calling the Joyrelay that SetDevice
 * stored or by converting configurations between messages and JSON. RegisterHandlers enters the
 * request types, and each On method then handles one type. Handlers that use the device test it
 * for null and mostly fall back to an empty or negative reply. The four conversion handlers ignore
 * the device: they pass the pipe and the shared PeripheralFormat to common Answer functions, and
 * PeripheralFormat supplies the reading and writing specific to controller configurations.
 */
#include "peripheralcommandhandler.h"

#include <string>
#include <vector>

#include "KeyMouseInput.pb.h"
#include "configurationmanifestanswers.h"
#include "controllerconfigurationmanifest.h"
#include "joyrelay.h"
#include "manifestprocessor.h"
#include "peripherals.pb.h"
#include "sparsedevicerequests.pb.h"

namespace {

// Whether a controller configuration read succeeded; else error is the
// answer: the parser's own errors for text that is no JSON.
bool Accepted(ControllerConfigurationRead read, const std::string& parserErrors, std::string& error) {
  // error is written only on failure. Failures other than kNotJson give the fixed
  // kManifestParseError, as there the parser's text is not the cause.
  if (read == ControllerConfigurationRead::kRead) return true;
  error = read == ControllerConfigurationRead::kNotJson ? parserErrors : kManifestParseError;
  return false;
}

// Controller configurations: upgraded to the latest binding scheme when
// read, written with its version and the peripheral device type.
const ConfigurationManifestFormat& PeripheralFormat() {
  // Built on the first call and shared by later ones, so the returned reference stays valid. The
  // lambdas capture nothing and keep no state between requests.
  static const ConfigurationManifestFormat format{
      [](const std::string& text, ManifestProcessor& processor, std::string& error) {
        std::string parserErrors;
        // parserErrors is passed to Accepted by reference, and the read completes before
        // Accepted's body runs. Accepted therefore sees the errors of this read, whatever order
        // its arguments are evaluated in.
        return Accepted(ReadControllerConfiguration(text, processor, parserErrors), parserErrors, error);
      },
      [](const std::string& text, ManifestProcessor& processor, std::string& error) {
        std::string parserErrors;
        return Accepted(ReadMultiControllerConfiguration(text, processor, parserErrors), parserErrors, error);
      },
      [](ManifestProcessor::ManifestData& entry) {
        // The type is set on the caller's entry before writing, so a device type that came with
        // the request is overwritten.
        entry.deviceType = "Peripheral";
        return WriteControllerConfiguration(entry);
      },
      [](std::vector<ManifestProcessor::ManifestData>& entries) {
        for (ManifestProcessor::ManifestData& entry : entries) entry.deviceType = "Peripheral";
        return WriteMultiControllerConfiguration(entries);
      },
  };
  return format;
}

}  // namespace

// SetOwnDevice gets peripheralDevice_ itself to fill in, and the method name as text.
bool PeripheralCommandHandler::SetDevice(SparseDevice* device) {
  return SetOwnDevice(device, peripheralDevice_, "PeripheralCommandHandler::SetDevice");
}

// A new request needs an entry here besides its On method. The result is true in every case, so it
// says nothing about the single entries.
bool PeripheralCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnKeyInput));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnMouseMoveInput));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnMouseButtonInput));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnMouseScrollInput));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnGetPeripheralActionSets));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnIsValidPeripheralActionMapping));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnBeginScanningPeripheralInput));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnGetLastScannedPeripheralInput));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnStopScanningPeripheralInput));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnGetControllerConfigurationManifests));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnSerializeDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnSerializeMultiDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnDeserializeDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(PeripheralCommandHandler, OnDeserializeMultiDeviceConfiguration));
  return true;
}

// Without a device the input is dropped, yet the empty reply still goes out, so the sender is not
// left waiting. The mouse handlers below follow the same pattern.
bool PeripheralCommandHandler::OnKeyInput(const zq::sd::KeyInput& request) {
  if (peripheralDevice_ != nullptr) peripheralDevice_->OnKeyInput(request);
  return Reply(zq::sd::KeyInput_Reply());
}

bool PeripheralCommandHandler::OnMouseMoveInput(const zq::sd::MouseMoveInput& request) {
  if (peripheralDevice_ != nullptr) peripheralDevice_->OnMouseMoveInput(request);
  return Reply(zq::sd::MouseMoveInput_Reply());
}

bool PeripheralCommandHandler::OnMouseButtonInput(const zq::sd::MouseButtonInput& request) {
  if (peripheralDevice_ != nullptr) peripheralDevice_->OnMouseButtonInput(request);
  return Reply(zq::sd::MouseButtonInput_Reply());
}

bool PeripheralCommandHandler::OnMouseScrollInput(const zq::sd::MouseScrollInput& request) {
  if (peripheralDevice_ != nullptr) peripheralDevice_->OnMouseScrollInput(request);
  return Reply(zq::sd::MouseScrollInput_Reply());
}

bool PeripheralCommandHandler::OnGetPeripheralActionSets(const zq::sd::GetPeripheralActionSets& /*request*/) {
  // An error rather than an empty list, so the client can tell a missing device from a device that
  // has no action sets.
  if (peripheralDevice_ == nullptr) return SendErrorAndLog("no peripheral action sets available");
  zq::sd::GetPeripheralActionSets_Reply reply;
  for (const auto& set : peripheralDevice_->GetActionSets().GetActionSets()) {
    // Null entries are skipped and the others copied into the reply: three sets with one null give
    // two in the answer. Positions in the reply can thus differ from those in the device's list.
    if (set) *reply.add_action_sets() = *set;
  }
  return Reply(reply);
}

bool PeripheralCommandHandler::OnIsValidPeripheralActionMapping(
    const zq::sd::IsValidPeripheralActionMapping& request) {
  zq::sd::IsValidPeripheralActionMapping_Reply reply;
  // Without a device no action can be valid, so the answer is InvalidAction rather than an error.
  reply.set_result(peripheralDevice_ != nullptr
                       ? peripheralDevice_->IsValidMapping(request.action(), request.input())
                       : zq::sd::IsValidPeripheralActionMapping_Result_InvalidAction);
  return Reply(reply);
}

bool PeripheralCommandHandler::OnBeginScanningPeripheralInput(
    const zq::sd::BeginScanningPeripheralInput& /*request*/) {
  if (peripheralDevice_ != nullptr) peripheralDevice_->BeginScanning();
  return Reply(zq::sd::BeginScanningPeripheralInput_Reply());
}

bool PeripheralCommandHandler::OnGetLastScannedPeripheralInput(
    const zq::sd::GetLastScannedPeripheralInput& /*request*/) {
  zq::sd::GetLastScannedPeripheralInput_Reply reply;
  // An empty string is the answer when there is no device.
  reply.set_input(peripheralDevice_ != nullptr ? peripheralDevice_->GetLastScannedInput() : std::string());
  return Reply(reply);
}

bool PeripheralCommandHandler::OnStopScanningPeripheralInput(
    const zq::sd::StopScanningPeripheralInput& /*request*/) {
  // The device gets no separate stop call; clearing the last scanned input is all this request
  // does to it.
  if (peripheralDevice_ != nullptr) peripheralDevice_->ClearLastScannedInput();
  return Reply(zq::sd::StopScanningPeripheralInput_Reply());
}

bool PeripheralCommandHandler::OnGetControllerConfigurationManifests(
    const zq::sd::GetControllerConfigurationManifests& /*request*/) {
  zq::sd::GetControllerConfigurationManifests_Reply reply;
  if (peripheralDevice_ != nullptr) {
    for (const auto& [label, path] : peripheralDevice_->GetControllerConfigurationManifests()) {
      // The reply owns the new pair, so the pointer is only used to fill it. Both strings go out
      // as the device gives them; no manifest is opened here.
      zq::sd::ControllerConfigurationPair* pair = reply.add_manifests();
      pair->set_name(label);
      pair->set_manifest(path);
    }
  }
  return Reply(reply);
}

bool PeripheralCommandHandler::OnSerializeDeviceConfiguration(
    const zq::sd::SerializeDeviceConfiguration& request) {
  // The Answer function gets the pipe and sends the answer itself. Calling Reply here as well
  // would break the rule of one answer per request. The same holds for the three handlers below.
  return AnswerSerializeDeviceConfiguration(pipe_, request, PeripheralFormat());
}

bool PeripheralCommandHandler::OnSerializeMultiDeviceConfiguration(
    const zq::sd::SerializeMultiDeviceConfiguration& request) {
  return AnswerSerializeMultiDeviceConfiguration(pipe_, request, PeripheralFormat());
}

bool PeripheralCommandHandler::OnDeserializeDeviceConfiguration(
    const zq::sd::DeserializeDeviceConfiguration& request) {
  return AnswerDeserializeDeviceConfiguration(pipe_, request, PeripheralFormat());
}

bool PeripheralCommandHandler::OnDeserializeMultiDeviceConfiguration(
    const zq::sd::DeserializeMultiDeviceConfiguration& request) {
  return AnswerDeserializeMultiDeviceConfiguration(pipe_, request, PeripheralFormat());
}
