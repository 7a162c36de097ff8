// Frames from peers as the pipes parse them: event messages (header frame
// and payload frame) on an event listener, requests (host, type name,
// payload) on a device's request/reply server pipe, and answers on a
// client pipe. The first byte picks the pipe; the rest is the frames of one
// message, separated by "\n--\n". Fresh in-process sockets for each input,
// closed without lingering so that they do not pile up. The target's own
// socket calls go through RetryInterrupted: see fuzzsockets.h.

#include <cerrno>
#include <chrono>
#include <thread>
#include <zmq.hpp>

#include "fuzzsockets.h"
#include "fuzzsupport.h"
#include "zmqmessagepipes.h"

namespace {

zmq::context_t* context = nullptr;
int counter = 0;

// A new socket that does not linger. Closed sockets are freed by libzmq's
// reaper thread on its own time; a fast run can reach the context's socket
// limit before it catches up, so a new socket waits for it (at most 5 s).
zmq::socket_t NewSocket(zmq::socket_type type) {
  for (int attempt = 0;; ++attempt) {
    try {
      zmq::socket_t socket(*context, type);
      fuzz::RetryInterrupted([&] { socket.set(zmq::sockopt::linger, 0); });
      return socket;
    } catch (const zmq::error_t& e) {
      if (e.num() != EMFILE || attempt >= 5000) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void SendFrames(zmq::socket_t& socket, const std::vector<std::string>& frames, bool delimiter) {
  if (delimiter)
    fuzz::RetryInterrupted([&] { return socket.send(zmq::message_t(), zmq::send_flags::sndmore); });
  for (size_t i = 0; i < frames.size(); ++i) {
    fuzz::RetryInterrupted([&] {
      return socket.send(zmq::buffer(frames[i]),
                         i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    });
  }
}

void DrainAll(zmq::socket_t& socket) {
  zmq::message_t frame;
  while (fuzz::RetryInterrupted([&] { return socket.recv(frame, zmq::recv_flags::dontwait); })) {
  }
}

void EventListener(const std::vector<std::string>& frames) {
  const std::string endpoint = "inproc://fuzz.events." + std::to_string(++counter);
  zmq::socket_t publisher = NewSocket(zmq::socket_type::xpub);
  fuzz::RetryInterrupted([&] { publisher.bind(endpoint); });
  auto socket = std::make_unique<zmq::socket_t>(NewSocket(zmq::socket_type::sub));
  fuzz::RetryInterrupted([&] { socket->connect(endpoint); });
  ZMQMessagePipeEventListener listener(nullptr, MessageAddress::FromString("LOOPBACK:fuzz.events"),
                                       std::move(socket), true);
  listener.Subscribe("");
  zmq::message_t subscription;
  // The subscription has arrived.
  if (!fuzz::RetryInterrupted([&] { return publisher.recv(subscription, zmq::recv_flags::none); })) return;
  SendFrames(publisher, frames, false);
  bool timedOut = false;
  delete listener.ReceiveNext(100, &timedOut);
  delete listener.ReceiveNext(0, &timedOut);
}

void RequestServer(const std::vector<std::string>& frames) {
  const std::string endpoint = "inproc://fuzz.requests." + std::to_string(++counter);
  auto socket = std::make_unique<zmq::socket_t>(NewSocket(zmq::socket_type::router));
  fuzz::RetryInterrupted([&] {
    socket->set(zmq::sockopt::sndtimeo, 100);
    socket->bind(endpoint);
  });
  ZMQMessagePipeRequestReply server(nullptr, MessageAddress::FromString("LOOPBACK:fuzz.requests"),
                                    std::move(socket), true, "device");
  zmq::socket_t peer = NewSocket(zmq::socket_type::dealer);
  fuzz::RetryInterrupted([&] { peer.connect(endpoint); });
  SendFrames(peer, frames, true);
  bool timedOut = false;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<AMessage> request(server.ReceiveNext(i == 0 ? 100 : 0, &timedOut));
    if (!request) continue;
    request->GetTypeName();
    ZMQMessage answer;
    answer.SetTypeName("zq.daz.Empty");
    server.SendNext(&answer, 100, &timedOut);
  }
  DrainAll(peer);
}

void RequestClient(const std::vector<std::string>& frames) {
  const std::string endpoint = "inproc://fuzz.answers." + std::to_string(++counter);
  zmq::socket_t peer = NewSocket(zmq::socket_type::router);
  fuzz::RetryInterrupted([&] { peer.bind(endpoint); });
  auto socket = std::make_unique<zmq::socket_t>(NewSocket(zmq::socket_type::req));
  fuzz::RetryInterrupted([&] {
    socket->set(zmq::sockopt::req_relaxed, 1);
    socket->set(zmq::sockopt::req_correlate, 1);
    socket->set(zmq::sockopt::rcvtimeo, 100);
    socket->connect(endpoint);
  });
  ZMQMessagePipeRequestReply client(nullptr, MessageAddress::FromString("LOOPBACK:fuzz.answers"),
                                    std::move(socket), true, "client");
  ZMQMessage request;
  request.SetTypeName("zq.sd.RequestStats");
  bool timedOut = false;
  if (!client.SendNext(&request, 100, &timedOut)) return;
  // The request as the router sees it: identity, correlation id, delimiter
  // and the three frames; the answer goes back under the same envelope.
  std::vector<zmq::message_t> envelope;
  while (true) {
    zmq::message_t frame;
    if (!fuzz::RetryInterrupted([&] { return peer.recv(frame, zmq::recv_flags::none); })) return;
    const bool delimiter = frame.size() == 0;
    const bool more = frame.more();
    envelope.push_back(std::move(frame));
    if (delimiter || !more) break;
  }
  DrainAll(peer);
  for (zmq::message_t& frame : envelope)
    fuzz::RetryInterrupted([&] { return peer.send(frame, zmq::send_flags::sndmore); });
  SendFrames(peer, frames, false);
  delete client.ReceiveNext(100, &timedOut);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  context = new zmq::context_t();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text = fuzz::Text(data + 1, size - 1);

  // The header parser on the bytes themselves.
  std::string typeName, channelName;
  int32_t deviceId = 0;
  if (ParseEventHeader(text.data(), text.size(), typeName, channelName, deviceId))
    BuildEventHeader(typeName, channelName, deviceId);

  const std::vector<std::string> frames = fuzz::SplitParts(text, "\n--\n");
  if (frames.size() > 16) return 0;
  switch (data[0] % 3) {
    case 0:
      EventListener(frames);
      break;
    case 1:
      RequestServer(frames);
      break;
    default:
      RequestClient(frames);
      break;
  }
  return 0;
}
