/*
 * Starts and drives the devices of the program. ProcessParams reads the command line and manifest
 * and starts the joystick backend, then RunDevices starts one host per manifest entry, binds the
 * keyboard-and-mouse device and adds a device for each controller already present. After that
 * OnUpdate feeds controller changes in from the main loop, while console commands reach the same
 * devices through weak pointers. Shutting down runs the other way: the devices lose their route to
 * the application and stop before the backend is terminated.
 */
#include "joyrelayapplication.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "consolewriter.h"
#include "controllerconfigurationmanifest.h"
#include "inputcommandhandler.h"
#include "logger.h"
#include "manifestprocessor.h"
#include "mockhandtrackingcommandhandler.h"
#include "osutils.h"
#include "peripheralcommandhandler.h"
#include "stringutils.h"

// The backend takes a plain static callback, so this pointer is how a connection event finds the
// instance. RunDevices sets it and the destructor clears it.
std::atomic<JoyrelayApplication*> JoyrelayApplication::runningApplication{nullptr};

// Takes over the backend without starting it; Init waits for ProcessParams, since -x may rule it
// out.
JoyrelayApplication::JoyrelayApplication(std::unique_ptr<AJoystickBackend> backend)
    : joysticks_(std::move(backend)) {
  LOG_ALWAYS(true, LOG_LEVEL_INFO, "Joyrelay");
}

// Cuts the routes back into this object first, then stops the hosts, and terminates the backend
// last, and then only if its Init succeeded.
JoyrelayApplication::~JoyrelayApplication() {
  JoyrelayApplication* self = this;
  // Clears the pointer only while it still names this object, so destroying one application leaves
  // another's registration in place. A failed exchange overwrites its first argument, hence the
  // local copy of this.
  runningApplication.compare_exchange_strong(self, nullptr);
  if (std::shared_ptr<Joyrelay> keyMouse = keyMouseHost_.GetDevice().lock())
    keyMouse->SetApplication(nullptr);

  // Without an ordered shut-down before (a start that failed early), the
  // hosts stop here: the controllers' first, then the members.
  RequestStop();
  Shutdown();
  if (!noInput_ && joysticksStarted_) joysticks_->Terminate();
}

void JoyrelayApplication::StopUnlistedDeviceMules() {
  std::vector<JoystickEntry> controllers;
  {
    std::lock_guard<std::mutex> lock(joystickMutex_);
    // Swapping empties the shared list under the lock, and the hosts are then stopped without it,
    // so a console command reading the list does not wait for devices to stop.
    controllers.swap(joystickList_);
  }
  for (JoystickEntry& entry : controllers) entry.host->StopDevice();
}

// Each step depends on the one before: the parsed parameters feed ApplyParams, and noInput decides
// whether the backend is touched at all. A false return ends the start-up.
bool JoyrelayApplication::ProcessParams(int argc, char** argv) {
  if (!commandLine_.ProcessParams(argc, argv)) return false;
  const std::string defaultManifest = GetDataDirectory() + "JoyrelayManifest.json";
  if (!ApplyParams(commandLine_.GetParams().ToApplicationParams(), defaultManifest)) return false;
  noInput_ = commandLine_.GetParams().noInput;
  if (!noInput_) {
    if (joysticks_ == nullptr || !joysticks_->Init()) {
      LOG_ERROR("Failed to initialize GLFW");
      // Without a display the controller library cannot start; say how to run without it.
      LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Use -x (--no-input) to run without game controllers");
      return false;
    }
    joysticksStarted_ = true;
  }
  return true;
}

void JoyrelayApplication::WireDevices(Joyrelay& device) {
  device.SetHandTrackingDevice(handTrackingHost_.GetDevice());
  device.SetHeadposeDevice(headposeHost_.GetDevice());
  device.SetInputDevice(inputHost_.GetDevice());
  device.SetEyeTrackingDevice(eyeTrackingHost_.GetDevice());
}

// Tries every manifest entry even after a failure, so that one run reports all devices that did
// not start. Returns true only if all of them, controllers included, came up.
bool JoyrelayApplication::RunDevices() {
  bool result = true;
  std::vector<std::string> notStarted;  // the devices that did not start, for the closing line
  auto noteNotStarted = [&notStarted](const std::string& name) { notStarted.push_back(name); };
  for (const ManifestProcessor::ManifestData& entry : GetManifestProcessor().GetDatas()) {
    bool started = true;
    switch (ParseSparseDeviceType(entry.deviceType)) {
      case SparseDeviceType::EyeTracking:
        started = StartDeviceMule(&eyeTrackingHost_, entry, this);
        break;
      case SparseDeviceType::HandTracking:
        started = StartDeviceMule(&handTrackingHost_, entry, this,
                                  std::make_unique<MockHandTrackingCommandHandler>());
        break;
      case SparseDeviceType::Headpose:
        started = StartDeviceMule(&headposeHost_, entry, this);
        break;
      case SparseDeviceType::Peripheral:
        started = StartDeviceMule(&keyMouseHost_, entry, this, std::make_unique<PeripheralCommandHandler>());
        break;
      case SparseDeviceType::Input:
        started = StartDeviceMule(&inputHost_, entry, this, std::make_unique<InputCommandHandler>());
        break;
      default:
        LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Unknown sparse device %s (type: %s) in sparse devices manifest",
                   entry.deviceName.c_str(), entry.deviceType.c_str());
        // An unknown type counts as a failed start, so a misspelt type in the manifest ends the
        // program instead of being skipped.
        started = false;
        break;
    }
    if (!started) noteNotStarted(entry.deviceName);
    result = started && result;
  }
  // Stopped while starting: the run ends without reading bindings.
  if (IsStopRequested()) return false;

  // Done after the loop because manifest entries may come in any order, and the simulated devices
  // should exist before they are wired in.
  if (keyMouseHost_.IsRunning()) {
    if (std::shared_ptr<Joyrelay> keyMouse = keyMouseHost_.GetDevice().lock()) {
      WireDevices(*keyMouse);
      // The device's label selects its controller configuration. It must be applied before
      // MapActions, which builds the bindings from the settings; with no path found, the bindings
      // come from the settings already there.
      const std::string path = GetControllerConfigurationManifest(keyMouse->GetDeviceLabel());
      if (!path.empty()) {
        keyMouse->ApplyControllerConfiguration(GetDataDirectory() + path, GetDataDirectory());
      } else {
        LOG_WARNING("No default mapping configuration manifest was found for the key/mouse JRL");
      }
      keyMouse->SetApplication(this);
      keyMouse->MapActions();
    }
  }

  // Controllers follow the keyboard-and-mouse device because their configuration paths are looked
  // up in that device's settings.
  if (!noInput_) {
    for (int slot = 0; slot < AJoystickBackend::kStartupSlots; ++slot) {
      if (!joysticks_->JoystickPresent(slot)) continue;
      LOG_ALWAYS(true, LOG_LEVEL_INFO, "Peripheral ID %d present, creating Joyrelay...", slot);
      if (!CreateJRL(slot)) {
        noteNotStarted("peripheral ID " + std::to_string(slot));
        result = false;
      }
    }
  }
  // Without every device the program does not run. The errors above came
  // one device after another (a registration the server leaves unanswered
  // takes 15 s each) and name none of them on the console: say which did
  // not start and that this is the end.
  if (!result && !IsStopRequested()) {
    LOG_ALWAYS(true, LOG_LEVEL_ERROR, "Not every device started, so the program ends (not started: %s)",
               LoggedText(Join(notStarted, ", ")).c_str());
  }
  // Stored before the callback is registered, so a connection event arriving right away already
  // finds the application.
  runningApplication.store(this);
  if (!noInput_) joysticks_->SetJoystickCallback(&JoyrelayApplication::JoystickCallback);
  return result;
}

bool JoyrelayApplication::OnUpdate() {
  // The base pass decides whether the loop goes on; when it returns false, the controllers are not
  // polled again.
  if (!SparseDeviceApplication::OnUpdate()) return false;
  if (noInput_) return true;
  PollJoysticks();
  joysticks_->PollEvents();
  // Caps the loop at under 1000 passes a second, so that polling does not keep a core busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// The base gets the line first, so its own commands win over a name used here. True means the
// command was recognised, even if no device was there to act on it.
bool JoyrelayApplication::ProcessInputCommand(const std::string& line) {
  if (SparseDeviceApplication::ProcessInputCommand(line)) return true;
  std::string word;
  // Takes the first word and drops the rest: "  scan-input now" gives "scan-input". A blank line
  // leaves the word empty and falls through to false.
  std::istringstream(line) >> word;
  if (word == "scan-input") {
    LOG_INFO("Scanning input on all peripherals for 10 seconds");
    for (const auto& [id, weak] : GetJoystickDevices()) {
      // A controller may go away between listing and use; its weak pointer then yields null and it
      // is skipped.
      if (std::shared_ptr<Joyrelay> device = weak.lock()) device->BeginScanningAndLog();
    }
    return true;
  }
  if (word == "dump-action-sets") {
    if (std::shared_ptr<Joyrelay> keyMouse = keyMouseHost_.GetDevice().lock()) {
      const std::string text = DumpActionSets(keyMouse->GetActionSets());
      // The text goes through "%s" because labels and descriptions come from manifests, and a
      // percent sign in them must not be read as a format.
      LOG_ALWAYS(true, LOG_LEVEL_INFO, "%s", text.c_str());
    }
    return true;
  }
  return false;
}

// Walks all sets once per category, which groups the output whatever order the sets are in. A set
// whose category path matches no listed category does not appear.
std::string JoyrelayApplication::DumpActionSets(const PeripheralActionSetsManifestProcessor& actionSets) {
  std::string text;
  for (const zq::cfg::PropertyCategory* category : actionSets.GetCategories()) {
    text += "\nCategory: " + category->label() + " [" + category->path() + "]";
    if (!category->description().empty()) text += "\n\t\"" + category->description() + "\"";
    text += "\n";
    for (const auto& set : actionSets.GetActionSets()) {
      if (!set || set->category() != category->path()) continue;
      text += "\t" + set->label() + " [" + set->name() + "] = [ ";
      for (const std::string& action : set->actions()) text += action + " ";
      text += "]\n\t\t\"" + set->description() + "\"\n";
    }
  }
  return text;
}

void JoyrelayApplication::PrintInputCommandHelp() {
  SparseDeviceApplication::PrintInputCommandHelp();
  WriteToConsole(STDOUT_FILENO,
                 std::string(80, '-') +
                     "\n"
                     "Peripheral Input Commands:\n"
                     "scan-input                                - puts all peripherals into test scanning mode\n"
                     "dump-action-sets                          - print out parsed data from action sets\n"
                     "                                            (detected inputs will be logged for 10 seconds)\n");
}
