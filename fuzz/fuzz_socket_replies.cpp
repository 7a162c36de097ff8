// The remote device's socket server replies as the desktop client reads them.
// A stand-in bridge tool on PATH (which only records its arguments) lets the
// client connect once; a stand-in device server on the forwarded port then
// answers every request with the fuzzer's bytes. The first byte picks the
// request; the rest is the reply, its frames separated by "\n--\n".

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <zmq.hpp>

#include "fuzzsockets.h"
#include "fuzzsupport.h"
#include "socketserverclient.h"
#include "sparsedevicerequests.pb.h"

namespace {

constexpr int32_t kDevicePort = 7001;

// The device: a router on the forwarded port that answers each request with
// the current reply.
class DeviceServer {
 public:
  DeviceServer(zmq::context_t& context, int32_t port) : socket_(context, zmq::socket_type::router) {
    fuzz::RetryInterrupted([&] {
      socket_.set(zmq::sockopt::linger, 0);
      socket_.set(zmq::sockopt::router_handover, 1);
      socket_.bind("tcp://127.0.0.1:" + std::to_string(port));
    });
    thread_ = std::thread([this] { Serve(); });
  }
  void SetReply(std::vector<std::string> frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(frames);
  }

 private:
  void Serve() {
    while (true) {
      std::vector<zmq::message_t> frames;
      do {
        frames.emplace_back();
        if (!fuzz::RetryInterrupted([&] { return socket_.recv(frames.back()); })) break;
      } while (frames.back().more());
      if (frames.size() < 2) continue;
      std::vector<std::string> reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = reply_;
      }
      fuzz::RetryInterrupted([&] { return socket_.send(frames[0], zmq::send_flags::sndmore); });
      fuzz::RetryInterrupted([&] { return socket_.send(zmq::message_t(), zmq::send_flags::sndmore); });
      for (size_t i = 0; i < reply.size(); ++i) {
        fuzz::RetryInterrupted([&] {
          return socket_.send(zmq::buffer(reply[i]),
                              i + 1 < reply.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        });
      }
    }
  }

  zmq::socket_t socket_;
  std::mutex mutex_;
  std::vector<std::string> reply_;  // guarded by mutex_
  std::thread thread_;              // runs until the process ends
};

zmq::context_t* context = nullptr;
SocketServerClient* client = nullptr;
DeviceServer* server = nullptr;

// The local port the client asked the tool to forward to the device port.
int32_t ForwardedPort(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  const std::string remote = " tcp:" + std::to_string(kDevicePort);
  while (std::getline(in, line)) {
    const size_t at = line.find("forward --no-rebind tcp:");
    if (at == std::string::npos || line.size() < remote.size() ||
        line.compare(line.size() - remote.size(), remote.size(), remote) != 0)
      continue;
    return std::atoi(line.c_str() + at + std::string("forward --no-rebind tcp:").size());
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  const std::string directory = fuzz::ScratchDirectory::Get().Path();
  const std::string tool = directory + "zqdb";
  const std::string log = directory + "zqdb.log";
  std::ofstream(tool) << "#!/bin/sh\necho \"$*\" >> '" << log << "'\nexit 0\n";
  chmod(tool.c_str(), 0755);
  const char* path = getenv("PATH");
  setenv("PATH", (directory + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);

  context = new zmq::context_t();
  client = new SocketServerClient(context, "FUZZ", kDevicePort);
  if (!client->Connect()) {
    fprintf(stderr, "the stand-in bridge tool did not run\n");
    abort();
  }
  const int32_t port = ForwardedPort(log);
  if (port == 0) {
    fprintf(stderr, "no forwarding recorded in %s\n", log.c_str());
    abort();
  }
  server = new DeviceServer(*context, port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<std::string> frames = fuzz::SplitParts(fuzz::Text(data + 1, size - 1), "\n--\n");
  if (frames.size() > 8) return 0;
  server->SetReply(frames);

  std::string errorText;
  switch (data[0] % 6) {
    case 0:
      client->CheckVersion(5, errorText);
      break;
    case 1: {
      uint16_t port = 0;
      client->CommandGetPort(port);
      break;
    }
    case 2:
      client->CommandAdvertiseDAZ(1234, "DAZ");
      break;
    case 3:
      client->CommandRunRemoteTest(1, 2, 3);
      break;
    case 4:
      client->CommandDisconnectSharedMemory("fuzz", 1);
      break;
    default: {
      int32_t remotePort = 0;
      client->AllocateRemotePort(remotePort);
      break;
    }
  }
  return 0;
}
