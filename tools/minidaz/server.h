#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "daz.pb.h"
#include "dazrequests.pb.h"
#include "descriptors.pb.h"
#include "process.h"
#include "script.h"
#include "serverregistry.h"
#include "sharedmemory.h"

class MessageSchemas;

struct ServeOptions {
  std::string name = "minidaz";
  int32_t port = ServerRegistry::kDefaultServerPort;
  std::string catalogPath;  // JSON channel catalog; empty for none
  std::string scriptPath;   // JSON script; empty for none
  std::string logPath;      // request log; "-" for standard output, empty for none
  bool statsEnabled = false;
  int64_t stopWaitMs = 2000;  // how long stopping waits for devices to leave
  // Data listeners asked for without a device id wait this long for the
  // device's first data event; at most this many may wait at once.
  int64_t listenerTimeoutMs = 30000;
  int64_t maxPendingListeners = 64;
  int64_t maxSockets = 1023;  // ZeroMQ sockets the server may have open at once
  // How long a registered server whose process runs may take to answer a
  // Ping at start-up before its entry counts as stale. Generous: a live
  // server on a loaded machine must keep its entry, and the wait is paid
  // only for an entry whose process id is taken.
  int64_t pingTimeoutMs = 2000;
};

// A small stand-in server: one thread polls a ROUTER socket for requests
// (so a late or missing answer to one client holds up no other), the data
// listeners of the registered devices, and a signal descriptor.
class MiniDazServer {
 public:
  MiniDazServer(const ServeOptions& options, const MessageSchemas& schemas);
  ~MiniDazServer();
  MiniDazServer(const MiniDazServer&) = delete;
  MiniDazServer& operator=(const MiniDazServer&) = delete;

  // Serves until SIGINT or SIGTERM (which the caller has blocked in every
  // thread). Returns the process exit code.
  int Run();

 private:
  using Clock = std::chrono::steady_clock;

  struct Answer {
    std::string type;
    std::string payload;
  };
  struct Application {
    uint32_t id = 0;
    std::string name;
    std::string label;
    int64_t pid = 0;
    bool initialized = false;
    // Watched for its end when the pid named a running process at
    // registration; without it the application's liveness is unknown.
    std::optional<Process> process;
  };
  struct Device {
    int32_t id = 0;
    zq::descriptors::data::SparseDeviceDescription description;
    std::string requestReplyAddress;
    bool initialized = false;
    std::string stats;                            // last statistics update, encoded
    std::unique_ptr<zmq::socket_t> dataListener;  // connected to the address the device binds
  };
  struct ChannelEnd {
    int32_t id = 0;
    int32_t deviceId = 0;
    zq::descriptors::data::ChannelDescription description;
  };
  struct PendingAnswer {
    Clock::time_point due;
    std::vector<zmq::message_t> envelope;
    Answer answer;
  };
  // A data listener asked for without a device id. It is claimed by the
  // first device whose data arrives on it and freed with that device; one
  // that nobody claims is freed when it expires.
  struct UnboundListener {
    std::unique_ptr<zmq::socket_t> socket;
    Clock::time_point expires;
    int32_t claimedBy = 0;  // device id; 0 while pending
  };

  // ---- start and stop ----
  bool Bind();
  std::string BindPublisher(zmq::socket_t& socket);
  bool LoadCatalog(std::string& errors);
  bool OpenRequestLog();
  bool RegisterInRegistry(bool& stopRequested);
  bool RemoveStaleEntries(bool& stopRequested);
  // Runs a registry step in short waits up to the start-up's time-out,
  // watching for signals in between; false (with the reason told) when the
  // lock could not be had or a signal came.
  bool WithRegistryLock(const std::function<bool(uint32_t, bool*)>& step, bool& stopRequested);
  bool SignalPending();
  // Whether a server answers at the address within a short time.
  bool Answers(const MessageAddress& address);
  void NotifyDevicesOfStop();
  void Serve(bool& stopRequested, Clock::time_point stopDeadline);

  // ---- requests ----
  void ReceiveRequests();
  void HandleRequest(std::vector<zmq::message_t>& frames);
  void SendAnswer(std::vector<zmq::message_t>& envelope, const Answer& answer);
  void LogRequest(const std::string& typeName, const std::string& payload);
  Answer ScriptedError(const ScriptAction& action, const std::string& typeName, const std::string& payload);

  template <typename Request>
  void On(Answer (MiniDazServer::*handler)(const Request&));
  static Answer Reply(const google::protobuf::MessageLite& message);
  static Answer GenericError(const std::string& text);
  // The request's own error, carrying the text.
  template <typename Error>
  static Answer OwnError(const std::string& text) {
    Error error;
    error.set_message(text);
    return Reply(error);
  }

  Answer OnRegisterDeviceApplication(const zq::daz::RegisterDeviceApplication& request);
  Answer OnReportDeviceApplicationInitialized(const zq::daz::ReportDeviceApplicationInitialized& request);
  Answer OnGetDeviceApplicationInfos(const zq::daz::GetDeviceApplicationInfos& request);
  Answer OnUnregisterDeviceApplication(const zq::daz::UnregisterDeviceApplication& request);
  Answer OnGetServerEventAddress(const zq::daz::GetServerEventAddress& request);
  Answer OnGetServerHeartbeatEventAddress(const zq::daz::GetServerHeartbeatEventAddress& request);
  Answer OnGetServerDataEventBroadcastAddress(const zq::daz::GetServerDataEventBroadcastAddress& request);
  Answer OnCreateServerDataEventListenerAddress(const zq::daz::CreateServerDataEventListenerAddress& request);
  Answer OnRegisterSparseDevice(const zq::daz::RegisterSparseDevice& request);
  Answer OnReportSparseDeviceInitialized(const zq::daz::ReportSparseDeviceInitialized& request);
  Answer OnUnregisterSparseDevice(const zq::daz::UnregisterSparseDevice& request);
  Answer OnGetDeviceRequestReplyAddress(const zq::daz::GetDeviceRequestReplyAddress& request);
  Answer OnGetDeviceInfos(const zq::daz::GetDeviceInfos& request);
  Answer OnGetDeviceInfo(const zq::daz::GetDeviceInfo& request);
  Answer OnGetDevicesOfType(const zq::daz::GetDevicesOfType& request);
  Answer OnPruneDevice(const zq::daz::PruneDevice& request);
  Answer OnSendSparseDeviceEvent(const zq::daz::SendSparseDeviceEvent& request);
  Answer OnSparseDeviceStatsUpdate(const zq::daz::SparseDeviceStatsUpdate& request);
  Answer OnRegisterSparseDeviceChannels(const zq::daz::RegisterSparseDeviceChannels& request);
  Answer OnUnregisterSparseDeviceChannels(const zq::daz::UnregisterSparseDeviceChannels& request);
  Answer OnGetChannelInfos(const zq::daz::GetChannelInfos& request);
  Answer OnGetChannelsOfType(const zq::daz::GetChannelsOfType& request);
  Answer OnGetChannelMappings(const zq::daz::GetChannelMappings& request);
  Answer OnAddChannelMappings(const zq::daz::AddChannelMappings& request);
  // Server shared memory (sharedmemory.cpp).
  Answer OnCreateServerSharedMemory(const zq::daz::CreateServerSharedMemory& request);
  Answer OnFindServerSharedMemory(const zq::daz::FindServerSharedMemory& request);
  Answer OnResizeServerSharedMemory(const zq::daz::ResizeServerSharedMemory& request);
  Answer OnDeleteServerSharedMemory(const zq::daz::DeleteServerSharedMemory& request);
  Answer OnGetPortableSharedMemoryConfiguration(const zq::daz::GetPortableSharedMemoryConfiguration& request);
  Answer OnSetPortableSharedMemoryConfiguration(const zq::daz::SetPortableSharedMemoryConfiguration& request);
  Answer OnClearPortableSharedMemoryConfiguration(
      const zq::daz::ClearPortableSharedMemoryConfiguration& request);
  void ReceiveMemoryEvents();
  // The control request of control.h (JSON payload).
  Answer OnControl(const std::string& payload);

  // ---- state ----
  Device* FindDevice(int32_t id);
  Device* FindDeviceByName(const std::string& name);
  // Forgets the device with its channels and mappings and announces it.
  void RemoveDevice(int32_t id);
  // The application a device belongs to (its device or shim application id;
  // 0 for none).
  static uint32_t OwnerOf(const zq::descriptors::data::SparseDeviceDescription& description);
  // Whether the device's application is registered and its process runs.
  bool OwnerIsAlive(const Device& device);
  std::string DescribeHolder(const Device& device);
  // Prunes the devices of applications whose process has ended without
  // unregistering, and forgets those applications.
  void PruneEndedApplications();
  zq::daz::DeviceInfo MakeDeviceInfo(const Device& device) const;
  std::vector<zq::daz::ChannelInfo> CollectChannelInfos() const;
  bool AddMapping(const std::string& deviceName, const std::string& channelName);
  // Relays what came; answers the device id of the last event relayed (0
  // for none).
  int32_t RelayDataEvents(zmq::socket_t& listener);
  void ExpireUnboundListeners(Clock::time_point now);
  size_t PendingListenerCount() const;
  void IndexMappings();
  void Publish(zmq::socket_t& socket, const google::protobuf::MessageLite& event, int32_t deviceId = 0,
               const std::string& channelName = std::string());

  ServeOptions options_;
  const MessageSchemas& schemas_;
  ServerScript script_;
  std::map<std::string, std::function<Answer(const std::string&)>> handlers_;
  FILE* requestLog_ = nullptr;
  bool ownsRequestLog_ = false;

  zmq::context_t context_;
  zmq::socket_t router_;
  zmq::socket_t eventPublisher_;
  zmq::socket_t heartbeatPublisher_;
  zmq::socket_t broadcastPublisher_;
  zmq::socket_t memoryEventSubscriber_;  // writers of shared memory send their changes here
  int signalFd_ = -1;

  ServerDescriptor descriptor_;
  bool registered_ = false;
  std::string eventAddress_;
  std::string heartbeatAddress_;
  std::string broadcastAddress_;

  uint32_t nextApplicationId_ = 1;
  int32_t nextDeviceId_ = 1;
  int32_t nextChannelId_ = 1;
  std::map<uint32_t, Application> applications_;
  std::map<int32_t, Device> devices_;
  std::map<int32_t, ChannelEnd> channels_;                 // by id, so in registration order
  std::vector<zq::daz::ChannelInfo> catalog_;              // from the catalog file
  std::unordered_map<std::string, size_t> catalogByName_;  // the last entry of each name
  std::vector<zq::daz::DeviceAndChannel> mappings_;
  // mappings_ by channel: the producers in mapping order.
  std::unordered_map<std::string, std::vector<std::string>> producersByChannel_;
  std::vector<UnboundListener> unboundListeners_;
  // Kept open until exit so the notices leave; the answers are never read.
  std::vector<std::unique_ptr<zmq::socket_t>> stopNotifications_;
  std::vector<PendingAnswer> pending_;
  ServerMemoryBlocks memoryBlocks_;
  bool heartbeatPaused_ = false;  // by control request
};
