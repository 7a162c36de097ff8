#pragma once

#include <google/protobuf/message_lite.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "amessage.h"
#include "amessagecontext.h"
#include "amessagepipeprovider.h"
#include "amessagepipes.h"
#include "asparsedevice.h"
#include "asparsedevicecommandhandler.h"
#include "channels.pb.h"
#include "dazrequests.pb.h"
#include "eventdispatcher.h"
#include "manifestprocessor.h"
#include "sparsedeviceapplicationservices.h"
#include "sparsedeviceevents.pb.h"
#include "stats.h"

class Channel;
class ChannelFactory;
class ChannelObserver;
class ChannelProducer;
class ConfigurationAnnouncementCost;
class RawSparseDeviceEventSender;

// The base of every sparse device: it sets up the device's pipes to the
// server, registers the device and its channels, answers the server's events
// and, once per tick, publishes and receives channel data, answers requests
// and sends the device's events and statistics.
//
// Threads. Everything runs on the device's host thread (construction, Init,
// FinishInit, Update and the command handlers it calls, Uninit and
// destruction), and what it uses is unguarded. The pipes would take any
// thread, but the server pipe serves one exchange at a time and the device
// takes no turns on it: only the host thread talks to the server, device
// events included. Other threads may only queue device events
// (QueueSparseDeviceEvent, guarded by pendingEventsMutex_; the host thread
// sends them), set postInitRequested_, request a quit, and read
// quitRequested_, updateHertz_ and registrationState_ (all atomic).
class SparseDevice : public ASparseDevice {
 public:
  enum class RegistrationState : int32_t { Unregistered = 0, Registered = 1, Initialized = 2, Pruned = 3 };

  // Owned channels, iterated in ascending byte order of the name.
  using ProducerMap = std::map<std::string, std::unique_ptr<ChannelProducer>>;
  using ObserverMap = std::map<std::string, std::unique_ptr<ChannelObserver>>;

  // Time-out of every request to the server.
  static constexpr int64_t kServerRequestTimeoutMs = 15000;
  // Time-out of the unregistration sent while the server stops.
  static constexpr int64_t kStoppingUnregisterTimeoutMs = 1;
  static constexpr int64_t kHelloIntervalNs = 250LL * 1000 * 1000;
  static constexpr int64_t kStatsIntervalNs = 5LL * 1000 * 1000 * 1000;
  static constexpr int64_t kChannelPollTimeoutMs = 1;
  // How long a device whose re-initialisation failed waits before the
  // next attempt.
  static constexpr int64_t kReinitBackoffMs = 1000;
  // How long a device whose registration a stop interrupted asks the server
  // whether it took the registration: a server that answers at all answers
  // that at once, and the shut-down must not wait on one that does not.
  static constexpr int64_t kInterruptedRegistrationLookupMs = 500;
  // The text of every device hello (67 characters).
  static const char* const kDeviceHelloText;

  explicit SparseDevice(SparseDeviceType deviceType);
  ~SparseDevice() override;

  // --- Life cycle (host thread) ---

  // Takes the manifest entry and the hosting application (may be null), sets
  // up communications, registers the device and makes its channels.
  virtual bool Init(const ManifestProcessor::ManifestData& data,
                    SparseDeviceApplicationServices* application);
  bool SetupComms();
  // Registers the channels and reports the device initialised.
  bool FinishInit();
  virtual void Uninit();

  bool Start() override;
  bool Stop() override;
  virtual bool Suspend();
  virtual bool Resume();

  // One tick: pacing, re-initialisation, hellos, channels, requests, server
  // events, outgoing events, statistics and OnUpdate.
  bool Update() override;

  // --- Server requests of set-up and registration ---

  bool SendRegisterDeviceMessage(AMessagePipeProvider* provider);
  void RegisterCommandHandlers();
  bool UpdateKnownChannels();
  bool SendRegisterDeviceChannelsMessage(bool automap);
  bool SendRegisterDeviceChannelMessage(Channel* channel, bool automap);
  bool SendUnregisterDeviceChannelMessage(Channel* channel);
  bool SendReportInitializedMessage();

  // --- Channels (host thread) ---

  // Take the channel over; the registered channel of that name comes back
  // (a second, different channel of a name is deleted). Registered with the
  // server at once when the device is initialised.
  ChannelProducer* RegisterChannel(ChannelProducer* producer);
  ChannelObserver* RegisterChannel(ChannelObserver* observer);
  // Unregister and delete the channel; false (and the given channel deleted)
  // when it was not this device's.
  bool UnregisterChannel(ChannelProducer* producer);
  bool UnregisterChannel(ChannelObserver* observer);

  ChannelProducer* FindProducerChannel(const std::string& name) const;
  ChannelObserver* FindObserverChannel(const std::string& name) const;
  ChannelProducer* GetOrMakeProducerChannel(const std::string& name);
  ChannelObserver* GetOrMakeObserverChannel(const std::string& name);
  ChannelProducer* MakeProducerChannel(const std::string& name, const std::string& type);
  ChannelObserver* MakeObserverChannel(const std::string& name, const std::string& type);
  ChannelProducer* GetOrMakeProducerChannelFromSetting(const std::string& key);
  ChannelObserver* GetOrMakeObserverChannelFromSetting(const std::string& key);
  ChannelProducer* MakeProducerChannelFromSetting(const std::string& key, const std::string& type);
  bool AddChannelProducersFromSelf(const std::vector<std::string>& names);
  bool AddChannelProducerFromSelf(const std::string& name);

  void ClearChannels() override;
  void ResetMessageFilter() override;

  const ProducerMap& GetProducers() const { return producers_; }
  const ObserverMap& GetObservers() const { return observers_; }
  ChannelFactory* GetChannelFactory() const { return channelFactory_.get(); }

  // --- Server events and device control ---

  // Marks the server as stopping and the device (and its application) to quit.
  bool OnServerStopping();
  bool OnDeviceUnregisteredEvent(AMessage* event);
  // Called by the configuration state after a setting changed.
  void OnConfigurationSettingChanged(const std::string& key);

  // A configuration request's changes are announced one event per key,
  // each with every setting after that key, and wait in pendingEvents_ until
  // the tick sends them: a request whose events would take more than this
  // is refused before it changes anything.
  static constexpr size_t kMaxConfigurationAnnouncementBytes = 32u * 1024 * 1024;
  // Host thread, before a request (named by `request`) changes the
  // configuration: true when its announcement fits the bound. When it fits
  // only without the events still waiting, those are sent first, so the
  // queue stays within the bound. False, with nothing sent or changed, and
  // the refusal text naming the request's figures and the bound. A cost
  // that stopped at the key that passed the bound, before the request's
  // `requestKeys` keys were all counted, is named as the first keys of them.
  bool AdmitConfigurationAnnouncement(const char* request, const ConfigurationAnnouncementCost& cost,
                                      std::string& refusal, size_t requestKeys = 0);
  // The device stops; with stopApplication its application stops too.
  void RequestQuit(bool stopApplication);
  void NotifyApplication();

  // --- Tick parts ---
  // Update times each step it runs; called on their own, they are not timed.

  bool SendHelloEvents();
  bool DistributeEvents();
  virtual bool ProcessMessages();
  virtual bool ProcessEvents();
  // Any thread: queues the event for the next send to the server.
  virtual void QueueSparseDeviceEvent(const google::protobuf::MessageLite& event);
  // Host thread: sends the queued events, in queue order.
  bool SendSparseDeviceEvents();
  // The same; sent (when given) is set when anything was queued.
  bool SendSparseDeviceEvents(bool* sent);
  void ConditionallySendStatsUpdate();
  void EnableAutomaticStatsCollection(bool on) { automaticStats_ = on; }
  bool IsAutomaticStatsEnabled() const { return automaticStats_; }
  // Never below 1 (NaN and negative infinity included); no upper bound.
  void SetUpdateHertz(float hz);
  float GetUpdateHertz() const { return updateHertz_.load(); }
  // The pacing period in microseconds for a rate.
  static int64_t PacingPeriodMicroseconds(float hz);
  bool SendUserMessage(zq::sd::UserMessageCategory category, const std::string& text, uint64_t messageId,
                       uint64_t duration);
  bool CancelUserMessage(uint64_t messageId);

  // --- Queries about other devices and channels (host thread) ---

  bool GetDeviceInfo(const std::string& deviceName, zq::daz::GetDeviceInfo_Reply& reply);
  bool GetDeviceInfos(zq::daz::GetDeviceInfos_Reply& reply);
  std::string GetChannelProviderDeviceName(const std::string& channel);
  std::string GetChannelProviderDeviceNameByPriority(const std::string& channel,
                                                     const std::vector<std::string>& preferred);
  AMessagePipeRequestReply* GetChannelProviderDeviceRequestReplyPipe(
      const std::string& channel, const std::vector<std::string>& preferred, const std::string& clientName);
  AMessagePipeRequestReply* GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                      const std::string& clientName);
  AMessagePipeRequestReply* GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                 const std::string& address,
                                                                 const std::string& clientName);
  std::vector<std::string> FindChannelsOfType(const std::string& channelType, bool flag);
  std::vector<std::string> FindDevicesOfType(SparseDeviceType deviceType);
  std::vector<std::string> FindDeviceChannels(const std::string& deviceName, bool observers,
                                              const std::string& filter);

  // --- State ---

  RegistrationState GetRegistrationState() const { return registrationState_.load(); }
  bool IsQuitRequested() const { return quitRequested_.load(); }
  bool IsServerStopping() const { return serverStopping_.load(); }
  bool IsSuspended() const { return suspended_; }
  // Any thread: run OnPostInit on the next tick.
  void RequestPostInit() { postInitRequested_.exchange(true); }

  ManifestProcessor::ManifestData& GetManifestData() { return manifestData_; }
  ConfigurationState& GetConfigurationState() { return manifestData_.configurationState; }
  const std::string& GetApplicationName() const { return applicationName_; }
  const std::string& GetApplicationLabel() const { return applicationLabel_; }
  bool IsNoAutoMapping() const { return noAutoMapping_; }
  SparseDeviceApplicationServices* GetApplication() const { return application_.load(); }
  Stats& GetStats() { return stats_; }
  const std::string& GetHost() const { return host_; }

  AMessagePipeRequestReply* GetServerRequestReply() const { return serverRequestReply_; }
  AMessagePipeEventListener* GetServerEventListener() const { return serverEventListener_; }
  AMessagePipeEventListener* GetDataEventListener() const { return dataEventListener_; }
  AMessagePipeEventSender* GetDataEventSender() const { return dataEventSender_; }
  AMessagePipeRequestReply* GetRequestReplyPipe() const { return requestReplyPipe_; }
  AMessageContext* GetMessageContext() const { return messageContext_; }
  // Device classes add handlers of further server events after Init.
  EventDispatcher* GetEventDispatcher() const { return eventDispatcher_.get(); }

  // The handler under a key (0 common, 1 device-specific), or null.
  ASparseDeviceCommandHandler* GetCommandHandler(int key) const;
  const std::unordered_map<std::string, int>& GetCommandTypeKeys() const { return commandTypeKeys_; }
  // Sets the handler's reply pipe to the device's own server pipe.
  void SetCommandHandlerPipe(ASparseDeviceCommandHandler* handler) const;
  const std::shared_ptr<RawSparseDeviceEventSender>& GetRawEventSender() const { return rawEventSender_; }

 protected:
  // --- Hooks of device classes ---
  virtual void OnConfigurationChanged() {}
  virtual bool OnPostInit() { return true; }
  virtual bool OnUpdate() { return true; }
  // Another device was unregistered by the server.
  virtual void OnDeviceUnregistered(const std::string& deviceName) { (void)deviceName; }

  // Gives the handler this device (its SetDevice) and its key and keeps it
  // under the key, replacing (and deleting) the one there; device classes
  // put theirs under key 1. A handler that refuses this device is deleted,
  // logged and the key left as it was (false); a null handler empties the
  // key.
  bool SetCommandHandler(int key, std::unique_ptr<ASparseDeviceCommandHandler> handler);
  // The common handler that every device holds under key 0.
  static std::unique_ptr<ASparseDeviceCommandHandler> CreateCommonCommandHandler();

  // Fails (logged) when the pipe to the server is missing or was aborted.
  bool ServerPipeUsable(const char* purpose) const;
  // Gives a lent pipe back to the provider that lent it; null is ignored.
  static void DisposeLentPipe(AMessagePipe* pipe);
  // held = fresh; a different pipe held before goes back to its provider.
  template <typename Pipe>
  static void ReplaceLentPipe(Pipe*& held, Pipe* fresh) {
    if (held != nullptr && held != fresh) DisposeLentPipe(held);
    held = fresh;
  }
  void SetRegistrationState(RegistrationState state) { registrationState_.store(state); }

  // Owned channels. Host thread only.
  ProducerMap producers_;
  ObserverMap observers_;
  // Made by SetupComms, deleted by Uninit (after the channels made from it).
  std::unique_ptr<ChannelFactory> channelFactory_;
  // The device's manifest entry; its configuration state is the device's
  // configuration. Host thread only.
  ManifestProcessor::ManifestData manifestData_;
  std::string applicationName_;
  std::string applicationLabel_;
  bool noAutoMapping_ = false;
  // Copied from the server registry at Init.
  std::string host_;

  // Lent by the pipe provider. dataEventSender_ belongs to one registration
  // (the server names a new address each time) and goes back with Uninit;
  // the others are the same pipes on every registration, given back when
  // the provider lends another one, and serverRequestReply_ by the
  // destructor. Host thread only.
  AMessagePipeRequestReply* serverRequestReply_ = nullptr;
  AMessagePipeEventListener* serverEventListener_ = nullptr;
  AMessagePipeEventListener* dataEventListener_ = nullptr;
  AMessagePipeEventSender* dataEventSender_ = nullptr;

  std::unique_ptr<EventDispatcher> eventDispatcher_;
  // Request type name -> handler key. Host thread only.
  std::unordered_map<std::string, int> commandTypeKeys_;
  // Owned handlers by key. Host thread only.
  std::map<int, std::unique_ptr<ASparseDeviceCommandHandler>> commandHandlers_;

  // Counters and timers; host thread only.
  Stats stats_;

  // {type name, serialized payload}, filled from any thread, taken by the
  // host thread; the lock is never held across a request to the server.
  std::list<std::pair<std::string, std::string>> pendingEvents_;
  // The payload bytes of pendingEvents_; under pendingEventsMutex_ too.
  size_t pendingEventBytes_ = 0;
  std::mutex pendingEventsMutex_;

  // Written on the host thread (Init, the command handlers), read by the
  // application's main loop.
  std::atomic<float> updateHertz_{10.0f};
  // The pipe of peers' requests, watched while the tick sleeps; refilled
  // by each tick. Host thread only.
  std::vector<AMessageReader*> sleepReaders_;
  // Monotonic nanoseconds; host thread only.
  int64_t nextUpdateTime_ = 0;
  int64_t lastStatsTime_ = 0;
  int64_t lastHelloTime_ = 0;
  // The device's own hello, built at its first send. Host thread only.
  zq::ch::HelloDataEvent deviceHello_;
  // Host thread only.
  bool automaticStats_ = false;
  bool suspended_ = false;

  std::atomic<bool> postInitRequested_{false};
  std::atomic<bool> postInitAfterReinit_{false};
  std::atomic<bool> quitRequested_{false};
  std::atomic<bool> serverStopping_{false};
  std::atomic<RegistrationState> registrationState_{RegistrationState::Unregistered};
  // The server keeps a registration of this device that neither Uninit nor
  // a prune has ended yet (also after an initialisation that failed
  // part-way). Host thread only.
  bool serverHoldsDevice_ = false;
  // The tick's re-initialisation: failed attempts in a row, and the earliest
  // time (monotonic ns) of the next one. Host thread only.
  uint32_t failedReinits_ = 0;
  int64_t nextReinitTime_ = 0;

  // The time-out of requests to the server; tests shorten it.
  int64_t serverRequestTimeoutMs_ = kServerRequestTimeoutMs;

  // Bound to this device; lent to whoever sends events for it.
  std::shared_ptr<RawSparseDeviceEventSender> rawEventSender_;
  // Not owned; outlives the device. Null when none. Written by Init on the
  // host thread, read by any thread that queues an event.
  std::atomic<SparseDeviceApplicationServices*> application_{nullptr};

 private:
  // The configuration callback of this device. A copy of the configuration
  // state carries its callbacks along; the token makes every callback that
  // was not registered on the device's current state (or that outlived the
  // device) do nothing.
  struct ConfigurationCallbackToken {
    SparseDevice* device;
    uint64_t generation = 0;
  };
  void RegisterConfigurationCallback();
  // After a re-initialisation that did not reach Initialized: gives back what
  // the attempt took (the server's registration, the channels, the data
  // sender) and sets the time of the next attempt.
  void AbandonReinitialisation();
  // RegisterSparseDevice failed because a stop ended the wait: the server may
  // have taken the registration all the same. Looks for it, so that Uninit
  // ends it.
  void FindInterruptedRegistration();
  std::shared_ptr<ConfigurationCallbackToken> configurationCallbackToken_;
  // True while the current manifestData_ carries this device's callback.
  bool configurationCallbackRegistered_ = false;
  // When (monotonic ns) the host thread last freed a large request, server
  // event or batch of events whose memory has not gone back since (0:
  // none); the end of a tick gives it back (FreedMemoryReturn). Host thread
  // only.
  int64_t largeMessageFreedNs_ = 0;
};
