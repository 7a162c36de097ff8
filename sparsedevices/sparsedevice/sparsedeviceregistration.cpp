// Registration and initialisation of a device with the server, and its end:
// Init sets up the pipes and registers the device, FinishInit registers its
// channels, Uninit gives the registration back. Host thread.
#include "channelfactory.h"
#include "channelobserver.h"
#include "channelproducer.h"
#include "dazevents.pb.h"
#include "freedmemoryreturn.h"
#include "logger.h"
#include "messageutils.h"
#include "serverregistry.h"
#include "sparsedevice.h"
#include "sparsedevicedetail.h"
#include "stringutils.h"
#include "zmqmessagemanager.h"

using sparsedevicedetail::AskServer;

bool SparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplicationServices* app) {
  FreedMemoryReturn::ConfigureAllocator();
  // The tick re-initialises with the device's own entry: nothing to copy,
  // and the entry already carries the configuration callback.
  if (&data != &manifestData_) {
    manifestData_ = data;
    configurationCallbackRegistered_ = false;
  }

  info_->applicationId = 0;
  info_->shimApplicationId = 0;
  if (app != nullptr) {
    const ManifestProcessor::ApplicationData& appData = app->GetApplicationData();
    applicationName_ = appData.applicationName;
    applicationLabel_ = appData.applicationLabel;
    noAutoMapping_ = appData.noAutoMapping;
    if (info_->type == SparseDeviceType::Shim || manifestData_.deviceType == "Shim") {
      info_->shimApplicationId = app->GetApplicationId();
    } else {
      info_->applicationId = app->GetApplicationId();
    }
  }
  application_.store(app);

  info_->name = manifestData_.deviceName;
  info_->label = manifestData_.deviceLabel.empty() ? manifestData_.deviceName : manifestData_.deviceLabel;

  if (!configurationCallbackRegistered_) RegisterConfigurationCallback();

  if (!SetupComms()) {
    LOG_ERROR("Failed to setup communication channels");
    communicationsReady_ = false;
    return false;
  }

  if (manifestData_.updateHertz > 0) {
    LOG_VERBOSE("Setting update hertz from Device Manifest - %f",
                static_cast<double>(manifestData_.updateHertz));
    SetUpdateHertz(manifestData_.updateHertz);
  }

  host_ = ServerRegistry::Get().hostName;

  if (!channelFactory_) return false;

  // The factory gets copies: a device that re-initialises (after the server
  // dropped it, and its channels with it) still knows its own channels.
  std::vector<ChannelDescriptor*> custom;
  for (const std::shared_ptr<ChannelDescriptor>& descriptor : manifestData_.customChannels) {
    if (descriptor) custom.push_back(new ChannelDescriptor(*descriptor));
  }
  channelFactory_->AddChannelDescriptors(custom);

  for (const std::string& name : manifestData_.producerChannels) GetOrMakeProducerChannel(name);
  for (const std::string& name : manifestData_.observerChannels) GetOrMakeObserverChannel(name);
  return true;
}

void SparseDevice::RegisterConfigurationCallback() {
  // A new generation silences the callbacks of earlier registrations that
  // copies of an older state may still carry.
  const uint64_t generation = ++configurationCallbackToken_->generation;
  std::weak_ptr<ConfigurationCallbackToken> weak = configurationCallbackToken_;
  manifestData_.configurationState.AddChangeCallback([weak, generation](const std::string& key) {
    std::shared_ptr<ConfigurationCallbackToken> token = weak.lock();
    if (token && token->generation == generation) token->device->OnConfigurationSettingChanged(key);
  });
  configurationCallbackRegistered_ = true;
}

bool SparseDevice::SetupComms() {
  const RegistrationState state = registrationState_.load();
  if (state == RegistrationState::Registered || state == RegistrationState::Initialized) return true;

  messageManager_ = ZMQMessageManager::Get();
  const MessageAddress serverAddress = messageManager_->GetServerAddress();
  LOG_VERBOSE("DAZ address is %s", LoggedText(serverAddress.ToString()).c_str());
  messageContext_ = messageManager_->GetContext(serverAddress);
  AMessagePipeProvider* provider = messageContext_ == nullptr ? nullptr : messageContext_->GetPipeProvider();
  if (provider == nullptr) {
    LOG_ERROR("Failed to get request reply client for DAZ connection");
    return false;
  }

  // Channels read the descriptors of the factory that made them, and the
  // pipes of this registration: they go first.
  if (channelFactory_) {
    ClearChannels();
    channelFactory_.reset();
    ResetMessageFilter();
  }

  // The provider lends the same pipes again for the same addresses; one it
  // lends for a moved server replaces the old, which goes back.
  ReplaceLentPipe(serverRequestReply_,
                  provider->GetRequestReplyClient(messageContext_->GetAddress(), info_->name));
  if (serverRequestReply_ == nullptr) {
    LOG_ERROR("Failed to get request reply client for DAZ connection");
    return false;
  }

  zq::daz::GetServerEventAddress_Reply eventAddress;
  if (!AskServer(serverRequestReply_, zq::daz::GetServerEventAddress(), &eventAddress,
                 serverRequestTimeoutMs_)) {
    LOG_ERROR("Failed to get server event address");
    return false;
  }
  ReplaceLentPipe(
      serverEventListener_,
      provider->GetEventListener(MessageAddress::FromString(eventAddress.address()), info_->name, true));
  if (serverEventListener_ == nullptr) {
    LOG_ERROR("Failed to get event listener for address @ %s", LoggedText(eventAddress.address()).c_str());
    return false;
  }
  serverEventListener_->Subscribe("zq.daz");

  zq::daz::GetServerDataEventBroadcastAddress_Reply broadcastAddress;
  if (!AskServer(serverRequestReply_, zq::daz::GetServerDataEventBroadcastAddress(), &broadcastAddress,
                 serverRequestTimeoutMs_)) {
    LOG_ERROR("Failed to get server data event broadcast address");
    return false;
  }
  ReplaceLentPipe(
      dataEventListener_,
      provider->GetEventListener(MessageAddress::FromString(broadcastAddress.address()), info_->name, true));
  if (dataEventListener_ == nullptr) {
    LOG_ERROR("Failed to get event listener for address @ %s",
              LoggedText(broadcastAddress.address()).c_str());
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

  registrationState_.store(RegistrationState::Registered);
  RegisterCommandHandlers();

  // A fresh dispatcher per registration, so its two handlers are never doubled.
  eventDispatcher_ = std::make_unique<EventDispatcher>(messageContext_);
  eventDispatcher_->AddHandler(zq::daz::DeviceUnregisteredEvent::default_instance().GetTypeName(),
                               std::make_shared<std::function<bool(AMessage*)>>(
                                   [this](AMessage* event) { return OnDeviceUnregisteredEvent(event); }));
  eventDispatcher_->AddHandler(
      zq::daz::ServerStoppingEvent::default_instance().GetTypeName(),
      std::make_shared<std::function<bool(AMessage*)>>([this](AMessage*) { return OnServerStopping(); }));

  channelFactory_ = std::make_unique<ChannelFactory>(messageContext_, dataEventSender_, dataEventListener_);
  UpdateKnownChannels();
  return true;
}

void SparseDevice::RegisterCommandHandlers() {
  for (auto& [key, handler] : commandHandlers_) {
    if (!handler) continue;
    SetCommandHandlerPipe(handler.get());
    handler->RegisterHandlers(commandTypeKeys_);
  }
}

bool SparseDevice::FinishInit() {
  // Only a registered device has channels to register: after a failed Init
  // the device must stay unregistered, so the next tick tries again.
  const RegistrationState state = registrationState_.load();
  if (state != RegistrationState::Registered && state != RegistrationState::Initialized) {
    LOG_ERROR("Failed to finish initialization of %s, the device is not registered", info_->name.c_str());
    return false;
  }
  const bool automap = noAutoMapping_ ? false : manifestData_.automapProducerChannels;
  if (!SendRegisterDeviceChannelsMessage(automap)) return false;
  registrationState_.store(RegistrationState::Initialized);
  SendReportInitializedMessage();
  return true;
}

void SparseDevice::Uninit() {
  LOG_VERBOSE("SparseDevice::Uninitialize: %s", info_ ? info_->name.c_str() : "???");
  const RegistrationState state = registrationState_.load();
  // An initialisation that failed after the server registered the device
  // leaves it Unregistered but listed: that registration ends here too.
  if (state == RegistrationState::Unregistered && !serverHoldsDevice_) return;

  if (state != RegistrationState::Pruned) {
    LOG_VERBOSE("Sparse Device Uninitialization. Sending Unregistration message.");
    zq::daz::UnregisterSparseDevice request;
    request.set_device_id(deviceId_);
    request.set_device_name(info_->name);
    zq::daz::UnregisterSparseDevice_Reply reply;
    if (serverStopping_.load()) {
      // The server is going away: a last word, not waited for.
      if (serverRequestReply_ != nullptr && !serverRequestReply_->IsAborted()) {
        MessageUtils::SendReceive(serverRequestReply_, request, &reply, kStoppingUnregisterTimeoutMs,
                                  nullptr);
      }
    } else {
      ConditionallySendStatsUpdate();
      if (!AskServer(serverRequestReply_, request, &reply, serverRequestTimeoutMs_)) {
        LOG_ERROR("Failed to unregister sparse device from Vodovov Uduzod Eduzid");
      }
    }
  } else {
    LOG_VERBOSE("Sparse Device Uninitialization. Skipping Unregistration step.");
  }
  serverHoldsDevice_ = false;

  // Channels read the descriptors that their factory owns: they go first.
  ClearChannels();
  channelFactory_.reset();
  eventDispatcher_.reset();
  // The server closed (or closes) its end of this registration's data
  // address; the next registration gets a new one.
  DisposeLentPipe(dataEventSender_);
  dataEventSender_ = nullptr;
  if (serverEventListener_ != nullptr) {
    while (AMessage* stale = serverEventListener_->ReceiveNext(0, nullptr)) delete stale;
  }
  ResetMessageFilter();
  registrationState_.store(RegistrationState::Unregistered);
  LOG_VERBOSE("Sparse Device has been uninitialized.");
}
