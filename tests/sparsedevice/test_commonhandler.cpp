// The common requests of every device, answered by a hosted device ticking
// against minidaz: configuration reset and manifest conversions, property
// information, the announcement of every changed key, and the server's stop.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daz.pb.h"
#include "hosttestsupport.h"
#include "messageutils.h"
#include "requestlog.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicemule.h"
#include "sparsedevicerequests.pb.h"
#include "stringutils.h"
#include "variantutils.h"
#include "waitfor.h"

namespace {

// Runs a real server and one hosted device named Common for each test, then talks to that device
// as a client would, with protobuf requests. SetUp starts the server, the device and the client in
// that order, and TearDown stops the device before the base fixture cleans up. Ask carries one
// request and its answer; Settings and Set build on it to read and change the configuration. Tests
// judge the result from the replies, from the settings read back, from the events in the server's
// request log, or from the captured log lines.
class CommonHandlerTest : public AgainstServerTest {
 protected:
  void SetUp() override {
    StartServer();
    ASSERT_TRUE(host.StartDevice(DeviceEntry("Common", {"common.count"}), nullptr));
    client = DeviceClient("Common", "common-test");
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use client without
    // checking it. TearDown still runs then.
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    host.StopDevice();
    AgainstServerTest::TearDown();
  }

  // The request's answer into reply, or a zq::daz::Error's text.
  template <typename Request, typename Reply>
  std::string Ask(const Request& request, Reply& reply) {
    // The two failure texts differ from the empty string of a good reply, so a plain comparison
    // with "" fails and shows which step went wrong.
    if (!MessageUtils::Send(client, request, 5000, nullptr)) return "not sent";
    zq::daz::Error error;
    // Either message may arrive. IsInitialized asks whether the required fields are set, and that
    // decides below whether the error or the reply was filled.
    if (!MessageUtils::ReceiveOneOf(client, &reply, &error, 5000, nullptr)) return "no answer";
    return error.IsInitialized() ? error.message() : "";
  }
  // The device's settings, by name, as display text.
  std::map<std::string, std::string> Settings() {
    zq::sd::GetDeviceConfiguration_Reply reply;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. After a failure the caller gets whatever the reply holds, normally an empty map.
    EXPECT_EQ(Ask(zq::sd::GetDeviceConfiguration(), reply), "");
    std::map<std::string, std::string> settings;
    // The map sorts by name, so comparisons don't depend on the order of the reply. Should a name
    // come twice, the later value wins.
    for (const auto& setting : reply.settings())
      settings[setting.name()] = VariantToDisplayString(setting.value(), false);
    return settings;
  }
  void Set(const std::string& name, float value) {
    zq::sd::SetDeviceConfiguration request;
    auto* setting = request.add_settings();
    setting->set_name(name);
    setting->mutable_value()->set_float_value(value);
    zq::sd::SetDeviceConfiguration_Reply reply;
    // A name without a property, such as "loose", is expected to succeed as well: it is stored as
    // it comes.
    EXPECT_EQ(Ask(request, reply), "");
  }

  // As the tests show, the device has one property, gain, a float whose default is 1.5. Other
  // setting names have no default to return to.
  SparseDeviceMule<PlainDevice> host;
  AMessagePipeRequestReply* client = nullptr;
};

TEST_F(CommonHandlerTest, ResetPutsDefaultsBackOrRemoves) {
  // Both values differ from what a reset leaves, so a reset that did nothing would show.
  Set("gain", 3.0f);
  Set("loose", 7.0f);
  EXPECT_EQ(Settings()["gain"], "3");
  struct Case {
    std::vector<std::string> keys;
    bool removeValues;
    std::map<std::string, std::string> after;
  };
  // The cases run in order against one device, and each starts from what the last one left: gain
  // goes from 3 to 1.5, loose disappears, an unknown key changes nothing, and finally gain itself
  // is removed. Reordering them changes the expected maps.
  const std::vector<Case> cases = {
      {{"gain"}, false, {{"gain", "1.5"}, {"loose", "7"}}},
      // A key without a property is removed either way.
      {{"loose"}, false, {{"gain", "1.5"}}},
      {{"never-set"}, false, {{"gain", "1.5"}}},
      {{"gain"}, true, {}},
  };
  for (const Case& c : cases) {
    zq::sd::ResetDeviceConfiguration request;
    for (const std::string& key : c.keys) request.add_keys(key);
    request.set_remove_values(c.removeValues);
    zq::sd::ResetDeviceConfiguration_Reply reply;
    EXPECT_EQ(Ask(request, reply), "");
    // Comparing the whole map also proves that keys the request didn't name kept their values.
    EXPECT_EQ(Settings(), c.after);
  }
  // gain has no stored value at this point, yet it is still listed: the information describes the
  // properties, not the settings held.
  zq::sd::GetConfigurationPropertyInfo_Reply info;
  EXPECT_EQ(Ask(zq::sd::GetConfigurationPropertyInfo(), info), "");
  ASSERT_EQ(info.info().properties_size(), 1);
  EXPECT_EQ(info.info().properties(0).property().name(), "gain");
  EXPECT_EQ(info.info().properties(0).property().type(), "float");
}

// Every key that a set or reset stores or removes reaches the server as an
// event of its own, in request order, with every setting after that key;
// a key that holds nothing is not announced, and neither are the pure
// conversions.
TEST_F(CommonHandlerTest, EachChangedKeyIsAnnouncedWithTheSettingsAfterIt) {
  const std::string kType = "zq.sd.ConfigurationChangedEvent";
  // Reads the log afresh at each call, so it can be polled while the server is still writing.
  const auto events = [&] { return SentEvents(ReadRequestLog(dir / "requests.log"), kType); };
  Set("gain", 2.0f);
  // This first event takes index 0 in the log. Waiting for it keeps it apart from the events
  // compared below, which start at index 1.
  ASSERT_TRUE(WaitFor([&] { return events().size() == 1; }));

  zq::sd::SetDeviceConfiguration set;
  // The key a comes twice on purpose. It must give two events, and the event for b between them
  // must still show a=1, not the final 3.
  for (const auto& [name, value] : std::vector<std::pair<std::string, float>>{{"a", 1}, {"b", 2}, {"a", 3}}) {
    zq::cfg::ConfigurationSetting* setting = set.add_settings();
    setting->set_name(name);
    setting->mutable_value()->set_float_value(value);
  }
  zq::sd::SetDeviceConfiguration_Reply setReply;
  ASSERT_EQ(Ask(set, setReply), "");
  zq::sd::ResetDeviceConfiguration reset;
  // Without remove_values, b is removed because it has no property, gain returns to 1.5 because it
  // has one, and never-set gives no event.
  for (const char* key : {"b", "never-set", "gain"}) reset.add_keys(key);
  zq::sd::ResetDeviceConfiguration_Reply resetReply;
  ASSERT_EQ(Ask(reset, resetReply), "");
  // The names x and y are in no expected event, so a conversion that stored its settings would be
  // noticed.
  zq::sd::DeserializeDeviceConfiguration deserialize;
  deserialize.set_manifest(R"({"ManifestType": "Configuration", "DeviceName": "Other",
                               "ConfigurationSettings": {"x": 1, "y": 2}})");
  zq::sd::DeserializeDeviceConfiguration_Reply deserialized;
  ASSERT_EQ(Ask(deserialize, deserialized), "");

  // Each event: the key with its value ("-" removed), then the settings.
  const std::vector<std::string> expected = {
      "a=1 | a=1 gain=2", "b=2 | a=1 b=2 gain=2", "a=3 | a=3 b=2 gain=2",
      "b- | a=3 gain=2",  "gain=1.5 | a=3 gain=1.5",
  };
  // One earlier event and five expected make six. The wait accepts more, so that a surplus reaches
  // the exact count below instead of ending as a timeout.
  ASSERT_TRUE(WaitFor([&] { return events().size() >= 1 + expected.size(); }));
  // No event beyond these by the time a later request is answered.
  zq::sd::GetDeviceConfiguration_Reply settled;
  ASSERT_EQ(Ask(zq::sd::GetDeviceConfiguration(), settled), "");
  const std::vector<std::string> payloads = events();
  ASSERT_EQ(payloads.size(), 1 + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    zq::sd::ConfigurationChangedEvent event;
    ASSERT_TRUE(event.ParseFromString(payloads[1 + i])) << i;
    // Exactly one element, in one of the two lists.
    ASSERT_EQ(event.changed_settings_size() + event.removed_settings_size(), 1) << i;
    std::string text;
    if (event.changed_settings_size() == 1) {
      text = event.changed_settings(0).name() + "=" +
             VariantToDisplayString(event.changed_settings(0).value(), false);
    } else {
      // A removed key comes with an integer 0 as its value. The getter returns 0 for an unset
      // field too, so the presence check on the next line is what proves it was sent.
      EXPECT_EQ(event.removed_settings(0).value().integer_value(), 0);
      EXPECT_TRUE(event.removed_settings(0).value().has_integer_value());
      text = event.removed_settings(0).name() + "-";
    }
    // Sorting by name gives the text a fixed order. For i = 3 the parts are "b-", " |", " a=3" and
    // " gain=2", which join to "b- | a=3 gain=2".
    std::map<std::string, std::string> settings;
    for (const auto& setting : event.settings())
      settings[setting.name()] = VariantToDisplayString(setting.value(), false);
    text += " |";
    for (const auto& [name, value] : settings) text += " " + name + "=" + value;
    EXPECT_EQ(text, expected[i]) << "event " << i;
  }
}

TEST_F(CommonHandlerTest, ManifestConversionsRoundTrip) {
  zq::sd::SerializeDeviceConfiguration serialize;
  serialize.set_device_name("Pad");
  serialize.set_device_label("Pad label");
  zq::sd::SerializeDeviceConfiguration_Reply serialized;
  EXPECT_EQ(Ask(serialize, serialized), "");
  // No settings and no device type were given: the first is written as null, the second as an
  // empty string. The match includes the spaces around the colon, so it also depends on the
  // writer's layout.
  EXPECT_NE(serialized.manifest().find("\"ConfigurationSettings\" : null"), std::string::npos)
      << serialized.manifest();
  EXPECT_NE(serialized.manifest().find("\"DeviceType\" : \"\""), std::string::npos);

  zq::sd::DeserializeDeviceConfiguration deserialize;
  deserialize.set_manifest(serialized.manifest());
  zq::sd::DeserializeDeviceConfiguration_Reply single;
  EXPECT_EQ(Ask(deserialize, single), "");
  EXPECT_EQ(single.device_name(), "Pad");
  EXPECT_EQ(single.device_label(), "Pad label");
  // The null written above reads back as an empty list, not as an error.
  EXPECT_EQ(single.settings_size(), 0);

  zq::sd::SerializeMultiDeviceConfiguration multi;
  // beta is added before alpha, so finding alpha first in the answer shows that the devices come
  // back in name order, not in request order.
  for (const std::string name : {"beta", "alpha"}) {
    zq::sd::DeviceConfigurationData* device = multi.add_devices();
    device->set_device_name(name);
    device->set_device_label(name);
    zq::cfg::ConfigurationSetting* setting = device->add_settings();
    setting->set_name("count");
    // Different counts, 2 for beta and 1 for alpha, show that each device keeps its own settings
    // through the reordering.
    setting->mutable_value()->set_integer_value(name == std::string("beta") ? 2 : 1);
  }
  zq::sd::SerializeMultiDeviceConfiguration_Reply multiSerialized;
  EXPECT_EQ(Ask(multi, multiSerialized), "");
  zq::sd::DeserializeMultiDeviceConfiguration multiDeserialize;
  multiDeserialize.set_manifest(multiSerialized.manifest());
  zq::sd::DeserializeMultiDeviceConfiguration_Reply devices;
  EXPECT_EQ(Ask(multiDeserialize, devices), "");
  ASSERT_EQ(devices.devices_size(), 2);
  EXPECT_EQ(devices.devices(0).device_name(), "alpha");
  EXPECT_EQ(devices.devices(1).device_name(), "beta");
  ASSERT_EQ(devices.devices(1).settings_size(), 1);
  EXPECT_EQ(devices.devices(1).settings(0).value().integer_value(), 2);
  // The single form takes the first in name order.
  deserialize.set_manifest(multiSerialized.manifest());
  // single still holds "Pad" from the first conversion, so reading "alpha" means this reply really
  // replaced it.
  EXPECT_EQ(Ask(deserialize, single), "");
  EXPECT_EQ(single.device_name(), "alpha");

  // Empty text and JSON cut off after a colon must both give the same error, in the single and in
  // the multiple form.
  for (const std::string& text : {std::string(), std::string("{\"ManifestType\": ")}) {
    deserialize.set_manifest(text);
    EXPECT_EQ(Ask(deserialize, single), "manifest parse error (see log)");
    multiDeserialize.set_manifest(text);
    EXPECT_EQ(Ask(multiDeserialize, devices), "manifest parse error (see log)");
  }
}

TEST_F(CommonHandlerTest, ServerStoppingRequestQuitsTheDevice) {
  zq::sd::EnableAutomaticStatsCollection stats;
  stats.set_enable(false);
  zq::sd::EnableAutomaticStatsCollection_Reply statsReply;
  EXPECT_EQ(Ask(stats, statsReply), "");
  zq::sd::RequestStats_Reply collected;
  // Statistics can still be asked for after their automatic collection was switched off.
  EXPECT_EQ(Ask(zq::sd::RequestStats(), collected), "");
  EXPECT_TRUE(collected.has_stats());

  zq::sd::NotifyServerStopping_Reply stopping;
  EXPECT_EQ(Ask(zq::sd::NotifyServerStopping(), stopping), "");
  // The quit request may show a little after the reply, so it is polled for instead of checked
  // once.
  EXPECT_TRUE(WaitFor([&] { return host.IsQuitRequested(); }));
  // The host hands out a weak pointer. The device must still exist after it was asked to quit, and
  // locking it keeps it alive for the last check.
  std::shared_ptr<SparseDevice> device = host.GetSparseDevice().lock();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->IsServerStopping());
}

// Names and values of a request go into log lines escaped: a line break in
// them cannot start a line of its own. The requester still gets its own
// text back in an error reply.
TEST_F(CommonHandlerTest, RequestValuesCannotForgeLogLines) {
  const std::string forged = "E [SparseDevice] forged";
  const std::string zoe = "Zo\u00eb-Gr\u00f6\u00dfe";
  struct Case {
    std::string logged;  // the line as it must appear
    std::function<void()> provoke;
  };
  const std::vector<Case> cases = {
      {"Setting unknown property 'loose\\x0a" + forged + "' on Common",
       [&] { Set("loose\n" + forged, 7.0f); }},
      // Letters of any script show as written; only the break is escaped.
      {"Setting unknown property '" + zoe + "\\x0a' on Common", [&] { Set(zoe + "\n", 7.0f); }},
      {"Cannot set property 'gain' to incompatible value x\\x0d\\x0a" + forged + "; type is float",
       [&] {
         // Ask isn't used here: it listens for zq::daz::Error, while this refusal comes as
         // SetDeviceConfiguration_Error.
         zq::sd::SetDeviceConfiguration request;
         auto* setting = request.add_settings();
         setting->set_name("gain");
         setting->mutable_value()->set_string_value("x\r\n" + forged);
         zq::sd::SetDeviceConfiguration_Reply reply;
         zq::sd::SetDeviceConfiguration_Error error;
         // In a lambda, ASSERT leaves just the lambda. The loop below still goes on to check the
         // log.
         ASSERT_TRUE(MessageUtils::Send(client, request, 5000, nullptr));
         ASSERT_TRUE(MessageUtils::ReceiveOneOf(client, &reply, &error, 5000, nullptr));
         EXPECT_EQ(error.message(),
                   "Cannot set property 'gain' to incompatible value x\r\n" + forged + "; type is float");
       }},
      {"Manifest entry 'Pad\\x0a" + forged + "': member \"DeviceLabel\" should be text, not an array",
       [&] {
         zq::sd::DeserializeDeviceConfiguration request;
         // In the raw string, \n is two characters, a JSON escape. It becomes a real line break in
         // the device name once the manifest is parsed.
         request.set_manifest(R"({"ManifestType": "Configuration", "DeviceName": "Pad\n)" + forged +
                              R"(", "DeviceLabel": [1]})");
         zq::sd::DeserializeDeviceConfiguration_Reply reply;
         EXPECT_EQ(Ask(request, reply), "manifest parse error (see log)");
       }},
      // The parser quotes a bad number of any length: the log line shows it
      // cut, as other outside text.
      {"Failed to parse manifest JSON data\n* Line 1, Column 7\n  '1" +
           std::string(kLoggedTextLength - 4, '0') + "...(100022 bytes)\n",
       [&] {
         zq::sd::DeserializeDeviceConfiguration request;
         // The number starts at column 7 and has 100001 digits. The logged quote keeps
         // kLoggedTextLength characters: two spaces, the quote mark and the 1 make four, so
         // kLoggedTextLength - 4 zeros follow before the dots.
         request.set_manifest(R"({"a": 1)" + std::string(100000, '0') + "}");
         zq::sd::DeserializeDeviceConfiguration_Reply reply;
         EXPECT_EQ(Ask(request, reply), "manifest parse error (see log)");
       }},
      {"Unexpected option at q\\x0a" + forged + " in -Vq\\x0a" + forged,
       [&] {
         zq::sd::SetLogParameters request;
         request.add_arguments("-Vq\n" + forged);
         zq::sd::SetLogParameters_Reply reply;
         EXPECT_NE(Ask(request, reply), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // Cleared for each case, so a line logged by an earlier one can't satisfy the wait.
    log.Clear();
    c.provoke();
    // The device logs on its own thread.
    EXPECT_TRUE(WaitFor([&] { return log.Contains(c.logged); })) << log.Dump();
    // Finding the escaped line isn't enough: no message may also hold the text right after a raw
    // line break.
    for (const std::string& message : log.Messages()) {
      EXPECT_EQ(message.find("\n" + forged), std::string::npos) << message;
    }
  }
}

// What the user must see is flagged and logged whatever the verbosity, so
// the default level shows it, a stop of the server included.
TEST_F(CommonHandlerTest, MessagesForTheUserShowAtTheDefaultLevel) {
  // Parses a manifest directly on the test's thread, without the device. extra goes in before the
  // closing brace, so it must begin with a comma.
  auto read = [](const std::string& extra) {
    ManifestProcessor processor;
    processor.ProcessManifestString(
        R"({"ManifestType": "SparseDevice", "DeviceName": "Pad", "DeviceType": "T")" + extra + "}");
  };
  struct Case {
    std::string message;
    std::function<void()> provoke;
  };
  const std::vector<Case> cases = {
      {"Setting unknown property 'loose' on Common", [&] { Set("loose", 7.0f); }},
      {"Pad.Odd has undefined element type 'Nothing'",
       [&] { read(R"(, "ArrayTypes": [{"Name": "Odd", "ElementType": "Nothing", "ElementCount": 2}])"); }},
      {"UpdateHertz should be standard, realtime, or unlimited", [&] { read(R"(, "UpdateHertz": "fast")"); }},
      {"UpdateHertz should be a numeric or a string", [&] { read(R"(, "UpdateHertz": [30])"); }},
      // Last: the device quits.
      {"(Common) Vodovov Uduzod Eduzid stopping",
       [&] {
         zq::sd::NotifyServerStopping_Reply stopping;
         EXPECT_EQ(Ask(zq::sd::NotifyServerStopping(), stopping), "");
       }},
  };
  // Set before the loop, so that every case has to get through at this level.
  log.SetLevel(LOG_LEVEL_INFO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    log.Clear();
    c.provoke();
    // Looks for the exact text, not a part of it, and returns that record's flag. While no such
    // record exists it gives false, which keeps WaitFor polling.
    auto flagged = [&] {
      for (const LogRecord& record : log.Records())
        if (record.message == c.message) return record.userFacing;
      return false;
    };
    // The device logs on its own thread.
    EXPECT_TRUE(WaitFor(flagged)) << log.Dump();
  }
}

}  // namespace
