#pragma once

// A subscriber of the server's channel data broadcast, for tests against a
// running `minidaz serve`: it asks the server (found through the registry)
// for the broadcast address and reads the events as they come, hellos
// included. Use it on one thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "dazrequests.pb.h"
#include "messageutils.h"
#include "zmqmessagemanager.h"
#include "zmqmessagepipes.h"

class BroadcastWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  struct Event {
    Clock::time_point at;  // when the watcher read it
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

  // Subscribes to the events whose type name starts with topic (all when
  // empty).
  ::testing::AssertionResult Connect(const std::string& topic = "") {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    AMessagePipeRequestReply* server = manager->GetContext(manager->GetDefaultLocalAddress())
                                           ->GetPipeProvider()
                                           ->GetRequestReplyClient(manager->GetServerAddress(), "watcher");
    zq::daz::GetServerDataEventBroadcastAddress_Reply reply;
    if (server == nullptr || !MessageUtils::SendReceive(server, zq::daz::GetServerDataEventBroadcastAddress(),
                                                        &reply, 5000, nullptr))
      return ::testing::AssertionFailure() << "no broadcast address";
    subscriber_.set(zmq::sockopt::linger, 0);
    subscriber_.set(zmq::sockopt::subscribe, topic);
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
    event.at = Clock::now();
    event.payload = frames[1].to_string();
    return true;
  }

  // The next event on the channel (any channel when empty) that is not a
  // hello, within the deadline.
  bool Next(const std::string& channel, Event& event,
            std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      if (!Receive(event, std::chrono::milliseconds(20)) || event.IsHello()) continue;
      if (channel.empty() || event.channel == channel) return true;
    }
    return false;
  }

  // Everything that arrives within the window.
  std::vector<Event> Collect(std::chrono::milliseconds window) {
    std::vector<Event> events;
    const auto end = Clock::now() + window;
    Event event;
    while (Clock::now() < end) {
      if (Receive(event, std::chrono::milliseconds(5))) events.push_back(event);
    }
    return events;
  }

  // Everything that has arrived so far.
  std::vector<Event> TakeArrived() {
    std::vector<Event> events;
    Event event;
    while (Receive(event, std::chrono::milliseconds(0))) events.push_back(event);
    return events;
  }

  // Drops whatever has arrived so far.
  void Drain() {
    Event event;
    while (Receive(event, std::chrono::milliseconds(0))) {
    }
  }

  // Waits until anything arrives from the device (its hellos come every
  // 250 ms) and drops what came, so what it publishes next is heard. tick,
  // when given, runs between polls (for a device of a manual host).
  bool WaitUntilDeviceLive(int32_t deviceId, const std::function<void()>& tick = nullptr) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    Event event;
    while (Clock::now() < end) {
      if (tick) tick();
      if (Receive(event, std::chrono::milliseconds(20)) && event.deviceId == deviceId) {
        Drain();
        return true;
      }
    }
    return false;
  }

  // Waits for the first event (a hello) on the channel, so what is
  // published on it next is heard.
  bool WaitUntilChannelLive(const std::string& channel) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    Event event;
    while (Clock::now() < end) {
      if (Receive(event, std::chrono::milliseconds(20)) && event.channel == channel) return true;
    }
    return false;
  }

 private:
  zmq::context_t context_;
  zmq::socket_t subscriber_{context_, zmq::socket_type::sub};
};
