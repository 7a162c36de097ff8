/*
 * Tests the client that sends commands to a device's server over a ZeroMQ request socket and pairs
 * local ports with device ports by running a command line tool. The fixture connects a client to a
 * fake device server through a fake tool; a test then scripts the server's replies, issues
 * commands, and compares the bytes received, the log and the tool's runs. Replies are taken in the
 * order scripted, one for each request, so a script must match the calls that follow it. The tests
 * at the end leave the fixture aside and check the shared helpers for byte fields, socket kinds,
 * time-outs and messages of several frames.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <memory>

#include "fakebridge.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "socketserverclient.h"

namespace {

constexpr int32_t kDevicePort = 7001;

// Expected when ACK is followed by fewer than the four bytes of the level.
const std::string kShortVersionReply =
    "Unexpectedly short reply to VER command.  Verify that Quenrow and the com.corvane.yw_server package match.";
// Expected only when the refusal is exactly "Bad VER message"; a refusal with other text is passed
// on as it is.
const std::string kOutOfDate =
    "The com.corvane.yw_server package on device is out-of-date.  Please install a newer version.";
// The second error record when an ACK carries more or fewer bytes than the command expects.
const std::string kUnexpectedAck = "Unexpected content in ACK message: client and server may be different versions";

// value 1, transmission settings {amount 2, flag true}, and its encoding.
zq::daz::PortableSharedMemoryConfiguration Configuration() {
  zq::daz::PortableSharedMemoryConfiguration configuration;
  configuration.set_value(1);
  configuration.mutable_transmission_settings()->set_amount(2);
  configuration.mutable_transmission_settings()->set_flag(true);
  return configuration;
}
// In protobuf's encoding 0x08 0x01 is field 1 with value 1, and 0x12 0x04 opens field 2 as a
// nested message of four bytes. Inside it, 0x08 0x02 is the amount and 0x10 0x01 the flag.
const std::string kConfigurationBytes = Bytes({0x08, 0x01, 0x12, 0x04, 0x08, 0x02, 0x10, 0x01});

class SocketClientTest : public FakeToolTest {
 protected:
  // A client connected through the fake tool to a fake device server.
  void ConnectClient(const std::string& serial = "ABC") {
    server = std::make_unique<FakeDeviceServer>(zmqContext, kDevicePort);
    client = std::make_unique<SocketServerClient>(&zmqContext, serial, kDevicePort);
    ASSERT_TRUE(client->Connect());
    ASSERT_TRUE(WaitFor([this] { return server->LocalPort() != 0; })) << "no forwarding to the device port";
  }
  void TearDown() override {
    // The client's destruction runs the tool to remove its port pairs, so it goes first, while the
    // server and the fake tool are still there.
    client.reset();
    server.reset();
    FakeToolTest::TearDown();
  }
  // The tool's runs with these arguments after "$0" and the serial.
  std::vector<ArgumentList> RunsLike(const ArgumentList& arguments) {
    std::vector<ArgumentList> runs;
    for (const ArgumentList& record : tool.Records()) {
      // Skips the tool's path, "-s" and the serial, and compares the rest exactly. Each record
      // therefore needs at least three arguments, which holds for a client that has a serial; runs
      // without one have to be read from the records directly.
      if (ArgumentList(record.begin() + 3, record.end()) == arguments) runs.push_back(record);
    }
    return runs;
  }
  std::string Local(int32_t port) { return "tcp:" + std::to_string(port); }

  // Declared before the server and the client, so that it is destroyed after them: a ZeroMQ
  // context waits on closing until its sockets are closed.
  zmq::context_t zmqContext;
  std::unique_ptr<FakeDeviceServer> server;
  std::unique_ptr<SocketServerClient> client;
};

TEST_F(SocketClientTest, RequestBytesOfEveryCommand) {
  ConnectClient();
  struct Case {
    const char* name;
    std::function<bool(SocketServerClient&)> command;
    std::string request;
    std::string answer;
  };
  // Port numbers travel as two bytes, highest first: 17975 is 0x4637 and goes out as 0x46 0x37.
  // The command to disconnect shared memory puts its one-byte number before the name, the reverse
  // of its argument order. The configuration follows the two ports as plain protobuf bytes,
  // without a length.
  const std::vector<Case> cases{
      {"advertise server", [](SocketServerClient& c) { return c.CommandAdvertiseDAZ(17975, "abc"); },
       Bytes({'D', 'A', 'Z', 0x46, 0x37, 'a', 'b', 'c'}), "ACK"},
      {"connect shared memory",
       [](SocketServerClient& c) { return c.CommandConnectSharedMemory(0x1234, 0xABCD, Configuration()); },
       Bytes({'M', 'E', 'M', 0x12, 0x34, 0xAB, 0xCD}) + kConfigurationBytes, "ACK"},
      {"disconnect shared memory", [](SocketServerClient& c) { return c.CommandDisconnectSharedMemory("shm", 0x7F); },
       Bytes({'M', 'U', 'M', 0x7F, 's', 'h', 'm'}), "ACK"},
      {"get port",
       [](SocketServerClient& c) {
         uint16_t port = 0;
         // Compares the decoded value too: the reply bytes 0xBE 0xEF must come back as 0xBEEF, not
         // merely be accepted.
         return c.CommandGetPort(port) && port == 0xBEEF;
       },
       "GET", Bytes({'A', 'C', 'K', 0xBE, 0xEF})},
      {"run remote test", [](SocketServerClient& c) { return c.CommandRunRemoteTest(9, 0x0102, 0xFFEE); },
       Bytes({'T', 'E', 'S', 'T', 9, 0x01, 0x02, 0xFF, 0xEE}), "ACK"},
      {"version",
       [](SocketServerClient& c) {
         std::string error;
         return c.CommandVersion(1, error);
       },
       Bytes({'V', 'E', 'R', 3}), Bytes({'A', 'C', 'K', 0, 0, 0, 1})},
  };
  // The whole script is queued before the first command, so both loops must walk the table in the
  // same order.
  for (const Case& c : cases) server->Script({FakeDeviceServer::Reply(c.answer)});
  for (const Case& c : cases) EXPECT_TRUE(c.command(*client)) << c.name;

  std::vector<std::string> requests = server->Requests();
  // Must stop the test on a mismatch, since the loop below indexes the requests by case number.
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i], cases[i].request) << cases[i].name;
  EXPECT_EQ(server->Identities().front(), "socket server");

  // A message without its required fields is not sent at all.
  zq::daz::PortableSharedMemoryConfiguration incomplete;
  EXPECT_FALSE(client->CommandConnectSharedMemory(1, 2, incomplete));
  EXPECT_TRUE(Logged("protoMessage 'zq.daz.PortableSharedMemoryConfiguration' is not initialized")) << LogDump();
  // The count has not grown, so the incomplete message failed before anything reached the server.
  EXPECT_EQ(server->Requests().size(), cases.size());
}

TEST_F(SocketClientTest, AnswersOtherThanTheExpectedAcknowledgement) {
  ConnectClient();
  // Used for most cases because it expects exactly two bytes after ACK, so both a bare ACK and one
  // with three bytes are wrong for it.
  auto getPort = [](SocketServerClient& c) {
    uint16_t port = 0;
    return c.CommandGetPort(port);
  };
  struct Case {
    const char* name;
    std::function<bool(SocketServerClient&)> command;
    std::string answer;
    std::vector<std::string> errors;  // the error records, in order
  };
  // The first record names the kind of reply and its text, the second is the resulting error. An
  // empty reply has no text, so it leaves one record only. A reply needs three letters to be
  // recognised, which makes "NA" unknown. Escaping works byte by byte: a line feed shows as \x0a,
  // and the single character U+202E as its three UTF-8 bytes, \xe2\x80\xae.
  const std::vector<Case> cases{
      {"bare ACK to GET", getPort, "ACK", {"Got unexpected ACK from server: ", kUnexpectedAck}},
      {"long ACK to GET", getPort, "ACKxyz", {"Got unexpected ACK from server: xyz", kUnexpectedAck}},
      {"ACK with a port to DAZ", [](SocketServerClient& c) { return c.CommandAdvertiseDAZ(1, "n"); }, "ACKx",
       {"Got unexpected ACK from server: x", kUnexpectedAck}},
      {"NAK", getPort, "NAKbusy", {"Got NAK from server: busy", "busy"}},
      {"ERR", [](SocketServerClient& c) { return c.CommandDisconnectSharedMemory("shm", 1); }, "ERRno such memory",
       {"Got ERR from server: no such memory", "no such memory"}},
      {"short reply", [](SocketServerClient& c) { return c.CommandRunRemoteTest(1, 2, 3); }, "NA",
       {"Got unknown reply from server: NA", "NA"}},
      {"empty reply", getPort, "", {"Got unknown reply from server: "}},
      {"unknown reply", getPort, "HELLO", {"Got unknown reply from server: HELLO", "HELLO"}},
      // The device's text shows escaped: it cannot start a line or move a
      // terminal.
      {"NAK with a line break and an escape sequence", getPort, "NAKbusy\nE [DAZ] forged\x1b[2J",
       {"Got NAK from server: busy\\x0aE [DAZ] forged\\x1b[2J", "busy\\x0aE [DAZ] forged\\x1b[2J"}},
      {"ERR with a right-to-left override", getPort, "ERRno \u202ememory",
       {"Got ERR from server: no \\xe2\\x80\\xaememory", "no \\xe2\\x80\\xaememory"}},
      {"ACK with a line break", getPort, "ACK\r\nx",
       {"Got unexpected ACK from server: \\x0d\\x0ax", kUnexpectedAck}},
      {"unknown reply with a line break", getPort, "\nE [DAZ]",
       {"Got unknown reply from server: \\x0aE [DAZ]", "\\x0aE [DAZ]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the records of earlier cases would be compared too.
    ClearLog();
    server->Script({FakeDeviceServer::Reply(c.answer)});
    EXPECT_FALSE(c.command(*client));
    EXPECT_EQ(Messages(LOG_LEVEL_ERROR), c.errors);
  }
  // Every refusal was a complete exchange: the client goes on as before.
  server->Script({FakeDeviceServer::Reply("ACK")});
  EXPECT_TRUE(client->CommandRunRemoteTest(1, 2, 3));
}

TEST_F(SocketClientTest, VersionCheck) {
  ConnectClient();
  struct Case {
    std::string answer;
    uint32_t minimum;
    bool accepted;
    std::string error;
  };
  // A level equal to the minimum is accepted: 8 passes against 8, and 7 does not. The four bytes
  // are read highest first, so 0, 0, 1, 0 is 256. All bits set must count as the largest level;
  // read as a signed number it would be -1 and fall below the minimum. The prefixes NAK and ERR
  // are cut from the error, while an unknown reply such as "XY" is returned whole.
  const std::vector<Case> cases{
      {Bytes({'A', 'C', 'K', 0, 0, 0, 8}), 8, true, ""},
      {Bytes({'A', 'C', 'K', 0, 0, 0, 7}), 8, false,
       "The device is running an older platform API level (7) than the minimum level (8). Verify that you are using "
       "a Velmara SDK and Quenrow compatible with the device image."},
      // The level is unsigned; bytes after it are ignored.
      {Bytes({'A', 'C', 'K', 0xFF, 0xFF, 0xFF, 0xFF}), 0x80000000u, true, ""},
      {Bytes({'A', 'C', 'K', 0, 0, 1, 0, 'x', 'y'}), 256, true, ""},
      {Bytes({'A', 'C', 'K', 0, 0, 9}), 1, false, kShortVersionReply},
      {"ACK", 1, false, kShortVersionReply},
      {"NAKBad VER message", 1, false, kOutOfDate},
      {"NAKBad VER message!", 1, false, "Bad VER message!"},
      {"ERRdevice busy", 1, false, "device busy"},
      // The caller gets the device's text as it came (the log shows it escaped).
      {"ERRdevice\nbusy", 1, false, "device\nbusy"},
      {"XY", 1, false, "XY"},
  };
  for (const Case& c : cases) {
    // Prints the reply with its unprintable bytes escaped, so that a failing case can be told from
    // the others.
    SCOPED_TRACE(testing::PrintToString(c.answer));
    server->Script({FakeDeviceServer::Reply(c.answer)});
    // Acceptance has to empty this text and refusal has to replace it, so a path that leaves it
    // alone fails the test.
    std::string error = "stale";
    EXPECT_EQ(client->CheckVersion(c.minimum, error), c.accepted);
    EXPECT_EQ(error, c.error);
  }
}

// The REQ socket must not stay waiting for an answer that never comes: the
// next exchange goes out on a fresh socket with the same identity, through
// the same forwarded port.
TEST_F(SocketClientTest, AfterASilentAnswerTheNextExchangeSucceeds) {
  ConnectClient();
  // The first request is received but gets no reply; the second reports level 5, exactly the
  // minimum asked for.
  server->Script({FakeDeviceServer::Silence(), FakeDeviceServer::Reply(Bytes({'A', 'C', 'K', 0, 0, 0, 5}))});
  std::string error;
  EXPECT_FALSE(client->CheckVersion(5, error));
  EXPECT_EQ(error,
            "Did not receive a reply to the version check request.\n"
            "NOTE: this usually indicates a mismatch between a consumer vs. R&D device.\n"
            "If you have a consumer device, you need an official release of Velmara SDK to talk to it.\n"
            "Otherwise, be sure the device is connected properly and that the com.corvane.yw_server package is "
            "running.");
  EXPECT_TRUE(client->CheckVersion(5, error)) << error;
  EXPECT_EQ(error, "");
  // Two entries show that the unanswered request did arrive, so the first failure came from the
  // missing reply and not from the sending.
  EXPECT_EQ(server->Requests(), (std::vector<std::string>{Bytes({'V', 'E', 'R', 3}), Bytes({'V', 'E', 'R', 3})}));
  EXPECT_EQ(server->Identities(), (std::vector<std::string>{"socket server", "socket server"}));
  // A single run of the tool covers both exchanges: the new socket did not set up another
  // forwarding.
  EXPECT_EQ(RunsLike({"forward", "--no-rebind", Local(server->LocalPort()), Local(kDevicePort)}).size(), 1u);
}

TEST_F(SocketClientTest, VersionRequestThatCannotBeSent) {
  // Never connected: the request cannot leave.
  SocketServerClient unconnected(&zmqContext, "ABC", kDevicePort);
  std::string error;
  // A request that could not be sent has its own text, apart from the one for a request that got
  // no reply.
  EXPECT_FALSE(unconnected.CheckVersion(1, error));
  EXPECT_EQ(error,
            "Was not able to send version check request.\n"
            "Be sure the device is connected properly and that the com.corvane.yw_server package is running.");
}

TEST_F(SocketClientTest, AdvertiseDAZPairsAPortOfTheDeviceWithTheServersPort) {
  ConnectClient();
  // The first reply answers GET with the device port 0x4000, which is 16384; the second accepts
  // the DAZ command, which must carry the same two bytes back.
  server->Script({FakeDeviceServer::Reply(Bytes({'A', 'C', 'K', 0x40, 0x00})), FakeDeviceServer::Reply("ACK")});
  ASSERT_TRUE(client->AdvertiseDAZ(17975, "daz"));
  EXPECT_EQ(server->Requests(), (std::vector<std::string>{"GET", Bytes({'D', 'A', 'Z', 0x40, 0x00, 'd', 'a', 'z'})}));
  // For "reverse" the tool takes the device's port first and the local port second; for "forward"
  // it is the other way round.
  EXPECT_EQ(RunsLike({"reverse", "--no-rebind", "tcp:16384", "tcp:17975"}).size(), 1u);

  int32_t port = 0;
  EXPECT_TRUE(client->FindPairedRemotePort(SocketServerClient::Reverse, 17975, port));
  EXPECT_EQ(port, 16384);
  EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::Reverse, 16384, port));
  EXPECT_EQ(port, 17975);
  // Pairs are kept apart by role, so the same numbers are not found under Forward. A failed lookup
  // sets the port to -1 rather than leaving the last result in it.
  EXPECT_FALSE(client->FindPairedRemotePort(SocketServerClient::Forward, 17975, port));
  EXPECT_EQ(port, -1);
  EXPECT_FALSE(client->FindPairedLocalPort(SocketServerClient::Forward, 16384, port));

  // A refused port request pairs nothing.
  server->Script({FakeDeviceServer::Reply("NAKno ports left")});
  EXPECT_FALSE(client->AdvertiseDAZ(17976, "daz"));
  EXPECT_TRUE(Logged("Failed to allocate port to device daz")) << LogDump();
  EXPECT_FALSE(client->FindPairedRemotePort(SocketServerClient::Reverse, 17976, port));

  // The connection's forwarding and the reversal go with the client.
  const int32_t connected = server->LocalPort();
  // Clears the runs made while connecting and pairing, so that what is recorded next comes from
  // the client's destruction alone.
  tool.Reset();
  client.reset();
  std::vector<ArgumentList> removals = tool.Records();
  // Compared as a set, so the order of the two removals is left open. A forwarding is removed by
  // its local port, a reversal by the device's port.
  EXPECT_EQ(std::set<ArgumentList>(removals.begin(), removals.end()),
            (std::set<ArgumentList>{{tool.Path(), "-s", "ABC", "forward", "--remove", Local(connected)},
                                    {tool.Path(), "-s", "ABC", "reverse", "--remove", "tcp:16384"}}));
}

TEST_F(SocketClientTest, SharedMemoryConnectionAndDisconnection) {
  ConnectClient();
  // The replies serve, in order, the request for the read port, the one for the write port, the
  // MEM command and, further down, the MUM command.
  server->Script({FakeDeviceServer::Reply(Bytes({'A', 'C', 'K', 0x10, 0x01})),
                  FakeDeviceServer::Reply(Bytes({'A', 'C', 'K', 0x10, 0x02})), FakeDeviceServer::Reply("ACK"),
                  FakeDeviceServer::Reply("ACK")});
  int32_t readLocal = 0, writeLocal = 0, writeRemote = 0, readRemote = 0;
  ASSERT_TRUE(client->ConnectSharedMemory(Configuration(), readLocal, writeLocal, writeRemote, readRemote));
  EXPECT_EQ(readRemote, 0x1001);
  EXPECT_EQ(writeRemote, 0x1002);
  // The read port is requested first, but MEM carries the write port first: 0x1002, then 0x1001.
  EXPECT_EQ(server->Requests(), (std::vector<std::string>{"GET", "GET",
                                                          Bytes({'M', 'E', 'M', 0x10, 0x02, 0x10, 0x01}) +
                                                              kConfigurationBytes}));
  // The two directions use different tool commands: the read pair is a reversal from device port
  // 4097 (0x1001), the write pair a forwarding to device port 4098 (0x1002).
  EXPECT_EQ(RunsLike({"reverse", "--no-rebind", "tcp:4097", Local(readLocal)}).size(), 1u);
  EXPECT_EQ(RunsLike({"forward", "--no-rebind", Local(writeLocal), "tcp:4098"}).size(), 1u);
  int32_t port = 0;
  EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::Reverse, readRemote, port));
  EXPECT_EQ(port, readLocal);
  EXPECT_TRUE(client->FindPairedRemotePort(SocketServerClient::Forward, writeLocal, port));
  EXPECT_EQ(port, writeRemote);

  ASSERT_TRUE(client->DisconnectSharedMemory("shm", 1, readLocal, writeLocal, writeRemote, readRemote));
  EXPECT_EQ(server->Requests().back(), Bytes({'M', 'U', 'M', 1, 's', 'h', 'm'}));
  EXPECT_EQ(RunsLike({"reverse", "--remove", "tcp:4097"}).size(), 1u);
  EXPECT_EQ(RunsLike({"forward", "--remove", Local(writeLocal)}).size(), 1u);
  // Disconnecting must also forget the pairs; a pair left behind would still be found here after
  // its tool run was undone.
  EXPECT_FALSE(client->FindPairedLocalPort(SocketServerClient::Reverse, readRemote, port));
  EXPECT_FALSE(client->FindPairedRemotePort(SocketServerClient::Forward, writeLocal, port));

  // A refused write port leaves the read pair in place.
  server->Script({FakeDeviceServer::Reply(Bytes({'A', 'C', 'K', 0x10, 0x03})), FakeDeviceServer::Reply("NAKno")});
  // Fails halfway, after the read port was granted and reversed. The caller can tell how far it
  // came from the output values: the read port is filled in and the write port is -1.
  EXPECT_FALSE(client->ConnectSharedMemory(Configuration(), readLocal, writeLocal, writeRemote, readRemote));
  EXPECT_EQ(readRemote, 0x1003);
  EXPECT_EQ(writeRemote, -1);
  EXPECT_TRUE(Logged("Failed to allocate write port to device")) << LogDump();
  EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::Reverse, 0x1003, port));
}

TEST_F(SocketClientTest, PairingAndLookupByRole) {
  // Pairing needs only the tool, so no connection is made. With an empty serial the tool is run
  // without "-s".
  SocketServerClient unconnected(&zmqContext, "", kDevicePort);
  for (int32_t role : {SocketServerClient::Reverse, SocketServerClient::Forward}) {
    SCOPED_TRACE(role);
    // Swaps the two roles, which works only as long as their values are 0 and 1.
    const int32_t other = 1 - role;
    int32_t port = 0;
    // The arguments are the role, the local port and the device port, in that order for either
    // role, whatever order the tool itself takes.
    ASSERT_TRUE(unconnected.PerformPortForwardReverse(role, 5000, 6000));
    EXPECT_TRUE(unconnected.FindPairedLocalPort(role, 6000, port));
    EXPECT_EQ(port, 5000);
    EXPECT_TRUE(unconnected.FindPairedRemotePort(role, 5000, port));
    EXPECT_EQ(port, 6000);
    EXPECT_FALSE(unconnected.FindPairedLocalPort(other, 6000, port));
    ASSERT_TRUE(unconnected.PerformPortUnforwardReverse(role, 5000, 6000));
    EXPECT_FALSE(unconnected.FindPairedLocalPort(role, 6000, port));
    EXPECT_EQ(port, -1);
    EXPECT_FALSE(unconnected.FindPairedRemotePort(role, 5000, port));

    int32_t local = 0;
    // Here the client picks the local port itself and reports it through the last argument.
    ASSERT_TRUE(unconnected.PairRemotePort(role, 6100, local));
    EXPECT_GT(local, 0);
    EXPECT_TRUE(unconnected.FindPairedLocalPort(role, 6100, port));
    EXPECT_EQ(port, local);
  }
  // The loop starts with Reverse, so the first record is its pairing, with the device's port 6000
  // ahead of the local 5000. The whole record is compared because there is no serial to skip.
  EXPECT_EQ(tool.Records()[0], (ArgumentList{tool.Path(), "reverse", "--no-rebind", "tcp:6000", "tcp:5000"}));

  // A failed tool run pairs nothing.
  SetExitCode(1);
  int32_t port = 0;
  // The pair may be recorded only after the tool has succeeded, or the lookup below would find a
  // port that leads nowhere.
  EXPECT_FALSE(unconnected.PerformPortForwardReverse(SocketServerClient::Forward, 5001, 6001));
  EXPECT_FALSE(unconnected.FindPairedLocalPort(SocketServerClient::Forward, 6001, port));
  SetExitCode(0);

  // Any other role is refused by every operation, naming the operation.
  ClearLog();
  // Emptied so that the last check can show that a refused role never gets as far as running the
  // tool.
  tool.Reset();
  port = 0;
  EXPECT_FALSE(unconnected.PerformPortForwardReverse(2, 5000, 6000));
  EXPECT_FALSE(unconnected.PerformPortUnforwardReverse(2, 5000, 6000));
  EXPECT_FALSE(unconnected.FindPairedLocalPort(2, 6000, port));
  EXPECT_EQ(port, -1);
  // Set back to 0, so that the -1 below must come from this second lookup.
  port = 0;
  EXPECT_FALSE(unconnected.FindPairedRemotePort(2, 5000, port));
  EXPECT_EQ(port, -1);
  // Gathers the function names in the order of the calls, which proves one error for each refused
  // operation and none besides.
  std::vector<std::string> functions;
  for (const LogRecord& record : Records()) {
    if (record.level == LOG_LEVEL_ERROR) {
      EXPECT_EQ(record.message, "unexpected hostRole 2");
      functions.push_back(record.function);
    }
  }
  EXPECT_EQ(functions, (std::vector<std::string>{
                           "SocketServerClient::PerformPortForwardReverse", "SocketServerClient::PerformPortUnforwardReverse",
                           "SocketServerClient::FindPairedLocalPort", "SocketServerClient::FindPairedRemotePort"}));
  EXPECT_TRUE(tool.Records().empty());
}

TEST(SocketServerBaseTest, FieldsAndSocketKinds) {
  // The 0xEE at either end shows whether a write strays: the two-byte field fills bytes 1 and 2,
  // the four-byte field bytes 3 to 6. Both start at odd offsets, so the helpers must not depend on
  // alignment.
  uint8_t buffer[8] = {0xEE, 0, 0, 0, 0, 0, 0, 0xEE};
  SocketServerBase::WriteU16(buffer, 1, 0x0102);
  SocketServerBase::WriteU32(buffer, 3, 0xA0B0C0D0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), Bytes({0xEE, 0x01, 0x02, 0xA0, 0xB0, 0xC0, 0xD0, 0xEE}));
  EXPECT_EQ(SocketServerBase::ReadU16(buffer, 1), 0x0102);
  EXPECT_EQ(SocketServerBase::ReadU32(buffer, 3), 0xA0B0C0D0u);
  // Spans the last byte of the four-byte field and the end marker: 0xD0 and 0xEE read as 0xD0EE.
  EXPECT_EQ(SocketServerBase::ReadU16(buffer, 6), 0xD0EE);

  // Taking the peer twice must lead back to the start, for instance from REQ to REP to REQ. Kinds
  // outside 0 to 11 have no name or peer: they give their number as text and -1.
  for (int kind = 0; kind <= 11; ++kind) {
    EXPECT_EQ(SocketServerBase::GetPeerSocketType(SocketServerBase::GetPeerSocketType(kind)), kind) << kind;
  }
  EXPECT_EQ(SocketServerBase::GetSocketTypeName(ZMQ_REQ), "ZMQ_REQ");
  EXPECT_EQ(SocketServerBase::GetPeerSocketType(ZMQ_REQ), ZMQ_REP);
  EXPECT_EQ(SocketServerBase::GetSocketTypeName(ZMQ_STREAM), "ZMQ_STREAM");
  EXPECT_EQ(SocketServerBase::GetSocketTypeName(12), "12");
  EXPECT_EQ(SocketServerBase::GetSocketTypeName(-1), "-1");
  EXPECT_EQ(SocketServerBase::GetPeerSocketType(12), -1);
}

TEST(SocketServerBaseTest, SendAndRecvTellATimeOut) {
  zmq::context_t context;
  zmq::socket_t lonely(context, zmq::socket_type::req);
  zmq::message_t message("x", 1);
  bool timedOut = false;
  // A request socket with no connection has nobody to send to, so with a time-out of 0 the call
  // gives up at once.
  EXPECT_FALSE(SocketServerBase::Send(lonely, message, 0, &timedOut));
  EXPECT_TRUE(timedOut);

  zmq::socket_t a(context, zmq::socket_type::pair);
  zmq::socket_t b(context, zmq::socket_type::pair);
  // The inproc transport works only between sockets of the same context.
  a.bind("inproc://socketserverbase-test");
  b.connect("inproc://socketserverbase-test");
  zmq::message_t received;
  EXPECT_FALSE(SocketServerBase::Recv(b, received, 1, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(SocketServerBase::Send(a, message, 1000, &timedOut));
  // The flag was true after the failed receive, so a successful send has to clear it.
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(SocketServerBase::Recv(b, received, 1000, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(received.to_string(), "x");
}

// An answer of more frames than one: its first frame is the answer, the rest
// goes, and the REQ socket takes the next request at once instead of
// waiting for the rest to be read.
TEST(SocketServerBaseTest, RecvDropsTheRestOfALongerMessage) {
  LogCapture log(LOG_LEVEL_ERROR);
  zmq::context_t context;
  zmq::socket_t rep(context, zmq::socket_type::rep);
  zmq::socket_t req(context, zmq::socket_type::req);
  rep.bind("inproc://socketserverbase-surplus");
  req.connect("inproc://socketserverbase-surplus");
  // A request socket must receive a whole reply before it may send again. The second round would
  // fail at its Send if frames of the first reply were still unread.
  for (const std::string request : {"first", "second"}) {
    SCOPED_TRACE(request);
    zmq::message_t message(request.data(), request.size());
    bool timedOut = false;
    ASSERT_TRUE(SocketServerBase::Send(req, message, 1000, &timedOut));
    zmq::message_t received;
    ASSERT_TRUE(SocketServerBase::Recv(rep, received, 1000, &timedOut));
    EXPECT_EQ(received.to_string(), request);
    // Sends one reply of three frames; the first is the answer and the other two are the number
    // expected in the log message below.
    rep.send(zmq::str_buffer("ACK"), zmq::send_flags::sndmore);
    rep.send(zmq::str_buffer("surplus"), zmq::send_flags::sndmore);
    rep.send(zmq::str_buffer("more"), zmq::send_flags::none);
    ASSERT_TRUE(SocketServerBase::Recv(req, received, 1000, &timedOut));
    EXPECT_EQ(received.to_string(), "ACK");
  }
  EXPECT_TRUE(log.Contains("Dropped 2 unexpected frames after a message")) << log.Dump();
}

}  // namespace
