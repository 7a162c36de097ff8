// Game controllers of the application, with a scripted controller library
// and the real devices against minidaz: a device per pad, named from the
// template and labelled with the pad's name, polling of axes and buttons,
// hot-plug, the limits of the list, scanning, and running without input.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "joyrelayapptest.h"
#include "logcapture.h"
#include "minidazprocess.h"
#include "requestlog.h"
#include "tempdir.h"
#include "transformdispatcher.h"
#include "waitfor.h"
#include "zmqmessagemanager.h"

namespace {

using GameControllerTest = JoyrelayAppTest;

// Positions in minidaz's request log of requests of a type ("zq.daz." left
// out), and with "device_name" equal to `device` when it is not empty.
std::vector<size_t> LoggedAt(const std::string& path, const std::string& type,
                             const std::string& device = "") {
  std::vector<size_t> positions;
  const std::vector<LoggedRequest> requests = ReadRequestLog(path);
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].type != "zq.daz." + type) continue;
    if (!device.empty() && requests[i].content.get("device_name", "").asString() != device) continue;
    positions.push_back(i);
  }
  return positions;
}

TEST_F(GameControllerTest, AConnectedPadGetsADeviceNamedFromTheTemplateAndLabelledWithItsName) {
  LogCapture log(LOG_LEVEL_INFO);
  pads->PlugSilently(2, TestPad());  // found by the start-up scan
  ASSERT_TRUE(Start());
  EXPECT_EQ(pads->InitCalls(), 1);
  EXPECT_TRUE(pads->CallbackInstalled());
  EXPECT_TRUE(log.Contains("Peripheral ID 2 present, creating Joyrelay...")) << log.Dump();
  EXPECT_TRUE(log.Contains("Joyrelay created for peripheral ID 2"));

  pads->Plug(5, TestPad(""));  // any slot, and without a name
  Pass();
  ASSERT_EQ(PadNames(), (std::vector<std::string>{"PeripheralGamepad0", "PeripheralGamepad1"}));
  std::shared_ptr<Joyrelay> named = Pad(2);
  std::shared_ptr<Joyrelay> unnamed = Pad(5);
  EXPECT_EQ(named->GetDeviceLabel(), "Test Pad");
  EXPECT_EQ(unnamed->GetDeviceLabel(), "Unknown");
  EXPECT_TRUE(log.Contains(
      "Default controller configuration not found for Unknown, not setting up default mappings"));
  EXPECT_TRUE(log.Contains(
      "Found matching controller configuration manifest ControllerConfigurations/Linux/TestPad.json "
      "for device Test Pad"));
  EXPECT_EQ(named->GetSettingFloat("AxisCount", -1), 3.0f);
  EXPECT_EQ(named->GetSettingFloat("ButtonCount", -1), 4.0f);

  // A second announcement of a listed pad changes nothing.
  pads->Plug(2, TestPad());
  Pass();
  EXPECT_EQ(app->GetJoystickDevices().size(), 2u);
  EXPECT_TRUE(log.Contains("Joyrelay for peripheral ID 2 already exists"));

  // A disconnection stops and unlists the device; it unregisters.
  std::weak_ptr<Joyrelay> gone = named;
  named.reset();
  pads->Unplug(2);
  Pass();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(PadNames(), (std::vector<std::string>{"PeripheralGamepad1"}));
  EXPECT_TRUE(log.Contains("Peripheral ID 2 disconnected; Joyrelay destroyed"));
  pads->Unplug(9);
  Pass();
  EXPECT_TRUE(log.Contains("Peripheral ID 9 disconnected but was not present in peripherals"));

  unnamed.reset();
  app.reset();
  EXPECT_EQ(terminations->load(), 1);
}

TEST_F(GameControllerTest, AnAxisAwayFromRestRunsOnEveryPassAndOnceMoreAtRest) {
  pads->PlugSilently(0, TestPad());
  ASSERT_TRUE(Start());
  std::shared_ptr<Joyrelay> pad = Pad(0);
  ASSERT_TRUE(pad);
  ASSERT_TRUE(WaitForTicks(pad));  // the configuration is mapped
  std::shared_ptr<TransformDispatcher> head = Head();
  ASSERT_TRUE(head);
  // The rest values are what the axes read at creation.
  EXPECT_EQ(pad->GetAxisDefaultTilt(2), -1.0f);

  Pass();
  const float start = head->GetPosition().x;
  pads->SetAxis(0, 0, 0.9f);
  float last = start;
  for (int pass = 0; pass < 3; ++pass) {
    Pass();
    const float now = head->GetPosition().x;
    EXPECT_GT(now, last) << "pass " << pass;
    last = now;
    EXPECT_TRUE(pad->GetAxisTilted(0));
  }
  pads->SetAxis(0, 0, 0.0f);
  Pass();
  EXPECT_FALSE(pad->GetAxisTilted(0));
  const float atRest = head->GetPosition().x;
  Pass(2);
  EXPECT_EQ(head->GetPosition().x, atRest);
  // The other axes never left their rest values.
  EXPECT_FALSE(pad->GetAxisTilted(2));
}

TEST_F(GameControllerTest, AHeldButtonRepeatsOnTheDeviceTickUntilReleased) {
  pads->PlugSilently(0, TestPad());
  ASSERT_TRUE(Start());
  std::shared_ptr<Joyrelay> pad = Pad(0);
  ASSERT_TRUE(pad);
  ASSERT_TRUE(WaitForTicks(pad));
  std::shared_ptr<TransformDispatcher> head = Head();
  ASSERT_TRUE(head);
  auto yaw = [&] { return std::fabs(head->GetEulerAngles().y); };

  pads->SetButton(0, 0, true);
  Pass();  // one press from the poll
  const float afterPress = yaw();
  EXPECT_GT(afterPress, 0.0f);
  // Only repeats turn the head further.
  ASSERT_TRUE(WaitFor([&] { return yaw() > afterPress * 4 + 0.5f; })) << yaw();

  pads->SetButton(0, 0, false);
  Pass();
  ASSERT_TRUE(WaitForTicks(pad));
  const float released = yaw();
  ASSERT_TRUE(WaitForTicks(pad));
  EXPECT_EQ(yaw(), released);
}

TEST_F(GameControllerTest, ButtonStatesAreComparedUpToTheSmallerCount) {
  pads->PlugSilently(0, TestPad());
  ASSERT_TRUE(Start());
  // Fewer buttons than at creation, then more: nothing is read or written
  // past either list.
  pads->TruncateButtons(0, 1);
  Pass();
  pads->SetButton(0, 40, true);
  Pass();
  EXPECT_EQ(app->GetJoystickDevices().size(), 1u);
}

TEST_F(GameControllerTest, NamesTakeTheLowestFreeNumberAndAFifthPadIsRefused) {
  LogCapture log(LOG_LEVEL_INFO);
  ASSERT_TRUE(Start());
  for (int id : {0, 1, 2}) pads->Plug(id, TestPad());
  Pass();
  ASSERT_EQ(PadNames(),
            (std::vector<std::string>{"PeripheralGamepad0", "PeripheralGamepad1", "PeripheralGamepad2"}));
  pads->Unplug(1);
  pads->Plug(3, TestPad());
  Pass();
  // No name of a listed device comes twice.
  EXPECT_EQ(PadNames(),
            (std::vector<std::string>{"PeripheralGamepad0", "PeripheralGamepad2", "PeripheralGamepad1"}));

  pads->Plug(4, TestPad());
  pads->Plug(5, TestPad());
  Pass();
  EXPECT_EQ(PadNames(), (std::vector<std::string>{"PeripheralGamepad0", "PeripheralGamepad2",
                                                  "PeripheralGamepad1", "PeripheralGamepad3"}));
  EXPECT_TRUE(log.Contains("Peripheral ID 5 ignored: at most 4 game controllers are supported"))
      << log.Dump();
  EXPECT_EQ(Pad(5), nullptr);
}

TEST_F(GameControllerTest, ScanInputRecordsInputsInsteadOfActingOnThem) {
  LogCapture log(LOG_LEVEL_INFO);
  pads->PlugSilently(0, TestPad());
  ASSERT_TRUE(Start());
  std::shared_ptr<Joyrelay> pad = Pad(0);
  ASSERT_TRUE(WaitForTicks(pad));
  std::shared_ptr<TransformDispatcher> head = Head();
  Pass();
  const float before = head->GetPosition().x;

  // The rest of the line does not matter.
  EXPECT_TRUE(app->ProcessInputCommand("scan-input please"));
  EXPECT_TRUE(log.Contains("Scanning input on all peripherals for 10 seconds"));
  EXPECT_TRUE(pad->IsScanning());
  pads->SetAxis(0, 0, 0.7f);  // not far enough
  Pass();
  EXPECT_EQ(pad->GetLastScannedInput(), "");
  pads->SetAxis(0, 0, 0.0f);
  Pass();
  pads->SetAxis(0, 2, -0.9f);  // a trigger resting at -1 counts at once
  Pass(3);
  EXPECT_EQ(pad->GetLastScannedInput(), "Axis-2");
  pads->SetAxis(0, 2, -1.0f);
  Pass(2);
  pads->SetButton(0, 3, true);
  Pass();
  pads->SetButton(0, 3, false);
  Pass();
  EXPECT_EQ(pad->GetLastScannedInput(), "Button-3");
  EXPECT_EQ(head->GetPosition().x, before);

  int axisLines = 0;
  int buttonLines = 0;
  for (const std::string& message : log.Messages()) {
    axisLines += message == "Last scanned input: Axis-2" ? 1 : 0;
    buttonLines += message == "Last scanned input: Button-3" ? 1 : 0;
  }
  EXPECT_EQ(axisLines, 1) << log.Dump();  // once, not on every pass
  EXPECT_EQ(buttonLines, 2);              // press and release
}

TEST_F(GameControllerTest, WithoutInputTheLibraryIsNeverTouched) {
  pads->PlugSilently(0, TestPad());
  ASSERT_TRUE(Start({"-x"}));
  Pass(2);
  EXPECT_EQ(pads->InitCalls(), 0);
  EXPECT_EQ(pads->PollCalls(), 0);
  EXPECT_FALSE(pads->CallbackInstalled());
  EXPECT_TRUE(app->GetJoystickDevices().empty());
  app.reset();
  EXPECT_EQ(terminations->load(), 0);
}

TEST_F(GameControllerTest, ALibraryThatDoesNotStartEndsStartUp) {
  LogCapture log(LOG_LEVEL_INFO);
  pads->initResult = false;
  app = std::make_unique<JoyrelayApplication>(std::move(backend));
  char name[] = "joyrelay";
  char* argv[] = {name, nullptr};
  EXPECT_FALSE(app->ProcessParams(1, argv));
  EXPECT_TRUE(log.Contains("Failed to initialize GLFW"));
  EXPECT_TRUE(log.Contains("Use -x (--no-input) to run without game controllers")) << log.Dump();
}

}  // namespace

namespace {

// Pads common on Linux, as the joystick layer reports them: their name, and
// their axes in its order (triggers rest at -1). The shipped manifest finds
// their bindings by that name; the left stick moves the head and the right
// stick turns it.
TEST_F(GameControllerTest, CommonPadsGetTheShippedBindingsByTheNameTheyReport) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<float> axes;  // at rest
    size_t buttons;
    size_t rightStickX;
  };
  const std::vector<float> xpadAxes = {0, 0, -1, 0, 0, -1};  // LX LY LT RX RY RT
  const std::vector<float> twoSticks = {0, 0, 0, 0};         // LX LY RX RY
  const Case cases[] = {
      {"Microsoft X-Box 360 pad", "StandardGamepad.json", xpadAxes, 15, 3},
      {"Microsoft X-Box One pad", "StandardGamepad.json", xpadAxes, 15, 3},
      {"Microsoft X-Box One S pad", "StandardGamepad.json", xpadAxes, 15, 3},
      {"Microsoft Xbox Series S|X Controller", "StandardGamepad.json", xpadAxes, 15, 3},
      {"Sony Interactive Entertainment Wireless Controller", "PlayStationPad.json", xpadAxes, 17, 3},
      {"Wireless Controller", "PlayStationPad.json", xpadAxes, 17, 3},
      {"Sony Interactive Entertainment DualSense Wireless Controller", "PlayStationPad.json", xpadAxes, 17,
       3},
      {"DualSense Wireless Controller", "PlayStationPad.json", xpadAxes, 17, 3},
      {"Nintendo Switch Pro Controller", "SwitchProPad.json", twoSticks, 18, 2},
      {"USB Gamepad", "TwoStickGamepad.json", twoSticks, 12, 2},
  };
  LogCapture log(LOG_LEVEL_INFO);
  ASSERT_TRUE(Start());
  std::shared_ptr<TransformDispatcher> head = Head();
  ASSERT_TRUE(head);
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJoystickBackend::Pad plugged;
    plugged.name = c.name;
    plugged.axes = c.axes;
    plugged.buttons.assign(c.buttons, 0);
    pads->Plug(id, plugged);
    Pass();
    std::shared_ptr<Joyrelay> pad = Pad(id);
    ASSERT_TRUE(pad);
    EXPECT_TRUE(log.Contains(std::string("Found matching controller configuration manifest "
                                         "ControllerConfigurations/Linux/") +
                             c.file + " for device " + c.name))
        << log.Dump();
    ASSERT_TRUE(WaitForTicks(pad));

    // (Along the head's own x, which earlier turns have moved.)
    const glm::vec3 position = head->GetPosition();
    pads->SetAxis(id, 0, 0.9f);
    Pass(2);
    pads->SetAxis(id, 0, 0.0f);
    Pass();
    EXPECT_GT(glm::distance(head->GetPosition(), position), 0.001f) << "the left stick moves the head";

    const glm::quat before = head->GetOrientation();
    pads->SetAxis(id, c.rightStickX, 0.9f);
    Pass(2);
    pads->SetAxis(id, c.rightStickX, 0.0f);
    Pass();
    EXPECT_LT(std::fabs(glm::dot(head->GetOrientation(), before)), 0.99999f)
        << "the right stick turns the head";

    pad.reset();
    pads->Unplug(id);
    Pass();
    ++id;
  }
  EXPECT_FALSE(log.Contains("Default controller configuration not found")) << log.Dump();
}

// A pad's configuration file named by the list must not lead out of the
// data folder once links are followed: a link to a file outside and a file
// whose "Includes" climb out are not applied (the pad gets no bindings and
// the log names the file); a link that stays inside is applied.
TEST_F(GameControllerTest, ConfigurationsThatLeadOutOfTheDataFolderAreNotApplied) {
  const std::string outside = dir / "outside/";
  ASSERT_TRUE(std::filesystem::create_directory(outside));
  std::ofstream(outside + "Pad.json") << kTestPadConfiguration;
  const std::string folder = dataDir + "ControllerConfigurations/Linux/";
  std::filesystem::create_symlink(outside + "Pad.json", folder + "Linked.json");
  std::filesystem::create_symlink("TestPad.json", folder + "Inner.json");
  std::ofstream(folder + "Including.json") << R"({"ManifestType": "Configuration", "DeviceName": "P",
      "Includes": ["../../../outside/Pad.json"]})";
  AddControllerConfigurations(
      {"Linked Pad:Linked.json", "Including Pad:Including.json", "Inner Pad:Inner.json"});

  LogCapture log(LOG_LEVEL_INFO);
  ASSERT_TRUE(Start());
  const struct {
    const char* name;
    const char* file;
    const char* offending;  // null: applied
  } cases[] = {
      {"Linked Pad", "Linked.json", "Linked.json"},
      {"Including Pad", "Including.json", "../../../outside/Pad.json"},
      {"Inner Pad", "Inner.json", nullptr},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pads->Plug(id, TestPad(c.name));
    Pass();
    std::shared_ptr<Joyrelay> pad = Pad(id++);
    ASSERT_TRUE(pad);
    const std::string path = folder + c.file;
    // The file's binding of button 1.
    bool bound = false;
    const zq::cfg::Variant bindings = pad->GetSettingValue("Action-BlinkEyeLeft");
    for (const auto& binding : bindings.named_map_list().values())
      for (const auto& field : binding.fields()) bound = bound || field.value().string_value() == "Button-1";
    if (c.offending == nullptr) {
      EXPECT_EQ(pad->GetSettingValue("ActiveConfigurationPath").string_value(), path);
      EXPECT_TRUE(bound) << log.Dump();
      continue;
    }
    EXPECT_NE(pad->GetSettingValue("ActiveConfigurationPath").string_value(), path);
    EXPECT_FALSE(bound) << "the outside file's bindings";
    EXPECT_TRUE(log.Contains("Failed to load JSON object from manifest " + path)) << log.Dump();
    bool named = false;
    for (const std::string& m : log.Messages())
      named = named || m.find(folder + c.offending + "' ") != std::string::npos;
    EXPECT_TRUE(named) << log.Dump();
  }
}

// A controller names itself (a USB device reports any bytes): its name shows
// escaped in the log lines that carry it, letters as written, so it cannot
// start a line of its own or drive the terminal that shows the log; as do
// the names of the configuration list. The device keeps the name as given,
// which is what the server lists.
TEST_F(GameControllerTest, AControllersNameShowsEscapedInTheLog) {
  AddControllerConfigurations({"\x1b[2JPad:TestPad.json", "Bad\rPad:../\x1b[2J.json"});

  LogCapture log(LOG_LEVEL_INFO);
  ASSERT_TRUE(Start());
  const struct {
    const char* name;
    const char* logged;
  } cases[] = {
      {"Pad\nFORGED: a line of its own",
       "Default controller configuration not found for Pad\\x0aFORGED: a line of its own, not setting up "
       "default mappings"},
      {"\x1b[2JPad",
       "Found matching controller configuration manifest ControllerConfigurations/Linux/TestPad.json for "
       "device \\x1b[2JPad"},
      {"Zo\xc3\xab Pad \xe2\x80\xae",
       "Default controller configuration not found for Zo\xc3\xab Pad "
       "\\xe2\\x80\\xae, not setting up default mappings"},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pads->Plug(id, TestPad(c.name));
    Pass();
    std::shared_ptr<Joyrelay> pad = Pad(id++);
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->GetDeviceLabel(), c.name);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
  }
  EXPECT_TRUE(log.Contains(
      "Controller configuration '../\\x1b[2J.json' of Bad\\x0dPad is not a file below its folder"))
      << log.Dump();
  for (const std::string& message : log.Messages()) {
    EXPECT_EQ(message.find_first_of("\n\r\x1b"), std::string::npos) << message;
  }

  // The server lists the label as the controller gave it; its client shows
  // it escaped.
  ProcessResult devices = MiniDazProcess::RunClient({"devices"});
  EXPECT_EQ(devices.code, 0) << devices.standardError;
  EXPECT_NE(devices.standardOutput.find("label \"\\x1b[2JPad\""), std::string::npos)
      << devices.standardOutput;
  EXPECT_EQ(devices.standardOutput.find_first_of("\r\x1b"), std::string::npos) << devices.standardOutput;
}

// The main thread reads a controller's label (to find its configuration)
// while the device's own thread re-initialises after the server dropped it.
TEST_F(GameControllerTest, TheLabelIsReadWhileTheDeviceReinitialises) {
  pads->PlugSilently(0, TestPad());
  ASSERT_TRUE(Start());
  std::shared_ptr<Joyrelay> pad = Pad(0);
  ASSERT_TRUE(pad);
  const std::string log = dir / "requests.log";
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop) wrong += pad->GetDeviceLabel() == "Test Pad" ? 0 : 1;
  });
  for (int prune = 1; prune <= 2; ++prune) {
    const size_t before = LoggedAt(log, "RegisterSparseDevice").size();
    ProcessResult pruned =
        MiniDazProcess::RunClient({"request", "PruneDevice", R"({"device_name": "PeripheralGamepad0"})"});
    EXPECT_EQ(pruned.code, 0) << pruned.standardOutput << pruned.standardError;
    EXPECT_TRUE(WaitFor([&] { return LoggedAt(log, "RegisterSparseDevice").size() > before; },
                        std::chrono::seconds(30)))
        << "prune " << prune;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A controller action reads a setting that a request removed, and so
// creates it again from its property's default, on the main thread, while
// the server has dropped the controller's device and the device's thread
// registers it again (its data address held back, so the presses land
// inside the re-initialisation). Run under ThreadSanitizer: the two threads
// never touch the settings unguarded (a re-initialisation that read them
// without the device's configuration lock is reported here).
TEST_F(GameControllerTest, AnActionReadsAMissingSettingWhileTheDeviceReinitialises) {
  // The six registrations of the start go through at once.
  const std::string log = dir / "requests.log";
  const std::string script = dir / "script.json";
  std::ofstream(script) << R"({"CreateServerDataEventListenerAddress": {"delay_ms": 300, "after": 6}})";
  daz->Stop();
  daz.emplace(std::vector<std::string>{"--log", log, "--script", script}, "padsdaz");
  ASSERT_TRUE(daz->Start());
  // The controllers' entry defines the setting without setting it, and a
  // button moves the head, which reads it.
  Json::Value entry;
  std::ifstream(dataDir + "DefaultJoyrelayManifest.json") >> entry;
  entry["ConfigurationSettings"].removeMember("HeadposeAcceleration");
  entry["ConfigurationProperties"]["HeadposeAcceleration"]["Type"] = "float";
  entry["ConfigurationProperties"]["HeadposeAcceleration"]["Default"] = 0.5;
  std::ofstream(dataDir + "DefaultJoyrelayManifest.json") << entry;
  Json::Value bindings;
  std::istringstream(kTestPadConfiguration) >> bindings;
  bindings["ConfigurationSettings"]["Action-MoveHeadposeNegY"][0]["Input"] = "Button-2";
  std::ofstream(dataDir + "ControllerConfigurations/Linux/TestPad.json") << bindings;
  // Quiet: a log line is a lock that both threads take, which would hide
  // an unguarded access from the sanitizer.
  LogCapture quiet(LOG_LEVEL_WARNING);
  pads->PlugSilently(0, TestPad());
  ASSERT_TRUE(Start());
  std::shared_ptr<Joyrelay> pad = Pad(0);
  ASSERT_TRUE(pad);

  std::atomic<bool> reinitialising{false};
  std::atomic<bool> done{false};
  std::thread server([&] {
    for (int round = 1; round <= 3; ++round) {
      // The removal runs on the device's thread; nothing reads the setting
      // again before the drop.
      ProcessResult removed =
          MiniDazProcess::RunClient({"send", "PeripheralGamepad0", "ResetDeviceConfiguration",
                                     R"({"keys": ["HeadposeAcceleration"], "remove_values": true})"});
      EXPECT_EQ(removed.code, 0) << removed.standardOutput << removed.standardError;
      const size_t registered = LoggedAt(log, "RegisterSparseDevice").size();
      const size_t reported = LoggedAt(log, "ReportSparseDeviceInitialized").size();
      MiniDazProcess::RunClient({"request", "PruneDevice", R"({"device_name": "PeripheralGamepad0"})"});
      EXPECT_TRUE(WaitFor([&] { return LoggedAt(log, "RegisterSparseDevice").size() > registered; },
                          std::chrono::seconds(30)));
      reinitialising = true;
      EXPECT_TRUE(WaitFor([&] { return LoggedAt(log, "ReportSparseDeviceInitialized").size() > reported; },
                          std::chrono::seconds(30)))
          << "round " << round;
      reinitialising = false;
    }
    done = true;
  });
  int presses = 0;
  while (!done) {
    if (!reinitialising) {
      Pass();
      continue;
    }
    pads->SetButton(0, 2, true);
    Pass();
    pads->SetButton(0, 2, false);
    Pass();
    ++presses;
  }
  server.join();
  EXPECT_GT(presses, 0);
  // The last re-initialisation may have loaded the configuration, without
  // the setting, after the last of those presses: one more press finds it
  // missing (or there already) and leaves it with its default.
  pads->SetButton(0, 2, true);
  Pass();
  pads->SetButton(0, 2, false);
  Pass();
  EXPECT_EQ(pad->GetSettingValue("HeadposeAcceleration").float_value(), 0.5f);
}

// The ordered shut-down stops the controllers' devices with the others, so
// each unregisters before the application does.
TEST_F(GameControllerTest, TheOrderedShutDownStopsTheControllersBeforeTheApplicationUnregisters) {
  pads->PlugSilently(0, TestPad());
  pads->PlugSilently(1, TestPad("Other Pad"));
  ASSERT_TRUE(Start());
  std::weak_ptr<Joyrelay> first = Pad(0);
  std::weak_ptr<Joyrelay> second = Pad(1);
  ASSERT_FALSE(first.expired());
  ASSERT_FALSE(second.expired());

  app->RequestStop();
  app->Shutdown();
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(second.expired());
  EXPECT_TRUE(app->GetJoystickDevices().empty());
  ASSERT_TRUE(app->UnregisterApplication());

  const std::string log = dir / "requests.log";
  const std::vector<size_t> application = LoggedAt(log, "UnregisterDeviceApplication");
  ASSERT_EQ(application.size(), 1u);
  for (const char* device : {"PeripheralGamepad0", "PeripheralGamepad1", "PeripheralKeyMouseSparseDevice"}) {
    const std::vector<size_t> unregistered = LoggedAt(log, "UnregisterSparseDevice", device);
    ASSERT_EQ(unregistered.size(), 1u) << device;
    EXPECT_LT(unregistered[0], application[0]) << device;
  }
  app.reset();
  EXPECT_EQ(LoggedAt(log, "UnregisterSparseDevice").size(), LoggedAt(log, "RegisterSparseDevice").size());
}

// A controller unplugged while another thread holds its device unregisters
// on the device's own thread all the same; the holder only lets go of what
// is left, which sends nothing more.
TEST_F(GameControllerTest, AControllerUnpluggedWhileHeldUnregistersOnItsOwnThread) {
  pads->PlugSilently(0, TestPad());
  ASSERT_TRUE(Start());
  std::shared_ptr<Joyrelay> held = Pad(0);
  ASSERT_TRUE(held);
  pads->Unplug(0);
  Pass();
  const std::string log = dir / "requests.log";
  EXPECT_EQ(held->GetRegistrationState(), SparseDevice::RegistrationState::Unregistered);
  EXPECT_EQ(LoggedAt(log, "UnregisterSparseDevice", "PeripheralGamepad0").size(), 1u);
  held.reset();
  EXPECT_EQ(LoggedAt(log, "UnregisterSparseDevice", "PeripheralGamepad0").size(), 1u);
}

}  // namespace
