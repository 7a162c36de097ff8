// Events: the server's (stopping, a device unregistered) and the device's
// own, queued from any thread and sent to the server by the host thread.
#include <utility>

#include "configurationannouncementcost.h"
#include "dazevents.pb.h"
#include "freedmemoryreturn.h"
#include "logger.h"
#include "rawsparsedeviceeventsender.h"
#include "sparsedevice.h"
#include "sparsedevicedetail.h"
#include "stringutils.h"

using sparsedevicedetail::AskServer;
using sparsedevicedetail::SteadyNowNs;

bool SparseDevice::OnServerStopping() {
  if (!serverStopping_.exchange(true)) {
    // Tells the user why the devices stop, whatever the verbosity.
    LOG_ALWAYS(true, LOG_LEVEL_VERBOSE, "(%s) Vodovov Uduzod Eduzid stopping",
               manifestData_.deviceName.c_str());
  }
  quitRequested_.exchange(true);
  if (SparseDeviceApplicationServices* app = application_.load()) {
    app->RequestStop();
    app->Notify();
  }
  return true;
}

bool SparseDevice::OnDeviceUnregisteredEvent(AMessage* event) {
  zq::daz::DeviceUnregisteredEvent decoded;
  AMessageContext* context =
      serverEventListener_ == nullptr ? nullptr : serverEventListener_->GetMessageContext();
  if (context == nullptr || !context->DecodeMessage(event, &decoded)) {
    LOG_ERROR("Failed to decode device unregistered message.");
    return false;
  }
  if (decoded.device_name() == info_->name) {
    if (decoded.device_id() == static_cast<uint32_t>(deviceId_))
      registrationState_.store(RegistrationState::Pruned);
  } else {
    OnDeviceUnregistered(decoded.device_name());
  }
  return true;
}

void SparseDevice::OnConfigurationSettingChanged(const std::string& key) {
  ConfigurationState& state = manifestData_.configurationState;
  zq::sd::ConfigurationChangedEvent event;
  const zq::cfg::ConfigurationSetting* setting = state.GetSettings().Find(key);
  if (setting != nullptr && setting->has_value() &&
      setting->value().value_case() != zq::cfg::Variant::VALUE_NOT_SET) {
    *event.add_changed_settings() = *setting;
  } else {
    zq::cfg::ConfigurationSetting* removed = event.add_removed_settings();
    removed->set_name(key);
    removed->mutable_value()->set_integer_value(0);
  }
  for (const zq::cfg::ConfigurationSetting* current : state.GetSettings().GetAll()) {
    if (current != nullptr) *event.add_settings() = *current;
  }
  if (rawEventSender_) rawEventSender_->Send(event);
  if (SparseDeviceApplicationServices* app = application_.load()) app->Notify();
  OnConfigurationChanged();
}

bool SparseDevice::AdmitConfigurationAnnouncement(const char* request, const ConfigurationAnnouncementCost& cost,
                                                  std::string& refusal, size_t requestKeys) {
  const size_t cap = kMaxConfigurationAnnouncementBytes;
  if (cost.EventBytes() > cap) {
    // The figures of a cost that stopped early are those of the keys it counted.
    const std::string keys = cost.Steps() < requestKeys ? "the first " + std::to_string(cost.Steps()) + " of its " +
                                                              std::to_string(requestKeys)
                                                        : "its " + std::to_string(cost.Keys());
    refusal = std::string(request) + " refused: " + keys +
              " keys would each be announced with every setting after it (up to " +
              std::to_string(cost.PeakSettingsBytes()) + " bytes), " + std::to_string(cost.EventBytes()) +
              " bytes of change events, above the bound of " + std::to_string(cap) +
              " bytes; nothing was changed";
    return false;
  }
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(pendingEventsMutex_);
    waiting = pendingEventBytes_;
  }
  // The events of earlier requests would go out at the end of this tick:
  // they leave now, before the queue outgrows the bound.
  if (waiting > cap - cost.EventBytes()) SendSparseDeviceEvents();
  return true;
}

void SparseDevice::QueueSparseDeviceEvent(const google::protobuf::MessageLite& event) {
  // An incomplete message cannot be encoded: refuse it here, where the
  // caller is known, rather than fail the whole batch later.
  if (!event.IsInitialized()) {
    LOG_ERROR("protoMessage '%s' is not initialized", event.GetTypeName().c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(pendingEventsMutex_);
  pendingEvents_.emplace_back(event.GetTypeName(), event.SerializeAsString());
  pendingEventBytes_ += pendingEvents_.back().second.size();
  if (SparseDeviceApplicationServices* app = application_.load()) app->Notify();
}

bool SparseDevice::SendSparseDeviceEvents() { return SendSparseDeviceEvents(nullptr); }

bool SparseDevice::SendSparseDeviceEvents(bool* sent) {
  // The list's lock is held only to take the list: a round trip may take the
  // whole request time-out, and queueing (from the main loop too) must not
  // wait for it. Only the host thread sends, so batches leave in queue order.
  {
    // Most ticks have nothing to send: they take one lock and leave.
    std::lock_guard<std::mutex> lock(pendingEventsMutex_);
    if (pendingEvents_.empty()) return true;
  }
  if (sent != nullptr) *sent = true;
  std::list<std::pair<std::string, std::string>> batch;
  size_t batchBytes = 0;
  {
    std::lock_guard<std::mutex> lock(pendingEventsMutex_);
    batch.swap(pendingEvents_);
    batchBytes = pendingEventBytes_;
    pendingEventBytes_ = 0;
  }
  bool result = true;
  for (auto& [type, payload] : batch) {
    zq::daz::SendSparseDeviceEvent request;
    request.set_device_id(deviceId_);
    request.set_event_type(type);
    // Moved, not copied: an event may be as large as the bound.
    request.set_event_data(std::move(payload));
    zq::daz::SendSparseDeviceEvent_Reply reply;
    zq::daz::SendSparseDeviceEvent_Error error;
    if (!AskServer(serverRequestReply_, request, &reply, serverRequestTimeoutMs_, &error) ||
        error.IsInitialized()) {
      LOG_ERROR("Failed to issue sparse device event %s : %s", type.c_str(),
                LoggedText(error.message()).c_str());
      result = false;
    }
  }
  // Sent: the tick gives back what a large batch took.
  batch.clear();
  if (batchBytes >= FreedMemoryReturn::kLargeBytes) largeMessageFreedNs_ = SteadyNowNs();
  return result;
}

bool SparseDevice::SendUserMessage(zq::sd::UserMessageCategory category, const std::string& text,
                                   uint64_t messageId, uint64_t duration) {
  zq::sd::UserMessageEvent event;
  event.set_text(text);
  event.set_category(category);
  event.set_message_id(messageId);
  event.set_duration(duration);
  QueueSparseDeviceEvent(event);
  return SendSparseDeviceEvents();
}

bool SparseDevice::CancelUserMessage(uint64_t messageId) {
  zq::sd::CancelUserMessageEvent event;
  event.set_message_id(messageId);
  QueueSparseDeviceEvent(event);
  return SendSparseDeviceEvents();
}
