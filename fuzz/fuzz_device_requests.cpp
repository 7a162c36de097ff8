// Requests to the devices: an arbitrary type name and payload sent through
// an in-process client pipe to each device of the program (peripheral, head
// pose, hand tracking, input controller, eye tracking), which routes it by
// type name to its common or its own command handler on its next tick.
// The devices run against a private stand-in server (minidaz, started once)
// and are ticked on the fuzzer's thread, as their host thread does. The
// input is one byte choosing the device, one choosing the request type
// among those the device routes (255: the type name is the text up to the
// first newline), then the payload.
//
// Inputs run at hundreds a second: the devices stay up across inputs, each
// ticks without pacing (a request may slow it down; the next tick undoes
// that), and each input ends as soon as its answer is there. A request that
// stops a device costs a new one; the input controller device waits half a
// second in its start-up, so those requests picked for it go to another
// device, whose common handler is the same.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "asparsedevice.h"
#include "eyetrackingsparsedevice.h"
#include "fuzzsupport.h"
#include "handtrackingsparsedevice.h"
#include "headposesparsedevice.h"
#include "inputcommandhandler.h"
#include "inputsparsedevice.h"
#include "joyrelay.h"
#include "manifestprocessor.h"
#include "mockhandtrackingcommandhandler.h"
#include "netutils.h"
#include "osutils.h"
#include "peripheralcommandhandler.h"
#include "process.h"
#include "serverregistry.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"

namespace {

// Ticks on demand: no pacing worth waiting for.
constexpr float kTickHertz = 100000;

// The requests after which a device stops (and is made anew).
const std::set<std::string> kStopRequests = {"zq.sd.QuitDevice", "zq.sd.QuitApplication",
                                             "zq.sd.NotifyServerStopping"};

struct Hosted {
  ManifestProcessor::ManifestData entry;
  std::shared_ptr<SparseDevice> device;
  AMessagePipeRequestReply* client = nullptr;
  AMessagePipeProvider* provider = nullptr;  // the one that lent the client
  std::vector<std::string> types;            // the request types the device routes, sorted
  bool slowStart = false;                    // its start-up waits: stop requests go elsewhere
};

std::optional<Process> server;
std::vector<Hosted> devices;
ManifestProcessor manifest;

// At exit the devices stop and unregister while the server still answers
// (they would wait out a time-out each otherwise), then the server goes.
void StopServer() {
  for (Hosted& hosted : devices) {
    hosted.client = nullptr;
    if (hosted.device) hosted.device->Stop();
  }
  devices.clear();
  if (server && server->IsRunning()) server->Kill();
}

std::shared_ptr<SparseDevice> MakeDevice(const std::string& type) {
  switch (ParseSparseDeviceType(type)) {
    case SparseDeviceType::EyeTracking:
      return std::make_shared<EyeTrackingSparseDevice>();
    case SparseDeviceType::HandTracking:
      return std::make_shared<HandTrackingSparseDevice>(std::make_unique<MockHandTrackingCommandHandler>());
    case SparseDeviceType::Headpose:
      return std::make_shared<HeadposeSparseDevice>();
    case SparseDeviceType::Peripheral:
      return std::make_shared<Joyrelay>(std::make_unique<PeripheralCommandHandler>());
    case SparseDeviceType::Input:
      return std::make_shared<InputSparseDevice>(std::make_unique<InputCommandHandler>());
    default:
      return nullptr;
  }
}

// Builds the device, starts it against the server and connects a client to
// its request pipe (again after a request made it quit).
bool StartDevice(Hosted& hosted) {
  // The old client goes with its device (a new one listens on a new port):
  // kept, they would pile up to the socket limit over a run.
  if (hosted.client != nullptr) hosted.provider->DisposePipe(hosted.client);
  hosted.client = nullptr;
  hosted.device.reset();
  std::shared_ptr<SparseDevice> device = MakeDevice(hosted.entry.deviceType);
  if (!device || !device->Init(hosted.entry, nullptr) || !device->FinishInit() || !device->Start()) {
    fprintf(stderr, "device %s did not start\n", hosted.entry.deviceName.c_str());
    return false;
  }
  AMessagePipeRequestReply* pipe = device->GetRequestReplyPipe();
  hosted.provider = device->GetMessageContext()->GetPipeProvider();
  hosted.client = hosted.provider->GetRequestReplyClient(pipe->GetAddress(), "fuzz");
  if (hosted.client == nullptr) return false;
  hosted.types.clear();
  for (const auto& [type, key] : device->GetCommandTypeKeys()) hosted.types.push_back(type);
  std::sort(hosted.types.begin(), hosted.types.end());
  hosted.device = device;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  // A home of its own: the server registry lives there.
  const std::string home = fuzz::ScratchDirectory::Get().Path() + "home";
  mkdir(home.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  unsetenv("ZQ_DAZ_NAME");
  setenv("ZQ_DAZ_DATA", ZQ_SOURCE_DATA_DIR, 1);

  int32_t port = 0;
  if (!GetEphemeralPort(port)) abort();
  server.emplace(ProcessFactory({MINIDAZ_PATH, "serve", "--name", "fuzzdaz", "--port", std::to_string(port)})
                     .CaptureOutput()
                     .Spawn());
  // StopServer runs at a normal exit only; the guard covers every other end.
  fuzz::ScratchDirectory::Get().StopAtEnd(server->GetPid());
  atexit(StopServer);
  const std::string address = "SOCKET:localhost:" + std::to_string(port);
  setenv("ZQ_DAZ_ADDRESS", address.c_str(), 1);
  bool listed = false;
  for (int i = 0; i < 1000 && !listed && server->IsRunning(); ++i) {
    ServerDescriptor found;
    listed = ServerRegistry::Get().FindServerByName("fuzzdaz", found, 1000);
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!listed) {
    fprintf(stderr, "minidaz did not come up\n");
    abort();
  }

  if (!manifest.ProcessManifest(std::string(ZQ_SOURCE_DATA_DIR) + "JoyrelayManifest.json")) abort();
  for (ManifestProcessor::ManifestData entry : manifest.GetDatas()) {
    entry.updateHertz = kTickHertz;
    Hosted hosted;
    hosted.entry = entry;
    hosted.slowStart = ParseSparseDeviceType(entry.deviceType) == SparseDeviceType::Input;
    devices.push_back(hosted);
    if (!StartDevice(devices.back())) abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || devices.empty()) return 0;
  Hosted* chosen = &devices[data[0] % devices.size()];
  if (!chosen->device && !StartDevice(*chosen)) return 0;
  std::string type;
  std::string payload = fuzz::Text(data + 2, size - 2);
  if (data[1] != 255 && !chosen->types.empty()) {
    type = chosen->types[data[1] % chosen->types.size()];
  } else {
    const size_t newline = payload.find('\n');
    type = payload.substr(0, newline);
    payload = newline == std::string::npos ? std::string() : payload.substr(newline + 1);
  }
  if (chosen->slowStart && kStopRequests.count(type) != 0) {
    for (Hosted& other : devices) {
      if (other.slowStart) continue;
      chosen = &other;
      break;
    }
    if (!chosen->device && !StartDevice(*chosen)) return 0;
  }
  Hosted& hosted = *chosen;

  ZMQMessage request;
  request.SetTypeName(type);
  request.Payload().rebuild(payload.data(), payload.size());
  bool timedOut = false;
  if (!hosted.client->SendNext(&request, 1000, &timedOut)) return 0;
  // The device answers on the tick that finds the request, once it has
  // arrived (a client socket reopened after a time-out connects first); a
  // handler may answer later or not at all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  do {
    hosted.device->SetUpdateHertz(kTickHertz);
    hosted.device->Update();
    std::unique_ptr<AMessage> answer(hosted.client->ReceiveNext(1, &timedOut));
    if (answer) break;
  } while (std::chrono::steady_clock::now() < deadline);
  // A request may have told the device to quit: start a new one.
  if (hosted.device->IsQuitRequested()) {
    hosted.device->Stop();
    StartDevice(hosted);
  }
  return 0;
}
