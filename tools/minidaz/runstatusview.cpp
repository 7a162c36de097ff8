#include "runstatusview.h"

#include <pthread.h>
#include <signal.h>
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
#include "dazrequests.pb.h"
#include "eyetracking.pb.h"
#include "handtracking.pb.h"
#include "input.pb.h"
#include "math.pb.h"
#include "messageutils.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kIdentity[] = "minidaz.status";
// The channels of the shipped manifest.
const char kHeadChannel[] = "HeadPose";
const char kGazeChannel[] = "EyeFixation";
const char* const kControllerPoseChannels[] = {"InputController1Pose", "InputController2Pose"};
constexpr auto kDevicesEvery = std::chrono::seconds(2);
constexpr auto kTerminalEvery = std::chrono::milliseconds(100);
constexpr auto kPlainEvery = std::chrono::milliseconds(500);

AMessagePipeProvider* Provider() {
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  return manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
}

// One request to the server; false when it gives no answer of the expected type.
bool AskServer(const google::protobuf::MessageLite& request, google::protobuf::MessageLite& reply,
               int64_t timeoutMs) {
  AMessagePipeRequestReply* pipe =
      Provider()->GetRequestReplyClient(ZMQMessageManager::Get()->GetServerAddress(), kIdentity);
  if (pipe == nullptr || !MessageUtils::Send(pipe, request, timeoutMs, nullptr)) return false;
  std::unique_ptr<AMessage> answer(pipe->ReceiveNext(timeoutMs, nullptr));
  auto* message = dynamic_cast<ZMQMessage*>(answer.get());
  return message != nullptr && message->GetTypeName() == reply.GetTypeName() &&
         reply.ParseFromString(message->Payload().to_string());
}

glm::vec3 ToVec(const zq::math::ZQVec3f& v) { return glm::vec3(v.x(), v.y(), v.z()); }
glm::quat ToQuat(const zq::math::ZQQuaternionf& q) { return glm::quat(q.w(), q.x(), q.y(), q.z()); }

// v turned by q, keeping v's length.
glm::vec3 TurnKeepingLength(const glm::quat& q, const glm::vec3& v) {
  const float length = glm::length(v);
  if (!(length > 0.0f)) return v;
  return glm::normalize(q * (v / length)) * length;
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

std::string KeyposeName(zq::sd::ZQHandTrackingKeyPose pose) {
  std::string name = zq::sd::ZQHandTrackingKeyPose_Name(pose);
  const std::string prefix = "ZQHandTrackingKeyPose_";
  if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
  return name.empty() ? std::to_string(static_cast<int>(pose)) : name;
}

std::string GestureName(const std::string& full, const std::string& prefix) {
  return full.compare(0, prefix.size(), prefix) == 0 ? full.substr(prefix.size()) : full;
}

}  // namespace

void RunStatus::ApplyTransform(const zq::ch::TransformChannelDataEvent& event, glm::vec3& position,
                               glm::quat& orientation) {
  const glm::quat r = ToQuat(event.transform().rotation());
  const glm::vec3 p = ToVec(event.transform().position());
  if (std::isnan(r.x) || std::isnan(r.y) || std::isnan(r.z) || std::isnan(r.w)) return;
  if (event.absolute_orientation()) {
    orientation = r;
  } else {
    orientation = glm::normalize(event.rotate_relative() ? orientation * r : r * orientation);
  }
  if (event.absolute_position()) {
    position = p;
  } else {
    position += event.translate_relative() ? TurnKeepingLength(orientation, p) : p;
  }
}

bool RunStatus::Apply(const std::string& channel, const std::string& type, const std::string& payload) {
  if (type == zq::ch::TransformChannelDataEvent().GetTypeName()) {
    zq::ch::TransformChannelDataEvent event;
    if (!event.ParsePartialFromString(payload)) return false;
    if (channel == kHeadChannel) {
      ApplyTransform(event, headPosition, headOrientation);
      return true;
    }
    if (channel == kGazeChannel) {
      glm::quat unused(1.0f, 0.0f, 0.0f, 0.0f);
      ApplyTransform(event, gaze, unused);
      return true;
    }
    for (int i = 0; i < 2; ++i) {
      if (channel != kControllerPoseChannels[i]) continue;
      controllers[i].seen = true;
      ApplyTransform(event, controllers[i].position, controllers[i].orientation);
      return true;
    }
    return false;
  }
  if (type == zq::ch::EyeTrackingStateDataEvent().GetTypeName()) {
    zq::ch::EyeTrackingStateDataEvent event;
    if (!event.ParsePartialFromString(payload)) return false;
    leftBlink = event.state().left_blink();
    rightBlink = event.state().right_blink();
    return true;
  }
  if (type == zq::ch::InputControllerDataEvent().GetTypeName()) {
    zq::ch::InputControllerDataEvent event;
    if (!event.ParsePartialFromString(payload) || event.state().controller_id() > 1) return false;
    const auto& state = event.state().controller();
    Controller& shown = controllers[event.state().controller_id()];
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

std::vector<std::string> RunStatus::Lines() const {
  std::vector<std::string> lines;
  lines.push_back("head         " + Position(headPosition) + "   " + Turn(headOrientation));
  lines.push_back(Format("eyes         blink left %-3s right %-3s   gaze ", leftBlink ? "yes" : "no",
                         rightBlink ? "yes" : "no") +
                  Position(gaze));
  for (int i = 0; i < 2; ++i) {
    const Controller& c = controllers[i];
    std::string line = Format("controller %d ", i);
    if (!c.seen) {
      lines.push_back(line + "-");
      continue;
    }
    lines.push_back(line + Position(c.position) + "   " + Turn(c.orientation));
    std::string buttons;
    if (c.bumper) buttons += " bumper";
    if (c.home) buttons += " home";
    lines.push_back(Format("             trigger %.2f   buttons", c.trigger) +
                    (buttons.empty() ? std::string(" -") : buttons) + "   touch " + c.touch + "   gesture " +
                    c.gesture);
  }
  lines.push_back("hands        left " + leftKeypose + "   right " + rightKeypose);
  lines.push_back("last key     " + lastKey);
  // Without the suffix most device names share, so the line fits.
  std::string names;
  for (std::string name : devices) {
    const std::string suffix = "SparseDevice";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      name.resize(name.size() - suffix.size());
    names += (names.empty() ? "" : ", ") + name;
  }
  lines.push_back(Format("devices      %zu registered", devices.size()) +
                  (names.empty() ? "" : ": " + names));
  return lines;
}

StatusView::StatusView() : terminal_(isatty(STDOUT_FILENO) != 0) {}

StatusView::~StatusView() { Stop(); }

bool StatusView::Start(int64_t timeoutMs) {
  timeoutMs_ = timeoutMs;
  zq::daz::GetServerDataEventBroadcastAddress ask;
  zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
  if (!AskServer(ask, reply, timeoutMs)) {
    fprintf(stderr, "minidaz: the server at %s gives no broadcast address\n",
            ZMQMessageManager::Get()->GetServerAddress().ToString().c_str());
    return false;
  }
  broadcastAddress_ = reply.address();
  thread_ = std::thread([this] { Run(); });
  return true;
}

void StatusView::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void StatusView::NoteKey(const std::string& text) {
  std::lock_guard<std::mutex> lock(keyMutex_);
  lastKey_ = text;
}

void StatusView::RefreshDevices(RunStatus& status) {
  zq::daz::GetDeviceInfos ask;
  zq::daz::GetDeviceInfos_Reply reply;
  status.devices.clear();
  // Briefly: the view stops only between requests.
  if (!AskServer(ask, reply, std::min<int64_t>(timeoutMs_, 1000))) {
    status.devices.push_back("(the server does not answer)");
    return;
  }
  for (const auto& info : reply.device_infos()) status.devices.push_back(info.device_name());
}

void StatusView::Draw(const RunStatus& status, bool force) {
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
  MessageAddress address = MessageAddress::FromString(broadcastAddress_);
  AMessagePipeEventListener* listener =
      address.IsEmpty() ? nullptr : Provider()->GetEventListener(address, kIdentity, true);
  if (listener == nullptr) {
    fprintf(stderr, "minidaz: cannot listen on the data broadcast address '%s'\n", broadcastAddress_.c_str());
    ended_.store(true);
    return;
  }
  listener->Subscribe("");
  RunStatus status;
  RefreshDevices(status);
  Draw(status, true);
  const auto every = terminal_ ? kTerminalEvery : kPlainEvery;
  Clock::time_point lastDraw = Clock::now();
  Clock::time_point lastDevices = Clock::now();
  while (!stop_.load()) {
    std::unique_ptr<AMessage> message(listener->ReceiveNext(50, nullptr));
    if (auto* event = dynamic_cast<ZMQChannelMessage*>(message.get())) {
      status.Apply(event->GetChannelName(), event->GetTypeName(), event->Payload().to_string());
    }
    const Clock::time_point now = Clock::now();
    if (now - lastDevices >= kDevicesEvery) {
      RefreshDevices(status);
      lastDevices = now;
    }
    if (now - lastDraw >= every) {
      {
        std::lock_guard<std::mutex> lock(keyMutex_);
        status.lastKey = lastKey_;
      }
      Draw(status, false);
      lastDraw = now;
    }
  }
  {
    std::lock_guard<std::mutex> lock(keyMutex_);
    status.lastKey = lastKey_;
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
