/*
 * Runs a ZeroMQ request server that keeps a directory of applications, devices, channels and
 * mappings, and publishes their changes as events. Run loads the script and catalog, binds the
 * sockets, enters the server in the registry and then hands control to Serve, one poll loop that
 * does all further work. A request goes from ReceiveRequests through HandleRequest, which asks the
 * script first, to the handler stored under its type name, and the answer returns through
 * SendAnswer. Handlers share the maps of devices, applications and channels, so removals go
 * through RemoveDevice to keep them consistent. Bind must precede registration, because it fills
 * in the descriptor.
 */
#include "server.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <sstream>
#include <unordered_set>
#include <zmq_addon.hpp>

#include "control.h"
#include "dazevents.pb.h"
#include "jsonutils.h"
#include "logger.h"
#include "netutils.h"
#include "process.h"
#include "schemas.h"
#include "sparsedevicerequests.pb.h"
#include "stringutils.h"
#include "zmqmessagepipes.h"

namespace {

// The whole wait allowed for the registry lock. WithRegistryLock spends it in slices; the removals
// at exit and in the destructor pass it as a single timeout.
constexpr uint32_t kRegistryTimeoutMs = 5000;
// Start-up waits for the registry lock in slices this long, so a signal is
// acted on meanwhile.
constexpr uint32_t kRegistrySliceMs = 100;
// How much of a payload's description one request log line holds.
constexpr size_t kLoggedContentLength = 4096;
constexpr auto kHeartbeatInterval = std::chrono::milliseconds(1000);
// Announced as both the current and the minimum protocol, so the registry entry offers exactly one
// version.
constexpr int32_t kProtocolVersion = 1;

// Port 5000 gives the address of "localhost:5000", although the sockets themselves bind to
// 127.0.0.1.
std::string SocketAddressText(int32_t port) {
  return MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port), "").ToString();
}

// The endpoint to connect to for an address a device gave us; empty when no
// other process can reach it.
std::string ConnectEndpoint(const MessageAddress& address) {
  // Callers must handle the empty result: Answers then takes the server as running, and
  // NotifyDevicesOfStop passes the device over.
  if (!address.query.empty()) return std::string();
  switch (address.type) {
    case MessageAddress::SOCKET:
      return "tcp://" + address.address;
    case MessageAddress::IPC:
      return "ipc://" + address.address;
    default:
      return std::string();
  }
}

std::string NoDeviceWithId(int32_t id) { return "No device with id " + std::to_string(id); }
std::string NoDeviceNamed(const std::string& name) { return "No device named '" + name + "'"; }

// UTC with milliseconds: 1234 ms after the epoch becomes 1970-01-01T00:00:01.234Z, the seconds
// from strftime and the 234 from the remainder by 1000.
std::string TimeStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  size_t length = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
  snprintf(text + length, sizeof(text) - length, ".%03dZ", static_cast<int>(ms));
  return text;
}

}  // namespace

// The sockets are made from context_, and members are initialized in the order of their
// declaration, so context_ has to stay declared before them. Nothing is bound yet; that is left to
// Bind, which can report failure.
MiniDazServer::MiniDazServer(const ServeOptions& options, const MessageSchemas& schemas)
    : options_(options),
      schemas_(schemas),
      context_(1, static_cast<int>(options.maxSockets)),
      router_(context_, zmq::socket_type::router),
      eventPublisher_(context_, zmq::socket_type::pub),
      heartbeatPublisher_(context_, zmq::socket_type::pub),
      broadcastPublisher_(context_, zmq::socket_type::pub),
      memoryEventSubscriber_(context_, zmq::socket_type::sub) {
  // With no linger, closing a socket drops what is still unsent. Otherwise destroying the context
  // could block on a peer that never reads.
  for (zmq::socket_t* socket :
       {&router_, &eventPublisher_, &heartbeatPublisher_, &broadcastPublisher_, &memoryEventSubscriber_}) {
    socket->set(zmq::sockopt::linger, 0);
  }
  // A SUB socket receives nothing until it subscribes; the empty prefix matches all messages.
  memoryEventSubscriber_.set(zmq::sockopt::subscribe, "");
  On(&MiniDazServer::OnRegisterDeviceApplication);
  On(&MiniDazServer::OnReportDeviceApplicationInitialized);
  On(&MiniDazServer::OnUnregisterDeviceApplication);
  On(&MiniDazServer::OnGetDeviceApplicationInfos);
  On(&MiniDazServer::OnGetServerEventAddress);
  On(&MiniDazServer::OnGetServerHeartbeatEventAddress);
  On(&MiniDazServer::OnGetServerDataEventBroadcastAddress);
  On(&MiniDazServer::OnCreateServerDataEventListenerAddress);
  On(&MiniDazServer::OnRegisterSparseDevice);
  On(&MiniDazServer::OnReportSparseDeviceInitialized);
  On(&MiniDazServer::OnUnregisterSparseDevice);
  On(&MiniDazServer::OnGetDeviceRequestReplyAddress);
  On(&MiniDazServer::OnGetDeviceInfos);
  On(&MiniDazServer::OnGetDeviceInfo);
  On(&MiniDazServer::OnGetDevicesOfType);
  On(&MiniDazServer::OnPruneDevice);
  On(&MiniDazServer::OnSendSparseDeviceEvent);
  On(&MiniDazServer::OnSparseDeviceStatsUpdate);
  On(&MiniDazServer::OnRegisterSparseDeviceChannels);
  On(&MiniDazServer::OnUnregisterSparseDeviceChannels);
  On(&MiniDazServer::OnGetChannelInfos);
  On(&MiniDazServer::OnGetChannelsOfType);
  On(&MiniDazServer::OnGetChannelMappings);
  On(&MiniDazServer::OnAddChannelMappings);
  On(&MiniDazServer::OnCreateServerSharedMemory);
  On(&MiniDazServer::OnFindServerSharedMemory);
  On(&MiniDazServer::OnResizeServerSharedMemory);
  On(&MiniDazServer::OnDeleteServerSharedMemory);
  On(&MiniDazServer::OnGetPortableSharedMemoryConfiguration);
  On(&MiniDazServer::OnSetPortableSharedMemoryConfiguration);
  On(&MiniDazServer::OnClearPortableSharedMemoryConfiguration);
  // Control requests are registered by hand because their payload goes to OnControl as raw bytes,
  // without the protobuf parsing that On adds.
  handlers_[kControlRequestType] = [this](const std::string& payload) { return OnControl(payload); };
}

// Covers the paths on which Run did not remove the registry entry itself; after a successful
// removal registered_ is false and this step is skipped. stdout used as the request log is not
// owned and stays open.
MiniDazServer::~MiniDazServer() {
  if (registered_) ServerRegistry::Get().RemoveServer(descriptor_, kRegistryTimeoutMs);
  if (signalFd_ >= 0) close(signalFd_);
  if (requestLog_ != nullptr && ownsRequestLog_) fclose(requestLog_);
}

// Derives the map key from the request type itself, so a handler's parameter type alone decides
// which requests reach it. Registering a second handler for the same type would replace the first.
template <typename Request>
void MiniDazServer::On(Answer (MiniDazServer::*handler)(const Request&)) {
  handlers_[Request().GetTypeName()] = [this, handler](const std::string& payload) {
    Request request;
    // ParseFromString also fails when a required field is absent, so handlers can rely on required
    // fields being set.
    if (!request.ParseFromString(payload)) {
      return GenericError("Malformed " + request.GetTypeName() + ": bad bytes or required fields missing");
    }
    return (this->*handler)(request);
  };
}

// Also used for a request's own error messages, since the answer's type name is taken from the
// message. The check turns a forgotten required field into a readable error instead of bytes the
// client could not parse.
MiniDazServer::Answer MiniDazServer::Reply(const google::protobuf::MessageLite& message) {
  if (!message.IsInitialized()) return GenericError("minidaz built an incomplete " + message.GetTypeName());
  return Answer{message.GetTypeName(), message.SerializeAsString()};
}

MiniDazServer::Answer MiniDazServer::GenericError(const std::string& text) {
  zq::daz::Error error;
  error.set_message(text);
  return Answer{error.GetTypeName(), error.SerializeAsString()};
}

// ---------------------------------------------------------------- start, stop

int MiniDazServer::Run() {
  std::string errors;
  // Both files are checked before any socket is bound or the registry is touched, so a mistake in
  // them ends the start with no outside effect.
  if (!script_.Load(options_.scriptPath, schemas_, errors) || !LoadCatalog(errors)) {
    LOG_USER_ERROR("%s", errors.c_str());
    return 1;
  }
  if (!OpenRequestLog() || !Bind()) return 1;

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // SIGINT and SIGTERM must already be blocked in the process, or they take their usual effect
  // instead of arriving here. The descriptor is non-blocking because SignalPending reads it until
  // it is empty.
  signalFd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd_ < 0) {
    LOG_ERROR("signalfd failed: %s", strerror(errno));
    return 1;
  }

  // Placed before the registration, while clients cannot yet find this server through the
  // registry.
  ServerMemoryBlocks::RemoveLeftovers();
  bool stopRequested = false;
  // False has two meanings, told apart by stopRequested: a signal during the wait for the lock is
  // an orderly end with exit code 0, anything else is a failed start.
  if (!RegisterInRegistry(stopRequested)) {
    if (!stopRequested) return 1;
    LOG_USER_INFO("minidaz '%s' stopping before it served", options_.name.c_str());
    return 0;
  }
  LOG_USER_INFO("minidaz '%s' serving at %s (events %s, heartbeat %s, data broadcast %s)",
                options_.name.c_str(), descriptor_.address.ToString().c_str(), eventAddress_.c_str(),
                heartbeatAddress_.c_str(), broadcastAddress_.c_str());

  // The maximum time point stands for "no deadline" and selects normal serving. The call returns
  // on a signal or when polling fails, and both lead into the same shutdown below.
  Serve(stopRequested, Clock::time_point::max());

  LOG_USER_INFO("minidaz '%s' stopping", options_.name.c_str());
  // Devices are told directly and then by the published event, both before the second Serve, so
  // that they can use that wait to unregister.
  NotifyDevicesOfStop();
  zq::daz::ServerStoppingEvent stopping;
  stopping.set_address(descriptor_.address.ToString());
  Publish(eventPublisher_, stopping);
  // Give the announcement time to leave even when nobody is left to wait for.
  eventPublisher_.set(zmq::sockopt::linger, 500);
  // Requests are still answered in this phase. It ends as soon as the last device has gone, or
  // after stopWaitMs with some still registered.
  if (!devices_.empty()) Serve(stopRequested, Clock::now() + std::chrono::milliseconds(options_.stopWaitMs));
  if (!devices_.empty()) {
    LOG_USER_INFO("%zu device(s) still registered at exit", devices_.size());
  }

  // Clearing registered_ keeps the destructor from removing the entry again. If the removal fails,
  // the exit code is 1 and the destructor tries once more.
  if (registered_ && ServerRegistry::Get().RemoveServer(descriptor_, kRegistryTimeoutMs)) registered_ = false;
  if (registered_) LOG_ERROR("Failed to remove '%s' from the server registry", options_.name.c_str());
  return registered_ ? 1 : 0;
}

// Fills descriptor_ only after all binds have succeeded, because the registered addresses contain
// ports the system may have just chosen.
bool MiniDazServer::Bind() {
  // Port 0: a free one, registered as bound.
  const std::string endpoint =
      "tcp://127.0.0.1:" + (options_.port == 0 ? std::string("*") : std::to_string(options_.port));
  try {
    router_.bind(endpoint);
    if (options_.port == 0) {
      const std::string bound = router_.get(zmq::sockopt::last_endpoint);
      options_.port = std::stoi(bound.substr(bound.rfind(':') + 1));
    }
  } catch (const zmq::error_t& e) {
    LOG_USER_ERROR("Cannot serve requests on %s: %s", endpoint.c_str(), e.what());
    return false;
  }
  try {
    eventAddress_ = BindPublisher(eventPublisher_);
    heartbeatAddress_ = BindPublisher(heartbeatPublisher_);
    broadcastAddress_ = BindPublisher(broadcastPublisher_);
    // A subscriber that binds instead of connecting: the processes sending memory events connect
    // to this one address, so the server need not know them beforehand.
    descriptor_.memoryEventAddress = MessageAddress::FromString(BindPublisher(memoryEventSubscriber_));
  } catch (const zmq::error_t& e) {
    LOG_USER_ERROR("Cannot bind a publishing endpoint: %s", e.what());
    return false;
  }
  descriptor_.name = options_.name;
  descriptor_.address = MessageAddress::FromString(SocketAddressText(options_.port));
  descriptor_.heartbeatAddress = MessageAddress::FromString(heartbeatAddress_);
  descriptor_.pid = GetCurrentPid();
  descriptor_.protocol = kProtocolVersion;
  descriptor_.minimumProtocol = kProtocolVersion;
  return true;
}

// Binds a free loopback port; answers the address text clients connect to.
std::string MiniDazServer::BindPublisher(zmq::socket_t& socket) {
  // Serves the memory event subscriber as well as the publishers, since binding is the same for
  // both. The star lets the system pick the port, which is then read back; a failed bind throws to
  // Bind.
  socket.bind("tcp://127.0.0.1:*");
  std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  size_t colon = endpoint.rfind(':');
  return SocketAddressText(std::stoi(endpoint.substr(colon + 1)));
}

// An empty path means no catalog and is no error. Otherwise each entry must pass all checks, or
// the start fails with the file, the entry's index and the reason.
bool MiniDazServer::LoadCatalog(std::string& errors) {
  if (options_.catalogPath.empty()) return true;
  const std::string& path = options_.catalogPath;
  Json::Value root;
  std::ostringstream parseErrors;
  if (!GetJsonRootOfFile(path, root, parseErrors)) {
    std::string details = parseErrors.str();
    errors = "channel catalog '" + path +
             "' cannot be read: " + (details.empty() ? "missing, empty or unreadable" : details);
    return false;
  }
  if (!root.isArray()) {
    errors = "channel catalog '" + path + "' must be a JSON array of channel objects";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
    const Json::Value& entry = root[i];
    const std::string where = "channel catalog '" + path + "', entry " + std::to_string(i);
    if (!entry.isObject()) {
      errors = where + ": must be an object";
      return false;
    }
    zq::daz::ChannelInfo info;
    // Catalog entries draw from the same counter as channels registered later, so an id in a
    // channel listing cannot mean both.
    info.set_channel_id(nextChannelId_++);
    // Defaults go in first so that keys present in the entry overwrite them below.
    info.set_default_producer("undefined");
    info.set_resizable(false);
    info.set_user_visible(true);
    info.set_extra_flag(false);
    for (const std::string& key : entry.getMemberNames()) {
      const Json::Value& value = entry[key];
      // Sorting the key into text or flag first lets one check cover the value types of all six
      // known keys. Unknown keys are refused, which catches misspellings.
      bool isText =
          key == "ChannelName" || key == "ChannelLabel" || key == "ChannelType" || key == "DefaultProducer";
      bool isFlag = key == "Resizable" || key == "UserVisible";
      if (!isText && !isFlag) {
        errors =
            where + ": unknown key \"" + key +
            "\" (known: ChannelName, ChannelLabel, ChannelType, DefaultProducer, Resizable, UserVisible)";
        return false;
      }
      if ((isText && !value.isString()) || (isFlag && !value.isBool())) {
        errors = where + ": \"" + key + "\" must be " + (isText ? "a text" : "true or false");
        return false;
      }
      if (key == "ChannelName") info.set_channel_name(value.asString());
      if (key == "ChannelLabel") info.set_channel_label(value.asString());
      if (key == "ChannelType") info.set_channel_type(value.asString());
      if (key == "DefaultProducer") info.set_default_producer(value.asString());
      if (key == "Resizable") info.set_resizable(value.asBool());
      if (key == "UserVisible") info.set_user_visible(value.asBool());
    }
    // Checked after the loop, since the two names may appear anywhere in the entry. An empty text
    // counts as missing.
    if (info.channel_name().empty() || info.channel_type().empty()) {
      errors = where + ": \"ChannelName\" and \"ChannelType\" are required";
      return false;
    }
    // Only an absent label takes the channel name; a label given as empty text stays empty.
    if (!info.has_channel_label()) info.set_channel_label(info.channel_name());
    // The size before the push is the index the new entry will get. An index stays right when
    // catalog_ grows, where a pointer could dangle.
    catalogByName_[info.channel_name()] = catalog_.size();
    catalog_.push_back(info);
  }
  return true;
}

bool MiniDazServer::OpenRequestLog() {
  if (options_.logPath.empty()) return true;
  if (options_.logPath == "-") {
    // ownsRequestLog_ stays false here, which keeps the destructor from closing stdout.
    requestLog_ = stdout;
    return true;
  }
  // Append mode keeps the lines of earlier runs.
  requestLog_ = fopen(options_.logPath.c_str(), "a");
  if (requestLog_ == nullptr) {
    LOG_USER_ERROR("Cannot open request log '%s': %s", options_.logPath.c_str(), strerror(errno));
    return false;
  }
  ownsRequestLog_ = true;
  return true;
}

bool MiniDazServer::SignalPending() {
  bool received = false;
  signalfd_siginfo info;
  // Reads until nothing is left, so several signals count as one request to stop and the
  // descriptor does not wake the poll again for them.
  while (read(signalFd_, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    // Which one, for whoever reads why the server ended.
    if (!received) LOG_INFO("Stopping on signal %u", info.ssi_signo);
    received = true;
  }
  return received;
}

// The step tries once with the given slice and sets its flag when the lock was not free in that
// time. True ends the wait with success, false without the flag is a final failure, and only a
// timeout is tried again. The step may therefore run many times, about 50 with slices of 100 ms in
// 5000 ms, and must be harmless to repeat.
bool MiniDazServer::WithRegistryLock(const std::function<bool(uint32_t, bool*)>& step, bool& stopRequested) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kRegistryTimeoutMs);
  bool told = false;
  while (true) {
    bool timedOut = false;
    if (step(kRegistrySliceMs, &timedOut)) return true;
    if (!timedOut) return false;
    // Looked at before the deadline, so a signal that arrives in the last slice still counts as an
    // orderly stop.
    if (SignalPending()) {
      stopRequested = true;
      return false;
    }
    if (Clock::now() >= deadline) {
      LOG_USER_ERROR("Cannot take the server registry lock: another process has held it for %u ms",
                     kRegistryTimeoutMs);
      return false;
    }
    if (!told) {
      LOG_USER_INFO("Waiting for the server registry lock, which another process holds");
      told = true;
    }
  }
}

// Sends a ping on a throwaway socket and waits up to pingTimeoutMs for a reply. True means "leave
// the entry alone", so the doubtful cases answer true as well.
bool MiniDazServer::Answers(const MessageAddress& address) {
  const std::string endpoint = ConnectEndpoint(address);
  if (endpoint.empty()) return true;  // not ours to judge
  try {
    zmq::socket_t socket(context_, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    // Connecting is asynchronous in ZeroMQ: it succeeds even if nobody listens, and only the
    // missing answer reveals a dead address.
    socket.connect(endpoint);
    const zq::daz::Ping ping;
    // The REQ socket adds the empty delimiter itself. This first, empty frame is the host,
    // followed by type and payload, the three body frames HandleRequest expects.
    socket.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    socket.send(zmq::buffer(ping.GetTypeName()), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    socket.send(zmq::buffer(ping.SerializeAsString()), zmq::send_flags::dontwait);
    // Any answer, even an error, shows a server there.
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, std::chrono::milliseconds(options_.pingTimeoutMs)) > 0;
  } catch (const zmq::error_t& e) {
    LOG_WARNING("Cannot ask %s whether it runs: %s", address.ToString().c_str(), e.what());
    return true;
  }
}

// An entry is stale when its process is gone, or when its process id now
// belongs to another program: then nothing answers at its address.
bool MiniDazServer::RemoveStaleEntries(bool& stopRequested) {
  ServerRegistry& registry = ServerRegistry::Get();
  std::vector<ServerDescriptor> servers;
  // A registry that reads only in part (a broken line) is repaired by our
  // own registration; only the lock decides here.
  if (!WithRegistryLock(
          [&](uint32_t timeoutMs, bool* timedOut) {
            registry.GetServers(servers, timeoutMs, timedOut);
            return !*timedOut;
          },
          stopRequested)) {
    return false;
  }
  // Works on a copy of the list with the lock released, so slow pings do not keep other processes
  // out of the registry.
  for (const ServerDescriptor& server : servers) {
    // An ended process not yet reaped by its parent counts as gone.
    const bool running = Process(server.pid).IsRunning();
    // The process check comes first because it is quick; only entries whose process runs cost a
    // ping.
    if (running && Answers(server.address)) continue;
    if (running) {
      LOG_USER_INFO("Removing registry entry of '%s' (process %u runs, but nothing answers at %s)",
                    server.name.c_str(), server.pid, server.address.ToString().c_str());
    } else {
      LOG_USER_INFO("Removing registry entry of '%s' (process %u is gone)", server.name.c_str(), server.pid);
    }
    if (!WithRegistryLock(
            [&](uint32_t timeoutMs, bool* timedOut) {
              // Only a lock timeout counts as trouble here. Whether the entry was really removed
              // is ignored, and the start goes on either way.
              registry.RemoveServer(server, timeoutMs, timedOut);
              return !*timedOut;
            },
            stopRequested)) {
      return false;
    }
  }
  return true;
}

// Returns false both on failure and on a stop signal, the latter marked in stopRequested. Stale
// entries go first, or the leftover of a crashed server would block its own name below.
bool MiniDazServer::RegisterInRegistry(bool& stopRequested) {
  if (!RemoveStaleEntries(stopRequested)) return false;
  ServerRegistry& registry = ServerRegistry::Get();
  std::vector<ServerDescriptor> servers;
  // Read again after the cleaning, so the name check sees the registry as it now stands.
  if (!WithRegistryLock(
          [&](uint32_t timeoutMs, bool* timedOut) {
            registry.GetServers(servers, timeoutMs, timedOut);
            return !*timedOut;
          },
          stopRequested)) {
    return false;
  }
  for (const ServerDescriptor& server : servers) {
    // An entry with our own process id is no rival and does not prevent the registration.
    if (server.name == options_.name && server.pid != descriptor_.pid) {
      LOG_USER_ERROR("A server named '%s' is already running (process %u); choose another --name",
                     server.name.c_str(), server.pid);
      return false;
    }
  }
  if (!WithRegistryLock(
          [&](uint32_t timeoutMs, bool* timedOut) {
            return registry.RegisterServer(descriptor_, timeoutMs, timedOut);
          },
          stopRequested)) {
    if (!stopRequested) LOG_USER_ERROR("Failed to enter '%s' in the server registry", options_.name.c_str());
    return false;
  }
  registered_ = true;
  return true;
}

// Each device gets its own REQ socket, because such a socket may not send again before it has a
// reply, and one silent device would hold up the rest. The replies are not read.
void MiniDazServer::NotifyDevicesOfStop() {
  const zq::sd::NotifyServerStopping notice;
  for (const auto& [id, device] : devices_) {
    std::string endpoint = ConnectEndpoint(MessageAddress::FromString(device.requestReplyAddress));
    if (endpoint.empty()) continue;
    try {
      auto socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::req);
      socket->set(zmq::sockopt::linger, 0);
      socket->connect(endpoint);
      // A request as the transport frames it: host, type, payload.
      socket->send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
      socket->send(zmq::buffer(notice.GetTypeName()), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
      socket->send(zmq::buffer(notice.SerializeAsString()), zmq::send_flags::dontwait);
      // The socket must outlive this loop. It connects in the background and has no linger, so
      // closing it now would drop the notice before it left.
      stopNotifications_.push_back(std::move(socket));
    } catch (const zmq::error_t& e) {
      LOG_WARNING("Cannot tell device '%s' that the server stops: %s",
                  LoggedText(device.description.device_name()).c_str(), e.what());
    }
  }
}

// ---------------------------------------------------------------- the loop

void MiniDazServer::Serve(bool& stopRequested, Clock::time_point stopDeadline) {
  // Due at once, so subscribers get the first heartbeat without waiting a full interval.
  Clock::time_point nextHeartbeat = Clock::now();
  const bool stopping = stopDeadline != Clock::time_point::max();
  while (true) {
    Clock::time_point now = Clock::now();
    // While stopping, this is the normal way out: all devices have unregistered or the time is up.
    // Checking at the top catches removals made by the previous round.
    if (stopping && (devices_.empty() || now >= stopDeadline)) return;
    if (!stopping && now >= nextHeartbeat) {
      zq::daz::ServerHeartbeat heartbeat;
      heartbeat.set_text(options_.name);
      // A pause skips only the sending. The schedule moves on below, otherwise an overdue
      // heartbeat would make each wait zero and the loop would spin.
      if (!heartbeatPaused_) Publish(heartbeatPublisher_, heartbeat);
      // Counted from now rather than from the missed time, so a delayed round is not followed by a
      // burst of heartbeats.
      nextHeartbeat = now + kHeartbeatInterval;
    }
    // Delayed answers that are due.
    for (size_t i = 0; i < pending_.size();) {
      // The list is in order of arrival, not of due time, so all of it is searched. After an erase
      // the next answer has moved to index i, hence no step forward.
      if (pending_[i].due <= now) {
        SendAnswer(pending_[i].envelope, pending_[i].answer);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }

    ExpireUnboundListeners(now);

    // The wait ends at the earliest thing that needs the clock: heartbeat or stop deadline, a
    // delayed answer, or the expiry of an unclaimed listener. A new kind of timer must be added
    // here too, or it may fire up to a second late.
    Clock::time_point wake = stopping ? stopDeadline : nextHeartbeat;
    for (const PendingAnswer& p : pending_) wake = std::min(wake, p.due);
    for (const UnboundListener& listener : unboundListeners_) {
      if (listener.claimedBy == 0) wake = std::min(wake, listener.expires);
    }
    auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    // The cast cuts off fractions, so one is added: 250.7 ms becomes 251, and 0.7 ms becomes 1
    // instead of a run of zero waits. Overdue times give 0 or 1, and no wait exceeds a second.
    waitMs = std::max<int64_t>(0, std::min<int64_t>(waitMs + 1, 1000));

    // The order is relied on below: router, signals, the listeners of devices, the unbound
    // listeners, memory events, processes. With two device listeners and one unbound, the
    // listeners are items 2 to 4, memory events are item 5 and processes start at 6.
    std::vector<zmq::pollitem_t> items;
    items.push_back({router_.handle(), 0, ZMQ_POLLIN, 0});
    items.push_back({nullptr, signalFd_, ZMQ_POLLIN, 0});
    std::vector<zmq::socket_t*> listeners;
    for (auto& [id, device] : devices_) {
      if (device.dataListener) listeners.push_back(device.dataListener.get());
    }
    // Listeners from this index on belong to unboundListeners_ in the same order; the claim below
    // maps back by subtracting it.
    const size_t firstUnbound = listeners.size();
    for (auto& listener : unboundListeners_) listeners.push_back(listener.socket.get());
    for (zmq::socket_t* listener : listeners) items.push_back({listener->handle(), 0, ZMQ_POLLIN, 0});
    items.push_back({memoryEventSubscriber_.handle(), 0, ZMQ_POLLIN, 0});
    // A pidfd turns readable when its process ends.
    for (const auto& [id, application] : applications_) {
      // These items only wake the poll and their result is not read; PruneEndedApplications asks
      // each process itself. It also erases the ended ones, so a readable handle does not wake the
      // loop for good.
      if (application.process) items.push_back({nullptr, application.process->GetHandle(), ZMQ_POLLIN, 0});
    }
    const size_t memoryItem = 2 + listeners.size();

    try {
      zmq::poll(items.data(), items.size(), std::chrono::milliseconds(waitMs));
    } catch (const zmq::error_t& e) {
      // An interrupted wait leaves no results to use, so the round starts over with fresh times
      // and items.
      if (e.num() == EINTR) continue;
      LOG_ERROR("Error in zmq_poll: %s", e.what());
      return;
    }
    if (items[1].revents & ZMQ_POLLIN) {
      if (SignalPending()) stopRequested = true;
      // In normal serving a signal leaves at once, and delayed answers stay in pending_ for the
      // stopping phase. A further signal during that phase is taken in but does not shorten it.
      if (stopRequested && !stopping) return;
    }
    // Relays first: requests may remove the devices that own the listeners.
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!(items[i + 2].revents & ZMQ_POLLIN)) continue;
      const int32_t deviceId = RelayDataEvents(*listeners[i]);
      if (i < firstUnbound) continue;
      // The first registered device whose data comes claims the listener.
      UnboundListener& unbound = unboundListeners_[i - firstUnbound];
      // Zero means "unclaimed" on one side and "no device named" on the other, so both are tested.
      // A claimed listener no longer expires and lives until RemoveDevice drops its device.
      if (unbound.claimedBy == 0 && deviceId != 0 && FindDevice(deviceId) != nullptr)
        unbound.claimedBy = deviceId;
    }
    if (items[memoryItem].revents & ZMQ_POLLIN) ReceiveMemoryEvents();
    // Before the requests: a device of an ended application gives up its
    // name to the one that registers it next.
    PruneEndedApplications();
    if (items[0].revents & ZMQ_POLLIN) ReceiveRequests();
  }
}

// Empties the queue before returning to the loop. With dontwait an empty result means nothing is
// waiting, which is the normal end.
void MiniDazServer::ReceiveRequests() {
  while (true) {
    std::vector<zmq::message_t> frames;
    try {
      if (!zmq::recv_multipart(router_, std::back_inserter(frames), zmq::recv_flags::dontwait)) return;
    } catch (const zmq::error_t& e) {
      LOG_ERROR("Failed to receive request: %s", e.what());
      return;
    }
    HandleRequest(frames);
  }
}

// A request arrives as identity, empty frame, host, type, payload. Then delimiter is 1, the body
// has 5 - 1 - 1 = 3 frames, and type and payload are frames 3 and 4. The host frame is not looked
// at.
void MiniDazServer::HandleRequest(std::vector<zmq::message_t>& frames) {
  // The envelope runs up to and including the empty delimiter frame.
  size_t delimiter = 0;
  while (delimiter < frames.size() && frames[delimiter].size() != 0) ++delimiter;
  // Without the delimiter there is no knowing which frames form the return path, so no error can
  // be sent back.
  if (delimiter >= frames.size()) {
    LOG_WARNING("Dropping a request without an envelope (%zu frames)", frames.size());
    return;
  }
  std::vector<zmq::message_t> envelope;
  // Moved, not copied: the frames up to the delimiter are empty afterwards, and the envelope is
  // what routes the answer back, even much later.
  for (size_t i = 0; i <= delimiter; ++i) envelope.push_back(std::move(frames[i]));
  const size_t bodyFrames = frames.size() - delimiter - 1;
  if (bodyFrames != 3) {
    // The return path is known here, so the client gets an error rather than waiting for an answer
    // that never comes.
    SendAnswer(envelope, GenericError("Malformed request: expected 3 frames (host, type, payload), got " +
                                      std::to_string(bodyFrames)));
    return;
  }
  const std::string typeName = frames[delimiter + 2].to_string();
  const std::string payload = frames[delimiter + 3].to_string();
  // Logged before the script is asked, so requests it leaves unanswered appear in the log as well.
  LogRequest(typeName, payload);

  Answer answer;
  // Take counts the request, so it must be called exactly once for each.
  const ScriptAction* action = script_.Take(typeName);
  if (action != nullptr && action->answer == ScriptAction::SILENCE) {
    LOG_INFO("Script: no answer to %s", PrintableText(typeName, kShownTypeNameLength).c_str());
    return;
  }
  if (action != nullptr && action->answer == ScriptAction::CANNED_REPLY) {
    // A scripted answer replaces the handler, which does not run: a canned reply to a registration
    // registers nothing.
    answer = Answer{typeName + ".Reply", action->replyPayload};
  } else if (action != nullptr && action->answer != ScriptAction::NORMAL) {
    answer = ScriptedError(*action, typeName, payload);
  } else {
    auto handler = handlers_.find(typeName);
    answer = handler != handlers_.end()
                 ? handler->second(payload)
                 : GenericError("Request " + PrintableText(typeName, kShownTypeNameLength) +
                                " is not supported by minidaz");
  }
  // Only the answer waits. A handler has already run, so its changes and events are visible before
  // the client hears of them, and requests arriving meanwhile are served.
  if (action != nullptr && action->delayMs > 0) {
    pending_.push_back(PendingAnswer{Clock::now() + std::chrono::milliseconds(action->delayMs),
                                     std::move(envelope), answer});
    return;
  }
  SendAnswer(envelope, answer);
}

// Builds the request's own error through reflection, because the type is known only by name at run
// time. If that type does not exist or cannot be completed, the text goes out as the generic
// error.
MiniDazServer::Answer MiniDazServer::ScriptedError(const ScriptAction& action, const std::string& typeName,
                                                   const std::string& payload) {
  if (action.answer == ScriptAction::OWN_ERROR) {
    std::unique_ptr<google::protobuf::Message> error = schemas_.Create(typeName + ".Error");
    if (error) {
      const auto* descriptor = error->GetDescriptor();
      const auto* reflection = error->GetReflection();
      if (const auto* message = descriptor->FindFieldByName("message")) {
        reflection->SetString(error.get(), message, action.errorText);
      } else if (const auto* failed = descriptor->FindFieldByName("failed_mappings")) {
        // The mapping requests list what failed instead of a text: all of it.
        std::unique_ptr<google::protobuf::Message> request = schemas_.Create(typeName);
        const auto* mappings = request ? request->GetDescriptor()->FindFieldByName("mappings") : nullptr;
        // The failed entries are copied from the request itself, so the client gets back exactly
        // the mappings it sent. A payload that does not parse adds none.
        if (mappings != nullptr && request->ParseFromString(payload)) {
          for (int i = 0; i < request->GetReflection()->FieldSize(*request, mappings); ++i) {
            reflection->AddMessage(error.get(), failed)
                ->CopyFrom(request->GetReflection()->GetRepeatedMessage(*request, mappings, i));
          }
        }
      }
      // Required fields other than those set above would leave the message incomplete; the generic
      // error is used then.
      if (error->IsInitialized()) return Answer{typeName + ".Error", error->SerializeAsString()};
    }
  }
  return GenericError(action.errorText);
}

// Sends the envelope, which already ends with the empty delimiter, then an empty host frame, the
// type and the payload. dontwait keeps a slow client from holding up the loop.
void MiniDazServer::SendAnswer(std::vector<zmq::message_t>& envelope, const Answer& answer) {
  try {
    // Sending hands over each frame's content and leaves it empty, so an envelope serves for one
    // answer only.
    for (zmq::message_t& frame : envelope)
      router_.send(frame, zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    router_.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    router_.send(zmq::buffer(answer.type), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    router_.send(zmq::buffer(answer.payload), zmq::send_flags::dontwait);
  } catch (const zmq::error_t& e) {
    LOG_WARNING("Failed to send %s: %s", PrintableText(answer.type, kShownTypeNameLength).c_str(), e.what());
  }
}

void MiniDazServer::LogRequest(const std::string& typeName, const std::string& payload) {
  if (requestLog_ == nullptr) return;
  // Control requests are described by their own function, as their payload is not a message of the
  // schemas.
  std::string content = typeName == kControlRequestType ? DescribeControl(payload)
                                                        : schemas_.DescribePayload(typeName, payload);
  // Large payloads (whole configurations, images) would make lines of many
  // megabytes: the start shows what it was, the sizes what was left out.
  if (content.size() > kLoggedContentLength) {
    // Bytes of the form 10xxxxxx continue a character. If a three-byte character starts at 4095,
    // byte 4096 is such a byte, the cut moves back to 4095 and the whole character is left out.
    size_t cut = kLoggedContentLength;
    while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80)
      --cut;  // whole UTF-8 characters
    // Built before the resize, while content.size() is still the full length.
    const std::string sizes = "...(" + std::to_string(content.size()) + " bytes as JSON, payload " +
                              std::to_string(payload.size()) + " bytes)";
    content.resize(cut);
    content += sizes;
  }
  // The type name comes from the peer as it is: escaped, so it cannot end
  // the line or pose as another field.
  std::string line = TimeStamp() + " " + PrintableText(typeName, kShownTypeNameLength) + " " + content + "\n";
  fputs(line.c_str(), requestLog_);
  // Flushed line by line, so the log can be followed live and keeps its last request if the
  // process dies.
  fflush(requestLog_);
}

// Passes on all waiting events and returns the device id of the last well-formed one, or 0 if
// there was none. Serve uses that id to tie an unbound listener to its device.
int32_t MiniDazServer::RelayDataEvents(zmq::socket_t& listener) {
  int32_t lastDeviceId = 0;
  while (true) {
    std::vector<zmq::message_t> frames;
    try {
      if (!zmq::recv_multipart(listener, std::back_inserter(frames), zmq::recv_flags::dontwait))
        return lastDeviceId;
    } catch (const zmq::error_t& e) {
      LOG_ERROR("Failed to receive channel data: %s", e.what());
      return lastDeviceId;
    }
    std::string type, channel;
    int32_t deviceId = 0;
    // An event is a header and a payload. The header is parsed only to check it and to learn the
    // device; the frames go out as they came.
    if (frames.size() != 2 ||
        !ParseEventHeader(frames[0].data(), frames[0].size(), type, channel, deviceId)) {
      LOG_WARNING("Dropping a malformed channel data event (%zu frames)", frames.size());
      continue;
    }
    lastDeviceId = deviceId;
    try {
      broadcastPublisher_.send(frames[0], zmq::send_flags::sndmore | zmq::send_flags::dontwait);
      broadcastPublisher_.send(frames[1], zmq::send_flags::dontwait);
    } catch (const zmq::error_t& e) {
      LOG_WARNING("Failed to relay %s on %s: %s", PrintableText(type, kShownTypeNameLength).c_str(),
                  LoggedText(channel).c_str(), e.what());
    }
  }
}

// Called in each round of the loop and also before a new listener is counted, so timed-out ones do
// not use up the limit.
void MiniDazServer::ExpireUnboundListeners(Clock::time_point now) {
  const size_t before = unboundListeners_.size();
  std::erase_if(unboundListeners_, [now](const UnboundListener& listener) {
    return listener.claimedBy == 0 && listener.expires <= now;
  });
  if (unboundListeners_.size() != before) {
    LOG_INFO("Closed %zu data event listener(s) that no device used", before - unboundListeners_.size());
  }
}

// Claimed listeners are left out: they belong to a device, so they do not count towards
// maxPendingListeners.
size_t MiniDazServer::PendingListenerCount() const {
  return static_cast<size_t>(
      std::count_if(unboundListeners_.begin(), unboundListeners_.end(),
                    [](const UnboundListener& listener) { return listener.claimedBy == 0; }));
}

// Rebuilds the lookup from mappings_, which is the authority, and keeps its order of producers.
// Needed after removals; AddMapping updates both by itself.
void MiniDazServer::IndexMappings() {
  producersByChannel_.clear();
  for (const auto& m : mappings_) producersByChannel_[m.channel_name()].push_back(m.device_name());
}

void MiniDazServer::Publish(zmq::socket_t& socket, const google::protobuf::MessageLite& event,
                            int32_t deviceId, const std::string& channelName) {
  // Subscribers could not parse an event without its required fields, so it is logged and dropped.
  if (!event.IsInitialized()) {
    LOG_ERROR("protoMessage '%s' is not initialized", event.GetTypeName().c_str());
    return;
  }
  std::string header = BuildEventHeader(event.GetTypeName(), channelName, deviceId);
  std::string payload = event.SerializeAsString();
  try {
    // The header is the first frame because subscriptions are matched against the start of that
    // frame.
    socket.send(zmq::buffer(header), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    socket.send(zmq::buffer(payload), zmq::send_flags::dontwait);
  } catch (const zmq::error_t& e) {
    LOG_WARNING("Failed to publish %s: %s", event.GetTypeName().c_str(), e.what());
  }
}

// ---------------------------------------------------------------- state

MiniDazServer::Device* MiniDazServer::FindDevice(int32_t id) {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

// A plain search is enough to be unambiguous: OnRegisterSparseDevice removes or refuses before it
// lets a name in twice.
MiniDazServer::Device* MiniDazServer::FindDeviceByName(const std::string& name) {
  for (auto& [id, device] : devices_) {
    if (device.description.device_name() == name) return &device;
  }
  return nullptr;
}

// The one place that undoes all a device has left in the server: its entry with the data listener,
// its channels, its mappings and the listeners it claimed. An unknown id does nothing and
// publishes nothing.
void MiniDazServer::RemoveDevice(int32_t id) {
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  // Copied, because the mappings and the event need the name after the entry is gone.
  const std::string name = it->second.description.device_name();
  devices_.erase(it);
  // No event is published for each channel or mapping dropped here; subscribers learn of it from
  // the device's own event.
  std::erase_if(channels_, [id](const auto& entry) { return entry.second.deviceId == id; });
  mappings_.erase(
      std::remove_if(mappings_.begin(), mappings_.end(),
                     [&name](const zq::daz::DeviceAndChannel& m) { return m.device_name() == name; }),
      mappings_.end());
  IndexMappings();
  std::erase_if(unboundListeners_,
                [id](const UnboundListener& listener) { return listener.claimedBy == id; });
  zq::daz::DeviceUnregisteredEvent event;
  event.set_device_name(name);
  event.set_device_id(static_cast<uint32_t>(id));
  Publish(eventPublisher_, event, id);
  LOG_INFO("Device '%s' (%d) left", LoggedText(name).c_str(), id);
}

// The device application comes first and the shim application stands in when that id is 0.
// Ownership checks use this function, so they agree on who owns a device.
uint32_t MiniDazServer::OwnerOf(const zq::descriptors::data::SparseDeviceDescription& description) {
  return description.device_application_id() != 0 ? description.device_application_id()
                                                  : description.shim_application_id();
}

// False also when the owner is unknown or its process could not be held at registration. Such a
// device cannot defend its name against another application.
bool MiniDazServer::OwnerIsAlive(const Device& device) {
  auto owner = applications_.find(OwnerOf(device.description));
  return owner != applications_.end() && owner->second.process && owner->second.process->IsRunning();
}

std::string MiniDazServer::DescribeHolder(const Device& device) {
  std::string text = "device " + std::to_string(device.id);
  auto owner = applications_.find(OwnerOf(device.description));
  if (owner == applications_.end()) return text;
  return text + " of application '" + PrintableText(owner->second.name, 100) + "' (id " +
         std::to_string(owner->first) + ", process " + std::to_string(owner->second.pid) + ")";
}

void MiniDazServer::PruneEndedApplications() {
  for (auto it = applications_.begin(); it != applications_.end();) {
    const Application& application = it->second;
    // Applications without a held process are kept, as there is no way to tell that they ended.
    if (!application.process || application.process->IsRunning()) {
      ++it;
      continue;
    }
    // Collected first, since RemoveDevice erases from devices_ and would disturb the loop over it.
    std::vector<int32_t> orphans;
    std::vector<std::string> names;
    for (const auto& [id, device] : devices_) {
      if (OwnerOf(device.description) != application.id) continue;
      orphans.push_back(id);
      names.push_back(LoggedText(device.description.device_name()));
    }
    LOG_USER_INFO("Application '%s' (id %u, process %lld) ended without unregistering%s%s",
                  PrintableText(application.name, 100).c_str(), application.id,
                  static_cast<long long>(application.pid), orphans.empty() ? "" : "; pruning its devices ",
                  Join(names, ", ").c_str());
    // The devices go while the application is still listed, and erase then returns the next one to
    // look at.
    for (int32_t id : orphans) RemoveDevice(id);
    it = applications_.erase(it);
  }
}

zq::daz::DeviceInfo MiniDazServer::MakeDeviceInfo(const Device& device) const {
  zq::daz::DeviceInfo info;
  info.set_device_id(device.id);
  info.set_device_name(device.description.device_name());
  info.set_device_label(device.description.device_label());
  info.set_device_type(device.description.device_type());
  for (const auto& [channelId, end] : channels_) {
    if (end.deviceId != device.id) continue;
    // Any role other than producer is listed as an observer.
    if (end.description.role() == zq::ch::ChannelRole_Producer) {
      info.add_producer_channels(end.description.channel_name());
    } else {
      info.add_observer_channels(end.description.channel_name());
    }
  }
  info.set_user_visible(true);
  info.set_extra_flag(false);
  info.set_device_application_id(device.description.device_application_id());
  info.set_shim_application_id(device.description.shim_application_id());
  return info;
}

// One record per channel name: the registered ones in order of their first
// registration, then the catalog's others. A catalog entry lends its label.
std::vector<zq::daz::ChannelInfo> MiniDazServer::CollectChannelInfos() const {
  std::vector<zq::daz::ChannelInfo> infos;
  std::unordered_set<std::string> known;
  for (const auto& [channelId, end] : channels_) {
    const auto& description = end.description;
    // Several devices may have a channel of the same name. The first one supplies the id, type and
    // flags, and the others are skipped.
    if (!known.insert(description.channel_name()).second) continue;
    zq::daz::ChannelInfo info;
    info.set_channel_id(end.id);
    info.set_channel_name(description.channel_name());
    info.set_channel_label(description.channel_name());
    auto entry = catalogByName_.find(description.channel_name());
    if (entry != catalogByName_.end()) info.set_channel_label(catalog_[entry->second].channel_label());
    info.set_channel_type(description.channel_type());
    info.set_default_producer(description.default_producer());
    info.set_resizable(description.resizable());
    info.set_user_visible(description.user_visible());
    info.set_extra_flag(false);
    infos.push_back(info);
  }
  for (const zq::daz::ChannelInfo& entry : catalog_) {
    // The shared set keeps a catalog channel from being listed again once a device has registered
    // it.
    if (known.insert(entry.channel_name()).second) infos.push_back(entry);
  }
  return infos;
}

// Returns false, and publishes nothing, when the device already produces the channel. Otherwise it
// updates mappings_ and the lookup together, so no call of IndexMappings is needed.
bool MiniDazServer::AddMapping(const std::string& deviceName, const std::string& channelName) {
  std::vector<std::string>& producers = producersByChannel_[channelName];
  if (std::find(producers.begin(), producers.end(), deviceName) != producers.end()) return false;
  // Copied before the push, for the event shows both states: if A produces the channel and B is
  // added, old is A and new is A, B.
  const std::vector<std::string> oldProducers = producers;
  producers.push_back(deviceName);
  zq::daz::DeviceAndChannel mapping;
  mapping.set_device_name(deviceName);
  mapping.set_channel_name(channelName);
  mappings_.push_back(mapping);
  zq::daz::ChannelMappingChangedEvent event;
  event.set_channel_name(channelName);
  for (const std::string& name : oldProducers) {
    event.add_old_producers(name);
    event.add_new_producers(name);
  }
  event.add_new_producers(deviceName);
  Publish(eventPublisher_, event);
  return true;
}

// ---------------------------------------------------------------- handlers

MiniDazServer::Answer MiniDazServer::OnRegisterDeviceApplication(
    const zq::daz::RegisterDeviceApplication& request) {
  Application application;
  // Taken from a counter that only moves forward, so a late request with an old id does not hit a
  // newer application.
  application.id = nextApplicationId_++;
  application.name = request.application_name();
  application.label = request.application_label();
  application.pid = request.process_id();
  // Held by a pidfd, so a reused pid is never taken for the application.
  if (application.pid > 0 && application.pid <= INT32_MAX) {
    Process process(static_cast<uint32_t>(application.pid));
    // The process is kept only if it runs at this moment; otherwise the application is registered
    // all the same, without the pruning.
    if (process.IsRunning()) application.process.emplace(std::move(process));
  }
  if (!application.process) {
    LOG_WARNING(
        "Application '%s' gave process id %lld, which names no running process here: its devices are not "
        "pruned when it ends",
        PrintableText(application.name, 100).c_str(), static_cast<long long>(application.pid));
  }
  LOG_INFO("Application '%s' registered as %u", PrintableText(application.name, 100).c_str(), application.id);
  const uint32_t id = application.id;
  applications_[id] = std::move(application);
  zq::daz::RegisterDeviceApplication_Reply reply;
  reply.set_application_id(id);
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnReportDeviceApplicationInitialized(
    const zq::daz::ReportDeviceApplicationInitialized& request) {
  auto it = applications_.find(request.application_id());
  if (it == applications_.end()) {
    return OwnError<zq::daz::ReportDeviceApplicationInitialized_Error>(
        "No device application with id " + std::to_string(request.application_id()));
  }
  it->second.initialized = true;
  return Reply(zq::daz::ReportDeviceApplicationInitialized_Reply());
}

MiniDazServer::Answer MiniDazServer::OnGetDeviceApplicationInfos(const zq::daz::GetDeviceApplicationInfos&) {
  zq::daz::GetDeviceApplicationInfos_Reply reply;
  for (const auto& [id, application] : applications_) {
    zq::daz::DeviceApplicationInfo* info = reply.add_application_infos();
    info->set_application_id(id);
    zq::descriptors::data::DeviceApplicationDescription* description = info->mutable_description();
    description->set_application_name(application.name);
    description->set_application_label(application.label);
    // The flags and the text are constants here, not values the application reported.
    description->set_flag_a(false);
    description->set_user_visible(true);
    description->set_flag_b(false);
    description->set_process_id(application.pid);
    description->set_flag_c(false);
    description->set_text("");
    info->set_initialized(application.initialized);
    for (const auto& [deviceId, device] : devices_) {
      // Matched through OwnerOf, so devices that name only a shim application are listed under it.
      if (OwnerOf(device.description) == id) info->add_device_ids(deviceId);
    }
  }
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnUnregisterDeviceApplication(
    const zq::daz::UnregisterDeviceApplication& request) {
  // Only the application's entry goes. Its devices stay registered, but with no living owner their
  // names can be taken over by another application.
  if (applications_.erase(request.application_id()) == 0) {
    return GenericError("No device application with id " + std::to_string(request.application_id()));
  }
  return Reply(zq::daz::UnregisterDeviceApplication_Reply());
}

MiniDazServer::Answer MiniDazServer::OnGetServerEventAddress(const zq::daz::GetServerEventAddress&) {
  zq::daz::GetServerEventAddress_Reply reply;
  // The address was fixed by Bind and does not change while the server runs.
  reply.set_address(eventAddress_);
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnGetServerHeartbeatEventAddress(
    const zq::daz::GetServerHeartbeatEventAddress&) {
  zq::daz::GetServerHeartbeatEventAddress_Reply reply;
  reply.set_address(heartbeatAddress_);
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnGetServerDataEventBroadcastAddress(
    const zq::daz::GetServerDataEventBroadcastAddress&) {
  zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
  reply.set_address(broadcastAddress_);
  return Reply(reply);
}

// The device binds the address; we subscribe to it and relay what comes.
MiniDazServer::Answer MiniDazServer::OnCreateServerDataEventListenerAddress(
    const zq::daz::CreateServerDataEventListenerAddress& request) {
  // A known device id attaches the listener straight to that device. Without an id the listener
  // waits unbound, limited in number and time, until data arrives that names a registered device.
  Device* device = nullptr;
  if (request.has_device_id()) {
    device = FindDevice(request.device_id());
    if (device == nullptr) return GenericError(NoDeviceWithId(request.device_id()));
  }
  if (device == nullptr) {
    ExpireUnboundListeners(Clock::now());
    if (PendingListenerCount() >= static_cast<size_t>(options_.maxPendingListeners)) {
      return GenericError("Too many data event listeners wait for a device (" +
                          std::to_string(options_.maxPendingListeners) + "); ask with the device id");
    }
  }
  int32_t port = 0;
  if (!GetEphemeralPort(port)) return GenericError("No free port for a data event listener");
  std::unique_ptr<zmq::socket_t> listener;
  try {
    // Out of descriptors or sockets, the constructor throws too.
    listener = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::sub);
    listener->set(zmq::sockopt::linger, 0);
    listener->set(zmq::sockopt::subscribe, "");
    // The subscriber connects before the device has bound the port; ZeroMQ keeps retrying in the
    // background until it has.
    listener->connect("tcp://127.0.0.1:" + std::to_string(port));
  } catch (const zmq::error_t& e) {
    return GenericError(std::string("Cannot listen for channel data: ") + e.what());
  }
  if (device != nullptr) {
    // Replaces and thereby closes an earlier listener of the device, so it has one such listener
    // at a time.
    device->dataListener = std::move(listener);
  } else {
    unboundListeners_.push_back(UnboundListener{
        std::move(listener), Clock::now() + std::chrono::milliseconds(options_.listenerTimeoutMs), 0});
  }
  zq::daz::CreateServerDataEventListenerAddress_Reply reply;
  reply.set_address(SocketAddressText(port));
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnRegisterSparseDevice(const zq::daz::RegisterSparseDevice& request) {
  const std::string& name = request.description().device_name();
  if (Device* previous = FindDeviceByName(name)) {
    // A device of another application may not take a live device's name; a
    // device that comes back (same application, or its old owner gone)
    // replaces its old entry.
    if (OwnerOf(previous->description) != OwnerOf(request.description()) && OwnerIsAlive(*previous)) {
      LOG_USER_WARNING("Refused device '%s' of application %u: the name is held by %s",
                       LoggedText(name).c_str(), OwnerOf(request.description()),
                       DescribeHolder(*previous).c_str());
      return GenericError("Device name '" + name + "' is held by " + DescribeHolder(*previous));
    }
    LOG_WARNING("Device '%s' registers again; dropping its old registration %d", LoggedText(name).c_str(),
                previous->id);
    // previous is dangling after this call, which is why its id is logged first. The old channels
    // and mappings go as well, and the device comes back with a new id.
    RemoveDevice(previous->id);
  }
  Device device;
  device.id = nextDeviceId_++;
  device.description = request.description();
  device.requestReplyAddress = request.request_reply_address();
  // Read before the device is moved into the map.
  const int32_t id = device.id;
  devices_[id] = std::move(device);
  // Names and types are the device's own: escaped, so none can forge a line.
  LOG_INFO("Device '%s' of type %s registered as %d", LoggedText(name).c_str(),
           LoggedText(request.description().device_type()).c_str(), id);

  zq::daz::DeviceRegisteredEvent event;
  event.set_device_name(name);
  event.set_device_type(request.description().device_type());
  event.set_device_id(static_cast<uint32_t>(id));
  Publish(eventPublisher_, event, id);

  zq::daz::RegisterSparseDevice_Reply reply;
  reply.set_device_id(id);
  reply.set_stats_enabled(options_.statsEnabled);
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnReportSparseDeviceInitialized(
    const zq::daz::ReportSparseDeviceInitialized& request) {
  Device* device = FindDevice(request.device_id());
  if (device == nullptr) return GenericError(NoDeviceWithId(request.device_id()));
  device->initialized = true;
  zq::daz::DeviceInitializedEvent event;
  event.set_device_name(device->description.device_name());
  event.set_device_type(device->description.device_type());
  event.set_device_id(static_cast<uint32_t>(device->id));
  Publish(eventPublisher_, event, device->id);
  return Reply(zq::daz::ReportSparseDeviceInitialized_Reply());
}

MiniDazServer::Answer MiniDazServer::OnUnregisterSparseDevice(
    const zq::daz::UnregisterSparseDevice& request) {
  Device* device = FindDevice(request.device_id());
  // Id and name must both match, so a wrong id cannot remove some other device.
  if (device == nullptr || device->description.device_name() != request.device_name()) {
    return GenericError("No device '" + request.device_name() + "' with id " +
                        std::to_string(request.device_id()));
  }
  RemoveDevice(request.device_id());
  return Reply(zq::daz::UnregisterSparseDevice_Reply());
}

MiniDazServer::Answer MiniDazServer::OnGetDeviceRequestReplyAddress(
    const zq::daz::GetDeviceRequestReplyAddress& request) {
  Device* device = FindDeviceByName(request.device_name());
  if (device == nullptr) return GenericError(NoDeviceNamed(request.device_name()));
  zq::daz::GetDeviceRequestReplyAddress_Reply reply;
  reply.set_address(device->requestReplyAddress);
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnGetDeviceInfos(const zq::daz::GetDeviceInfos&) {
  zq::daz::GetDeviceInfos_Reply reply;
  for (const auto& [id, device] : devices_) *reply.add_device_infos() = MakeDeviceInfo(device);
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnGetDeviceInfo(const zq::daz::GetDeviceInfo& request) {
  Device* device = FindDeviceByName(request.device_name());
  // This request has an error type of its own, while a failed lookup of the request address
  // answers with the generic one.
  if (device == nullptr) return OwnError<zq::daz::GetDeviceInfo_Error>(NoDeviceNamed(request.device_name()));
  zq::daz::GetDeviceInfo_Reply reply;
  *reply.mutable_device_info() = MakeDeviceInfo(*device);
  return Reply(reply);
}

// The type must match exactly. When no device has it, the reply is an empty list, not an error.
MiniDazServer::Answer MiniDazServer::OnGetDevicesOfType(const zq::daz::GetDevicesOfType& request) {
  zq::daz::GetDevicesOfType_Reply reply;
  for (const auto& [id, device] : devices_) {
    if (device.description.device_type() == request.device_type()) {
      reply.add_device_names(device.description.device_name());
    }
  }
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnPruneDevice(const zq::daz::PruneDevice& request) {
  Device* device = FindDeviceByName(request.device_name());
  if (device == nullptr) return OwnError<zq::daz::PruneDevice_Error>(NoDeviceNamed(request.device_name()));
  // Drops the server's record only; nothing is sent to the device itself.
  RemoveDevice(device->id);
  return Reply(zq::daz::PruneDevice_Reply());
}

MiniDazServer::Answer MiniDazServer::OnSendSparseDeviceEvent(const zq::daz::SendSparseDeviceEvent& request) {
  Device* device = FindDevice(request.device_id());
  if (device == nullptr)
    return OwnError<zq::daz::SendSparseDeviceEvent_Error>(NoDeviceWithId(request.device_id()));
  zq::daz::DeviceEvent event;
  event.set_device_name(device->description.device_name());
  event.set_event_type(request.event_type());
  event.set_event_data(request.event_data());
  Publish(eventPublisher_, event, device->id);
  return Reply(zq::daz::SendSparseDeviceEvent_Reply());
}

MiniDazServer::Answer MiniDazServer::OnSparseDeviceStatsUpdate(
    const zq::daz::SparseDeviceStatsUpdate& request) {
  Device* device = FindDevice(request.device_id());
  if (device == nullptr)
    return OwnError<zq::daz::SparseDeviceStatsUpdate_Error>(NoDeviceWithId(request.device_id()));
  // Kept as encoded bytes, each update replacing the one before.
  device->stats = request.stats().SerializeAsString();
  return Reply(zq::daz::SparseDeviceStatsUpdate_Reply());
}

MiniDazServer::Answer MiniDazServer::OnRegisterSparseDeviceChannels(
    const zq::daz::RegisterSparseDeviceChannels& request) {
  Device* device = FindDevice(request.device_id());
  if (device == nullptr) return GenericError(NoDeviceWithId(request.device_id()));
  const std::string deviceName = device->description.device_name();
  zq::daz::RegisterSparseDeviceChannels_Reply reply;
  // Each description becomes a separate channel end with a new id, even if the name is already in
  // use. The ids in the reply follow the order of the request, which lets the device match them
  // up.
  for (const auto& description : request.channels()) {
    ChannelEnd end;
    end.id = nextChannelId_++;
    end.deviceId = device->id;
    end.description = description;
    channels_.emplace(end.id, end);
    reply.add_channel_ids(end.id);
    zq::daz::ChannelRegisteredEvent event;
    event.set_device_name(deviceName);
    event.set_channel_name(description.channel_name());
    event.set_role(description.role());
    Publish(eventPublisher_, event, end.deviceId);
    // Comes after the ChannelRegisteredEvent, so subscribers know the channel before its mapping
    // changes. Observers are not mapped.
    if (request.automap_producer_channels() && description.role() == zq::ch::ChannelRole_Producer) {
      AddMapping(deviceName, description.channel_name());
    }
  }
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnUnregisterSparseDeviceChannels(
    const zq::daz::UnregisterSparseDeviceChannels& request) {
  Device* device = FindDevice(request.device_id());
  if (device == nullptr) return GenericError(NoDeviceWithId(request.device_id()));
  for (int32_t channelId : request.channel_ids()) {
    auto it = channels_.find(channelId);
    // Ids that are unknown or belong to another device are skipped, and the request still
    // succeeds.
    if (it == channels_.end() || it->second.deviceId != device->id) continue;
    zq::daz::ChannelUnregisteredEvent event;
    event.set_device_name(device->description.device_name());
    event.set_channel_name(it->second.description.channel_name());
    event.set_role(it->second.description.role());
    // Erased only after the event has been filled from it. Mappings of the channel are left as
    // they are.
    channels_.erase(it);
    Publish(eventPublisher_, event, device->id);
  }
  return Reply(zq::daz::UnregisterSparseDeviceChannels_Reply());
}

MiniDazServer::Answer MiniDazServer::OnGetChannelInfos(const zq::daz::GetChannelInfos&) {
  zq::daz::GetChannelInfos_Reply reply;
  for (const zq::daz::ChannelInfo& info : CollectChannelInfos()) *reply.add_channel_infos() = info;
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnGetChannelsOfType(const zq::daz::GetChannelsOfType& request) {
  zq::daz::GetChannelsOfType_Reply reply;
  for (const zq::daz::ChannelInfo& info : CollectChannelInfos()) {
    if (info.channel_type() == request.channel_type()) reply.add_channel_names(info.channel_name());
  }
  return Reply(reply);
}

MiniDazServer::Answer MiniDazServer::OnGetChannelMappings(const zq::daz::GetChannelMappings&) {
  zq::daz::GetChannelMappings_Reply reply;
  for (const auto& mapping : mappings_) *reply.add_mappings() = mapping;
  return Reply(reply);
}

// Works mapping by mapping, not all or nothing. If the second of three names an unknown device,
// the first and third are added and the error lists just the second.
MiniDazServer::Answer MiniDazServer::OnAddChannelMappings(const zq::daz::AddChannelMappings& request) {
  zq::daz::AddChannelMappings_Error error;
  for (const auto& mapping : request.mappings()) {
    if (FindDeviceByName(mapping.device_name()) == nullptr) {
      *error.add_failed_mappings() = mapping;
      continue;
    }
    // A mapping that exists already returns false here, which is not counted as a failure.
    AddMapping(mapping.device_name(), mapping.channel_name());
  }
  if (error.failed_mappings_size() > 0) return Reply(error);
  return Reply(zq::daz::AddChannelMappings_Reply());
}
