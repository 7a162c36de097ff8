#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ajoystickbackend.h"
#include "eyetrackingsparsedevice.h"
#include "handtrackingsparsedevice.h"
#include "headposesparsedevice.h"
#include "inputsparsedevice.h"
#include "joyrelay.h"
#include "peripheralcliprocessor.h"
#include "sparsedeviceapplication.h"
#include "sparsedevicemule.h"

// One game controller and the device that stands for it.
struct JoystickEntry {
  int joystickId = -1;
  // The number after the template's device name: the lowest one no listed
  // controller uses, so names never clash.
  int deviceNumber = 0;
  std::unique_ptr<SparseDeviceMule<Joyrelay>> host;
  // Last state seen per button (1 pressed), sized at creation.
  std::vector<unsigned char> buttonStates;
};

// The program's device application: hosts the keyboard-and-mouse peripheral
// device and the four simulated devices it drives, one more peripheral
// device per game controller, polls the controllers on the main loop and
// adds the console commands "scan-input" and "dump-action-sets".
//
// Threads: the main thread runs everything here but the console commands
// (console thread) and the controller-configuration lookup, which a
// peripheral device's request may run on that device's thread. The
// joystick list is changed by the main thread only, under joystickMutex_;
// the console thread reads it under the same lock. Every joystick call is
// made on the main thread.
class JoyrelayApplication : public SparseDeviceApplication {
 public:
  static constexpr size_t kMaxJoysticks = 4;

  // The backend makes the game-controller calls (GLFW in the program).
  explicit JoyrelayApplication(std::unique_ptr<AJoystickBackend> backend);
  ~JoyrelayApplication() override;

  std::string GetVersion() override { return "0.0.1"; }
  // Command line, manifest, then the joystick backend unless -x.
  bool ProcessParams(int argc, char** argv) override;
  bool RunDevices() override;
  bool ProcessInputCommand(const std::string& line) override;
  void PrintInputCommandHelp() override;
  // The base's pass, then the game controllers.
  bool OnUpdate() override;
  // Stops and unlists the game controllers' hosts.
  void StopUnlistedDeviceMules() override;

  // ---- Game controllers (main thread) ----

  bool CreateJRL(int joystickId);
  void SetPeripheralDisconnected(int joystickId);
  // Device label -> controller configuration path relative to the data
  // directory, from the keyboard-and-mouse device's "ControllerConfigurations".
  std::map<std::string, std::string> GetControllerConfigurationManifests();
  std::string GetControllerConfigurationManifest(const std::string& label);
  void ApplyControllerConfigurations();
  // Hands axis and button changes of every listed controller to its device.
  void PollJoysticks();
  // The backend's connection callback; reaches the running application.
  static void JoystickCallback(int joystickId, int event);

  // ---- For the console and tests ----

  // The listed controllers: joystick id and device.
  std::vector<std::pair<int, std::weak_ptr<Joyrelay>>> GetJoystickDevices();
  std::weak_ptr<Joyrelay> GetKeyMouseDevice() { return keyMouseHost_.GetDevice(); }
  std::weak_ptr<HeadposeSparseDevice> GetHeadposeDevice() { return headposeHost_.GetDevice(); }
  // The text "dump-action-sets" logs.
  static std::string DumpActionSets(const PeripheralActionSetsManifestProcessor& actionSets);
  const JoyrelayParams& GetParams() const { return commandLine_.GetParams(); }
  bool IsNoInput() const { return noInput_; }

 private:
  // Gives the device the simulated devices of this application.
  void WireDevices(Joyrelay& device);
  // The lowest device number no listed controller uses (main thread).
  int LowestFreeDeviceNumber() const;

  bool noInput_ = false;
  std::unique_ptr<AJoystickBackend> joysticks_;
  bool joysticksStarted_ = false;  // main thread

  std::mutex joystickMutex_;  // the list's structure; changed by the main thread only
  std::vector<JoystickEntry> joystickList_;

  CLIProcessor commandLine_;
  SparseDeviceMule<HandTrackingSparseDevice> handTrackingHost_;
  SparseDeviceMule<HeadposeSparseDevice> headposeHost_;
  SparseDeviceMule<InputSparseDevice> inputHost_;
  SparseDeviceMule<EyeTrackingSparseDevice> eyeTrackingHost_;
  SparseDeviceMule<Joyrelay> keyMouseHost_;

  // The application the connection callback reaches.
  static std::atomic<JoyrelayApplication*> runningApplication;
};
