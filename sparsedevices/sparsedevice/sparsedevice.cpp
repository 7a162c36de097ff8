#include "sparsedevice.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "channel.h"
#include "channelfactory.h"
#include "channelobserver.h"
#include "channelproducer.h"
#include "channels.pb.h"
#include "configurationannouncementcost.h"
#include "dazevents.pb.h"
#include "logger.h"
#include "logstream.h"
#include "messageutils.h"
#include "rawsparsedeviceeventsender.h"
#include "serverregistry.h"
#include "sparsedevicecommandhandler.h"
#include "stringutils.h"
#include "waitinterrupt.h"
#include "zmqmessagemanager.h"

// The nonsense phrase of every device hello; receivers only note the hello.
const char* const SparseDevice::kDeviceHelloText =
    "blorving quazzles trundle past the snerkish vomblets of grintlewood";

namespace {

const StatsMarker kUpdateCalls("SparseDevice_UpdateCalls");
const StatsMarker kUpdateSleepTime("SparseDevice_UpdateSleepTime");
const StatsMarker kUpdateTime("SparseDevice_UpdateTime");
const StatsMarker kUpdateWorkTime("SparseDevice_UpdateWorkTime");
const StatsMarker kAutoReinit("SparseDevice_AutoReinit");
const StatsMarker kSendHelloEvents("SparseDevice_SendHelloEvents");
const StatsMarker kUpdateProducers("SparseDevice_UpdateProducers");
const StatsMarker kDistributeEvents("SparseDevice_DistributeEvents");
const StatsMarker kProcessMessages("SparseDevice_ProcessMessages");
const StatsMarker kProcessEvents("SparseDevice_ProcessEvents");
const StatsMarker kSendStatsUpdate("SparseDevice_SendStatsUpdate");
const StatsMarker kOnUpdateTime("SparseDevice_OnUpdateTime");
// How much of a request's type name an error reply echoes.
constexpr size_t kShownTypeNameLength = 200;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One request to the server on the device's pipe; an answer of the
// request's own error type fills error when one is given (a generic error
// always fails the exchange). A pipe that the provider aborted fails the
// request here, before anything is sent.
template <typename Request, typename Reply, typename Error = zq::daz::Error>
bool AskServer(AMessagePipeRequestReply* pipe, const Request& request, Reply* reply, int64_t timeoutMs,
               Error* error = nullptr) {
  if (pipe != nullptr && pipe->IsAborted()) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "SparseDevice::AskServer",
                "%s not sent: the pipe to the server was aborted", request.GetTypeName().c_str());
    return false;
  }
  bool timedOut = false;
  return MessageUtils::SendReceive(pipe, request, reply, error, timeoutMs, &timedOut);
}

// The stop that interrupts this thread's waits has come.
bool WaitInterrupted() {
  const int fd = ScopedWaitInterrupt::Current();
  if (fd < 0) return false;
  pollfd readable{fd, POLLIN, 0};
  return poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0;
}

}  // namespace

// The device's common handler (key 0).
std::unique_ptr<ASparseDeviceCommandHandler> SparseDevice::CreateCommonCommandHandler() {
  return std::make_unique<SparseDeviceCommandHandler>();
}

SparseDevice::SparseDevice(SparseDeviceType deviceType) : ASparseDevice(deviceType) {
  const int64_t now = SteadyNowNs();
  nextUpdateTime = now;
  lastStatsTime = now;
  lastHelloTime = now;
  SetCommandHandler(0, CreateCommonCommandHandler());
  rawEventSender = std::make_shared<RawSparseDeviceEventSender>(this);
  configurationCallbackToken =
      std::make_shared<ConfigurationCallbackToken>(ConfigurationCallbackToken{this, 0});
}

SparseDevice::~SparseDevice() {
  Uninit();
  while (!commandHandlers.empty()) commandHandlers.erase(commandHandlers.begin());
  configurationCallbackToken.reset();
  if (serverRequestReply != nullptr && messageContext_ != nullptr &&
      messageContext_->GetPipeProvider() != nullptr) {
    messageContext_->GetPipeProvider()->DisposePipe(serverRequestReply);
  }
  serverRequestReply = nullptr;
  rawEventSender.reset();
}

bool SparseDevice::SetCommandHandler(int key, std::unique_ptr<ASparseDeviceCommandHandler> handler) {
  if (handler == nullptr) {
    commandHandlers.erase(key);
    return true;
  }
  if (!handler->SetDevice(this)) {
    LOG_ERROR("SparseDevice::SetCommandHandler: the handler for key %d refused the device", key);
    return false;
  }
  commandHandlers[key] = std::move(handler);
  return true;
}

ASparseDeviceCommandHandler* SparseDevice::GetCommandHandler(int key) const {
  auto it = commandHandlers.find(key);
  return it == commandHandlers.end() ? nullptr : it->second.get();
}

void SparseDevice::SetCommandHandlerPipe(ASparseDeviceCommandHandler* handler) const {
  if (handler != nullptr) handler->SetPipe(requestReplyPipe_);
}

void SparseDevice::DisposeLentPipe(AMessagePipe* pipe) {
  if (pipe == nullptr) return;
  AMessageContext* context = pipe->GetMessageContext();
  AMessagePipeProvider* provider = context == nullptr ? nullptr : context->GetPipeProvider();
  if (provider != nullptr) provider->DisposePipe(pipe);
}

bool SparseDevice::ServerPipeUsable(const char* purpose) const {
  if (serverRequestReply == nullptr) {
    LOG_ERROR("%s: no pipe to the server", purpose);
    return false;
  }
  if (serverRequestReply->IsAborted()) {
    LOG_ERROR("%s: the pipe to the server was aborted", purpose);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Initialisation

bool SparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplicationServices* app) {
  // The tick re-initialises with the device's own entry: nothing to copy,
  // and the entry already carries the configuration callback.
  if (&data != &manifestData) {
    manifestData = data;
    configurationCallbackRegistered = false;
  }

  info_->applicationId = 0;
  info_->shimApplicationId = 0;
  if (app != nullptr) {
    const ManifestProcessor::ApplicationData& appData = app->GetApplicationData();
    applicationName = appData.applicationName;
    applicationLabel = appData.applicationLabel;
    noAutoMapping = appData.noAutoMapping;
    if (info_->type == SparseDeviceType::Shim || manifestData.deviceType == "Shim") {
      info_->shimApplicationId = app->GetApplicationId();
    } else {
      info_->applicationId = app->GetApplicationId();
    }
  }
  application.store(app);

  info_->name = manifestData.deviceName;
  info_->label = manifestData.deviceLabel.empty() ? manifestData.deviceName : manifestData.deviceLabel;

  if (!configurationCallbackRegistered) RegisterConfigurationCallback();

  if (!SetupComms()) {
    LOG_ERROR("Failed to setup communication channels");
    communicationsReady_ = false;
    return false;
  }

  if (manifestData.updateHertz > 0) {
    LOG_VERBOSE("Setting update hertz from Device Manifest - %f",
                static_cast<double>(manifestData.updateHertz));
    SetUpdateHertz(manifestData.updateHertz);
  }

  host = ServerRegistry::Get().hostName;

  if (!channelFactory) return false;

  // The factory gets copies: a device that re-initialises (after the server
  // dropped it, and its channels with it) still knows its own channels.
  std::vector<ChannelDescriptor*> custom;
  for (const std::shared_ptr<ChannelDescriptor>& descriptor : manifestData.customChannels) {
    if (descriptor) custom.push_back(new ChannelDescriptor(*descriptor));
  }
  channelFactory->AddChannelDescriptors(custom);

  for (const std::string& name : manifestData.producerChannels) GetOrMakeProducerChannel(name);
  for (const std::string& name : manifestData.observerChannels) GetOrMakeObserverChannel(name);
  return true;
}

void SparseDevice::RegisterConfigurationCallback() {
  // A new generation silences the callbacks of earlier registrations that
  // copies of an older state may still carry.
  const uint64_t generation = ++configurationCallbackToken->generation;
  std::weak_ptr<ConfigurationCallbackToken> weak = configurationCallbackToken;
  manifestData.configurationState.AddChangeCallback([weak, generation](const std::string& key) {
    std::shared_ptr<ConfigurationCallbackToken> token = weak.lock();
    if (token && token->generation == generation) token->device->OnConfigurationSettingChanged(key);
  });
  configurationCallbackRegistered = true;
}

bool SparseDevice::SetupComms() {
  const RegistrationState state = registrationState.load();
  if (state == RegistrationState::Registered || state == RegistrationState::Initialized) return true;

  messageManager_ = ZMQMessageManager::Get();
  const MessageAddress serverAddress = messageManager_->GetServerAddress();
  LOG_VERBOSE("DAZ address is %s", serverAddress.ToString().c_str());
  messageContext_ = messageManager_->GetContext(serverAddress);
  AMessagePipeProvider* provider = messageContext_ == nullptr ? nullptr : messageContext_->GetPipeProvider();
  if (provider == nullptr) {
    LOG_ERROR("Failed to get request reply client for DAZ connection");
    return false;
  }

  // Channels read the descriptors of the factory that made them, and the
  // pipes of this registration: they go first.
  if (channelFactory) {
    ClearChannels();
    channelFactory.reset();
    ResetMessageFilter();
  }

  // The provider lends the same pipes again for the same addresses; one it
  // lends for a moved server replaces the old, which goes back.
  ReplaceLentPipe(serverRequestReply,
                  provider->GetRequestReplyClient(messageContext_->GetAddress(), info_->name));
  if (serverRequestReply == nullptr) {
    LOG_ERROR("Failed to get request reply client for DAZ connection");
    return false;
  }

  zq::daz::GetServerEventAddress_Reply eventAddress;
  if (!AskServer(serverRequestReply, zq::daz::GetServerEventAddress(), &eventAddress,
                 serverRequestTimeoutMs)) {
    LOG_ERROR("Failed to get server event address");
    return false;
  }
  ReplaceLentPipe(
      serverEventListener,
      provider->GetEventListener(MessageAddress::FromString(eventAddress.address()), info_->name, true));
  if (serverEventListener == nullptr) {
    LOG_ERROR("Failed to get event listener for address @ %s", eventAddress.address().c_str());
    return false;
  }
  serverEventListener->Subscribe("zq.daz");

  zq::daz::GetServerDataEventBroadcastAddress_Reply broadcastAddress;
  if (!AskServer(serverRequestReply, zq::daz::GetServerDataEventBroadcastAddress(), &broadcastAddress,
                 serverRequestTimeoutMs)) {
    LOG_ERROR("Failed to get server data event broadcast address");
    return false;
  }
  ReplaceLentPipe(
      dataEventListener,
      provider->GetEventListener(MessageAddress::FromString(broadcastAddress.address()), info_->name, true));
  if (dataEventListener == nullptr) {
    LOG_ERROR("Failed to get event listener for address @ %s", broadcastAddress.address().c_str());
    return false;
  }

  const MessageAddress& contextAddress = messageContext_->GetAddress();
  MessageAddress ownAddress(contextAddress.type, contextAddress.address, "sparseDevice." + info_->name);
  ReplaceLentPipe(requestReplyPipe_, provider->GetRequestReplyServer(ownAddress, ""));
  if (requestReplyPipe_ == nullptr) {
    LOG_ERROR("Failed to create device request reply pipe");
    return false;
  }

  if (!SendRegisterDeviceMessage(provider)) return false;

  registrationState.store(RegistrationState::Registered);
  RegisterCommandHandlers();

  // A fresh dispatcher per registration, so its two handlers are never doubled.
  eventDispatcher = std::make_unique<EventDispatcher>(messageContext_);
  eventDispatcher->AddHandler(zq::daz::DeviceUnregisteredEvent::default_instance().GetTypeName(),
                              std::make_shared<std::function<bool(AMessage*)>>(
                                  [this](AMessage* event) { return OnDeviceUnregisteredEvent(event); }));
  eventDispatcher->AddHandler(
      zq::daz::ServerStoppingEvent::default_instance().GetTypeName(),
      std::make_shared<std::function<bool(AMessage*)>>([this](AMessage*) { return OnServerStopping(); }));

  channelFactory = std::make_unique<ChannelFactory>(messageContext_, dataEventSender, dataEventListener);
  UpdateKnownChannels();
  return true;
}

bool SparseDevice::SendRegisterDeviceMessage(AMessagePipeProvider* provider) {
  if (serverRequestReply == nullptr || dataEventListener == nullptr || provider == nullptr) {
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
  if (!AskServer(serverRequestReply, request, &reply, serverRequestTimeoutMs)) {
    if (WaitInterrupted()) FindInterruptedRegistration();
    return false;
  }
  deviceId_ = reply.device_id();
  if (deviceId_ == 0) return false;
  // From here on a failure leaves the device listed: Uninit takes it back.
  serverHoldsDevice_ = true;
  automaticStats = reply.stats_enabled();

  zq::daz::CreateServerDataEventListenerAddress listenerRequest;
  listenerRequest.set_device_id(deviceId_);
  zq::daz::CreateServerDataEventListenerAddress_Reply listenerAddress;
  if (!AskServer(serverRequestReply, listenerRequest, &listenerAddress, serverRequestTimeoutMs)) {
    LOG_ERROR("Failed to get server data event listener address");
    return false;
  }
  // Each registration has an address of its own: the sender of an earlier
  // one that was not given back goes now.
  ReplaceLentPipe(dataEventSender,
                  provider->GetEventSender(MessageAddress::FromString(listenerAddress.address()), "", false));
  if (dataEventSender == nullptr) {
    LOG_ERROR("Failed to get data event sender for address @ %s", listenerAddress.address().c_str());
    return false;
  }
  return true;
}

void SparseDevice::FindInterruptedRegistration() {
  // The request went out before the wait ended, and the pipe keeps its
  // order: the server answers this after it dealt with the registration.
  ScopedWaitInterrupt uninterrupted(-1);
  zq::daz::GetDeviceInfo request;
  request.set_device_name(info_->name);
  zq::daz::GetDeviceInfo_Reply reply;
  zq::daz::GetDeviceInfo_Error error;
  if (!AskServer(serverRequestReply, request, &reply, kInterruptedRegistrationLookupMs, &error) ||
      error.IsInitialized()) {
    return;
  }
  // The name is ours within our application: a device of another one is
  // not.
  const zq::daz::DeviceInfo& found = reply.device_info();
  if (found.device_id() == 0 || found.device_application_id() != info_->applicationId ||
      found.shim_application_id() != info_->shimApplicationId) {
    return;
  }
  LOG_VERBOSE("The server registered %s as %d before the stop; it is unregistered again", info_->name.c_str(),
              found.device_id());
  deviceId_ = found.device_id();
  serverHoldsDevice_ = true;
}

void SparseDevice::RegisterCommandHandlers() {
  for (auto& [key, handler] : commandHandlers) {
    if (!handler) continue;
    SetCommandHandlerPipe(handler.get());
    handler->RegisterHandlers(commandTypeKeys);
  }
}

bool SparseDevice::UpdateKnownChannels() {
  if (!channelFactory) {
    LOG_ERROR("Failed to update known channels, channel factory is null");
    return false;
  }
  zq::daz::GetChannelInfos_Reply reply;
  if (!AskServer(serverRequestReply, zq::daz::GetChannelInfos(), &reply, serverRequestTimeoutMs)) {
    LOG_ERROR("Failed to get channel infos from the DAZ");
    return false;
  }
  std::vector<ChannelDescriptor*> known;
  known.reserve(reply.channel_infos_size());
  for (const zq::daz::ChannelInfo& info : reply.channel_infos()) known.push_back(new ChannelDescriptor(info));
  channelFactory->AddChannelDescriptors(known);
  return true;
}

bool SparseDevice::FinishInit() {
  // Only a registered device has channels to register: after a failed Init
  // the device must stay unregistered, so the next tick tries again.
  const RegistrationState state = registrationState.load();
  if (state != RegistrationState::Registered && state != RegistrationState::Initialized) {
    LOG_ERROR("Failed to finish initialization of %s, the device is not registered", info_->name.c_str());
    return false;
  }
  const bool automap = noAutoMapping ? false : manifestData.automapProducerChannels;
  if (!SendRegisterDeviceChannelsMessage(automap)) return false;
  registrationState.store(RegistrationState::Initialized);
  SendReportInitializedMessage();
  return true;
}

bool SparseDevice::SendRegisterDeviceChannelsMessage(bool automap) {
  LOG_VERBOSE("channel registration device id %d", deviceId_);
  zq::daz::RegisterSparseDeviceChannels request;
  request.set_device_id(deviceId_);
  request.set_automap_producer_channels(automap);
  std::vector<Channel*> order;
  for (auto& [name, producer] : producers) {
    producer->FillChannelDescription(request.add_channels());
    order.push_back(producer.get());
  }
  for (auto& [name, observer] : observers) {
    observer->FillChannelDescription(request.add_channels());
    order.push_back(observer.get());
  }
  zq::daz::RegisterSparseDeviceChannels_Reply reply;
  if (!AskServer(serverRequestReply, request, &reply, serverRequestTimeoutMs)) return false;
  if (static_cast<size_t>(reply.channel_ids_size()) < order.size()) {
    LOG_ERROR("Failed to register the channels of %s: %d ids for %zu channels", info_->name.c_str(),
              reply.channel_ids_size(), order.size());
    return false;
  }
  for (size_t i = 0; i < order.size(); ++i) order[i]->SetChannelId(reply.channel_ids(static_cast<int>(i)));
  return true;
}

bool SparseDevice::SendRegisterDeviceChannelMessage(Channel* channel, bool automap) {
  if (channel == nullptr) return false;
  LOG_VERBOSE("channel registration device id %d", deviceId_);
  zq::daz::RegisterSparseDeviceChannels request;
  request.set_device_id(deviceId_);
  request.set_automap_producer_channels(automap);
  channel->FillChannelDescription(request.add_channels());
  zq::daz::RegisterSparseDeviceChannels_Reply reply;
  if (!AskServer(serverRequestReply, request, &reply, serverRequestTimeoutMs)) return false;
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
  request.add_channel_ids(channel->GetChannelId());
  zq::daz::UnregisterSparseDeviceChannels_Reply reply;
  return AskServer(serverRequestReply, request, &reply, serverRequestTimeoutMs);
}

bool SparseDevice::SendReportInitializedMessage() {
  zq::daz::ReportSparseDeviceInitialized request;
  request.set_device_id(deviceId_);
  zq::daz::ReportSparseDeviceInitialized_Reply reply;
  const bool sent = AskServer(serverRequestReply, request, &reply, serverRequestTimeoutMs);
  initializationReported_ = true;
  return sent;
}

// ---------------------------------------------------------------------------
// Channels

namespace {

// The name a channel is registered under; empty without a descriptor.
std::string ChannelName(const Channel* channel) {
  return channel->GetDescriptor() == nullptr ? std::string() : channel->GetDescriptor()->name;
}

}  // namespace

ChannelProducer* SparseDevice::RegisterChannel(ChannelProducer* producer) {
  ZQ_CHECK(producer != nullptr && producer->GetRole() == zq::ch::ChannelRole_Producer);
  const std::string name = ChannelName(producer);
  auto it = producers.find(name);
  if (it != producers.end()) {
    if (it->second.get() != producer) {
      LOG_ERROR(
          "Failed to register channel, device already contains a producer channel for %s - deleting new "
          "channel",
          LoggedText(name).c_str());
      delete producer;
    } else {
      LOG_WARNING(
          "Failed to register channel, device aleady registered producer channel for %s - ignoring second "
          "registration",
          LoggedText(name).c_str());
    }
    return it->second.get();
  }
  producers.emplace(name, std::unique_ptr<ChannelProducer>(producer));
  if (registrationState.load() != RegistrationState::Initialized) return producer;
  if (!SendRegisterDeviceChannelMessage(producer, true)) {
    LOG_ERROR("Failed to register producer channel %s with the server; it has no channel id",
              LoggedText(name).c_str());
    producer->SetChannelId(0);
  }
  return producer;
}

ChannelObserver* SparseDevice::RegisterChannel(ChannelObserver* observer) {
  ZQ_CHECK(observer != nullptr && observer->GetRole() == zq::ch::ChannelRole_Observer);
  const std::string name = ChannelName(observer);
  auto it = observers.find(name);
  if (it != observers.end()) {
    if (it->second.get() != observer) {
      LOG_ERROR(
          "Failed to register channel, device already contains an observer channel for %s - deleting new "
          "channel",
          LoggedText(name).c_str());
      delete observer;
    } else {
      LOG_WARNING(
          "Failed to register channel, device already registered observer channel for %s - ignoring second "
          "registration",
          LoggedText(name).c_str());
    }
    return it->second.get();
  }
  observers.emplace(name, std::unique_ptr<ChannelObserver>(observer));
  ResetMessageFilter();
  if (registrationState.load() != RegistrationState::Initialized) return observer;
  if (!SendRegisterDeviceChannelMessage(observer, true)) {
    LOG_ERROR("Failed to register observer channel %s with the server; it has no channel id",
              LoggedText(name).c_str());
    observer->SetChannelId(0);
  }
  return observer;
}

bool SparseDevice::UnregisterChannel(ChannelProducer* producer) {
  if (producer == nullptr || producer->GetRole() != zq::ch::ChannelRole_Producer) return false;
  auto it = producers.find(ChannelName(producer));
  if (it != producers.end() && it->second.get() == producer) {
    if (registrationState.load() == RegistrationState::Initialized)
      SendUnregisterDeviceChannelMessage(producer);
    producers.erase(it);
    return true;
  }
  LOG_ERROR(
      "Failed to unregister channel, channel not registered with the device - deleting unregistered channel");
  delete producer;
  return false;
}

bool SparseDevice::UnregisterChannel(ChannelObserver* observer) {
  if (observer == nullptr || observer->GetRole() != zq::ch::ChannelRole_Observer) return false;
  auto it = observers.find(ChannelName(observer));
  if (it != observers.end() && it->second.get() == observer) {
    if (registrationState.load() == RegistrationState::Initialized)
      SendUnregisterDeviceChannelMessage(observer);
    observers.erase(it);
    ResetMessageFilter();
    return true;
  }
  LOG_ERROR(
      "Failed to unregister channel, channel not registered with the device - deleting unregistered channel");
  delete observer;
  return false;
}

ChannelProducer* SparseDevice::FindProducerChannel(const std::string& name) const {
  auto it = producers.find(name);
  return it == producers.end() ? nullptr : it->second.get();
}

ChannelObserver* SparseDevice::FindObserverChannel(const std::string& name) const {
  auto it = observers.find(name);
  return it == observers.end() ? nullptr : it->second.get();
}

ChannelProducer* SparseDevice::GetOrMakeProducerChannel(const std::string& name) {
  if (ChannelProducer* found = FindProducerChannel(name)) return found;
  if (!channelFactory) return nullptr;
  std::unique_ptr<Channel> made(channelFactory->CreateChannel(name, zq::ch::ChannelRole_Producer));
  auto* producer = dynamic_cast<ChannelProducer*>(made.get());
  if (producer == nullptr) return nullptr;
  made.release();
  return RegisterChannel(producer);
}

ChannelObserver* SparseDevice::GetOrMakeObserverChannel(const std::string& name) {
  if (ChannelObserver* found = FindObserverChannel(name)) return found;
  if (!channelFactory) return nullptr;
  std::unique_ptr<Channel> made(channelFactory->CreateChannel(name, zq::ch::ChannelRole_Observer));
  auto* observer = dynamic_cast<ChannelObserver*>(made.get());
  if (observer == nullptr) return nullptr;
  made.release();
  return RegisterChannel(observer);
}

ChannelProducer* SparseDevice::MakeProducerChannel(const std::string& name, const std::string& type) {
  if (channelFactory) {
    ChannelDescriptor* descriptor = channelFactory->CreateChannelDescriptor(name, type, "");
    if (descriptor == nullptr || descriptor->dataType != type) {
      LOG_ERROR("Failed to get producer channel %s, invalid channel descriptor", LoggedText(name).c_str());
      return nullptr;
    }
  }
  return GetOrMakeProducerChannel(name);
}

ChannelObserver* SparseDevice::MakeObserverChannel(const std::string& name, const std::string& type) {
  if (channelFactory) {
    ChannelDescriptor* descriptor = channelFactory->CreateChannelDescriptor(name, type, "");
    if (descriptor == nullptr || descriptor->dataType != type) {
      LOG_ERROR("Failed to get observer channel %s, invalid channel descriptor", LoggedText(name).c_str());
      return nullptr;
    }
  }
  return GetOrMakeObserverChannel(name);
}

namespace {

std::string ChannelNameSetting(ConfigurationState& state, const std::string& key) {
  const zq::cfg::Variant& value = state.GetValue(key);
  return value.value_case() == zq::cfg::Variant::kStringValue ? value.string_value() : std::string();
}

}  // namespace

ChannelProducer* SparseDevice::GetOrMakeProducerChannelFromSetting(const std::string& key) {
  return GetOrMakeProducerChannel(ChannelNameSetting(manifestData.configurationState, key));
}

ChannelObserver* SparseDevice::GetOrMakeObserverChannelFromSetting(const std::string& key) {
  return GetOrMakeObserverChannel(ChannelNameSetting(manifestData.configurationState, key));
}

ChannelProducer* SparseDevice::MakeProducerChannelFromSetting(const std::string& key,
                                                              const std::string& type) {
  return MakeProducerChannel(ChannelNameSetting(manifestData.configurationState, key), type);
}

bool SparseDevice::AddChannelProducersFromSelf(const std::vector<std::string>& names) {
  zq::daz::AddChannelMappings request;
  for (const std::string& name : names) {
    zq::daz::DeviceAndChannel* mapping = request.add_mappings();
    mapping->set_device_name(info_->name);
    mapping->set_channel_name(name);
  }
  zq::daz::AddChannelMappings_Reply reply;
  zq::daz::AddChannelMappings_Error error;
  if (!AskServer(serverRequestReply, request, &reply, serverRequestTimeoutMs, &error)) {
    LOG_ERROR("Failed to send channel map.");
    return false;
  }
  if (error.failed_mappings_size() > 0) {
    LOG_ERROR("Failed to set channel map for %d channels", error.failed_mappings_size());
    return false;
  }
  return true;
}

bool SparseDevice::AddChannelProducerFromSelf(const std::string& name) {
  return AddChannelProducersFromSelf(std::vector<std::string>{name});
}

void SparseDevice::ClearChannels() {
  while (!producers.empty()) producers.erase(producers.begin());
  while (!observers.empty()) observers.erase(observers.begin());
}

void SparseDevice::ResetMessageFilter() {
  ASparseDevice::ResetMessageFilter();
  for (auto& [name, observer] : observers) readers_.push_back(observer->GetListenerPipe());
  if (SparseDeviceApplicationServices* app = application.load()) app->Notify();
}

// ---------------------------------------------------------------------------
// Server events and device control

bool SparseDevice::OnServerStopping() {
  if (!serverStopping.exchange(true)) {
    // Tells the user why the devices stop, whatever the verbosity.
    LOG_ALWAYS(true, LOG_LEVEL_VERBOSE, "(%s) Vodovov Uduzod Eduzid stopping",
               manifestData.deviceName.c_str());
  }
  quitRequested.exchange(true);
  if (SparseDeviceApplicationServices* app = application.load()) {
    app->RequestStop();
    app->Notify();
  }
  return true;
}

bool SparseDevice::OnDeviceUnregisteredEvent(AMessage* event) {
  zq::daz::DeviceUnregisteredEvent decoded;
  AMessageContext* context =
      serverEventListener == nullptr ? nullptr : serverEventListener->GetMessageContext();
  if (context == nullptr || !context->DecodeMessage(event, &decoded)) {
    LOG_ERROR("Failed to decode device unregistered message.");
    return false;
  }
  if (decoded.device_name() == info_->name) {
    if (decoded.device_id() == static_cast<uint32_t>(deviceId_))
      registrationState.store(RegistrationState::Pruned);
  } else {
    OnDeviceUnregistered(decoded.device_name());
  }
  return true;
}

void SparseDevice::OnConfigurationSettingChanged(const std::string& key) {
  ConfigurationState& state = manifestData.configurationState;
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
  if (rawEventSender) rawEventSender->Send(event);
  if (SparseDeviceApplicationServices* app = application.load()) app->Notify();
  OnConfigurationChanged();
}

bool SparseDevice::AdmitConfigurationAnnouncement(const char* request, const ConfigurationAnnouncementCost& cost,
                                                  std::string& refusal) {
  const size_t cap = kMaxConfigurationAnnouncementBytes;
  if (cost.EventBytes() > cap) {
    refusal = std::string(request) + " refused: its " + std::to_string(cost.Keys()) +
              " keys would each be announced with every setting after it (up to " +
              std::to_string(cost.PeakSettingsBytes()) + " bytes), " + std::to_string(cost.EventBytes()) +
              " bytes of change events, above the bound of " + std::to_string(cap) +
              " bytes; nothing was changed";
    return false;
  }
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(pendingEventsMutex);
    waiting = pendingEventBytes;
  }
  // The events of earlier requests would go out at the end of this tick:
  // they leave now, before the queue outgrows the bound.
  if (waiting > cap - cost.EventBytes()) SendSparseDeviceEvents();
  return true;
}

void SparseDevice::RequestQuit(bool stopApplication) {
  quitRequested.exchange(true);
  SparseDeviceApplicationServices* app = application.load();
  if (stopApplication && app != nullptr) app->RequestStop();
  if (app != nullptr) app->Notify();
}

void SparseDevice::NotifyApplication() {
  if (SparseDeviceApplicationServices* app = application.load()) app->Notify();
}

bool SparseDevice::Start() { return ASparseDevice::Start(); }

bool SparseDevice::Stop() { return ASparseDevice::Stop(); }

bool SparseDevice::Suspend() {
  suspended = true;
  return true;
}

bool SparseDevice::Resume() {
  suspended = false;
  return true;
}

// ---------------------------------------------------------------------------
// De-initialisation

void SparseDevice::Uninit() {
  LOG_VERBOSE("SparseDevice::Uninitialize: %s", info_ ? info_->name.c_str() : "???");
  const RegistrationState state = registrationState.load();
  // An initialisation that failed after the server registered the device
  // leaves it Unregistered but listed: that registration ends here too.
  if (state == RegistrationState::Unregistered && !serverHoldsDevice_) return;

  if (state != RegistrationState::Pruned) {
    LOG_VERBOSE("Sparse Device Uninitialization. Sending Unregistration message.");
    zq::daz::UnregisterSparseDevice request;
    request.set_device_id(deviceId_);
    request.set_device_name(info_->name);
    zq::daz::UnregisterSparseDevice_Reply reply;
    if (serverStopping.load()) {
      // The server is going away: a last word, not waited for.
      if (serverRequestReply != nullptr && !serverRequestReply->IsAborted()) {
        MessageUtils::SendReceive(serverRequestReply, request, &reply, kStoppingUnregisterTimeoutMs, nullptr);
      }
    } else {
      ConditionallySendStatsUpdate();
      if (!AskServer(serverRequestReply, request, &reply, serverRequestTimeoutMs)) {
        LOG_ERROR("Failed to unregister sparse device from Vodovov Uduzod Eduzid");
      }
    }
  } else {
    LOG_VERBOSE("Sparse Device Uninitialization. Skipping Unregistration step.");
  }
  serverHoldsDevice_ = false;

  // Channels read the descriptors that their factory owns: they go first.
  ClearChannels();
  channelFactory.reset();
  eventDispatcher.reset();
  // The server closed (or closes) its end of this registration's data
  // address; the next registration gets a new one.
  DisposeLentPipe(dataEventSender);
  dataEventSender = nullptr;
  if (serverEventListener != nullptr) {
    while (AMessage* stale = serverEventListener->ReceiveNext(0, nullptr)) delete stale;
  }
  ResetMessageFilter();
  registrationState.store(RegistrationState::Unregistered);
  LOG_VERBOSE("Sparse Device has been uninitialized.");
}

// ---------------------------------------------------------------------------
// The tick

int64_t SparseDevice::PacingPeriodMicroseconds(float hz) {
  if (!(hz >= 1.0f)) hz = 1.0f;  // NaN included
  return static_cast<int64_t>(1000000.0f / hz);
}

void SparseDevice::SetUpdateHertz(float hz) { updateHertz.store(hz >= 1.0f ? hz : 1.0f); }

bool SparseDevice::Update() {
  if (quitRequested.load()) {
    Uninit();
    return true;
  }
  if (postInitRequested.exchange(false) && !OnPostInit()) {
    LOG_ERROR("Failed to execute OnPostInit");
    return false;
  }

  // Absolute schedule: a short tick does not stretch the period, a late one
  // restarts it from now instead of bursting to catch up.
  const int64_t now = SteadyNowNs();
  const int64_t target = nextUpdateTime + PacingPeriodMicroseconds(updateHertz.load()) * 1000;
  nextUpdateTime = std::max(now, target);
  // The tick's timers share their clock reads: each step starts where the
  // one before it ended.
  int64_t mark = now;
  if (target - now > 0) {
    ChainedStatsTimer sleepTimer(kUpdateSleepTime, stats, &mark);
    LOG_TRACE("Sleeping for [ %llu ]", static_cast<unsigned long long>((target - now) / 1000000));
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(target))));
  }
  if (quitRequested.load()) {
    Uninit();
    return true;
  }

  stats.IncrementCounter(kUpdateCalls);
  // The whole tick and its work are one span from here to the last step's
  // end (a trace line apart); both are recorded when the tick returns.
  struct TickSpan {
    SparseDevice& device;
    int64_t& mark;
    const int64_t start;
    ~TickSpan() {
      const int64_t end = mark != 0 ? mark : ScopedStatsTimer::Now();
      device.tickMark_ = nullptr;
      device.stats.AddTimerSample(kUpdateWorkTime, end - start);
      device.stats.AddTimerSample(kUpdateTime, end - start);
    }
  } tickSpan{*this, mark, mark};
  tickMark_ = &mark;
  LOG_TRACE("SparseDevice::Update: %s on %s", info_->name.c_str(),
            requestReplyPipe_ == nullptr ? "" : requestReplyPipe_->GetAddress().ToString().c_str());
  bool result = true;

  switch (registrationState.load()) {
    case RegistrationState::Unregistered: {
      mark = 0;
      SparseDeviceApplicationServices* app = application.load();
      // After a failed attempt the next waits a little; none starts once the
      // application stops.
      if (now < nextReinitTime_ || (app != nullptr && app->IsStopRequested())) break;
      bool initialized = false;
      bool finished = false;
      {
        ScopedStatsTimer reinitTimer(kAutoReinit, stats);
        // A stop ends the waits of a re-initialisation instead of holding up
        // the shut-down for their time-outs.
        ScopedWaitInterrupt interrupt(app != nullptr ? app->GetStopDescriptor() : -1);
        initialized = Init(manifestData, app);
        finished = FinishInit();
      }
      // What a failed attempt registered is given back without the
      // interrupt: a stop must not leave the device listed.
      if (registrationState.load() != RegistrationState::Initialized) {
        AbandonReinitialisation();
      } else if (failedReinits_ > 0) {
        LOG_INFO("%s registered again after %u failed attempts", info_->name.c_str(), failedReinits_);
        failedReinits_ = 0;
      }
      return initialized && finished;
    }
    case RegistrationState::Initialized: {
      if (postInitAfterReinit.exchange(false)) {
        mark = 0;
        if (!OnPostInit()) return false;
      }
      if (now >= lastHelloTime + kHelloIntervalNs) {
        lastHelloTime = now;
        result = SendHelloEvents();
      }
      {
        ChainedStatsTimer producersTimer(kUpdateProducers, stats, &mark);
        for (auto& [name, producer] : producers) result = producer->Update() && result;
      }
      result = DistributeEvents() && result;
      result = ProcessMessages() && result;
      result = ProcessEvents() && result;
      {
        // Untimed: when something went out, the next timer reads the clock.
        bool sent = false;
        result = SendSparseDeviceEvents(&sent) && result;
        if (sent) mark = 0;
      }
      if (now >= lastStatsTime + kStatsIntervalNs) {
        mark = 0;
        ScopedStatsTimer statsTimer(kSendStatsUpdate, stats);
        lastStatsTime = now;
        ConditionallySendStatsUpdate();
      }
      break;
    }
    case RegistrationState::Registered:
    case RegistrationState::Pruned:
      mark = 0;
      break;
  }

  if (registrationState.load() == RegistrationState::Initialized) {
    ChainedStatsTimer onUpdateTimer(kOnUpdateTime, stats, &mark);
    const bool updated = OnUpdate();
    result = SendSparseDeviceEvents() && updated && result;
  }
  return result;
}

void SparseDevice::AbandonReinitialisation() {
  ++failedReinits_;
  nextReinitTime_ = SteadyNowNs() + kReinitBackoffMs * 1000000;
  // Uninit leaves an unregistered device that the server does not hold as
  // it is: nothing to give back then.
  Uninit();
  LOG_WARNING("%s could not register with the server again (attempt %u); next attempt in %lld ms",
              info_->name.c_str(), failedReinits_, static_cast<long long>(kReinitBackoffMs));
}

bool SparseDevice::SendHelloEvents() {
  ChainedStatsTimer timer(kSendHelloEvents, stats, tickMark_);
  for (auto& [name, producer] : producers) {
    if (!producer->SendHelloDataEvent()) return false;
  }
  // Built once; a new registration may bring a new id.
  if (!deviceHello_.has_text()) deviceHello_.set_text(kDeviceHelloText);
  if (!deviceHello_.has_id() || deviceHello_.id() != deviceId_) deviceHello_.set_id(deviceId_);
  return MessageUtils::SendEvent(dataEventSender, 0, "", deviceHello_, kInfiniteTimeout, nullptr);
}

bool SparseDevice::DistributeEvents() {
  ChainedStatsTimer timer(kDistributeEvents, stats, tickMark_);
  ReceivedMessages received;
  if (messageContext_ != nullptr && !readers_.empty()) {
    messageContext_->PollReaders(readers_, received, kChannelPollTimeoutMs, nullptr);
  }

  bool result = true;
  if (received.empty()) {
    for (auto& [name, observer] : observers) result = observer->ProcessMessages({}) && result;
    return result;
  }

  LOG_TRACE("Checking %lu event messages from %lu readers (%lu channels)",
            static_cast<unsigned long>(received.size()), static_cast<unsigned long>(readers_.size()),
            static_cast<unsigned long>(observers.size()));
  for (auto& [name, observer] : observers) {
    if (received.empty()) break;
    std::vector<AChannelMessage*> batch = FilterChannelMessages(observer.get(), received);
    result = observer->ProcessMessages(batch) && result;
    for (AChannelMessage* message : batch) delete message;
  }

  // What no observer took: each type is reported once until the filter is
  // reset; after an observer failed nothing is reported.
  bool headerLogged = false;
  for (auto& [reader, message] : received) {
    std::unique_ptr<AMessage> owned(message);
    if (!result) continue;
    if (!NoteUnconsumedMessageType(owned->GetTypeName())) continue;
    if (!headerLogged) {
      LOG_VERBOSE("Some messages were not consumed by observers!");
      headerLogged = true;
    }
    LOG_VERBOSE("--> %s", owned->ToString().c_str());
  }
  return result;
}

bool SparseDevice::ProcessMessages() {
  ChainedStatsTimer timer(kProcessMessages, stats, tickMark_);
  if (requestReplyPipe_ == nullptr) {
    LOG_ERROR("Failed to process messages, need to run Init() first");
    return false;
  }
  while (true) {
    std::unique_ptr<AMessage> request(requestReplyPipe_->ReceiveNext(0, nullptr));
    if (!request) return true;
    const std::string type = request->GetTypeName();
    auto key = commandTypeKeys.find(type);
    if (key == commandTypeKeys.end()) {
      // The name is the peer's: bounded and escaped before it is echoed.
      MessageUtils::SendErrorAndLog(requestReplyPipe_, "unhandled request: unknown command type: " +
                                                           PrintableText(type, kShownTypeNameLength));
      return true;
    }
    if (quitRequested.load()) {
      MessageUtils::SendErrorAndLog(requestReplyPipe_, "unhandled request: sparse device '" + info_->label +
                                                           "'is shutting down, command type: " + type);
      return true;
    }
    SparseDeviceApplicationServices* app = application.load();
    if (app != nullptr && app->IsStopRequested()) {
      MessageUtils::SendErrorAndLog(requestReplyPipe_, "unhandled request: sparse device application '" +
                                                           app->GetApplicationData().applicationLabel +
                                                           "' is shutting down, command type: " + type);
      return true;
    }
    ASparseDeviceCommandHandler* handler = GetCommandHandler(key->second);
    if (handler == nullptr) {
      MessageUtils::SendErrorAndLog(requestReplyPipe_, "unhandled request: command type: " + type);
      continue;
    }
    if (!handler->Dispatch(request.get())) {
      MessageUtils::SendErrorAndLog(requestReplyPipe_, "failed to process message: command type: " + type);
    }
  }
}

bool SparseDevice::ProcessEvents() {
  ChainedStatsTimer timer(kProcessEvents, stats, tickMark_);
  if (serverEventListener == nullptr) {
    LOG_ERROR("Failed to process events, need to run Init() first");
    return false;
  }
  while (true) {
    std::unique_ptr<AMessage> event(serverEventListener->ReceiveNext(0, nullptr));
    if (!event) break;
    if (eventDispatcher && !eventDispatcher->DispatchEvent(event.get())) {
      LOG_ERROR("Failed to process event message %s", event->GetTypeName().c_str());
      return false;
    }
  }
  if (registrationState.load() == RegistrationState::Pruned) {
    postInitAfterReinit.exchange(true);
    LOG_VERBOSE("My sparse device was PRUNED: %s", info_->name.c_str());
    Uninit();
  }
  return true;
}

void SparseDevice::QueueSparseDeviceEvent(const google::protobuf::MessageLite& event) {
  // An incomplete message cannot be encoded: refuse it here, where the
  // caller is known, rather than fail the whole batch later.
  if (!event.IsInitialized()) {
    LOG_ERROR("protoMessage '%s' is not initialized", event.GetTypeName().c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(pendingEventsMutex);
  pendingEvents.emplace_back(event.GetTypeName(), event.SerializeAsString());
  pendingEventBytes += pendingEvents.back().second.size();
  if (SparseDeviceApplicationServices* app = application.load()) app->Notify();
}

bool SparseDevice::SendSparseDeviceEvents() { return SendSparseDeviceEvents(nullptr); }

bool SparseDevice::SendSparseDeviceEvents(bool* sent) {
  // The list's lock is held only to take the list: a round trip may take the
  // whole request time-out, and queueing (from the main loop too) must not
  // wait for it. One sender at a time keeps the batches in queue order.
  {
    // Most ticks have nothing to send: they take one lock and leave.
    std::lock_guard<std::mutex> lock(pendingEventsMutex);
    if (pendingEvents.empty()) return true;
  }
  if (sent != nullptr) *sent = true;
  std::lock_guard<std::mutex> sending(sendEventsMutex);
  std::list<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard<std::mutex> lock(pendingEventsMutex);
    batch.swap(pendingEvents);
    pendingEventBytes = 0;
  }
  bool result = true;
  for (const auto& [type, payload] : batch) {
    zq::daz::SendSparseDeviceEvent request;
    request.set_device_id(deviceId_);
    request.set_event_type(type);
    request.set_event_data(payload);
    zq::daz::SendSparseDeviceEvent_Reply reply;
    zq::daz::SendSparseDeviceEvent_Error error;
    if (!AskServer(serverRequestReply, request, &reply, serverRequestTimeoutMs, &error) ||
        error.IsInitialized()) {
      LOG_ERROR("Failed to issue sparse device event %s : %s", type.c_str(), error.message().c_str());
      result = false;
    }
  }
  return result;
}

void SparseDevice::ConditionallySendStatsUpdate() {
  if (!automaticStats) return;
  LOG_TRACE("SparseDevice::SendStatsUpdate");
  zq::daz::SparseDeviceStatsUpdate request;
  request.set_device_id(deviceId_);
  request.set_device_name(info_->name);
  stats.FillStatsCollection(request.mutable_stats());
  zq::daz::SparseDeviceStatsUpdate_Reply reply;
  zq::daz::SparseDeviceStatsUpdate_Error error;
  if (!AskServer(serverRequestReply, request, &reply, serverRequestTimeoutMs, &error)) {
    LOG_ERROR("Failed to send stats update");
    return;
  }
  if (error.IsInitialized()) {
    LOG_ERROR("Received stats error from server: %s. Disabling automatic stats updates...",
              error.message().c_str());
    automaticStats = false;
  }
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
