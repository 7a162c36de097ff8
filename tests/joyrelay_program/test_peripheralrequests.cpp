// The peripheral device's own requests, sent to the running program: the
// configuration conversions, scanning, the action sets, the mapping check
// and the controller configuration list.
#include <gtest/gtest.h>

#include <string>

#include "joyrelayprocess.h"

namespace {

const char kKeyMouse[] = "PeripheralKeyMouseSparseDevice";

// Each test runs against its own server and its own program, started in SetUp, so what one test
// leaves in the device cannot reach the next.
class PeripheralRequestTest : public ProgramTest {
 protected:
  // The order matters: the program starts once the server runs, and requests wait for its start-up
  // to finish. A failed ASSERT here makes gtest skip the test body but still run TearDown.
  void SetUp() override {
    ASSERT_TRUE(StartServer());
    app.emplace(std::vector<std::string>{"-x"});
    app->Start();
    ASSERT_TRUE(WaitForStartUp());
  }
  // `app` is empty when SetUp failed before creating it, and then there is nothing to stop. A
  // program ended by "quit" is expected to exit with 1, not 0.
  void TearDown() override {
    if (!app) return;
    app->Type("quit\n");
    EXPECT_EQ(app->Wait().code, 1);
  }
  // The default is an empty JSON object, for requests that set no fields.
  ProcessResult Ask(const std::string& type, const std::string& json = "{}") {
    return Send(kKeyMouse, type, json);
  }

  std::optional<JoyrelayProcess> app;
};

TEST_F(PeripheralRequestTest, ASerializedConfigurationDeserializesToTheSameSettings) {
  // One nested, one float and one integer value, so that each kind makes the round trip.
  // BindingsVersion is 2 on purpose: getting 4 back shows that the request's own value is
  // replaced.
  const std::string settings = R"([
      {"name": "Action-MoveHeadposeNegZ", "value": {"named_map_list": {"values": [
          {"fields": [{"key": "Input", "value": {"string_value": "KeyCode-W"}}]}]}}},
      {"name": "KeySensitivity", "value": {"float_value": 2.5}},
      {"name": "BindingsVersion", "value": {"integer_value": 2}}])";
  // `settings` is spliced in as raw JSON text, so it must stay a complete array.
  ProcessResult serialized =
      Ask("SerializeDeviceConfiguration", R"({"device_name": "Pad", "device_label": "My Pad",
      "settings": )" + settings + "}");
  ASSERT_EQ(serialized.code, 0) << serialized.standardOutput << serialized.standardError;
  // The manifest is a string that itself holds a JSON document, hence the second parse before its
  // members can be checked.
  const std::string manifest = AnswerJson(serialized)["manifest"].asString();
  Json::Value document;
  std::istringstream(manifest) >> document;
  EXPECT_EQ(document["ManifestType"].asString(), "Configuration");
  EXPECT_EQ(document["DeviceType"].asString(), "Peripheral");
  EXPECT_EQ(document["DeviceLabel"].asString(), "My Pad");
  // Always the latest scheme, whatever the request said.
  EXPECT_EQ(document["ConfigurationSettings"]["BindingsVersion"].asInt(), 4);
  // A line break followed by three spaces occurs only in indented output; a compact writer would
  // put everything on one line.
  EXPECT_NE(manifest.find("\n   "), std::string::npos) << "styled";

  // Built as a value rather than by splicing: the writer escapes the manifest's quotes and line
  // breaks, which would otherwise end the string early.
  Json::Value request;
  request["manifest"] = manifest;
  ProcessResult deserialized = Ask("DeserializeDeviceConfiguration", Json::FastWriter().write(request));
  ASSERT_EQ(deserialized.code, 0) << deserialized.standardOutput << deserialized.standardError;
  Json::Value reply = AnswerJson(deserialized);
  EXPECT_EQ(reply["device_name"].asString(), "Pad");
  EXPECT_EQ(reply["device_label"].asString(), "My Pad");
  // Keyed by name, so the checks do not depend on the order of the settings in the reply.
  std::map<std::string, Json::Value> byName;
  for (const Json::Value& setting : reply["settings"]) byName[setting["name"].asString()] = setting["value"];
  // Three went in and three come back, so version 4 took the place of version 2 instead of joining
  // it under another name. The count is taken before the lookups below, because [] on a map adds a
  // missing name.
  EXPECT_EQ(byName.size(), 3u) << reply.toStyledString();
  EXPECT_FLOAT_EQ(byName["KeySensitivity"]["float_value"].asFloat(), 2.5f);
  // 64-bit integers travel as JSON text.
  EXPECT_EQ(byName["BindingsVersion"]["integer_value"].asString(), "4") << reply.toStyledString();
  EXPECT_EQ(
      byName["Action-MoveHeadposeNegZ"]["named_map_list"]["values"][0]["fields"][0]["value"]["string_value"]
          .asString(),
      "KeyCode-W");

  // Several devices at once.
  ProcessResult multi = Ask("SerializeMultiDeviceConfiguration", R"({"devices": [
      {"device_name": "A", "device_label": "a", "settings": []},
      {"device_name": "B", "device_label": "b", "settings": )" + settings +
                                                                     "}]}");
  ASSERT_EQ(multi.code, 0) << multi.standardError;
  Json::Value multiRequest;
  multiRequest["manifest"] = AnswerJson(multi)["manifest"];
  ProcessResult back = Ask("DeserializeMultiDeviceConfiguration", Json::FastWriter().write(multiRequest));
  ASSERT_EQ(back.code, 0) << back.standardOutput << back.standardError;
  Json::Value devices = AnswerJson(back)["devices"];
  // Fatal, because the checks below index both devices. They also expect the order of the request:
  // A with no settings first, then B with three.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["device_name"].asString(), "A");
  EXPECT_EQ(devices[1]["device_label"].asString(), "b");
  EXPECT_EQ(devices[1]["settings"].size(), 3u);
}

TEST_F(PeripheralRequestTest, BadDocumentsAnswerErrors) {
  struct Case {
    const char* type;
    const char* manifest;
    const char* error;  // a part of the error's text
  };
  // Two kinds of failure. Text that is not JSON answers the parser's position: after "{" a member
  // name must follow, so both "{" and "{%s%n%s" fail at column 2. Well-formed JSON with unsuitable
  // content answers the general text instead.
  const Case cases[] = {
      {"DeserializeDeviceConfiguration", "{", "Line 1, Column 2"},
      {"DeserializeDeviceConfiguration", R"({"ManifestType": "Other"})", "manifest parse error (see log)"},
      // Members of the wrong kind answer an error; nothing throws.
      {"DeserializeDeviceConfiguration",
       R"({"ManifestType": "Configuration", "DeviceName": "x", "ConfigurationSettings": {"BindingsVersion": "two"}})",
       "manifest parse error (see log)"},
      {"DeserializeDeviceConfiguration", R"({"ManifestType": "Configuration", "DeviceName": "x",
          "ConfigurationSettings": {"BindingsVersion": [1]}})",
       "manifest parse error (see log)"},
      {"DeserializeDeviceConfiguration",
       R"({"ManifestType": "Configuration", "DeviceName": "x", "ConfigurationSettings": 7})",
       "manifest parse error (see log)"},
      {"DeserializeDeviceConfiguration", "[1, 2]", "manifest parse error (see log)"},
      {"DeserializeMultiDeviceConfiguration", R"({"Version": 2, "Manifests": 3})",
       "manifest parse error (see log)"},
      {"DeserializeMultiDeviceConfiguration", R"({"Manifests": [{"ManifestType": "Configuration",
          "ConfigurationSettings": {"BindingsVersion": {}}}]})",
       "manifest parse error (see log)"},
      // Client text reaches the log as it is, never as a format.
      {"DeserializeDeviceConfiguration", "{%s%n%s", "Line 1, Column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    Json::Value request;
    // The broken document travels as a string inside a valid request, so it is the conversion that
    // rejects it and not the parsing of the request.
    request["manifest"] = c.manifest;
    ProcessResult answer = Ask(c.type, Json::FastWriter().write(request));
    // An error reply makes the client exit with 1, yet the reply itself is printed on standard
    // output, where its type and text are looked for.
    EXPECT_EQ(answer.code, 1) << answer.standardOutput << answer.standardError;
    EXPECT_NE(answer.standardOutput.find("zq.daz.Error"), std::string::npos) << answer.standardOutput;
    EXPECT_NE(answer.standardOutput.find(c.error), std::string::npos) << answer.standardOutput;
  }
  // Still serving.
  EXPECT_EQ(Ask("GetLastScannedPeripheralInput").code, 0);
}

TEST_F(PeripheralRequestTest, ScanningAndTheOtherQueries) {
  EXPECT_EQ(AnswerJson(Ask("GetLastScannedPeripheralInput"))["input"].asString(), "");
  ProcessResult begin = Ask("BeginScanningPeripheralInput");
  EXPECT_EQ(begin.code, 0);
  EXPECT_NE(begin.standardOutput.find("zq.sd.BeginScanningPeripheralInput.Reply"), std::string::npos);
  // Keys are never scanned: the keyboard-and-mouse device records nothing.
  EXPECT_EQ(Ask("KeyInput", R"({"state": []})").code, 0);
  EXPECT_EQ(AnswerJson(Ask("GetLastScannedPeripheralInput"))["input"].asString(), "");
  EXPECT_NE(Ask("StopScanningPeripheralInput").standardOutput.find("zq.sd.StopScanningPeripheralInput.Reply"),
            std::string::npos);

  Json::Value sets = AnswerJson(Ask("GetPeripheralActionSets"))["action_sets"];
  // A lower bound, so further action sets do not break the test; a reply without the member has
  // size 0 and fails.
  EXPECT_GT(sets.size(), 5u);

  struct Mapping {
    const char* action;
    const char* input;
    const char* result;
  };
  // The second and third cases each spoil one half of the first. The first relies on KeyCode-W
  // being bound in the configuration the program starts with, as nothing in this test binds it.
  for (const Mapping& m : {Mapping{"MoveHeadposeNegZ", "KeyCode-W", "InputAlreadyMapped"},
                           Mapping{"NoSuchAction", "KeyCode-W", "InvalidAction"},
                           Mapping{"MoveHeadposeNegZ", "KeyCode-NoSuchKey", "UnrecognizedInput"}}) {
    SCOPED_TRACE(std::string(m.action) + " " + m.input);
    // Wrapping the first literal in std::string makes + join text, since two plain character
    // pointers cannot be added. The names go in unescaped, so they must not contain quotes.
    ProcessResult answer = Ask("IsValidPeripheralActionMapping", std::string(R"({"action": ")") + m.action +
                                                                     R"(", "input": ")" + m.input + R"("})");
    EXPECT_NE(answer.standardOutput.find(m.result), std::string::npos) << answer.standardOutput;
  }

  Json::Value manifests = AnswerJson(Ask("GetControllerConfigurationManifests"))["manifests"];
  std::map<std::string, std::string> byLabel;
  // A label missing from the reply reads as an empty path below and fails the comparison there.
  for (const Json::Value& pair : manifests) byLabel[pair["name"].asString()] = pair["manifest"].asString();
  EXPECT_EQ(byLabel["Keyboard and Mouse"], "ControllerConfigurations/KeyMouse.json");
  EXPECT_EQ(byLabel["Standard Gamepad"], "ControllerConfigurations/Linux/StandardGamepad.json");
}

}  // namespace
