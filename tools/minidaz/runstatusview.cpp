#include "runstatusview.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "amessagepipeprovider.h"
#include "channels.pb.h"
#include "clients.h"
#include "daz.pb.h"
#include "dazevents.pb.h"
#include "dazrequests.pb.h"
#include "eyetracking.pb.h"
#include "handtracking.pb.h"
#include "math.pb.h"
#include "messageutils.h"
#include "protoutils.h"
#include "runstatusreader.h"
#include "sparsedeviceevents.pb.h"
#include "stringutils.h"
#include "terminalcolumns.h"
#include "transformeventapply.h"
#include "waitinterrupt.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"

namespace {

using Clock = std::chrono::steady_clock;

// The caller's thread asks for the addresses; the view's thread has pipes of its own.
const char kIdentity[] = "minidaz.status";
const char kViewIdentity[] = "minidaz.status.view";
const char kEventsIdentity[] = "minidaz.status.events";

// The channels of the shipped manifest, and the device that answers for
// each (none for the hand centres: no request tells where they are).
struct ShownChannel {
  const char* name;
  const char* device;
};
const ShownChannel kChannels[] = {
    {"HeadPose", RunStatus::kHeadDevice},
    {"EyeFixation", RunStatus::kEyeDevice},
    {"EyeTrackingState", RunStatus::kEyeDevice},
    {"InputController1Pose", RunStatus::kInputDevice},
    {"InputController2Pose", RunStatus::kInputDevice},
    {"InputController1State", RunStatus::kInputDevice},
    {"InputController2State", RunStatus::kInputDevice},
    {"HandTrackingData", RunStatus::kHandDevice},
    {"LeftHandCenter", ""},
    {"RightHandCenter", ""},
};
const char kHeadChannel[] = "HeadPose";
const char kGazeChannel[] = "EyeFixation";
const char* const kControllerPoseChannels[] = {"InputController1Pose", "InputController2Pose"};
const char* const kHandCentreChannels[] = {"LeftHandCenter", "RightHandCenter"};

constexpr auto kDevicesEvery = std::chrono::seconds(2);
constexpr auto kTerminalEvery = std::chrono::milliseconds(100);
constexpr auto kPlainEvery = std::chrono::milliseconds(500);
// Devices send a hello on every channel four times a second: the first
// message shows that the subscription reaches the server.
constexpr int64_t kSubscribedWithinMs = 1000;
constexpr int64_t kLongestDeviceAnswerMs = 1000;

AMessagePipeProvider* Provider() {
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  return manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

// A value that would print as "-0.0..." prints as "+0.0...".
float Shown(float value, float precision) { return std::fabs(value) < precision ? 0.0f : value; }

std::string Position(const glm::vec3& p) {
  return Format("x %+.3f y %+.3f z %+.3f", Shown(p.x, 5e-4f), Shown(p.y, 5e-4f), Shown(p.z, 5e-4f));
}

// Yaw (about y), pitch (about x) and roll (about z) in degrees.
std::string Turn(const glm::quat& q) {
  const glm::vec3 angles = glm::degrees(glm::eulerAngles(q));
  return Format("yaw %+6.1f pitch %+6.1f roll %+6.1f", Shown(angles.y, 0.05f), Shown(angles.x, 0.05f),
                Shown(angles.z, 0.05f));
}

std::string PoseText(const RunStatus::Pose& pose) {
  return pose.known ? Position(pose.position) + "   " + Turn(pose.orientation) : "-";
}

std::string KeyposeName(zq::sd::ZQHandTrackingKeyPose pose) {
  std::string name = zq::sd::ZQHandTrackingKeyPose_Name(pose);
  const std::string prefix = "ZQHandTrackingKeyPose_";
  if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  return name.empty() ? std::to_string(static_cast<int>(pose)) : name;
}

std::string GestureName(const std::string& full, const std::string& prefix) {
  return full.compare(0, prefix.size(), prefix) == 0 ? full.substr(prefix.size()) : full;
}

// Follows a transform channel as the device's dispatcher changes its pose.
// A pose not known yet becomes known by an event that gives it whole.
bool FollowPose(RunStatus::Pose& pose, const zq::ch::TransformChannelDataEvent& event, bool positionOnly) {
  if (!ApplyTransformEvent(event, pose.position, pose.orientation)) return false;
  if (event.absolute_position() && (positionOnly || event.absolute_orientation())) pose.known = true;
  return true;
}

// A reset event; the devices take the origin for data that does not parse.
template <typename ResetEvent>
bool ParseReset(const std::string& data, ResetEvent& event) {
  if (event.ParseFromString(data)) return true;
  event.Clear();
  return false;
}

bool BoolSetting(const google::protobuf::RepeatedPtrField<zq::cfg::ConfigurationSetting>& settings,
                 const std::string& name) {
  for (const auto& setting : settings) {
    // As the device reads it: anything but a boolean is false.
    if (setting.name() == name) return setting.value().has_boolean_value() && setting.value().boolean_value();
  }
  return false;
}

std::string GesturePhase(zq::sd::ZQInputControllerTouchpadGestureState state) {
  switch (state) {
    case zq::sd::ZQInputControllerTouchpadGestureState_Start:
      return "started";
    case zq::sd::ZQInputControllerTouchpadGestureState_Continue:
      return "continued";
    default:
      return "ended";
  }
}

// How much of a device name the view shows at most.
constexpr size_t kShownNameBytes = 60;

// A device name as the view shows it (escaped, so that none moves the
// cursor), cut further where it would take more than `room` columns: at a
// character, before the cut marker, which stays whole.
std::string ShownName(const std::string& name, size_t room) {
  std::string shown = LoggedText(name, kShownNameBytes);
  if (Columns(shown) <= room) return shown;
  // Cut after fewer bytes of the name: the marker keeps its width, so the
  // width grows with the bytes kept.
  size_t fits = 0;
  size_t tooWide = std::min(name.size(), kShownNameBytes);
  while (tooWide - fits > 1) {
    const size_t middle = fits + (tooWide - fits) / 2;
    (Columns(LoggedText(name, middle)) <= room ? fits : tooWide) = middle;
  }
  return LoggedText(name, fits);
}

// The names after the label, whole and as many to a line as fit, on at
// most maxLines lines; the rest of the `total` names are counted at the end
// ("+3 more"). A name too wide for a line of its own is cut.
std::vector<std::string> WrapNames(const std::string& label, const std::vector<std::string>& names,
                                   size_t total, size_t width, size_t maxLines) {
  struct Line {
    std::string start;               // the label, or the indent of the lines after it
    std::string separator;           // between the start and what follows it
    std::vector<std::string> names;  // shown, each but the last of all with its comma
    std::string Text() const { return names.empty() ? start : start + separator + Join(names, " "); }
  };
  const std::string indent(13, ' ');
  std::vector<Line> lines{{label, " ", {}}};
  size_t placed = 0;
  for (; placed < names.size(); ++placed) {
    const std::string comma = placed + 1 < total ? "," : "";
    const std::string name = ShownName(names[placed], width - indent.size() - comma.size()) + comma;
    Line& line = lines.back();
    if (Columns(line.Text() + (line.names.empty() ? line.separator : " ") + name) <= width) {
      line.names.push_back(name);
    } else if (lines.size() < maxLines) {
      lines.push_back({indent, "", {name}});
    } else {
      break;
    }
  }
  std::vector<std::string> shown;
  for (const Line& line : lines) shown.push_back(line.Text());
  if (placed >= total) return shown;
  // No room left: whole names come off the last line until the count fits
  // after the last one kept, which loses its comma.
  Line& line = lines.back();
  size_t left = total - placed;
  for (;;) {
    Line counted = line;
    if (!counted.names.empty()) counted.names.back().pop_back();
    shown.back() = counted.Text() + (counted.names.empty() ? counted.separator : " ") + "+" +
                   std::to_string(left) + " more";
    if (Columns(shown.back()) <= width) break;
    if (line.names.empty()) return shown;
    line.names.pop_back();
    ++left;
  }
  // The count alone on its line follows the line before as a name would.
  if (line.names.empty() && lines.size() > 1 && shown[shown.size() - 2].back() == ',') {
    shown[shown.size() - 2].pop_back();
  }
  return shown;
}

// Events without anything to draw but a pose wait for the next redraw;
// the others are drawn before a later one changes them again.
bool IsPoseType(const std::string& type) { return type == zq::ch::TransformChannelDataEvent().GetTypeName(); }

}  // namespace

void RunStatus::Pose::Set(const zq::math::ZQVec3f& p, const zq::math::ZQQuaternionf& o) {
  ProtoUtils::ConvertTo(p, &position);
  ProtoUtils::ConvertTo(o, &orientation);
  known = true;
}

std::string RunStatus::DeviceReadForChannel(const std::string& channel) {
  for (const ShownChannel& shown : kChannels) {
    if (channel == shown.name) return shown.device;
  }
  return "";
}

void RunStatus::TakeControllerState(uint32_t id, const zq::sd::ZQInputControllerState_Controller& state) {
  if (id > 1) return;
  Controller& shown = controllers[id];
  shown.seen = true;
  shown.trigger = state.trigger_normalized();
  shown.bumper = state.button_state_bumper();
  shown.home = state.button_state_home_tap();
  shown.touch.clear();
  for (int i = 0; i < state.is_touch_active_size(); ++i) {
    if (!state.is_touch_active(i) || i >= state.touch_pos_and_force_size()) continue;
    const auto& touch = state.touch_pos_and_force(i);
    shown.touch += Format("%s%d at %+.2f %+.2f", shown.touch.empty() ? "" : ", ", i, touch.x(), touch.y());
  }
  if (shown.touch.empty()) shown.touch = "-";
  shown.gesture =
      GestureName(zq::sd::ZQInputControllerTouchpadGestureType_Name(state.touchpad_gesture().type()),
                  "ZQInputControllerTouchpadGestureType_");
  if (shown.gesture == "Type0") shown.gesture = "-";  // no gesture
  shown.gesturePhase = GesturePhase(state.touchpad_gesture_state());
}

void RunStatus::TakeSettings(
    const google::protobuf::RepeatedPtrField<zq::cfg::ConfigurationSetting>& settings) {
  flagsKnown = true;
  headAbsolute = BoolSetting(settings, "HeadposeAbsoluteMovement");
  controllerAbsolute = BoolSetting(settings, "InputControllerAbsoluteMovement");
}

bool RunStatus::Apply(const std::string& channel, const std::string& type, const std::string& payload) {
  if (type == zq::ch::TransformChannelDataEvent().GetTypeName()) {
    zq::ch::TransformChannelDataEvent event;
    if (!event.ParsePartialFromString(payload)) return false;
    if (channel == kHeadChannel) return FollowPose(head, event, false);
    if (channel == kGazeChannel) return FollowPose(gaze, event, true);
    for (int i = 0; i < 2; ++i) {
      if (channel == kControllerPoseChannels[i]) {
        controllers[i].seen = true;
        return FollowPose(controllers[i].pose, event, false);
      }
      if (channel == kHandCentreChannels[i]) return FollowPose(handCentres[i], event, false);
    }
    return false;
  }
  if (type == zq::ch::EyeTrackingStateDataEvent().GetTypeName()) {
    zq::ch::EyeTrackingStateDataEvent event;
    if (!event.ParsePartialFromString(payload)) return false;
    eyesSeen = true;
    leftBlink = event.state().left_blink();
    rightBlink = event.state().right_blink();
    return true;
  }
  if (type == zq::ch::InputControllerDataEvent().GetTypeName()) {
    zq::ch::InputControllerDataEvent event;
    if (!event.ParsePartialFromString(payload) || event.state().controller_id() > 1) return false;
    TakeControllerState(event.state().controller_id(), event.state().controller());
    return true;
  }
  if (type == zq::ch::HandTrackingDataEvent().GetTypeName()) {
    zq::ch::HandTrackingDataEvent event;
    if (!event.ParsePartialFromString(payload)) return false;
    leftKeypose = KeyposeName(event.data().left_hand_state().keypose());
    rightKeypose = KeyposeName(event.data().right_hand_state().keypose());
    return true;
  }
  return false;
}

bool RunStatus::ApplyDeviceEvent(const std::string& deviceName, const std::string& eventType,
                                 const std::string& data) {
  // A device announces its own resets and stays where it is; another
  // device's reset event puts the pose where the event says (data that does
  // not parse: the first controller or hand, at the origin).
  if (eventType == zq::sd::HeadposeResetEvent().GetTypeName()) {
    if (deviceName == kHeadDevice) return false;
    zq::sd::HeadposeResetEvent event;
    ParseReset(data, event);
    head.Set(event.position(), event.orientation());
    return true;
  }
  if (eventType == zq::sd::InputControllerResetEvent().GetTypeName()) {
    zq::sd::InputControllerResetEvent event;
    const bool parsed = ParseReset(data, event);
    if (event.controller_id() > 1) return false;
    if (deviceName == kInputDevice) {
      if (!parsed) return false;
      ++controllers[event.controller_id()].resetsSent;
      return true;
    }
    controllers[event.controller_id()].pose.Set(event.position(), event.orientation());
    return true;
  }
  if (eventType == zq::sd::HandCenterResetEvent().GetTypeName()) {
    if (deviceName == kHandDevice) return false;
    zq::sd::HandCenterResetEvent event;
    ParseReset(data, event);
    if (event.hand_index() > 1) return false;
    handCentres[event.hand_index()].Set(event.position(), event.orientation());
    return true;
  }
  if (eventType == zq::sd::ConfigurationChangedEvent().GetTypeName() && deviceName == kKeyMouseDevice) {
    zq::sd::ConfigurationChangedEvent event;
    if (!event.ParseFromString(data)) return false;
    TakeSettings(event.settings());
    return true;
  }
  return false;
}

std::vector<std::string> RunStatus::Lines() const {
  std::vector<std::string> lines;
  lines.push_back("head         " + PoseText(head));
  lines.push_back(eyesSeen || gaze.known ? Format("eyes         blink left %-3s right %-3s   gaze ",
                                                  leftBlink ? "yes" : "no", rightBlink ? "yes" : "no") +
                                               (gaze.known ? Position(gaze.position) : "-")
                                         : "eyes         -");
  for (int i = 0; i < 2; ++i) {
    const Controller& c = controllers[i];
    std::string line = Format("controller %d ", i);
    if (!c.seen) {
      lines.push_back(line + "-");
      continue;
    }
    lines.push_back(line + PoseText(c.pose));
    std::string buttons;
    if (c.bumper) buttons += " bumper";
    if (c.home) buttons += " home";
    lines.push_back(Format("             trigger %.2f   buttons", c.trigger) +
                    (buttons.empty() ? std::string(" -") : buttons) +
                    (c.resetsSent > 0 ? Format("   resets sent %d", c.resetsSent) : ""));
    // The touchpad: the gesture first, so that two long touches are what a
    // narrow line cuts.
    const bool noGesture = c.gesture == "-" && c.gesturePhase == "ended";
    lines.push_back("             gesture " + (noGesture ? "-" : c.gesture + " (" + c.gesturePhase + ")") +
                    "   touch " + c.touch);
  }
  lines.push_back("hands        left " + leftKeypose + "   right " + rightKeypose);
  lines.push_back("left centre  " + PoseText(handCentres[0]));
  lines.push_back("right centre " + PoseText(handCentres[1]));
  lines.push_back(flagsKnown ? Format("absolute     head movement %s   controller movement %s",
                                      headAbsolute ? "on" : "off", controllerAbsolute ? "on" : "off")
                             : "absolute     -");
  lines.push_back("last key     " + lastKey);
  // Without the suffix most device names share, so that more fit. The
  // names come from the server: shown escaped, so that none moves the cursor.
  // Three lines hold fewer names than this, whatever the server sends.
  const size_t shownAtMost = std::min(devices.size(), 3 * kLineWidth / 2);
  std::vector<std::string> names;
  for (size_t i = 0; i < shownAtMost; ++i) {
    std::string name = devices[i];
    const std::string suffix = "SparseDevice";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      name.resize(name.size() - suffix.size());
    names.push_back(name);
  }
  const std::string label = Format("devices      %zu registered", devices.size());
  if (!serverAnswers) {
    lines.push_back("devices      - (the server does not answer)");
  } else {
    for (const std::string& line :
         WrapNames(names.empty() ? label : label + ":", names, devices.size(), kLineWidth, 3))
      lines.push_back(line);
  }
  for (const std::string& line : stopped) lines.push_back(line);
  for (std::string& line : lines) line = FitWidth(line, kLineWidth);
  return lines;
}

StatusView::StatusView()
    : terminal_(isatty(STDOUT_FILENO) != 0), stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StatusView::~StatusView() { Stop(); }

bool StatusView::Start(int64_t timeoutMs, const MessageAddress& server) {
  timeoutMs_ = timeoutMs;
  // Asked once: the registry is not read again on every request of the view.
  server_ = server.IsEmpty() ? ZMQMessageManager::Get()->GetServerAddress() : server;
  zq::daz::GetServerDataEventBroadcastAddress ask;
  zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
  if (!AskPeer(server_, kIdentity, ask, reply, timeoutMs)) {
    fprintf(stderr, "minidaz: the server at %s gives no broadcast address\n", server_.ToString().c_str());
    return false;
  }
  broadcastAddress_ = reply.address();
  // Without the server's events the view still runs, without resets and flag changes.
  zq::daz::GetServerEventAddress_Reply events;
  if (AskPeer(server_, kIdentity, zq::daz::GetServerEventAddress(), events, timeoutMs))
    eventAddress_ = events.address();
  thread_ = std::thread([this] { Run(); });
  return true;
}

void StatusView::Stop() {
  stop_.store(true);
  if (stopFd_.IsValid()) {
    const uint64_t one = 1;
    (void)!write(stopFd_.Get(), &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
}

void StatusView::NoteKey(const std::string& text) {
  std::lock_guard<std::mutex> lock(keyMutex_);
  lastKey_ = text;
}

void StatusView::NoteStopped(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(keyMutex_);
  stopped_ = lines;
}

void StatusView::RefreshDevices(RunStatus& status, std::vector<std::string>& registered) {
  zq::daz::GetDeviceInfos_Reply reply;
  status.devices.clear();
  // Briefly: the view stops only between requests.
  status.serverAnswers = AskPeer(server_, kViewIdentity, zq::daz::GetDeviceInfos(), reply,
                                 std::min<int64_t>(timeoutMs_, kLongestDeviceAnswerMs));
  if (!status.serverAnswers) return;
  std::map<std::string, int32_t> ids;
  for (const auto& info : reply.device_infos()) {
    status.devices.push_back(info.device_name());
    ids[info.device_name()] = static_cast<int32_t>(info.device_id());
    // New, or registered anew under another id: it starts over.
    auto known = deviceIds_.find(info.device_name());
    if (known == deviceIds_.end() || known->second != static_cast<int32_t>(info.device_id()))
      registered.push_back(info.device_name());
  }
  deviceIds_ = std::move(ids);
}

void StatusView::Apply(RunStatus& status, const ZMQChannelMessage& message, const std::string& leaveOut) {
  const std::string type = message.GetTypeName();
  // What the device just answered already holds this.
  if (!leaveOut.empty() && RunStatus::DeviceReadForChannel(message.GetChannelName()) == leaveOut) return;
  // A state not drawn yet shows before this one replaces it, however short
  // it lasted (a press and its release within one redraw).
  if (!IsPoseType(type) && stateUndrawn_) Draw(status, false);
  if (status.Apply(message.GetChannelName(), type, message.Payload().to_string()) && !IsPoseType(type))
    stateUndrawn_ = true;
}

void StatusView::ApplyServerEvent(RunStatus& status, const ZMQChannelMessage& message,
                                  std::vector<std::string>& registered) {
  const std::string type = message.GetTypeName();
  if (type == zq::daz::DeviceInitializedEvent().GetTypeName()) {
    zq::daz::DeviceInitializedEvent event;
    if (!event.ParseFromString(message.Payload().to_string())) return;
    // Ready to answer; a device registered anew starts over.
    deviceIds_[event.device_name()] = static_cast<int32_t>(event.device_id());
    registered.push_back(event.device_name());
    return;
  }
  if (type != zq::daz::DeviceEvent().GetTypeName()) return;
  zq::daz::DeviceEvent event;
  if (!event.ParseFromString(message.Payload().to_string())) return;
  if (stateUndrawn_) Draw(status, false);
  if (status.ApplyDeviceEvent(event.device_name(), event.event_type(), event.event_data()))
    stateUndrawn_ = true;
}

void StatusView::Drain(RunStatus& status, AMessagePipeEventListener* data, AMessagePipeEventListener* events,
                       const std::string& justRead, std::vector<std::string>& registered) {
  while (events != nullptr) {
    std::unique_ptr<AMessage> message(events->ReceiveNext(0, nullptr));
    if (message == nullptr) break;
    if (auto* event = dynamic_cast<ZMQChannelMessage*>(message.get()))
      ApplyServerEvent(status, *event, registered);
  }
  while (true) {
    std::unique_ptr<AMessage> message(data->ReceiveNext(0, nullptr));
    if (message == nullptr) break;
    if (auto* event = dynamic_cast<ZMQChannelMessage*>(message.get())) Apply(status, *event, justRead);
  }
}

void StatusView::ReadDevices(RunStatus& status, AMessagePipeEventListener* data,
                             AMessagePipeEventListener* events, std::vector<std::string>& registered) {
  RunStatusReader reader(server_, std::min<int64_t>(timeoutMs_, kLongestDeviceAnswerMs), &stop_);
  while (!registered.empty() && !stop_.load()) {
    const std::string device = registered.front();
    registered.erase(registered.begin());
    // Read again once more comes of it (its next registration, the next list).
    if (!reader.Read(device, status)) deviceIds_.erase(device);
    // Events of its channels that came meanwhile are older than its
    // answers, or in them. (A change the device makes while it answers may
    // count once too often, or not at all, until the next read.)
    Drain(status, data, events, device, registered);
  }
}

void StatusView::Draw(const RunStatus& shown, bool force) {
  RunStatus status = shown;
  {
    std::lock_guard<std::mutex> lock(keyMutex_);
    status.lastKey = lastKey_;
    status.stopped = stopped_;
  }
  stateUndrawn_ = false;
  lastDraw_ = Clock::now();
  std::vector<std::string> lines = status.Lines();
  if (!force && lines == lastDrawn_) return;
  lastDrawn_ = lines;
  std::string out;
  if (terminal_) {
    // A line wider than the terminal would wrap and throw the count off.
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
      for (std::string& line : lines) {
        if (line.size() >= size.ws_col) line.resize(size.ws_col - 1);
      }
    }
    // Lines drawn before and not now are cleared.
    if (lines.size() < drawnLines_) lines.resize(drawnLines_);
    // Back to the first line drawn, then each line rewritten whole.
    if (drawnLines_ > 0) out += "\r\x1b[" + std::to_string(drawnLines_) + "A";
    for (const std::string& line : lines) out += "\r\x1b[2K" + line + "\r\n";
    drawnLines_ = lines.size();
  } else {
    for (const std::string& line : lines) out += line + "\n";
    out += "\n";
  }
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
}

void StatusView::Run() {
  // A stop ends the request the thread waits on at once.
  ScopedWaitInterrupt cutShort(stopFd_.Get());
  MessageAddress address = MessageAddress::FromString(broadcastAddress_);
  AMessagePipeEventListener* data =
      address.IsEmpty() ? nullptr : Provider()->GetEventListener(address, kIdentity, true);
  if (data == nullptr) {
    fprintf(stderr, "minidaz: cannot listen on the data broadcast address '%s'\n",
            LoggedText(broadcastAddress_).c_str());
    ended_.store(true);
    return;
  }
  data->Subscribe("");
  MessageAddress eventAddress = MessageAddress::FromString(eventAddress_);
  AMessagePipeEventListener* events =
      eventAddress.IsEmpty() ? nullptr : Provider()->GetEventListener(eventAddress, kEventsIdentity, true);
  if (events != nullptr) events->Subscribe("zq.daz");

  RunStatus status;
  std::vector<std::string> registered;
  RefreshDevices(status, registered);
  // Read only once the subscription reaches the server: a change right
  // after a device's answer is then never missed.
  if (!registered.empty()) {
    std::unique_ptr<AMessage> first(data->ReceiveNext(kSubscribedWithinMs, nullptr));
    if (auto* event = dynamic_cast<ZMQChannelMessage*>(first.get())) Apply(status, *event, "");
  }
  ReadDevices(status, data, events, registered);
  Draw(status, true);

  const auto every = terminal_ ? kTerminalEvery : kPlainEvery;
  Clock::time_point lastDevices = Clock::now();
  while (!stop_.load()) {
    std::unique_ptr<AMessage> message(data->ReceiveNext(50, nullptr));
    if (auto* event = dynamic_cast<ZMQChannelMessage*>(message.get())) Apply(status, *event, "");
    Drain(status, data, events, "", registered);
    if (Clock::now() - lastDevices >= kDevicesEvery) {
      RefreshDevices(status, registered);
      lastDevices = Clock::now();
    }
    if (!registered.empty()) ReadDevices(status, data, events, registered);
    if (stateUndrawn_ || Clock::now() - lastDraw_ >= every) Draw(status, false);
  }
  Draw(status, false);
}

int RunStatusView(const std::vector<std::string>& arguments, const ClientOptions& options) {
  if (!arguments.empty()) {
    fprintf(stderr, "usage: minidaz status [--timeout MS]\n");
    return EXIT_BAD_INPUT;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int result = EXIT_ANSWERED;
  {
    StatusView view;
    if (!view.Start(options.timeoutMs > 0 ? std::min<int64_t>(options.timeoutMs, 5000) : 5000)) {
      result = EXIT_NO_ANSWER;
    } else {
      // Ends on a signal, at the time-out, or when the view gives up.
      timespec wait{0, 100 * 1000 * 1000};
      const Clock::time_point deadline = options.timeoutMs > 0
                                             ? Clock::now() + std::chrono::milliseconds(options.timeoutMs)
                                             : Clock::time_point::max();
      while (!view.Ended() && Clock::now() < deadline) {
        if (sigtimedwait(&signals, nullptr, &wait) > 0) break;
      }
      if (view.Ended()) result = EXIT_NO_ANSWER;
    }
  }
  ZMQMessageManager::Get()->Cleanup();
  return result;
}
