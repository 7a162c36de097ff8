/*
 * Answers the requests and messages a sparse device receives about logging, configuration, update
 * rate, life cycle, statistics, recording and playback. RegisterHandlers enters one handler for
 * each type; a handler then reads or changes the device and replies on the pipe. Changes to the
 * configuration take two passes over the request: the first adds up what announcing them would
 * cost, the device admits or refuses that cost, and only then does the second pass store anything.
 * Manifest requests go to shared answer functions together with one table of format functions.
 */
#include "sparsedevicecommandhandler.h"

#include <cmath>
#include <memory>
#include <vector>

#include "channeldescriptor.h"
#include "channelproducer.h"
#include "configurationannouncementcost.h"
#include "configurationmanifestanswers.h"
#include "configurationstate.h"
#include "daz.pb.h"
#include "logger.h"
#include "logparameterhandlers.h"
#include "manifestprocessor.h"
#include "messageutils.h"
#include "recorder.pb.h"
#include "sparsedevice.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "stats.h"
#include "stats.pb.h"
#include "stringutils.h"
#include "variantutils.h"

namespace {

// The channel type that is not offered for recording.
const char kSharedBufferChannelType[] = "Shared Buffer Data";

// Configuration manifests as the manifest processor reads and writes them.
bool ReadManifest(const std::string& text, ManifestProcessor& processor, std::string& error) {
  // Any failure to parse gives the same fixed text; on success error is left as it was.
  if (processor.ProcessManifestString(text)) return true;
  error = kManifestParseError;
  return false;
}

// Built on the first call and kept for the life of the process, so the reference may be held. One
// reader serves both single and multiple manifests; only the writers differ.
const ConfigurationManifestFormat& CommonFormat() {
  static const ConfigurationManifestFormat format{
      ReadManifest,
      ReadManifest,
      [](ManifestProcessor::ManifestData& entry) {
        return ManifestProcessor::WriteConfigurationManifest(entry);
      },
      [](std::vector<ManifestProcessor::ManifestData>& entries) {
        return ManifestProcessor::WriteMultiConfigurationManifest(entries);
      },
  };
  return format;
}

}  // namespace

// Handlers entered with EnterMessage take a bare AMessage, which does not tell their type, so a
// default instance of the message is passed along to supply it. A new handler of that shape needs
// one too.
bool SparseDeviceCommandHandler::RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) {
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnGetLogParameters));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnSetLogParameters));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnGetConfigurationPropertyInfo));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnGetDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnSetDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnResetDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnDeserializeDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnSerializeDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnDeserializeMultiDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnSerializeMultiDeviceConfiguration));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnSetDeviceMaximumUpdateRate));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnGetDeviceMaximumUpdateRate));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnNotifyServerStopping));
  EnterMessage(typeKeys, zq::sd::RefreshDevice::default_instance(),
               ZQ_HANDLER(SparseDeviceCommandHandler, OnRefreshDevice));
  EnterMessage(typeKeys, zq::sd::QuitDevice::default_instance(),
               ZQ_HANDLER(SparseDeviceCommandHandler, OnQuitDevice));
  EnterMessage(typeKeys, zq::sd::QuitApplication::default_instance(),
               ZQ_HANDLER(SparseDeviceCommandHandler, OnQuitApplication));
  // Virtual: a derived handler's version answers.
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnStartRecording));
  EnterMessage(typeKeys, zq::sd::StopRecording::default_instance(),
               ZQ_HANDLER(SparseDeviceCommandHandler, OnStopRecording));
  EnterMessage(typeKeys, zq::sd::StartPlayback::default_instance(),
               ZQ_HANDLER(SparseDeviceCommandHandler, OnStartPlayback));
  EnterMessage(typeKeys, zq::sd::StopPlayback::default_instance(),
               ZQ_HANDLER(SparseDeviceCommandHandler, OnStopPlayback));
  EnterMessage(typeKeys, zq::sd::RequestStats::default_instance(),
               ZQ_HANDLER(SparseDeviceCommandHandler, OnRequestStats));
  EnterRequest(typeKeys, ZQ_HANDLER(SparseDeviceCommandHandler, OnEnableAutomaticStatsCollection));
  return true;
}

AMessageContext* SparseDeviceCommandHandler::GetRequestContext() const {
  // Without a pipe there is no context, and the result is null.
  return pipe_ != nullptr ? pipe_->GetMessageContext() : nullptr;
}

// ---------------------------------------------------------------- logging

bool SparseDeviceCommandHandler::OnGetLogParameters(const zq::sd::GetLogParameters& request) {
  return HandleGetLogParameters(pipe_, request);
}

bool SparseDeviceCommandHandler::OnSetLogParameters(const zq::sd::SetLogParameters& request) {
  return HandleSetLogParameters(pipe_, request);
}

// ---------------------------------------------------------------- configuration

bool SparseDeviceCommandHandler::OnGetConfigurationPropertyInfo(
    const zq::sd::GetConfigurationPropertyInfo& /*request*/) {
  ConfigurationState& state = device_->GetConfigurationState();
  zq::sd::GetConfigurationPropertyInfo_Reply reply;
  zq::sd::ConfigurationPropertyInfo* info = reply.mutable_info();
  for (const zq::cfg::ConfigurationProperty* property : state.GetProperties().GetAll()) {
    *info->add_properties() = *property;
  }
  // The definitions shared between properties travel in the same reply, beside the properties
  // themselves.
  state.ExportDefinitions(*info->mutable_common_property_info());
  return Reply(reply);
}

bool SparseDeviceCommandHandler::OnGetDeviceConfiguration(const zq::sd::GetDeviceConfiguration& /*request*/) {
  zq::sd::GetDeviceConfiguration_Reply reply;
  for (const zq::cfg::ConfigurationSetting* setting :
       device_->GetConfigurationState().GetSettings().GetAll()) {
    // Only the name and the value are copied; anything else a setting carries stays out of the
    // reply.
    zq::cfg::ConfigurationSetting* out = reply.add_settings();
    out->set_name(setting->name());
    *out->mutable_value() = setting->value();
  }
  return Reply(reply);
}

// Stores settings in request order up to the first that does not convert. For a, b, c with b
// incompatible, a is stored, b is reported as the error and c is never looked at. If the cost is
// refused instead, none is stored, and the refusal is the answer even when an incompatible value
// was found too.
bool SparseDeviceCommandHandler::OnSetDeviceConfiguration(const zq::sd::SetDeviceConfiguration& request) {
  ConfigurationState& state = device_->GetConfigurationState();
  // What announcing the settings will cost, up to the first that does not
  // convert (the request stops there) or the first whose announcement passes
  // the bound (the request is refused). Read from the request itself: a
  // value is copied only to be converted, and converted again when stored.
  ConfigurationAnnouncementCost cost(state);
  int taken = 0;
  std::string incompatible;
  std::string incompatibleLogged;
  for (const zq::cfg::ConfigurationSetting& setting : request.settings()) {
    const zq::cfg::ConfigurationProperty* property = state.GetProperties().Find(setting.name());
    if (property == nullptr) {
      // An unknown name has no type to convert to, so its value is counted as it came, just as it
      // is stored below.
      cost.Store(setting.name(), setting.value());
    } else {
      zq::cfg::Variant value = setting.value();
      const std::string& type = property->property().type();
      if (!CoerceVariantToType(value, type, state)) {
        // The requester gets its own name and value back; the log shows them
        // escaped.
        const std::string shown = VariantToDisplayString(value, false);
        incompatible = "Cannot set property '" + setting.name() + "' to incompatible value " + shown +
                       "; type is " + type;
        incompatibleLogged = "Cannot set property '" + LoggedText(setting.name()) +
                             "' to incompatible value " + LoggedText(shown) + "; type is " + type;
        break;
      }
      cost.Store(setting.name(), value);
    }
    // Not reached for a value that failed to convert, so taken counts the leading settings that
    // the second pass may store: in the example of a, b, c it ends at 1.
    ++taken;
    // Past the bound the outcome is settled, so the rest of a long request is not converted for
    // nothing.
    if (cost.EventBytes() > SparseDevice::kMaxConfigurationAnnouncementBytes) break;
  }
  std::string refusal;
  // Has to come before the first SetValue, so that a refused request leaves the configuration
  // untouched. The size passed is that of the whole request, not the number taken.
  if (!device_->AdmitConfigurationAnnouncement("SetDeviceConfiguration", cost, refusal,
                                               static_cast<size_t>(request.settings_size()))) {
    return SendErrorAndLog<zq::sd::SetDeviceConfiguration_Error>(refusal);
  }
  for (int i = 0; i < taken; ++i) {
    const zq::cfg::ConfigurationSetting& setting = request.settings(i);
    const zq::cfg::ConfigurationProperty* property = state.GetProperties().Find(setting.name());
    if (property == nullptr) {
      LOG_ALWAYS(true, LOG_LEVEL_WARNING, "Setting unknown property '%s' on %s",
                 LoggedText(setting.name()).c_str(), device_->GetInfo()->name.c_str());
      state.SetValue(setting.name(), setting.value());
    } else {
      // Converted as above: the conversion depends on the definitions only.
      zq::cfg::Variant value = setting.value();
      // The result needs no check: the same value converted in the first pass, and later settings
      // were never taken.
      CoerceVariantToType(value, property->property().type(), state);
      state.SetValue(setting.name(), value);
    }
  }
  // Sent after the storing loop, so this error does not mean that nothing changed: the settings
  // before the incompatible one are in effect.
  if (!incompatible.empty()) {
    return SendErrorAndLog<zq::sd::SetDeviceConfiguration_Error>(incompatible, incompatibleLogged);
  }
  return Reply(zq::sd::SetDeviceConfiguration_Reply());
}

// Puts each key back to its property's default, or removes it when the request says so or no
// property has that name. With a default of 5 and remove_values unset, the key is stored as 5;
// with remove_values set, the same key is cleared.
bool SparseDeviceCommandHandler::OnResetDeviceConfiguration(const zq::sd::ResetDeviceConfiguration& request) {
  ConfigurationState& state = device_->GetConfigurationState();
  // The value a key goes back to (a property's default, the unset variant
  // when it has none), or none: the key is removed.
  auto defaultOf = [&](const std::string& key) -> const zq::cfg::Variant* {
    const zq::cfg::ConfigurationProperty* property = state.GetProperties().Find(key);
    if (request.remove_values() || property == nullptr) return nullptr;
    // Points into the property rather than to a copy. An unset default still gives a valid
    // pointer, to the empty variant, so null means removal and nothing else.
    return &property->property().default_value();
  };
  // What announcing it will cost, up to the first key that passes the bound.
  ConfigurationAnnouncementCost cost(state);
  for (const std::string& key : request.keys()) {
    // The same choice is made again in the loop that stores, so the cost covers what is really
    // done; a change to one loop belongs in the other.
    if (const zq::cfg::Variant* value = defaultOf(key)) {
      cost.Store(key, *value);
    } else {
      cost.Remove(key);
    }
    if (cost.EventBytes() > SparseDevice::kMaxConfigurationAnnouncementBytes) break;
  }
  std::string refusal;
  // As for setting values, refusal comes before any key is touched, so a reset is either carried
  // out for the whole list or not at all.
  if (!device_->AdmitConfigurationAnnouncement("ResetDeviceConfiguration", cost, refusal,
                                               static_cast<size_t>(request.keys_size()))) {
    return SendErrorAndLog<zq::sd::ResetDeviceConfiguration_Error>(refusal);
  }
  LOG_VERBOSE("Before ResetDeviceConfiguration: %u keys",
              static_cast<unsigned>(state.GetSettings().GetAll().size()));
  for (const std::string& key : request.keys()) {
    if (const zq::cfg::Variant* value = defaultOf(key)) {
      state.SetValue(key, *value);
    } else {
      state.ClearValue(key);
    }
  }
  LOG_VERBOSE("After ResetDeviceConfiguration: %u keys",
              static_cast<unsigned>(state.GetSettings().GetAll().size()));
  return Reply(zq::sd::ResetDeviceConfiguration_Reply());
}

bool SparseDeviceCommandHandler::OnDeserializeDeviceConfiguration(
    const zq::sd::DeserializeDeviceConfiguration& request) {
  // This request and the three that follow work on the manifest text or the entries in the
  // request. The device is not handed over, so its own configuration takes no part.
  return AnswerDeserializeDeviceConfiguration(pipe_, request, CommonFormat());
}

bool SparseDeviceCommandHandler::OnSerializeDeviceConfiguration(
    const zq::sd::SerializeDeviceConfiguration& request) {
  return AnswerSerializeDeviceConfiguration(pipe_, request, CommonFormat());
}

bool SparseDeviceCommandHandler::OnDeserializeMultiDeviceConfiguration(
    const zq::sd::DeserializeMultiDeviceConfiguration& request) {
  return AnswerDeserializeMultiDeviceConfiguration(pipe_, request, CommonFormat());
}

bool SparseDeviceCommandHandler::OnSerializeMultiDeviceConfiguration(
    const zq::sd::SerializeMultiDeviceConfiguration& request) {
  return AnswerSerializeMultiDeviceConfiguration(pipe_, request, CommonFormat());
}

// ---------------------------------------------------------------- rate, life cycle, statistics

bool SparseDeviceCommandHandler::OnSetDeviceMaximumUpdateRate(
    const zq::sd::SetDeviceMaximumUpdateRate& request) {
  // A rate that is no number would leave the tick's period undefined; a
  // positive infinity is no rate either. Anything else is stored (below 1
  // as 1).
  const float hertz = request.update_hertz();
  // The NaN test is needed by itself because every ordered comparison with NaN is false, so a
  // range check would let it pass. Negative infinity is not refused: like 0.5 or -3 it goes on to
  // the device.
  if (std::isnan(hertz) || (std::isinf(hertz) && hertz > 0)) {
    return MessageUtils::SendErrorAndLog(
        pipe_, std::string("update_hertz is ") + (std::isnan(hertz) ? "not a number" : "infinite") +
                   "; the update rate stays " + std::to_string(device_->GetUpdateHertz()));
  }
  device_->SetUpdateHertz(hertz);
  return Reply(zq::sd::SetDeviceMaximumUpdateRate_Reply());
}

bool SparseDeviceCommandHandler::OnGetDeviceMaximumUpdateRate(
    const zq::sd::GetDeviceMaximumUpdateRate& /*request*/) {
  zq::sd::GetDeviceMaximumUpdateRate_Reply reply;
  // Reads the rate back from the device, so after a request for 0.5 the requester sees the rate in
  // force and not the one it asked for.
  reply.set_update_hertz(device_->GetUpdateHertz());
  return Reply(reply);
}

bool SparseDeviceCommandHandler::OnNotifyServerStopping(const zq::sd::NotifyServerStopping& /*request*/) {
  // The result of the send is dropped: the device has to learn that the server is stopping even
  // when the reply can no longer be delivered.
  MessageUtils::Send(pipe_, zq::sd::NotifyServerStopping_Reply(), 1, nullptr);
  device_->OnServerStopping();
  return true;
}

bool SparseDeviceCommandHandler::OnRefreshDevice(AMessage*) {
  bool sent = Reply(zq::sd::RefreshDevice_Reply());
  // Done whether or not the reply went out; the return value tells only about the reply.
  device_->NotifyApplication();
  return sent;
}

bool SparseDeviceCommandHandler::OnQuitDevice(AMessage*) {
  // The reply goes first, while the device is still running, so the requester has its answer
  // before the quit begins. A failed send does not hold back the quit.
  bool sent = Reply(zq::sd::QuitDevice_Reply());
  device_->RequestQuit(false);
  return sent;
}

bool SparseDeviceCommandHandler::OnQuitApplication(AMessage*) {
  bool sent = Reply(zq::sd::QuitApplication_Reply());
  // The argument is the only difference from OnQuitDevice: true extends the quit to the whole
  // application. The reply again comes first.
  device_->RequestQuit(true);
  return sent;
}

bool SparseDeviceCommandHandler::OnRequestStats(AMessage*) {
  zq::sd::RequestStats_Reply reply;
  // Filled straight into the reply at the time of the request.
  device_->GetStats().FillStatsCollection(reply.mutable_stats());
  return Reply(reply);
}

bool SparseDeviceCommandHandler::OnEnableAutomaticStatsCollection(
    const zq::sd::EnableAutomaticStatsCollection& request) {
  // Takes effect before the reply is sent, so a failed reply still leaves the new choice in force.
  device_->EnableAutomaticStatsCollection(request.enable());
  return Reply(zq::sd::EnableAutomaticStatsCollection_Reply());
}

// ---------------------------------------------------------------- recording and playback

bool SparseDeviceCommandHandler::OnStartRecording(const zq::sd::StartRecording& /*request*/) {
  LOG_VERBOSE("OnStartRecording begin");
  // The event that lists the channels follows only a delivered reply, so a requester that did not
  // get its answer causes no event.
  bool sent = Reply(zq::sd::StartRecording_Reply());
  if (sent) {
    zq::sd::AddChannelsEvent event;
    for (const auto& [name, producer] : device_->GetProducers()) {
      // Without a descriptor there is no type to report, so the channel is left out.
      if (producer == nullptr || producer->GetDescriptor() == nullptr) continue;
      const std::string& type = producer->GetDescriptor()->dataType;
      // With producers a of type "Text" and b of type "Shared Buffer Data", the event names only
      // a.
      if (type == kSharedBufferChannelType) continue;
      zq::sd::RecorderChannelEntry* entry = event.add_channels();
      entry->set_channel_name(name);
      entry->set_channel_type(type);
    }
    // Queued even when every channel was left out; the event is then empty.
    device_->QueueSparseDeviceEvent(event);
  }
  LOG_VERBOSE("OnStartRecording end");
  return sent;
}

bool SparseDeviceCommandHandler::OnStopRecording(AMessage*) {
  zq::sd::StopRecording_Reply reply;
  // This handler keeps no recording of its own, so the answer is a plain no success, whatever was
  // started before.
  reply.set_success(false);
  return Reply(reply);
}

// Only acknowledges the message; no playback is started here.
bool SparseDeviceCommandHandler::OnStartPlayback(AMessage*) { return Reply(zq::sd::StartPlayback_Reply()); }

bool SparseDeviceCommandHandler::OnStopPlayback(AMessage*) {
  zq::sd::StopPlayback_Reply reply;
  // As with OnStopRecording, there is nothing here to stop, and the reply says so.
  reply.set_success(false);
  return Reply(reply);
}
