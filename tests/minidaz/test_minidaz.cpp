// End-to-end tests of the stand-in server: the real executable runs as a
// child process in this test process's own HOME (and so its own server
// registry), on a free port, and is driven through the project's transport.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "amessagepipeprovider.h"
#include "channels.pb.h"
#include "dazevents.pb.h"
#include "dazrequests.pb.h"
#include "input.pb.h"
#include "messageutils.h"
#include "netutils.h"
#include "osutils.h"
#include "process.h"
#include "serverregistry.h"
#include "sharedmutex.h"
#include "tempdir.h"
#include "waitfor.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"
#include "zmqmessagepipes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kAnswerMs = 5000;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int32_t FreePort() {
  int32_t port = 0;
  EXPECT_TRUE(GetEphemeralPort(port));
  return port;
}

std::string LocalAddress(int32_t port) { return "SOCKET:localhost:" + std::to_string(port); }

ServerDescriptor Descriptor(const std::string& name, uint32_t pid, int32_t port) {
  ServerDescriptor d;
  d.name = name;
  d.pid = pid;
  d.address = MessageAddress::FromString(LocalAddress(port));
  d.heartbeatAddress = MessageAddress::FromString(LocalAddress(port + 1));
  d.memoryEventAddress = MessageAddress::FromString(LocalAddress(port + 2));
  return d;
}

std::vector<std::string> RegisteredNames() {
  std::vector<ServerDescriptor> servers;
  ServerRegistry::Get().GetServers(servers, 2000);
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(s.name);
  return names;
}

// `minidaz serve` as a child process.
class MiniDaz {
 public:
  explicit MiniDaz(std::vector<std::string> options = {}, std::string name = "testdaz")
      : name_(std::move(name)), port_(FreePort()), options_(std::move(options)) {}
  ~MiniDaz() {
    if (process_ && process_->IsRunning()) process_->Kill();
  }
  MiniDaz(const MiniDaz&) = delete;
  MiniDaz& operator=(const MiniDaz&) = delete;

  // Starts the server and waits until it has entered itself in the registry.
  // A free port can be taken by another test before the server binds it:
  // then it tries another.
  ::testing::AssertionResult Start() {
    std::string failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) port_ = FreePort();
      std::vector<std::string> args = {MINIDAZ_PATH, "serve",  "--name",
                                       name_,        "--port", std::to_string(port_)};
      args.insert(args.end(), options_.begin(), options_.end());
      process_.emplace(ProcessFactory(args).CaptureOutput().Spawn());
      // Generous: a server reading a large catalog on a loaded machine takes
      // a while, and one that fails ends the wait at once.
      bool listed = WaitFor(
          [&] {
            ServerDescriptor found;
            return !process_->IsRunning() || (ServerRegistry::Get().FindServerByName(name_, found, 1000) &&
                                              found.pid == process_->GetPid());
          },
          std::chrono::seconds(30));
      if (listed && process_->IsRunning()) return ::testing::AssertionSuccess();
      ProcessResult result = process_->IsRunning() ? process_->Kill() : process_->Wait(5000);
      failure = result.standardError;
      if (failure.find("Address already in use") == std::string::npos) break;
    }
    return ::testing::AssertionFailure() << "minidaz did not come up: " << failure;
  }

  void Terminate() { kill(static_cast<pid_t>(process_->GetPid()), SIGTERM); }
  // Ends the server at once, without any cleaning up.
  void Kill() { process_->Kill(); }
  ProcessResult WaitForEnd() {
    ProcessResult result = process_->Wait(10000);
    if (result.state == ProcessResult::RUNNING) result = process_->Kill();
    return result;
  }
  // SIGTERM, then the end of the process.
  ProcessResult Stop() {
    Terminate();
    return WaitForEnd();
  }

  // Runs `minidaz serve` with these options to its end. Every use expects
  // the server to refuse to start, so one still serving after a while is
  // killed and reported instead of hanging the test.
  static ProcessResult RunServe(const std::vector<std::string>& options) {
    std::vector<std::string> args = {MINIDAZ_PATH, "serve", "--port", std::to_string(FreePort())};
    args.insert(args.end(), options.begin(), options.end());
    Process server = ProcessFactory(args).CaptureOutput().Spawn();
    ProcessResult result = server.Wait(60000);
    if (result.state == ProcessResult::RUNNING) {
      ADD_FAILURE() << "minidaz serve still runs after 60 s";
      result = server.Kill();
    }
    return result;
  }

  const std::string& Name() const { return name_; }
  int32_t Port() const { return port_; }
  uint32_t Pid() const { return process_->GetPid(); }

 private:
  std::string name_;
  int32_t port_;
  std::vector<std::string> options_;
  std::optional<Process> process_;
};

// A REP socket on a free port that answers every request with one fixed
// answer, on a thread of its own: a server or device that is there.
class Responder {
 public:
  Responder(std::string type, std::string payload)
      : type_(std::move(type)), payload_(std::move(payload)), socket_(context_, zmq::socket_type::rep) {
    socket_.set(zmq::sockopt::linger, 0);
    port_ = FreePort();
    socket_.bind("tcp://127.0.0.1:" + std::to_string(port_));
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  int32_t Port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) == 0) continue;
      std::vector<zmq::message_t> frames;
      if (!zmq::recv_multipart(socket_, std::back_inserter(frames))) return;
      socket_.send(zmq::message_t(), zmq::send_flags::sndmore);
      socket_.send(zmq::buffer(type_), zmq::send_flags::sndmore);
      socket_.send(zmq::buffer(payload_));
    }
  }

  std::string type_;
  std::string payload_;
  zmq::context_t context_;
  zmq::socket_t socket_;
  int32_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request as the transport frames it (host, type, payload), sent raw so
// that the frames may be anything; false when no answer came.
bool RawRequest(int32_t port, const std::string& type, const std::string& payload, std::string& answerType,
                std::string& answerPayload) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::req);
  socket.set(zmq::sockopt::linger, 0);
  socket.connect("tcp://127.0.0.1:" + std::to_string(port));
  socket.send(zmq::message_t(), zmq::send_flags::sndmore);
  socket.send(zmq::buffer(type), zmq::send_flags::sndmore);
  socket.send(zmq::buffer(payload));
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, std::chrono::milliseconds(kAnswerMs)) == 0) return false;
  std::vector<zmq::message_t> frames;
  if (!zmq::recv_multipart(socket, std::back_inserter(frames)) || frames.size() != 3) return false;
  answerType = frames[1].to_string();
  answerPayload = frames[2].to_string();
  return true;
}

ProcessResult RunClient(const std::vector<std::string>& args) {
  std::vector<std::string> full = {MINIDAZ_PATH};
  full.insert(full.end(), args.begin(), args.end());
  return ProcessFactory(full).CaptureOutput().Run();
}

class MiniDazTest : public ::testing::Test {
 protected:
  // The cases of one test process share its HOME, and so its registry: an
  // entry a case leaves (its own fake ones, a killed server's) would be
  // taken for a server by the next case. Every server a case started is
  // gone by now, so whatever is still listed goes.
  void TearDown() override {
    ZMQMessageManager::Get()->Cleanup();
    std::vector<ServerDescriptor> left;
    ServerRegistry::Get().GetServers(left, 2000);
    for (const ServerDescriptor& server : left) ServerRegistry::Get().RemoveServer(server, 2000);
  }

  // A file of this case's own (request logs, scripts, catalogs).
  std::string TempPath(const std::string& name) const { return files_ / name; }

  static AMessagePipeProvider* Provider() {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    return manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
  }
  // A client pipe to the server that the registry names.
  static AMessagePipeRequestReply* Client(const std::string& identity) {
    return Provider()->GetRequestReplyClient(ZMQMessageManager::Get()->GetServerAddress(), identity);
  }
  template <typename Request, typename Reply>
  static bool Ask(AMessagePipeRequestReply* pipe, const Request& request, Reply& reply,
                  int64_t timeoutMs = kAnswerMs, bool* timedOut = nullptr) {
    return MessageUtils::SendReceive(pipe, request, &reply, timeoutMs, timedOut);
  }
  // Registers a device and asks for the address its channel data goes to;
  // the device id is 0 when either step failed.
  static int32_t RegisterDevice(AMessagePipeRequestReply* server,
                                const zq::daz::RegisterSparseDevice& registration,
                                MessageAddress& dataAddress) {
    zq::daz::RegisterSparseDevice_Reply registered;
    if (!Ask(server, registration, registered) || registered.device_id() == 0) return 0;
    zq::daz::CreateServerDataEventListenerAddress request;
    request.set_device_id(registered.device_id());
    zq::daz::CreateServerDataEventListenerAddress_Reply reply;
    if (!Ask(server, request, reply)) return 0;
    dataAddress = MessageAddress::FromString(reply.address());
    return registered.device_id();
  }
  // So that stopping need not wait for the device.
  static bool Unregister(AMessagePipeRequestReply* server, int32_t deviceId, const std::string& name) {
    zq::daz::UnregisterSparseDevice leave;
    leave.set_device_id(deviceId);
    leave.set_device_name(name);
    zq::daz::UnregisterSparseDevice_Reply left;
    return Ask(server, leave, left);
  }
  // The request's own error fills error; the exchange still succeeds.
  template <typename Request, typename Reply, typename Error>
  static bool AskOrRefuse(AMessagePipeRequestReply* pipe, const Request& request, Reply& reply,
                          Error& error, int64_t timeoutMs = kAnswerMs) {
    return MessageUtils::SendReceive(pipe, request, &reply, &error, timeoutMs, nullptr);
  }

 private:
  TempDir files_;
};

// A sparse device as the framework sets one up: its request pipe to the
// server, the server event listener, and after registration its data sender.
struct TestDevice {
  std::string name;
  int32_t id = 0;
  AMessagePipeRequestReply* server = nullptr;
  AMessagePipeEventListener* events = nullptr;
  AMessagePipeEventSender* data = nullptr;
};

zq::daz::RegisterSparseDevice DeviceRegistration(const std::string& name, const std::string& type,
                                                 const std::string& address, uint32_t applicationId = 0) {
  zq::daz::RegisterSparseDevice request;
  auto* description = request.mutable_description();
  description->set_device_name(name);
  description->set_device_label(name + " label");
  description->set_device_type(type);
  description->set_device_application_id(applicationId);
  description->set_shim_application_id(0);
  request.set_request_reply_address(address);
  return request;
}

zq::descriptors::data::ChannelDescription Channel(const std::string& name, const std::string& type,
                                                  zq::ch::ChannelRole role) {
  zq::descriptors::data::ChannelDescription channel;
  channel.set_channel_name(name);
  channel.set_channel_type(type);
  channel.set_default_producer("Maker");
  channel.set_resizable(false);
  channel.set_user_visible(true);
  channel.set_role(role);
  return channel;
}

zq::ch::Vec3ChannelDataEvent Vec3(float x, float y, float z) {
  zq::ch::Vec3ChannelDataEvent event;
  event.set_x(x);
  event.set_y(y);
  event.set_z(z);
  return event;
}

// Receives the next event of the type, re-triggering its publication (whose
// first copies a new subscriber may miss) on each round.
template <typename Event>
bool AwaitEvent(AMessagePipeEventListener* listener, Event& event,
                const std::function<void()>& trigger = nullptr, std::chrono::milliseconds deadline = 10s) {
  const Clock::time_point end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (trigger) trigger();
    const Clock::time_point round = Clock::now() + 100ms;
    while (Clock::now() < round) {
      std::unique_ptr<AMessage> message(listener->ReceiveNext(20, nullptr));
      if (message && message->GetTypeName() == event.GetTypeName() &&
          listener->GetMessageContext()->DecodeMessage(message.get(), &event)) {
        return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

// An application with one device goes through its whole registration and
// back out; the request log shows every step, and SIGTERM leaves the
// registry empty.
TEST_F(MiniDazTest, RegistrationSequenceOfOneApplicationWithOneDevice) {
  const std::string log = TempPath("requests.log");
  const std::string catalog = TempPath("catalog.json");
  WriteFile(catalog, R"([
    {"ChannelName": "head", "ChannelLabel": "Head pose", "ChannelType": "Vec3", "DefaultProducer": "Tracker"},
    {"ChannelName": "spare", "ChannelType": "Integer", "Resizable": true, "UserVisible": false}
  ])");
  MiniDaz daz({"--log", log, "--catalog", catalog});
  ASSERT_TRUE(daz.Start());

  // Registry lookup: every field of the entry is usable.
  std::vector<ServerDescriptor> servers;
  ASSERT_TRUE(ServerRegistry::Get().GetServers(servers, 2000));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].address.ToString(), LocalAddress(daz.Port()));
  EXPECT_EQ(servers[0].pid, daz.Pid());
  EXPECT_EQ(servers[0].heartbeatAddress.type, MessageAddress::SOCKET);
  EXPECT_EQ(servers[0].memoryEventAddress.type, MessageAddress::SOCKET);
  EXPECT_EQ(ZMQMessageManager::Get()->GetServerAddress(), servers[0].address);

  // The application.
  AMessagePipeRequestReply* app = Client("app");
  ASSERT_NE(app, nullptr);
  zq::daz::RegisterDeviceApplication registerApp;
  registerApp.set_application_name("TestApp");
  registerApp.set_application_label("Test application");
  registerApp.set_process_id(GetCurrentPid());
  zq::daz::RegisterDeviceApplication_Reply appReply;
  zq::daz::RegisterDeviceApplication_Error appError;
  ASSERT_TRUE(AskOrRefuse(app, registerApp, appReply, appError));
  ASSERT_FALSE(appError.IsInitialized());
  const uint32_t applicationId = appReply.application_id();
  ASSERT_NE(applicationId, 0u);

  zq::daz::GetServerHeartbeatEventAddress_Reply heartbeatAddress;
  ASSERT_TRUE(Ask(app, zq::daz::GetServerHeartbeatEventAddress(), heartbeatAddress));
  EXPECT_EQ(heartbeatAddress.address(), servers[0].heartbeatAddress.ToString());
  auto* heartbeats =
      Provider()->GetEventListener(MessageAddress::FromString(heartbeatAddress.address()), "hb", true);
  ASSERT_NE(heartbeats, nullptr);
  heartbeats->Subscribe(zq::daz::ServerHeartbeat().GetTypeName());
  zq::daz::ServerHeartbeat heartbeat;
  EXPECT_TRUE(AwaitEvent<zq::daz::ServerHeartbeat>(heartbeats, heartbeat));

  // The device, in the framework's order.
  TestDevice device{"Head"};
  device.server = Client("sparseDevice.Head");
  zq::daz::GetServerEventAddress_Reply eventAddress;
  ASSERT_TRUE(Ask(device.server, zq::daz::GetServerEventAddress(), eventAddress));
  device.events =
      Provider()->GetEventListener(MessageAddress::FromString(eventAddress.address()), "Head", true);
  ASSERT_NE(device.events, nullptr);
  device.events->Subscribe("zq.daz");
  zq::daz::GetServerDataEventBroadcastAddress_Reply broadcastAddress;
  ASSERT_TRUE(Ask(device.server, zq::daz::GetServerDataEventBroadcastAddress(), broadcastAddress));
  EXPECT_NE(broadcastAddress.address(), eventAddress.address());

  const int32_t devicePort = FreePort();
  zq::daz::RegisterSparseDevice_Reply registered;
  ASSERT_TRUE(Ask(device.server,
                  DeviceRegistration("Head", "HeadTracking", LocalAddress(devicePort), applicationId),
                  registered));
  device.id = registered.device_id();
  ASSERT_NE(device.id, 0);
  EXPECT_FALSE(registered.stats_enabled());
  zq::daz::CreateServerDataEventListenerAddress listenerRequest;
  listenerRequest.set_device_id(device.id);
  zq::daz::CreateServerDataEventListenerAddress_Reply listenerAddress;
  ASSERT_TRUE(Ask(device.server, listenerRequest, listenerAddress));
  device.data = Provider()->GetEventSender(MessageAddress::FromString(listenerAddress.address()), "", false);
  ASSERT_NE(device.data, nullptr);

  // Before any channel is registered the catalog speaks, every record complete.
  zq::daz::GetChannelInfos_Reply infos;
  ASSERT_TRUE(Ask(device.server, zq::daz::GetChannelInfos(), infos));
  ASSERT_EQ(infos.channel_infos_size(), 2);
  EXPECT_EQ(infos.channel_infos(0).channel_label(), "Head pose");
  EXPECT_EQ(infos.channel_infos(0).default_producer(), "Tracker");
  EXPECT_EQ(infos.channel_infos(1).channel_label(), "spare");
  EXPECT_EQ(infos.channel_infos(1).default_producer(), "undefined");
  EXPECT_TRUE(infos.channel_infos(1).resizable());
  EXPECT_FALSE(infos.channel_infos(1).user_visible());

  zq::daz::RegisterSparseDeviceChannels channels;
  channels.set_device_id(device.id);
  *channels.add_channels() = Channel("head", "Vec3", zq::ch::ChannelRole_Producer);
  *channels.add_channels() = Channel("gaze", "Vec3", zq::ch::ChannelRole_Observer);
  channels.set_automap_producer_channels(true);
  zq::daz::RegisterSparseDeviceChannels_Reply channelIds;
  ASSERT_TRUE(Ask(device.server, channels, channelIds));
  ASSERT_EQ(channelIds.channel_ids_size(), 2);
  EXPECT_NE(channelIds.channel_ids(0), 0);
  EXPECT_NE(channelIds.channel_ids(0), channelIds.channel_ids(1));

  zq::daz::ReportSparseDeviceInitialized initialized;
  initialized.set_device_id(device.id);
  zq::daz::ReportSparseDeviceInitialized_Reply initializedReply;
  ASSERT_TRUE(Ask(device.server, initialized, initializedReply));
  zq::daz::ReportDeviceApplicationInitialized appInitialized;
  appInitialized.set_application_id(applicationId);
  zq::daz::ReportDeviceApplicationInitialized_Reply appInitializedReply;
  zq::daz::ReportDeviceApplicationInitialized_Error appInitializedError;
  ASSERT_TRUE(AskOrRefuse(app, appInitialized, appInitializedReply, appInitializedError));
  EXPECT_FALSE(appInitializedError.IsInitialized());
  // The application as listed: who it is, that it is initialised, its device.
  zq::daz::GetDeviceApplicationInfos_Reply applications;
  ASSERT_TRUE(Ask(app, zq::daz::GetDeviceApplicationInfos(), applications));
  ASSERT_EQ(applications.application_infos_size(), 1);
  const zq::daz::DeviceApplicationInfo& listed = applications.application_infos(0);
  EXPECT_EQ(listed.application_id(), applicationId);
  EXPECT_EQ(listed.description().application_name(), "TestApp");
  EXPECT_EQ(listed.description().application_label(), "Test application");
  EXPECT_EQ(listed.description().process_id(), GetCurrentPid());
  EXPECT_TRUE(listed.initialized());
  ASSERT_EQ(listed.device_ids_size(), 1);
  EXPECT_EQ(listed.device_ids(0), device.id);

  // What the server now keeps.
  ASSERT_TRUE(Ask(device.server, zq::daz::GetChannelInfos(), infos));
  ASSERT_EQ(infos.channel_infos_size(), 3);  // head, gaze, then the catalog's spare
  EXPECT_EQ(infos.channel_infos(0).channel_name(), "head");
  EXPECT_EQ(infos.channel_infos(0).channel_id(), channelIds.channel_ids(0));
  EXPECT_EQ(infos.channel_infos(0).channel_label(), "Head pose");
  EXPECT_EQ(infos.channel_infos(1).channel_name(), "gaze");
  EXPECT_EQ(infos.channel_infos(2).channel_name(), "spare");
  zq::daz::GetDeviceInfo getInfo;
  getInfo.set_device_name("Head");
  zq::daz::GetDeviceInfo_Reply info;
  zq::daz::GetDeviceInfo_Error infoError;
  ASSERT_TRUE(AskOrRefuse(app, getInfo, info, infoError));
  EXPECT_FALSE(infoError.IsInitialized());
  EXPECT_EQ(info.device_info().device_id(), device.id);
  EXPECT_EQ(info.device_info().device_type(), "HeadTracking");
  EXPECT_EQ(info.device_info().device_application_id(), applicationId);
  ASSERT_EQ(info.device_info().producer_channels_size(), 1);
  EXPECT_EQ(info.device_info().producer_channels(0), "head");
  ASSERT_EQ(info.device_info().observer_channels_size(), 1);
  zq::daz::GetChannelMappings_Reply mappings;
  ASSERT_TRUE(Ask(app, zq::daz::GetChannelMappings(), mappings));
  ASSERT_EQ(mappings.mappings_size(), 1);
  EXPECT_EQ(mappings.mappings(0).device_name(), "Head");
  EXPECT_EQ(mappings.mappings(0).channel_name(), "head");
  zq::daz::GetDeviceRequestReplyAddress getAddress;
  getAddress.set_device_name("Head");
  getAddress.set_flag(false);
  zq::daz::GetDeviceRequestReplyAddress_Reply address;
  ASSERT_TRUE(Ask(app, getAddress, address));
  EXPECT_EQ(address.address(), LocalAddress(devicePort));

  // And out again.
  zq::daz::UnregisterSparseDevice unregister;
  unregister.set_device_id(device.id);
  unregister.set_device_name("Head");
  zq::daz::UnregisterSparseDevice_Reply unregistered;
  ASSERT_TRUE(Ask(device.server, unregister, unregistered));
  zq::daz::GetDeviceInfos_Reply remaining;
  ASSERT_TRUE(Ask(app, zq::daz::GetDeviceInfos(), remaining));
  EXPECT_EQ(remaining.device_infos_size(), 0);
  zq::daz::UnregisterDeviceApplication unregisterApp;
  unregisterApp.set_application_id(applicationId);
  zq::daz::UnregisterDeviceApplication_Reply appUnregistered;
  ASSERT_TRUE(Ask(app, unregisterApp, appUnregistered));

  ProcessResult end = daz.Stop();
  EXPECT_EQ(end.state, ProcessResult::EXITED) << end.standardError;
  EXPECT_EQ(end.code, 0) << end.standardError;
  EXPECT_TRUE(RegisteredNames().empty());

  // One line per request: time, type, decoded content.
  std::vector<std::string> types;
  std::string registrationLine;
  std::istringstream lines(ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string time, type;
    fields >> time >> type;
    EXPECT_EQ(time.size(), 24u) << line;  // 2024-01-02T03:04:05.678Z
    types.push_back(type);
    if (type == "zq.daz.RegisterSparseDevice") registrationLine = line;
  }
  const std::vector<std::string> expected = {"zq.daz.RegisterDeviceApplication",
                                             "zq.daz.GetServerHeartbeatEventAddress",
                                             "zq.daz.GetServerEventAddress",
                                             "zq.daz.GetServerDataEventBroadcastAddress",
                                             "zq.daz.RegisterSparseDevice",
                                             "zq.daz.CreateServerDataEventListenerAddress",
                                             "zq.daz.GetChannelInfos",
                                             "zq.daz.RegisterSparseDeviceChannels",
                                             "zq.daz.ReportSparseDeviceInitialized",
                                             "zq.daz.ReportDeviceApplicationInitialized",
                                             "zq.daz.GetDeviceApplicationInfos",
                                             "zq.daz.GetChannelInfos",
                                             "zq.daz.GetDeviceInfo",
                                             "zq.daz.GetChannelMappings",
                                             "zq.daz.GetDeviceRequestReplyAddress",
                                             "zq.daz.UnregisterSparseDevice",
                                             "zq.daz.GetDeviceInfos",
                                             "zq.daz.UnregisterDeviceApplication"};
  EXPECT_EQ(types, expected);
  EXPECT_NE(registrationLine.find(R"("device_name":"Head")"), std::string::npos) << registrationLine;
  EXPECT_NE(registrationLine.find(R"("request_reply_address":")" + LocalAddress(devicePort) + "\""),
            std::string::npos)
      << registrationLine;
}

// Channel data goes from a device's publisher to the broadcast unchanged;
// device events are relayed with the device's name; a pruned device is
// announced with its name and id.
TEST_F(MiniDazTest, RelaysChannelDataAndAnnouncesDeviceEvents) {
  MiniDaz daz;
  ASSERT_TRUE(daz.Start());
  AMessagePipeRequestReply* server = Client("device");
  MessageAddress dataAddress;
  const int32_t deviceId = RegisterDevice(
      server, DeviceRegistration("Hands", "HandTracking", LocalAddress(FreePort())), dataAddress);
  ASSERT_NE(deviceId, 0);
  AMessagePipeEventSender* data = Provider()->GetEventSender(dataAddress, "", false);
  ASSERT_NE(data, nullptr);

  // A plain subscriber of the broadcast sees the very frames the device sent.
  zq::daz::GetServerDataEventBroadcastAddress_Reply broadcast;
  ASSERT_TRUE(Ask(server, zq::daz::GetServerDataEventBroadcastAddress(), broadcast));
  zmq::context_t context;
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::linger, 0);
  subscriber.set(zmq::sockopt::subscribe, "");
  subscriber.connect("tcp://" + MessageAddress::FromString(broadcast.address()).address);
  const zq::ch::Vec3ChannelDataEvent sample = Vec3(1.5f, -2.0f, 1e-3f);
  const std::string header = BuildEventHeader(sample.GetTypeName(), "hand.left", deviceId);
  std::vector<zmq::message_t> frames;
  const Clock::time_point end = Clock::now() + 10s;
  while (frames.empty() && Clock::now() < end) {
    ASSERT_TRUE(MessageUtils::SendEvent(data, deviceId, "hand.left", sample, 1000, nullptr));
    zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, 50ms) == 0) continue;
    do {
      zmq::message_t frame;
      ASSERT_TRUE(subscriber.recv(frame));
      frames.push_back(std::move(frame));
    } while (frames.back().more());
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].to_string(), header);
  EXPECT_EQ(frames[1].to_string(), sample.SerializeAsString());

  // Device events reach every client of the event address as DeviceEvent.
  zq::daz::GetServerEventAddress_Reply eventAddress;
  ASSERT_TRUE(Ask(server, zq::daz::GetServerEventAddress(), eventAddress));
  auto* events =
      Provider()->GetEventListener(MessageAddress::FromString(eventAddress.address()), "observer", true);
  ASSERT_NE(events, nullptr);
  events->Subscribe("zq.daz");
  zq::daz::SendSparseDeviceEvent raise;
  raise.set_device_id(deviceId);
  raise.set_event_type("zq.sd.HandCenterResetEvent");
  raise.set_event_data(std::string("\x08\x00\xff", 3));
  zq::daz::DeviceEvent relayed;
  EXPECT_TRUE(AwaitEvent<zq::daz::DeviceEvent>(events, relayed, [&] {
    zq::daz::SendSparseDeviceEvent_Reply reply;
    zq::daz::SendSparseDeviceEvent_Error error;
    ASSERT_TRUE(AskOrRefuse(server, raise, reply, error));
    ASSERT_FALSE(error.IsInitialized());
  }));
  EXPECT_EQ(relayed.device_name(), "Hands");
  EXPECT_EQ(relayed.event_type(), "zq.sd.HandCenterResetEvent");
  EXPECT_EQ(relayed.event_data(), raise.event_data());

  // The listener is subscribed by now, so the one announcement of a prune arrives.
  zq::daz::PruneDevice prune;
  prune.set_device_name("Hands");
  zq::daz::PruneDevice_Reply pruned;
  zq::daz::PruneDevice_Error pruneError;
  ASSERT_TRUE(AskOrRefuse(server, prune, pruned, pruneError));
  EXPECT_FALSE(pruneError.IsInitialized());
  zq::daz::DeviceUnregisteredEvent gone;
  ASSERT_TRUE(AwaitEvent<zq::daz::DeviceUnregisteredEvent>(events, gone));
  EXPECT_EQ(gone.device_name(), "Hands");
  EXPECT_EQ(gone.device_id(), static_cast<uint32_t>(deviceId));

  // Pruning again names the missing device in the request's own error.
  ASSERT_TRUE(AskOrRefuse(server, prune, pruned, pruneError));
  ASSERT_TRUE(pruneError.IsInitialized());
  EXPECT_NE(pruneError.message().find("Hands"), std::string::npos);

  // Stopping is announced before the server goes.
  daz.Terminate();
  zq::daz::ServerStoppingEvent stopping;
  EXPECT_TRUE(AwaitEvent<zq::daz::ServerStoppingEvent>(events, stopping));
  EXPECT_EQ(stopping.address(), LocalAddress(daz.Port()));
  EXPECT_EQ(daz.WaitForEnd().code, 0);
}

// Scripted failures reach the client as the script says, while another
// client goes on being served; an entry narrowed to some requests of its
// type leaves the others alone.
TEST_F(MiniDazTest, ScriptedErrorDelayAndSilence) {
  const std::string script = TempPath("script.json");
  WriteFile(script, R"({
    "GetDeviceInfo": {"error": "scripted refusal"},
    "zq.daz.GetDeviceInfos": {"generic_error": "generic refusal"},
    "GetDevicesOfType": {"delay_ms": 120000},
    "GetChannelMappings": {"silent": true},
    "GetServerHeartbeatEventAddress": {"generic_error": "second and third", "after": 1, "times": 2}
  })");
  MiniDaz daz({"--script", script});
  ASSERT_TRUE(daz.Start());
  AMessagePipeRequestReply* other = Client("other");
  auto otherIsServed = [&] {
    zq::daz::GetServerEventAddress_Reply reply;
    return Ask(other, zq::daz::GetServerEventAddress(), reply, 5000) && !reply.address().empty();
  };

  // The request's own error, with the scripted text.
  AMessagePipeRequestReply* client = Client("scripted.error");
  zq::daz::GetDeviceInfo getInfo;
  getInfo.set_device_name("any");
  zq::daz::GetDeviceInfo_Reply info;
  zq::daz::GetDeviceInfo_Error infoError;
  ASSERT_TRUE(AskOrRefuse(client, getInfo, info, infoError));
  ASSERT_TRUE(infoError.IsInitialized());
  EXPECT_EQ(infoError.message(), "scripted refusal");

  // The generic error fails the exchange.
  zq::daz::GetDeviceInfos_Reply infos;
  bool timedOut = true;
  EXPECT_FALSE(Ask(client, zq::daz::GetDeviceInfos(), infos, kAnswerMs, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(otherIsServed());

  // A delay past the client's time-out, and silence, both time out; the
  // other client is answered in the meantime, long before the delay ends
  // (two minutes: a client or a server that waited for it stands out on any
  // machine).
  AMessagePipeRequestReply* slow = Client("scripted.delay");
  zq::daz::GetDevicesOfType ofType;
  ofType.set_device_type("Peripheral");
  zq::daz::GetDevicesOfType_Reply names;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(Ask(slow, ofType, names, 300, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(otherIsServed());
  EXPECT_LT(Clock::now() - start, 30s);

  AMessagePipeRequestReply* silent = Client("scripted.silence");
  zq::daz::GetChannelMappings_Reply mappings;
  EXPECT_FALSE(Ask(silent, zq::daz::GetChannelMappings(), mappings, 300, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(otherIsServed());

  // Requests are counted per type, whoever sends them.
  std::vector<bool> answered;
  for (AMessagePipeRequestReply* asking : {client, other, client, other}) {
    zq::daz::GetServerHeartbeatEventAddress_Reply heartbeat;
    answered.push_back(Ask(asking, zq::daz::GetServerHeartbeatEventAddress(), heartbeat, kAnswerMs));
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(daz.Stop().code, 0);
}

// The client subcommands against a small device: a REP responder and a PUB
// publisher of this test, registered with the server. On SIGTERM the server
// tells the device, which then leaves.
TEST_F(MiniDazTest, ClientSubcommandsAgainstATestDevice) {
  MiniDaz daz;
  ASSERT_TRUE(daz.Start());

  zmq::context_t context;
  zmq::socket_t responder(context, zmq::socket_type::rep);
  responder.set(zmq::sockopt::linger, 0);
  const int32_t devicePort = FreePort();
  responder.bind("tcp://127.0.0.1:" + std::to_string(devicePort));
  std::atomic<bool> stop{false};
  std::mutex receivedMutex;
  std::vector<std::string> received;  // request types, in order
  auto receivedTypes = [&] {
    std::lock_guard<std::mutex> lock(receivedMutex);
    return received;
  };
  // Answers the vibration request for controller 3, the stop notice with
  // its empty reply, and everything else with an error.
  std::thread answering([&] {
    while (!stop) {
      zmq::pollitem_t item{responder.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, 20ms) == 0) continue;
      std::vector<zmq::message_t> frames;
      do {
        zmq::message_t frame;
        if (!responder.recv(frame)) return;
        frames.push_back(std::move(frame));
      } while (frames.back().more());
      const std::string type = frames.size() == 3 ? frames[1].to_string() : "?";
      zq::sd::ZQInputStartControllerFeedbackPatternVibe vibe;
      std::string answerType = "zq.sd.NotifyServerStopping.Reply", answer;
      if (type == vibe.GetTypeName() && vibe.ParseFromString(frames[2].to_string()) &&
          vibe.controller_id() == 3) {
        zq::sd::ZQInputStartControllerFeedbackPatternVibe_Reply reply;
        reply.set_result(7);
        answerType = reply.GetTypeName();
        answer = reply.SerializeAsString();
      } else if (type != "zq.sd.NotifyServerStopping") {
        zq::daz::Error error;
        error.set_message("not today");
        answerType = error.GetTypeName();
        answer = error.SerializeAsString();
      }
      {
        std::lock_guard<std::mutex> lock(receivedMutex);
        received.push_back(type);
      }
      responder.send(zmq::message_t(), zmq::send_flags::sndmore);
      responder.send(zmq::buffer(answerType), zmq::send_flags::sndmore);
      responder.send(zmq::buffer(answer));
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      thread.join();
    }
  } joiner{stop, answering};

  AMessagePipeRequestReply* server = Client("TestDevice");
  MessageAddress dataAddress;
  const int32_t deviceId = RegisterDevice(
      server, DeviceRegistration("TestDevice", "Peripheral", LocalAddress(devicePort)), dataAddress);
  ASSERT_NE(deviceId, 0);
  zmq::socket_t publisher(context, zmq::socket_type::pub);
  publisher.set(zmq::sockopt::linger, 0);
  publisher.bind("tcp://127.0.0.1:" + std::to_string(dataAddress.GetPort()));

  // request: a server request with fields given as JSON.
  ProcessResult result = RunClient({"request", "GetDevicesOfType", R"({"device_type": "Peripheral"})"});
  EXPECT_EQ(result.code, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "zq.daz.GetDevicesOfType.Reply {\"device_names\":[\"TestDevice\"]}\n");
  result = RunClient({"request", "GetDeviceInfo", R"({"device_name": "Nobody"})"});
  EXPECT_EQ(result.code, 1);
  EXPECT_NE(result.standardOutput.find("zq.daz.GetDeviceInfo.Error"), std::string::npos);
  result = RunClient({"request", "GetDeviceInfo", R"({"device": "x"})"});
  EXPECT_EQ(result.code, 2);
  EXPECT_NE(result.standardError.find("device"), std::string::npos) << result.standardError;

  // send: by device name (looked up through the server), by address, to an
  // unknown device, and to one that never answers.
  const std::string vibe = R"({"controller_id": 3, "pattern": "ZQInputControllerFeedbackPatternVibe_Pattern1",
                               "intensity": 1})";
  result = RunClient({"send", "TestDevice", "ZQInputStartControllerFeedbackPatternVibe", vibe});
  EXPECT_EQ(result.code, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "zq.sd.ZQInputStartControllerFeedbackPatternVibe.Reply {\"result\":7}\n");
  result = RunClient({"send", LocalAddress(devicePort), "zq.sd.ZQInputHandGesture",
                      R"({"vector": {"x": 0, "y": 0, "z": 1}, "type": 0})"});
  EXPECT_EQ(result.code, 1) << result.standardError;
  EXPECT_EQ(result.standardOutput, "zq.daz.Error {\"message\":\"not today\"}\n");
  EXPECT_EQ(receivedTypes(), (std::vector<std::string>{"zq.sd.ZQInputStartControllerFeedbackPatternVibe",
                                                       "zq.sd.ZQInputHandGesture"}));
  result = RunClient({"send", "Nobody", "ZQInputStartControllerFeedbackPatternVibe", vibe});
  EXPECT_EQ(result.code, 1);
  EXPECT_NE(result.standardOutput.find("Nobody"), std::string::npos) << result.standardOutput;
  zmq::socket_t silent(context, zmq::socket_type::rep);
  silent.set(zmq::sockopt::linger, 0);
  const int32_t silentPort = FreePort();
  silent.bind("tcp://127.0.0.1:" + std::to_string(silentPort));
  result = RunClient({"send", LocalAddress(silentPort), "ZQInputStartControllerFeedbackPatternVibe", vibe,
                      "--timeout", "200"});
  EXPECT_EQ(result.code, 3);

  // watch: one line per channel event of the chosen channel; hellos and
  // other channels left out.
  Process watch = ProcessFactory({MINIDAZ_PATH, "watch", "head", "--count", "1", "--timeout", "10000"})
                      .CaptureOutput()
                      .Spawn();
  auto publish = [&](const google::protobuf::MessageLite& event, const std::string& channel) {
    publisher.send(zmq::buffer(BuildEventHeader(event.GetTypeName(), channel, deviceId)),
                   zmq::send_flags::sndmore);
    publisher.send(zmq::buffer(event.SerializeAsString()));
  };
  zq::ch::HelloDataEvent hello;
  hello.set_text("hello");
  EXPECT_TRUE(WaitFor([&] {
    publish(hello, "head");
    publish(Vec3(9, 9, 9), "tail");
    publish(Vec3(1, 2, 3), "head");
    return watch.Wait(20).state != ProcessResult::RUNNING;
  }));
  result = watch.Wait(5000);
  EXPECT_EQ(result.code, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput,
            "head " + std::to_string(deviceId) + " zq.ch.Vec3ChannelDataEvent {\"x\":1,\"y\":2,\"z\":3}\n");

  // Stopping: the device hears of it and leaves, so the server ends at once.
  daz.Terminate();
  EXPECT_TRUE(WaitFor([&] {
    std::vector<std::string> types = receivedTypes();
    return !types.empty() && types.back() == "zq.sd.NotifyServerStopping";
  }));
  zq::daz::UnregisterSparseDevice leave;
  leave.set_device_id(deviceId);
  leave.set_device_name("TestDevice");
  zq::daz::UnregisterSparseDevice_Reply left;
  EXPECT_TRUE(Ask(server, leave, left));
  EXPECT_EQ(daz.WaitForEnd().code, 0);
}

// Entries of servers whose process is gone are removed at start; live ones
// stay, and a second server may not take a live server's name. The live
// entry is asked whether it runs: a long time-out keeps it on a machine so
// loaded that an answer takes seconds.
TEST_F(MiniDazTest, RemovesStaleRegistryEntriesAndKeepsLiveOnes) {
  Process ended = ProcessFactory({"true"}).Spawn();
  ASSERT_EQ(ended.Wait(10000).state, ProcessResult::EXITED);
  ASSERT_TRUE(ServerRegistry::Get().RegisterServer(Descriptor("ghost", ended.GetPid(), 41000), 2000));
  Responder alive("zq.daz.Ping.Reply", "");
  ASSERT_TRUE(ServerRegistry::Get().RegisterServer(Descriptor("alive", GetCurrentPid(), alive.Port()), 2000));

  MiniDaz daz({"--ping-timeout", "60000"});
  ASSERT_TRUE(daz.Start());
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"alive", "testdaz"}));

  ProcessResult twin = MiniDaz::RunServe({"--name", "testdaz", "--ping-timeout", "60000"});
  EXPECT_EQ(twin.code, 1);
  EXPECT_NE(twin.standardError.find("already running"), std::string::npos) << twin.standardError;

  EXPECT_EQ(daz.Stop().code, 0);
  EXPECT_EQ(RegisteredNames(), (std::vector<std::string>{"alive"}));
}

// Bad input files stop the server before it serves, naming the file.
TEST_F(MiniDazTest, RefusesBadScriptsAndCatalogs) {
  struct Case {
    const char* option;
    const char* content;  // null: the file does not exist
    const char* expected;
  };
  const Case cases[] = {
      {"--script", nullptr, "cannot be read"},
      {"--script", R"({"GetDeviceInfo": {"delay": 5}})", "unknown member \"delay\""},
      {"--script", R"({"NoSuchRequest": {"silent": true}})", "zq.daz.NoSuchRequest"},
      {"--script", R"({"Ping": {"error": "a", "silent": true}})", "only one"},
      {"--script", R"({"Ping": {"delay_ms": 9223372036854775808}})", "\"delay_ms\" must be"},
      {"--script", R"({"Ping": {"delay_ms": 10000000000000}})", "\"delay_ms\" must be"},
      {"--script", R"({"Ping": {"delay_ms": -1}})", "\"delay_ms\" must be"},
      {"--script", R"({"Ping": {"silent": true, "after": -1}})", "\"after\" must be"},
      {"--script", R"({"Ping": {"silent": true, "times": 1.5}})", "\"times\" must be"},
      {"--script", R"({"RegisterSparseDevice": {"reply": {"device_id": 3}}})",
       "zq.daz.RegisterSparseDevice.Reply"},
      {"--catalog", R"([{"ChannelName": "x"}])", "required"},
      {"--catalog", R"({"ChannelName": "x"})", "array"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string path = TempPath("input" + std::to_string(index++) + ".json");
    if (c.content != nullptr) WriteFile(path, c.content);
    ProcessResult result = MiniDaz::RunServe({c.option, path});
    EXPECT_EQ(result.code, 1) << path;
    EXPECT_NE(result.standardError.find(path), std::string::npos) << result.standardError;
    EXPECT_NE(result.standardError.find(c.expected), std::string::npos) << result.standardError;
  }
  EXPECT_TRUE(RegisteredNames().empty());
}

// ---------------------------------------------------------------------------
// Bad peers and bad input: the server is what a person runs, so it answers
// or refuses and goes on.

// Asks for a data listener without a device id: true when granted (with its
// address in address); a refusal's text goes to refusal.
bool AskForUnboundListener(AMessagePipeRequestReply* server, std::string* refusal = nullptr,
                           MessageAddress* address = nullptr) {
  zq::daz::CreateServerDataEventListenerAddress request;
  zq::daz::CreateServerDataEventListenerAddress_Reply reply;
  zq::daz::Error error;
  EXPECT_TRUE(MessageUtils::SendReceive(server, request, &reply, &error, kAnswerMs, nullptr));
  if (!reply.IsInitialized() && !error.IsInitialized()) ADD_FAILURE() << "neither a reply nor an error";
  if (refusal != nullptr) *refusal = error.message();
  if (address != nullptr) *address = MessageAddress::FromString(reply.address());
  return reply.IsInitialized();
}

// Listeners asked for without a device are capped and freed when nobody
// claims them; one that a registered device's data reaches stays. The
// claim must come before the expiry: the first event has to cross two new
// connections, which took longer than 300 ms on a crowded machine. The
// expiry itself is waited for, so a longer one costs only its own time.
TEST_F(MiniDazTest, PendingDataListenersAreCappedAndFreed) {
  MiniDaz daz({"--max-pending-listeners", "3", "--listener-timeout", "3000"});
  ASSERT_TRUE(daz.Start());
  AMessagePipeRequestReply* server = Client("flood");

  // A device claims one by publishing on it.
  MessageAddress ownAddress, unboundAddress;
  const int32_t deviceId = RegisterDevice(
      server, DeviceRegistration("Claimer", "Peripheral", LocalAddress(FreePort())), ownAddress);
  ASSERT_NE(deviceId, 0);
  ASSERT_TRUE(AskForUnboundListener(server, nullptr, &unboundAddress));
  zq::daz::GetServerDataEventBroadcastAddress_Reply broadcast;
  ASSERT_TRUE(Ask(server, zq::daz::GetServerDataEventBroadcastAddress(), broadcast));
  zmq::context_t context;
  zmq::socket_t subscriber(context, zmq::socket_type::sub);
  subscriber.set(zmq::sockopt::linger, 0);
  subscriber.set(zmq::sockopt::subscribe, "");
  subscriber.connect("tcp://" + MessageAddress::FromString(broadcast.address()).address);
  zmq::socket_t publisher(context, zmq::socket_type::pub);
  publisher.set(zmq::sockopt::linger, 0);
  publisher.bind("tcp://127.0.0.1:" + std::to_string(unboundAddress.GetPort()));
  auto relayed = [&] {
    const zq::ch::Vec3ChannelDataEvent sample = Vec3(1, 2, 3);
    publisher.send(zmq::buffer(BuildEventHeader(sample.GetTypeName(), "c", deviceId)),
                   zmq::send_flags::sndmore);
    publisher.send(zmq::buffer(sample.SerializeAsString()));
    zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) return false;
    std::vector<zmq::message_t> frames;
    while (zmq::recv_multipart(subscriber, std::back_inserter(frames), zmq::recv_flags::dontwait))
      frames.clear();
    return true;
  };
  ASSERT_TRUE(WaitFor(relayed));

  // The claimed one does not count; three may wait, the fourth is refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(AskForUnboundListener(server)) << i;
  std::string refusal;
  EXPECT_FALSE(AskForUnboundListener(server, &refusal));
  EXPECT_NE(refusal.find("Too many data event listeners"), std::string::npos) << refusal;
  // Unclaimed, they expire and make room again; the claimed one still relays.
  EXPECT_TRUE(WaitFor([&] { return AskForUnboundListener(server); }, std::chrono::seconds(30)));
  EXPECT_TRUE(WaitFor(relayed));
  EXPECT_TRUE(Unregister(server, deviceId, "Claimer"));
  EXPECT_EQ(daz.Stop().code, 0);
}

// Out of sockets, a request for a listener is refused with an answer and the
// server goes on serving.
TEST_F(MiniDazTest, RunningOutOfSocketsIsAnswered) {
  MiniDaz daz({"--max-pending-listeners", "1000", "--max-sockets", "16"});
  ASSERT_TRUE(daz.Start());
  AMessagePipeRequestReply* server = Client("starver");
  std::string refusal;
  int granted = 0;
  while (granted < 100 && AskForUnboundListener(server, &refusal)) ++granted;
  EXPECT_GT(granted, 0);
  EXPECT_LT(granted, 16);
  EXPECT_EQ(refusal.rfind("Cannot listen for channel data: Too many open files", 0), 0u) << refusal;
  zq::daz::GetServerEventAddress_Reply stillThere;
  EXPECT_TRUE(Ask(server, zq::daz::GetServerEventAddress(), stillThere));
  ProcessResult end = daz.Stop();
  EXPECT_EQ(end.code, 0) << end.standardError;
}

// Payloads that lack required fields are shown with what they hold and what
// they miss, in the request log and by the clients, instead of aborting.
TEST_F(MiniDazTest, PartialMessagesAreDescribedNotFatal) {
  const std::string log = TempPath("requests.log");
  MiniDaz daz({"--log", log});
  ASSERT_TRUE(daz.Start());
  std::string type, payload;
  ASSERT_TRUE(RawRequest(daz.Port(), "zq.daz.GetDeviceInfo", "", type, payload));
  EXPECT_EQ(type, "zq.daz.Error");
  AMessagePipeRequestReply* server = Client("partial");
  MessageAddress dataAddress;
  const int32_t deviceId = RegisterDevice(
      server, DeviceRegistration("Pose", "HeadTracking", LocalAddress(FreePort())), dataAddress);
  ASSERT_NE(deviceId, 0);
  EXPECT_NE(ReadFile(log).find(" zq.daz.GetDeviceInfo {} (missing required: device_name)\n"),
            std::string::npos)
      << ReadFile(log);

  // send: a device answers with a reply that lacks its one field.
  Responder device("zq.daz.GetDeviceInfo.Reply", "");
  ProcessResult result = RunClient({"send", LocalAddress(device.Port()), "zq.daz.Ping"});
  EXPECT_EQ(result.code, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "zq.daz.GetDeviceInfo.Reply {} (missing required: device_info)\n");

  // watch: a channel event with only one of its three coordinates.
  zmq::context_t context;
  zmq::socket_t publisher(context, zmq::socket_type::pub);
  publisher.set(zmq::sockopt::linger, 0);
  publisher.bind("tcp://127.0.0.1:" + std::to_string(dataAddress.GetPort()));
  Process watch =
      ProcessFactory({MINIDAZ_PATH, "watch", "--count", "1", "--timeout", "10000"}).CaptureOutput().Spawn();
  zq::ch::Vec3ChannelDataEvent partial;
  partial.set_x(1);
  EXPECT_TRUE(WaitFor([&] {
    publisher.send(zmq::buffer(BuildEventHeader(partial.GetTypeName(), "head", deviceId)),
                   zmq::send_flags::sndmore);
    publisher.send(zmq::buffer(partial.SerializePartialAsString()));
    return watch.Wait(20).state != ProcessResult::RUNNING;
  }));
  result = watch.Wait(5000);
  EXPECT_EQ(result.code, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "head " + std::to_string(deviceId) +
                                       " zq.ch.Vec3ChannelDataEvent {\"x\":1} (missing required: y, z)\n");
  EXPECT_TRUE(Unregister(server, deviceId, "Pose"));
  EXPECT_EQ(daz.Stop().code, 0);
}

// What a peer sends cannot forge or flood the request log, nor come back
// unbounded in an answer.
TEST_F(MiniDazTest, RequestLogEscapesTypeNamesAndCapsUndecodedPayloads) {
  const std::string log = TempPath("requests.log");
  MiniDaz daz({"--log", log});
  ASSERT_TRUE(daz.Start());
  const std::string forged = "2026-01-01T00:00:00.000Z zq.daz.Forged {}";
  struct Case {
    std::string type;
    std::string payload;
    std::string shown;  // how the type appears in the answer
  };
  const Case cases[] = {
      {"zq.daz.Bad\n" + forged, std::string(10 * 1024 * 1024, '\xff'), "zq.daz.Bad\\x0a2026"},
      {"zq.daz." + std::string(100000, 'A'), "", "...(100007 bytes)"},
  };
  for (const Case& c : cases) {
    std::string type, payload;
    ASSERT_TRUE(RawRequest(daz.Port(), c.type, c.payload, type, payload));
    zq::daz::Error error;
    ASSERT_EQ(type, error.GetTypeName());
    ASSERT_TRUE(error.ParseFromString(payload));
    EXPECT_NE(error.message().find(c.shown), std::string::npos) << error.message().substr(0, 300);
    EXPECT_LT(error.message().size(), 400u);
  }
  EXPECT_EQ(daz.Stop().code, 0);

  std::vector<std::string> lines;
  std::istringstream text(ReadFile(log));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) EXPECT_LT(line.size(), 1000u) << line.substr(0, 300);
  EXPECT_NE(
      lines[0].find("zq.daz.Bad\\x0a2026-01-01T00:00:00.000Z\\x20zq.daz.Forged\\x20{} \"<10485760 bytes: ff"),
      std::string::npos)
      << lines[0].substr(0, 300);
}

// Channel lookups do not scan: a device with many channels, mapped as they
// come, and a large catalog are served in well under the clients' time-outs.
TEST_F(MiniDazTest, ManyChannelsAndALargeCatalogAreServedQuickly) {
  constexpr int kChannels = 40000;
  const std::string catalog = TempPath("catalog.json");
  {
    std::ofstream out(catalog);
    out << "[";
    for (int i = 0; i < kChannels; ++i) {
      out << (i ? "," : "") << R"({"ChannelName": "c)" << i << R"(", "ChannelLabel": "L)" << i
          << R"(", "ChannelType": "Vec3"})";
    }
    out << "]";
  }
  MiniDaz daz({"--catalog", catalog});
  ASSERT_TRUE(daz.Start());
  AMessagePipeRequestReply* server = Client("many");
  MessageAddress dataAddress;
  const int32_t deviceId = RegisterDevice(
      server, DeviceRegistration("Many", "HeadTracking", LocalAddress(FreePort())), dataAddress);
  ASSERT_NE(deviceId, 0);
  zq::daz::RegisterSparseDeviceChannels channels;
  channels.set_device_id(deviceId);
  channels.set_automap_producer_channels(true);
  // Half of the channels are in the catalog, half are new.
  for (int i = kChannels / 2; i < kChannels + kChannels / 2; ++i) {
    *channels.add_channels() = Channel("c" + std::to_string(i), "Vec3", zq::ch::ChannelRole_Producer);
  }
  zq::daz::RegisterSparseDeviceChannels_Reply ids;
  Clock::time_point start = Clock::now();
  ASSERT_TRUE(Ask(server, channels, ids, 60000));
  // A scan of the channels for each new one takes some 20 s for this many
  // (far more under a sanitizer); indexed, well under a second, so the
  // bounds leave room for a sanitizer build on a loaded machine.
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(ids.channel_ids_size(), kChannels);

  zq::daz::GetChannelInfos_Reply infos;
  start = Clock::now();
  ASSERT_TRUE(Ask(server, zq::daz::GetChannelInfos(), infos, 60000));
  EXPECT_LT(Clock::now() - start, 15s);
  ASSERT_EQ(infos.channel_infos_size(), kChannels + kChannels / 2);
  EXPECT_EQ(infos.channel_infos(0).channel_name(), "c20000");
  EXPECT_EQ(infos.channel_infos(0).channel_label(), "L20000");
  EXPECT_EQ(infos.channel_infos(kChannels - 1).channel_label(), "c59999");
  EXPECT_EQ(infos.channel_infos(kChannels).channel_name(), "c0");
  zq::daz::GetChannelMappings_Reply mappings;
  ASSERT_TRUE(Ask(server, zq::daz::GetChannelMappings(), mappings, 60000));
  EXPECT_EQ(mappings.mappings_size(), kChannels);
  EXPECT_TRUE(Unregister(server, deviceId, "Many"));
  EXPECT_EQ(daz.Stop().code, 0);
}

// An entry whose process id now belongs to another live program, where
// nothing answers, is stale too: it neither blocks the name nor stays.
TEST_F(MiniDazTest, EntryOfAReusedProcessIdIsStale) {
  ASSERT_TRUE(ServerRegistry::Get().RegisterServer(Descriptor("testdaz", GetCurrentPid(), FreePort()), 2000));
  MiniDaz daz({"--ping-timeout", "300"});
  ASSERT_TRUE(daz.Start());
  EXPECT_EQ(RegisteredNames(), std::vector<std::string>{"testdaz"});
  EXPECT_EQ(daz.Stop().code, 0);
}

// Whether SIGTERM is blocked in the process yet (it then waits to be read).
bool BlocksSigterm(uint32_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// While another process holds the registry lock, the server says so, acts
// on SIGTERM, and the clients wait no longer than their own time-out.
TEST_F(MiniDazTest, ARegistryLockHeldElsewhereIsReportedAndBounded) {
  SharedMutex lock(ServerRegistry::Get().GetName() + ".mutex");
  ASSERT_TRUE(lock.Create());
  ASSERT_TRUE(lock.Lock(2000));

  Process stopped =
      ProcessFactory({MINIDAZ_PATH, "serve", "--port", std::to_string(FreePort())}).CaptureOutput().Spawn();
  ASSERT_TRUE(WaitFor([&] { return BlocksSigterm(stopped.GetPid()); }));
  kill(static_cast<pid_t>(stopped.GetPid()), SIGTERM);
  // One that ignored the signal would give up on the lock after five seconds
  // and exit with 1.
  ProcessResult result = stopped.Wait(10000);
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 0) << result.standardError;

  // The client reports how long it waited for the lock: about its own 200 ms
  // time-out, where one that waited the registry's own would report five
  // seconds. Its start-up on a loaded machine does not count.
  result = RunClient({"request", "GetDeviceInfos", "--timeout", "200"});
  EXPECT_EQ(result.code, 3);
  EXPECT_NE(result.standardError.find("server registry is locked"), std::string::npos)
      << result.standardError;
  const size_t waitedAt = result.standardError.find("(waited ");
  ASSERT_NE(waitedAt, std::string::npos) << result.standardError;
  const long waitedMs = std::strtol(result.standardError.c_str() + waitedAt + 8, nullptr, 10);
  EXPECT_GE(waitedMs, 200) << result.standardError;
  EXPECT_LT(waitedMs, 1500) << result.standardError;

  result = MiniDaz::RunServe({});
  EXPECT_EQ(result.code, 1);
  EXPECT_NE(result.standardError.find("Cannot take the server registry lock"), std::string::npos)
      << result.standardError;
  lock.Unlock();
}

// A watch notices when the server's heartbeat stops.
TEST_F(MiniDazTest, WatchEndsWhenTheServerIsGone) {
  const std::string log = TempPath("requests.log");
  MiniDaz daz({"--log", log});
  ASSERT_TRUE(daz.Start());
  Process watch = ProcessFactory({MINIDAZ_PATH, "watch"}).CaptureOutput().Spawn();
  // The watch reads the schema files first, which takes a while on a loaded
  // machine under a sanitizer.
  ASSERT_TRUE(WaitFor(
      [&] {
        return !watch.IsRunning() ||
               ReadFile(log).find("GetServerHeartbeatEventAddress") != std::string::npos;
      },
      30s));
  ASSERT_TRUE(watch.IsRunning()) << watch.Wait(0).standardError;
  // The server logs a request before it answers: one more round trip makes
  // sure the watch's answer has left before the server dies.
  ASSERT_EQ(RunClient({"request", "GetDeviceInfos"}).code, 0);
  daz.Kill();
  ProcessResult result = watch.Wait(10000);
  if (result.state == ProcessResult::RUNNING) result = watch.Kill();
  EXPECT_EQ(result.state, ProcessResult::EXITED);
  EXPECT_EQ(result.code, 3);
  EXPECT_NE(result.standardError.find("no heartbeat from the server"), std::string::npos)
      << result.standardError;
}

// ---------------------------------------------------------------------------
// Applications and device names.

// Registers an application with the given process id; its id, 0 on failure.
uint32_t RegisterApplication(AMessagePipeRequestReply* server, const std::string& name, uint32_t pid) {
  zq::daz::RegisterDeviceApplication request;
  request.set_application_name(name);
  request.set_application_label(name + " label");
  request.set_process_id(pid);
  zq::daz::RegisterDeviceApplication_Reply reply;
  zq::daz::RegisterDeviceApplication_Error error;
  if (!MessageUtils::SendReceive(server, request, &reply, &error, kAnswerMs, nullptr)) return 0;
  return reply.IsInitialized() ? reply.application_id() : 0;
}

// A process that stands for an application until it is killed.
Process Sleeper() { return ProcessFactory({"sleep", "600"}).Spawn(); }

// The registered devices by name, with their ids.
std::map<std::string, int32_t> Devices(AMessagePipeRequestReply* server) {
  zq::daz::GetDeviceInfos_Reply infos;
  std::map<std::string, int32_t> devices;
  if (!MessageUtils::SendReceive(server, zq::daz::GetDeviceInfos(), &infos, kAnswerMs, nullptr))
    return devices;
  for (const auto& info : infos.device_infos()) devices[info.device_name()] = info.device_id();
  return devices;
}

// A name held by a live device of another application is refused, naming
// the holder; the same application, or anyone once the holder's process
// has ended, takes the name over as before.
TEST_F(MiniDazTest, ALiveDevicesNameIsNotTakenByAnotherApplication) {
  MiniDaz daz;
  ASSERT_TRUE(daz.Start());
  AMessagePipeRequestReply* server = Client("names");
  Process other = Sleeper();
  const uint32_t self = RegisterApplication(server, "Holder", GetCurrentPid());
  const uint32_t second = RegisterApplication(server, "Second", other.GetPid());
  ASSERT_NE(self, 0u);
  ASSERT_NE(second, 0u);
  const std::string address = LocalAddress(FreePort());

  zq::daz::RegisterSparseDevice_Reply registered;
  ASSERT_TRUE(Ask(server, DeviceRegistration("Pad", "Peripheral", address, self), registered));
  const int32_t holder = registered.device_id();
  zq::daz::Error refusal;
  ASSERT_TRUE(MessageUtils::SendReceive(server, DeviceRegistration("Pad", "Peripheral", address, second),
                                        &registered, &refusal, kAnswerMs, nullptr));
  ASSERT_TRUE(refusal.IsInitialized());
  for (const std::string& part : {std::string("'Pad'"), "device " + std::to_string(holder),
                                  std::string("'Holder'"), "process " + std::to_string(GetCurrentPid())}) {
    EXPECT_NE(refusal.message().find(part), std::string::npos) << refusal.message();
  }
  EXPECT_EQ(Devices(server), (std::map<std::string, int32_t>{{"Pad", holder}}));

  // The holder's own application registers it again: the new entry replaces it.
  ASSERT_TRUE(Ask(server, DeviceRegistration("Pad", "Peripheral", address, self), registered));
  EXPECT_NE(registered.device_id(), holder);
  EXPECT_EQ(Devices(server), (std::map<std::string, int32_t>{{"Pad", registered.device_id()}}));

  // A name whose holder's process has ended is free.
  ASSERT_TRUE(Ask(server, DeviceRegistration("Pen", "Peripheral", address, second), registered));
  other.Kill();
  ASSERT_TRUE(Ask(server, DeviceRegistration("Pen", "Peripheral", address, self), registered));
  EXPECT_EQ(Devices(server)["Pen"], registered.device_id());
  EXPECT_EQ(daz.Stop().code, 0);
}

// The devices of an application killed without a word are pruned, each
// announced with its name and id as devices expect; other devices stay.
TEST_F(MiniDazTest, DevicesOfAKilledApplicationArePruned) {
  MiniDaz daz;
  ASSERT_TRUE(daz.Start());
  AMessagePipeRequestReply* server = Client("pruning");
  Process victim = Sleeper();
  const uint32_t self = RegisterApplication(server, "Survivor", GetCurrentPid());
  const uint32_t doomed = RegisterApplication(server, "Doomed", victim.GetPid());
  ASSERT_NE(doomed, 0u);
  zq::daz::RegisterSparseDevice_Reply registered;
  std::map<std::string, int32_t> ids;
  for (const char* name : {"Left", "Right"}) {
    ASSERT_TRUE(
        Ask(server, DeviceRegistration(name, "HandTracking", LocalAddress(FreePort()), doomed), registered));
    ids[name] = registered.device_id();
  }
  ASSERT_TRUE(
      Ask(server, DeviceRegistration("Keep", "Peripheral", LocalAddress(FreePort()), self), registered));
  const int32_t kept = registered.device_id();

  zq::daz::GetServerEventAddress_Reply eventAddress;
  ASSERT_TRUE(Ask(server, zq::daz::GetServerEventAddress(), eventAddress));
  auto* events =
      Provider()->GetEventListener(MessageAddress::FromString(eventAddress.address()), "watcher", true);
  ASSERT_NE(events, nullptr);
  events->Subscribe("zq.daz");
  // Subscribed once a device event of our own comes through.
  zq::daz::SendSparseDeviceEvent probe;
  probe.set_device_id(kept);
  probe.set_event_type("probe");
  probe.set_event_data("");
  zq::daz::DeviceEvent relayed;
  ASSERT_TRUE(AwaitEvent<zq::daz::DeviceEvent>(events, relayed, [&] {
    zq::daz::SendSparseDeviceEvent_Reply reply;
    zq::daz::SendSparseDeviceEvent_Error error;
    AskOrRefuse(server, probe, reply, error);
  }));

  victim.Kill();
  std::map<std::string, int32_t> announced;
  while (announced.size() < 2) {
    zq::daz::DeviceUnregisteredEvent gone;
    ASSERT_TRUE(AwaitEvent<zq::daz::DeviceUnregisteredEvent>(events, gone))
        << announced.size() << " announced";
    announced[gone.device_name()] = static_cast<int32_t>(gone.device_id());
  }
  EXPECT_EQ(announced, ids);
  EXPECT_EQ(Devices(server), (std::map<std::string, int32_t>{{"Keep", kept}}));
  EXPECT_EQ(daz.Stop().code, 0);
}

// Shared memory objects named after a server process ("minidaz.<pid>.").
std::vector<std::string> ObjectsOf(uint32_t pid) {
  const std::string prefix = "minidaz." + std::to_string(pid) + ".";
  std::vector<std::string> found;
  for (const std::string& directory : {std::string("/dev/shm/"), GetUserConfigDirectory()}) {
    for (const std::string& name : ListDirectory(directory)) {
      if (name.rfind(prefix, 0) == 0) found.push_back(directory + name);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A server killed with -9 leaves its shared memory, counters and mutex
// files; the next server to start removes them.
TEST_F(MiniDazTest, ObjectsOfAKilledServerAreRemovedByTheNextOne) {
  MiniDaz killed({}, "killed");
  ASSERT_TRUE(killed.Start());
  AMessagePipeRequestReply* server = Client("memory");
  for (bool resizable : {true, false}) {
    zq::daz::CreateServerSharedMemory create;
    create.set_name(resizable ? "grows" : "fixed");
    create.set_size(100);
    create.set_resizable(resizable);
    zq::daz::CreateServerSharedMemory_Reply created;
    ASSERT_TRUE(Ask(server, create, created));
  }
  const uint32_t pid = killed.Pid();
  const std::vector<std::string> objects = ObjectsOf(pid);
  // Two memories, two counters, two mutexes (each with its files).
  EXPECT_GE(objects.size(), 6u) << ::testing::PrintToString(objects);
  killed.Kill();
  // Any server that starts now may already clear the system's shared memory
  // (one namespace for all tests); the configuration folder is this test's.
  const std::string configuration = GetUserConfigDirectory();
  auto inConfiguration = [&](const std::vector<std::string>& paths) {
    return std::count_if(paths.begin(), paths.end(),
                         [&](const std::string& path) { return path.rfind(configuration, 0) == 0; });
  };
  ASSERT_GE(inConfiguration(ObjectsOf(pid)), 3) << ::testing::PrintToString(ObjectsOf(pid));
  ZMQMessageManager::Get()->Cleanup();

  MiniDaz next;
  ASSERT_TRUE(next.Start());
  EXPECT_EQ(ObjectsOf(pid), std::vector<std::string>()) << "left by " << pid;
  EXPECT_EQ(next.Stop().code, 0);
}

// A large decodable payload is logged by its start and its sizes, as
// undecodable ones are.
TEST_F(MiniDazTest, RequestLogCapsLargePayloads) {
  const std::string log = TempPath("requests.log");
  MiniDaz daz({"--log", log});
  ASSERT_TRUE(daz.Start());
  AMessagePipeRequestReply* server = Client("large");
  MessageAddress dataAddress;
  const int32_t deviceId =
      RegisterDevice(server, DeviceRegistration("Big", "Peripheral", LocalAddress(FreePort())), dataAddress);
  ASSERT_NE(deviceId, 0);
  zq::daz::SendSparseDeviceEvent event;
  event.set_device_id(deviceId);
  event.set_event_type("zq.sd.ConfigurationChangedEvent");
  event.set_event_data(std::string(3 * 1024 * 1024, 'x'));
  zq::daz::SendSparseDeviceEvent_Reply reply;
  zq::daz::SendSparseDeviceEvent_Error error;
  // The server writes all of it as JSON before it answers: under the thread
  // sanitizer on a busy machine that takes longer than a normal answer.
  ASSERT_TRUE(AskOrRefuse(server, event, reply, error, 60000));
  EXPECT_TRUE(Unregister(server, deviceId, "Big"));
  EXPECT_EQ(daz.Stop().code, 0);

  std::string line;
  std::istringstream lines(ReadFile(log));
  for (std::string next; std::getline(lines, next);) {
    if (next.find(" zq.daz.SendSparseDeviceEvent ") != std::string::npos) line = next;
  }
  ASSERT_FALSE(line.empty());
  EXPECT_LT(line.size(), 4500u);
  EXPECT_NE(line.find(R"({"device_id":)" + std::to_string(deviceId) +
                      R"(,"event_type":"zq.sd.ConfigurationChangedEvent")"),
            std::string::npos)
      << line.substr(0, 300);
  const std::string payloadSize = std::to_string(event.ByteSizeLong());
  EXPECT_NE(line.find(" bytes as JSON, payload " + payloadSize + " bytes)"), std::string::npos)
      << line.substr(line.size() > 200 ? line.size() - 200 : 0);
}

}  // namespace
