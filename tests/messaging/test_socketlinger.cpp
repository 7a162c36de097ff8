// The linger of every socket the provider makes, as it stands when the
// socket binds or connects. Each connection copies the socket's options at
// that moment, and a connection whose peer leaves just as the socket closes
// ends by its copy: one made while the library's default (wait for ever)
// still stood could wait for ever for a message nobody reads, and closing
// the library's context never returned. The race itself is too rare to
// provoke here; the binds and connects are watched instead.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport.h"
#include "zmqmessagecontext.h"
#include "zmqmessagepipeprovider.h"

namespace {

struct Attachment {
  std::string call;
  std::string endpoint;
  int linger;
};

std::atomic<bool> watching{false};
std::mutex attachmentsMutex;
std::vector<Attachment> attachments;  // attachmentsMutex

void Note(const char* call, void* socket, const char* endpoint) {
  if (!watching.load()) return;
  int linger = -2;
  size_t size = sizeof linger;
  if (zmq_getsockopt(socket, ZMQ_LINGER, &linger, &size) != 0) linger = -3;
  std::lock_guard<std::mutex> lock(attachmentsMutex);
  attachments.push_back({call, endpoint, linger});
}

}  // namespace

extern "C" int zmq_bind(void* socket, const char* endpoint) {
  Note("bind", socket, endpoint);
  using Bind = int (*)(void*, const char*);
  static const Bind next = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "zmq_bind"));
  return next(socket, endpoint);
}

extern "C" int zmq_connect(void* socket, const char* endpoint) {
  Note("connect", socket, endpoint);
  using Connect = int (*)(void*, const char*);
  static const Connect next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "zmq_connect"));
  return next(socket, endpoint);
}

namespace {

TEST(SocketLinger, EverySocketDropsWhatItHoldsBeforeItBindsOrConnects) {
  zmq::context_t zmqContext;
  auto context = std::make_unique<ZMQMessageContext>(FreeSocketAddress(), &zmqContext);
  auto* provider = static_cast<ZMQMessagePipeProvider*>(context->GetPipeProvider());
  {
    std::lock_guard<std::mutex> lock(attachmentsMutex);
    attachments.clear();
  }
  watching = true;
  // Every kind of pipe, bound and connected, over TCP and in-process.
  const MessageAddress events = FreeSocketAddress();
  const MessageAddress requests = FreeSocketAddress();
  const MessageAddress local = MessageAddress::FromString("LOOPBACK:lingering");
  EXPECT_NE(provider->GetEventSender(events, "sender", false), nullptr);
  EXPECT_NE(provider->GetEventListener(events, "listener", true), nullptr);
  EXPECT_NE(provider->GetEventListener(local, "bound listener", false), nullptr);
  EXPECT_NE(provider->GetEventSender(local, "connected sender", true), nullptr);
  EXPECT_NE(provider->GetRequestReplyServer(requests, "server"), nullptr);
  EXPECT_NE(provider->GetRequestReplyClient(requests, "client"), nullptr);
  watching = false;
  context.reset();

  // Not held while the provider's lock is: the watch takes them in the
  // other order.
  std::vector<Attachment> seen;
  {
    std::lock_guard<std::mutex> lock(attachmentsMutex);
    seen = attachments;
  }
  int binds = 0;
  int connects = 0;
  for (const Attachment& a : seen) {
    EXPECT_EQ(a.linger, 0) << a.call << " " << a.endpoint;
    (a.call == "bind" ? binds : connects) += 1;
  }
  EXPECT_EQ(binds, 3);
  EXPECT_EQ(connects, 3);
}

}  // namespace
