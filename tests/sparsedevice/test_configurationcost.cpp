// What a large configuration request costs a hosted device: the heap it
// holds while it decides, and the resident memory it keeps once answered,
// whether it refused the request or took it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "daz.pb.h"
#include "freedmemoryreturn.h"
#include "heldmemory.h"
#include "hosttestsupport.h"
#include "loghandler.h"
#include "sparsedevicemule.h"
#include "sparsedevicerequests.pb.h"
#include "waitfor.h"
#include "zmqmessage.h"

namespace {

using namespace std::chrono_literals;

// As the program does first thing in main: before the transport starts its
// threads, which would otherwise keep heaps of their own.
[[maybe_unused]] const bool kAllocatorConfigured = (FreedMemoryReturn::ConfigureAllocator(), true);

// The programs' own allocator serves the process (no sanitizer replaced
// it): only then do its returns decide what stays resident.
bool LibraryAllocator() { return __sanitizer_get_current_allocated_bytes == nullptr; }

const char kNoResidentCheck[] =
    "the heap figures were checked; the resident set is not: a sanitizer's allocator replaces the C "
    "library's and keeps freed memory by its own rules (quarantine, release interval), which the "
    "program's returns do not reach";

size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Reads the heap in use when the device logs its refusal: on the device's
// thread, at the moment it has decided, with all it built for that held.
class RefusalProbe : public LogHandler {
 public:
  explicit RefusalProbe(Logger* owner) : LogHandler(owner, 7) {}
  void Write(const LogRecord& record) override {
    if (record.message.rfind("SetDeviceConfiguration refused", 0) == 0) heapAtRefusal.store(HeldMemoryBytes());
  }
  std::atomic<size_t> heapAtRefusal{0};
};

struct Answer {
  std::string type;
  std::string payload;
};

class ConfigurationCostTest : public AgainstServerTest {
 protected:
  void SetUp() override {
    StartServer();
    ASSERT_TRUE(host.StartDevice(DeviceEntry("Costly", {"costly.count"}, 100), nullptr));
    client = DeviceClient("Costly", "cost-test");
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    host.StopDevice();
    AgainstServerTest::TearDown();
  }

  // One exchange of an encoded request.
  bool Exchange(const std::string& type, const std::string& payload, Answer& answer) {
    ZMQMessage message;
    message.SetTypeName(type);
    message.Payload().rebuild(payload.data(), payload.size());
    if (!client->SendNext(&message, 60000, nullptr)) return false;
    std::unique_ptr<AMessage> reply(client->ReceiveNext(60000, nullptr));
    auto* received = dynamic_cast<ZMQMessage*>(reply.get());
    if (received == nullptr) return false;
    answer.type = received->GetTypeName();
    answer.payload.assign(static_cast<const char*>(received->Payload().data()), received->Payload().size());
    return true;
  }
  bool Ask(const google::protobuf::MessageLite& request, Answer& answer) {
    return Exchange(request.GetTypeName(), request.SerializeAsString(), answer);
  }

  SparseDeviceMule<PlainDevice> host;
  AMessagePipeRequestReply* client = nullptr;
};

// A set request of `count` keys k0, k1, ... with the integer 1, encoded.
std::string ManyKeys(int count) {
  zq::sd::SetDeviceConfiguration request;
  for (int i = 0; i < count; ++i) {
    zq::cfg::ConfigurationSetting* setting = request.add_settings();
    setting->set_name("k" + std::to_string(i));
    setting->mutable_value()->set_integer_value(1);
  }
  return request.SerializeAsString();
}

// A request of many new keys is refused (their announcement would pass the
// bound within a few thousand keys). Deciding so holds little beyond the
// decoded request, and once it is answered the memory goes back.
TEST_F(ConfigurationCostTest, ARefusedRequestHoldsLittleBeyondItsDecodingAndGivesItBack) {
  const int kKeys = 200000;
  const std::string encoded = ManyKeys(kKeys);
  // What the decoding alone holds: no device does with less.
  size_t decoding = 0;
  {
    const size_t before = HeldMemoryBytes();
    zq::sd::SetDeviceConfiguration decoded;
    ASSERT_TRUE(decoded.ParseFromString(encoded));
    decoding = HeldMemoryBytes() - before;
  }
  if (LibraryAllocator()) ReturnAllFreedMemory();
  auto probe = std::make_shared<RefusalProbe>(Logger::Get());
  Logger::Get()->AddHandler(probe);
  const size_t heapBefore = HeldMemoryBytes();
  const size_t residentBefore = ResidentBytes();

  Answer answer;
  ASSERT_TRUE(Exchange(zq::sd::SetDeviceConfiguration().GetTypeName(), encoded, answer));
  Logger::Get()->RemoveHandler(probe);
  ASSERT_EQ(answer.type, zq::sd::SetDeviceConfiguration_Error().GetTypeName());
  zq::sd::SetDeviceConfiguration_Error error;
  ASSERT_TRUE(error.ParseFromString(answer.payload));
  // Counted up to the key that passed the bound.
  for (const std::string& part : {std::string("SetDeviceConfiguration refused: the first "),
                                  " of its " + std::to_string(kKeys) + " keys would each be announced",
                                  std::string("bound of 33554432 bytes; nothing was changed")}) {
    EXPECT_NE(error.message().find(part), std::string::npos) << error.message();
  }

  // Beyond the decoding, the device held the request as it came (and the
  // estimate): about once its encoded size. Copying each name and value
  // for the estimate held some eight times it more.
  const size_t atRefusal = probe->heapAtRefusal.load();
  ASSERT_GT(atRefusal, 0u);
  const double beyond = (static_cast<double>(atRefusal) - static_cast<double>(heapBefore) -
                         static_cast<double>(decoding)) /
                        static_cast<double>(encoded.size());
  EXPECT_LT(beyond, 4.0) << "encoded " << encoded.size() << " bytes, decoded " << decoding << ", heap "
                         << heapBefore << " -> " << atRefusal;
  zq::sd::GetDeviceConfiguration_Reply settings;
  ASSERT_TRUE(Ask(zq::sd::GetDeviceConfiguration(), answer));
  ASSERT_TRUE(settings.ParseFromString(answer.payload));
  for (const auto& setting : settings.settings()) EXPECT_NE(setting.name(), "k0");

  if (!LibraryAllocator()) GTEST_SKIP() << kNoResidentCheck;
  // Once answered, the device gives back what it took: kept, the decoding
  // and the copies of the estimate stayed resident, some sixteen times the
  // encoded size. Its own thread's share goes back at its tick; the
  // request's copies on the transport's thread (and this test's), at the
  // latest when the allocator gives back what it keeps unused.
  size_t resident = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        resident = ResidentBytes();
        return resident < residentBefore + 4 * encoded.size();
      },
      5000ms))
      << "resident " << residentBefore << " -> " << resident << " for a request of " << encoded.size()
      << " bytes: the device kept its decoding";
  EXPECT_TRUE(WaitFor(
      [&] {
        resident = ResidentBytes();
        return resident < residentBefore + 2 * encoded.size();
      },
      std::chrono::milliseconds(FreedMemoryReturn::kUnusedReturnedAfterMs) + 10000ms))
      << "resident " << residentBefore << " -> " << resident << " for a request of " << encoded.size()
      << " bytes";
}

// Requests that are taken, each storing a setting of 2 MB and so queueing
// an event of twice that: once the events are sent, the memory goes back.
// What the device's thread freed goes back at its tick; what the
// transport's thread (and this test's) freed, at the latest when the
// allocator gives back what it keeps unused.
TEST_F(ConfigurationCostTest, AdmittedRequestsGiveTheirMemoryBack) {
  if (!LibraryAllocator()) GTEST_SKIP() << kNoResidentCheck;
  const size_t kValueBytes = 2 * 1024 * 1024;
  ReturnAllFreedMemory();
  const size_t residentBefore = ResidentBytes();
  for (char round = 'a'; round < 'f'; ++round) {
    SCOPED_TRACE(std::string("round ") + round);
    Answer answer;
    {
      zq::sd::SetDeviceConfiguration set;
      zq::cfg::ConfigurationSetting* setting = set.add_settings();
      setting->set_name("Blob");
      setting->mutable_value()->set_string_value(std::string(kValueBytes, round));
      ASSERT_TRUE(Ask(set, answer));
    }
    ASSERT_EQ(answer.type, zq::sd::SetDeviceConfiguration_Reply().GetTypeName());
    // The tick that answered sent the events: the next request is served after.
    ASSERT_TRUE(Ask(zq::sd::RefreshDevice(), answer));
    ASSERT_EQ(answer.type, zq::sd::RefreshDevice_Reply().GetTypeName());
  }
  // The device keeps the setting; kept, what it freed stayed too (each
  // round's request, its decoding, the event built, queued and sent, and
  // the copy the server passed back): some fifteen times the setting.
  size_t resident = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        resident = ResidentBytes();
        return resident < residentBefore + 3 * kValueBytes;
      },
      std::chrono::milliseconds(FreedMemoryReturn::kUnusedReturnedAfterMs) + 10000ms))
      << "resident " << residentBefore << " -> " << resident;
}

// Large requests one after another, refused at once (bytes that do not
// decode): what each took goes back at the device's pace, one return per
// least interval at most rather than one per request (which made such a
// stream cost ten times its work), and the last one's too.
TEST_F(ConfigurationCostTest, ALongRunOfLargeRequestsReturnsMemoryAtMostTwiceASecond) {
  const std::string undecodable(FreedMemoryReturn::kLargeBytes + 100000, '\xff');
  const std::string type = zq::sd::GetDeviceMaximumUpdateRate().GetTypeName();
  // The one device frees them: every return of the process is its own.
  const auto returns = [] { return FreedMemoryReturn::ReturnsInProcess(); };
  constexpr int kRequests = 40;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t returnsBefore = returns();
  uint64_t returnsBeforeLast = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (i == kRequests - 1) returnsBeforeLast = returns();
    Answer answer;
    ASSERT_TRUE(Exchange(type, undecodable, answer)) << "request " << i;
    EXPECT_EQ(answer.type, zq::daz::Error().GetTypeName());
  }
  const int64_t elapsedNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(returns() - returnsBefore, static_cast<uint64_t>(elapsedNs / FreedMemoryReturn::kLeastIntervalNs + 2))
      << kRequests << " requests in " << elapsedNs / 1000000 << " ms";
  EXPECT_TRUE(WaitFor([&] { return returns() > returnsBeforeLast; }));
}

}  // namespace
