#pragma once

// Hosting and watching one sparse device in a test, against a running
// `minidaz serve`: the device lives on a thread of its own as it does in the
// application (built, initialised, ticked and destroyed there, since its
// pipes refuse other threads); a test reaches it through a weak pointer, by
// running code on that thread between ticks, through its request/reply pipe
// and by watching the server's channel data broadcast.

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

#include "dazrequests.pb.h"
#include "deviceclientpipe.h"
#include "manifestprocessor.h"
#include "messageutils.h"
#include "waitfor.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"
#include "zmqmessagepipes.h"

// One device on its host thread: Init and FinishInit once, then ticks until
// Stop, on their own (kAuto) or only when the test asks (kManual), so a
// test knows which tick did what. A failed Init or FinishInit destroys the
// device, as the application's host does.
template <typename Device>
class DeviceTestHost {
 public:
  enum Mode { kAuto, kManual };

  DeviceTestHost() = default;
  ~DeviceTestHost() { Stop(); }
  DeviceTestHost(const DeviceTestHost&) = delete;
  DeviceTestHost& operator=(const DeviceTestHost&) = delete;

  // True when the device was built and runs.
  bool Start(const ManifestProcessor::ManifestData& data, Mode mode = kAuto) {
    mode_ = mode;
    // Shared: the thread may still be inside set_value when Start returns.
    auto built = std::make_shared<std::promise<bool>>();
    std::future<bool> result = built->get_future();
    thread_ = std::thread([this, data, built] { Run(data, *built); });
    return result.get();
  }

  // Ends the ticks; the device is destroyed on its thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::weak_ptr<Device> Weak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return weak_;
  }

  // Runs work on the host thread between two ticks and waits for it;
  // fails the test when no device runs.
  void RunOnHost(std::function<void(Device&)> work) {
    std::packaged_task<void(Device&)> task(std::move(work));
    std::future<void> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) {
        ADD_FAILURE() << "no device runs";
        return;
      }
      work_.push_back(std::move(task));
    }
    wake_.notify_all();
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
  void Run(ManifestProcessor::ManifestData data, std::promise<bool>& built) {
    auto device = std::make_shared<Device>();
    if (!device->Init(data, nullptr) || !device->FinishInit() || !device->Start()) {
      device.reset();
      built.set_value(false);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      weak_ = device;
      running_ = true;
    }
    built.set_value(true);
    while (true) {
      std::deque<std::packaged_task<void(Device&)>> work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !work_.empty() || mode_ == kAuto; });
        work.swap(work_);
        if (stop_ && work.empty()) {
          running_ = false;
          break;
        }
      }
      if (mode_ == kAuto) {
        device->Update();
        ++ticks_;
      }
      for (auto& task : work) task(*device);
    }
    device->Stop();
    device.reset();
  }

  Mode mode_ = kAuto;  // set before the thread starts
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::weak_ptr<Device> weak_;                          // guarded by mutex_
  std::deque<std::packaged_task<void(Device&)>> work_;  // guarded by mutex_
  bool stop_ = false;                                   // guarded by mutex_
  bool running_ = false;                                // guarded by mutex_
  std::atomic<int64_t> ticks_{0};
  std::thread thread_;
};

// A subscriber of the server's channel data broadcast. Use it on one thread.
class ChannelWatcher {
 public:
  struct Event {
    std::string type;
    std::string channel;
    int32_t deviceId = 0;
    std::string payload;

    template <typename Message>
    Message As() const {
      Message message;
      EXPECT_TRUE(message.ParseFromString(payload)) << type << " on " << channel;
      return message;
    }
  };

  // Asks the server that the registry names for its broadcast address.
  ::testing::AssertionResult Connect() {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    AMessagePipeRequestReply* server = manager->GetContext(manager->GetDefaultLocalAddress())
                                           ->GetPipeProvider()
                                           ->GetRequestReplyClient(manager->GetServerAddress(), "watcher");
    zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
    if (server == nullptr || !MessageUtils::SendReceive(server, zq::daz::GetServerDataEventBroadcastAddress(),
                                                        &reply, 5000, nullptr))
      return ::testing::AssertionFailure() << "no broadcast address";
    subscriber_.set(zmq::sockopt::linger, 0);
    subscriber_.set(zmq::sockopt::subscribe, "");
    subscriber_.connect("tcp://" + MessageAddress::FromString(reply.address()).address);
    return ::testing::AssertionSuccess();
  }

  // The next event on the channel (any channel when empty) whose type is
  // not a hello, within the deadline.
  bool Next(const std::string& channel, Event& event,
            std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (!Receive(event, std::chrono::milliseconds(20))) continue;
      if (IsHello(event)) continue;
      if (channel.empty() || event.channel == channel) return true;
    }
    return false;
  }

  // Waits until anything arrives from the device (its hellos come every
  // 250 ms), so what it publishes next is heard. tick, when given, runs
  // between polls (for a device of a manual host).
  bool WaitUntilLive(int32_t deviceId, const std::function<void()>& tick = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Event event;
    while (std::chrono::steady_clock::now() < end) {
      if (tick) tick();
      if (Receive(event, std::chrono::milliseconds(20)) && event.deviceId == deviceId) {
        Drain();
        return true;
      }
    }
    return false;
  }

  // Drops whatever has arrived so far.
  void Drain() {
    Event event;
    while (Receive(event, std::chrono::milliseconds(0))) {
    }
  }

 private:
  static bool IsHello(const Event& event) { return event.type == "zq.ch.HelloDataEvent"; }

  bool Receive(Event& event, std::chrono::milliseconds wait) {
    zmq::pollitem_t item{subscriber_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, wait) == 0) return false;
    std::vector<zmq::message_t> frames;
    do {
      zmq::message_t frame;
      if (!subscriber_.recv(frame)) return false;
      frames.push_back(std::move(frame));
    } while (frames.back().more());
    if (frames.size() != 2) return false;
    if (!ParseEventHeader(frames[0].data(), frames[0].size(), event.type, event.channel, event.deviceId))
      return false;
    event.payload = frames[1].to_string();
    return true;
  }

  zmq::context_t context_;
  zmq::socket_t subscriber_{context_, zmq::socket_type::sub};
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
