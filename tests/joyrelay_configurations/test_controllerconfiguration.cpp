/*
 * Feeds controller configuration documents, as text or as parsed JSON, to the read functions and
 * compares the entries they leave in a ManifestProcessor with expected settings. Entries are also
 * written out and read again, to show that the latest bindings version is what gets stored.
 * Settings are compared as JSON values, so key order and spacing do not matter. Expected errors
 * are looked up in the captured log, which the table-driven fixture tests clear before each case.
 * The last test works without the fixture and covers how one list entry is split into a label and
 * a path below the configuration folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllerconfigurationmanifest.h"
#include "logcapture.h"

namespace {

using Read = ControllerConfigurationRead;

// A parse failure is recorded with EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value. The text "null" parses to a null value, which the tables use for
// an entry without settings.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n"
                                                                                      << text;
  return value;
}

// The settings of an entry as JSON, as the program writes them.
Json::Value SettingsOf(const ManifestProcessor::ManifestData& entry) {
  // Indexing a member that was not written yields null rather than an error, so an entry without
  // settings equals Parse("null").
  return Parse(ManifestProcessor::WriteConfigurationManifest(entry))["ConfigurationSettings"];
}

class ControllerConfigurationTest : public LogCaptureTest {
 protected:
  // Compares whole messages, so an expected text in a table has to be the complete error, not a
  // part of it.
  bool Logged(const std::string& message) {
    for (const std::string& m : Messages(LOG_LEVEL_ERROR))
      if (m == message) return true;
    return false;
  }
  // Returns an empty string when no error was logged; the version test relies on that to prove a
  // silent read.
  std::string ErrorLog() {
    std::string out;
    for (const std::string& m : Messages(LOG_LEVEL_ERROR)) out += "  " + m + "\n";
    return out;
  }
  // For tests that read into one processor. The table-driven tests declare a local one that hides
  // it, so no entry of one case is still there in the next.
  ManifestProcessor processor;
  // The tests do not reset this between cases, yet expect it empty after a read that follows a
  // parse failure. The read functions therefore have to clear it themselves.
  std::string parserErrors;
};

TEST_F(ControllerConfigurationTest, ReadsEveryVersionAsTheLatest) {
  struct Case {
    const char* what;
    std::string text;
    std::string settings;  // as read, "null" for none
    std::string message;   // an error to expect, "" for none
  };
  // A document without BindingsVersion counts as version 1, where the input is the key:
  // "Button-0": "MoveHeadposeNegX" turns into "Action-MoveHeadposeNegX" with Button-0 in its list.
  // Version 9 has no upgrade path, so both its number and its old-style key stay.
  const std::vector<Case> cases = {
      {"version 1", R"({"ManifestType": "Configuration", "DeviceName": "Pad",
                        "ConfigurationSettings": {"Button-0": "MoveHeadposeNegX"}})",
       R"({"Action-MoveHeadposeNegX": [{"Input": "Button-0"}], "BindingsVersion": 4})", ""},
      {"version 3", R"({"ManifestType": "Configuration", "DeviceName": "Pad", "ConfigurationSettings":
                        {"BindingsVersion": 3, "Action-InputControllerTouchZ0-1": [{"Input": "Axis-2"}]}})",
       R"({"Action-InputControllerTouchPressure0-1": [{"Input": "Axis-2"}], "BindingsVersion": 4})", ""},
      {"version 4 as it stands", R"({"ManifestType": "Configuration", "DeviceName": "Pad",
          "ConfigurationSettings": {"BindingsVersion": 4, "Action-BlinkEyeLeft": [{"Input": "Button-1"}]}})",
       R"({"Action-BlinkEyeLeft": [{"Input": "Button-1"}], "BindingsVersion": 4})", ""},
      {"no upgrade path: read as it stands", R"({"ManifestType": "Configuration", "DeviceName": "Pad",
          "ConfigurationSettings": {"BindingsVersion": 9, "Button-0": "BlinkEyeLeft"}})",
       R"({"Button-0": "BlinkEyeLeft", "BindingsVersion": 9})", ""},
      {"no settings: read without any", R"({"ManifestType": "Configuration", "DeviceName": "Pad"})", "null",
       "No ConfigurationSettings value in manifest, cannot upgrade"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    ManifestProcessor processor;
    // Fatal, like the count below it, because the checks that follow take an entry out of the
    // processor.
    ASSERT_EQ(ReadControllerConfiguration(c.text, processor, parserErrors), Read::kRead) << ErrorLog();
    ASSERT_EQ(processor.GetDatas().size(), 1u);
    EXPECT_EQ(processor.GetData().deviceName, "Pad");
    EXPECT_EQ(SettingsOf(processor.GetData()), Parse(c.settings));
    // Without an expected message no error at all may be logged; with one, other errors beside it
    // are tolerated.
    if (c.message.empty()) {
      EXPECT_EQ(ErrorLog(), "");
    } else {
      EXPECT_TRUE(Logged(c.message)) << ErrorLog();
    }
  }
}

TEST_F(ControllerConfigurationTest, WrittenConfigurationsCarryTheLatestVersionAndReadBack) {
  ManifestProcessor::ManifestData entry;
  entry.deviceName = "Pad";
  entry.deviceLabel = "Game Pad";
  entry.deviceType = "Peripheral";
  entry.configurationState.SetValue("BindingsVersion", 2);  // whatever a client sent
  entry.configurationState.SetValue("KeySensitivity", 0.5f);

  // The 2 set above must come out as 4, with KeySensitivity untouched. 0.5 has an exact binary
  // form, so the float and the parsed number compare equal.
  Json::Value written = Parse(WriteControllerConfiguration(entry));
  EXPECT_EQ(written, Parse(R"({"ConfigurationSettings": {"BindingsVersion": 4, "KeySensitivity": 0.5},
    "DeviceLabel": "Game Pad", "DeviceName": "Pad", "DeviceType": "Peripheral", "ManifestType": "Configuration"})"));

  ASSERT_EQ(ReadControllerConfiguration(written, processor), Read::kRead);
  EXPECT_EQ(SettingsOf(processor.GetData()), written["ConfigurationSettings"]);
  EXPECT_EQ(processor.GetData().deviceLabel, "Game Pad");
}

TEST_F(ControllerConfigurationTest, MultiManifestsUpgradeEachElementAndRoundTrip) {
  // Each element is upgraded from its own version: B has none and starts at 1, A starts at 2. A's
  // ControllerID 1 moves out of the binding and into the action name, giving
  // "Action-InputControllerTrigger-1".
  const std::string text = R"({"Version": 2, "Manifests": [
    {"ManifestType": "Configuration", "DeviceName": "B", "DeviceType": "Peripheral",
     "ConfigurationSettings": {"Button-0": "BlinkEyeLeft"}},
    {"ManifestType": "Configuration", "DeviceName": "A", "DeviceType": "Peripheral", "ConfigurationSettings":
      {"BindingsVersion": 2, "Action-InputControllerTrigger": [{"Input": "Axis-5", "ControllerID": 1}]}}]})";
  ASSERT_EQ(ReadMultiControllerConfiguration(text, processor, parserErrors), Read::kRead) << ErrorLog();
  std::vector<ManifestProcessor::ManifestData>& entries = processor.GetDatas();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].deviceName, "A");  // the processor orders entries by name
  EXPECT_EQ(SettingsOf(entries[0]),
            Parse(R"({"Action-InputControllerTrigger-1": [{"Input": "Axis-5"}], "BindingsVersion": 4})"));
  EXPECT_EQ(SettingsOf(entries[1]),
            Parse(R"({"Action-BlinkEyeLeft": [{"Input": "Button-0"}], "BindingsVersion": 4})"));

  Json::Value written = Parse(WriteMultiControllerConfiguration(entries));
  EXPECT_EQ(written["Version"], 2);
  // A second processor, because entries refers into the first one and is still needed for the
  // comparisons below.
  ManifestProcessor again;
  ASSERT_EQ(ReadMultiControllerConfiguration(written, again), Read::kRead);
  ASSERT_EQ(again.GetDatas().size(), 2u);
  EXPECT_EQ(SettingsOf(again.GetDatas()[0]), SettingsOf(entries[0]));
  EXPECT_EQ(SettingsOf(again.GetDatas()[1]), SettingsOf(entries[1]));
}

// Tells the failure results apart: kNotJson for text that does not parse, kUnreadable where the
// root, an element, the settings, the version or a binding has the wrong JSON type, and kRefused
// for an unknown manifest type, a wrong name, or a missing or non-array Manifests.
TEST_F(ControllerConfigurationTest, BadDocumentsFailWithTheirKindOfError) {
  struct Case {
    const char* what;
    std::string text;
    bool multi;
    Read result;
    std::string message;  // "" when only the result matters
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", false, Read::kNotJson, ""},
      {"not JSON (multi)", R"({"Manifests": [)", true, Read::kNotJson, ""},
      {"root array", R"([{"ManifestType": "Configuration", "DeviceName": "Pad"}])", false, Read::kUnreadable,
       "Controller configuration is not a JSON object"},
      {"settings array",
       R"({"ManifestType": "Configuration", "DeviceName": "Pad", "ConfigurationSettings": []})", false,
       Read::kUnreadable, "ConfigurationSettings is not an object"},
      {"version string",
       R"({"ManifestType": "Configuration", "DeviceName": "Pad", "ConfigurationSettings": {"BindingsVersion": "x"}})",
       false, Read::kUnreadable, "ConfigurationSettings.BindingsVersion is not an integer"},
      {"binding null", R"({"ManifestType": "Configuration", "DeviceName": "Pad", "ConfigurationSettings":
          {"BindingsVersion": 2, "Action-InputControllerTrigger": [null]}})",
       false, Read::kUnreadable, "ConfigurationSettings.Action-InputControllerTrigger[0] is not an object"},
      {"unknown manifest type", R"({"ManifestType": "Bogus", "DeviceName": "Pad"})", false, Read::kRefused,
       ""},
      {"name of the wrong kind", R"({"ManifestType": "Configuration", "DeviceName": ["Pad"]})", false,
       Read::kRefused, ""},
      {"multi element string",
       R"({"Manifests": [{"ManifestType": "Configuration", "DeviceName": "A"}, "B"]})", true,
       Read::kUnreadable, "Manifests[1] cannot be upgraded"},
      {"multi element settings string",
       R"({"Manifests": [{"DeviceName": "A", "ConfigurationSettings": "x"}]})", true, Read::kUnreadable,
       "ConfigurationSettings is not an object"},
      {"multi without Manifests", R"({"Version": 2})", true, Read::kRefused,
       "No Manifests value found in multimanifest"},
      {"multi with object Manifests", R"({"Manifests": {"A": {}}})", true, Read::kRefused,
       "Manifests value at index is invalid--it should be an array type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearLog();
    ManifestProcessor processor;
    // Starts as the one result that no case here expects, so it cannot pass for an answer.
    Read result = Read::kRead;
    // Wrongly typed JSON must end in a result, not in an exception; a throw ends the whole test,
    // not just this case.
    ASSERT_NO_THROW(result = c.multi ? ReadMultiControllerConfiguration(c.text, processor, parserErrors)
                                     : ReadControllerConfiguration(c.text, processor, parserErrors));
    EXPECT_EQ(result, c.result);
    // Checks both directions: parser errors are filled in for kNotJson and empty for the other
    // results.
    EXPECT_EQ(parserErrors.empty(), c.result != Read::kNotJson) << parserErrors;
    if (!c.message.empty()) {
      EXPECT_TRUE(Logged(c.message)) << "wanted: " << c.message << "\n" << ErrorLog();
    }
    // A failure leaves no partial result: in "multi element string" the first element is fine, but
    // it must not remain either.
    EXPECT_TRUE(processor.GetDataVector().empty());
  }
}

TEST(ControllerConfigurationEntries, ResolveBelowTheirFolder) {
  struct Case {
    std::string entry;
    bool ok;
    std::string label;
    std::string path;
  };
  const std::string keyMouse = "Keyboard and Mouse";
  // The first colon ends the label, so "Pad:pads/a:b.json" gives the path pads/a:b.json; without a
  // colon the entry is both label and file name. The keyboard-and-mouse label selects the root
  // folder, other labels the Linux one. "Pad:../KeyMouse.json" is refused although it would still
  // lie in ControllerConfigurations, because it leaves the label's own folder.
  const std::vector<Case> cases = {
      {"Keyboard and Mouse:KeyMouse.json", true, keyMouse, "ControllerConfigurations/KeyMouse.json"},
      {"Some Pad:StandardGamepad.json", true, "Some Pad",
       "ControllerConfigurations/Linux/StandardGamepad.json"},
      {"Unknown.json", true, "Unknown.json", "ControllerConfigurations/Linux/Unknown.json"},
      {"Pad:pads/a:b.json", true, "Pad", "ControllerConfigurations/Linux/pads/a:b.json"},
      {"Pad:../KeyMouse.json", false, "Pad", ""},
      {"Keyboard and Mouse:Linux/../../JoyrelayManifest.json", false, keyMouse, ""},
      {"Pad:/etc/passwd", false, "Pad", ""},
      {"Pad:", false, "Pad", ""},
  };
  LogCapture log(LOG_LEVEL_ERROR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    std::string label;
    std::string path;
    // A refused entry still reports its label, while the path stays empty.
    EXPECT_EQ(ParseControllerConfigurationEntry(c.entry, keyMouse, label, path), c.ok);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
