#pragma once

// Test support for the hand-tracking and input-controller devices against a
// running `minidaz serve`: a device hosted on a thread of its own (built,
// initialised, ticked and destroyed there, as the application's host does:
// its pipes refuse other threads), a listener of the server's channel data
// broadcast, a client of a device's request/reply pipe, and manifest entries
// built from a channel list.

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

#include "daz.pb.h"
#include "dazrequests.pb.h"
#include "deviceclientpipe.h"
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
// Stop. A failed Init or FinishInit destroys the device, as the host does.
template <typename Device>
class HostedSimDevice {
 public:
  using Maker = std::function<std::shared_ptr<Device>()>;

  explicit HostedSimDevice(Maker maker = [] { return std::make_shared<Device>(); })
      : maker_(std::move(maker)) {}
  ~HostedSimDevice() { Stop(); }
  HostedSimDevice(const HostedSimDevice&) = delete;
  HostedSimDevice& operator=(const HostedSimDevice&) = delete;

  // True when the device was built and ticks.
  bool Start(const ManifestProcessor::ManifestData& data) {
    std::promise<bool> built;
    std::future<bool> result = built.get_future();
    thread_ = std::thread([this, data, &built] { Run(data, built); });
    return result.get();
  }

  // As Start, but before its first tick the device sends hellos until the
  // listener hears one on the channel, so that what the first tick publishes
  // reaches the listener: the server's subscriber joins the device's
  // publisher on its own time after registration, and a slow join (a loaded
  // machine) would lose the first tick's data, which goes out once.
  template <typename Listener>
  bool StartHeard(const ManifestProcessor::ManifestData& data, Listener& listener,
                  const std::string& channel) {
    holdFirstTick_.store(true);
    if (!Start(data)) return false;
    const bool heard = listener.WaitUntilLive(channel);
    heard_.store(true);
    return heard;
  }

  // Ends the ticks; the device is destroyed on its thread.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::weak_ptr<Device> Weak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return weak_;
  }
  std::shared_ptr<Device> Lock() const { return Weak().lock(); }

  // Runs work on the host thread between two ticks and waits for it.
  template <typename Work>
  auto RunOnHost(Work work) -> decltype(work(std::declval<Device&>())) {
    using Result = decltype(work(std::declval<Device&>()));
    std::packaged_task<Result(Device&)> task(std::move(work));
    std::future<Result> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
  void Run(ManifestProcessor::ManifestData data, std::promise<bool>& built) {
    std::shared_ptr<Device> device = maker_();
    if (!device->Init(data, nullptr) || !device->FinishInit() || !device->Start()) {
      device.reset();
      built.set_value(false);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      weak_ = device;
    }
    built.set_value(true);
    while (holdFirstTick_.load() && !heard_.load() && !stop_.load()) {
      device->SendHelloEvents();
      WaitFor([this] { return heard_.load() || stop_.load(); }, std::chrono::milliseconds(20));
    }
    while (!stop_.load()) {
      device->Update();
      RunQueued(*device);
      ++ticks_;
    }
    RunQueued(*device);
    device->Stop();
    device.reset();
  }

  void RunQueued(Device& device) {
    std::deque<std::function<void(Device&)>> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work.swap(work_);
    }
    for (auto& task : work) task(device);
  }

  Maker maker_;
  mutable std::mutex mutex_;
  std::weak_ptr<Device> weak_;                     // guarded by mutex_
  std::deque<std::function<void(Device&)>> work_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::atomic<bool> holdFirstTick_{false};  // StartHeard: hellos only until heard_
  std::atomic<bool> heard_{false};
  std::atomic<int64_t> ticks_{0};
  std::thread thread_;
};

// A subscriber of the server's channel data broadcast (hellos included).
// Use it on one thread.
class BroadcastListener {
 public:
  struct Event {
    std::string type;
    std::string channel;
    int32_t deviceId = 0;
    std::string payload;

    bool IsHello() const { return type == "zq.ch.HelloDataEvent"; }
    template <typename Message>
    Message As() const {
      Message message;
      EXPECT_TRUE(message.ParseFromString(payload)) << type << " on " << channel;
      return message;
    }
  };

  ::testing::AssertionResult Connect() {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    AMessagePipeRequestReply* server = manager->GetContext(manager->GetDefaultLocalAddress())
                                           ->GetPipeProvider()
                                           ->GetRequestReplyClient(manager->GetServerAddress(), "listener");
    zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
    if (server == nullptr || !MessageUtils::SendReceive(server, zq::daz::GetServerDataEventBroadcastAddress(),
                                                        &reply, 5000, nullptr))
      return ::testing::AssertionFailure() << "no broadcast address";
    subscriber_.set(zmq::sockopt::linger, 0);
    subscriber_.set(zmq::sockopt::subscribe, "");
    subscriber_.connect("tcp://" + MessageAddress::FromString(reply.address()).address);
    return ::testing::AssertionSuccess();
  }

  // The next event (hellos included) within the wait.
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

  // The next event on the channel that is not a hello.
  bool Next(const std::string& channel, Event& event,
            std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (Receive(event, std::chrono::milliseconds(20)) && !event.IsHello() && event.channel == channel)
        return true;
    }
    return false;
  }

  // Everything that arrives within the window.
  std::vector<Event> Collect(std::chrono::milliseconds window) {
    std::vector<Event> events;
    const auto end = std::chrono::steady_clock::now() + window;
    Event event;
    while (std::chrono::steady_clock::now() < end) {
      if (Receive(event, std::chrono::milliseconds(5))) events.push_back(event);
    }
    return events;
  }

  // Waits for the device's first hello, so what it publishes next is heard.
  bool WaitUntilLive(const std::string& channel) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Event event;
    while (std::chrono::steady_clock::now() < end) {
      if (Receive(event, std::chrono::milliseconds(20)) && event.channel == channel) return true;
    }
    return false;
  }

  void Drain() {
    Event event;
    while (Receive(event, std::chrono::milliseconds(0))) {
    }
  }

 private:
  zmq::context_t context_;
  zmq::socket_t subscriber_{context_, zmq::socket_type::sub};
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

  // The text of the zq::daz::Error the device answered with; empty when it
  // answered otherwise or not at all.
  template <typename Request>
  std::string AskForError(const Request& request) {
    if (!MessageUtils::Send(pipe_, request, 5000, nullptr)) return {};
    zq::daz::Error error;
    zq::daz::Empty other;
    if (!MessageUtils::ReceiveOneOf(pipe_, &error, &other, 5000, nullptr) || !error.IsInitialized())
      return {};
    return error.message();
  }

 private:
  AMessagePipeRequestReply* pipe_ = nullptr;  // lent by the provider
};
