#pragma once

#include <atomic>
#include <cstdint>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ClientOptions;
namespace zq::ch {
class TransformChannelDataEvent;
}

// What the simulated devices of a run show, kept from their channels: the
// head's pose (the transform events applied one after the other, as the head
// device applies them), the eyes, both input controllers, the hands' key
// poses, the devices registered and the last key sent.
struct RunStatus {
  struct Controller {
    bool seen = false;
    glm::vec3 position{0.0f};
    glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
    float trigger = 0.0f;
    bool bumper = false;
    bool home = false;
    std::string touch = "-";
    std::string gesture = "-";
  };

  glm::vec3 headPosition{0.0f};
  glm::quat headOrientation{1.0f, 0.0f, 0.0f, 0.0f};
  bool leftBlink = false;
  bool rightBlink = false;
  glm::vec3 gaze{0.0f};
  Controller controllers[2];
  std::string leftKeypose = "-";
  std::string rightKeypose = "-";
  std::vector<std::string> devices;
  std::string lastKey = "-";

  // One channel event (fields it lacks read as their defaults); false when
  // it is of no channel shown here or no event at all.
  bool Apply(const std::string& channel, const std::string& type, const std::string& payload);
  // The lines shown, each without a line end.
  std::vector<std::string> Lines() const;

  static void ApplyTransform(const zq::ch::TransformChannelDataEvent& event, glm::vec3& position,
                             glm::quat& orientation);
};

// Shows a RunStatus on standard output: redrawn in place on a terminal, as
// plain lines (each change, at most twice a second) otherwise.
//
// Threads: the view's own thread owns the channel listener, the server
// requests and the drawing; NoteKey may be called from any thread (the last
// key is guarded by keyMutex_).
class StatusView {
 public:
  StatusView();
  ~StatusView();
  StatusView(const StatusView&) = delete;
  StatusView& operator=(const StatusView&) = delete;

  // Looks up the server's broadcast address and starts the thread; prints
  // why and answers false when the server does not answer.
  bool Start(int64_t timeoutMs);
  void Stop();
  void NoteKey(const std::string& text);
  // True once the thread has ended by itself (the server went away).
  bool Ended() const { return ended_.load(); }

 private:
  void Run();
  void Draw(const RunStatus& status, bool force);
  void RefreshDevices(RunStatus& status);

  std::string broadcastAddress_;  // set by Start before the thread runs
  int64_t timeoutMs_ = 2000;
  bool terminal_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::mutex keyMutex_;
  std::string lastKey_ = "-";  // guarded by keyMutex_
  // The view's thread only.
  size_t drawnLines_ = 0;
  std::vector<std::string> lastDrawn_;
};

// minidaz status: the view alone, until Ctrl-C (or --timeout MS).
int RunStatusView(const std::vector<std::string>& arguments, const ClientOptions& options);
