// The stand-in server's shared memory: blocks it makes and names itself,
// their portable configurations, and the modified events writers send it.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "amessagepipeprovider.h"
#include "dazrequests.pb.h"
#include "messageutils.h"
#include "minidazprocess.h"
#include "sharedmem.h"
#include "sharedmemorymanager.pb.h"
#include "sharedmutex.h"
#include "tempdir.h"
#include "zmqmessagemanager.h"
#include "zmqmessagepipes.h"

namespace {

// Given to each request and reply exchange below, so a server that does not answer fails the test
// instead of hanging it.
constexpr int64_t kAnswerMs = 5000;

// A file that cannot be opened reads as an empty string, without an exception, so a missing log
// shows up as a text that is not found in it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixture holds no state of its own: the helpers are static and go through the process-wide
// ZMQMessageManager, while each test starts its own MiniDazProcess as a local variable.
class MiniDazSharedMemoryTest : public ::testing::Test {
 protected:
  // Runs after the test body has returned, so the local MiniDazProcess is already destroyed when
  // the manager is cleaned up. The manager outlives each test, hence the cleanup between them.
  void TearDown() override { ZMQMessageManager::Get()->Cleanup(); }

  // Looked up anew on each call and not kept, so that no test goes on with a provider from before
  // the last Cleanup().
  static AMessagePipeProvider* Provider() {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    return manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
  }
  static AMessagePipeRequestReply* Client(const std::string& identity) {
    return Provider()->GetRequestReplyClient(ZMQMessageManager::Get()->GetServerAddress(), identity);
  }
  // One exchange; a zq.daz.Error answer fills errorText and answers false.
  template <typename Request, typename Reply>
  static bool Ask(const Request& request, Reply& reply, std::string* errorText = nullptr) {
    // Stays unfilled unless the server answers with an error, which IsInitialized() then tells
    // apart below. This needs a required field in zq.daz.Error: a message without one always
    // counts as initialized, and every exchange would look refused.
    zq::daz::Error error;
    // A failed exchange is recorded as a test failure here. The return value only says whether an
    // error message came back.
    EXPECT_TRUE(MessageUtils::SendReceive(Client("test"), request, &reply, &error, kAnswerMs, nullptr))
        << request.GetTypeName();
    // Overwritten on success too, so the text of an earlier refusal cannot satisfy a later check.
    if (errorText != nullptr) *errorText = error.message();
    return !error.IsInitialized();
  }
  static zq::daz::CreateServerSharedMemory CreateRequest(const std::string& name, uint64_t size,
                                                         bool resizable) {
    zq::daz::CreateServerSharedMemory request;
    request.set_name(name);
    request.set_size(size);
    request.set_resizable(resizable);
    return request;
  }
  // An unknown name has to come back as an ordinary reply with found unset: an error answer would
  // fail the expectation inside.
  static zq::daz::FindServerSharedMemory_Reply Find(const std::string& name) {
    zq::daz::FindServerSharedMemory request;
    request.set_name(name);
    zq::daz::FindServerSharedMemory_Reply reply;
    EXPECT_TRUE(Ask(request, reply));
    return reply;
  }
  // Only the value differs between two configurations. The nested settings are filled as well, so
  // that comparing serialized bytes also covers the inner messages.
  static zq::daz::PortableSharedMemoryConfiguration Configuration(uint32_t value) {
    zq::daz::PortableSharedMemoryConfiguration configuration;
    configuration.set_value(value);
    configuration.mutable_transmission_settings()->set_amount(64);
    configuration.mutable_transmission_settings()->set_flag(true);
    configuration.mutable_transmission_settings()->mutable_delta()->set_method(
        zq::daz::TransmissionMethodDelta_Method_Method2);
    return configuration;
  }
};

// Stricter than a path needs: two dots in a row are refused anywhere, so "a..b" fails as well as
// "../a".
bool IsPlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
}

// The block's three objects exist under names of the server's own (never
// the client's name), of the kind the client needs, and go when the block
// is deleted or the server ends.
TEST_F(MiniDazSharedMemoryTest, MakesBlocksUnderNamesOfItsOwn) {
  MiniDazProcess daz;
  ASSERT_TRUE(daz.Start());

  zq::daz::CreateServerSharedMemory_Reply fixed;
  // The client's name looks like a path that climbs out of a directory. Its part "outside" is what
  // the loop below searches for, to show that nothing of it reached the object names.
  ASSERT_TRUE(Ask(CreateRequest("../../outside/fixed", 4096, false), fixed));
  for (const std::string& name : {fixed.memory_name(), fixed.generation_name(), fixed.mutex_name()}) {
    EXPECT_TRUE(IsPlainName(name)) << name;
    EXPECT_EQ(name.find("outside"), std::string::npos) << name;
  }
  EXPECT_EQ(fixed.size(), 4096u);
  EXPECT_FALSE(fixed.resizable());
  {
    // What a client opens: memory (system memory), counter at 0, mutex.
    std::shared_ptr<SharedMemory> memory =
        CreateSharedMemory(fixed.memory_name(), 4096, SharedMemory::PAGING_FILE);
    ASSERT_TRUE(memory->Open());
    std::shared_ptr<SharedMemory> generation =
        CreateSharedMemory(fixed.generation_name(), 8, SharedMemory::PAGING_FILE);
    // The size asked for, 8 bytes, is that of the uint64_t counter read below.
    ASSERT_TRUE(generation->Open());
    const void* counter = generation->Attach(SharedMemory::Read);
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*static_cast<const uint64_t*>(counter), 0u);
    SharedMutex mutex(fixed.mutex_name());
    ASSERT_TRUE(mutex.Open());
  }

  // The name is taken; a nameless or oversized block is refused.
  zq::daz::CreateServerSharedMemory_Reply refused;
  std::string error;
  // The same request as the first one, so the name alone is the reason for the refusal.
  EXPECT_FALSE(Ask(CreateRequest("../../outside/fixed", 4096, false), refused, &error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  EXPECT_FALSE(Ask(CreateRequest("", 4096, false), refused, &error));
  // 2^40 bytes, 1 TiB. The cast comes before the shift because shifting a 32-bit int by 40 is
  // undefined.
  EXPECT_FALSE(Ask(CreateRequest("huge", uint64_t(1) << 40, false), refused, &error));
  EXPECT_NE(error.find("out of range"), std::string::npos) << error;

  // Find: the same names, not portable; an unknown name is simply not found.
  zq::daz::FindServerSharedMemory_Reply found = Find("../../outside/fixed");
  EXPECT_TRUE(found.found());
  EXPECT_EQ(found.memory_name(), fixed.memory_name());
  EXPECT_EQ(found.generation_name(), fixed.generation_name());
  EXPECT_EQ(found.mutex_name(), fixed.mutex_name());
  EXPECT_EQ(found.size(), 4096u);
  // The portability is a oneof: a block without a configuration reports the not-portable case, not
  // an unset one.
  EXPECT_EQ(found.portability_case(), zq::daz::FindServerSharedMemory_Reply::kNotPortable);
  zq::daz::FindServerSharedMemory_Reply missing = Find("nothing");
  EXPECT_FALSE(missing.found());
  EXPECT_TRUE(missing.memory_name().empty());

  // A resizable block is file-backed; a resize carries the content over to
  // a new memory and keeps the counter and the mutex.
  zq::daz::CreateServerSharedMemory_Reply growing;
  ASSERT_TRUE(Ask(CreateRequest("growing", 100, true), growing));
  EXPECT_TRUE(growing.resizable());
  {
    std::shared_ptr<SharedMemory> memory = CreateSharedMemory(growing.memory_name(), 100, SharedMemory::FILE);
    ASSERT_TRUE(memory->Open());
    void* view = memory->Attach(SharedMemory::ReadWrite);
    ASSERT_NE(view, nullptr);
    // The text has 20 characters; the 21st byte is its terminating zero, which EXPECT_STREQ relies
    // on after the resize.
    std::memcpy(view, "kept across a resize", 21);
  }
  zq::daz::ResizeServerSharedMemory resize;
  resize.set_name("growing");
  resize.set_size(10000);
  zq::daz::ResizeServerSharedMemory_Reply resized;
  ASSERT_TRUE(Ask(resize, resized));
  // The memory gets a new name, so a client that attached to the old one has to ask again, as Find
  // does below. The counter and the mutex can stay open across the resize.
  EXPECT_NE(resized.memory_name(), growing.memory_name());
  EXPECT_EQ(resized.generation_name(), growing.generation_name());
  EXPECT_EQ(resized.mutex_name(), growing.mutex_name());
  EXPECT_EQ(resized.size(), 10000u);
  {
    std::shared_ptr<SharedMemory> memory =
        CreateSharedMemory(resized.memory_name(), 10000, SharedMemory::FILE);
    ASSERT_TRUE(memory->Open());
    const char* view = static_cast<const char*>(memory->Attach(SharedMemory::Read));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "kept across a resize");
  }
  EXPECT_EQ(Find("growing").memory_name(), resized.memory_name());

  struct Refusal {
    const char* name;
    uint64_t size;
    const char* expected;
  };
  // One cause per case: a valid size for a fixed block, a valid size for an unknown name, and a
  // size of 0 for a block that could be resized. The unknown name has to appear in the error text.
  for (const Refusal& r : {Refusal{"../../outside/fixed", 8192, "not resizable"},
                           Refusal{"nothing", 8192, "nothing"}, Refusal{"growing", 0, "out of range"}}) {
    resize.set_name(r.name);
    resize.set_size(r.size);
    EXPECT_FALSE(Ask(resize, resized, &error)) << r.name;
    EXPECT_NE(error.find(r.expected), std::string::npos) << error;
  }

  // Delete: the block is gone, its file-backed memory with it.
  zq::daz::DeleteServerSharedMemory remove;
  remove.set_name("growing");
  zq::daz::DeleteServerSharedMemory_Reply removed;
  ASSERT_TRUE(Ask(remove, removed));
  EXPECT_FALSE(Find("growing").found());
  SharedMemoryPosix file(resized.memory_name(), 10000, SharedMemory::FILE);
  EXPECT_FALSE(file.Exists());
  // Deleting twice is an error that names the block, unlike Find, which answers normally for a
  // name that is gone.
  EXPECT_FALSE(Ask(remove, removed, &error));
  EXPECT_NE(error.find("growing"), std::string::npos) << error;

  // The server's end takes the remaining block's objects with it.
  EXPECT_EQ(daz.Stop().code, 0);
  // This block was never deleted by request, so only the server's shutdown can have removed its
  // objects. The check has to follow Stop().
  SharedMemoryPosix memory(fixed.memory_name(), 4096, SharedMemory::PAGING_FILE);
  EXPECT_FALSE(memory.Exists());
  SharedMutex mutex(fixed.mutex_name());
  EXPECT_FALSE(mutex.Exists());
}

// Follows one block from no configuration to a set one and back, and looks at each change in two
// ways: by asking for the configuration and through the oneof in the Find reply.
TEST_F(MiniDazSharedMemoryTest, KeepsPortableConfigurations) {
  MiniDazProcess daz;
  ASSERT_TRUE(daz.Start());
  zq::daz::CreateServerSharedMemory_Reply created;
  ASSERT_TRUE(Ask(CreateRequest("frames", 4096, false), created));

  zq::daz::GetPortableSharedMemoryConfiguration get;
  get.set_name("frames");
  // Does not use Ask, because the other possible answer here is a NotPortable message and not an
  // error. Returns true only if the real reply was filled; otherwise the output is overwritten
  // with an empty configuration.
  auto askConfiguration = [&](zq::daz::PortableSharedMemoryConfiguration& out) {
    zq::daz::GetPortableSharedMemoryConfiguration_Reply reply;
    zq::daz::GetPortableSharedMemoryConfiguration_NotPortable notPortable;
    EXPECT_TRUE(MessageUtils::SendReceive(Client("test"), get, &reply, &notPortable, kAnswerMs, nullptr));
    out = reply.configuration();
    return reply.IsInitialized();
  };
  zq::daz::PortableSharedMemoryConfiguration seen;
  EXPECT_FALSE(askConfiguration(seen));

  zq::daz::SetPortableSharedMemoryConfiguration set;
  set.set_name("frames");
  *set.mutable_configuration() = Configuration(7);
  zq::daz::SetPortableSharedMemoryConfiguration_Reply setReply;
  ASSERT_TRUE(Ask(set, setReply));
  ASSERT_TRUE(askConfiguration(seen));
  EXPECT_EQ(seen.SerializeAsString(), Configuration(7).SerializeAsString());
  zq::daz::FindServerSharedMemory_Reply found = Find("frames");
  // Asserted before the value is read, since the accessor of an inactive oneof member returns a
  // default message.
  ASSERT_EQ(found.portability_case(), zq::daz::FindServerSharedMemory_Reply::kConfiguration);
  EXPECT_EQ(found.configuration().value(), 7u);

  zq::daz::ClearPortableSharedMemoryConfiguration clear;
  clear.set_name("frames");
  zq::daz::ClearPortableSharedMemoryConfiguration_Reply cleared;
  ASSERT_TRUE(Ask(clear, cleared));
  EXPECT_FALSE(askConfiguration(seen));
  EXPECT_EQ(Find("frames").portability_case(), zq::daz::FindServerSharedMemory_Reply::kNotPortable);

  std::string error;
  // Only the name changes; the configuration of the accepted request stays in place, so the
  // refusal is about the name.
  set.set_name("unknown");
  EXPECT_FALSE(Ask(set, setReply, &error));
  EXPECT_NE(error.find("unknown"), std::string::npos) << error;
  EXPECT_EQ(daz.Stop().code, 0);
}

// The server subscribes at its memory-event address: each event lands in
// the request log and reaches `watch` (as channel "-"); anything else sent
// there is dropped.
TEST_F(MiniDazSharedMemoryTest, RecordsAndRelaysModifiedEvents) {
  TempDir files;  // the cases of one process share a HOME
  const std::string log = files / "requests.log";
  MiniDazProcess daz({"--log", log});
  ASSERT_TRUE(daz.Start());
  ServerDescriptor server;
  // The address for memory events comes from the server's registry entry, so the server has to be
  // started first.
  ASSERT_TRUE(ServerRegistry::Get().FindServerByName("testdaz", server, 2000));
  AMessagePipeEventSender* sender = Provider()->GetEventSender(server.memoryEventAddress, "", true);
  ASSERT_NE(sender, nullptr);

  zq::daz::SharedMemoryModifiedEvent event;
  // No block of this name is created in this test: the event is passed on by its content alone.
  // Offset 16 and size 4080 together make 4096.
  event.set_name("frames");
  event.set_generation(3);
  event.set_offset(16);
  event.set_size(4080);
  // A complete message of another type, so it is its type that gets it dropped, not missing
  // fields.
  zq::daz::SetPortableSharedMemoryConfiguration wrongType;
  wrongType.set_name("frames");
  *wrongType.mutable_configuration() = Configuration(1);

  // Ends after a single event. As the wrong type is sent first in each round, relaying it would
  // make it the one printed and fail the comparison of the output.
  Process watch = ProcessFactory({MINIDAZ_PATH, "watch", "-", "--count", "1", "--timeout", "10000"})
                      .CaptureOutput()
                      .Spawn();
  // Sends again until the watcher has exited, because an event published before a subscriber is
  // connected is lost. The log may therefore hold the event several times, so it is searched below
  // and not compared whole.
  EXPECT_TRUE(WaitFor([&] {
    MessageUtils::SendEvent(sender, 0, "", wrongType, 1000, nullptr);
    MessageUtils::SendEvent(sender, 0, "", event, 1000, nullptr);
    // Also paces the loop: each round waits up to 20 ms for the watcher before sending again.
    return watch.Wait(20).state != ProcessResult::RUNNING;
  }));
  ProcessResult watched = watch.Wait(5000);
  EXPECT_EQ(watched.code, 0) << watched.standardError;
  // The numbers are quoted because protobuf's JSON form writes 64-bit integers as strings.
  const std::string json = R"({"name":"frames","generation":"3","offset":"16","size":"4080"})";
  EXPECT_EQ(watched.standardOutput, "- 0 zq.daz.SharedMemoryModifiedEvent " + json + "\n");

  // Stopped before the log is read, so that the server has finished writing; the result also
  // carries its error output for the last check.
  ProcessResult end = daz.Stop();
  EXPECT_EQ(end.code, 0);
  const std::string recorded = ReadFile(log);
  EXPECT_NE(recorded.find("zq.daz.SharedMemoryModifiedEvent " + json), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("SetPortableSharedMemoryConfiguration"), std::string::npos) << recorded;
  EXPECT_NE(end.standardError.find("Dropping a malformed shared memory event"), std::string::npos)
      << end.standardError;
}

}  // namespace
