/*
 * Turns held buttons and a head velocity into actions and moves on the simulated devices, once per
 * tick. Init installs the settings and binding categories; a configuration change only raises a
 * flag, and the next OnUpdate remaps the actions before it handles input. The target devices are
 * held by weak pointer and fetched through getters that may return null. configurationMutex_
 * covers the settings and is recursive; inputMutex_ covers the input state and is not, and where
 * both are needed configurationMutex_ is taken first.
 */
#include "joyrelay.h"

#include <json/json.h>

#include <chrono>
#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <limits>

#include "controllerconfigurationmanifest.h"
#include "eyetrackingsparsedevice.h"
#include "handtrackingsparsedevice.h"
#include "headposesparsedevice.h"
#include "inputsparsedevice.h"
#include "joyrelayapplication.h"
#include "jsonutils.h"
#include "logger.h"
#include "osutils.h"
#include "peripheralbindingschemeupgrader.h"
#include "simpleregistry.h"
#include "stringutils.h"
#include "transformdispatcher.h"
#include "variantutils.h"

namespace {

// The steady clock never runs backwards, so a change of the system time cannot end or prolong a
// scan.
int64_t MonotonicNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Joyrelay::Joyrelay(std::unique_ptr<ASparseDeviceCommandHandler> handler)
    : SparseDevice(SparseDeviceType::Peripheral) {
  actionConfiguration_ = std::make_unique<PeripheralActionConfiguration>(*this);
  actionSets_ = std::make_unique<PeripheralActionSetsManifestProcessor>();
  if (handler != nullptr) SetCommandHandler(1, std::move(handler));
}

Joyrelay::~Joyrelay() {
  // The bindings hold actions of other devices; they go before the base.
  actionSets_.reset();
  actionConfiguration_.reset();
}

bool Joyrelay::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplicationServices* host) {
  const bool initialized = InitDevice(data, host);
  // The base rewrote the label on this thread; other threads read the copy.
  if (const SparseDeviceInfo* info = GetInfo()) {
    std::lock_guard<std::mutex> lock(labelMutex_);
    deviceLabel_ = info->label;
  }
  return initialized;
}

bool Joyrelay::InitDevice(const ManifestProcessor::ManifestData& data,
                          SparseDeviceApplicationServices* host) {
  // The tick re-initialises with the device's own entry, which already holds
  // the schema, the categories and the setting callbacks: register nothing
  // twice.
  if (&data == &manifestData_) return SparseDevice::Init(data, host);

  // The base installs a copy of the entry, callbacks included: everything
  // goes on that copy before it is installed, so it replaces what an earlier
  // Init registered instead of adding to it.
  ManifestProcessor::ManifestData entry = data;
  // Both preparations work on the local copy, so a failure in either returns with the installed
  // entry unchanged.
  if (!actionConfiguration_->Init(entry)) return false;
  if (!actionSets_->ParseManifest(GetDataDirectory() + "PeripheralActionSets.json")) return false;
  for (const zq::cfg::PropertyCategory* category : actionSets_->GetCategories()) {
    // The entry gets its own copy of the category instead of the pointer that actionSets_ hands
    // out.
    auto copy = NewRegistryObject<zq::cfg::PropertyCategory>();
    *copy = *category;
    entry.configurationState.GetCategories().Register(copy->path(), copy);
  }
  // The base's own change callback calls OnConfigurationChanged, which
  // raises the configuration-changed flag; it is registered once per
  // installed entry.
  return SparseDevice::Init(entry, host);
}

void Joyrelay::OnConfigurationChanged() {
  // Only a flag, so several changes between two ticks lead to a single remapping.
  configurationChanged_.store(true);
  SparseDevice::OnConfigurationChanged();
}

void Joyrelay::ApplyControllerConfiguration(const std::string& path, const std::string& insideDirectory) {
  if (path.empty()) {
    LOG_WARNING("Empty manifest path provided, doing nothing...");
    SetSettingValue("ActiveConfigurationPath", std::string());
    return;
  }
  Json::Value document;
  const bool read = insideDirectory.empty() ? GetJsonRootOfFile(path, document)
                                            : GetJsonRootOfFileInside(path, insideDirectory, document);
  if (!read) {
    LOG_ERROR("Failed to load JSON object from manifest %s", LoggedText(path).c_str());
    return;
  }
  // Upgraded in memory; a document that cannot be upgraded is read as it is,
  // one of the wrong shape is refused (logged).
  ManifestProcessor processor;
  // Up to here no setting has been touched, so a failed read keeps both the current settings and
  // the active path.
  if (ReadControllerConfiguration(document, processor) != ControllerConfigurationRead::kRead) return;

  std::lock_guard<std::recursive_mutex> lock(configurationMutex_);
  SettingRegistry& settings = GetConfigurationState().GetSettings();
  const SettingRegistry& loaded = processor.GetData().configurationState.GetSettings();
  const std::string& deviceName = GetInfo()->name;
  for (zq::cfg::ConfigurationSetting* setting : loaded.GetAll()) {
    // Settings already present win over the file's. If the device has A and the file holds A and
    // B, only B is registered and A keeps its value.
    if (setting == nullptr || settings.Find(setting->name()) != nullptr) continue;
    LOG_VERBOSE("Applying setting %s to Joyrelay %s", LoggedText(setting->name()).c_str(),
                deviceName.c_str());
    // The processor is local to this call; registering the shared pointer keeps the setting alive
    // after the processor is gone.
    settings.Register(setting->name(), loaded.FindShared(setting->name()));
  }
  GetConfigurationState().SetValue("ActiveConfigurationPath", path);
}

// The first factory that knows the type wins, in the order headpose, hand tracking, input, eye
// tracking. The other factories are still asked, because CreateActions builds the full list first.
std::shared_ptr<PeripheralAction> Joyrelay::CreateAction(PeripheralActionType type,
                                                         const std::vector<std::string>& arguments) {
  for (const std::shared_ptr<PeripheralAction>& action : CreateActions(type, arguments)) {
    if (action) return action;
  }
  return nullptr;
}

// A factory may contribute a null element, while an absent device contributes none, so an
// element's position does not tell which device it came from.
std::vector<std::shared_ptr<PeripheralAction>> Joyrelay::CreateActions(
    PeripheralActionType type, const std::vector<std::string>& arguments) {
  std::vector<std::shared_ptr<PeripheralAction>> actions;
  if (auto device = GetHeadposeDevice()) {
    actions.push_back(device->GetActionFactory().CreateAction(type, arguments));
  }
  if (auto device = GetHandTrackingDevice()) {
    actions.push_back(device->GetActionFactory().CreateAction(type, arguments));
  }
  if (auto device = GetInputDevice()) {
    actions.push_back(device->GetActionFactory().CreateAction(type, arguments));
  }
  if (auto device = GetEyeTrackingDevice()) {
    actions.push_back(device->GetActionFactory().CreateAction(type, arguments));
  }
  return actions;
}

// OnUpdate calls this with configurationMutex_ already held, which works because that mutex is
// recursive. The caller must not hold inputMutex_, or this would lock it twice on one thread.
void Joyrelay::MapActions() {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex_);
  std::lock_guard<std::mutex> input(inputMutex_);
  actionConfiguration_->MapActions();
}

Joyrelay::MappingResult Joyrelay::IsValidMapping(const std::string& actionName, const std::string& input) {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex_);
  return actionConfiguration_->IsValidMapping(actionName, input);
}

std::map<std::string, std::string> Joyrelay::GetControllerConfigurationManifests() {
  // Loaded once, so the null check and the call use the same pointer even if SetApplication runs
  // in between.
  JoyrelayApplication* owner = joyrelayApplication_.load();
  if (owner == nullptr) {
    LOG_ERROR("Application pointer was null");
    return {};
  }
  return owner->GetControllerConfigurationManifests();
}

// A missing setting gives an empty Variant and is not created by the lookup.
zq::cfg::Variant Joyrelay::GetSettingValue(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(configurationMutex_);
  const zq::cfg::ConfigurationSetting* setting = GetConfigurationState().GetSettings().Find(name);
  return setting != nullptr ? setting->value() : zq::cfg::Variant();
}

// When the property is unknown, value keeps what the caller put in it.
bool Joyrelay::GetPropertyDefault(const std::string& name, zq::cfg::Variant& value) {
  std::lock_guard<std::recursive_mutex> lock(configurationMutex_);
  const zq::cfg::ConfigurationProperty* property = GetConfigurationState().GetProperties().Find(name);
  if (property == nullptr) return false;
  value = property->property().default_value();
  return true;
}

std::string Joyrelay::GetDeviceLabel() {
  std::lock_guard<std::mutex> lock(labelMutex_);
  return deviceLabel_;
}

void Joyrelay::SetApplication(JoyrelayApplication* owner) { joyrelayApplication_.store(owner); }

void Joyrelay::SetHandTrackingDevice(std::weak_ptr<HandTrackingSparseDevice> device) {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  handTrackingDevice_ = std::move(device);
}

void Joyrelay::SetHeadposeDevice(std::weak_ptr<HeadposeSparseDevice> device) {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  headposeDevice_ = std::move(device);
}

void Joyrelay::SetInputDevice(std::weak_ptr<InputSparseDevice> device) {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  inputDevice_ = std::move(device);
}

void Joyrelay::SetEyeTrackingDevice(std::weak_ptr<EyeTrackingSparseDevice> device) {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  eyeTrackingDevice_ = std::move(device);
}

// The shared pointer returned here keeps the device alive after devicesMutex_ is released; it is
// empty once the device is gone or before one was set.
std::shared_ptr<HeadposeSparseDevice> Joyrelay::GetHeadposeDevice() const {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  return headposeDevice_.lock();
}

std::shared_ptr<HandTrackingSparseDevice> Joyrelay::GetHandTrackingDevice() const {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  return handTrackingDevice_.lock();
}

std::shared_ptr<InputSparseDevice> Joyrelay::GetInputDevice() const {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  return inputDevice_.lock();
}

std::shared_ptr<EyeTrackingSparseDevice> Joyrelay::GetEyeTrackingDevice() const {
  std::lock_guard<std::mutex> lock(devicesMutex_);
  return eyeTrackingDevice_.lock();
}

bool Joyrelay::IsHeadposeAbsoluteMovement() const {
  return actionConfiguration_->GetHeadposeAbsoluteMovement();
}

bool Joyrelay::IsInputControllerAbsoluteMovement() const {
  return actionConfiguration_->GetInputControllerAbsoluteMovement();
}

float Joyrelay::GetSettingFloat(const std::string& name, float fallback) {
  std::lock_guard<std::recursive_mutex> lock(configurationMutex_);
  // A missing setting starts from its property's default.
  return GetVariantFloat(name, *GetConfigurationState().GetMutableValue(name), fallback);
}

bool Joyrelay::IsTouchPressureHeld(int32_t controllerId, int32_t touch) const {
  // Both indexes are checked before the array is touched, so a controller numbered 2 reads as not
  // held and is ignored by the setter.
  if (controllerId < 0 || controllerId > 1 || touch < 0 || touch > 1) return false;
  return touchPressureHeld_[controllerId][touch];
}

void Joyrelay::SetTouchPressureHeld(int32_t controllerId, int32_t touch, bool held) {
  if (controllerId < 0 || controllerId > 1 || touch < 0 || touch > 1) return;
  touchPressureHeld_[controllerId][touch] = held;
}

// Held across the whole base call, so code run from it on this thread can lock configurationMutex_
// again, as GetSettingValue does.
bool Joyrelay::ProcessMessages() {
  std::lock_guard<std::recursive_mutex> lock(configurationMutex_);
  return SparseDevice::ProcessMessages();
}

bool Joyrelay::OnUpdate() {
  std::lock_guard<std::recursive_mutex> settings(configurationMutex_);

  // A toggle flips its setting without a remapping of its own.
  auto toggle = [this](std::atomic<bool>& request, bool current,
                       void (PeripheralActionConfiguration::*set)(bool)) {
    if (!request.load()) return;
    // The setter may raise configurationChanged_ through OnConfigurationChanged, so the earlier
    // value is put back afterwards: false stays false and causes no remapping, while a change
    // already pending stays true. As the request is a flag, two requests before one tick flip the
    // setting once.
    const bool changed = configurationChanged_.load();
    (actionConfiguration_.get()->*set)(!current);
    request.store(false);
    configurationChanged_.store(changed);
  };
  toggle(toggleHeadposeAbsolute_, actionConfiguration_->GetHeadposeAbsoluteMovement(),
         &PeripheralActionConfiguration::SetHeadposeAbsoluteMovement);
  toggle(toggleInputControllerAbsolute_, actionConfiguration_->GetInputControllerAbsoluteMovement(),
         &PeripheralActionConfiguration::SetInputControllerAbsoluteMovement);
  toggle(toggleSceneViewCameraAbsolute_, actionConfiguration_->GetSceneViewCameraAbsoluteMovement(),
         &PeripheralActionConfiguration::SetSceneViewCameraAbsoluteMovement);

  // The flag is cleared before the mapping, so a change raised while MapActions runs is picked up
  // by the next tick.
  if (configurationChanged_.exchange(false)) {
    LOG_ALWAYS(true, LOG_LEVEL_INFO, "Configuration settings changed, mapping actions...");
    MapActions();
  }

  // Taken only now, because MapActions above locks inputMutex_ itself.
  std::lock_guard<std::mutex> input(inputMutex_);
  // The division drops part milliseconds and the comparison is strict, so a scan ends once at
  // least kScanTimeoutMs + 1 full milliseconds have passed.
  if (scanning_ && (MonotonicNowNs() - scanStartNs_) / 1000000 > kScanTimeoutMs) {
    LOG_INFO("Scanning timeout reached in Joyrelay, returning to normal input");
    scanning_ = false;
    logScannedInputs_ = false;
  }

  // Actions repeat on every tick while their button is held, with params filled in by the lookup;
  // an unbound button is skipped. They run with both mutexes held, so an action must not call
  // MapActions.
  for (int32_t button : heldButtons_) {
    PeripheralButtonParams params;
    std::shared_ptr<PeripheralAction> action = actionConfiguration_->FindButtonAction(button, true, params);
    if (action) action->ExecuteButton(*this, params);
  }

  // Comparing the squared length avoids a square root. Epsilon is about 1.19e-7, so a length of
  // 0.0003 (squared 9e-8) counts as standing still, while 0.001 (squared 1e-6) moves.
  const float lengthSquared = glm::dot(headposeVelocity_, headposeVelocity_);
  bool moveNow = lengthSquared > std::numeric_limits<float>::epsilon();
#ifdef ZQ_BENCH_FAULT_LATE_MOVE_EVERY
  // A fault for the benchmark's own checks (cmake -DZQ_BENCH_FAULT=late-move-N,
  // never in a normal build): the first move of every Nth press waits one tick.
  {
    static thread_local bool wasMoving = false;
    static thread_local long presses = 0;
    const bool started = moveNow && !wasMoving;
    // Stored before moveNow is cleared, so the next tick is no new start and the delayed move goes
    // ahead. With N = 3, presses 0, 3 and 6 are delayed, counting from 0.
    wasMoving = moveNow;
    if (started && presses++ % ZQ_BENCH_FAULT_LATE_MOVE_EVERY == 0) moveNow = false;
  }
#endif
  if (moveNow) {
    if (std::shared_ptr<HeadposeSparseDevice> headpose = GetHeadposeDevice()) {
      if (std::shared_ptr<TransformDispatcher> dispatcher = headpose->GetTransformDispatcher()) {
        // Rotating by the current orientation makes the velocity relative to where the head faces:
        // after a 90 degree turn about y, (0, 0, -1) moves along (-1, 0, 0). The vector is applied
        // once per tick without scaling by elapsed time, so the distance covered depends on the
        // tick rate.
        dispatcher->MovePosition(dispatcher->GetOrientation() * headposeVelocity_);
      }
    }
  }
  return true;
}
