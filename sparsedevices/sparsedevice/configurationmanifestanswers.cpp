/*
 * Converts between request messages and manifest text, using ManifestData as the form in between.
 * The serialize functions build entries from the request and pass them to the format's writer; the
 * deserialize functions let the format's reader fill a local processor and copy its entries into
 * the reply. Nothing is kept between calls. Each function calls one member of the format, which
 * must be set, because calling an empty std::function throws.
 */
#include "configurationmanifestanswers.h"

#include "configurationstate.h"
#include "messageutils.h"
#include "requestrefusal.h"
#include "stringutils.h"

// The extern declaration in the included header gives this constant external linkage; a
// namespace-scope const would otherwise be local to this source file.
const char* const kManifestParseError = "manifest parse error (see log)";

namespace {

// A manifest entry holding the given name, label and settings, as the
// serialize requests write it.
template <typename Settings>
ManifestProcessor::ManifestData MakeEntry(const std::string& name, const std::string& label,
                                          const Settings& settings) {
  ManifestProcessor::ManifestData entry;
  for (const zq::cfg::ConfigurationSetting& setting : settings) {
    entry.configurationState.SetValue(setting.name(), setting.value());
  }
  entry.deviceName = name;
  entry.deviceLabel = label;
  return entry;
}

void CopySettings(ConfigurationState& state,
                  google::protobuf::RepeatedPtrField<zq::cfg::ConfigurationSetting>* out) {
  for (const zq::cfg::ConfigurationSetting* setting : state.GetSettings().GetAll()) {
    // Appends a copy and never clears out, so the caller passes a field that is still empty. Null
    // entries are skipped, which can make the result shorter than the state's list.
    if (setting != nullptr) *out->Add() = *setting;
  }
}

bool Send(AMessagePipeRequestReply* pipe, const google::protobuf::MessageLite& reply) {
  return MessageUtils::Send(pipe, reply, kInfiniteTimeout, nullptr);
}

// A manifest that cannot be read, refused with the format's text. The text
// may be the parser's messages, which quote the request's manifest where it
// stopped: the requester gets them as they are, the log escaped and cut.
bool RefuseManifest(AMessagePipeRequestReply* pipe, const std::string& error) {
  return SendRequestErrorAndLog<zq::daz::Error>(pipe, error, LoggedLines(error));
}

}  // namespace

bool AnswerSerializeDeviceConfiguration(AMessagePipeRequestReply* pipe,
                                        const zq::sd::SerializeDeviceConfiguration& request,
                                        const ConfigurationManifestFormat& format) {
  // A named, non-const local, because the writer takes its entry by non-const reference.
  ManifestProcessor::ManifestData entry =
      MakeEntry(request.device_name(), request.device_label(), request.settings());
  zq::sd::SerializeDeviceConfiguration_Reply reply;
  reply.set_manifest(format.write(entry));
  return Send(pipe, reply);
}

bool AnswerDeserializeDeviceConfiguration(AMessagePipeRequestReply* pipe,
                                          const zq::sd::DeserializeDeviceConfiguration& request,
                                          const ConfigurationManifestFormat& format) {
  ManifestProcessor processor;
  std::string error;
  // Returns before a reply is built, so a refused manifest gets the error as its one answer. The
  // result is that of the send: true here means the refusal went out, not that the manifest was
  // read.
  if (!format.read(request.manifest(), processor, error)) return RefuseManifest(pipe, error);
  ManifestProcessor::ManifestData& entry = processor.GetData();
  zq::sd::DeserializeDeviceConfiguration_Reply reply;
  reply.set_device_name(entry.deviceName);
  reply.set_device_label(entry.deviceLabel);
  CopySettings(entry.configurationState, reply.mutable_settings());
  return Send(pipe, reply);
}

bool AnswerSerializeMultiDeviceConfiguration(AMessagePipeRequestReply* pipe,
                                             const zq::sd::SerializeMultiDeviceConfiguration& request,
                                             const ConfigurationManifestFormat& format) {
  std::vector<ManifestProcessor::ManifestData> entries;
  // Entries keep the request's device order, and names are not compared, so two devices of the
  // same name become two entries. A request without devices still reaches the writer, with an
  // empty vector.
  for (const zq::sd::DeviceConfigurationData& device : request.devices()) {
    entries.push_back(MakeEntry(device.device_name(), device.device_label(), device.settings()));
  }
  zq::sd::SerializeMultiDeviceConfiguration_Reply reply;
  reply.set_manifest(format.writeMulti(entries));
  return Send(pipe, reply);
}

bool AnswerDeserializeMultiDeviceConfiguration(AMessagePipeRequestReply* pipe,
                                               const zq::sd::DeserializeMultiDeviceConfiguration& request,
                                               const ConfigurationManifestFormat& format) {
  ManifestProcessor processor;
  std::string error;
  if (!format.readMulti(request.manifest(), processor, error)) return RefuseManifest(pipe, error);
  zq::sd::DeserializeMultiDeviceConfiguration_Reply reply;
  // A manifest that is read successfully but yields no entries gives a reply with no devices, not
  // an error.
  for (ManifestProcessor::ManifestData& entry : processor.GetDatas()) {
    // The reply owns the added element, so filling it through the pointer is enough and nothing
    // has to be freed.
    zq::sd::DeviceConfigurationData* device = reply.add_devices();
    device->set_device_name(entry.deviceName);
    device->set_device_label(entry.deviceLabel);
    CopySettings(entry.configurationState, device->mutable_settings());
  }
  return Send(pipe, reply);
}
