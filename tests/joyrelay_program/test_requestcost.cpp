// What requests cost the running program: repeated configuration requests
// leave its memory flat, one request that stores many keys costs a few
// times its size and reaches the server as one change, and a refused
// request echoes no more than a bounded, escaped piece of its type name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "deviceclientpipe.h"
#include "joyrelayprocess.h"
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
    app.emplace(std::vector<std::string>{"-x"}, std::vector<std::string>{WithoutQuarantine()});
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
  requests(100);  // what the first ones make and keep (pools, caches, log buffers)
  const long before = Resident();
  requests(1000);
  const long after = Resident();
  ASSERT_GT(before, 0);
  // Kept, the thousand parses alone would be about 100 MB.
  EXPECT_LT(after - before, 16 * 1024) << before << " kB -> " << after << " kB";
}

// One request that stores 8000 keys: its cost is a few times its size,
// and the server hears of it in one event (what the event holds is shown
// with a small device; the server's log cuts long lines).
TEST_F(RequestCostTest, OneRequestOfManyKeysIsAnnouncedOnce) {
  zq::sd::SetDeviceConfiguration many;
  constexpr int kKeys = 8000;
  for (int i = 0; i < kKeys; ++i) {
    zq::cfg::ConfigurationSetting* setting = many.add_settings();
    setting->set_name("Bulk" + std::to_string(i));
    setting->mutable_value()->set_float_value(static_cast<float>(i));
  }
  // Lines of the server's request log that carry a configuration change.
  const auto announced = [&] {
    std::ifstream log(dir / "requests.log");
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      count += line.find(" zq.daz.SendSparseDeviceEvent ") != std::string::npos &&
                       line.find(R"("zq.sd.ConfigurationChangedEvent")") != std::string::npos
                   ? 1
                   : 0;
    }
    return count;
  };
  const int announcedBefore = announced();
  const long before = Resident();
  Answer answer;
  ASSERT_TRUE(Ask(many, answer, 60000));
  EXPECT_EQ(answer.type, zq::sd::SetDeviceConfiguration_Reply().GetTypeName());
  // A later request is answered after the tick that sent the first one's event.
  ASSERT_TRUE(Ask(zq::sd::RefreshDevice(), answer));
  ASSERT_TRUE(WaitFor([&] { return announced() > announcedBefore; }, 20000ms));
  const long after = Resident();
  ASSERT_GT(before, 0);
  // One event per key, each with every setting, took some 750 MB.
  EXPECT_LT(after - before, 64 * 1024)
      << many.ByteSizeLong() << " bytes asked " << before << " kB -> " << after << " kB";
  EXPECT_EQ(announced(), announcedBefore + 1);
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
