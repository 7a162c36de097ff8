// Device hosts: a device built, ticked and released on a thread of its own,
// reached from other threads only through copies of its pointer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hosttestsupport.h"
#include "sparsedeviceapplication.h"
#include "sparsedevicemule.h"
#include "sparsedevicerequests.pb.h"
#include "waitfor.h"

namespace {

using namespace std::chrono_literals;

// A device whose initialisation fails before it talks to anyone.
class UninitialisableDevice : public SparseDevice {
 public:
  UninitialisableDevice() : SparseDevice(SparseDeviceType::Generic) {}
  bool Init(const ManifestProcessor::ManifestData&, SparseDeviceApplicationServices*) override {
    return false;
  }
};

// Answers one request on the client pipe: the reply's or error's type name.
template <typename Request>
std::string Ask(AMessagePipeRequestReply* client, const Request& request) {
  if (!MessageUtils::Send(client, request, 5000, nullptr)) return "not sent";
  std::unique_ptr<AMessage> answer(client->ReceiveNext(5000, nullptr));
  return answer ? answer->GetTypeName() : "no answer";
}

TEST(SparseDeviceMule, DeviceThatFailsToBuild) {
  LogCapture log(LOG_LEVEL_VERBOSE);
  SparseDeviceMule<UninitialisableDevice> host;
  host.StopDevice();  // never started: nothing happens
  EXPECT_FALSE(log.Contains("Joining thread..."));

  EXPECT_FALSE(host.StartDevice(DeviceEntry("Broken", {}), nullptr));
  EXPECT_FALSE(host.IsRunning());
  EXPECT_FALSE(host.IsQuitRequested());
  EXPECT_EQ(host.GetDeviceInfo(), nullptr);
  EXPECT_TRUE(host.GetSparseDevice().expired());
  EXPECT_TRUE(log.Contains("Failed to initialize sparse device"));
  EXPECT_TRUE(log.Contains("Unable the build the sparse device."));
  // The ended thread is joined by the next stop.
  host.StopDevice();
  EXPECT_TRUE(log.Contains("Joining thread..."));
  EXPECT_TRUE(log.Contains("Joined!"));
}

class SparseDeviceMuleTest : public AgainstServerTest {};

TEST_F(SparseDeviceMuleTest, BuildsTicksStopsAndRestarts) {
  StartServer();
  SparseDeviceMule<PlainDevice> host;
  ASSERT_TRUE(host.StartDevice(DeviceEntry("Hosted", {"hosted.count"}), nullptr));
  EXPECT_TRUE(host.IsRunning());
  std::shared_ptr<SparseDeviceInfo> info = host.GetDeviceInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "Hosted");
  std::weak_ptr<SparseDevice> first = host.GetSparseDevice();
  ASSERT_FALSE(first.expired());
  EXPECT_EQ(first.lock()->GetRegistrationState(), SparseDevice::RegistrationState::Initialized);

  // Starting a running host stops the old device first.
  info.reset();
  ASSERT_TRUE(host.StartDevice(DeviceEntry("Hosted", {"hosted.count"}), nullptr));
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(host.IsRunning());

  host.StopDevice();
  EXPECT_FALSE(host.IsRunning());
  EXPECT_TRUE(host.GetSparseDevice().expired());
}

// A device asked to quit ticks no more; the application's supervision stops
// its host and, with no host left, the application.
TEST_F(SparseDeviceMuleTest, QuitDeviceIsStoppedBySupervision) {
  StartServer();
  SparseDeviceMule<PlainDevice> host;
  ASSERT_TRUE(host.StartDevice(DeviceEntry("Quitter", {}), nullptr));
  AMessagePipeRequestReply* client = DeviceClient("Quitter", "quit-test");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Ask(client, zq::sd::QuitDevice()), "zq.sd.QuitDevice.Reply");
  ASSERT_TRUE(WaitFor([&] { return host.IsQuitRequested(); }));
  EXPECT_TRUE(host.IsRunning());
  host.StopDevice();
  EXPECT_FALSE(host.IsRunning());
}

// Requests arrive while the device ticks fast; other threads read the
// host's accessors and log errors (which a SetLogParameters collects)
// meanwhile. Run under ThreadSanitizer.
TEST_F(SparseDeviceMuleTest, TickingDeviceTakesRequestsWhileOthersLook) {
  StartServer();
  SparseDeviceMule<PlainDevice> host;
  ASSERT_TRUE(host.StartDevice(DeviceEntry("Busy", {"busy.count"}, 500), nullptr));

  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (std::shared_ptr<SparseDevice> device = host.GetSparseDevice().lock()) {
        EXPECT_GE(device->GetUpdateHertz(), 1.0f);
        device->RequestPostInit();
      }
      host.IsRunning();
      host.IsQuitRequested();
      std::shared_ptr<SparseDeviceInfo> info = host.GetDeviceInfo();
      if (info != nullptr) {
        EXPECT_EQ(info->name, "Busy");
      }
      LOG_ERROR("watcher: a record for a collecting filter");
      std::this_thread::sleep_for(1ms);
    }
  });

  AMessagePipeRequestReply* client = DeviceClient("Busy", "busy-test");
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 20; ++i) {
    zq::sd::SetDeviceConfiguration set;
    zq::cfg::ConfigurationSetting* setting = set.add_settings();
    setting->set_name("gain");
    setting->mutable_value()->set_float_value(static_cast<float>(i));
    EXPECT_EQ(Ask(client, set), "zq.sd.SetDeviceConfiguration.Reply");
    zq::sd::SetDeviceMaximumUpdateRate rate;
    rate.set_update_hertz(static_cast<float>(200 + i));
    EXPECT_EQ(Ask(client, rate), "zq.sd.SetDeviceMaximumUpdateRate.Reply");
    EXPECT_EQ(Ask(client, zq::sd::RequestStats()), "zq.sd.RequestStats.Reply");
    zq::sd::StartRecording recording;
    recording.set_session_name("s");
    recording.set_archive_path("a");
    EXPECT_EQ(Ask(client, recording), "zq.sd.StartRecording.Reply");
    zq::sd::SetLogParameters logging;
    logging.add_arguments("-V4");
    EXPECT_EQ(Ask(client, logging), "zq.sd.SetLogParameters.Reply");
  }
  EXPECT_EQ(Ask(client, zq::sd::QuitApplication()), "zq.sd.QuitApplication.Reply");
  EXPECT_TRUE(WaitFor([&] { return host.IsQuitRequested(); }));
  host.StopDevice();
  done = true;
  watcher.join();
}

}  // namespace

namespace {

// Counts its post-initialisation runs.
class PostInitCountingDevice : public SparseDevice {
 public:
  PostInitCountingDevice() : SparseDevice(SparseDeviceType::Generic) {}
  static std::atomic<int> postInits;

 protected:
  bool OnPostInit() override {
    ++postInits;
    return true;
  }
};
std::atomic<int> PostInitCountingDevice::postInits{0};

class HostingApplication : public SparseDeviceApplication {
 public:
  ~HostingApplication() override {
    RequestStop();
    Shutdown();
  }
  bool RunDevices() override {
    return StartDeviceMule(&host, DeviceEntry("AppDevice", {}), this) && devicesStart;
  }
  SparseDeviceMule<PostInitCountingDevice> host;
  bool devicesStart = true;
};

// The request types of the log that are among the given ones, in order.
std::vector<std::string> LoggedAmong(const std::string& path, const std::vector<std::string>& types) {
  std::ifstream requests(path);
  std::string line;
  std::vector<std::string> found;
  while (std::getline(requests, line)) {
    for (const std::string& type : types) {
      if (line.find(" " + type + " ") != std::string::npos) found.push_back(type);
    }
  }
  return found;
}

// The application's supervision: its device asks to quit, the next pass
// stops and joins its host, and with no host left the loop ends and the
// application unregisters after its device.
TEST_F(SparseDeviceMuleTest, ApplicationEndsWhenItsLastDeviceQuits) {
  StartServer();
  HostingApplication application;
  application.GetApplicationData().applicationName = "Hosting";
  std::thread quitter([&] {
    ASSERT_TRUE(WaitFor([&] { return PostInitCountingDevice::postInits.load() == 1; }));
    AMessagePipeRequestReply* client = DeviceClient("AppDevice", "app-quit");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Ask(client, zq::sd::QuitDevice()), "zq.sd.QuitDevice.Reply");
  });
  EXPECT_TRUE(application.Run());
  quitter.join();
  EXPECT_FALSE(application.host.IsRunning());
  EXPECT_EQ(PostInitCountingDevice::postInits.load(), 1);
  EXPECT_TRUE(log.Contains("Joined!"));

  EXPECT_EQ(
      LoggedAmong(dir / "requests.log",
                  {"zq.daz.UnregisterSparseDevice", "zq.daz.UnregisterDeviceApplication"}),
      (std::vector<std::string>{"zq.daz.UnregisterSparseDevice", "zq.daz.UnregisterDeviceApplication"}));
  // The device carried the application's id.
  std::ifstream requests(dir / "requests.log");
  std::string line;
  while (std::getline(requests, line)) {
    if (line.find(" zq.daz.RegisterSparseDevice ") != std::string::npos) {
      EXPECT_EQ(line.find("\"device_application_id\":0"), std::string::npos) << line;
    }
  }
}

// A start that fails after a device started: the device is stopped (and
// unregisters) before the application unregisters.
TEST_F(SparseDeviceMuleTest, FailedStartStopsStartedDevicesBeforeUnregistering) {
  StartServer();
  HostingApplication application;
  application.devicesStart = false;
  EXPECT_FALSE(application.Run());
  EXPECT_FALSE(application.host.IsRunning());
  EXPECT_EQ(
      LoggedAmong(dir / "requests.log",
                  {"zq.daz.UnregisterSparseDevice", "zq.daz.UnregisterDeviceApplication"}),
      (std::vector<std::string>{"zq.daz.UnregisterSparseDevice", "zq.daz.UnregisterDeviceApplication"}));
}

// While the application stops, its devices refuse requests with the
// application's label until their hosts are stopped.
TEST_F(SparseDeviceMuleTest, RequestsWhileTheApplicationStopsAreRefused) {
  StartServer();
  HostingApplication application;
  application.GetApplicationData().applicationLabel = "Stopping app";
  ASSERT_TRUE(application.RunDevices());
  // The application's own way to a device's pipe.
  AMessagePipeRequestReply* client = application.GetDeviceRequestReplyPipe("AppDevice", "refused");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Ask(client, zq::sd::RefreshDevice()), "zq.sd.RefreshDevice.Reply");
  EXPECT_EQ(application.GetDeviceRequestReplyPipe("Missing", "refused"), nullptr);
  EXPECT_TRUE(log.Contains("Failed to get the address of Missing from the DAZ"));
  std::ifstream requests(dir / "requests.log");
  std::string line;
  int named = 0;
  while (std::getline(requests, line))
    named += line.find("\"requester_name\":\"refused\"") != std::string::npos;
  EXPECT_EQ(named, 2);
  application.RequestStop();
  ASSERT_TRUE(MessageUtils::Send(client, zq::sd::RefreshDevice(), 5000, nullptr));
  zq::daz::Error error;
  ASSERT_TRUE(MessageUtils::Receive(client, &error, 5000, nullptr));
  EXPECT_EQ(error.message(),
            "unhandled request: sparse device application 'Stopping app' is shutting down, command type: "
            "zq.sd.RefreshDevice");
  application.Shutdown();
  EXPECT_FALSE(application.host.IsRunning());
}

// The console thread reads its own standard input; an application that is
// destroyed while the thread waits for the rest of a line takes the thread
// with it.
class ConsoleApplication : public SparseDeviceApplication {
 public:
  ~ConsoleApplication() override {
    RequestStop();
    Shutdown();
  }
  bool RunDevices() override { return true; }
  bool ProcessInputCommand(const std::string& line) override {
    ++lines;
    return SparseDeviceApplication::ProcessInputCommand(line);
  }
  std::atomic<int> lines{0};
};

TEST_F(SparseDeviceMuleTest, ConsoleThreadEndsWithItsApplication) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int savedInput = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  {
    ConsoleApplication application;
    application.StartInputThread();
    ASSERT_EQ(write(fds[1], "help\nqu", 8), 8);
    ASSERT_TRUE(WaitFor([&] { return application.lines.load() == 1; }));
    EXPECT_FALSE(application.IsStopRequested());
  }
  EXPECT_TRUE(log.Contains("Terminating process input thread"));
  dup2(savedInput, STDIN_FILENO);
  close(savedInput);
  close(fds[0]);
  close(fds[1]);
}

TEST(UpdateDevicesAndDetectEvents, EmptyListAnswersAtOnce) {
  LogCapture log(LOG_LEVEL_WARNING);
  EXPECT_TRUE(UpdateDevicesAndDetectEvents({}, 15000));
  EXPECT_TRUE(log.Contains("No devices in list"));
}

// Ticks until a registration event was seen and nothing followed for the
// settle time. The event is published until a tick saw it: a new listener
// may miss what went out before its subscription arrived.
TEST_F(SparseDeviceMuleTest, UpdateDevicesAndDetectEventsSettlesAfterTheRegistration) {
  StartServer();
  PlainDevice device;
  ASSERT_TRUE(device.Init(DeviceEntry("Detected", {}), nullptr));
  ASSERT_TRUE(device.FinishInit());
  std::atomic<bool> seen{false};
  std::thread publisher([&] {
    while (!seen) {
      MiniDazProcess::RunClient({"publish", "DeviceRegisteredEvent",
                                 R"({"device_name": "Other", "device_type": "Generic", "device_id": 99})"});
      WaitFor([&] { return seen.load(); }, 300ms);
    }
  });
  auto watch = std::thread([&] {
    seen = WaitFor([&] { return log.Contains("Saw event zq.daz.DeviceRegisteredEvent"); }, 10000ms) || true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(UpdateDevicesAndDetectEvents({&device}, 10000, 300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  watch.join();
  publisher.join();
  EXPECT_TRUE(log.Contains("Saw event zq.daz.DeviceRegisteredEvent"));
}

}  // namespace
