#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configurationsettings.pb.h"
#include "fdutils_posix.h"
#include "input.pb.h"
#include "math.pb.h"
#include "messageaddress.h"

struct ClientOptions;
class AMessagePipeEventListener;
class ZMQChannelMessage;

// What the simulated devices of a run show: the poses and states read from
// the devices themselves, then kept up to date from their channels (each
// transform event applied as the devices' transform dispatchers apply it)
// and from the events the devices raise through the server (reset events,
// configuration changes).
struct RunStatus {
  // The devices of the shipped manifest.
  static constexpr const char* kHeadDevice = "HeadposeSparseDevice";
  static constexpr const char* kInputDevice = "InputSparseDevice";
  static constexpr const char* kEyeDevice = "EyeTrackingSparseDevice";
  static constexpr const char* kHandDevice = "HandTrackingSparseDevice";
  static constexpr const char* kKeyMouseDevice = "PeripheralKeyMouseSparseDevice";

  // A pose the view follows; unknown ("-") until it is read from its device
  // or an event gives it whole.
  struct Pose {
    bool known = false;
    glm::vec3 position{0.0f};
    glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
    void Set(const glm::vec3& p, const glm::quat& o) {
      position = p;
      orientation = o;
      known = true;
    }
    // As a device answers or announces it.
    void Set(const zq::math::ZQVec3f& p, const zq::math::ZQQuaternionf& o);
  };
  struct Controller {
    bool seen = false;  // read from the device, or a state of it published
    Pose pose;
    float trigger = 0.0f;
    bool bumper = false;
    bool home = false;
    std::string touch = "-";
    std::string gesture = "-";
    // Where the gesture is: "started", "continued" or "ended" as the device
    // publishes it; "active" as read from the device, whose requests tell
    // only whether it has ended. The device keeps an ended gesture's type.
    std::string gesturePhase = "ended";
    int resetsSent = 0;  // reset events the device announced for it
  };

  Pose head;
  bool eyesSeen = false;
  bool leftBlink = false;
  bool rightBlink = false;
  Pose gaze;
  Controller controllers[2];
  std::string leftKeypose = "-";
  std::string rightKeypose = "-";
  Pose handCentres[2];  // left, right
  // The keyboard-and-mouse device's absolute movement flags.
  bool flagsKnown = false;
  bool headAbsolute = false;
  bool controllerAbsolute = false;
  std::vector<std::string> devices;
  bool serverAnswers = true;  // false: the devices are not known, not none
  std::string lastKey = "-";
  // Said of the processes the view follows that are stopped ("": none).
  std::vector<std::string> stopped;

  // One channel event (fields it lacks read as their defaults); false when
  // it is of no channel shown here or no event at all.
  bool Apply(const std::string& channel, const std::string& type, const std::string& payload);
  // One event a device raised, as the server passes it on (its device,
  // event type and data); false when it changes nothing shown here.
  bool ApplyDeviceEvent(const std::string& deviceName, const std::string& eventType, const std::string& data);
  // A controller's state as the input device publishes it (0 or 1).
  void TakeControllerState(uint32_t id, const zq::sd::ZQInputControllerState_Controller& state);
  // All of the keyboard-and-mouse device's settings.
  void TakeSettings(const google::protobuf::RepeatedPtrField<zq::cfg::ConfigurationSetting>& settings);
  // The lines shown, each without a line end and at most kLineWidth
  // characters long (cut where a value is too long to fit).
  std::vector<std::string> Lines() const;
  // A line this long fits a terminal of 80 columns without touching its
  // last column, where some terminals wrap at once.
  static constexpr size_t kLineWidth = 79;

  // The device whose state a channel carries and whose requests tell the
  // same; empty for channels the devices cannot be asked about (the hand
  // centres) and channels not shown.
  static std::string DeviceReadForChannel(const std::string& channel);
};

// Shows a RunStatus on standard output: redrawn in place on a terminal, as
// plain lines (each change, at most twice a second) otherwise.
//
// It starts from what the devices hold when it starts, and reads a device
// again whenever it registers (after the server pruned it, or when the view
// started before the program), since a device registered anew starts over.
//
// Threads: the view's own thread owns the listeners, the server and device
// requests and the drawing; NoteKey and NoteStopped may be called from any
// thread (the last key and the stopped processes are guarded by keyMutex_).
class StatusView {
 public:
  StatusView();
  ~StatusView();
  StatusView(const StatusView&) = delete;
  StatusView& operator=(const StatusView&) = delete;

  // Looks up the server's addresses (at `server` when one is given, else
  // where the registry points) and starts the thread; prints why and
  // answers false when the server does not answer.
  bool Start(int64_t timeoutMs, const MessageAddress& server = MessageAddress());
  // Ends the thread without waiting for the request it may be waiting on.
  void Stop();
  void NoteKey(const std::string& text);
  // Lines on the processes followed that are stopped, shown under the
  // view's others (none: nothing is stopped).
  void NoteStopped(const std::vector<std::string>& lines);
  // True once the thread has ended by itself (the server went away).
  bool Ended() const { return ended_.load(); }

 private:
  void Run();
  // Draws the status with the last key; unchanged lines are not drawn again
  // unless forced.
  void Draw(const RunStatus& status, bool force);
  // The registered devices into status.devices; the devices that are new
  // since the last call (or registered anew) into `registered`.
  void RefreshDevices(RunStatus& status, std::vector<std::string>& registered);
  // Reads the devices of `registered`, in turn, emptying it.
  void ReadDevices(RunStatus& status, AMessagePipeEventListener* data, AMessagePipeEventListener* events,
                   std::vector<std::string>& registered);
  // Applies what the listeners hold now, leaving out the channels of the
  // device `justRead`; the devices that the server says are ready go into
  // `registered`.
  void Drain(RunStatus& status, AMessagePipeEventListener* data, AMessagePipeEventListener* events,
             const std::string& justRead, std::vector<std::string>& registered);
  void Apply(RunStatus& status, const ZMQChannelMessage& message, const std::string& leaveOut);
  void ApplyServerEvent(RunStatus& status, const ZMQChannelMessage& message,
                        std::vector<std::string>& registered);

  // Set by Start before the thread runs.
  MessageAddress server_;
  std::string broadcastAddress_;
  std::string eventAddress_;
  int64_t timeoutMs_ = 2000;
  bool terminal_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Readable once Stop was called: cuts the thread's waits short.
  UniqueFd stopFd_;
  std::atomic<bool> ended_{false};
  std::mutex keyMutex_;
  std::string lastKey_ = "-";         // guarded by keyMutex_
  std::vector<std::string> stopped_;  // guarded by keyMutex_
  // The view's thread only.
  size_t drawnLines_ = 0;
  std::vector<std::string> lastDrawn_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool stateUndrawn_ = false;                 // a state change waits for its drawing
  std::map<std::string, int32_t> deviceIds_;  // the registered devices by name
};

// minidaz status: the view alone, until Ctrl-C (or --timeout MS).
int RunStatusView(const std::vector<std::string>& arguments, const ClientOptions& options);
