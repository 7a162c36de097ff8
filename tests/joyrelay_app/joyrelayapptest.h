#pragma once

// The application in this test process with a scripted controller library,
// the shipped data (plus a configuration for the test pad) and minidaz.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakejoystickbackend.h"
#include "joyrelayapplication.h"
#include "minidazprocess.h"
#include "tempdir.h"
#include "transformdispatcher.h"
#include "waitfor.h"
#include "zmqmessagemanager.h"

// Bindings of the pad the tests plug: an axis that moves the head, a button
// that turns it (repeated while held) and one that blinks.
inline const char kTestPadConfiguration[] = R"({
  "ManifestType": "Configuration", "DeviceName": "PeripheralGamepad", "DeviceLabel": "Test Pad",
  "DeviceType": "Peripheral",
  "ConfigurationSettings": {
    "BindingsVersion": 4,
    "Action-MoveHeadposeX": [{"Input": "Axis-0"}],
    "Action-RotateHeadposePosY": [{"Input": "Button-0"}],
    "Action-BlinkEyeLeft": [{"Input": "Button-1"}]
  }
})";

inline FakeJoystickBackend::Pad TestPad(const std::string& name = "Test Pad") {
  FakeJoystickBackend::Pad pad;
  pad.name = name;
  pad.axes = {0.0f, 0.0f, -1.0f};
  pad.buttons = {0, 0, 0, 0};
  return pad;
}

class JoyrelayAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shipped data with a configuration for the test pad.
    dataDir = dir / "data/";
    std::filesystem::copy(ZQ_SOURCE_DATA_DIR, dataDir, std::filesystem::copy_options::recursive);
    std::ofstream(dataDir + "ControllerConfigurations/Linux/TestPad.json") << kTestPadConfiguration;
    AddControllerConfigurations({"Test Pad:TestPad.json"});
    setenv("ZQ_DAZ_DATA", dataDir.c_str(), 1);

    daz.emplace(std::vector<std::string>{"--log", dir / "requests.log"}, "padsdaz");
    ASSERT_TRUE(daz->Start());
    auto owned = std::make_unique<FakeJoystickBackend>();
    pads = owned.get();
    terminations = pads->terminations;
    backend = std::move(owned);
  }

  void TearDown() override {
    app.reset();
    ZMQMessageManager::Get()->Cleanup();
    unsetenv("ZQ_DAZ_DATA");
  }

  // Entries ("Label:File.json") added to the controller configuration list
  // of the data's manifest.
  void AddControllerConfigurations(const std::vector<std::string>& entries) {
    Json::Value manifest;
    std::ifstream(dataDir + "JoyrelayManifest.json") >> manifest;
    Json::Value& list =
        manifest["Manifests"][0]["ConfigurationProperties"]["ControllerConfigurations"]["Default"];
    for (const std::string& entry : entries) list.append(entry);
    std::ofstream(dataDir + "JoyrelayManifest.json") << manifest;
  }

  // Builds the application with the scripted library, registers it and
  // starts its devices.
  ::testing::AssertionResult Start(std::vector<std::string> options = {}) {
    app = std::make_unique<JoyrelayApplication>(std::move(backend));
    std::vector<std::string> words = {"joyrelay"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (!app->ProcessParams(static_cast<int>(words.size()), argv.data())) {
      return ::testing::AssertionFailure() << "ProcessParams";
    }
    if (!app->RegisterApplication()) return ::testing::AssertionFailure() << "RegisterApplication";
    if (!app->RunDevices()) return ::testing::AssertionFailure() << "RunDevices";
    return ::testing::AssertionSuccess();
  }

  // Passes of the main loop, on this thread as on the program's main thread.
  void Pass(int count = 1) {
    for (int i = 0; i < count; ++i) app->OnUpdate();
  }

  std::shared_ptr<Joyrelay> Pad(int id) {
    for (const auto& [joystick, device] : app->GetJoystickDevices()) {
      if (joystick == id) return device.lock();
    }
    return nullptr;
  }
  std::vector<std::string> PadNames() {
    std::vector<std::string> names;
    for (const auto& entry : app->GetJoystickDevices()) {
      std::shared_ptr<Joyrelay> device = entry.second.lock();
      names.push_back(device ? device->GetInfo()->name : "(gone)");
    }
    return names;
  }
  std::shared_ptr<TransformDispatcher> Head() {
    std::shared_ptr<HeadposeSparseDevice> headpose = app->GetHeadposeDevice().lock();
    return headpose ? headpose->GetTransformDispatcher() : nullptr;
  }
  // Lets the pad's device run its tick at least once after this call: a
  // setting change raises its flag, which the next tick takes. The tick
  // clears the flag before it remaps and logs, under the configuration
  // lock: a read of a setting takes that lock, so the tick's remapping is
  // done (and logged) when this returns.
  bool WaitForTicks(const std::shared_ptr<Joyrelay>& device) {
    for (int round = 0; round < 2; ++round) {
      device->SetSettingValue("TestProbe", round);
      if (!WaitFor([&] { return !device->IsConfigurationChangePending(); })) return false;
    }
    (void)device->GetSettingValue("TestProbe");
    return true;
  }

  TempDir dir;
  std::string dataDir;
  std::optional<MiniDazProcess> daz;
  std::unique_ptr<FakeJoystickBackend> backend;
  FakeJoystickBackend* pads = nullptr;  // owned by backend, then by app
  std::shared_ptr<std::atomic<int>> terminations;
  std::unique_ptr<JoyrelayApplication> app;
};
