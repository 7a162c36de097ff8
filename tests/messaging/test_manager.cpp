#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "logcapture.h"
#include "logger.h"
#include "process.h"
#include "serverregistry.h"
#include "zmqmessagemanager.h"

namespace {

// Each test process has a HOME of its own (isolatedhome.cpp), so the
// registry starts empty.
TEST(MessageManager, ServerAddressFromEnvironment) {
  struct Case { const char* value; const char* expected; bool logsInvalid; };
  for (const Case& c : {Case{"SOCKET:dazhost:6000", "SOCKET:dazhost:6000", false},
                        Case{"6000", "SOCKET:localhost:6000", false},
                        Case{"6000abc", "SOCKET:localhost:6000abc", false},
                        Case{" 42", "SOCKET:localhost: 42", false},
                        Case{"abc", "SOCKET:localhost:17975", true},
                        Case{"99999999999", "SOCKET:localhost:17975", true},
                        Case{"", "SOCKET:localhost:17975", true},
                        Case{nullptr, "SOCKET:localhost:17975", false}}) {
    if (c.value == nullptr) unsetenv("ZQ_DAZ_ADDRESS"); else setenv("ZQ_DAZ_ADDRESS", c.value, 1);
    LogCapture log(LOG_LEVEL_INFO);
    EXPECT_EQ(ZMQMessageManager::Get()->GetServerAddress().ToString(), c.expected) << (c.value ? c.value : "(unset)");
    bool logged = false;
    for (const std::string& m : log.Messages()) {
      if (m.rfind("Invalid address or port for server: ", 0) == 0) logged = true;
    }
    EXPECT_EQ(logged, c.logsInvalid) << (c.value ? c.value : "(unset)");
  }
  unsetenv("ZQ_DAZ_ADDRESS");
}

TEST(MessageManager, FixedAddresses) {
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  EXPECT_EQ(manager->GetDefaultLocalAddress().ToString(), "LOOPBACK:default");
  EXPECT_EQ(manager->GetDefaultServerAddress().ToString(), "SOCKET:localhost:17975");
  EXPECT_EQ(manager->GetNullAddress().ToString(), "NONE:");
}

TEST(MessageManager, OneContextPerAddressUntilCleanup) {
  ZMQMessageManager manager;
  MessageAddress a = MessageAddress::FromString("LOOPBACK:m?x");
  MessageAddress b = MessageAddress::FromString("LOOPBACK:m?y");
  EXPECT_EQ(manager.FindContext(a), nullptr);
  AMessageContext* ca = manager.GetContext(a);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(manager.GetContext(MessageAddress::FromString("LOOPBACK:m?x")), ca);
  EXPECT_NE(manager.GetContext(b), ca);
  EXPECT_EQ(manager.FindContext(a), ca);
  manager.Cleanup();
  EXPECT_EQ(manager.FindContext(a), nullptr);
  AMessageContext* again = manager.GetContext(a);
  ASSERT_NE(again, nullptr);
  // The new context works: it can lend a pipe.
  EXPECT_NE(again->GetPipeProvider()->GetEventSender(a, "s", false), nullptr);
  manager.Cleanup();
}

// A manager that goes before the process's own leaves the latter's ZeroMQ
// context to the system as well: closing it at exit would wait for the
// sockets of pipes still lent out.
TEST(MessageManager, ExitLeavesTheContextOfEveryManager) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // a hang at exit ends the child with SIGALRM
        { ZMQMessageManager first; }
        MessageAddress address = MessageAddress::FromString("LOOPBACK:exit");
        AMessageContext* context = ZMQMessageManager::Get()->GetContext(address);
        if (context->GetPipeProvider()->GetEventSender(address, "s", false) == nullptr) exit(2);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

ServerDescriptor Server(const std::string& name, int port) {
  ServerDescriptor d;
  d.name = name;
  d.address = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port), "");
  d.pid = GetCurrentPid();
  d.heartbeatAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 1), "");
  d.memoryEventAddress = MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(port + 2), "");
  return d;
}

// Without ZQ_DAZ_ADDRESS the registry decides: one server is taken, two
// fall back to the default after a warning.
TEST(MessageManager, ServerAddressFromRegistry) {
  unsetenv("ZQ_DAZ_ADDRESS");
  ServerRegistry& registry = ServerRegistry::Get();
  ASSERT_TRUE(registry.RegisterServer(Server("first", 6100), 1000));
  EXPECT_EQ(ZMQMessageManager::Get()->GetServerAddress().ToString(), "SOCKET:localhost:6100");

  ASSERT_TRUE(registry.RegisterServer(Server("second", 6200), 1000));
  std::vector<LogRecord> records;
  {
    LogCapture log(LOG_LEVEL_INFO);
    EXPECT_EQ(ZMQMessageManager::Get()->GetServerAddress().ToString(), "SOCKET:localhost:17975");
    records = log.Records();
  }
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "More than one DAZ is running: set ZQ_DAZ_ADDRESS to select one");

  // The variable still wins over the registry.
  setenv("ZQ_DAZ_ADDRESS", "7000", 1);
  EXPECT_EQ(ZMQMessageManager::Get()->GetServerAddress().ToString(), "SOCKET:localhost:7000");
  unsetenv("ZQ_DAZ_ADDRESS");
  registry.RemoveServer(Server("first", 6100), 1000);
  registry.RemoveServer(Server("second", 6200), 1000);
}

// An entry left by a server that was killed does not count: the one live
// server is taken, without a warning.
TEST(MessageManager, ServerAddressSkipsEntriesOfEndedProcesses) {
  unsetenv("ZQ_DAZ_ADDRESS");
  Process ended = ProcessFactory({"true"}).Spawn();
  ASSERT_EQ(ended.Wait(10000).state, ProcessResult::EXITED);
  ServerDescriptor dead = Server("killed", 6300);
  dead.pid = ended.GetPid();
  ServerRegistry& registry = ServerRegistry::Get();
  ASSERT_TRUE(registry.RegisterServer(dead, 1000));
  ASSERT_TRUE(registry.RegisterServer(Server("live", 6400), 1000));
  {
    LogCapture log(LOG_LEVEL_INFO);
    EXPECT_EQ(ZMQMessageManager::Get()->GetServerAddress().ToString(), "SOCKET:localhost:6400");
    EXPECT_TRUE(log.Messages().empty());
  }
  // With only the dead one left, the default port.
  registry.RemoveServer(Server("live", 6400), 1000);
  EXPECT_EQ(ZMQMessageManager::Get()->GetServerAddress().ToString(), "SOCKET:localhost:17975");
  registry.RemoveServer(dead, 1000);
}

}  // namespace
