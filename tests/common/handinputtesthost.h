#pragma once

// Test support for the hand-tracking and input-controller devices against a
// running `minidaz serve`: a device hosted on a thread of its own
// (devicehostthread.h), the watcher of the server's channel data broadcast
// (broadcastwatcher.h), a client of a device's request/reply pipe, and
// manifest entries built from a channel list.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "broadcastwatcher.h"
#include "daz.pb.h"
#include "dazrequests.pb.h"
#include "deviceclientpipe.h"
#include "devicehostthread.h"
#include "manifestprocessor.h"
#include "messageutils.h"
#include "waitfor.h"
#include "zmqmessagemanager.h"
#include "zmqmessagepipes.h"

// A device entry: producer and observer channels {name, data type} and the
// configuration settings as the text of a JSON object's members.
struct SimDeviceEntry {
  std::string name;
  std::string type;  // "HandTracking", "Input"
  std::vector<std::pair<std::string, std::string>> producers;
  std::vector<std::pair<std::string, std::string>> observers;
  std::string settings;   // e.g. R"("HandTrackingDataChannel": "hands")"
  float updateHertz = 0;  // 0: the device's own rate

  ManifestProcessor::ManifestData Build() const {
    std::string producerNames, observerNames, custom;
    auto add = [&custom](const std::pair<std::string, std::string>& channel) {
      custom += (custom.empty() ? "" : ", ") + std::string(R"({"ChannelName": ")") + channel.first +
                R"(", "ChannelType": ")" + channel.second + R"("})";
    };
    for (const auto& channel : producers) {
      producerNames += (producerNames.empty() ? "\"" : ", \"") + channel.first + "\"";
      add(channel);
    }
    for (const auto& channel : observers) {
      observerNames += (observerNames.empty() ? "\"" : ", \"") + channel.first + "\"";
      add(channel);
    }
    const std::string text =
        R"({"ManifestType": "SparseDevice", "DeviceName": ")" + name + R"(", "DeviceType": ")" + type +
        R"(", "ProducerChannels": [)" + producerNames + R"(], "ObserverChannels": [)" + observerNames +
        R"(], "CustomChannels": [)" + custom + R"(], "ConfigurationSettings": {)" + settings + "}" +
        (updateHertz > 0 ? ", \"UpdateHertz\": " + std::to_string(updateHertz) : "") + "}";
    ManifestProcessor processor;
    EXPECT_TRUE(processor.ProcessManifestString(text)) << text;
    return processor.GetData(name);
  }
};

// One device on its host thread: Init and FinishInit once, then ticks until
// Stop.
template <typename Device>
class HostedSimDevice : public DeviceHostThread<Device> {
 public:
  using Maker = typename DeviceHostThread<Device>::Maker;

  explicit HostedSimDevice(Maker maker = [] { return std::make_shared<Device>(); })
      : maker_(std::move(maker)) {}
  ~HostedSimDevice() { this->Stop(); }

  // True when the device was built and ticks.
  bool Start(const ManifestProcessor::ManifestData& data) {
    return this->StartThread(data, maker_, nullptr, [this](Device& device) { Loop(device); });
  }

  // As Start, but before its first tick the device sends hellos until the
  // watcher hears one on the channel, so that what the first tick publishes
  // reaches the watcher: the server's subscriber joins the device's
  // publisher on its own time after registration, and a slow join (a loaded
  // machine) would lose the first tick's data, which goes out once.
  bool StartHeard(const ManifestProcessor::ManifestData& data, BroadcastWatcher& watcher,
                  const std::string& channel) {
    holdFirstTick_.store(true);
    if (!Start(data)) return false;
    const bool heard = watcher.WaitUntilChannelLive(channel);
    heard_.store(true);
    return heard;
  }

  // Runs work on the host thread between two ticks and waits for it.
  template <typename Work>
  auto RunOnHost(Work work) -> decltype(work(std::declval<Device&>())) {
    using Result = decltype(work(std::declval<Device&>()));
    std::packaged_task<Result(Device&)> task(std::move(work));
    std::future<Result> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(this->mutex_);
      work_.push_back([&task](Device& device) { task(device); });
    }
    return done.get();
  }

  int64_t Ticks() const { return ticks_.load(); }
  // Waits until count more ticks have run.
  bool WaitTicks(int64_t count) {
    const int64_t target = Ticks() + count;
    return WaitFor([&] { return Ticks() >= target; });
  }

 private:
  void Loop(Device& device) {
    while (holdFirstTick_.load() && !heard_.load() && !this->Stopping()) {
      device.SendHelloEvents();
      WaitFor([this] { return heard_.load() || this->Stopping(); }, std::chrono::milliseconds(20));
    }
    while (!this->Stopping()) {
      device.Update();
      RunQueued(device);
      ++ticks_;
    }
    RunQueued(device);
  }

  void RunQueued(Device& device) {
    std::deque<std::function<void(Device&)>> work;
    {
      std::lock_guard<std::mutex> lock(this->mutex_);
      work.swap(work_);
    }
    for (auto& task : work) task(device);
  }

  Maker maker_;
  std::deque<std::function<void(Device&)>> work_;  // guarded by mutex_
  std::atomic<bool> holdFirstTick_{false};         // StartHeard: hellos only until heard_
  std::atomic<bool> heard_{false};
  std::atomic<int64_t> ticks_{0};
};

// A client of a device's request/reply pipe, found through the server. Use
// it on one thread.
class SimDeviceClient {
 public:
  ::testing::AssertionResult Connect(const std::string& deviceName) {
    return ConnectToDevice(deviceName, pipe_);
  }

  // The device's reply, or false (an error answer included).
  template <typename Request, typename Reply>
  bool Ask(const Request& request, Reply& reply) {
    return MessageUtils::SendReceive(pipe_, request, &reply, 5000, nullptr);
  }

  // Sends the request and receives the reply or a zq::daz::Error (then
  // error.IsInitialized()); false when neither came.
  template <typename Request, typename Reply>
  bool AskReplyOrError(const Request& request, Reply& reply, zq::daz::Error& error) {
    if (!MessageUtils::Send(pipe_, request, 5000, nullptr)) return false;
    return MessageUtils::ReceiveOneOf(pipe_, &error, &reply, 5000, nullptr);
  }

  // The text of the zq::daz::Error the device answered with; empty when it
  // answered otherwise or not at all.
  template <typename Request>
  std::string AskForError(const Request& request) {
    zq::daz::Error error;
    zq::daz::Empty other;
    if (!AskReplyOrError(request, other, error) || !error.IsInitialized()) return {};
    return error.message();
  }

 private:
  AMessagePipeRequestReply* pipe_ = nullptr;  // lent by the provider
};
