#include "sparsedeviceapplication.h"

#include <google/protobuf/stubs/logging.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "consolewriter.h"
#include "daz.pb.h"
#include "dazevents.pb.h"
#include "dazrequests.pb.h"
#include "devicestartlock.h"
#include "fdutils_posix.h"
#include "initlogfile.h"
#include "messageaddress.h"
#include "messageutils.h"
#include "osutils.h"
#include "process.h"
#include "serverregistry.h"
#include "sparsedevice.h"
#include "stringutils.h"
#include "waitinterrupt.h"
#include "zmqmessagemanager.h"

namespace {

using namespace std::chrono_literals;

// Every live application of the process, in construction order. Never
// destroyed, so a late signal at exit still finds them.
std::mutex& ApplicationsMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::vector<SparseDeviceApplication*>& Applications() {
  static auto* applications = new std::vector<SparseDeviceApplication*>();
  return *applications;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGABRT);
  return set;
}

// The one thread of the process that takes the stop signals, shared by the
// live applications; it starts with the first of them and ends with the
// last. The signals are blocked in every thread (the applications block them
// before threads start), so they queue for this thread's signalfd and the
// stop runs where locks and logging are allowed. The thread sleeps until a
// signal comes or its end is announced on an eventfd.
class SignalThread {
 public:
  static void Acquire() {
    std::lock_guard<std::mutex> lock(Mutex());
    if (Users()++ > 0) return;
    const sigset_t set = StopSignals();
    State& state = Get();
    state.signals = UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    state.end = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state.signals.IsValid() || !state.end.IsValid()) {
      LOG_ERROR("SignalThread::Acquire: no descriptor for the stop signals: %s", strerror(errno));
      return;
    }
    state.thread = std::thread(Body, state.signals.Get(), state.end.Get());
  }
  static void Release() {
    std::thread ending;
    UniqueFd signals, end;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      if (--Users() > 0) return;
      State& state = Get();
      if (state.end.IsValid()) {
        const uint64_t one = 1;
        (void)!write(state.end.Get(), &one, sizeof(one));
      }
      ending = std::move(state.thread);
      signals = std::move(state.signals);
      end = std::move(state.end);
    }
    if (ending.joinable()) ending.join();
  }

 private:
  struct State {
    std::thread thread;
    UniqueFd signals;  // signalfd of the stop signals
    UniqueFd end;      // eventfd: readable when the thread is to end
  };

  static void Body(int signals, int end) {
    SetCurrentThreadName("Signal thread");
    while (true) {
      pollfd fds[2] = {{signals, POLLIN, 0}, {end, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      signalfd_siginfo info;
      if (read(signals, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
      SetCurrentThreadName("Exitable thread");
      ZQ_LOG_FROM(false, LOG_LEVEL_INFO, "SparseDeviceApplication::SignalHandler", "exiting from signal %d",
                  static_cast<int>(info.ssi_signo));
      SparseDeviceApplication::StopAllApplications();
    }
  }
  static std::mutex& Mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
  }
  static int& Users() {
    static int users = 0;
    return users;
  }
  static State& Get() {
    static auto* state = new State();
    return *state;
  }
};

// Blocks the stop signals for the calling thread while applications live;
// the first application keeps the mask it found, the last one puts it back.
int g_blockingApplications = 0;  // guarded by ApplicationsMutex
sigset_t g_previousMask;

const char kInputPrompt[] = "Enter Command (type help for command list): ";

// What the protocol-buffer library says goes through the logger (and so
// the console writer's bounds), never straight to standard error.
void LogProtobufMessage(google::protobuf::LogLevel level, const char* file, int line,
                        const std::string& message) {
  if (level >= google::protobuf::LOGLEVEL_FATAL) {
    // The library ends the process after this: the logger's fatal handling
    // gets the line out and lets the console take what is queued first.
    LogPrintf(false, "", file, line, "protobuf", LOG_LEVEL_FATAL, "%s", message.c_str());
    // No logger to end it: the same last chance, then the library's end.
    ConsoleWriter::Get().Flush(std::chrono::seconds(1));
    return;
  }
  const int ours = level >= google::protobuf::LOGLEVEL_ERROR     ? LOG_LEVEL_ERROR
                   : level == google::protobuf::LOGLEVEL_WARNING ? LOG_LEVEL_WARNING
                                                                 : LOG_LEVEL_VERBOSE;
  if (IsLogLevelEnabled(ours)) LogPrintf(false, "", file, line, "protobuf", ours, "%s", message.c_str());
}

}  // namespace

SparseDeviceApplication::SparseDeviceApplication() {
  // Set before any device thread decodes a message (the setting itself is
  // not thread-safe).
  static std::once_flag routed;
  std::call_once(routed, [] { google::protobuf::SetLogHandler(&LogProtobufMessage); });
  {
    std::lock_guard<std::mutex> lock(ApplicationsMutex());
    if (g_blockingApplications++ == 0) {
      const sigset_t set = StopSignals();
      pthread_sigmask(SIG_BLOCK, &set, &g_previousMask);
    }
  }
  InitLogFile();
  {
    std::lock_guard<std::mutex> lock(ApplicationsMutex());
    Applications().push_back(this);
  }
  // The signals are read from here on: a stop during a slow start-up ends
  // the start-up's waits at once and the run in order.
  SignalThread::Acquire();
}

SparseDeviceApplication::~SparseDeviceApplication() {
  RequestStop();
  {
    std::lock_guard<std::mutex> lock(ApplicationsMutex());
    auto& applications = Applications();
    auto it = std::find(applications.begin(), applications.end(), this);
    if (it != applications.end()) applications.erase(it);
  }
  if (shutdownPending_) {
    // The derived application's hosts are gone (and stopped) by now.
    deviceMules_.clear();
    Shutdown();
  }
  if (terminatorThread_.joinable()) terminatorThread_.join();
  if (inputThread_.joinable()) inputThread_.join();
  SignalThread::Release();
  std::lock_guard<std::mutex> lock(ApplicationsMutex());
  if (--g_blockingApplications == 0) pthread_sigmask(SIG_SETMASK, &g_previousMask, nullptr);
}

bool SparseDeviceApplication::ProcessParams(int, char**) { return true; }

// ---------------------------------------------------------------- run

bool SparseDeviceApplication::Run() {
  std::vector<ServerDescriptor> servers;
  if (!ServerRegistry::Get().GetServers(servers, 5000) || servers.empty()) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR,
               "Did not detect a running Vodovov Uduzod Eduzid.\nPlease (re-)start it first, e.g. with "
               "'RIGCMD -s'.");
    return false;
  }
  bool result = false;
  // Our turn to start devices at the server. A start that fails (or is
  // stopped) keeps it until its devices and the application have
  // unregistered, so the next program finds every name free.
  std::optional<DeviceStartLock> turn;
  {
    // A stop (a signal, "quit") ends the start-up's waits for the server at
    // once; unregistering below waits as usual.
    ScopedWaitInterrupt interrupt(GetStopDescriptor());
    if (!RegisterApplication()) return IsStopRequested();
    result = StartDevicesInTurn(turn);
    // A stop during start-up ends the run as a stop does later: in order,
    // and as a stopped run rather than a failed one.
    if (IsStopRequested()) {
      result = true;
    } else if (result) {
      // Every device holds its name: the next program may start.
      turn.reset();
      RunApplication();
    }
  }
  if (shutdownPending_) {
    // The start failed part-way: the hosts stop before the application
    // unregisters, so no device re-registers under a stale id.
    RequestStop();
    Shutdown();
  }
  UnregisterApplication();
  return result;
}

bool SparseDeviceApplication::StartDevicesInTurn(std::optional<DeviceStartLock>& turn) {
  // Programs of this user that start at one server at once would each take
  // some device names and be refused the others; in turn, the first takes
  // them all and the others are refused them as a second program is. A
  // holder that hangs is waited for about as long as its start can take
  // (each device's registration may wait its full time-out); then ours does
  // not start, as it would be refused the names, or take some beside it.
  const auto bound = std::chrono::milliseconds(SparseDevice::kServerRequestTimeoutMs) *
                     static_cast<int64_t>(GetManifestProcessor().GetDatas().size() + 1);
  // Keyed by the address the application registered at (asking for the
  // server's address again would read the registry, and warn, once more).
  if (serverPipe_ == nullptr) return RunDevices();
  turn.emplace(serverPipe_->GetAddress().ToString());
  switch (turn->Acquire(bound, GetStopDescriptor(), [this] { return IsStopRequested(); })) {
    case DeviceStartLock::Outcome::kStopped:
    case DeviceStartLock::Outcome::kTimedOut:
      return false;
    case DeviceStartLock::Outcome::kHeld:
    case DeviceStartLock::Outcome::kUnavailable:
      break;
  }
  return RunDevices();
}

bool SparseDeviceApplication::RunApplication() {
  LOG_VERBOSE("Starting application %s", GetApplicationData().applicationName.c_str());
  HookSignals();
  if (!OnInitialization()) {
    LOG_ERROR("Failed to initialize");
    return false;
  }
  if (!ReportInitialization()) return false;
  if (!IsStopRequested()) {
    for (SparseDeviceMuleBase* host : deviceMules_) {
      if (std::shared_ptr<SparseDevice> device = host->GetSparseDevice().lock()) device->RequestPostInit();
    }
    StartInputThread();
  }
  mainLoopRunning_ = true;
  while (!IsStopRequested()) {
    bool noneRunning = PollDeviceMules();
    if (IsStopRequested()) break;
    if (noneRunning) {
      RequestStop();
      break;
    }
    if (!OnUpdate()) LOG_WARNING("failed to handle application update");
  }
  OnUninitialization();
  Shutdown();
  return mainLoopRunning_.exchange(false);
}

void SparseDeviceApplication::Shutdown() {
  if (!shutdownPending_.exchange(false)) return;
  // The console thread wakes at the stop and ends.
  if (inputThread_.joinable()) inputThread_.join();
  StopUnlistedDeviceMules();
  for (SparseDeviceMuleBase* host : deviceMules_) {
    if (host->IsRunning()) host->StopDevice();
  }
  shutdownDone_ = true;
}

bool SparseDeviceApplication::PollDeviceMules() {
  if (IsStopRequested()) return true;
  bool anyRunning = false;
  for (SparseDeviceMuleBase* host : deviceMules_) {
    if (host->IsQuitRequested()) host->StopDevice();
    if (host->IsRunning()) anyRunning = true;
  }
  return !anyRunning;
}

float SparseDeviceApplication::GetUpdateHertz() {
  float hertz = 1.0f;
  for (SparseDeviceMuleBase* host : deviceMules_) {
    if (std::shared_ptr<SparseDevice> device = host->GetSparseDevice().lock()) {
      hertz = std::max(hertz, device->GetUpdateHertz());
    }
  }
  return hertz;
}

// ---------------------------------------------------------------- heartbeat and pacing

bool SparseDeviceApplication::OnInitialization() {
  AMessagePipeRequestReply* pipe = GetServerRequestReply();
  zq::daz::GetServerHeartbeatEventAddress_Reply reply;
  if (pipe == nullptr ||
      !MessageUtils::SendReceive(pipe, zq::daz::GetServerHeartbeatEventAddress(), &reply, 15000, nullptr)) {
    LOG_ERROR("Failed to GetServerHeartbeatEventAddress");
    return false;
  }
  MessageAddress address = MessageAddress::FromString(reply.address());
  heartbeatListener_ =
      GetPipeProvider()->GetEventListener(address, GetApplicationData().applicationLabel, true);
  if (heartbeatListener_ == nullptr) {
    LOG_ERROR("Failed to GetEventListener for serverHeartbeatEventListener @ %s",
              LoggedText(address.ToString()).c_str());
    return false;
  }
  heartbeatListener_->Subscribe(zq::daz::ServerHeartbeat::default_instance().GetTypeName());
  lastHeartbeatTime_ = lastUpdateTime_ = Clock::now();
  const char* debug = getenv("ZQ_DEBUG_DAZ");
  heartbeatWatch_ = debug == nullptr || strcmp(debug, "1") != 0;
  return true;
}

bool SparseDeviceApplication::OnUninitialization() {
  DrainHeartbeats();
  return true;
}

bool SparseDeviceApplication::DrainHeartbeats() {
  if (heartbeatListener_ == nullptr) return false;
  bool seen = false;
  while (AMessage* message = heartbeatListener_->ReceiveNext(0, nullptr)) {
    delete message;
    seen = true;
  }
  return seen;
}

bool SparseDeviceApplication::OnUpdate() {
  const float rate = GetUpdateHertz();
  if (rate < 1001.0f) {
    const auto period = std::chrono::microseconds(static_cast<int64_t>(1000000.0f / rate));
    if (period.count() > 0) {
      LOG_TRACE("Sleeping for [ %llu ]", static_cast<unsigned long long>(period.count() / 1000));
      std::this_thread::sleep_until(lastUpdateTime_ + period);
    }
  }
  const Clock::time_point now = Clock::now();
  lastUpdateDuration_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastUpdateTime_).count();
  lastUpdateTime_ = now;
  if (heartbeatListener_ == nullptr) return true;
  if (DrainHeartbeats()) OnServerHeartbeat();
  if (heartbeatWatch_ && now >= lastHeartbeatTime_ + 10s) {
    LOG_ERROR("Failed to observe heartbeat from Vodovov Uduzod Eduzid, exiting");
    RequestStop();
  }
  return true;
}

void SparseDeviceApplication::OnServerHeartbeat() {
  lastHeartbeatTime_ = Clock::now();
  LOG_VERBOSE("Saw Vodovov Uduzod Eduzid heartbeat");
}

// ---------------------------------------------------------------- stop requests and watchdog

void SparseDeviceApplication::StopAllApplications() {
  std::lock_guard<std::mutex> lock(ApplicationsMutex());
  for (SparseDeviceApplication* application : Applications()) application->RequestStop();
}

void SparseDeviceApplication::HookSignals() {
  // The signal thread runs from construction on; only the watchdog starts here.
  if (!terminatorThread_.joinable()) terminatorThread_ = std::thread([this] { Terminator(); });
}

void SparseDeviceApplication::Terminator() {
  SetCurrentThreadName("Terminator");
  while (!IsStopRequested()) std::this_thread::sleep_for(100ms);
  const Clock::time_point deadline = Clock::now() + 1s;
  while (Clock::now() < deadline) {
    if (shutdownDone_) return;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  LOG_WARNING("%s: device application did not shut down cleanly!",
              GetApplicationData().applicationLabel.c_str());
  // A short chance for the line to reach the console; none for a stuck one.
  ConsoleWriter::Get().Flush(200ms);
  _exit(1);
}

// ---------------------------------------------------------------- console

void SparseDeviceApplication::StartInputThread() {
  if (SupportsConsoleInput() && !inputThread_.joinable())
    inputThread_ = std::thread([this] { ProcessInputThread(); });
}

bool SparseDeviceApplication::ReadInputLine(std::string& line) {
  while (true) {
    size_t end = inputPending_.find('\n');
    if (end != std::string::npos) {
      line = inputPending_.substr(0, end);
      inputPending_.erase(0, end + 1);
      return true;
    }
    if (IsStopRequested()) return false;
    // Sleeps until input or a stop comes (without a stop descriptor, looks
    // at the flag every 100 ms).
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {GetStopDescriptor(), POLLIN, 0}};
    const bool withStop = fds[1].fd >= 0;
    int ready = poll(fds, withStop ? 2 : 1, withStop ? -1 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buffer[512];
    ssize_t count = read(STDIN_FILENO, buffer, sizeof(buffer));
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) {
      // The end of input: a last line without its line break still counts.
      if (inputPending_.empty()) return false;
      line = std::move(inputPending_);
      inputPending_.clear();
      return true;
    }
    inputPending_.append(buffer, static_cast<size_t>(count));
  }
}

void SparseDeviceApplication::ProcessInputThread() {
  SetCurrentThreadName("Console input");
  if (!OnInputThreadStart()) {
    LOG_ERROR("Failed to handle start of input thread");
    StopAllApplications();
  }
  std::string line;
  while (!IsStopRequested()) {
    WriteToConsole(STDOUT_FILENO, kInputPrompt);
    if (!ReadInputLine(line)) break;
    if (!ProcessInputCommand(line))
      LOG_ERROR("Failed to process input thread, invalid sparse device input command");
  }
  LOG_VERBOSE("Terminating process input thread");
}

bool SparseDeviceApplication::ProcessInputCommand(const std::string& line) {
  if (line.empty()) {
    WriteToConsole(STDOUT_FILENO, "\n");
    return true;
  }
  if (line == "help" || line == "h") {
    PrintInputCommandHelp();
    return true;
  }
  if (line == "quit" || line == "q") {
    StopAllApplications();
    return true;
  }
  return false;
}

void SparseDeviceApplication::PrintInputCommandHelp() {
  WriteToConsole(STDOUT_FILENO, std::string(80, '-') +
                                    "\n"
                                    "Sparse Device Input Commands:\n"
                                    "h | help - this screen\n"
                                    "q | quit - shuts the device down and unregisters it from the DAZ\n");
}

// ---------------------------------------------------------------- server pipes and registration

AMessageContext* SparseDeviceApplication::GetMessageContext() {
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  return manager->GetContext(manager->GetServerAddress());
}

AMessagePipeProvider* SparseDeviceApplication::GetPipeProvider() {
  AMessageContext* context = GetMessageContext();
  return context != nullptr ? context->GetPipeProvider() : nullptr;
}

AMessagePipeRequestReply* SparseDeviceApplication::GetServerRequestReply() {
  if (serverPipe_ == nullptr || serverPipe_->IsAborted()) {
    AMessageContext* context = GetMessageContext();
    serverPipe_ = context != nullptr && context->GetPipeProvider() != nullptr
                      ? context->GetPipeProvider()->GetRequestReplyClient(context->GetAddress(), "")
                      : nullptr;
    if (serverPipe_ == nullptr) LOG_ERROR("Failed to GetRequestReplyClient for DAZ connection");
  }
  return serverPipe_;
}

AMessagePipeRequestReply* SparseDeviceApplication::GetDeviceRequestReplyPipe(
    const std::string& deviceName, const std::string& requesterName) {
  LOG_VERBOSE("Attempting to retrieve pipe address for %s", LoggedText(deviceName).c_str());
  zq::daz::GetDeviceRequestReplyAddress request;
  request.set_device_name(deviceName);
  request.set_flag(false);
  request.set_requester_name(requesterName);
  zq::daz::GetDeviceRequestReplyAddress_Reply reply;
  AMessagePipeRequestReply* pipe = GetServerRequestReply();
  if (pipe == nullptr || !MessageUtils::SendReceive(pipe, request, &reply, 15000, nullptr)) {
    LOG_ERROR("Failed to get the address of %s from the DAZ", LoggedText(deviceName).c_str());
    return nullptr;
  }
  return GetDeviceRequestReplyPipeFromAddress(deviceName, reply.address(), requesterName);
}

AMessagePipeRequestReply* SparseDeviceApplication::GetDeviceRequestReplyPipeFromAddress(
    const std::string& deviceName, const std::string& address, const std::string& requesterName) {
  AMessagePipeProvider* provider = GetPipeProvider();
  AMessagePipeRequestReply* pipe =
      provider != nullptr
          ? provider->GetRequestReplyClient(MessageAddress::FromString(address), requesterName)
          : nullptr;
  if (pipe == nullptr) {
    LOG_ERROR("Failed to create device request reply pipe");
    return nullptr;
  }
  LOG_VERBOSE("Sparse Device Address for %s: %s", LoggedText(deviceName).c_str(),
              LoggedText(pipe->GetAddress().ToString()).c_str());
  return pipe;
}

bool SparseDeviceApplication::RegisterApplication() {
  AMessagePipeRequestReply* pipe = GetServerRequestReply();
  if (pipe == nullptr) return GetApplicationId() != 0;
  zq::daz::RegisterDeviceApplication request;
  request.set_application_name(GetApplicationData().applicationName);
  request.set_application_label(GetApplicationData().applicationLabel);
  request.set_process_id(static_cast<int64_t>(GetCurrentPid()));
  zq::daz::RegisterDeviceApplication_Reply reply;
  zq::daz::RegisterDeviceApplication_Error error;
  if (!MessageUtils::SendReceive(pipe, request, &reply, &error, 5000, nullptr)) return false;
  if (error.IsInitialized()) {
    // The server's text, escaped: this line reaches the user's terminal.
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Failed to register: %s", LoggedText(error.message()).c_str());
    return false;
  }
  SetApplicationId(reply.application_id());
  return GetApplicationId() != 0;
}

bool SparseDeviceApplication::ReportInitialization() {
  if (serverPipe_ == nullptr) return false;
  zq::daz::ReportDeviceApplicationInitialized request;
  request.set_application_id(GetApplicationId());
  zq::daz::ReportDeviceApplicationInitialized_Reply reply;
  zq::daz::ReportDeviceApplicationInitialized_Error error;
  if (!MessageUtils::SendReceive(serverPipe_, request, &reply, &error, 5000, nullptr)) return false;
  if (error.IsInitialized()) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Failed to report initialization: %s",
               LoggedText(error.message()).c_str());
    return false;
  }
  return true;
}

bool SparseDeviceApplication::UnregisterApplication() {
  if (GetApplicationId() == 0) return true;
  if (serverPipe_ != nullptr && !serverPipe_->IsAborted()) {
    zq::daz::UnregisterDeviceApplication request;
    request.set_application_id(GetApplicationId());
    zq::daz::UnregisterDeviceApplication_Reply reply;
    MessageUtils::SendReceive(serverPipe_, request, &reply, 1000, nullptr);
  }
  SetApplicationId(0);
  serverPipe_ = nullptr;  // the provider keeps it
  return true;
}

// ---------------------------------------------------------------- manifest, suspend, resume

bool SparseDeviceApplication::ApplyParams(SparseDeviceApplicationParams params,
                                          const std::string& defaultManifestPath) {
  if (params.helpShown) exit(0);
  const std::string path = params.manifestPath.empty() ? defaultManifestPath : params.manifestPath;
  if (!ProcessManifest(path)) return false;
  ManifestProcessor::ApplicationData& data = GetApplicationData();
  if (!params.applicationName.empty()) data.applicationName = params.applicationName;
  if (!params.applicationLabel.empty()) data.applicationLabel = params.applicationLabel;
  data.noAutoMapping = params.noAutoMapping;
  if (!params.deviceName.empty()) GetManifestData().deviceName = params.deviceName;
  return true;
}

bool SparseDeviceApplication::ProcessManifest(const std::string& path) {
  GetManifestProcessor().ClearDatas();
  return GetManifestProcessor().ProcessManifest(path);
}

bool SparseDeviceApplication::SuspendDevices() {
  bool result = true;
  for (SparseDeviceMuleBase* host : deviceMules_) {
    if (std::shared_ptr<SparseDevice> device = host->GetSparseDevice().lock())
      result = device->Suspend() && result;
  }
  return result;
}

bool SparseDeviceApplication::ResumeDevices() {
  bool result = true;
  for (SparseDeviceMuleBase* host : deviceMules_) {
    if (std::shared_ptr<SparseDevice> device = host->GetSparseDevice().lock())
      result = device->Resume() && result;
  }
  return result;
}

void SparseDeviceApplication::HandleSuspend() {
  if (!SuspendDevices()) LOG_ERROR("Failed to handle application suspend");
}

void SparseDeviceApplication::HandleResume() {
  if (!ResumeDevices()) LOG_ERROR("Failed to handle application resume");
}
