// Game controllers of the application: a peripheral device per controller,
// made from the template manifest when the controller is found and removed
// when it goes, the controller configuration lookup, and the polling that
// hands axis and button changes to the devices.
#include <algorithm>
#include <set>

#include "controllerconfigurationmanifest.h"
#include "joyrelayapplication.h"
#include "logger.h"
#include "manifestprocessor.h"
#include "osutils.h"
#include "peripheralcommandhandler.h"
#include "stringutils.h"

// Connection events reach the application through runningApplication; with no application running
// they are dropped. CreateJRL's result is not used, so a refused controller simply has no entry,
// and its later disconnect event ends in the warning of SetPeripheralDisconnected.
void JoyrelayApplication::JoystickCallback(int joystickId, int event) {
  JoyrelayApplication* application = runningApplication.load();
  if (application == nullptr) return;
  if (event == AJoystickBackend::kConnected) {
    application->CreateJRL(joystickId);
  } else if (event == AJoystickBackend::kDisconnected) {
    application->SetPeripheralDisconnected(joystickId);
  }
}

// Counts up from 0 to the first number no listed controller holds, so a number is reused once its
// controller is gone. With numbers 0 and 2 in use the result is 1; with an empty list it is 0.
int JoyrelayApplication::LowestFreeDeviceNumber() const {
  std::set<int> used;
  for (const JoystickEntry& entry : joystickList_) used.insert(entry.deviceNumber);
  int number = 0;
  while (used.count(number) != 0) ++number;
  return number;
}

// Builds and sets up the whole device first and lists it last. Every early return therefore leaves
// joystickList_ unchanged, and a host already made is destroyed with its local pointer.
bool JoyrelayApplication::CreateJRL(int joystickId) {
  for (const JoystickEntry& entry : joystickList_) {
    if (entry.joystickId == joystickId) {
      LOG_WARNING("Joyrelay for peripheral ID %d already exists", joystickId);
      return false;
    }
  }
  if (joystickList_.size() >= kMaxJoysticks) {
    LOG_ALWAYS(true, LOG_LEVEL_WARNING, "Peripheral ID %d ignored: at most %d game controllers are supported",
               joystickId, static_cast<int>(kMaxJoysticks));
    return false;
  }

  const std::string templatePath = GetDataDirectory() + "DefaultJoyrelayManifest.json";
  ManifestProcessor processor;
  if (!processor.ProcessManifest(templatePath)) {
    LOG_ERROR("Failed to process manifest %s for Joyrelay", templatePath.c_str());
    return false;
  }
  // A null name is replaced here because a std::string must not be built from a null pointer.
  const char* reported = joysticks_->GetJoystickName(joystickId);
  const std::string name = reported != nullptr ? reported : "Unknown";

  // This is a copy of the template's data. The number keeps device names apart when several
  // controllers share the template, while the label carries the reported name, by which
  // configurations are looked up.
  ManifestProcessor::ManifestData entry = processor.GetData();
  const int number = LowestFreeDeviceNumber();
  entry.deviceName += std::to_string(number);
  entry.deviceLabel = name;

  auto host = std::make_unique<SparseDeviceMule<Joyrelay>>();
  if (!host->StartDevice(entry, this, std::make_unique<PeripheralCommandHandler>())) {
    LOG_ERROR("Failed to create Joyrelay using manifest at %s", templatePath.c_str());
    return false;
  }
  std::shared_ptr<Joyrelay> device = host->GetDevice().lock();
  if (!device) {
    LOG_ERROR("Failed to get Joyrelay after creation of mule");
    return false;
  }

  // The configuration is applied before MapActions below, so that the mapping starts from settings
  // that already include it. An empty result means no match, and the template's settings stay as
  // they are.
  const std::string configuration = GetControllerConfigurationManifest(name);
  if (!configuration.empty()) {
    device->ApplyControllerConfiguration(GetDataDirectory() + configuration, GetDataDirectory());
  }

  int axisCount = 0;
  const float* axes = joysticks_->GetJoystickAxes(joystickId, &axisCount);
  int buttonCount = 0;
  joysticks_->GetJoystickButtons(joystickId, &buttonCount);
  // Without an axis array the count must be 0, or the loop below would read through a null
  // pointer. For buttons only the count is used here.
  if (axes == nullptr) axisCount = 0;
  axisCount = std::max(axisCount, 0);
  buttonCount = std::max(buttonCount, 0);
  device->SetAxisCount(axisCount);
  // The reading at connection becomes the rest value of each axis. A trigger that reads -1 when
  // released thus rests at -1, and PollJoysticks does not take it for tilted.
  for (int axis = 0; axis < axisCount; ++axis) device->SetAxisDefaultTilt(axis, axes[axis]);

  device->SetSettingValue("AxisCount", axisCount);
  device->SetSettingValue("ButtonCount", buttonCount);
  device->SetSettingValue("DeviceType", std::string("controller"));
  device->SetSettingValue("OS", GetPlatformName());
  WireDevices(*device);
  device->MapActions();

  JoystickEntry listed;
  listed.joystickId = joystickId;
  listed.deviceNumber = number;
  listed.host = std::move(host);
  // Every button starts as released, so one already held at connection differs from its stored 0
  // and is reported as a press by the next poll.
  listed.buttonStates.assign(static_cast<size_t>(buttonCount), 0);
  {
    // The lock covers only the insertion. The slow set-up above runs without it, so
    // GetJoystickDevices need not wait for a device to start.
    std::lock_guard<std::mutex> lock(joystickMutex_);
    joystickList_.push_back(std::move(listed));
  }
  LOG_ALWAYS(true, LOG_LEVEL_INFO, "Joyrelay created for peripheral ID %d", joystickId);
  return true;
}

// Takes the host out of the list under the lock and stops it after the lock is released, so that
// GetJoystickDevices does not wait for the device to end.
void JoyrelayApplication::SetPeripheralDisconnected(int joystickId) {
  std::unique_ptr<SparseDeviceMule<Joyrelay>> host;
  {
    std::lock_guard<std::mutex> lock(joystickMutex_);
    auto found =
        std::find_if(joystickList_.begin(), joystickList_.end(),
                     [joystickId](const JoystickEntry& entry) { return entry.joystickId == joystickId; });
    if (found != joystickList_.end()) {
      // The host must be moved out before the erase, which destroys the entry and whatever it
      // still owns.
      host = std::move(found->host);
      joystickList_.erase(found);
    }
  }
  if (!host) {
    LOG_WARNING("Peripheral ID %d disconnected but was not present in peripherals", joystickId);
    return;
  }
  // The device unregisters from the server before its thread ends.
  host->StopDevice();
  host.reset();
  LOG_ALWAYS(true, LOG_LEVEL_INFO, "Peripheral ID %d disconnected; Joyrelay destroyed", joystickId);
}

// Reads the label to path table from the property default of the key/mouse device, not from the
// controllers. A missing device, a missing property or a wrong type gives an empty map, which
// callers see as no match.
std::map<std::string, std::string> JoyrelayApplication::GetControllerConfigurationManifests() {
  std::map<std::string, std::string> manifests;
  std::shared_ptr<Joyrelay> keyMouse = keyMouseHost_.GetDevice().lock();
  if (!keyMouse) {
    LOG_ERROR("Failed to get key/mouse JRL");
    return manifests;
  }
  zq::cfg::Variant list;
  if (!keyMouse->GetPropertyDefault("ControllerConfigurations", list)) {
    LOG_WARNING("No ControllerConfigurations property found in key/mouse JRL manifest data");
    return manifests;
  }
  if (list.value_case() != zq::cfg::Variant::kStringList) {
    LOG_WARNING("ControllerConfigurations must be a string list type");
    return manifests;
  }
  const std::string keyMouseLabel = keyMouse->GetDeviceLabel();
  // When two entries yield the same label, the later one replaces the earlier.
  for (const std::string& text : list.string_list().values()) {
    std::string label;
    std::string path;
    // A file that would leave the configurations' folder is left out.
    if (ParseControllerConfigurationEntry(text, keyMouseLabel, label, path)) manifests[label] = path;
  }
  return manifests;
}

std::string JoyrelayApplication::GetControllerConfigurationManifest(const std::string& label) {
  const std::map<std::string, std::string> manifests = GetControllerConfigurationManifests();
  auto found = manifests.find(label);
  if (found != manifests.end()) {
    LOG_INFO("Found matching controller configuration manifest %s for device %s",
             LoggedText(found->second).c_str(), LoggedText(label).c_str());
    return found->second;
  }
  // The label is the name the controller reports: the device chooses it.
  LOG_WARNING("Default controller configuration not found for %s, not setting up default mappings",
              LoggedText(label).c_str());
  return std::string();
}

// Works on a snapshot, so joystickMutex_ is not held while configurations are applied. A device
// that went away meanwhile is skipped, and one without a match keeps its settings.
void JoyrelayApplication::ApplyControllerConfigurations() {
  for (const auto& [id, weak] : GetJoystickDevices()) {
    std::shared_ptr<Joyrelay> device = weak.lock();
    if (!device) continue;
    const std::string path = GetControllerConfigurationManifest(device->GetDeviceLabel());
    if (!path.empty()) device->ApplyControllerConfiguration(GetDataDirectory() + path, GetDataDirectory());
  }
}

// Hands out weak pointers so that a caller cannot keep a removed device alive by holding the list.
// Each must be locked and tested before use.
std::vector<std::pair<int, std::weak_ptr<Joyrelay>>> JoyrelayApplication::GetJoystickDevices() {
  std::vector<std::pair<int, std::weak_ptr<Joyrelay>>> devices;
  std::lock_guard<std::mutex> lock(joystickMutex_);
  for (JoystickEntry& entry : joystickList_) devices.emplace_back(entry.joystickId, entry.host->GetDevice());
  return devices;
}

void JoyrelayApplication::PollJoysticks() {
  // Scales movement by the length of the last update: a duration of 16 gives 0.16.
  const float timeFactor = static_cast<float>(GetLastUpdateDuration()) * 0.01f;
  // Only this thread changes the list, and not during the loop (the
  // connection callback runs in PollEvents).
  for (JoystickEntry& entry : joystickList_) {
    std::shared_ptr<Joyrelay> device = entry.host->GetDevice().lock();
    int axisCount = 0;
    const float* axes = joysticks_->GetJoystickAxes(entry.joystickId, &axisCount);
    if (axes == nullptr) axisCount = 0;
    for (int axis = 0; device && axis < axisCount; ++axis) {
      const float value = axes[axis];
      const float rest = device->GetAxisDefaultTilt(axis);
      // A tilted axis is reported on every poll, even when its value has not changed, because the
      // time factor is passed along each time. On return to rest it is reported once more and then
      // falls silent. With rest 0, the readings 0.5, 0.5, 0, 0 make three calls. A NaN reading
      // equals nothing and so counts as tilted.
      if (!(value == rest)) {
        device->OnAxisChanged(axis, value, timeFactor);
        device->SetAxisTilted(axis, true);
      } else if (device->GetAxisTilted(axis)) {
        device->OnAxisChanged(axis, value, timeFactor);
        device->SetAxisTilted(axis, false);
      }
    }

    int buttonCount = 0;
    const unsigned char* buttons = joysticks_->GetJoystickButtons(entry.joystickId, &buttonCount);
    if (buttons == nullptr) buttonCount = 0;
    // Only the buttons known since creation: a controller that now reports
    // more, or a read that returns fewer, is compared up to the smaller count.
    const size_t compared =
        std::min(entry.buttonStates.size(), static_cast<size_t>(std::max(buttonCount, 0)));
    for (size_t button = 0; button < compared; ++button) {
      if (buttons[button] == entry.buttonStates[button]) continue;
      // Buttons are reported on change only. The stored state is updated even when the device is
      // gone, so such a change is not reported later.
      if (device) device->OnButtonChanged(static_cast<int32_t>(button), buttons[button] == 1);
      entry.buttonStates[button] = buttons[button];
    }
  }
}
