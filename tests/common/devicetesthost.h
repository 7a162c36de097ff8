#pragma once

// Hosting and watching one sparse device in a test, against a running
// `minidaz serve`: the device lives on a thread of its own as it does in the
// application (devicehostthread.h); a test reaches it through a weak
// pointer, by running code on that thread between ticks, through its
// request/reply pipe and by watching the server's channel data broadcast
// (broadcastwatcher.h).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "broadcastwatcher.h"
#include "dazrequests.pb.h"
#include "deviceclientpipe.h"
#include "devicehostthread.h"
#include "manifestprocessor.h"
#include "messageutils.h"
#include "waitfor.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"
#include "zmqmessagepipes.h"

// One device on its host thread: Init and FinishInit once, then ticks until
// Stop, on their own (kAuto) or only when the test asks (kManual), so a
// test knows which tick did what.
template <typename Device>
class DeviceTestHost : public DeviceHostThread<Device> {
 public:
  enum Mode { kAuto, kManual };

  DeviceTestHost() = default;
  ~DeviceTestHost() { this->Stop(); }

  // True when the device was built and runs.
  bool Start(const ManifestProcessor::ManifestData& data, Mode mode = kAuto) {
    mode_ = mode;
    return this->StartThread(
        data, [] { return std::make_shared<Device>(); }, [this] { running_ = true; },
        [this](Device& device) { Loop(device); });
  }

  // Runs work on the host thread between two ticks and waits for it;
  // fails the test when no device runs.
  void RunOnHost(std::function<void(Device&)> work) {
    std::packaged_task<void(Device&)> task(std::move(work));
    std::future<void> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(this->mutex_);
      if (!running_) {
        ADD_FAILURE() << "no device runs";
        return;
      }
      work_.push_back(std::move(task));
    }
    this->wake_.notify_all();
    done.get();
  }

  // Manual mode: one tick, waited for.
  void Tick() {
    RunOnHost([this](Device& device) {
      device.Update();
      ++ticks_;
    });
  }

  // The number of ticks run so far.
  int64_t Ticks() const { return ticks_.load(); }
  // Auto mode: waits until count more ticks have run.
  bool WaitTicks(int64_t count) {
    const int64_t target = Ticks() + count;
    return WaitFor([&] { return Ticks() >= target; });
  }

 private:
  void Loop(Device& device) {
    while (true) {
      std::deque<std::packaged_task<void(Device&)>> work;
      {
        std::unique_lock<std::mutex> lock(this->mutex_);
        this->wake_.wait(lock, [&] { return this->Stopping() || !work_.empty() || mode_ == kAuto; });
        work.swap(work_);
        if (this->Stopping() && work.empty()) {
          running_ = false;
          break;
        }
      }
      if (mode_ == kAuto) {
        device.Update();
        ++ticks_;
      }
      for (auto& task : work) task(device);
    }
  }

  Mode mode_ = kAuto;                                   // set before the thread starts
  std::deque<std::packaged_task<void(Device&)>> work_;  // guarded by mutex_
  bool running_ = false;                                // guarded by mutex_
  std::atomic<int64_t> ticks_{0};
};

inline std::string Base64Encode(const std::string& bytes) {
  static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kDigits[(v >> shift) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

inline std::string Base64Decode(const std::string& text) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = c == 0 ? nullptr : std::strchr(digits, c);
    if (at == nullptr) continue;  // padding
    v = (v << 6) | static_cast<uint32_t>(at - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xff));
    }
  }
  return out;
}

// A client of a device's request/reply pipe, found through the server.
class DeviceClient {
 public:
  ::testing::AssertionResult Connect(const std::string& deviceName) {
    return ConnectToDevice(deviceName, pipe_);
  }

  // Sends the request and waits for the answer, calling tick (when given)
  // between polls: the device of a manual host answers only when it ticks.
  // True for the reply; an error answer fills error instead.
  template <typename Request, typename Reply>
  bool Ask(const Request& request, Reply& reply, const std::function<void()>& tick = nullptr,
           zq::daz::Error* error = nullptr) {
    if (!MessageUtils::Send(pipe_, request, 5000, nullptr)) return false;
    zq::daz::Error refusal;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (tick) tick();
      bool timedOut = false;
      reply.Clear();
      refusal.Clear();
      if (MessageUtils::ReceiveOneOf(pipe_, &reply, &refusal, 20, &timedOut)) {
        // Only the target of the answer's type was filled.
        if (error != nullptr) error->CopyFrom(refusal);
        return !refusal.IsInitialized();
      }
      if (!timedOut) return false;
    }
    return false;
  }

  // The answer's type name and payload bytes, as they came off the wire;
  // empty when there was none.
  template <typename Request>
  std::pair<std::string, std::string> AskRaw(const Request& request,
                                             const std::function<void()>& tick = nullptr) {
    if (!MessageUtils::Send(pipe_, request, 5000, nullptr)) return {};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (tick) tick();
      std::unique_ptr<AMessage> answer(pipe_->ReceiveNext(20, nullptr));
      if (auto* message = dynamic_cast<ZMQMessage*>(answer.get()))
        return {message->GetTypeName(), message->Payload().to_string()};
    }
    return {};
  }

  // The text of the zq::daz::Error the device answered with; empty when it
  // answered otherwise or not at all.
  template <typename Request>
  std::string AskForError(const Request& request, const std::function<void()>& tick = nullptr) {
    zq::daz::Error error;
    zq::daz::Empty other;
    Ask(request, other, tick, &error);
    return error.IsInitialized() ? error.message() : std::string();
  }

 private:
  AMessagePipeRequestReply* pipe_ = nullptr;  // lent by the provider
};
