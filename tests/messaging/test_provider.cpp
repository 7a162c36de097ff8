/*
 * Exercises a pipe provider through a context built anew for each test: how addresses resolve, how
 * pipes are lent, returned and cleaned up, and how a taken port is replaced. Tests ask for a pipe
 * by address and identity, inspect the pointer or the address it reports, and give it back through
 * DisposePipe. The captured log is checked too. The host and port parser is tested on its own,
 * without a context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "daz.pb.h"
#include "heldmemory.h"
#include "logcapture.h"
#include "messageutils.h"
#include "testsupport.h"
#include "transportprovider.h"
#include "zmqmessagecontext.h"
#include "zmqmessagemanager.h"
#include "zmqmessagepipeprovider.h"
#include "zmqmessagepipes.h"

namespace {

// A context of our own, so every test starts from empty maps.
class ProviderTest : public ::testing::Test {
 protected:
  // The context receives a pointer to zmqContext, so zmqContext must outlive it. The provider
  // pointer is borrowed from the context and never deleted here.
  void SetUp() override {
    context = std::make_unique<ZMQMessageContext>(FreeSocketAddress(), &zmqContext);
    provider = static_cast<ZMQMessagePipeProvider*>(context->GetPipeProvider());
  }
  void TearDown() override { context.reset(); }
  std::vector<std::string> Messages() { return log.Messages(); }
  LogCapture log{LOG_LEVEL_INFO};
  zmq::context_t zmqContext;
  std::unique_ptr<ZMQMessageContext> context;
  ZMQMessagePipeProvider* provider = nullptr;
};

TEST_F(ProviderTest, ResolvesLogicalAndConcreteAddresses) {
  struct Case { const char* given; const char* resolved; };
  // A part after the question mark is joined with a dot, and an empty name before it becomes an
  // underscore. A missing port becomes 17975 and a missing host localhost, so SOCKET::6000 gives
  // localhost:6000. A port that is no number or above 65535, such as 70000, yields NONE: for the
  // whole address.
  for (const Case& c : {Case{"LOOPBACK:default?sparseDevice.eye", "LOOPBACK:default.sparseDevice.eye"},
                        Case{"LOOPBACK:default", "LOOPBACK:default"}, Case{"LOOPBACK:?x", "LOOPBACK:_.x"},
                        Case{"SOCKET:myhost", "SOCKET:myhost:17975"}, Case{"SOCKET::6000", "SOCKET:localhost:6000"},
                        Case{"SOCKET:localhost:abc", "NONE:"}, Case{"SOCKET:localhost:70000", "NONE:"},
                        Case{"IPC:endpoint", "NONE:"}, Case{"NONE:", "NONE:"}}) {
    EXPECT_EQ(provider->Resolve(MessageAddress::FromString(c.given), false).ToString(), c.resolved) << c.given;
  }
  EXPECT_EQ(provider->GetEndpoint(MessageAddress::FromString("LOOPBACK:default.sparseDevice.eye"), false),
            "inproc://default.sparseDevice.eye");
  EXPECT_EQ(provider->GetEndpoint(MessageAddress::FromString("SOCKET:localhost:17975"), false),
            "tcp://localhost:17975");
  // Binding never faces the network.
  EXPECT_EQ(provider->GetEndpoint(MessageAddress::FromString("SOCKET:localhost:17975"), true),
            "tcp://127.0.0.1:17975");
  // Messages() returns a new vector on each call, so one copy is kept: begin and end must belong
  // to the same vector.
  auto messages = Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Invalid port in localhost:abc"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Invalid port in localhost:70000"), messages.end());
}

TEST_F(ProviderTest, LogicalSocketEndpointKeepsItsPortUntilRenewed) {
  MessageAddress logical = MessageAddress::FromString("SOCKET:localhost:17975?sparseDevice.eye");
  MessageAddress first = provider->Resolve(logical, false);
  EXPECT_EQ(first.type, MessageAddress::SOCKET);
  EXPECT_GT(first.GetPort(), 0);
  // The second lookup must repeat the first answer, or a client resolving later would connect to a
  // different port than the server bound.
  EXPECT_EQ(provider->Resolve(logical, false).ToString(), first.ToString());
}

TEST_F(ProviderTest, PipesAreLentPerAddressAndIdentity) {
  MessageAddress address = MessageAddress::FromString("LOOPBACK:lend?svc");
  AMessagePipeRequestReply* a = provider->GetRequestReplyServer(address, "one");
  AMessagePipeRequestReply* b = provider->GetRequestReplyServer(address, "one");
  AMessagePipeRequestReply* c = provider->GetRequestReplyClient(address, "two");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(static_cast<AMessagePipe*>(a), static_cast<AMessagePipe*>(c));
  EXPECT_EQ(a->GetAddress().ToString(), "LOOPBACK:lend.svc");
  EXPECT_EQ(a->GetHostName(), "");

  // The loopback pair talks over inproc.
  zq::daz::Empty empty;
  ASSERT_TRUE(MessageUtils::Send(c, empty, 1000, nullptr));
  zq::daz::Empty got;
  EXPECT_TRUE(MessageUtils::Receive(a, &got, 1000, nullptr));

  // Both addresses resolve to NONE:, and the result is a null pipe that callers must check for.
  EXPECT_EQ(provider->GetRequestReplyClient(MessageAddress::FromString("IPC:x"), "ipc"), nullptr);
  EXPECT_EQ(provider->GetRequestReplyClient(MessageAddress::FromString("SOCKET:localhost:abc"), "bad"), nullptr);
}

TEST_F(ProviderTest, TakenPortIsRenewedAndBindStaysOnLoopback) {
  int32_t port = 0;
  MessageAddress address = FreeSocketAddress(&port);
  zmq::context_t raw;
  zmq::socket_t squatter(raw, zmq::socket_type::rep);
  // Holding the port from a separate context makes the server's own bind fail, which forces the
  // provider to pick another port. This must happen before the server is requested.
  squatter.bind("tcp://127.0.0.1:" + std::to_string(port));

  AMessagePipeRequestReply* server = provider->GetRequestReplyServer(address, "renew");
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->GetAddress().GetPort(), port);
  EXPECT_GT(server->GetAddress().GetPort(), 0);
  auto* base = dynamic_cast<ZMQMessagePipeBase*>(server);
  ASSERT_NE(base, nullptr);
  // rfind with position 0 matches only at the start, so this checks the prefix of the endpoint
  // really bound, whatever the port.
  EXPECT_EQ(base->GetSocket()->get(zmq::sockopt::last_endpoint).rfind("tcp://127.0.0.1:", 0), 0u);

  // A client on the original address reaches the renewed server only
  // through the address the server reports.
  AMessagePipeRequestReply* client = provider->GetRequestReplyClient(server->GetAddress(), "renew-client");
  ASSERT_NE(client, nullptr);
  zq::daz::Empty empty;
  ASSERT_TRUE(MessageUtils::Send(client, empty, 1000, nullptr));
  EXPECT_TRUE(MessageUtils::Receive(server, &empty, 2000, nullptr));
}

TEST_F(ProviderTest, DisposeAndCleanup) {
  MessageAddress address = MessageAddress::FromString("LOOPBACK:dispose");
  AMessagePipeEventSender* sender = provider->GetEventSender(address, "s", false);
  AMessagePipeEventListener* listener = provider->GetEventListener(address, "l", true);
  ASSERT_NE(sender, nullptr);
  ASSERT_NE(listener, nullptr);

  // Built directly rather than lent, so the provider has no record of it. It lives on the stack,
  // so DisposePipe must leave it alone and merely log.
  ZMQMessagePipeRequestReply stranger(context.get(), address, nullptr, false, "x");
  provider->DisposePipe(&stranger);
  EXPECT_EQ(Messages().back(), "Can't find the message pipe in the reverse map");

  provider->DisposePipe(sender);
  AMessagePipeEventSender* again = provider->GetEventSender(address, "s", false);
  ASSERT_NE(again, nullptr);

  // Cleanup runs with again and listener still lent. Only records added from here on count,
  // because the stranger above has already logged.
  size_t before = log.Records().size();
  provider->Cleanup();
  for (size_t i = before; i < log.Records().size(); ++i) {
    EXPECT_GT(log.Records()[i].level, LOG_LEVEL_WARNING) << log.Records()[i].message;
  }
}

// Every registration of a device brings a data address of its own: pipes
// lent and given back on ever new addresses leave nothing behind. What an
// address resolved to is kept while it matters: a logical endpoint keeps
// its port, and an address renewed after a taken port keeps the new one,
// after their pipes went back.
TEST_F(ProviderTest, PipesGivenBackLeaveNothingOfTheirAddresses) {
  auto lendAndGiveBack = [&](int i) {
    const MessageAddress address =
        i % 2 == 0 ? MessageAddress::FromString("LOOPBACK:gone" + std::to_string(i)) : FreeSocketAddress();
    AMessagePipeEventSender* sender = provider->GetEventSender(address, "", false);
    ASSERT_NE(sender, nullptr) << address.ToString();
    provider->DisposePipe(sender);
  };
  // A warm-up: allocations made once and then kept become part of the baseline.
  for (int i = 0; i < 100; ++i) lendAndGiveBack(i);
  const size_t before = HeldMemoryBytes();
  for (int i = 0; i < 2000; ++i) lendAndGiveBack(i);
  // Sockets close on the library's own thread, shortly after.
  size_t after = 0;
  // The limit is 20 bytes a round, 40000 in all. The sizes are converted to double because after
  // may be smaller than before, and the unsigned difference would wrap to a huge value.
  EXPECT_TRUE(WaitFor([&] {
    after = HeldMemoryBytes();
    return static_cast<double>(after) - static_cast<double>(before) < 2000 * 20.0;
  })) << before
      << " -> " << after;

  int32_t basePort = 0;
  const MessageAddress base = FreeSocketAddress(&basePort);
  const MessageAddress logical(MessageAddress::SOCKET, base.address, "sparseDevice.kept");
  AMessagePipeRequestReply* server = provider->GetRequestReplyServer(logical, "");
  ASSERT_NE(server, nullptr);
  const int32_t logicalPort = server->GetAddress().GetPort();
  provider->DisposePipe(server);
  EXPECT_EQ(provider->Resolve(logical, false).GetPort(), logicalPort);

  int32_t takenPort = 0;
  const MessageAddress taken = FreeSocketAddress(&takenPort);
  zmq::context_t raw;
  zmq::socket_t squatter(raw, zmq::socket_type::rep);
  squatter.bind("tcp://127.0.0.1:" + std::to_string(takenPort));
  AMessagePipeEventSender* renewed = provider->GetEventSender(taken, "", false);
  ASSERT_NE(renewed, nullptr);
  const int32_t renewedPort = renewed->GetAddress().GetPort();
  EXPECT_NE(renewedPort, takenPort);
  provider->DisposePipe(renewed);
  // The squatter still holds the old port, so forgetting the replacement would send later clients
  // to the wrong socket.
  EXPECT_EQ(provider->Resolve(taken, false).GetPort(), renewedPort);
}

// Device threads lend and return pipes at the same time.
TEST_F(ProviderTest, ConcurrentLendingAndDisposal) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. As part of the address
    // it gives 200 distinct addresses, so the threads contend for the provider's bookkeeping, not
    // for one pipe.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        MessageAddress address = MessageAddress::FromString("LOOPBACK:conc?dev" + std::to_string(t) + "." + std::to_string(i));
        AMessagePipeEventSender* sender = provider->GetEventSender(address, "s" + std::to_string(i), false);
        if (sender == nullptr) {
          ++failures;
          continue;
        }
        provider->DisposePipe(sender);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ParseHostPort, Cases) {
  struct Case { const char* text; bool ok; const char* host; int port; };
  // Ports 1 and 65535 are the accepted limits; 0, 65536 and -5 fall outside. Host and port of
  // failing cases are not compared.
  for (const Case& c : {Case{"myhost", true, "myhost", 17975}, Case{":6000", true, "localhost", 6000},
                        Case{"h:1", true, "h", 1}, Case{"h:65535", true, "h", 65535}, Case{"h:0", false, "", 0},
                        Case{"h:abc", false, "", 0}, Case{"h:65536", false, "", 0}, Case{"h:-5", false, "", 0},
                        Case{"", true, "localhost", 17975}}) {
    std::string host;
    // Starts at a value no case expects, so a parser that reports success without setting the port
    // is noticed.
    int port = -1;
    EXPECT_EQ(ParseHostPort(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

}  // namespace
