/*
 * Exercises the handler that keeps one remote client for each serial, against fake device servers
 * and a fake command line tool that records its runs. A test scripts a device's answer to the
 * version request, connects through the handler, then checks the returned pointer, the error text
 * and the tool's runs that remove a forwarding. The fixture's socket context is shared by the
 * message context and the fake servers, so it has to outlive both. The last test stands outside
 * the fixture, because it expects the process to die on a message context of the wrong type.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "fakebridge.h"
#include "remotedevicehandler.h"
#include "socketserverclient.h"
#include "zmqmessagecontext.h"

namespace {

// ACK followed by the level as four bytes, highest first: 5, which just meets the minimum of 5
// that the tests ask for.
const std::string kVersion5 = Bytes({'A', 'C', 'K', 0, 0, 0, 5});

class RemoteDeviceHandlerTest : public FakeToolTest {
 protected:
  void SetUp() override {
    FakeToolTest::SetUp();
    context = std::make_unique<ZMQMessageContext>(MessageAddress(MessageAddress::SOCKET, "localhost:17975", ""),
                                                  &zmqContext);
  }
  void TearDown() override {
    // Destroying the context disconnects the clients it still holds, and that runs the tool, so it
    // comes before the servers go and before the base class tears down.
    context.reset();
    servers.clear();
    FakeToolTest::TearDown();
  }

  // The returned reference stays good when more servers are added, since the vector holds pointers
  // and only those move.
  FakeDeviceServer& Server(int32_t devicePort, const std::vector<FakeDeviceServer::Answer>& answers) {
    servers.push_back(std::make_unique<FakeDeviceServer>(zmqContext, devicePort));
    servers.back()->Script(answers);
    return *servers.back();
  }
  // The removal runs of the tool, as a set (they run at the same time).
  std::set<ArgumentList> Removals() {
    std::set<ArgumentList> removals;
    for (const ArgumentList& record : tool.Records()) {
      // A removal ends in "--remove" and the port, so the flag is the last argument but one. The
      // size test keeps the unsigned subtraction from wrapping on a short record.
      if (record.size() > 2 && record[record.size() - 2] == "--remove") removals.insert(record);
    }
    return removals;
  }
  ArgumentList ForwardRemoval(const std::string& serial, int32_t localPort) {
    return {tool.Path(), "-s", serial, "forward", "--remove", "tcp:" + std::to_string(localPort)};
  }

  // Declared first and so destroyed last, after the servers and the message context that use it.
  zmq::context_t zmqContext;
  std::vector<std::unique_ptr<FakeDeviceServer>> servers;
  std::unique_ptr<ZMQMessageContext> context;
};

TEST_F(RemoteDeviceHandlerTest, OneClientPerSerial) {
  FakeDeviceServer& device = Server(7101, {FakeDeviceServer::Reply(kVersion5)});
  RemoteDeviceHandler handler;
  // The old text shows that a successful connect empties the error.
  std::string error = "stale";
  SocketServerClient* client = handler.ConnectRemoteClient(context.get(), "ABC", 7101, 5, error);
  ASSERT_NE(client, nullptr) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(client->GetSerial(), "ABC");
  EXPECT_EQ(client->GetSocketServerPort(), 7101);
  EXPECT_EQ(device.Requests(), std::vector<std::string>{Bytes({'V', 'E', 'R', 3})});

  // The same serial and port: the same client, without asking the device again.
  ClearLog();
  EXPECT_EQ(handler.ConnectRemoteClient(context.get(), "ABC", 7101, 5, error), client);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(Logged("Remote client already connected")) << LogDump();
  EXPECT_EQ(device.Requests().size(), 1u);

  // Another port for that serial is refused; the first client stays.
  EXPECT_EQ(handler.ConnectRemoteClient(context.get(), "ABC", 7102, 5, error), nullptr);
  EXPECT_EQ(error, "Remote client already connected at port 7101");
  EXPECT_EQ(handler.FindRemoteClient("ABC"), client);
  EXPECT_EQ(handler.FindRemoteClientBySerial("ABC"), client);
  EXPECT_EQ(handler.FindRemoteClient("XYZ"), nullptr);
  EXPECT_EQ(handler.FindRemoteClientBySerial("XYZ"), nullptr);

  EXPECT_FALSE(handler.DisconnectRemoteClient("XYZ"));
  EXPECT_EQ(handler.FindRemoteClient("ABC"), client);
  EXPECT_TRUE(handler.DisconnectRemoteClient("ABC"));
  EXPECT_EQ(handler.FindRemoteClient("ABC"), nullptr);
  EXPECT_EQ(Removals(), std::set<ArgumentList>{ForwardRemoval("ABC", device.LocalPort())});
  EXPECT_FALSE(handler.DisconnectRemoteClient("ABC"));
}

TEST_F(RemoteDeviceHandlerTest, AClientThatFailsIsNotKept) {
  RemoteDeviceHandler handler;
  std::string error;

  // The forwarding to the device's server fails.
  SetExitCode(1, "--no-rebind");
  EXPECT_EQ(handler.ConnectRemoteClient(context.get(), "ABC", 7201, 5, error), nullptr);
  EXPECT_EQ(error, "Remote client is not available");
  EXPECT_EQ(handler.FindRemoteClient("ABC"), nullptr);
  SetExitCode(0);

  // The device's package is too old; the forwarding made for it is removed again.
  FakeDeviceServer& device = Server(7202, {FakeDeviceServer::Reply("NAKBad VER message")});
  // Trying the same serial at another port also proves that the failed client was dropped;
  // otherwise the error would be the one about port 7201.
  EXPECT_EQ(handler.ConnectRemoteClient(context.get(), "ABC", 7202, 5, error), nullptr);
  EXPECT_EQ(error, "The com.corvane.yw_server package on device is out-of-date.  Please install a newer version.");
  EXPECT_EQ(handler.FindRemoteClient("ABC"), nullptr);
  // The tool's records were not reset, so this also shows that the failed forwarding at 7201 led
  // to no removal.
  EXPECT_EQ(Removals(), std::set<ArgumentList>{ForwardRemoval("ABC", device.LocalPort())});

  // Its platform is too old.
  Server(7203, {FakeDeviceServer::Reply(Bytes({'A', 'C', 'K', 0, 0, 0, 4}))});
  EXPECT_EQ(handler.ConnectRemoteClient(context.get(), "ABC", 7203, 5, error), nullptr);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(error.rfind("The device is running an older platform API level (4) than the minimum level (5).", 0), 0u)
      << error;
  EXPECT_EQ(handler.FindRemoteClient("ABC"), nullptr);
}

TEST_F(RemoteDeviceHandlerTest, ThePipeProvidersCleanUpDisconnectsEveryClient) {
  // The pipe provider hands out this pointer; it is used until the context is reset below. Cleanup
  // drops the clients but leaves the handler able to connect new ones.
  RemoteDeviceHandler* handler = context->GetPipeProvider()->GetRemoteDeviceHandler();
  ASSERT_NE(handler, nullptr);
  FakeDeviceServer& first = Server(7301, {FakeDeviceServer::Reply(kVersion5)});
  FakeDeviceServer& second = Server(7302, {FakeDeviceServer::Reply(kVersion5)});
  std::string error;
  ASSERT_NE(handler->ConnectRemoteClient(context.get(), "ABC", 7301, 5, error), nullptr) << error;
  ASSERT_NE(handler->ConnectRemoteClient(context.get(), "DEF", 7302, 5, error), nullptr) << error;

  context->GetPipeProvider()->Cleanup();
  EXPECT_EQ(handler->FindRemoteClient("ABC"), nullptr);
  EXPECT_EQ(handler->FindRemoteClient("DEF"), nullptr);
  EXPECT_EQ(Removals(), (std::set<ArgumentList>{ForwardRemoval("ABC", first.LocalPort()),
                                                ForwardRemoval("DEF", second.LocalPort())}));

  // A client still held when the context goes is disconnected too.
  tool.Reset();
  FakeDeviceServer& third = Server(7303, {FakeDeviceServer::Reply(kVersion5)});
  ASSERT_NE(handler->ConnectRemoteClient(context.get(), "GHI", 7303, 5, error), nullptr) << error;
  const int32_t port = third.LocalPort();
  context.reset();
  EXPECT_EQ(Removals(), std::set<ArgumentList>{ForwardRemoval("GHI", port)});
}

// A message context of another transport.
class OtherContext : public AMessageContext {
 public:
  bool DecodeMessage(const AMessage*, google::protobuf::MessageLite*) override { return false; }
  bool EncodeMessage(const google::protobuf::MessageLite&, AMessage*) override { return false; }
  bool PollReaders(const std::vector<AMessageReader*>&, ReceivedMessages&, int64_t, bool*) override { return false; }
};

TEST(RemoteDeviceHandlerDeathTest, OnlyAZeroMQContextWillDo) {
  // This style starts the test program anew for the dying statement instead of going on in a bare
  // fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RemoteDeviceHandler handler;
  OtherContext other;
  std::string error;
  EXPECT_DEATH(handler.ConnectRemoteClient(&other, "ABC", 7401, 5, error), "CHECK FAILED");
}

}  // namespace
