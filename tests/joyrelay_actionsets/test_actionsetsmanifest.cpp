/*
 * Loads action set manifests from JSON text and checks the sets, categories and error messages
 * that result. A fixture writes the text to a file and passes its path to a processor, then reads
 * the outcome from the processor and the captured log. Single tests cover number expansion and
 * category numbering; a table of documents, each run as its own test, covers what loads and what
 * fails. Category numbers come from a counter that lasts as long as the process, so the fixture's
 * tests compare them with an index read earlier, and absolute values are checked in a child
 * process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "logcapture.h"
#include "peripheralactionsetsmanifestprocessor.h"
#include "tempdir.h"

namespace {

// Each test, and each row of the table further down, gets its own fixture object and so a
// processor that has loaded nothing yet.
class ActionSetsManifestTest : public LogCaptureTest {
 protected:
  // Writes the text to a file of the temp directory and loads it.
  bool Load(const std::string& text) {
    std::string path = dir_ / "PeripheralActionSets.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ParseManifest opens it. A second Load replaces the earlier text.
    std::ofstream(path, std::ios::trunc) << text;
    return processor.ParseManifest(path);
  }
  bool Logged(const std::string& message) {
    for (const std::string& m : Messages(LOG_LEVEL_ERROR))
      if (m == message) return true;
    return false;
  }
  std::string ErrorLog() {
    std::string out;
    for (const std::string& m : Messages(LOG_LEVEL_ERROR)) out += "  " + m + "\n";
    return out;
  }

  TempDir dir_;
  PeripheralActionSetsManifestProcessor processor;
};

std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return {field.begin(), field.end()};
}

using Strs = std::vector<std::string>;

// A path with $NUM yields instances 0 and 1, and that number also goes into the action names. The
// category's own label shows one more, "Controller 1" for instance 0. The label, description and
// action labels of a set keep $NUM as written.
TEST_F(ActionSetsManifestTest, NumberedCategoriesExpandToTwoInstancesInManifestOrder) {
  ASSERT_TRUE(Load(R"json({
    "ManifestType": "ActionSets", "Version": 1,
    "CategoryActions": [
      { "CategoryPath": "Input/Controller $NUM", "Label": "Controller $NUM",
        "Description": "Buttons of controller $NUM",
        "Actions": [
          { "Name": "Trigger", "Label": "Trigger $NUM", "Description": "Pull $NUM" },
          { "Name": "Buttons", "Label": "Buttons", "Description": "Bumper and home",
            "Actions": ["InputControllerButtonBumper-$NUM", "InputControllerButtonHomeTap-$NUM"],
            "Labels": ["Bumper $NUM", "Home"] }
        ] },
      { "CategoryPath": "Headpose", "Label": "Head", "Description": "Head moves",
        "Actions": [ { "Name": "Move", "Label": "Move", "Description": "d", "Actions": ["MoveHeadposeX-$NUM"] },
                     { "Name": "None", "Label": "None", "Description": "d", "Actions": [] } ] }
    ]})json"))
      << ErrorLog();

  struct Expected {
    std::string category, name, label, description;
    Strs actions, labels;
  };
  // All sets of instance 0 come before those of instance 1. A set without an Actions list gets one
  // action named after itself, as Trigger gets Action-Trigger; an empty list, as in None, gives no
  // action at all.
  const std::vector<Expected> expected = {
      {"PeripheralActions-Input/Controller 0",
       "Trigger",
       "Trigger $NUM",
       "Pull $NUM",
       {"Action-Trigger"},
       {}},
      {"PeripheralActions-Input/Controller 0",
       "Buttons",
       "Buttons",
       "Bumper and home",
       {"Action-InputControllerButtonBumper-0", "Action-InputControllerButtonHomeTap-0"},
       {"Bumper $NUM", "Home"}},
      {"PeripheralActions-Input/Controller 1",
       "Trigger",
       "Trigger $NUM",
       "Pull $NUM",
       {"Action-Trigger"},
       {}},
      {"PeripheralActions-Input/Controller 1",
       "Buttons",
       "Buttons",
       "Bumper and home",
       {"Action-InputControllerButtonBumper-1", "Action-InputControllerButtonHomeTap-1"},
       {"Bumper $NUM", "Home"}},
      // Without "$NUM" in the path the instance is -1.
      {"PeripheralActions-Headpose", "Move", "Move", "d", {"Action-MoveHeadposeX--1"}, {}},
      {"PeripheralActions-Headpose", "None", "None", "d", {}, {}},
  };
  const auto& sets = processor.GetActionSets();
  ASSERT_EQ(sets.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sets[i]->category(), expected[i].category);
    EXPECT_EQ(sets[i]->name(), expected[i].name);
    EXPECT_EQ(sets[i]->label(), expected[i].label);
    EXPECT_EQ(sets[i]->description(), expected[i].description);
    EXPECT_EQ(Strings(sets[i]->actions()), expected[i].actions);
    EXPECT_EQ(Strings(sets[i]->action_labels()), expected[i].labels);
  }

  // Categories in path order; labels and descriptions count from 1.
  auto categories = processor.GetCategories();
  ASSERT_EQ(categories.size(), 3u);
  EXPECT_EQ(categories[0]->path(), "PeripheralActions-Headpose");
  EXPECT_EQ(categories[0]->label(), "Head");
  EXPECT_EQ(categories[1]->path(), "PeripheralActions-Input/Controller 0");
  EXPECT_EQ(categories[1]->label(), "Controller 1");
  EXPECT_EQ(categories[1]->description(), "Buttons of controller 1");
  EXPECT_EQ(categories[2]->path(), "PeripheralActions-Input/Controller 1");
  EXPECT_EQ(categories[2]->label(), "Controller 2");
  EXPECT_EQ(categories[2]->description(), "Buttons of controller 2");
  // FindCategory takes the path with its number filled in but without the "PeripheralActions-"
  // prefix, and must give the same object as the list.
  EXPECT_EQ(processor.FindCategory("Input/Controller 1"), categories[2]);
  EXPECT_EQ(processor.FindCategory("Input"), nullptr);  // leading components keep no category

  // Each two-component path draws two numbers, the one-component path one.
  int32_t first = categories[1]->index();
  // A category keeps the number drawn for the last component of its path. After first for
  // "Controller 0", the second path draws first + 1 for Input and first + 2 for "Controller 1",
  // and Headpose takes first + 3. Input draws again for the second instance instead of reusing its
  // number.
  EXPECT_EQ(categories[2]->index(), first + 2);
  EXPECT_EQ(categories[0]->index(), first + 3);
}

TEST_F(ActionSetsManifestTest, CategoryNumbersContinueAcrossProcessorsAndLoads) {
  const char* manifest = R"json({"ManifestType": "ActionSets", "Version": 1, "CategoryActions": [
    { "CategoryPath": "One", "Label": "l", "Description": "d", "Actions": [] },
    { "CategoryPath": "/Two//Parts/", "Label": "l", "Description": "d", "Actions": [] },
    { "CategoryPath": "One", "Label": "again", "Description": "d2", "Actions": [] } ]})json";
  ASSERT_TRUE(Load(manifest)) << ErrorLog();
  // Saved as a number, since the second load gives "One" a new index. The third entry repeats
  // "One" and draws nothing, so one load uses three numbers: one for "One" and two for Two/Parts.
  int32_t one = processor.FindCategory("One")->index();
  // Empty components are dropped, from the path as well.
  ASSERT_NE(processor.FindCategory("/Two//Parts/"), nullptr);
  EXPECT_EQ(processor.FindCategory("/Two//Parts/"), processor.FindCategory("Two/Parts"));
  EXPECT_EQ(processor.FindCategory("/Two//Parts/")->path(), "PeripheralActions-Two/Parts");
  EXPECT_EQ(processor.FindCategory("/Two//Parts/")->index(), one + 2);
  // A repeated path shares its category; the later entry's texts win.
  EXPECT_EQ(processor.GetCategories().size(), 2u);
  EXPECT_EQ(processor.FindCategory("One")->label(), "again");
  EXPECT_EQ(processor.FindCategory("One")->description(), "d2");

  // The counter belongs to the process: a reload and another device's
  // processor go on counting.
  ASSERT_TRUE(Load(manifest));
  // The reload uses one + 3 to one + 5. The other processor, reading the same file, goes on at one
  // + 6 for "One" and reaches one + 8 for Parts.
  EXPECT_EQ(processor.FindCategory("One")->index(), one + 3);
  PeripheralActionSetsManifestProcessor other;
  ASSERT_TRUE(other.ParseManifest(dir_ / "PeripheralActionSets.json"));
  EXPECT_EQ(other.FindCategory("One")->index(), one + 6);
  EXPECT_EQ(other.FindCategory("/Two//Parts/")->index(), one + 8);
}

TEST(ActionSetsManifestCounter, FirstCategoriesOfAProcessAreNumberedFromOne) {
  // Checked in a freshly started child process, where nothing has drawn a
  // number yet (a forked child would inherit this process's counter).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if both indexes match: A draws 1, B draws 2 and C, whose number
  // the path B/C keeps, draws 3. The empty pattern accepts whatever the child prints to stderr.
  EXPECT_EXIT(
      {
        TempDir dir;
        std::ofstream(dir / "m.json")
            << R"json({"ManifestType": "ActionSets", "Version": 1, "CategoryActions": [
          { "CategoryPath": "A", "Label": "l", "Description": "d", "Actions": [] },
          { "CategoryPath": "B/C", "Label": "l", "Description": "d", "Actions": [] } ]})json";
        PeripheralActionSetsManifestProcessor processor;
        bool ok = processor.ParseManifest(dir / "m.json") && processor.FindCategory("A")->index() == 1 &&
                  processor.FindCategory("B/C")->index() == 3;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An empty path counts as success with nothing loaded, unlike the path of an absent file, which
// fails in the last test.
TEST_F(ActionSetsManifestTest, EmptyPathLoadsNothing) {
  EXPECT_TRUE(processor.ParseManifest(""));
  EXPECT_TRUE(processor.GetActionSets().empty());
  EXPECT_TRUE(processor.GetCategories().empty());
}

// One document and its expected outcome. The fields loads and message are independent: a manifest
// can load and still log an error, and a failing row may leave message empty, in which case the
// test asks just for some error.
struct ManifestCase {
  const char* name;
  std::string text;
  bool loads;
  std::string message;   // an error-level message that must be logged ("" for none)
  size_t sets = 0;       // action sets after a successful load
  Strs categories = {};  // paths of the categories after a successful load (unchecked when empty)
};
// ctest shows the case by its name.
void PrintTo(const ManifestCase& c, std::ostream* out) { *out << c.name; }

// Supplies a valid type and version, so that the outcome of a row depends on its categories alone.
std::string WithCategories(const std::string& categories) {
  return R"({"ManifestType": "ActionSets", "Version": 1, "CategoryActions": )" + categories + "}";
}

// Puts the given Actions value into one valid category, whose path gives the messages of these
// rows the context "CategoryActions.Pad".
std::string OneCategory(const std::string& actions) {
  return WithCategories(R"([{"CategoryPath": "Pad", "Label": "Pad", "Description": "d", "Actions": )" +
                        actions + "}]");
}

// Rows go from the top-level fields down to the lists in a set, and the reported context grows
// with the depth: CategoryActions, then CategoryActions.Pad, then CategoryActions.Pad.S with the
// field name. An entry of the wrong type in an array fails the whole load, even after a good one,
// as in SetActionNull. Version accepts the string "1" like the number, but not an array. A set
// whose Actions is an object gets no actions, while one without that field gets the action named
// after itself.
const std::vector<ManifestCase> kManifestCases = {
    {"VersionAsString", R"({"ManifestType": "ActionSets", "Version": "1", "CategoryActions": []})", true, ""},
    {"VersionTwo", R"({"ManifestType": "ActionSets", "Version": 2, "CategoryActions": []})", false,
     "Unrecognized manifest version: expected version 1, got 2"},
    {"VersionMissing", R"({"ManifestType": "ActionSets", "CategoryActions": []})", false,
     "Manifest does not contain an integer Version field"},
    {"VersionArray", R"({"ManifestType": "ActionSets", "Version": [1], "CategoryActions": []})", false,
     "Manifest does not contain an integer Version field"},
    {"TypeMissing", R"({"Version": 1, "CategoryActions": []})", false,
     "Manifest does not contain a ManifestType field which is required"},
    {"TypeWrong", R"({"ManifestType": "Configuration", "Version": 1, "CategoryActions": []})", false,
     "Invalid Manifest type Configuration"},
    {"TypeNotString", R"({"ManifestType": ["ActionSets"], "Version": 1, "CategoryActions": []})", false,
     "Invalid Manifest type [\"ActionSets\"]"},
    {"RootArray", R"([{"ManifestType": "ActionSets"}])", false, ""},
    {"NotJson", R"({"ManifestType": )", false, "Failed to parse manifest"},
    {"CategoriesObject", WithCategories("{}"), false, "Manifest does not contain a CategoryActions array"},
    {"CategoryNull", WithCategories("[null]"), false, "CategoryAction 0 is not an object"},
    {"CategoryArray", WithCategories(R"([{"CategoryPath": "A", "Label": "l", "Description": "d"}, []])"),
     false, "CategoryAction 1 is not an object"},
    {"PathMissing", WithCategories(R"([{"Label": "l", "Description": "d"}])"), false,
     "expected string for CategoryActions field"},
    {"PathNumber", WithCategories(R"([{"CategoryPath": 3, "Label": "l", "Description": "d"}])"), false,
     "expected string for CategoryActions field"},
    {"PathEmpty",
     WithCategories(R"([{"CategoryPath": "", "Label": "l", "Description": "d", "Actions": []}])"), false,
     "CategoryActions.: CategoryPath '' names no category"},
    {"PathSlashes",
     WithCategories(R"([{"CategoryPath": "//", "Label": "l", "Description": "d", "Actions": []}])"), false,
     "CategoryActions.//: CategoryPath '//' names no category"},
    // Empty segments are dropped: "a//b" and "a/b/" are one category.
    {"PathEmptySegments",
     WithCategories(R"([{"CategoryPath": "Hands/$NUM//Left", "Label": "l", "Description": "d", "Actions": []},
                        {"CategoryPath": "a//b", "Label": "l", "Description": "d", "Actions": []},
                        {"CategoryPath": "a/b/", "Label": "l", "Description": "d", "Actions": []}])"),
     true,
     "",
     0,
     {"PeripheralActions-Hands/0/Left", "PeripheralActions-Hands/1/Left", "PeripheralActions-a/b"}},
    // The category's own texts are reported under the category's context.
    {"LabelMissing", WithCategories(R"([{"CategoryPath": "A", "Description": "d"}])"), false,
     "expected string for CategoryActions.A field"},
    {"DescriptionNull", WithCategories(R"([{"CategoryPath": "P", "Label": "l", "Description": null}])"),
     false, "expected string for CategoryActions.P field"},
    // A category whose "Actions" is not an array is kept without sets.
    {"CategoryActionsMissing", WithCategories(R"([{"CategoryPath": "A", "Label": "l", "Description": "d"}])"),
     true, "Expected Actions array in CategoryActions.A"},
    {"CategoryActionsObject", OneCategory(R"({"Name": "S", "Label": "l", "Description": "d"})"), true,
     "Expected Actions array in CategoryActions.Pad"},
    {"SetString", OneCategory(R"(["S"])"), false, "expected string for CategoryActions.Pad.Name field"},
    {"SetNull", OneCategory("[null]"), false, "expected string for CategoryActions.Pad.Name field"},
    {"SetLabelNumber", OneCategory(R"([{"Name": "S", "Label": 1, "Description": "d"}])"), false,
     "expected string for CategoryActions.Pad.S.Label field"},
    {"SetDescriptionMissing", OneCategory(R"([{"Name": "S", "Label": "l"}])"), false,
     "expected string for CategoryActions.Pad.S.Description field"},
    {"SetActionNull",
     OneCategory(R"([{"Name": "S", "Label": "l", "Description": "d", "Actions": ["A", null]}])"), false,
     "expected string for CategoryActions.Pad.S.Actions field"},
    {"SetLabelsNumber",
     OneCategory(R"([{"Name": "S", "Label": "l", "Description": "d", "Labels": ["a", 2]}])"), false,
     "expected string for CategoryActions.Pad.S.Labels field"},
    // Objects where a set's lists belong count as empty lists.
    {"SetListsObjects",
     OneCategory(
         R"([{"Name": "S", "Label": "l", "Description": "d", "Actions": {"0": "A"}, "Labels": {"0": "a"}}])"),
     true, "", 1},
};

class ActionSetsManifestCases : public ActionSetsManifestTest,
                                public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(ActionSetsManifestCases, LoadsOrFailsWithItsMessage) {
  const ManifestCase& c = GetParam();
  EXPECT_EQ(Load(c.text), c.loads) << ErrorLog();
  // Checked for loading rows as well, since a category without an Actions array logs an error and
  // is kept.
  if (!c.message.empty()) {
    EXPECT_TRUE(Logged(c.message)) << "wanted: " << c.message << "\ngot:\n" << ErrorLog();
  }
  if (c.loads) {
    ASSERT_EQ(processor.GetActionSets().size(), c.sets);
    if (!c.categories.empty()) {
      Strs paths;
      for (const zq::cfg::PropertyCategory* category : processor.GetCategories())
        paths.push_back(category->path());
      EXPECT_EQ(paths, c.categories);
    }
    // Of the rows that load, just SetListsObjects yields a set, and its lists must be empty. A new
    // row that loads a set with actions or labels would fail here.
    for (const auto& set : processor.GetActionSets()) {
      EXPECT_EQ(set->actions_size(), 0);
      EXPECT_EQ(set->action_labels_size(), 0);
    }
  } else {
    // A failed load must log at least one error. For RootArray, which names no message, this is
    // the one check on the log.
    EXPECT_FALSE(Messages(LOG_LEVEL_ERROR).empty());
  }
}

// The row's name ends the test name, as in
// Documents/ActionSetsManifestCases.LoadsOrFailsWithItsMessage/VersionTwo. gtest needs these names
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, ActionSetsManifestCases, ::testing::ValuesIn(kManifestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that does not exist gives the same message as text that is not valid JSON, the NotJson
// row above.
TEST_F(ActionSetsManifestTest, MissingFileFails) {
  EXPECT_FALSE(processor.ParseManifest(dir_ / "absent.json"));
  EXPECT_TRUE(Logged("Failed to parse manifest")) << ErrorLog();
}

}  // namespace
