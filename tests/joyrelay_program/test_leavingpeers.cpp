// Peers that send a device a message it cannot read and leave at once, one
// at a time or in a burst, cost no other peer of the running program its
// answer.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "deviceclientpipe.h"
#include "joyrelayprocess.h"
#include "sparsedevicerequests.pb.h"
#include "zmqmessagepipes.h"

// Named: the batch of the unity build shares anonymous namespaces.
namespace leavingpeers {

using namespace std::chrono;

// Far beyond a device's tick on a busy machine; a lost answer waits it out.
constexpr milliseconds kAnswerDeadline{10000};

// Messages a device cannot read: no delimiter, or too few frames behind it.
const std::vector<std::vector<std::string>>& Unreadable() {
  static const std::vector<std::vector<std::string>> shapes = {
      {""}, {"x"}, {"x", "y"}, {"", "", "zq.sd.GetDeviceMaximumUpdateRate"}};
  return shapes;
}

void SendFrames(zmq::socket_t& socket, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    socket.send(zmq::buffer(frames[i]),
                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

class LeavingPeerTest : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartServer());
    app.emplace(std::vector<std::string>{"-x"});
    app->Start();
    ASSERT_TRUE(WaitForStartUp());
  }
  void TearDown() override {
    if (!app) return;
    app->Type("quit\n");
    EXPECT_EQ(app->Wait().code, 1);
  }

  // The endpoint of a device's requests, as a client pipe connected to it.
  static std::string Endpoint(const std::string& device) {
    AMessagePipeRequestReply* pipe = nullptr;
    if (!ConnectToDevice(device, pipe)) return "";
    return dynamic_cast<ZMQMessagePipeBase*>(pipe)->GetSocket()->get(zmq::sockopt::last_endpoint);
  }

  // A peer that sends `frames` and closes at once; the library still sends
  // them, then ends the connection.
  void Leave(const std::string& endpoint, const std::vector<std::string>& frames) {
    zmq::socket_t peer(zmq, zmq::socket_type::dealer);
    peer.set(zmq::sockopt::linger, 1000);
    peer.connect(endpoint);
    SendFrames(peer, frames);
  }

  // A well-formed request from `peer`: true when its answer came in time.
  static bool Answered(zmq::socket_t& peer) {
    zq::sd::GetDeviceMaximumUpdateRate request;
    SendFrames(peer, {"", "", request.GetTypeName(), request.SerializeAsString()});
    zmq::pollitem_t item{peer.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, kAnswerDeadline) == 0) return false;
    std::vector<std::string> answer;
    zmq::message_t frame;
    do {
      if (!peer.recv(frame, zmq::recv_flags::none)) break;
      answer.emplace_back(static_cast<const char*>(frame.data()), frame.size());
    } while (frame.more());
    EXPECT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer.size() > 2 ? answer[2] : "", zq::sd::GetDeviceMaximumUpdateRate_Reply().GetTypeName());
    return true;
  }

  zmq::socket_t Stayer(const std::string& endpoint) {
    zmq::socket_t peer(zmq, zmq::socket_type::dealer);
    peer.set(zmq::sockopt::linger, 0);
    peer.connect(endpoint);
    return peer;
  }

  std::optional<JoyrelayProcess> app;
  zmq::context_t zmq;
};

TEST_F(LeavingPeerTest, EachRequestAfterALeavingPeerIsAnswered) {
  for (const char* device : {"HeadposeSparseDevice", "PeripheralKeyMouseSparseDevice"}) {
    SCOPED_TRACE(device);
    const std::string endpoint = Endpoint(device);
    ASSERT_FALSE(endpoint.empty());
    zmq::socket_t a = Stayer(endpoint);
    ASSERT_TRUE(Answered(a));
    constexpr int kRounds = 20;
    int lost = 0, round = 0;
    // A lost answer costs the whole deadline: a few tell enough.
    for (; round < kRounds && lost < 2; ++round) {
      Leave(endpoint, Unreadable()[round % Unreadable().size()]);
      lost += Answered(a) ? 0 : 1;
    }
    std::cout << device << ": " << lost << " of " << round << " requests unanswered\n";
    EXPECT_EQ(lost, 0);
  }
}

// A burst of leaving peers: the next request is answered well within the
// deadline once they stop, and while they come.
TEST_F(LeavingPeerTest, ABurstOfLeavingPeersDelaysNoRequest) {
  const std::string endpoint = Endpoint("HeadposeSparseDevice");
  ASSERT_FALSE(endpoint.empty());
  zmq::socket_t a = Stayer(endpoint);
  ASSERT_TRUE(Answered(a));
  constexpr int kBurst = 200;
  int lost = 0;
  for (int i = 0; i < kBurst; ++i) {
    Leave(endpoint, Unreadable()[i % Unreadable().size()]);
    if (i % 50 == 49 && !Answered(a)) ++lost;
  }
  EXPECT_EQ(lost, 0);
  const auto start = steady_clock::now();
  EXPECT_TRUE(Answered(a));
  EXPECT_TRUE(Answered(a));
  std::cout << "after " << kBurst << " leaving peers (" << lost << " of " << kBurst / 50
            << " requests among them unanswered), two requests answered in "
            << duration_cast<milliseconds>(steady_clock::now() - start).count() << " ms\n";
}

}  // namespace leavingpeers
