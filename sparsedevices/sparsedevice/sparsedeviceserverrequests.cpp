// The device's requests to the server while it registers: the device, its
// channels and the report that it is initialised. One exchange each on the
// device's server pipe, on its host thread.
#include <poll.h>

#include "channel.h"
#include "channelfactory.h"
#include "channelobserver.h"
#include "channelproducer.h"
#include "logger.h"
#include "sparsedevice.h"
#include "sparsedevicedetail.h"
#include "stringutils.h"
#include "waitinterrupt.h"

using sparsedevicedetail::AskServer;

namespace {

// The stop that interrupts this thread's waits has come.
bool WaitInterrupted() {
  // A negative descriptor means that no interrupt is set for this thread, which Update also uses
  // when the device has no application.
  const int fd = ScopedWaitInterrupt::Current();
  if (fd < 0) return false;
  pollfd readable{fd, POLLIN, 0};
  // The zero timeout makes this a look, not a wait, and nothing is read, so the descriptor stays
  // readable for later checks. A failed poll gives -1 and an idle one 0; both count as not
  // interrupted.
  return poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0;
}

}  // namespace

// Registers in two exchanges: the first gives the device id, the second uses that id to get the
// address for the data event sender. SetupComms moves on to Registered only if both succeed,
// because the channel factory it then builds takes this sender.
bool SparseDevice::SendRegisterDeviceMessage(AMessagePipeProvider* provider) {
  if (serverRequestReply_ == nullptr || dataEventListener_ == nullptr || provider == nullptr) {
    LOG_ERROR(
        "Failed to send register device message, SparseDevice must call Init() before sending RegisterDevice "
        "message");
    return false;
  }
  zq::daz::RegisterSparseDevice request;
  zq::descriptors::data::SparseDeviceDescription* description = request.mutable_description();
  description->set_device_name(info_->name);
  description->set_device_label(info_->label);
  description->set_device_type(GetSparseDeviceTypeName(info_->type));
  description->set_device_application_id(info_->applicationId);
  description->set_shim_application_id(info_->shimApplicationId);
  request.set_request_reply_address(
      requestReplyPipe_ == nullptr ? std::string() : requestReplyPipe_->GetAddress().ToString());
  zq::daz::RegisterSparseDevice_Reply reply;
  if (!AskServer(serverRequestReply_, request, &reply, serverRequestTimeoutMs_)) {
    // A stop can end the wait after the request has gone out, so the server may list the device
    // although no reply was read. The result is false even when the lookup finds it: the lookup
    // only lets Uninit give the registration back.
    if (WaitInterrupted()) FindInterruptedRegistration();
    return false;
  }
  deviceId_ = reply.device_id();
  // An id of 0 counts as no registration, so this returns before the device is marked as held and
  // there is something to unregister.
  if (deviceId_ == 0) return false;
  // From here on a failure leaves the device listed: Uninit takes it back.
  serverHoldsDevice_ = true;
  // While this is false, ConditionallySendStatsUpdate sends nothing. An error answer to an update
  // also clears it, until the next registration sets it again.
  automaticStats_ = reply.stats_enabled();

  zq::daz::CreateServerDataEventListenerAddress listenerRequest;
  listenerRequest.set_device_id(deviceId_);
  zq::daz::CreateServerDataEventListenerAddress_Reply listenerAddress;
  if (!AskServer(serverRequestReply_, listenerRequest, &listenerAddress, serverRequestTimeoutMs_)) {
    LOG_ERROR("Failed to get server data event listener address");
    return false;
  }
  // Each registration has an address of its own: the sender of an earlier
  // one that was not given back goes now.
  ReplaceLentPipe(dataEventSender_,
                  provider->GetEventSender(MessageAddress::FromString(listenerAddress.address()), "", false));
  if (dataEventSender_ == nullptr) {
    LOG_ERROR("Failed to get data event sender for address @ %s",
              LoggedText(listenerAddress.address()).c_str());
    return false;
  }
  return true;
}

// Searches by name, since the id was in the reply that never arrived. A match stores the id and
// marks the device as held, which makes Uninit send the unregistration although the state is still
// Unregistered. Without a match both stay as they were.
void SparseDevice::FindInterruptedRegistration() {
  // The request went out before the wait ended, and the pipe keeps its
  // order: the server answers this after it dealt with the registration.
  ScopedWaitInterrupt uninterrupted(-1);
  zq::daz::GetDeviceInfo request;
  request.set_device_name(info_->name);
  zq::daz::GetDeviceInfo_Reply reply;
  zq::daz::GetDeviceInfo_Error error;
  // AskServer can succeed with an error as the answer, so the error is checked too before the
  // reply is used.
  if (!AskServer(serverRequestReply_, request, &reply, kInterruptedRegistrationLookupMs, &error) ||
      error.IsInitialized()) {
    return;
  }
  // The name is ours within our application: a device of another one is
  // not.
  const zq::daz::DeviceInfo& found = reply.device_info();
  // Init fills at most one of the two application ids. A shim of application 7 has 0 and 7, so a
  // device of the same name listed with 7 and 0 does not match.
  if (found.device_id() == 0 || found.device_application_id() != info_->applicationId ||
      found.shim_application_id() != info_->shimApplicationId) {
    return;
  }
  LOG_VERBOSE("The server registered %s as %d before the stop; it is unregistered again", info_->name.c_str(),
              found.device_id());
  deviceId_ = found.device_id();
  serverHoldsDevice_ = true;
}

// SetupComms calls this right after it creates the factory and ignores the result, so a failed
// query does not fail the registration.
bool SparseDevice::UpdateKnownChannels() {
  if (!channelFactory_) {
    LOG_ERROR("Failed to update known channels, channel factory is null");
    return false;
  }
  zq::daz::GetChannelInfos_Reply reply;
  if (!AskServer(serverRequestReply_, zq::daz::GetChannelInfos(), &reply, serverRequestTimeoutMs_)) {
    LOG_ERROR("Failed to get channel infos from the DAZ");
    return false;
  }
  // The descriptors are handed over as raw pointers; the factory owns them from the call below on.
  std::vector<ChannelDescriptor*> known;
  known.reserve(reply.channel_infos_size());
  for (const zq::daz::ChannelInfo& info : reply.channel_infos()) known.push_back(new ChannelDescriptor(info));
  channelFactory_->AddChannelDescriptors(known);
  return true;
}

bool SparseDevice::SendRegisterDeviceChannelsMessage(bool automap) {
  LOG_VERBOSE("channel registration device id %d", deviceId_);
  zq::daz::RegisterSparseDeviceChannels request;
  request.set_device_id(deviceId_);
  request.set_automap_producer_channels(automap);
  // The reply carries ids by position only, so this list records the order in which channels were
  // added. With two producers and one observer, the observer is order[2] and gets the third id.
  std::vector<Channel*> order;
  for (auto& [name, producer] : producers_) {
    producer->FillChannelDescription(request.add_channels());
    order.push_back(producer.get());
  }
  for (auto& [name, observer] : observers_) {
    observer->FillChannelDescription(request.add_channels());
    order.push_back(observer.get());
  }
  zq::daz::RegisterSparseDeviceChannels_Reply reply;
  if (!AskServer(serverRequestReply_, request, &reply, serverRequestTimeoutMs_)) return false;
  // Checked before the first id is set, so a short reply changes no channel. Surplus ids are
  // ignored, and a device without channels passes with an empty reply.
  if (static_cast<size_t>(reply.channel_ids_size()) < order.size()) {
    LOG_ERROR("Failed to register the channels of %s: %d ids for %zu channels", info_->name.c_str(),
              reply.channel_ids_size(), order.size());
    return false;
  }
  for (size_t i = 0; i < order.size(); ++i) order[i]->SetChannelId(reply.channel_ids(static_cast<int>(i)));
  return true;
}

// The same request as for the whole device, but with one channel, so its id is the first in the
// reply.
bool SparseDevice::SendRegisterDeviceChannelMessage(Channel* channel, bool automap) {
  if (channel == nullptr) return false;
  LOG_VERBOSE("channel registration device id %d", deviceId_);
  zq::daz::RegisterSparseDeviceChannels request;
  request.set_device_id(deviceId_);
  request.set_automap_producer_channels(automap);
  channel->FillChannelDescription(request.add_channels());
  zq::daz::RegisterSparseDeviceChannels_Reply reply;
  if (!AskServer(serverRequestReply_, request, &reply, serverRequestTimeoutMs_)) return false;
  if (reply.channel_ids_size() < 1) {
    LOG_ERROR("Failed to register a channel of %s: no id in the reply", info_->name.c_str());
    return false;
  }
  channel->SetChannelId(reply.channel_ids(0));
  return true;
}

bool SparseDevice::SendUnregisterDeviceChannelMessage(Channel* channel) {
  if (channel == nullptr) return false;
  LOG_VERBOSE("channel unregistration device id %d", deviceId_);
  zq::daz::UnregisterSparseDeviceChannels request;
  request.set_device_id(deviceId_);
  // This is the id that registration stored in the channel, so the channel must have been
  // registered before.
  request.add_channel_ids(channel->GetChannelId());
  zq::daz::UnregisterSparseDeviceChannels_Reply reply;
  return AskServer(serverRequestReply_, request, &reply, serverRequestTimeoutMs_);
}

// FinishInit calls this once the state is Initialized and does not use the result. The flag is set
// whether or not the exchange succeeded.
bool SparseDevice::SendReportInitializedMessage() {
  zq::daz::ReportSparseDeviceInitialized request;
  request.set_device_id(deviceId_);
  zq::daz::ReportSparseDeviceInitialized_Reply reply;
  const bool sent = AskServer(serverRequestReply_, request, &reply, serverRequestTimeoutMs_);
  initializationReported_ = true;
  return sent;
}
