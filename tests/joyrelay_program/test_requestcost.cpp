// What requests cost the running program: repeated configuration requests
// leave its memory flat, a request whose announcement (one event per key,
// each with every setting after it) would outgrow the bound is refused
// whole, and a refused request echoes no more than a bounded, escaped
// piece of its type name.
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "deviceclientpipe.h"
#include "joyrelayprocess.h"
#include "sparsedevice.h"
#include "sparsedevicerequests.pb.h"
#include "zmqmessage.h"

namespace {

using namespace std::chrono_literals;

const char kKeyMouse[] = "PeripheralKeyMouseSparseDevice";

// The resident set of a process in kB; -1 when it cannot be read.
long ResidentKb(int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The address sanitizer holds freed memory back to catch late uses; here
// it is to be used again at once, or what a request freed would look kept.
std::string WithoutQuarantine() {
  const char* given = getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + (given != nullptr ? std::string(given) + ":" : std::string()) +
         "quarantine_size_mb=0";
}

struct Answer {
  std::string type;
  std::string payload;
};

class RequestCostTest : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartServer());
    // The server describes every request in its log, which takes a
    // sanitized build many seconds for an event of megabytes; its
    // heartbeat pauses meanwhile, and the program must not take that for
    // the server's end.
    app.emplace(std::vector<std::string>{"-x"}, std::vector<std::string>{WithoutQuarantine(), "ZQ_DEBUG_DAZ=1"});
    app->Start();
    ASSERT_TRUE(WaitForStartUp());
    ASSERT_TRUE(ConnectToDevice(kKeyMouse, device));
    // A device takes the next request in its next tick: the fastest rate
    // serves a thousand quickly.
    zq::sd::SetDeviceMaximumUpdateRate rate;
    rate.set_update_hertz(1000);
    Answer answer;
    ASSERT_TRUE(Ask(rate, answer));
    ASSERT_EQ(answer.type, zq::sd::SetDeviceMaximumUpdateRate_Reply().GetTypeName());
    // The device announces its active controller configuration once it is
    // registered; the tests count what comes after.
    ASSERT_TRUE(WaitFor([&] { return AnnouncedChanges() >= 1; }, 20000ms));
  }
  void TearDown() override {
    if (!app) return;
    app->Type("quit\n");
    EXPECT_EQ(app->Wait().code, 1);
  }

  // One exchange with the device: a request of any type name and payload.
  bool Exchange(const std::string& type, const std::string& payload, Answer& answer,
                int64_t timeoutMs = 10000) {
    ZMQMessage message;
    message.SetTypeName(type);
    message.Payload().rebuild(payload.data(), payload.size());
    if (!device->SendNext(&message, timeoutMs, nullptr)) return false;
    std::unique_ptr<AMessage> reply(device->ReceiveNext(timeoutMs, nullptr));
    auto* received = dynamic_cast<ZMQMessage*>(reply.get());
    if (received == nullptr) return false;
    answer.type = received->GetTypeName();
    answer.payload.assign(static_cast<const char*>(received->Payload().data()), received->Payload().size());
    return true;
  }
  bool Ask(const google::protobuf::MessageLite& request, Answer& answer, int64_t timeoutMs = 10000) {
    return Exchange(request.GetTypeName(), request.SerializeAsString(), answer, timeoutMs);
  }
  long Resident() { return ResidentKb(app->Pid()); }
  // Configuration changes the server was told of so far. Counted in the
  // log's lines, which the server cuts when they are long.
  int AnnouncedChanges() {
    std::ifstream log(dir / "requests.log");
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      count += line.find(" zq.daz.SendSparseDeviceEvent ") != std::string::npos &&
                       line.find(R"("zq.sd.ConfigurationChangedEvent")") != std::string::npos
                   ? 1
                   : 0;
    }
    return count;
  }
  // The device's settings by name, as encoded values. The time-out leaves
  // room for a tick that first sends events of megabytes.
  std::map<std::string, std::string> Settings() {
    Answer answer;
    zq::sd::GetDeviceConfiguration_Reply reply;
    EXPECT_TRUE(Ask(zq::sd::GetDeviceConfiguration(), answer, 60000));
    EXPECT_TRUE(reply.ParseFromString(answer.payload));
    std::map<std::string, std::string> settings;
    for (const auto& setting : reply.settings()) settings[setting.name()] = setting.value().SerializeAsString();
    return settings;
  }
  // Asks; true when the answer is the refusal of type Error, whose text
  // names every one of `figures`.
  template <typename Error>
  ::testing::AssertionResult Refused(const google::protobuf::MessageLite& request,
                                     const std::vector<std::string>& figures) {
    Answer answer;
    if (!Ask(request, answer, 60000)) return ::testing::AssertionFailure() << "no answer";
    if (answer.type != Error().GetTypeName()) return ::testing::AssertionFailure() << "answered " << answer.type;
    Error error;
    if (!error.ParseFromString(answer.payload)) return ::testing::AssertionFailure() << "undecodable error";
    for (const std::string& figure : figures) {
      if (error.message().find(figure) == std::string::npos)
        return ::testing::AssertionFailure() << "'" << figure << "' missing in: " << error.message();
    }
    return ::testing::AssertionSuccess() << error.message();
  }
  // A set request of `count` float keys named prefix0, prefix1, ...
  static zq::sd::SetDeviceConfiguration ManyKeys(const std::string& prefix, int count) {
    zq::sd::SetDeviceConfiguration request;
    for (int i = 0; i < count; ++i) {
      zq::cfg::ConfigurationSetting* setting = request.add_settings();
      setting->set_name(prefix + std::to_string(i));
      setting->mutable_value()->set_float_value(static_cast<float>(i));
    }
    return request;
  }
  static std::string Bound() { return std::to_string(SparseDevice::kMaxConfigurationAnnouncementBytes); }

  AMessagePipeRequestReply* device = nullptr;
  std::optional<JoyrelayProcess> app;
};

// Parsing the shipped controller configuration and storing one float, a
// thousand times each: what each request made is freed again.
TEST_F(RequestCostTest, RepeatedConfigurationRequestsLeaveMemoryFlat) {
  std::ifstream file(std::string(ZQ_SOURCE_DATA_DIR) + "ControllerConfigurations/KeyMouse.json");
  std::stringstream text;
  text << file.rdbuf();
  zq::sd::DeserializeDeviceConfiguration deserialize;
  deserialize.set_manifest(text.str());
  zq::sd::SetDeviceConfiguration set;
  zq::cfg::ConfigurationSetting* setting = set.add_settings();
  setting->set_name("DefaultSensitivity");
  auto requests = [&](int count) {
    for (int i = 0; i < count; ++i) {
      Answer answer;
      ASSERT_TRUE(Ask(deserialize, answer)) << i;
      ASSERT_EQ(answer.type, zq::sd::DeserializeDeviceConfiguration_Reply().GetTypeName()) << i;
      setting->mutable_value()->set_float_value(1.0f + static_cast<float>(i % 7));
      ASSERT_TRUE(Ask(set, answer)) << i;
      ASSERT_EQ(answer.type, zq::sd::SetDeviceConfiguration_Reply().GetTypeName()) << i;
    }
  };
  // A reply may leave before its tick sends the events: counted from here.
  const int announcedBefore = AnnouncedChanges();
  requests(100);  // what the first ones make and keep (pools, caches, log buffers)
  const long before = Resident();
  requests(1000);
  // One change event per set, none for a conversion.
  EXPECT_TRUE(WaitFor([&] { return AnnouncedChanges() >= announcedBefore + 1100; }, 30000ms));
  const long after = Resident();
  EXPECT_EQ(AnnouncedChanges(), announcedBefore + 1100);
  ASSERT_GT(before, 0);
  // Kept, the thousand parses alone would be about 100 MB.
  EXPECT_LT(after - before, 16 * 1024) << before << " kB -> " << after << " kB";
}

// One request that stores 8000 keys would queue 8000 events, each with
// the settings after its key (some 750 MB): it is refused whole, with the
// figures and the bound, before anything is stored or queued.
TEST_F(RequestCostTest, OneRequestOfManyKeysIsRefusedWhole) {
  const zq::sd::SetDeviceConfiguration many = ManyKeys("Bulk", 8000);
  const int announcedBefore = AnnouncedChanges();
  const long before = Resident();
  EXPECT_TRUE(Refused<zq::sd::SetDeviceConfiguration_Error>(
      many, {"SetDeviceConfiguration", "8000 keys", "bound of " + Bound() + " bytes"}));
  const long after = Resident();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 64 * 1024) << many.ByteSizeLong() << " bytes asked " << before << " kB -> " << after
                                       << " kB";
  EXPECT_EQ(Settings().count("Bulk0"), 0u);
  // The README's example on the shipped settings: 2500 new keys named
  // "aa" to "zz", then "aaa" ..., with integer values 0, 1, 2 ... pass the
  // bound near the 2058th. The settings hold the path of the active
  // controller configuration, so where the checkout lies moves the cut by a
  // key or so: it is counted here from the README's sum, on the settings
  // the device answers (each key announces the settings after it plus
  // itself).
  zq::sd::SetDeviceConfiguration shortKeys;
  for (int i = 0; i < 2500; ++i) {
    std::string name;
    for (int rest = i < 676 ? i : i - 676, letters = i < 676 ? 2 : 3; letters > 0; --letters, rest /= 26)
      name.insert(name.begin(), static_cast<char>('a' + rest % 26));
    zq::cfg::ConfigurationSetting* setting = shortKeys.add_settings();
    setting->set_name(name);
    setting->mutable_value()->set_integer_value(i);
  }
  ASSERT_EQ(shortKeys.settings(675).name(), "zz");
  ASSERT_EQ(shortKeys.settings(676).name(), "aaa");
  const auto framed = [](size_t bytes) {
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(bytes) + bytes;
  };
  Answer current;
  zq::sd::GetDeviceConfiguration_Reply shipped;
  ASSERT_TRUE(Ask(zq::sd::GetDeviceConfiguration(), current));
  ASSERT_TRUE(shipped.ParseFromString(current.payload));
  size_t settingsBytes = 0;
  for (const auto& setting : shipped.settings()) settingsBytes += framed(setting.ByteSizeLong());
  size_t eventBytes = 0;
  int cut = 0;
  while (eventBytes <= SparseDevice::kMaxConfigurationAnnouncementBytes) {
    const size_t element = framed(shortKeys.settings(cut++).ByteSizeLong());
    settingsBytes += element;
    eventBytes += settingsBytes + element;
  }
  EXPECT_NEAR(cut, 2058, 8) << "the README's example no longer holds";
  EXPECT_TRUE(Refused<zq::sd::SetDeviceConfiguration_Error>(
      shortKeys, {"the first " + std::to_string(cut) + " of its 2500 keys would each be announced",
                  "bound of " + Bound() + " bytes"}));
  EXPECT_EQ(Settings().count("aa"), 0u);

  // Nor is anything announced by the time a later request is answered.
  Answer answer;
  ASSERT_TRUE(Ask(zq::sd::RefreshDevice(), answer));
  EXPECT_EQ(AnnouncedChanges(), announcedBefore);
}

// After one setting of 4 MB, each key of a request would carry those 4 MB
// along: 300 keys set, or 20 keys reset, are refused and change nothing;
// once the large setting is gone the same set is taken, one event per key.
TEST_F(RequestCostTest, ManyKeysAfterALargeSettingAreRefused) {
  const int start = AnnouncedChanges();
  Answer answer;
  ASSERT_TRUE(Ask(ManyKeys("Small", 20), answer, 60000));
  ASSERT_EQ(answer.type, zq::sd::SetDeviceConfiguration_Reply().GetTypeName());
  zq::sd::SetDeviceConfiguration blob;
  zq::cfg::ConfigurationSetting* large = blob.add_settings();
  large->set_name("Blob");
  large->mutable_value()->set_string_value(std::string(4 * 1024 * 1024, 'b'));
  ASSERT_TRUE(Ask(blob, answer, 60000));
  ASSERT_EQ(answer.type, zq::sd::SetDeviceConfiguration_Reply().GetTypeName());
  const std::map<std::string, std::string> stored = Settings();
  ASSERT_EQ(stored.count("Blob"), 1u);
  // A reply may leave before its tick sends the events.
  ASSERT_TRUE(WaitFor([&] { return AnnouncedChanges() >= start + 21; }, 30000ms));
  const int announcedBefore = start + 21;

  const zq::sd::SetDeviceConfiguration bulk = ManyKeys("Bulk", 300);
  EXPECT_TRUE(Refused<zq::sd::SetDeviceConfiguration_Error>(
      bulk, {"SetDeviceConfiguration", "300 keys", "bound of " + Bound() + " bytes"}));
  zq::sd::ResetDeviceConfiguration reset;
  for (int i = 0; i < 20; ++i) reset.add_keys("Small" + std::to_string(i));
  reset.set_remove_values(true);
  EXPECT_TRUE(Refused<zq::sd::ResetDeviceConfiguration_Error>(
      reset, {"ResetDeviceConfiguration", "20 keys", "bound of " + Bound() + " bytes"}));
  EXPECT_TRUE(Settings() == stored) << "the refused requests changed settings";

  zq::sd::ResetDeviceConfiguration dropBlob;
  dropBlob.add_keys("Blob");
  dropBlob.set_remove_values(true);
  ASSERT_TRUE(Ask(dropBlob, answer, 60000));
  ASSERT_EQ(answer.type, zq::sd::ResetDeviceConfiguration_Reply().GetTypeName());
  ASSERT_TRUE(Ask(bulk, answer, 60000));
  ASSERT_EQ(answer.type, zq::sd::SetDeviceConfiguration_Reply().GetTypeName());
  EXPECT_EQ(Settings().count("Bulk299"), 1u);
  EXPECT_TRUE(WaitFor([&] { return AnnouncedChanges() >= announcedBefore + 301; }, 30000ms));
  ASSERT_TRUE(Ask(zq::sd::RefreshDevice(), answer));
  EXPECT_EQ(AnnouncedChanges(), announcedBefore + 301);
}

// A type name of 10 MB that no handler serves: the error names a bounded,
// escaped piece of it, and the device goes on serving.
TEST_F(RequestCostTest, RefusalOfAnUnknownTypeEchoesABoundedName) {
  const std::string name = "zq.sd.Not Known\n" + std::string(10 * 1024 * 1024, 'x');
  Answer answer;
  ASSERT_TRUE(Exchange(name, "", answer, 30000));
  ASSERT_EQ(answer.type, "zq.daz.Error");
  zq::daz::Error error;
  ASSERT_TRUE(error.ParseFromString(answer.payload));
  const std::string prefix = "unhandled request: unknown command type: zq.sd.Not\\x20Known\\x0axxx";
  EXPECT_EQ(error.message().substr(0, prefix.size()), prefix);
  EXPECT_LT(error.message().size(), 400u);
  const std::string end = "...(" + std::to_string(name.size()) + " bytes)";
  ASSERT_GT(error.message().size(), end.size());
  EXPECT_EQ(error.message().substr(error.message().size() - end.size()), end);

  ASSERT_TRUE(Ask(zq::sd::RefreshDevice(), answer));
  EXPECT_EQ(answer.type, zq::sd::RefreshDevice_Reply().GetTypeName());
}

}  // namespace
