// A device's reply server serves many peers on one socket. Whatever one
// peer sends (of any shape, then staying or leaving at once, once or many
// times), every other peer's request is still answered, and the peer that
// sent it hears what it always heard.
#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daz.pb.h"
#include "heldmemory.h"
#include "testsupport.h"
#include "zmqmessagecontext.h"
#include "zmqmessagepipeprovider.h"
#include "zmqmessagepipes.h"

// Named: the batch of the unity build shares anonymous namespaces.
namespace replypeers {

using namespace std::chrono;
using namespace std::string_literals;

// Far beyond a round trip on a busy machine; a lost answer waits it out.
constexpr milliseconds kAnswerDeadline{10000};

// The linger is the connection's from the start: each connection takes the
// socket's options as they stand when it is made.
zmq::socket_t Dealer(zmq::context_t& context, int32_t port, int lingerMs = 0) {
  zmq::socket_t socket(context, zmq::socket_type::dealer);
  socket.set(zmq::sockopt::linger, lingerMs);
  socket.connect("tcp://127.0.0.1:" + std::to_string(port));
  return socket;
}

void SendFrames(zmq::socket_t& socket, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    socket.send(zmq::buffer(frames[i]),
                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

// One whole message if one is there now; empty otherwise.
std::vector<std::string> TakeMessage(zmq::socket_t& socket) {
  std::vector<std::string> frames;
  zmq::message_t frame;
  if (!socket.recv(frame, zmq::recv_flags::dontwait)) return frames;
  frames.push_back(FrameText(frame));
  while (frame.more() && socket.recv(frame, zmq::recv_flags::none)) frames.push_back(FrameText(frame));
  return frames;
}

// A reply server made by the provider, with the test as its device: every
// request is answered with its own payload under the type "zq.daz.Empty".
struct Server {
  Server() : context(FreeSocketAddress(), &zmq) {
    address = FreeSocketAddress(&port);
    pipe = context.GetPipeProvider()->GetRequestReplyServer(address, "peers");
    base = dynamic_cast<ZMQMessagePipeBase*>(pipe);
  }
  ~Server() {
    if (pipe != nullptr) context.GetPipeProvider()->DisposePipe(pipe);
  }

  // Serves whatever comes for up to waitMs.
  void Serve(int64_t waitMs) {
    std::unique_ptr<AMessage> request(pipe->ReceiveNext(waitMs, nullptr));
    if (!request) return;
    ZMQMessage answer;
    answer.SetTypeName("zq.daz.Empty");
    answer.Payload().copy(static_cast<ZMQMessage*>(request.get())->Payload());
    EXPECT_TRUE(pipe->SendNext(&answer, 1000, nullptr));
  }

  // Serves until `peer` holds a message or the deadline passes.
  std::vector<std::string> ServeUntilAnswered(zmq::socket_t& peer, milliseconds deadline = kAnswerDeadline) {
    const auto end = steady_clock::now() + deadline;
    while (true) {
      std::vector<std::string> answer = TakeMessage(peer);
      if (!answer.empty() || steady_clock::now() > end) return answer;
      Serve(5);
    }
  }

  // A request from `peer` with `token` as payload is answered with it.
  bool RoundTrip(zmq::socket_t& peer, const std::string& token) {
    SendFrames(peer, {"", "", "zq.daz.Empty", token});
    std::vector<std::string> answer = ServeUntilAnswered(peer);
    EXPECT_EQ(answer, (std::vector<std::string>{"", "", "zq.daz.Empty", token})) << token;
    return answer.size() == 4 && answer[3] == token;
  }

  // Waits until the socket holds a message, without taking it.
  bool HoldsMessage(milliseconds deadline = kAnswerDeadline) {
    zmq_pollitem_t item{base->GetSocket()->handle(), 0, ZMQ_POLLIN, 0};
    const bool holds = zmq_poll(&item, 1, static_cast<long>(deadline.count())) == 1;
    base->ForgetIdle();
    return holds;
  }

  zmq::context_t zmq;
  ZMQMessageContext context;
  MessageAddress address;
  int32_t port = 0;
  AMessagePipeRequestReply* pipe = nullptr;
  ZMQMessagePipeBase* base = nullptr;
};

// Tells when the server's socket has seen a peer's connection end.
struct DisconnectWatch {
  DisconnectWatch(Server& server, const std::string& name) : events(server.zmq, zmq::socket_type::pair) {
    const std::string endpoint = "inproc://disconnects." + name;
    EXPECT_EQ(zmq_socket_monitor(server.base->GetSocket()->handle(), endpoint.c_str(), ZMQ_EVENT_DISCONNECTED),
              0);
    events.connect(endpoint);
  }
  bool Seen() {
    zmq_pollitem_t item{events.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, static_cast<long>(kAnswerDeadline.count())) != 1) return false;
    // The event and the endpoint that went with it.
    TakeMessage(events);
    TakeMessage(events);
    return true;
  }
  zmq::socket_t events;
};

enum class Heard { kNothing, kError, kAnswer };

struct Shape {
  const char* name;
  std::vector<std::string> frames;  // as the peer's DEALER sends them
  Heard heard;                      // what that peer hears while it stays
};

// A well-formed request behind an envelope of `prefix` frames besides the
// routing id and the delimiter.
std::vector<std::string> RequestBehind(std::vector<std::string> prefix) {
  for (const char* frame : {"", "", "zq.daz.Empty", "theirs"}) prefix.emplace_back(frame);
  return prefix;
}

// What a peer may send: the envelope's delimiter alone, frames without it,
// wrong numbers of frames after it, bytes of no meaning, an envelope longer
// than a peer's, and a well-formed request.
const std::vector<Shape>& Shapes() {
  static const std::vector<Shape> shapes = {
      {"an envelope of too many frames", RequestBehind(std::vector<std::string>(40, "r")), Heard::kNothing},
      {"an envelope of too many bytes", RequestBehind({std::string(64 * 1024, 'r')}), Heard::kNothing},
      {"empty frame", {""}, Heard::kNothing},
      {"one short frame", {"x"}, Heard::kNothing},
      {"short frames without delimiter", {"x", "y"}, Heard::kNothing},
      {"garbage", {"\xff\x00\x01garbage"s}, Heard::kNothing},
      {"two empty frames", {"", ""}, Heard::kError},
      {"delimiter and one frame", {"", "zq.daz.Empty"}, Heard::kError},
      {"delimiter and two frames", {"", "", "zq.daz.Empty"}, Heard::kError},
      {"delimiter and four frames", {"", "", "zq.daz.Empty", "", "surplus"}, Heard::kError},
      {"garbage after the delimiter", {"", "\xff\x00"s, "\x01"s, "\x02\x03"s}, Heard::kAnswer},
      {"well-formed", {"", "", "zq.daz.Empty", "theirs"}, Heard::kAnswer},
  };
  return shapes;
}

// The peer stays: it hears what its message calls for, and another peer's
// requests before and after are answered.
TEST(ReplyServerPeers, AStayingPeerHearsWhatItsMessageCallsForAndOthersAreServed) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    Server server;
    ASSERT_NE(server.pipe, nullptr);
    zmq::socket_t a = Dealer(server.zmq, server.port);
    ASSERT_TRUE(server.RoundTrip(a, "before"));
    zmq::socket_t b = Dealer(server.zmq, server.port);
    SendFrames(b, shape.frames);
    ASSERT_TRUE(server.HoldsMessage());
    if (shape.heard != Heard::kNothing) {
      std::vector<std::string> heard = server.ServeUntilAnswered(b);
      ASSERT_EQ(heard.size(), 4u);
      EXPECT_EQ(heard[0], "");
      if (shape.heard == Heard::kAnswer) {
        EXPECT_EQ(heard[3], shape.frames[3]);
      } else {
        EXPECT_EQ(heard[2], "zq.daz.Error");
        zq::daz::Error error;
        ASSERT_TRUE(error.ParseFromString(heard[3]));
        EXPECT_NE(error.message().find("malformed request"), std::string::npos) << error.message();
      }
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.RoundTrip(a, "after " + std::to_string(i)));
    EXPECT_TRUE(TakeMessage(b).empty());
  }
}

// The peer leaves as soon as its message is there: the answer it would have
// heard goes nowhere, and the next peer's requests are answered all the same.
TEST(ReplyServerPeers, APeerThatLeavesAtOnceCostsNoOtherPeerItsAnswer) {
  int round = 0;
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    Server server;
    ASSERT_NE(server.pipe, nullptr);
    DisconnectWatch disconnects(server, "leaving." + std::to_string(++round));
    zmq::socket_t a = Dealer(server.zmq, server.port);
    ASSERT_TRUE(server.RoundTrip(a, "before"));
    {
      zmq::socket_t b = Dealer(server.zmq, server.port);
      SendFrames(b, shape.frames);
      ASSERT_TRUE(server.HoldsMessage());
    }
    ASSERT_TRUE(disconnects.Seen());
    // A poll takes in the socket's news: the leaving peer's connection is
    // known to have ended when its message is read.
    ASSERT_TRUE(server.HoldsMessage());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.RoundTrip(a, "after " + std::to_string(i)));
  }
}

// Many peers leave at once after a message of every shape, while another
// peer's requests keep coming: each of those is answered.
TEST(ReplyServerPeers, ManyLeavingPeersCostNoOtherPeerAnAnswer) {
  Server server;
  ASSERT_NE(server.pipe, nullptr);
  zmq::socket_t a = Dealer(server.zmq, server.port);
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    for (const Shape& shape : Shapes()) {
      // Closed at once, while the library still sends what it was given.
      zmq::socket_t b = Dealer(server.zmq, server.port, 1000);
      SendFrames(b, shape.frames);
    }
    ASSERT_TRUE(server.RoundTrip(a, "round " + std::to_string(round)));
  }
}

// A request whose envelope holds a million frames (some 3 MB on the wire) is
// dropped, its sender hears nothing, what it took goes back, and another
// peer is answered meanwhile.
TEST(ReplyServerPeers, AMillionFrameEnvelopeIsDroppedAndItsMemoryGoesBack) {
  Server server;
  ASSERT_NE(server.pipe, nullptr);
  zmq::socket_t a = Dealer(server.zmq, server.port);
  zmq::socket_t b = Dealer(server.zmq, server.port);
  ASSERT_TRUE(server.RoundTrip(a, "before"));
  ASSERT_TRUE(server.RoundTrip(b, "before"));
  const size_t before = HeldMemoryBytes();

  constexpr int kFrames = 1000000;
  for (int i = 0; i < kFrames; ++i) b.send(zmq::buffer("r", 1), zmq::send_flags::sndmore);
  SendFrames(b, {"", "", "zq.daz.Empty", "long"});
  // Whole: some 20 s on two busy cores under the sanitizers.
  ASSERT_TRUE(server.HoldsMessage(minutes(3)));
  // Read behind the long one (its frames are read one by one).
  SendFrames(a, {"", "", "zq.daz.Empty", "meanwhile"});
  EXPECT_EQ(server.ServeUntilAnswered(a, minutes(3)), (std::vector<std::string>{"", "", "zq.daz.Empty", "meanwhile"}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.RoundTrip(a, "after " + std::to_string(i)));
  EXPECT_TRUE(TakeMessage(b).empty());
  // Against some 64 MB kept for good.
  constexpr size_t kSlack = 4 * 1024 * 1024;
  EXPECT_LT(HeldMemoryBytes(), before + kSlack) << "held before: " << before;
  EXPECT_TRUE(server.RoundTrip(b, "after"));
}

}  // namespace replypeers
