/*
 * Tests the list of servers that processes share through a named memory and a named mutex, one
 * line per server with tabs between the fields. Tests that work on the list of
 * ServerRegistry::Get() share it with the helper processes and rewrite it first, because its text
 * stays from one test to the next. Other tests create a registry of their own. Where a helper
 * changes the list, the test reads the helper's report before it looks at the result. Log messages
 * are captured, so a test can also check what was logged, or that nothing was.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "childprocess.h"
#include "logcapture.h"
#include "osutils.h"
#include "serverregistry.h"

namespace {

namespace fs = std::filesystem;

// The usual wait for the registry mutex, the same value the helper commands use; the tests about
// waiting pass shorter ones.
constexpr uint32_t kWait = 10000;

// One port gives three addresses: 5000 leads to 5000 for the server, 5001 for the heartbeat and
// 5002 for memory events. Entries that are to share no address need ports at least three apart.
// The pid is the same in each entry, so a test that needs another one sets it afterwards.
ServerDescriptor MakeServer(const std::string& name, int port) {
  ServerDescriptor d;
  d.name = name;
  d.address = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port), "");
  d.pid = 4242;
  d.heartbeatAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 1), "");
  d.memoryEventAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 2), "");
  d.protocol = 3;
  d.minimumProtocol = 1;
  return d;
}

// The seven fields of MakeServer's entry, as a registry line.
std::string LineOf(const std::string& name, int port) {
  // Spelled out instead of calling SerializeRegistry, so that comparisons pin the text format
  // itself.
  return name + "\tSOCKET:localhost:" + std::to_string(port) + "\t4242\tSOCKET:localhost:" +
         std::to_string(port + 1) + "\tSOCKET:localhost:" + std::to_string(port + 2) + "\t3\t1\n";
}

// Arguments for the helper's registry commands.
std::vector<std::string> HelperArgs(const std::string& command, const std::string& name, int port) {
  // The order must match DescriptorOf on the helper's side, and the helper takes these commands
  // only with exactly seven values after the command. The values equal those of MakeServer, so
  // LineOf also describes what a helper registers.
  return {command,
          name,
          "SOCKET:localhost:" + std::to_string(port),
          "4242",
          "SOCKET:localhost:" + std::to_string(port + 1),
          "SOCKET:localhost:" + std::to_string(port + 2),
          "3",
          "1"};
}

// Keeps the order of the list, so comparing names checks the order as well.
std::vector<std::string> Names(const std::vector<ServerDescriptor>& servers) {
  std::vector<std::string> names;
  for (const ServerDescriptor& s : servers) names.push_back(s.name);
  return names;
}

// Clears both variables around each test, because they belong to the whole process: a value left
// behind would change which address a later test gets, and helpers would inherit it.
class ServerRegistryTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    unsetenv("ZQ_DAZ_ADDRESS");
    unsetenv("ZQ_DAZ_NAME");
  }
  void TearDown() override {
    unsetenv("ZQ_DAZ_ADDRESS");
    unsetenv("ZQ_DAZ_NAME");
    LogCaptureTest::TearDown();
  }
};

TEST_F(ServerRegistryTest, ServersRegisteredInOneProcessAreListedInAnother) {
  ServerRegistry& registry = ServerRegistry::Get();
  ASSERT_TRUE(registry.RewriteRegistry({}, kWait));

  HelperProcess alpha(HelperArgs("registry-register", "alpha", 5000));
  EXPECT_EQ(alpha.ReadLine(), "registered");
  // The helper has ended before the list is read, which shows that an entry does not depend on the
  // process that made it.
  EXPECT_EQ(alpha.Wait(), 0);
  EXPECT_EQ(registry.ReadRegistry(kWait), LineOf("alpha", 5000));
  std::vector<ServerDescriptor> servers;
  ASSERT_TRUE(registry.GetServers(servers, kWait));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].address.ToString(), "SOCKET:localhost:5000");
  EXPECT_EQ(servers[0].memoryEventAddress.ToString(), "SOCKET:localhost:5002");
  EXPECT_EQ(servers[0].pid, 4242u);

  // The objects every process agrees on.
  const std::string directory = GetUserConfigDirectory();
  EXPECT_TRUE(fs::exists(directory + "ZQYWRegistry.memory_4096"));
  EXPECT_EQ(fs::file_size(directory + "ZQYWRegistry.memory_4096"), 4096u);
  EXPECT_TRUE(registry.RegisterServer(MakeServer("beta", 6000), kWait));

  HelperProcess lister({"registry-list"});
  // The lister prints the serialized list and then the result of the read. alpha comes first
  // because new entries go to the end, whichever process adds them.
  EXPECT_EQ(lister.ReadAll(), LineOf("alpha", 5000) + LineOf("beta", 6000) + "result=1\n");
  EXPECT_EQ(lister.Wait(), 0);

  HelperProcess remover(HelperArgs("registry-remove", "alpha", 5000));
  EXPECT_EQ(remover.ReadLine(), "removed");
  EXPECT_EQ(remover.Wait(), 0);
  EXPECT_EQ(registry.ReadRegistry(kWait), LineOf("beta", 6000));

  HelperProcess again(HelperArgs("registry-remove", "alpha", 5000));
  // Removing a name that is not listed returns false and leaves the text alone. The helper's exit
  // code is 0 all the same, so the printed word is what carries the result.
  EXPECT_EQ(again.ReadLine(), "failed") << "not listed any more";
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(registry.ReadRegistry(kWait), LineOf("beta", 6000));

  // The text outlives every handle.
  registry.Uninitialize();
  // Without its handles the registry reads as empty text, just like a registry with no servers; it
  // is the refused write that shows the difference.
  EXPECT_EQ(registry.ReadRegistry(kWait), "");
  EXPECT_FALSE(registry.WriteRegistry("x", kWait));
  registry.Initialize();
  EXPECT_EQ(registry.ReadRegistry(kWait), LineOf("beta", 6000));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ServerRegistryTest, ServersRegisteringTogetherAreAllKept) {
  ServerRegistry& registry = ServerRegistry::Get();
  ASSERT_TRUE(registry.RewriteRegistry({}, kWait));
  // Six processes add five entries each at the same time: without the
  // registry mutex held from read to write, entries get lost.
  std::vector<std::unique_ptr<HelperProcess>> helpers;
  // Each helper has a letter of its own, so the names run from a0 to f4 without a duplicate, and
  // no registration replaces another.
  for (char prefix : std::string("abcdef")) {
    helpers.push_back(std::make_unique<HelperProcess>(
        std::vector<std::string>{"registry-register-many", std::string(1, prefix), "5"}));
  }
  // No helper gets its "go" before all of them have reported "ready"; otherwise the first could be
  // done before the last has started, and the writes would not overlap.
  for (auto& helper : helpers) ASSERT_EQ(helper->ReadLine(), "ready");
  for (auto& helper : helpers) helper->WriteLine("go");
  for (auto& helper : helpers) EXPECT_EQ(helper->ReadLine(), "registered");
  std::vector<ServerDescriptor> servers;
  ASSERT_TRUE(registry.GetServers(servers, kWait));
  // Six helpers with five entries each make 30; a smaller number means that one write undid
  // another.
  EXPECT_EQ(servers.size(), 30u) << registry.ReadRegistry(kWait);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(ServerRegistryTest, AMutexHeldElsewhereTimesOutWithoutALogLine) {
  ServerRegistry& registry = ServerRegistry::Get();
  ASSERT_TRUE(registry.RewriteRegistry({MakeServer("alpha", 5000)}, kWait));
  // The helper locks the shared registry's mutex by name, which is the registry's name with
  // ".mutex" added, and holds it until it is killed.
  HelperProcess holder({"mutex-hold", "ZQYWRegistry.mutex"});
  ASSERT_EQ(holder.ReadLine(), "locked");

  // Begins with an entry in it to show that a failed read empties the list, so a caller does not
  // go on with old servers.
  std::vector<ServerDescriptor> servers{MakeServer("stale", 1)};
  // No wait at all and a short wait must end the same way: false, the flag set and no servers.
  for (uint32_t timeout : {0u, 20u}) {
    bool timedOut = false;
    EXPECT_FALSE(registry.GetServers(servers, timeout, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(servers.empty());
  }
  bool timedOut = false;
  EXPECT_FALSE(registry.RegisterServer(MakeServer("beta", 6000), 0, &timedOut));
  EXPECT_TRUE(timedOut);
  // Set back before the next call, since a true left from the last one would hide that the flag
  // was not set.
  timedOut = false;
  EXPECT_FALSE(registry.RemoveServer(MakeServer("alpha", 5000), 0, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(Messages(LOG_LEVEL_TRACE).empty());

  // Kill returns after the helper has ended, so the mutex is free by then and a wait of 0 is
  // enough for the next read.
  holder.Kill();
  // Starts as true to show that a successful call clears the flag.
  timedOut = true;
  EXPECT_TRUE(registry.GetServers(servers, 0, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(Names(servers), std::vector<std::string>{"alpha"});
}

TEST_F(ServerRegistryTest, AMutexThatCannotBeOpenedIsNotAnEmptyRegistry) {
  // A directory where the registry's lock file belongs.
  const std::string name = "broken." + std::to_string(getpid());
  fs::create_directory(GetUserConfigDirectory() + name + ".mutex.lock");
  ServerRegistry registry(name);
  std::vector<std::string> messages = Messages();
  // The first message comes from the mutex, the second from Initialize, which shows that the
  // constructor already tries to open the registry.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Failed to create mutex " + name + ".mutex: Is a directory");
  EXPECT_EQ(messages[1], "Failed to create Quenrow Server mutex");
  EXPECT_STREQ(Records()[1].function, "ServerRegistry::Initialize");

  std::vector<ServerDescriptor> servers;
  // Starts as true because the calls must clear it: the flag tells a busy mutex, where trying
  // again can help, from one that cannot be opened.
  bool timedOut = true;
  EXPECT_FALSE(registry.GetServers(servers, 0, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(registry.RegisterServer(MakeServer("alpha", 5000), 0, &timedOut));
  EXPECT_FALSE(timedOut);
}

TEST_F(ServerRegistryTest, DeserializeLines) {
  // The fields are, in order, the name, the address, the pid, the heartbeat address, the
  // memory-event address, the protocol and the minimum protocol.
  const std::string good = "a\tSOCKET:h:1\t12\tSOCKET:h:2\tSOCKET:h:3\t4\t5\n";
  const std::string good2 = "b\tIPC:pipe\t7\tSOCKET:h:5\tLOOPBACK:m\t-1\t0\n";
  // A false result can still come with names, namely those from the lines before the bad one.
  struct Case {
    std::string text;
    bool result;
    std::vector<std::string> names;
    std::vector<std::string> messages;
  };
  const std::string syntax = "unexpected syntax in line (expected seven or more entries separated by tabs), ignoring: '";
  const std::string unparseable = "unparseable line, ignoring: '";
  // Empty lines are skipped, the last line needs no newline, a "\r" at the end is accepted and
  // fields after the seventh are ignored. Six fields with a tab behind them still count as too
  // few. Reading stops at the first bad line, which is why "b" is missing where one stands between
  // the two good lines. A pid of 2147483648, one more than a signed 32-bit number can hold, is
  // refused.
  const std::vector<Case> cases{
      {good, true, {"a"}, {}},
      {"", true, {}, {}},
      {"a\tSOCKET:h:1\t12\tSOCKET:h:2\tSOCKET:h:3\t4\t5\textra\n", true, {"a"}, {}},
      {"a\tb\tc\td\te\tf\t", false, {}, {syntax + "a\tb\tc\td\te\tf\t'"}},
      {good + "x\ty\tz\tw\tv\n" + good2, false, {"a"}, {syntax + "x\ty\tz\tw\tv'"}},
      {"\n\n" + good + "\n\n" + good2.substr(0, good2.size() - 1), true, {"a", "b"}, {}},
      {"a\tSOCKET:h:1\t12\tSOCKET:h:2\tSOCKET:h:3\t4\t5\r\n", true, {"a"}, {}},
      {"a\tSOCKET:h:1\tabc\tSOCKET:h:2\tSOCKET:h:3\t4\t5\n", false, {}, {unparseable + "a\tSOCKET:h:1\tabc\tSOCKET:h:2\tSOCKET:h:3\t4\t5'"}},
      {"a\tSOCKET:h:1\t2147483648\tSOCKET:h:2\tSOCKET:h:3\t4\t5\n", false, {}, {unparseable + "a\tSOCKET:h:1\t2147483648\tSOCKET:h:2\tSOCKET:h:3\t4\t5'"}},
      {"a\ttcp:host:1\t12\tSOCKET:h:2\tSOCKET:h:3\t4\t5\n", false, {},
       {"Invalid MessageAddress: tcp:host:1", unparseable + "a\ttcp:host:1\t12\tSOCKET:h:2\tSOCKET:h:3\t4\t5'"}},
      {"\tSOCKET:h:1\t12\tSOCKET:h:2\tSOCKET:h:3\t4\t5\n", false, {}, {unparseable + "\tSOCKET:h:1\t12\tSOCKET:h:2\tSOCKET:h:3\t4\t5'"}},
      {"a\tSOCKET:h:1\t12\tSOCKET:h:2\tNONE:\t4\t5\n", false, {}, {unparseable + "a\tSOCKET:h:1\t12\tSOCKET:h:2\tNONE:\t4\t5'"}},
      {"a\tSOCKET:h:1\t12\tSOCKET:h:2\tSOCKET:h:3\tx\t5\n", false, {}, {unparseable + "a\tSOCKET:h:1\t12\tSOCKET:h:2\tSOCKET:h:3\tx\t5'"}},
  };
  auto registry = ServerRegistry::CreateTestRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(registry->WriteRegistry("", kWait));  // also re-arms the bad-line message
    // Comes after the write, so that only messages from the parsing are compared.
    ClearLog();
    std::vector<ServerDescriptor> servers;
    // Parses the text it is given, not the shared memory, which was just set to empty.
    EXPECT_EQ(registry->DeserializeRegistry(c.text, servers), c.result);
    EXPECT_EQ(Names(servers), c.names);
    EXPECT_EQ(Messages(), c.messages);
  }

  std::vector<ServerDescriptor> servers;
  // Numbers are read leniently: leading spaces and trailing letters are passed over, so " 12abc"
  // gives 12, and a sign is allowed, so "+4" gives 4.
  ASSERT_TRUE(registry->DeserializeRegistry(good + "n\tSOCKET:h:1\t 12abc\tSOCKET:h:2\tSOCKET:h:3\t+4\t-5\r\n" + good2 +
                                                "m\tSOCKET:h:9\t-1\tSOCKET:h:2\tSOCKET:h:3\t4\t5",
                                            servers));
  ASSERT_EQ(servers.size(), 4u);
  EXPECT_EQ(servers[1].pid, 12u);
  EXPECT_EQ(servers[1].protocol, 4);
  EXPECT_EQ(servers[1].minimumProtocol, -5);
  EXPECT_EQ(servers[2].address.ToString(), "IPC:pipe");
  EXPECT_EQ(servers[2].memoryEventAddress.ToString(), "LOOPBACK:m");
  // A pid of -1 is accepted and wraps around to the largest unsigned 32-bit value.
  EXPECT_EQ(servers[3].pid, 4294967295u);
  // These two lines were already in the form the serializer writes, so they come back unchanged.
  // The entry between them would not, as its pid is now plain 12.
  EXPECT_EQ(ServerRegistry::SerializeRegistry({servers[0], servers[2]}), good + good2);
}

TEST_F(ServerRegistryTest, ABadLineEndsTheReadingAndIsLoggedOnce) {
  auto registry = ServerRegistry::CreateTestRegistry();
  const std::string bad = "x\ty\tz\tw\tv";
  // The bad line stands in the middle, so alpha can be read and beta, which is well formed, cannot
  // be reached.
  ASSERT_TRUE(registry->WriteRegistry(LineOf("alpha", 5000) + bad + "\n" + LineOf("beta", 6000), kWait));
  std::vector<ServerDescriptor> servers;
  EXPECT_FALSE(registry->GetServers(servers, kWait));
  EXPECT_EQ(Names(servers), std::vector<std::string>{"alpha"});
  EXPECT_FALSE(registry->GetServers(servers, kWait));
  ServerDescriptor found;
  EXPECT_FALSE(registry->FindServerByName("alpha", found, kWait)) << "a failed read finds nothing";
  // Three reads have failed by now, two through GetServers and one through FindServerByName, yet
  // there is one message.
  EXPECT_EQ(Messages().size(), 1u);
  EXPECT_STREQ(Records()[0].function, "ServerRegistry::DeserializeRegistry");

  // Registering goes on with what could be read; the write re-arms the message.
  ClearLog();
  EXPECT_TRUE(registry->RegisterServer(MakeServer("gamma", 8000), kWait));
  EXPECT_EQ(Messages(), std::vector<std::string>{"ServerRegistry: trying to rewrite registry that we couldn't read"});
  EXPECT_EQ(Records()[0].level, LOG_LEVEL_WARNING);
  // The new text holds what was read before the bad line plus the new entry; the bad line and beta
  // after it are gone.
  EXPECT_EQ(registry->ReadRegistry(kWait), LineOf("alpha", 5000) + LineOf("gamma", 8000));
  ASSERT_TRUE(registry->WriteRegistry(bad, kWait));
  ClearLog();
  EXPECT_FALSE(registry->GetServers(servers, kWait));
  EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(ServerRegistryTest, RegisterReplacesOrAppendsAndRemoveTakesOut) {
  auto registry = ServerRegistry::CreateTestRegistry();
  // The process id in the name keeps test processes that run side by side out of each other's
  // registry.
  EXPECT_EQ(registry->GetName(), "testYWRegistry." + std::to_string(getpid()));
  ASSERT_TRUE(registry->RewriteRegistry({MakeServer("alpha", 5000), MakeServer("beta", 6000)}, kWait));

  ServerDescriptor renumbered = MakeServer("alpha", 5000);
  renumbered.pid = 99;
  EXPECT_TRUE(registry->RegisterServer(renumbered, kWait));
  ServerDescriptor renamed = MakeServer("beta2", 6000);  // same address as beta
  EXPECT_TRUE(registry->RegisterServer(renamed, kWait));
  EXPECT_TRUE(registry->RegisterServer(MakeServer("gamma", 7000), kWait));
  std::string alphaLine = LineOf("alpha", 5000);
  // The first "4242" in the line is the pid, since neither the name nor port 5000 contains it.
  alphaLine.replace(alphaLine.find("4242"), 4, "99");
  // A replaced entry keeps its place, whether its name or just its address matched. gamma matches
  // neither and goes to the end.
  EXPECT_EQ(registry->ReadRegistry(kWait), alphaLine + LineOf("beta2", 6000) + LineOf("gamma", 7000));

  ServerDescriptor found;
  EXPECT_TRUE(registry->FindServerByAddress(MessageAddress::FromString("SOCKET:localhost:6000"), found, kWait));
  EXPECT_EQ(found.name, "beta2");
  EXPECT_TRUE(registry->FindServerByName("gamma", found, kWait));
  EXPECT_EQ(found.address.ToString(), "SOCKET:localhost:7000");
  // Upper and lower case count as different in names.
  EXPECT_FALSE(registry->FindServerByName("GAMMA", found, kWait));

  // No entry uses port 1, so it is the name that finds the entry to remove.
  EXPECT_TRUE(registry->RemoveServer(MakeServer("beta2", 1), kWait));
  EXPECT_FALSE(registry->RemoveServer(MakeServer("delta", 1), kWait));
  EXPECT_EQ(registry->ReadRegistry(kWait), alphaLine + LineOf("gamma", 7000));
  EXPECT_TRUE(Messages().empty());

  // Addresses that may not be registered or looked up.
  ServerDescriptor logical = MakeServer("delta", 9000);
  // A query makes the address a logical one, which has to be resolved before it can be registered.
  logical.address.query = "sparseDevice.x";
  EXPECT_FALSE(registry->RegisterServer(logical, kWait));
  ServerDescriptor noHeartbeat = MakeServer("delta", 9000);
  noHeartbeat.heartbeatAddress = MessageAddress();
  EXPECT_FALSE(registry->RegisterServer(noHeartbeat, kWait));
  // Logs the same text as the missing heartbeat address above, which is why that message is
  // expected twice.
  EXPECT_FALSE(registry->FindServerByAddress(MessageAddress(), found, kWait));
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "Failed to use logical MessageAddresses, must use AMessagePipeProvider::Resolve first on "
                "SOCKET:localhost:9000?sparseDevice.x",
                "Failed to use empty MessageAddress", "Failed to use empty MessageAddress"}));
  EXPECT_EQ(registry->ReadRegistry(kWait), alphaLine + LineOf("gamma", 7000));
}

TEST_F(ServerRegistryTest, EntriesThatWouldBreakTheListAreRefused) {
  auto registry = ServerRegistry::CreateTestRegistry();
  ASSERT_TRUE(registry->RewriteRegistry({MakeServer("alpha", 5000)}, kWait));
  const std::string before = registry->ReadRegistry(kWait);
  struct Case {
    const char* what;
    ServerDescriptor descriptor;
  };
  // Each of these would harm the list for other readers: a tab adds a field, a newline ends the
  // entry early, and a line with an empty name or address cannot be parsed, which also hides the
  // entries after it.
  std::vector<Case> cases;
  cases.push_back({"tab in name", MakeServer("be\tta", 6000)});
  cases.push_back({"newline in name", MakeServer("be\nta", 6000)});
  // The length is given because a string built from the literal alone would end at the zero byte
  // and be just "be".
  cases.push_back({"zero byte in name", MakeServer(std::string("be\0ta", 5), 6000)});
  cases.push_back({"empty name", MakeServer("", 6000)});
  cases.push_back({"tab in address", MakeServer("beta", 6000)});
  cases.back().descriptor.address.address = "local\thost:6000";
  cases.push_back({"newline in heartbeat address", MakeServer("beta", 6000)});
  cases.back().descriptor.heartbeatAddress.address = "localhost:6001\n";
  cases.push_back({"newline in memory-event address", MakeServer("beta", 6000)});
  cases.back().descriptor.memoryEventAddress.address = "localhost\n:6002";
  cases.push_back({"no memory-event address", MakeServer("beta", 6000)});
  cases.back().descriptor.memoryEventAddress = MessageAddress();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    EXPECT_FALSE(registry->RegisterServer(c.descriptor, kWait));
    std::vector<std::string> messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    // (printed as a C string: a zero byte ends the name)
    const std::string printed = c.descriptor.name.c_str();
    // Searching backwards from position 0 can match at the start only, so this checks the prefix
    // and leaves the reason after it open.
    EXPECT_EQ(messages[0].rfind("Failed to register server '" + printed + "': ", 0), 0u) << messages[0];
    EXPECT_EQ(registry->ReadRegistry(kWait), before);
  }
}

TEST_F(ServerRegistryTest, ALongListIsCutToTheMemory) {
  auto registry = ServerRegistry::CreateTestRegistry();
  std::vector<ServerDescriptor> servers;
  // A line takes 81 characters, or 82 from s10 on, so the thirteen lines come to 1056 and the
  // first twelve to 974.
  for (int i = 0; i < 13; ++i) servers.push_back(MakeServer("s" + std::to_string(i), 10000 + 10 * i));
  // Pad the last name so that the whole text is 1099 characters.
  const size_t length = ServerRegistry::SerializeRegistry(servers).size();
  // The subtraction below is unsigned and would wrap around to a huge padding if the list were
  // already longer.
  ASSERT_LT(length, 1099u);
  servers.back().name += std::string(1099 - length, 'x');
  const std::string text = ServerRegistry::SerializeRegistry(servers);
  ASSERT_EQ(text.size(), 1099u);

  // Rewriting a list that is too long still succeeds; the message is the only sign of the cut. The
  // 1100 bytes needed are the 1099 characters and a terminating zero, so 1023 characters fit into
  // 1024 bytes.
  EXPECT_TRUE(registry->RewriteRegistry(servers, kWait));
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"truncating Quenrow Server registry (allocated = 1024; needed = 1100)"});
  EXPECT_EQ(registry->ReadRegistry(kWait), text.substr(0, 1023));
  // The cut line ends the reading.
  std::vector<ServerDescriptor> read;
  EXPECT_FALSE(registry->GetServers(read, kWait));
  // Twelve lines end at character 974. The cut at 1023 leaves 49 characters of the thirteenth: its
  // 46-character name, a tab and two letters of the address, too few fields for an entry.
  EXPECT_EQ(read.size(), 12u);

  // A shorter text leaves nothing of the longer one behind.
  ASSERT_TRUE(registry->WriteRegistry("short", kWait));
  EXPECT_EQ(registry->ReadRegistry(kWait), "short");
}

// Registering never cuts an entry: one that would not fit whole is refused,
// and the list stays readable by everyone.
TEST_F(ServerRegistryTest, ARegistrationThatWouldNotFitWholeIsRefused) {
  auto registry = ServerRegistry::CreateTestRegistry();
  std::vector<std::string> accepted;
  std::string refused;
  // Each line takes 126 characters, 47 of them for the name, so eight make 1008 and a ninth does
  // not fit into 1024 bytes. The limit of 100 just ends the loop if nothing is refused.
  for (int i = 0; i < 100 && refused.empty(); ++i) {
    const std::string name = "server" + std::to_string(i) + std::string(40, 'x');
    if (registry->RegisterServer(MakeServer(name, 10000 + 10 * i), kWait)) {
      accepted.push_back(name);
    } else {
      refused = name;
    }
  }
  ASSERT_FALSE(refused.empty());
  ASSERT_GT(accepted.size(), 1u);
  std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Failed to register server '" + refused + "': the registry is full", 0), 0u)
      << messages[0];
  std::vector<ServerDescriptor> servers;
  EXPECT_TRUE(registry->GetServers(servers, kWait));
  EXPECT_EQ(Names(servers), accepted);

  // Room made by a removal is used again.
  ASSERT_TRUE(registry->RemoveServer(MakeServer(accepted.front(), 1), kWait));
  // The refused entry is as long as the removed one, so the freed room is enough for it.
  EXPECT_TRUE(registry->RegisterServer(MakeServer(refused, 20000), kWait));
  EXPECT_TRUE(registry->GetServers(servers, kWait));
  // It goes to the end of the list, although the room came from the front.
  EXPECT_EQ(servers.back().name, refused);
}

TEST_F(ServerRegistryTest, ChoosingTheServerAddress) {
  // Unset and empty are different for the address: unset is passed over in silence, empty is
  // logged as invalid. An empty name counts as unset.
  struct Case {
    const char* address;  // ZQ_DAZ_ADDRESS, null when unset
    const char* name;     // ZQ_DAZ_NAME, null when unset
    std::vector<ServerDescriptor> listed;
    std::string expected;
    std::vector<std::string> messages;
  };
  const ServerDescriptor alpha = MakeServer("alpha", 6000);
  const ServerDescriptor beta = MakeServer("beta", 7000);
  const std::string moreThanOne =
      "More than one Quenrow server is running: set ZQ_DAZ_NAME or ZQ_DAZ_ADDRESS to select one";
  // The address variable comes before the name, the name before the first listed server, and
  // localhost:17975 is used when nothing is listed. A bare number is taken as a port on localhost,
  // and a space in front of it is kept. An invalid address falls back to the list, as
  // "localhost:1" does to beta, but an unknown name does not: it gives the empty address.
  const std::vector<Case> cases{
      {nullptr, nullptr, {}, "SOCKET:localhost:17975", {}},
      {nullptr, nullptr, {alpha}, "SOCKET:localhost:6000", {}},
      {nullptr, nullptr, {alpha, beta}, "SOCKET:localhost:6000", {moreThanOne}},
      {nullptr, "beta", {alpha, beta}, "SOCKET:localhost:7000", {}},
      {nullptr, "gamma", {alpha, beta}, "NONE:", {"No running Quenrow server named 'gamma'"}},
      {nullptr, "", {alpha, beta}, "SOCKET:localhost:6000", {moreThanOne}},
      {"SOCKET:otherhost:17975", "beta", {alpha, beta}, "SOCKET:otherhost:17975", {}},
      {"12345", nullptr, {alpha}, "SOCKET:localhost:12345", {}},
      {" 12345", nullptr, {alpha}, "SOCKET:localhost: 12345", {}},
      {"", nullptr, {}, "SOCKET:localhost:17975", {"Invalid address or port for server: "}},
      {"localhost:1", nullptr, {beta}, "SOCKET:localhost:7000",
       {"Invalid MessageAddress: localhost:1", "Invalid address or port for server: localhost:1"}},
  };
  ServerRegistry& registry = ServerRegistry::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address ? c.address : "(unset)") + " / " + (c.name ? c.name : "(unset)") + " / " +
                 std::to_string(c.listed.size()));
    ASSERT_TRUE(registry.RewriteRegistry(c.listed, kWait));
    if (c.address) setenv("ZQ_DAZ_ADDRESS", c.address, 1); else unsetenv("ZQ_DAZ_ADDRESS");
    if (c.name) setenv("ZQ_DAZ_NAME", c.name, 1); else unsetenv("ZQ_DAZ_NAME");
    // Cleared after the setup, so that only messages about choosing the address are compared.
    ClearLog();
    EXPECT_EQ(ServerRegistry::GetServerAddress().ToString(), c.expected);
    EXPECT_EQ(Messages(), c.messages);
  }
  unsetenv("ZQ_DAZ_ADDRESS");
  // beta is still listed here, yet the result is empty: this call does not fall back to the list
  // or the default as GetServerAddress does.
  EXPECT_EQ(ServerRegistry::GetUserServerAddress().ToString(), "NONE:");
}

TEST_F(ServerRegistryTest, DescriptorTextHostNameAndRecover) {
  std::ostringstream text;
  text << MakeServer("alpha", 5000);
  // The printed form leaves out the name, so alpha does not occur in it.
  EXPECT_EQ(text.str(),
            "ServerDescriptor: address=SOCKET:localhost:5000; heartbeatAddress=SOCKET:localhost:5001; "
            "memoryEventAddress=SOCKET:localhost:5002; pid=4242; protocol=3; minimumProtocol=1");

  EXPECT_EQ(&ServerRegistry::Get(), &ServerRegistry::Get());
  EXPECT_EQ(ServerRegistry::Get().hostName, "");

  auto registry = ServerRegistry::CreateTestRegistry();
  ASSERT_TRUE(registry->RewriteRegistry({MakeServer("alpha", 5000)}, kWait));
  ASSERT_TRUE(registry->RegisterServer(MakeServer("beta", 6000), kWait));
  // Recover deletes the mutex but must keep the entries, and the registry has to be usable again
  // straight afterwards, as the read below shows.
  registry->Recover();
  EXPECT_EQ(Messages(LOG_LEVEL_VERBOSE), std::vector<std::string>{"Deleted server registry mutex"});
  std::vector<ServerDescriptor> servers;
  EXPECT_TRUE(registry->GetServers(servers, kWait));
  EXPECT_EQ(Names(servers), (std::vector<std::string>{"alpha", "beta"}));
}

}  // namespace
