#pragma once

// A scripted stand-in for the game-controller library: a test plugs and
// unplugs pads and moves their axes and buttons; connections and
// disconnections are announced, like the real library does, from inside
// PollEvents on the thread that polls.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ajoystickbackend.h"

class FakeJoystickBackend : public AJoystickBackend {
 public:
  struct Pad {
    std::string name;  // empty: the pad reports no name
    std::vector<float> axes;
    std::vector<unsigned char> buttons;
  };

  // ---- Test side (any thread) ----

  // Present from now on; the connection is announced on the next poll.
  void Plug(int id, Pad pad) {
    std::lock_guard<std::mutex> lock(mutex_);
    pads_[id] = std::move(pad);
    events_.emplace_back(id, kConnected);
  }
  // Present at once without an announcement (found by the start-up scan).
  void PlugSilently(int id, Pad pad) {
    std::lock_guard<std::mutex> lock(mutex_);
    pads_[id] = std::move(pad);
  }
  void Unplug(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    pads_.erase(id);
    events_.emplace_back(id, kDisconnected);
  }
  void SetAxis(int id, size_t axis, float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& axes = pads_[id].axes;
    if (axis >= axes.size()) axes.resize(axis + 1, 0.0f);
    axes[axis] = value;
  }
  void SetButton(int id, size_t button, bool pressed) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& buttons = pads_[id].buttons;
    if (button >= buttons.size()) buttons.resize(button + 1, 0);
    buttons[button] = pressed ? 1 : 0;
  }
  // A read of the buttons returns only this many from now on.
  void TruncateButtons(int id, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    pads_[id].buttons.resize(count);
  }

  int InitCalls() const { return Count(initCalls_); }
  int TerminateCalls() const { return Count(terminateCalls_); }
  int PollCalls() const { return Count(pollCalls_); }
  bool CallbackInstalled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callback_ != nullptr;
  }

  bool initResult = true;  // set before use
  // Counts Terminate calls; outlives the backend (the application owns it).
  std::shared_ptr<std::atomic<int>> terminations = std::make_shared<std::atomic<int>>(0);

  // ---- Backend side (the polling thread) ----

  bool Init() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++initCalls_;
    return initResult;
  }
  void Terminate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++terminateCalls_;
    ++*terminations;
  }
  bool JoystickPresent(int id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return pads_.count(id) != 0;
  }
  const char* GetJoystickName(int id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto pad = pads_.find(id);
    if (pad == pads_.end() || pad->second.name.empty()) return nullptr;
    names_[id] = pad->second.name;
    return names_[id].c_str();
  }
  const float* GetJoystickAxes(int id, int* count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto pad = pads_.find(id);
    *count = 0;
    if (pad == pads_.end()) return nullptr;
    axesRead_[id] = pad->second.axes;
    *count = static_cast<int>(axesRead_[id].size());
    return axesRead_[id].data();
  }
  const unsigned char* GetJoystickButtons(int id, int* count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto pad = pads_.find(id);
    *count = 0;
    if (pad == pads_.end()) return nullptr;
    buttonsRead_[id] = pad->second.buttons;
    *count = static_cast<int>(buttonsRead_[id].size());
    return buttonsRead_[id].data();
  }
  void SetJoystickCallback(ConnectionCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
  }
  void PollEvents() override {
    std::deque<std::pair<int, int>> events;
    ConnectionCallback callback = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++pollCalls_;
      callback = callback_;
      if (callback == nullptr) return;  // kept for when one is installed
      events.swap(events_);
    }
    for (const auto& [id, event] : events) callback(id, event);
  }

 private:
  int Count(const int& counter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counter;
  }

  mutable std::mutex mutex_;
  std::map<int, Pad> pads_;
  std::deque<std::pair<int, int>> events_;
  ConnectionCallback callback_ = nullptr;
  int initCalls_ = 0;
  int terminateCalls_ = 0;
  int pollCalls_ = 0;
  // What the last reads handed out; valid until the next read of that pad.
  std::map<int, std::string> names_;
  std::map<int, std::vector<float>> axesRead_;
  std::map<int, std::vector<unsigned char>> buttonsRead_;
};
