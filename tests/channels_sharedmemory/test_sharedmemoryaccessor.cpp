// The shared memory accessor against a real server (`minidaz serve` in a
// child process) and against a small scripted server that answers what a
// faulty or hostile server might.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <zmq.hpp>

#include "amessagepipeprovider.h"
#include "dazrequests.pb.h"
#include "logcapture.h"
#include "messageutils.h"
#include "minidazprocess.h"
#include "sharedmemoryaccessor.h"
#include "zmqmessagemanager.h"

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A request/reply client pipe to the server at the address, from that
// address's own context, as the shared-buffer channels make theirs.
AMessagePipeRequestReply* ServerPipe(const MessageAddress& address, const std::string& identity) {
  return ZMQMessageManager::Get()->GetContext(address)->GetPipeProvider()->GetRequestReplyClient(address,
                                                                                                 identity);
}

zq::bd::BufferDescriptor Descriptor(uint64_t size) {
  zq::bd::BufferDescriptor descriptor;
  descriptor.set_buffersize(size);
  return descriptor;
}

zq::daz::PortableSharedMemoryConfiguration Portable() {
  zq::daz::PortableSharedMemoryConfiguration configuration;
  configuration.set_value(1);
  configuration.mutable_transmission_settings()->set_amount(4096);
  configuration.mutable_transmission_settings()->set_flag(false);
  configuration.mutable_transmission_settings()->mutable_flat();
  return configuration;
}

class AccessorTest : public ::testing::Test {
 protected:
  void TearDown() override { ZMQMessageManager::Get()->Cleanup(); }

  // Starts minidaz (with a request log) and answers a pipe to it.
  AMessagePipeRequestReply* StartServer(const std::string& identity = "accessor") {
    requestLog = std::string(getenv("HOME")) + "/requests.log";
    daz = std::make_unique<MiniDazProcess>(std::vector<std::string>{"--log", requestLog});
    if (!daz->Start()) return nullptr;
    return ServerPipe(ZMQMessageManager::Get()->GetServerAddress(), identity);
  }
  // Writes the text at the offset in one lock/unlock cycle and unlocks the
  // range given (by default the text's).
  static bool Write(SharedMemoryAccessor& accessor, uint64_t offset, const std::string& text,
                    std::optional<uint64_t> size = std::nullopt) {
    char* view = static_cast<char*>(accessor.Lock(SharedMemory::ReadWrite, 1000, nullptr));
    if (view == nullptr) return false;
    std::memcpy(view + offset, text.data(), text.size());
    return accessor.Unlock(nullptr, Descriptor(accessor.Size()), offset, size.value_or(text.size()));
  }

  std::string requestLog;
  std::unique_ptr<MiniDazProcess> daz;
};

// Two writes raise the counter by two; a range outside the block is refused
// and the lock kept; a reader in another accessor sees what was written.
TEST_F(AccessorTest, CountsGenerationsAndGuardsRanges) {
  AMessagePipeRequestReply* pipe = StartServer();
  ASSERT_NE(pipe, nullptr);
  SharedMemoryAccessor writer(pipe, "block", false);
  ASSERT_TRUE(writer.Create(4096, nullptr));
  EXPECT_EQ(writer.Size(), 4096u);

  ASSERT_TRUE(Write(writer, 0, "first"));
  ASSERT_TRUE(Write(writer, 5, " second"));
  ASSERT_NE(writer.Lock(SharedMemory::ReadWrite, 1000, nullptr), nullptr);
  EXPECT_EQ(writer.Generation(), 2u);
  EXPECT_EQ(writer.NextGeneration(), 3u);
  EXPECT_EQ(writer.Generation(), 2u);

  LogCapture log;
  EXPECT_FALSE(writer.Unlock(nullptr, Descriptor(4096), 4000, 200));
  EXPECT_TRUE(log.Contains("Invalid offset or size used in Unlock() call (4000 + 200 > 4096)")) << log.Dump();
  EXPECT_FALSE(writer.Unlock(nullptr, Descriptor(4096), 4097, SharedMemoryAccessor::kRestOfBlock));

  // Still locked: another opener of the block cannot get in.
  zq::daz::FindServerSharedMemory find;
  find.set_name("block");
  zq::daz::FindServerSharedMemory_Reply names;
  ASSERT_TRUE(MessageUtils::SendReceive(pipe, find, &names, 5000, nullptr));
  SharedMemoryAccessor reader("block", names.memory_name(), names.size(), names.generation_name(),
                              names.mutex_name(), false);
  ASSERT_TRUE(reader.Exists());
  bool timedOut = false;
  EXPECT_EQ(reader.Lock(SharedMemory::Read, 0, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);

  // An empty range at the very end is a write all the same.
  EXPECT_TRUE(writer.Unlock(nullptr, Descriptor(4096), 4096, 0));
  const char* seen = static_cast<const char*>(reader.Lock(SharedMemory::Read, 1000, &timedOut));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(std::string(seen, 12), "first second");
  EXPECT_EQ(reader.Generation(), 3u);
  log.Clear();
  EXPECT_FALSE(reader.Unlock(nullptr, Descriptor(4096), 0, 1));
  EXPECT_TRUE(log.Contains("Used inappropriate Unlock() call for memory opened in read-only mode"))
      << log.Dump();
  EXPECT_EQ(reader.Generation(), 3u);  // refused: still locked, nothing counted
  EXPECT_TRUE(reader.Unlock());
  EXPECT_FALSE(reader.Unlock());
}

// A portable block announces each write's range ("all ones" meaning the
// rest of the block) to the server's memory-event address.
TEST_F(AccessorTest, PortableWritesReachTheServer) {
  AMessagePipeRequestReply* pipe = StartServer();
  ASSERT_NE(pipe, nullptr);
  SharedMemoryAccessor writer(pipe, "portable", false);
  const zq::daz::PortableSharedMemoryConfiguration configuration = Portable();
  ASSERT_TRUE(writer.Create(4096, &configuration));
  zq::daz::PortableSharedMemoryConfiguration fetched;
  EXPECT_TRUE(writer.GetConfiguration(&fetched));
  EXPECT_EQ(fetched.SerializeAsString(), configuration.SerializeAsString());

  // The sender connects while we write: write until an event arrives.
  uint64_t written = 0;
  const std::string range = R"("offset":"100","size":"3996")";
  ASSERT_TRUE(WaitFor([&] {
    if (!Write(writer, 100, "x", SharedMemoryAccessor::kRestOfBlock)) return false;
    ++written;
    return ReadFile(requestLog).find(range) != std::string::npos;
  }));
  const std::string last = "zq.daz.SharedMemoryModifiedEvent {\"name\":\"portable\",\"generation\":\"" +
                           std::to_string(written) + "\"," + range + "}";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(requestLog).find(last) != std::string::npos; }))
      << ReadFile(requestLog);

  // Cleared, the block is no longer announced; the counter still counts.
  ASSERT_TRUE(writer.SetConfiguration(nullptr));
  EXPECT_FALSE(writer.GetConfiguration(&fetched));
  EXPECT_EQ(fetched.ByteSizeLong(), 0u);
  LogCapture log;
  ASSERT_TRUE(Write(writer, 0, "y"));
  bool traced = false;
  for (const std::string& m : log.Messages())
    traced |= m.rfind("NOT sending SharedMemoryModifiedEvent (", 0) == 0;
  EXPECT_TRUE(traced) << log.Dump();
  ASSERT_NE(writer.Lock(SharedMemory::Read, 1000, nullptr), nullptr);
  EXPECT_EQ(writer.Generation(), written + 1);
  EXPECT_TRUE(writer.Unlock());
}

// Waiting for a generation: on a portable block an older one is there at
// once, a later one is waited for (and times out); on another block the
// wait is skipped.
TEST_F(AccessorTest, WaitsForGenerationsOfPortableBlocksOnly) {
  AMessagePipeRequestReply* pipe = StartServer();
  ASSERT_NE(pipe, nullptr);
  SharedMemoryAccessor portable(pipe, "portable", false);
  const zq::daz::PortableSharedMemoryConfiguration configuration = Portable();
  ASSERT_TRUE(portable.Create(64, &configuration));
  ASSERT_TRUE(Write(portable, 0, "a"));
  ASSERT_TRUE(Write(portable, 0, "b"));

  LogCapture log;
  uint64_t seen = 0;
  bool timedOut = true;
  // A lock that waited out its time-out (a minute) would stand out however
  // busy the machine is.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NE(portable.Lock(SharedMemory::Read, 1, &seen, 60000, &timedOut), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(seen, 2u);
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(log.Contains("... generation 1 skipped to 2")) << log.Dump();
  EXPECT_TRUE(portable.Unlock());

  EXPECT_EQ(portable.Lock(SharedMemory::Read, 3, &seen, 0, &timedOut), nullptr);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(seen, 2u);
  EXPECT_TRUE(log.Contains("timed out waiting to see generation 3 at 0")) << log.Dump();

  // A writer on another thread (with its own pipe) makes generation 3.
  std::thread writerThread([&] {
    SharedMemoryAccessor writer(ServerPipe(ZMQMessageManager::Get()->GetServerAddress(), "writer"),
                                "portable", false);
    EXPECT_TRUE(Write(writer, 0, "c"));
  });
  const char* view = static_cast<const char*>(portable.Lock(SharedMemory::Read, 3, &seen, 10000, &timedOut));
  writerThread.join();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(view[0], 'c');
  EXPECT_TRUE(portable.Unlock());

  SharedMemoryAccessor plain(pipe, "plain", false);
  ASSERT_TRUE(plain.Create(64, nullptr));
  log.Clear();
  ASSERT_NE(plain.Lock(SharedMemory::Read, 99, &seen, 0, &timedOut), nullptr);
  EXPECT_EQ(seen, 0u);
  EXPECT_FALSE(timedOut);
  for (const std::string& m : log.Messages()) EXPECT_EQ(m.find("Waiting for"), std::string::npos) << m;
  EXPECT_TRUE(plain.Unlock());
}

// Create finds a block the server holds already; Resize keeps the content
// or creates a missing block; a fixed-size block is not resized.
TEST_F(AccessorTest, CreatesFindsAndResizes) {
  AMessagePipeRequestReply* pipe = StartServer();
  ASSERT_NE(pipe, nullptr);
  SharedMemoryAccessor first(pipe, "buffer", true);
  const zq::daz::PortableSharedMemoryConfiguration configuration = Portable();
  ASSERT_TRUE(first.Create(100, &configuration));
  ASSERT_TRUE(Write(first, 0, "content"));

  // The server answers the second Create with an error: the accessor finds
  // the block and, given no configuration, marks it not portable.
  SharedMemoryAccessor second(pipe, "buffer", true);
  ASSERT_TRUE(second.Create(100, nullptr));
  EXPECT_FALSE(second.GetConfiguration(nullptr));
  ASSERT_TRUE(second.Resize(10000));
  EXPECT_EQ(second.Size(), 10000u);
  const char* view = static_cast<const char*>(second.Lock(SharedMemory::Read, 1000, nullptr));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 7), "content");
  EXPECT_EQ(second.Generation(), 1u);
  EXPECT_TRUE(second.Unlock());

  SharedMemoryAccessor fresh(pipe, "fresh", true);
  EXPECT_FALSE(fresh.Exists());
  ASSERT_TRUE(fresh.Resize(512));
  EXPECT_EQ(fresh.Size(), 512u);

  LogCapture log;
  SharedMemoryAccessor fixed(pipe, "fixed", false);
  ASSERT_TRUE(fixed.Create(64, nullptr));
  EXPECT_FALSE(fixed.Resize(128));
  EXPECT_TRUE(log.Contains("Shared memory buffer fixed is not resizable")) << log.Dump();
}

// Create and discovery (Exists) give up on a server that never answers,
// after the 15 s that every request of a device waits at most.
TEST_F(AccessorTest, GivesUpOnASilentServer) {
  const std::string script = std::string(getenv("HOME")) + "/silent.json";
  std::ofstream(script) << R"({"CreateServerSharedMemory": {"silent": true},
                               "FindServerSharedMemory": {"silent": true}})";
  daz = std::make_unique<MiniDazProcess>(std::vector<std::string>{"--script", script});
  ASSERT_TRUE(daz->Start());
  const MessageAddress address = ZMQMessageManager::Get()->GetServerAddress();
  auto timed = [&](const std::string& identity, const std::function<bool(SharedMemoryAccessor&)>& call) {
    SharedMemoryAccessor accessor(ServerPipe(address, identity), "block", false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(call(accessor)) << identity;
    return std::chrono::steady_clock::now() - start;
  };
  std::chrono::steady_clock::duration discovery{};
  std::thread finder(
      [&] { discovery = timed("finder", [](SharedMemoryAccessor& a) { return a.Exists(); }); });
  const auto creation = timed("creator", [](SharedMemoryAccessor& a) { return a.Create(64, nullptr); });
  finder.join();
  for (auto waited : {creation, discovery}) {
    EXPECT_GE(waited, 14s);
    EXPECT_LT(waited, 40s);
  }
}

// Without a pipe to the server, Create and Resize fail with a message
// instead of ending the process; a block known by its object names works
// without a server, and one without names never becomes ready.
TEST_F(AccessorTest, WorksWithoutAServerWhereItCan) {
  LogCapture log;
  SharedMemoryAccessor noPipe(nullptr, "channel", true);
  EXPECT_FALSE(noPipe.Create(64, nullptr));
  EXPECT_FALSE(noPipe.Resize(128));
  EXPECT_EQ(log.Messages().size(), 2u) << log.Dump();
  for (const std::string& m : log.Messages())
    EXPECT_NE(m.find("no request/reply pipe"), std::string::npos) << m;
  EXPECT_FALSE(noPipe.SetConfiguration(nullptr));
  EXPECT_FALSE(noPipe.GetConfiguration(nullptr));
  EXPECT_FALSE(SharedMemoryAccessor(nullptr, "", false).Create(64, nullptr));

  std::shared_ptr<SharedMemory> memory = CreateSharedMemory("known.memory", 256, SharedMemory::PAGING_FILE);
  std::shared_ptr<SharedMemory> counter =
      CreateSharedMemory("known.generation", 8, SharedMemory::PAGING_FILE);
  SharedMutex mutex("known.mutex");
  ASSERT_TRUE(memory->Create() && counter->Create() && mutex.Create());
  SharedMemoryAccessor known("known", "known.memory", 256, "known.generation", "known.mutex", false);
  EXPECT_TRUE(known.Exists());
  ASSERT_TRUE(Write(known, 0, "z"));
  ASSERT_NE(known.Lock(SharedMemory::Read, 1000, nullptr), nullptr);
  EXPECT_EQ(known.Generation(), 1u);
  EXPECT_TRUE(known.Unlock());

  log.Clear();
  SharedMemoryAccessor unnamed("unnamed", "", 256, "", "", false);
  EXPECT_FALSE(unnamed.Exists());
  EXPECT_EQ(unnamed.Lock(SharedMemory::Read, 0, nullptr), nullptr);
  EXPECT_TRUE(
      log.Contains("invalid SharedMemoryAccessor state: need valid Memory and Generation and Mutex names"))
      << log.Dump();
  EXPECT_TRUE(log.Contains(
      "Invalid SharedMemoryAccessor setup: neither requestReplyPipe nor server memory id provided"))
      << log.Dump();
}

// A server of our own making on a REP socket: answers every request with
// what the test's function gives (type name, payload).
class ScriptedServer {
 public:
  using Answer = std::pair<std::string, std::string>;
  explicit ScriptedServer(std::function<Answer(const std::string& type)> answer)
      : socket_(context_, zmq::socket_type::rep), answer_(std::move(answer)) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind("tcp://127.0.0.1:*");
    const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
    address_ = MessageAddress::FromString("SOCKET:localhost:" + endpoint.substr(endpoint.rfind(':') + 1));
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  const MessageAddress& Address() const { return address_; }

 private:
  void Serve() {
    while (!stop_) {
      zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, 20ms) == 0) continue;
      std::vector<zmq::message_t> frames;
      do {
        zmq::message_t frame;
        if (!socket_.recv(frame)) return;
        frames.push_back(std::move(frame));
      } while (frames.back().more());
      Answer answer = answer_(frames.size() == 3 ? frames[1].to_string() : "");
      socket_.send(zmq::message_t(), zmq::send_flags::sndmore);
      socket_.send(zmq::buffer(answer.first), zmq::send_flags::sndmore);
      socket_.send(zmq::buffer(answer.second));
    }
  }

  zmq::context_t context_;
  zmq::socket_t socket_;
  std::function<Answer(const std::string&)> answer_;
  MessageAddress address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

ScriptedServer::Answer CreateReply(const std::string& memory, uint64_t size, const std::string& generation,
                                   const std::string& mutex) {
  zq::daz::CreateServerSharedMemory_Reply reply;
  reply.set_memory_name(memory);
  reply.set_generation_name(generation);
  reply.set_mutex_name(mutex);
  reply.set_size(size);
  reply.set_resizable(false);
  return {reply.GetTypeName(), reply.SerializeAsString()};
}

// Object names from the server are used only when each is one plain name.
TEST_F(AccessorTest, RefusesObjectNamesThatAreNotPlain) {
  struct Case {
    const char* memory;
    const char* generation;
    const char* mutex;
  };
  const Case cases[] = {
      {"../escape", "g", "m"}, {"memory", "dir/generation", "m"}, {"memory", "g", ".."},
      {"memory", "g", ""},     {"memory", "up/../g", "m"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string& type) {
      if (type == "zq.daz.CreateServerSharedMemory") return CreateReply(c.memory, 64, c.generation, c.mutex);
      zq::daz::Error error;
      error.set_message("no");
      return ScriptedServer::Answer{error.GetTypeName(), error.SerializeAsString()};
    });
    LogCapture log;
    SharedMemoryAccessor accessor(ServerPipe(server.Address(), "accessor"), "block", false);
    EXPECT_FALSE(accessor.Create(64, nullptr)) << c.memory << " " << c.generation << " " << c.mutex;
    bool refused = false;
    for (const std::string& m : log.Messages()) {
      refused |= m.rfind("Refusing shared memory object name", 0) == 0 ||
                 m.rfind("invalid SharedMemoryAccessor", 0) == 0;
    }
    EXPECT_TRUE(refused) << log.Dump();
  }
}

// Answers of the wrong type, cut short or incomplete fail the one call.
TEST_F(AccessorTest, BadAnswersFailTheCall) {
  zq::daz::FindServerSharedMemory_Reply found;
  found.set_found(true);
  found.set_memory_name("m");
  const std::string incomplete = found.SerializePartialAsString();  // required fields missing
  const ScriptedServer::Answer answers[] = {
      {"zq.daz.GetDeviceInfos.Reply", ""},
      {"zq.daz.FindServerSharedMemory.Reply", std::string("\x0a\x05"
                                                          "ab")},  // cut short
      {"zq.daz.FindServerSharedMemory.Reply", incomplete},
      {"zq.daz.CreateServerSharedMemory.Reply", incomplete},
      {"", ""},
  };
  for (const ScriptedServer::Answer& answer : answers) {
    ScriptedServer server([&](const std::string&) { return answer; });
    SharedMemoryAccessor accessor(ServerPipe(server.Address(), "accessor"), "block", false);
    EXPECT_FALSE(accessor.Exists()) << answer.first;
    EXPECT_FALSE(accessor.Create(64, nullptr)) << answer.first;
    EXPECT_EQ(accessor.Lock(SharedMemory::Read, 0, nullptr), nullptr);
    ZMQMessageManager::Get()->Cleanup();
  }
}

// A server that claims a larger block than the object holds gets no view:
// the mapping is checked against the object's real size.
TEST_F(AccessorTest, NeverMapsMoreThanTheObjectHolds) {
  std::shared_ptr<SharedMemory> memory = CreateSharedMemory("small.memory", 4096, SharedMemory::PAGING_FILE);
  std::shared_ptr<SharedMemory> counter =
      CreateSharedMemory("small.generation", 8, SharedMemory::PAGING_FILE);
  SharedMutex mutex("small.mutex");
  ASSERT_TRUE(memory->Create() && counter->Create() && mutex.Create());
  ScriptedServer server([](const std::string&) {
    return CreateReply("small.memory", uint64_t(1) << 30, "small.generation", "small.mutex");
  });
  SharedMemoryAccessor accessor(ServerPipe(server.Address(), "accessor"), "small", false);
  ASSERT_TRUE(accessor.Create(4096, nullptr));
  EXPECT_EQ(accessor.Lock(SharedMemory::ReadWrite, 1000, nullptr), nullptr);
  EXPECT_FALSE(accessor.Unlock(nullptr, Descriptor(16), 0, 16));  // nothing mapped for writing
  accessor.Unlock();
  // The mutex was released: it can be taken again.
  EXPECT_TRUE(mutex.Lock(0, nullptr));
  mutex.Unlock();
}

// What the server chose (an error's text, a type name, an object name)
// shows escaped in the log: a line break or a terminal's escape sequence in
// it cannot start a line or reach a screen.
TEST_F(AccessorTest, ServerTextsShowEscaped) {
  const std::string hostile = "no\nE [DAZ] forged\x1b[2J";
  const std::string shown = "no\\x0aE [DAZ] forged\\x1b[2J";
  auto error = [&] {
    zq::daz::Error refusal;
    refusal.set_message(hostile);
    return ScriptedServer::Answer{refusal.GetTypeName(), refusal.SerializeAsString()};
  };
  // A resizable block that exists, for the resize to be asked for.
  const std::string prefix = "escaped" + std::to_string(getpid());
  std::shared_ptr<SharedMemory> memory = CreateSharedMemory(prefix + ".memory", 64, SharedMemory::FILE);
  std::shared_ptr<SharedMemory> counter =
      CreateSharedMemory(prefix + ".generation", 8, SharedMemory::PAGING_FILE);
  SharedMutex mutex(prefix + ".mutex");
  ASSERT_TRUE(memory->Create() && counter->Create() && mutex.Create());
  auto foundOrRefused = [&](const std::string& type) {
    if (type != "zq.daz.FindServerSharedMemory") return error();
    zq::daz::FindServerSharedMemory_Reply found;
    found.set_found(true);
    found.set_memory_name(prefix + ".memory");
    found.set_generation_name(prefix + ".generation");
    found.set_mutex_name(prefix + ".mutex");
    found.set_size(64);
    found.set_resizable(true);
    return ScriptedServer::Answer{found.GetTypeName(), found.SerializeAsString()};
  };
  auto create = [](SharedMemoryAccessor& accessor) { return accessor.Create(64, nullptr); };
  struct Case {
    const char* name;
    std::function<ScriptedServer::Answer(const std::string&)> answer;
    std::function<bool(SharedMemoryAccessor&)> call;
    std::vector<std::string> logged;  // warnings and errors, in order
  };
  const std::vector<Case> cases = {
      {"error text",
       [&](const std::string&) { return error(); },
       create,
       {"Unexpected message received, wanted zq.daz.FindServerSharedMemory.Reply, got zq.daz.Error",
        "(" + shown + ")", "Failed to discover shared memory", "Failed to create shared memory: " + shown}},
      {"type name",
       [&](const std::string&) {
         return ScriptedServer::Answer{hostile, ""};
       },
       create,
       {"Unexpected message received, wanted zq.daz.CreateServerSharedMemory.Reply or zq.daz.Error, got "
        "no\\x0aE\\x20[DAZ]\\x20forged\\x1b[2J",
        "Failed to create shared memory"}},
      {"object name that is no plain name",
       [&](const std::string&) { return CreateReply("../" + hostile, 64, "g", "m"); },
       create,
       {"Refusing shared memory object name '../" + shown + "' for block: not a plain name"}},
      // A plain name of no object: refused where it is opened.
      {"object name of no object",
       [&](const std::string&) {
         return CreateReply(prefix + ".memory", 64, prefix + ".generation", hostile);
       },
       create,
       {"Failed to open mutex " + shown + ", does not exist: No such file or directory"}},
      {"resize refusal",
       foundOrRefused,
       [](SharedMemoryAccessor& accessor) { return accessor.Resize(128); },
       {"Failed to resize shared memory for block to 128: " + shown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer);
    LogCapture log(LOG_LEVEL_WARNING);
    {
      SharedMemoryAccessor accessor(ServerPipe(server.Address(), "accessor"), "block", true);
      EXPECT_FALSE(c.call(accessor));
    }
    // In this order, among others (a warning that no server is registered).
    const std::vector<std::string> messages = log.Messages();
    auto at = messages.begin();
    for (const std::string& text : c.logged) {
      at = std::find(at, messages.end(), text);
      EXPECT_NE(at, messages.end()) << "missing (or out of order): " << text << "\n" << log.Dump();
    }
    for (const std::string& message : messages) EXPECT_EQ(message.find("\nE [DAZ]"), std::string::npos);
    ZMQMessageManager::Get()->Cleanup();
  }
  memory->Delete();
  counter->Delete();
  mutex.Delete();
}

}  // namespace
