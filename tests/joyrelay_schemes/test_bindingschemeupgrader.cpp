/*
 * Feeds JSON manifests to PeripheralBindingSchemeUpgrader and compares the whole resulting
 * document with an expected one, together with the return value and the captured error log. Two
 * tables drive the parameterized tests: one pairs settings with their upgraded form, the other
 * pairs malformed documents with the error they must produce. Cases go through both the strict
 * calls (Upgrade, UpgradeMultiManifest) and the reading calls (UpgradeForReading,
 * UpgradeMultiForReading), which differ on documents that have no upgrade path. The calls rewrite
 * the document in place, so the tests copy or parse again before each further pass. The log
 * gathers over a test, so the order of calls and log checks matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "peripheralbindingschemeupgrader.h"

namespace {

// Turns JSON text into a value for inputs and expectations alike. A parse failure is recorded with
// EXPECT, so the test fails with the reader's errors and the text, but the function still returns
// and the caller runs on with whatever was parsed.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  // newCharReader returns a raw pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n"
                                                                                      << text;
  return value;
}

// A configuration manifest around the given settings.
Json::Value Manifest(const std::string& settings) {
  // The settings text is pasted in unquoted, so it must be one complete JSON value. Passing "null"
  // gives a ConfigurationSettings member that is present and null, which is not the same case as a
  // manifest lacking the member.
  return Parse(R"({"ManifestType": "Configuration", "DeviceName": "Pad", "ConfigurationSettings": )" +
               settings + "}");
}

// Adds two views of the captured messages to the log fixture. Both look at LOG_LEVEL_ERROR only,
// so messages asked for at other levels play no part in these tests.
class BindingSchemeTest : public LogCaptureTest {
 protected:
  // Joins the error messages, one indented line each. A message adds at least its indent and
  // newline, so an empty result means that no error was logged, which is what the comparisons with
  // "" rely on.
  std::string ErrorLog() {
    std::string out;
    for (const std::string& m : Messages(LOG_LEVEL_ERROR)) out += "  " + m + "\n";
    return out;
  }
  // Matches the full text of a message, not a part of it. Other errors may be present as well and
  // their order is ignored.
  bool Logged(const std::string& message) {
    for (const std::string& m : Messages(LOG_LEVEL_ERROR))
      if (m == message) return true;
    return false;
  }
};

// One row of the upgrade table. Both JSON texts hold only the settings; Manifest wraps them in the
// same outer document, so comparing whole manifests also shows that the outer members were left
// alone.
struct UpgradeCase {
  const char* name;
  std::string settings;  // "ConfigurationSettings" read
  std::string expected;  // "ConfigurationSettings" after the upgrade
  // Expected return of the strict Upgrade path only. UpgradeForReading must return true for each
  // row, including those with false here.
  bool result = true;
};
// ctest shows the case by its name.
void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.name; }

// Expected texts may list members in any order, since JSON objects compare by name, but array
// order and number type count. In V1Mouse the integer sensitivity 2 must come out as the real 2.0,
// and the non-numeric "fast" as 1.0, while the scroll wheel, which has no sensitivity member, gets
// none in its binding. In V3TouchRename the renamed TouchZ1-0 list replaces the Pressure1-0 list
// already there: Axis-3 stays and Axis-9 goes.
const std::vector<UpgradeCase> kUpgradeCases = {
    // ---- version 1 (no "BindingsVersion") ----
    {"V1AxisSensitivity", R"({"Axis-Sensitivity-2": 0.5, "Axis-2": "MoveHeadposeY"})",
     R"({"Action-MoveHeadposeY": [{"Input": "Axis-2", "Sensitivity": 0.5}], "BindingsVersion": 4})"},
    {"V1ExplicitVersion", R"({"BindingsVersion": 1, "Button-0": "MoveHeadposeNegX"})",
     R"({"Action-MoveHeadposeNegX": [{"Input": "Button-0"}], "BindingsVersion": 4})"},
    // Any member valued "Invalid" or an empty list goes, whatever its name.
    {"V1Unbound", R"({"Button-3": "Invalid", "Button-4": [], "Notes": [], "Mode": "Invalid", "Keep": "x"})",
     R"({"Keep": "x", "BindingsVersion": 4})"},
    {"V1UnboundAction", R"({"Action-BlinkEyeLeft": "Invalid"})", R"({"BindingsVersion": 4})"},
    {"V1KeyModifiersMoveToTheFront",
     R"({"KeyCode-Ctrl-Shift-A": "BlinkEyeLeft", "KeyCode- ": "ResetEyeFixation",
         "KeyCode-Super-Alt-F1": "BlinkEyeRight"})",
     R"({"Action-BlinkEyeLeft": [{"Input": "Shift-Ctrl-KeyCode-A"}],
         "Action-ResetEyeFixation": [{"Input": "KeyCode-Space"}],
         "Action-BlinkEyeRight": [{"Input": "Alt-Super-KeyCode-F1"}], "BindingsVersion": 4})"},
    // Version 1 named controller 0's actions without the suffix.
    {"V1ControllerActionsOfController0",
     R"({"Button-0": "MoveInputControllerNegX", "Axis-5": "InputControllerTrigger",
         "Button-1": "InputControllerTouchPressureToggle1"})",
     R"({"Action-MoveInputControllerNegX-0": [{"Input": "Button-0"}],
         "Action-InputControllerTrigger-0": [{"Input": "Axis-5"}],
         "Action-InputControllerTouchPressureToggle1-0": [{"Input": "Button-1"}], "BindingsVersion": 4})"},
    {"V1Mouse",
     R"({"MouseSensitivity-DeltaX": 2, "MouseMove-DeltaX": "RotateHeadposeY", "MouseSensitivity-DeltaY": "fast",
         "MouseMove-DeltaY": "RotateHeadposeX", "MouseMove-ScrollWheelY": "MoveHeadposeZ",
         "MouseButton-1": ["HandGesture", "Fist", 3, "Left"]})",
     R"({"Action-RotateHeadposeY": [{"Input": "MouseMove-DeltaX", "Sensitivity": 2.0}],
         "Action-RotateHeadposeX": [{"Input": "MouseMove-DeltaY", "Sensitivity": 1.0}],
         "Action-MoveHeadposeZ": [{"Input": "MouseMove-ScrollWheelY"}],
         "Action-HandGestureFistLeft": [{"Input": "MouseButton-1"}], "BindingsVersion": 4})"},
    // One key per action, its bindings in byte order of the inputs.
    {"V1TwoInputsOneAction", R"({"Button-2": "BlinkEyeRight", "Button-10": "BlinkEyeRight"})",
     R"({"Action-BlinkEyeRight": [{"Input": "Button-10"}, {"Input": "Button-2"}], "BindingsVersion": 4})"},
    // The hand-centre Neg/Pos names put axis and hand before "Neg"/"Pos";
    // they are carried over as the table names them.
    {"V1HandCentreNegPos", R"({"Button-5": "MoveHandCenterXLeftNeg", "Axis-1": "RotateHandCenterZRightPos"})",
     R"({"Action-MoveHandCenterXLeftNeg": [{"Input": "Button-5"}],
         "Action-RotateHandCenterZRightPos": [{"Input": "Axis-1"}], "BindingsVersion": 4})"},
    // Names outside the table give keys that name no action.
    {"V1UnknownActions", R"({"Button-7": "NoSuchAction", "Button-9": 5})",
     R"({"Action-Invalid": [{"Input": "Button-7"}], "Action-": [{"Input": "Button-9"}], "BindingsVersion": 4})"},
    {"V1OtherSettingsPassThrough",
     R"({"Axis-Deadzone-1": 0.1, "KeySensitivity": 0.25, "ActiveConfigurationPath": "", "Axis-0": "MoveHeadposeX"})",
     R"({"Axis-Deadzone-1": 0.1, "KeySensitivity": 0.25, "ActiveConfigurationPath": "",
         "Action-MoveHeadposeX": [{"Input": "Axis-0"}], "BindingsVersion": 4})"},
    // A configuration written without settings.
    {"V1NullSettings", "null", R"({"BindingsVersion": 4})"},

    // ---- version 2 ----
    // A null "ControllerID" stands for controller 0 and is left in place.
    {"V2ControllerIdsBecomeKeys",
     R"({"BindingsVersion": 2,
         "Action-InputControllerTrigger": [{"Input": "Axis-5", "ControllerID": 1}, {"Input": "Axis-4"}],
         "Action-MoveInputControllerX": [{"Input": "Axis-0", "ControllerID": 1, "Sensitivity": 0.5},
                                         {"Input": "Axis-1", "ControllerID": null}],
         "Action-RotateInputControllerY": [],
         "InputControllerMode": "absolute",
         "Action-MoveHeadposeX": [{"Input": "Axis-2", "Sensitivity": 0.5}]})",
     R"({"BindingsVersion": 4,
         "Action-InputControllerTrigger-0": [{"Input": "Axis-4"}],
         "Action-InputControllerTrigger-1": [{"Input": "Axis-5"}],
         "Action-MoveInputControllerX-0": [{"Input": "Axis-1", "ControllerID": null}],
         "Action-MoveInputControllerX-1": [{"Input": "Axis-0", "Sensitivity": 0.5}],
         "InputControllerMode": "absolute",
         "Action-MoveHeadposeX": [{"Input": "Axis-2", "Sensitivity": 0.5}]})"},
    {"V2TouchActionsRenamedOnTheWay",
     R"({"BindingsVersion": 2, "Action-InputControllerTouchZ1": [{"Input": "Axis-2", "ControllerID": 1}],
         "Action-InputControllerTouchEnd0": [{"Input": "Button-1"}]})",
     R"({"BindingsVersion": 4, "Action-InputControllerTouchPressure1-1": [{"Input": "Axis-2"}]})"},

    // ---- version 3 ----
    {"V3TouchRename",
     R"({"BindingsVersion": 3, "Action-InputControllerTouchZ1-0": [{"Input": "Axis-3", "Deadzone": 0.25}],
         "Action-InputControllerTouchPressure1-0": [{"Input": "Axis-9"}],
         "Action-InputControllerTouchZ0-1": [],
         "Action-InputControllerTouchEnd0-1": [{"Input": "Button-2"}]})",
     R"({"BindingsVersion": 4, "Action-InputControllerTouchPressure1-0": [{"Input": "Axis-3", "Deadzone": 0.25}],
         "Action-InputControllerTouchPressure0-1": []})"},

    // ---- no upgrade ----
    {"V4Unchanged",
     R"({"BindingsVersion": 4, "Button-0": "MoveHeadposeX", "Action-InputControllerTouchZ1-0": []})",
     R"({"BindingsVersion": 4, "Button-0": "MoveHeadposeX", "Action-InputControllerTouchZ1-0": []})"},
    {"V7NoPath", R"({"BindingsVersion": 7, "Button-0": "MoveHeadposeX"})",
     R"({"BindingsVersion": 7, "Button-0": "MoveHeadposeX"})", false},
    {"V0NoPath", R"({"BindingsVersion": 0, "Button-0": "MoveHeadposeX"})",
     R"({"BindingsVersion": 0, "Button-0": "MoveHeadposeX"})", false},
    {"NegativeNoPath", R"({"BindingsVersion": -2, "Button-0": "MoveHeadposeX"})",
     R"({"BindingsVersion": -2, "Button-0": "MoveHeadposeX"})", false},
};

// The base fixture already derives from the gtest Test class, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class BindingSchemeUpgradeCases : public BindingSchemeTest,
                                  public ::testing::WithParamInterface<UpgradeCase> {};

// Runs one row twice, first through the version lookup and strict upgrade, then through the
// reading call on a freshly parsed manifest.
TEST_P(BindingSchemeUpgradeCases, UpgradesToTheLatestVersion) {
  const UpgradeCase& c = GetParam();
  Json::Value manifest = Manifest(c.settings);
  int version = 0;
  // Stops the test on failure, because the code below picks the upgrade start from this version.
  // Rows without a BindingsVersion need the lookup to yield at least 1, or their expected true
  // result could not come about.
  ASSERT_TRUE(PeripheralBindingSchemeUpgrader::GetBindingsVersion(manifest, version));

  PeripheralBindingSchemeUpgrader upgrader;
  // The expected settings in the table are written for version 4, so a new upgrade step means
  // revising those rows along with this number.
  EXPECT_EQ(upgrader.GetLatestVersion(), 4u);
  // The version is signed but Upgrade takes an unsigned one: -2 would turn into 4294967294.
  // Versions below 1 therefore stop at the first operand and the manifest stays as parsed, while
  // version 7 does reach Upgrade and must be refused there.
  bool result = version >= 1 && upgrader.Upgrade(static_cast<uint32_t>(version), manifest);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(manifest, Manifest(c.expected)) << manifest.toStyledString();
  // Holds for the refused rows too: having no upgrade path is reported by the return value, not by
  // an error message. At this point the log covers just the lookup and the strict upgrade.
  EXPECT_EQ(ErrorLog(), "");

  // Readers take the same path and read what has no upgrade path as it is.
  Json::Value read = Manifest(c.settings);
  // A new manifest is needed because the first one has already been rewritten. For V7NoPath this
  // call must return true and leave version 7 in place, where Upgrade returned false.
  EXPECT_TRUE(PeripheralBindingSchemeUpgrader().UpgradeForReading(read));
  EXPECT_EQ(read, Manifest(c.expected));
}

// The row name becomes the last part of the test name, so it must be unique within the table and
// use only letters, digits and underscores; gtest rejects other names at registration.
INSTANTIATE_TEST_SUITE_P(Versions, BindingSchemeUpgradeCases, ::testing::ValuesIn(kUpgradeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers an absent ConfigurationSettings member. A null one, as in V1NullSettings, upgrades to an
// object holding just the version, whereas here the strict call fails and must not create the
// member.
TEST_F(BindingSchemeTest, MissingSettingsFailTheFirstStepAndChangeNothing) {
  Json::Value manifest = Parse(R"({"ManifestType": "Configuration", "DeviceName": "Pad"})");
  const Json::Value original = manifest;
  PeripheralBindingSchemeUpgrader upgrader;
  EXPECT_FALSE(upgrader.Upgrade(1, manifest));
  EXPECT_TRUE(Logged("No ConfigurationSettings value in manifest, cannot upgrade")) << ErrorLog();
  EXPECT_EQ(manifest, original);
  // A reader goes on and reads the document without settings.
  EXPECT_TRUE(PeripheralBindingSchemeUpgrader().UpgradeForReading(manifest));
  EXPECT_EQ(manifest, original);
}

// Mixes elements at version 1 (A and B), without settings (C), at version 3 (D) and a null. C and
// the null must come through untouched without turning the overall result to false.
TEST_F(BindingSchemeTest, MultiManifestUpgradesEachElementFromItsOwnVersion) {
  Json::Value document = Parse(R"({"Version": 2, "Manifests": [
    {"ManifestType": "Configuration", "DeviceName": "A",
     "ConfigurationSettings": {"Axis-Sensitivity-2": 0.5, "Axis-2": "MoveHeadposeY"}},
    {"ManifestType": "Configuration", "DeviceName": "B", "ConfigurationSettings": {"Axis-2": "MoveHeadposeX"}},
    {"ManifestType": "Configuration", "DeviceName": "C"},
    {"ManifestType": "Configuration", "DeviceName": "D",
     "ConfigurationSettings": {"BindingsVersion": 3, "Action-InputControllerTouchZ0-1": [{"Input": "Axis-1"}]}},
    null
  ]})");
  // The outer "Version": 2 stays as it is; only the settings inside the elements carry a
  // BindingsVersion.
  Json::Value expected = Parse(R"({"Version": 2, "Manifests": [
    {"ManifestType": "Configuration", "DeviceName": "A",
     "ConfigurationSettings": {"Action-MoveHeadposeY": [{"Input": "Axis-2", "Sensitivity": 0.5}],
                               "BindingsVersion": 4}},
    {"ManifestType": "Configuration", "DeviceName": "B",
     "ConfigurationSettings": {"Action-MoveHeadposeX": [{"Input": "Axis-2"}], "BindingsVersion": 4}},
    {"ManifestType": "Configuration", "DeviceName": "C"},
    {"ManifestType": "Configuration", "DeviceName": "D",
     "ConfigurationSettings": {"BindingsVersion": 4, "Action-InputControllerTouchPressure0-1": [{"Input": "Axis-1"}]}},
    null
  ]})");
  // Copied before the strict call rewrites the document, so that the reading call starts from the
  // same input.
  Json::Value forReading = document;
  PeripheralBindingSchemeUpgrader upgrader;
  EXPECT_TRUE(upgrader.UpgradeMultiManifest(document));
  // Element B has no sensitivity of its own: A's does not carry over.
  EXPECT_EQ(document, expected) << document.toStyledString();
  EXPECT_TRUE(PeripheralBindingSchemeUpgrader().UpgradeMultiForReading(forReading));
  EXPECT_EQ(forReading, expected);
  EXPECT_EQ(ErrorLog(), "");
}

// The element that cannot be upgraded comes first on purpose: a loop that stopped at the first
// failure would leave B with its "Button-1" member and fail the last check.
TEST_F(BindingSchemeTest, MultiManifestTriesEveryElementAfterAFailure) {
  Json::Value document = Parse(R"({"Manifests": [
    {"DeviceName": "A", "ConfigurationSettings": {"BindingsVersion": 7}},
    {"DeviceName": "B", "ConfigurationSettings": {"Button-1": "BlinkEyeLeft"}}]})");
  PeripheralBindingSchemeUpgrader upgrader;
  EXPECT_FALSE(upgrader.UpgradeMultiManifest(document));
  EXPECT_EQ(document["Manifests"][0]["ConfigurationSettings"], Parse(R"({"BindingsVersion": 7})"));
  EXPECT_EQ(document["Manifests"][1]["ConfigurationSettings"],
            Parse(R"({"Action-BlinkEyeLeft": [{"Input": "Button-1"}], "BindingsVersion": 4})"));
}

// Separates a document in which no Manifests member can be found, which includes an array as root,
// from one whose Manifests has the wrong type. An object with the key "0" still does not count as
// an array.
TEST_F(BindingSchemeTest, MultiManifestWithoutManifestsArrayFailsWithItsMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Version": 2})", "No Manifests value found in multimanifest"},
      {R"([{"Manifests": []}])", "No Manifests value found in multimanifest"},
      {R"({"Manifests": {"0": {}}})", "Manifests value at index is invalid--it should be an array type"},
      {R"({"Manifests": "A"})", "Manifests value at index is invalid--it should be an array type"},
  };
  for (const auto& [text, message] : cases) {
    // Puts the case's JSON into failure output, since the loop runs within one test.
    SCOPED_TRACE(text);
    // Without this, a message left by an earlier pass could satisfy the check. The first two cases
    // expect the same text, so the second would pass on the first one's error.
    ClearLog();
    Json::Value document = Parse(text);
    const Json::Value original = document;
    PeripheralBindingSchemeUpgrader upgrader;
    EXPECT_FALSE(upgrader.UpgradeMultiManifest(document));
    EXPECT_TRUE(Logged(message)) << ErrorLog();
    EXPECT_EQ(document, original);
  }
}

// One row of the malformed table. Unlike UpgradeCase, it holds the complete document, because the
// fault may lie in the root or in the list of manifests.
struct MalformedCase {
  const char* name;
  std::string document;
  std::string message;  // error that names the bad member
  // Selects UpgradeMultiForReading instead of UpgradeForReading.
  bool multi = false;
  // False where an earlier step may already have rewritten the document when a later one refuses
  // it. The fields are filled by position, so a row that sets this must also spell out multi.
  bool unchanged = true;
};
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

// Messages give the path to the bad member with indexes from zero, so a null after one good
// binding is reported at [1]. The controller id 1e12 is a whole number but beyond the 32-bit limit
// of 2147483647, and must be refused with the same text as the string "1". V1ThenV2Refuses gets
// through the version 1 step before the binding 3 is rejected, so its document is not compared
// with the original.
const std::vector<MalformedCase> kMalformedCases = {
    {"RootArray", R"([{"ConfigurationSettings": {}}])", "Controller configuration is not a JSON object"},
    {"RootString", R"("Configuration")", "Controller configuration is not a JSON object"},
    {"SettingsArray", R"({"ConfigurationSettings": [{"Button-0": "BlinkEyeLeft"}]})",
     "ConfigurationSettings is not an object"},
    {"SettingsString", R"({"ConfigurationSettings": "Button-0"})", "ConfigurationSettings is not an object"},
    {"VersionString", R"({"ConfigurationSettings": {"BindingsVersion": "2"}})",
     "ConfigurationSettings.BindingsVersion is not an integer"},
    {"VersionFraction", R"({"ConfigurationSettings": {"BindingsVersion": 2.5}})",
     "ConfigurationSettings.BindingsVersion is not an integer"},
    {"VersionObject", R"({"ConfigurationSettings": {"BindingsVersion": {"v": 2}}})",
     "ConfigurationSettings.BindingsVersion is not an integer"},
    {"V1BindingTargetNotArray",
     R"({"ConfigurationSettings": {"Button-0": "BlinkEyeLeft", "Action-BlinkEyeLeft": {"Input": "Button-1"}}})",
     "ConfigurationSettings.Action-BlinkEyeLeft is not an array, cannot add the binding of Button-0"},
    {"V2BindingArray",
     R"({"ConfigurationSettings": {"BindingsVersion": 2, "Action-InputControllerTrigger": [["Axis-5"]]}})",
     "ConfigurationSettings.Action-InputControllerTrigger[0] is not an object"},
    {"V2BindingNull",
     R"({"ConfigurationSettings": {"BindingsVersion": 2,
         "Action-InputControllerTrigger": [{"Input": "Axis-4"}, null]}})",
     "ConfigurationSettings.Action-InputControllerTrigger[1] is not an object"},
    {"V2ControllerIdString",
     R"({"ConfigurationSettings": {"BindingsVersion": 2,
         "Action-InputControllerTrigger": [{"Input": "Axis-4", "ControllerID": "1"}]}})",
     "ConfigurationSettings.Action-InputControllerTrigger[0].ControllerID is not an integer"},
    {"V2ControllerIdHuge",
     R"({"ConfigurationSettings": {"BindingsVersion": 2,
         "Action-InputControllerTrigger": [{"Input": "Axis-4", "ControllerID": 1e12}]}})",
     "ConfigurationSettings.Action-InputControllerTrigger[0].ControllerID is not an integer"},
    {"V2SplitTargetNotArray",
     R"({"ConfigurationSettings": {"BindingsVersion": 2, "Action-InputControllerTrigger": [{"Input": "Axis-4"}],
         "Action-InputControllerTrigger-0": "Axis-5"}})",
     "ConfigurationSettings.Action-InputControllerTrigger-0 is not an array, cannot add the bindings of "
     "Action-InputControllerTrigger"},
    // A version-1 document whose later step refuses a member.
    {"V1ThenV2Refuses",
     R"({"ConfigurationSettings": {"Button-1": "BlinkEyeLeft", "Action-InputControllerX": [3]}})",
     "ConfigurationSettings.Action-InputControllerX[0] is not an object", false, false},
    {"MultiRootArray", R"([{"Manifests": []}])", "Multi manifest is not a JSON object", true},
    {"MultiElementString", R"({"Manifests": [{"DeviceName": "A"}, "B"]})", "Manifests[1] cannot be upgraded",
     true},
    {"MultiElementSettingsArray", R"({"Manifests": [{"ConfigurationSettings": []}]})",
     "ConfigurationSettings is not an object", true},
};

class MalformedConfigurationCases : public BindingSchemeTest,
                                    public ::testing::WithParamInterface<MalformedCase> {};

// Checks that reading a malformed document returns false, logs the exact error and does not throw.
// This is the opposite of an unknown version, which reading accepts.
TEST_P(MalformedConfigurationCases, FailTheReadNamingTheMember) {
  const MalformedCase& c = GetParam();
  Json::Value document = Parse(c.document);
  const Json::Value original = document;
  // Starts as true so that the check below can pass only on a false returned by the call.
  bool readable = true;
  // JsonCpp accessors throw on a value of the wrong type, so a missing type check in the upgrade
  // would surface here.
  ASSERT_NO_THROW(readable = c.multi ? PeripheralBindingSchemeUpgrader().UpgradeMultiForReading(document)
                                     : PeripheralBindingSchemeUpgrader().UpgradeForReading(document));
  EXPECT_FALSE(readable);
  // Checked before the loop below, whose calls may log errors of their own.
  EXPECT_TRUE(Logged(c.message)) << "wanted: " << c.message << "\ngot:\n" << ErrorLog();
  if (c.unchanged) {
    EXPECT_EQ(document, original) << document.toStyledString();
  }

  // The upgrade chain itself refuses such documents without throwing either.
  Json::Value again = Parse(c.document);
  PeripheralBindingSchemeUpgrader upgrader;
  // Each start version is tried whatever the document says about itself, so the individual steps
  // also meet shapes that the version lookup would have turned away. Results are ignored; only
  // exceptions count.
  for (uint32_t version : {1u, 2u, 3u}) {
    // A fresh copy keeps one start version from working on the output of another. Within a pass,
    // the multi-manifest call gets the document as Upgrade left it, and single and multi documents
    // alike go through both calls.
    Json::Value copy = again;
    EXPECT_NO_THROW(upgrader.Upgrade(version, copy));
    EXPECT_NO_THROW(upgrader.UpgradeMultiManifest(copy));
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, MalformedConfigurationCases, ::testing::ValuesIn(kMalformedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
