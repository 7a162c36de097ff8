/*
 * Checks typed field access, parsing, file loading, include handling and merging of JSON,
 * comparing results as well as the wording of logs and errors. The fixture gives each test a
 * temporary directory, points the data directory variable into it and captures the log;
 * TakeMessages hands over the records and clears them, so each check sees only what came after the
 * last one. Expected documents are written as JSON text and go through Parse, which makes
 * comparisons independent of layout and key order. Failures reach a caller by two routes, the
 * error stream it passes and the log, and the file tests pin down which one carries what. The
 * environment variable is shared by the whole process, so TearDown has to remove it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "jsonutils.h"
#include "logcapture.h"
#include "osutils.h"
#include "testsupport.h"

namespace {

// Text that does not parse fails the calling test but does not stop it: EXPECT_TRUE records the
// failure and root is returned as it is.
Json::Value Parse(const std::string& text) {
  Json::Value root;
  std::ostringstream errors;
  EXPECT_TRUE(GetJsonRootOfString(text, root, errors)) << errors.str();
  return root;
}

class JsonTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    // The file search reports every candidate at verbose level.
    logger->SetLevel(LOG_LEVEL_INFO);
    // Data files of these cases live in their own directory.
    ASSERT_TRUE(EnsureDirectory(temp / "data"));
    // The final 1 overwrites a value inherited from the environment, so a search never reaches a
    // data directory installed on the machine.
    setenv("ZQ_DAZ_DATA", (temp / "data").c_str(), 1);
  }
  void TearDown() override {
    // Left in place, the variable would send later tests in this process to a directory that is
    // deleted with the fixture.
    unsetenv("ZQ_DAZ_DATA");
    LogCaptureTest::TearDown();
  }
  // "function: message" of each record, then forgets them.
  std::vector<std::string> TakeMessages() {
    // The texts are copied into new strings before ClearLog, so the result does not depend on
    // records that are about to go.
    std::vector<std::string> messages;
    for (const LogRecord& record : Records()) messages.push_back(std::string(record.function) + ": " + record.message);
    ClearLog();
    return messages;
  }
  // Returns the full path because the loader's messages name files that way and the expectations
  // are built from it.
  std::string Write(const std::string& name, const std::string& text) {
    WriteTextFile(temp / name, text);
    return temp / name;
  }

  // As a member it exists before SetUp runs and outlives TearDown, and each test gets a new one.
  TempDir temp;
};

using LogLines = std::vector<std::string>;

}  // namespace

TEST_F(JsonTest, IntGetter) {
  // "messages" is in logging order: first the inner getter's reason, if it has one, then the outer
  // getter's "does not exist".
  struct Case { const char* json; bool ok; int value; LogLines messages; };
  const std::string truncation =
      "TryGetIntField: n field contains a double instead of an int, value will not convert without truncation";
  const std::string missing = "GetIntField: n field does not exist";
  // Doubles convert only when nothing is lost, so 2.0 passes and 2.5 does not. 4294967295 is above
  // the int maximum and is reported with the same text as a fraction. Strings are read from the
  // front up to the first character that does not fit: "12abc" gives 12 and " 3.7" gives 3. Null
  // counts as absent, so it logs the outer message alone.
  for (const Case& c : std::vector<Case>{
           {"2", true, 2, {}},
           {"-2147483648", true, -2147483648, {}},
           {"2.0", true, 2, {}},
           {"2.5", false, 0, {truncation, missing}},
           {"4294967295", false, 0, {truncation, missing}},
           {"null", false, 0, {missing}},
           {"\"12abc\"", true, 12, {}},
           {"\" 3.7\"", true, 3, {}},
           {"\"abc\"", false, 0, {"TryGetIntField: n field string does not contain an int", missing}},
           {"\"99999999999\"", false, 0, {"TryGetIntField: n field string does not contain an int", missing}},
           {"true", false, 0, {"TryGetIntField: n field is not an int", missing}},
           {"[1]", false, 0, {"TryGetIntField: n field is not an int", missing}},
       }) {
    // No case expects 77, so finding 0 after a failure proves that the getter overwrote the
    // output.
    int out = 77;
    EXPECT_EQ(GetIntField(Parse(c.json), "n", out), c.ok) << c.json;
    EXPECT_EQ(out, c.value) << c.json;
    EXPECT_EQ(TakeMessages(), c.messages) << c.json;
  }
  // A null value yields the default without a log entry, while a value that is present wins over
  // it.
  EXPECT_EQ(GetIntFieldOrDefault(Json::Value(), "n", 9), 9);
  EXPECT_EQ(GetIntFieldOrDefault(Json::Value(4), "n", 9), 4);
  EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(JsonTest, DoubleGetter) {
  struct Case { const char* json; bool ok; double value; LogLines messages; };
  const std::string missing = "GetDoubleField: d field does not exist";
  // 18446744073709551615 is the largest unsigned 64-bit number and has no exact double. The parsed
  // value and the literal both round to 2 to the power of 64, so an exact comparison still holds.
  for (const Case& c : std::vector<Case>{
           {"2.5", true, 2.5, {}},
           {"-3", true, -3.0, {}},
           {"18446744073709551615", true, 18446744073709551615.0, {}},
           {"\"2.5x\"", true, 2.5, {}},
           {"null", false, 0, {missing}},
           {"\"x\"", false, 0, {"TryGetDoubleField: d field string does not contain a double", missing}},
           {"{}", false, 0, {"TryGetDoubleField: d field is not a double", missing}},
       }) {
    double out = 77;
    EXPECT_EQ(GetDoubleField(Parse(c.json), "d", out), c.ok) << c.json;
    EXPECT_EQ(out, c.value) << c.json;
    EXPECT_EQ(TakeMessages(), c.messages) << c.json;
  }
  // The default also covers a value of the wrong content, here a string with no number in it.
  EXPECT_EQ(GetDoubleFieldOrDefault(Json::Value("no"), "d", 1.5), 1.5);
}

TEST_F(JsonTest, BoolAndStringGetters) {
  bool flag = true;
  // Text is not converted to a bool, unlike the numeric getters, which accept numbers in strings.
  // The failure also stores false over the initial true.
  EXPECT_FALSE(GetBoolField(Json::Value("true"), "b", flag));
  EXPECT_FALSE(flag);
  EXPECT_EQ(TakeMessages(), LogLines{"GetBoolField: b field does not exist"});
  // A number is no bool either, but this variant stays silent: the empty log checked below covers
  // this call and the four after it.
  EXPECT_FALSE(TryGetBoolField(Json::Value(1), "b", flag));
  EXPECT_TRUE(TryGetBoolField(Json::Value(true), "b", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(GetBoolFieldOrDefault(Json::Value(), "b", true));
  EXPECT_FALSE(GetBoolFieldOrDefault(Json::Value(false), "b", true));
  EXPECT_TRUE(TakeMessages().empty());

  // The old content must not survive a failure, or a caller that ignores the result would go on
  // with a stale value.
  std::string text = "old";
  EXPECT_FALSE(TryGetStringField("s", Json::Value(5), text));
  EXPECT_EQ(text, "");
  EXPECT_EQ(TakeMessages(), LogLines{"TryGetStringField: expected string for s field"});
  EXPECT_TRUE(TryGetStringField("s", Json::Value("v"), text));
  EXPECT_EQ(text, "v");

  Json::Value object = Parse(R"({"name": "x", "nothing": null, "number": 1})");
  struct Case { std::string key; bool optional; bool ok; std::string out; bool logged; };
  // "optional" excuses absence only. A missing optional key succeeds quietly with the default,
  // whereas a null or a number under an optional key fails and is logged. The default is stored in
  // the failing cases as well.
  for (const Case& c : std::vector<Case>{{"name", false, true, "x", false},
                                         {"absent", true, true, "def", false},
                                         {"absent", false, false, "def", true},
                                         {"nothing", true, false, "def", true},
                                         {"number", true, false, "def", true}}) {
    EXPECT_EQ(TryGetStringField("ctx", object, c.key, text, c.optional, "def"), c.ok) << c.key;
    EXPECT_EQ(text, c.out) << c.key;
    LogLines expected;
    if (c.logged) expected.push_back("TryGetStringField: expected string for ctx." + c.key + " field");
    EXPECT_EQ(TakeMessages(), expected) << c.key;
  }
}

// JsonCpp throws for questions a value of another kind cannot answer; the
// getters must not let that out.
TEST_F(JsonTest, GettersNeverThrowOnAnyKind) {
  // Covers each kind of value plus numbers at the edges: 1e300 fits no integer type and
  // 18446744073709551615 no signed one. Only the absence of exceptions is checked; results and log
  // entries are ignored.
  for (const char* json : {"null", "1", "-1", "1e300", "18446744073709551615", "true", "\"s\"", "[1,2]", "{\"a\":1}"}) {
    Json::Value value = Parse(json);
    bool b;
    int i;
    double d;
    std::string s;
    EXPECT_NO_THROW({
      GetBoolField(value, "v", b);
      GetIntField(value, "v", i);
      GetDoubleField(value, "v", d);
      TryGetStringField("v", value, s);
      TryGetStringField("ctx", value, "a", s, true, "");
      TryGetStringField("ctx", value, "a", s, false, "");
    }) << json;
  }
}

TEST_F(JsonTest, ParsingReportsErrorsWithoutThrowing) {
  Json::Value root;
  std::ostringstream errors;
  // Comments are accepted in documents, although strict JSON has none.
  EXPECT_TRUE(GetJsonRootOfString("// comment\n{\"a\": 1}", root, errors));
  EXPECT_EQ(root["a"].asInt(), 1);
  EXPECT_FALSE(GetJsonRootOfString("{\"a\": }", root, errors));
  // Only the position is matched, because the rest of the text is JsonCpp's own wording.
  EXPECT_NE(errors.str().find("Line 1"), std::string::npos) << errors.str();

  std::ostringstream deepErrors;
  // The brackets balance, so the text is well formed, but it is nested deeper than JsonCpp's
  // default limit. JsonCpp throws at that point, and the helper has to turn the exception into
  // false and a message.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(GetJsonRootOfString(deep, root, deepErrors));
  EXPECT_FALSE(deepErrors.str().empty());
}

TEST_F(JsonTest, ReadingFiles) {
  Json::Value root;
  std::ostringstream errors;
  // A file that cannot be opened is reported in the log alone. A caller that looks only at the
  // stream sees false and no reason.
  EXPECT_FALSE(GetJsonRootOfFile(temp / "missing.json", root, errors));
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(TakeMessages(), LogLines{"JsonFileToString: Failed to open " + temp / "missing.json"});

  std::string bad = Write("bad.json", "{ nope");
  // Without a stream argument the parse errors go to the log, as one record that names the file.
  EXPECT_FALSE(GetJsonRootOfFile(bad, root));
  LogLines messages = TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // parser's further wording open.
  EXPECT_EQ(messages[0].rfind("GetJsonRootOfFile: Failed to parse JSON file '" + bad + "'\n* Line 1", 0), 0u)
      << messages[0];

  std::string good = Write("good.json", "{\"k\": [1, 2]}");
  // The content of a loaded file is logged at verbose level, which the fixture has switched off.
  logger->SetLevel(LOG_LEVEL_VERBOSE);
  EXPECT_TRUE(GetJsonRootOfFile(good, root));
  messages = TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("GetJsonRootOfFile: JSON content from " + good + ":\n{", 0), 0u) << messages[0];
}

// Only regular files of a sane size are read: a device or a FIFO, named
// directly, through a link or through "Includes", is refused at once with a
// message naming it, instead of being read until memory runs out or waiting
// for ever.
TEST_F(JsonTest, ReadingRefusesWhatIsNotABoundedRegularFile) {
  // Opening a FIFO for reading normally blocks until a writer appears, and this one never gets a
  // writer, so a plain open would hang the test.
  ASSERT_EQ(mkfifo((temp / "fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (temp / "zero.json").c_str()), 0);
  ASSERT_TRUE(EnsureDirectory(temp / "dir.json"));
  std::string huge = Write("huge.json", "{}");
  // One byte over the limit is the smallest size that must be refused. Extending the file writes
  // no data, so 64 MiB cost almost no disk space.
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(kMaxJsonFileSize) + 1), 0);  // sparse
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "Failed to read /dev/zero: not a regular file"},
      {temp / "zero.json", "Failed to read " + temp / "zero.json" + ": not a regular file"},
      {temp / "fifo.json", "Failed to read " + temp / "fifo.json" + ": not a regular file"},
      {temp / "dir.json", "Failed to read " + temp / "dir.json" + ": not a regular file"},
      {huge, "Failed to read " + huge + ": larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json::Value root;
    std::ostringstream errors;
    // The stream is passed but not compared: the exact reason is expected in the log.
    EXPECT_FALSE(GetJsonRootOfFile(c.path, root, errors));
    EXPECT_EQ(TakeMessages(), LogLines{"JsonFileToString: " + c.message});
  }

  std::string including = Write("including.json", R"({"Includes": ["zero.json"], "a": 1})");
  Json::Value root;
  std::ostringstream errors;
  // The relative name is looked up beside the including document. The stream then says which
  // include failed, and the log says why.
  EXPECT_FALSE(GetJsonRootOfFile(including, root, errors));
  EXPECT_NE(errors.str().find("Failed to load '" + temp / "zero.json" + "'"), std::string::npos) << errors.str();
  LogLines messages = TakeMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "JsonFileToString: Failed to read " + temp / "zero.json" + ": not a regular file");
}

// A document named from outside is read only when it, and every document
// it includes at any depth, lies inside the directory once links are
// resolved: a link to a file or a folder outside, absolute or relative, and
// an include that climbs out are refused, naming the file; links that stay
// inside are fine, and so is a directory that is itself reached through a
// link (as the build links the data folder beside the program).
TEST_F(JsonTest, ReadingInsideADirectoryFollowsNoWayOut) {
  ASSERT_TRUE(EnsureDirectory(temp / "outside") && EnsureDirectory(temp / "real") &&
              EnsureDirectory(temp / "real/sub"));
  // The "secret" key marks outside content: if it shows up in a result, something from beyond the
  // directory was read.
  Write("outside/secret.json", R"({"secret": 1})");
  Write("real/good.json", R"({"a": 1})");
  Write("real/sub/ok.json", R"({"b": 2})");
  ASSERT_EQ(symlink((temp / "outside/secret.json").c_str(), (temp / "real/linkfile.json").c_str()), 0);
  // A relative link target counts from the folder that holds the link, so this leads from "real"
  // to its sibling "outside".
  ASSERT_EQ(symlink("../outside/secret.json", (temp / "real/rellink.json").c_str()), 0);
  ASSERT_EQ(symlink((temp / "outside").c_str(), (temp / "real/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("good.json", (temp / "real/inlink.json").c_str()), 0);
  ASSERT_EQ(symlink("real", (temp / "link").c_str()), 0);
  Write("real/incl_dotdot.json", R"({"Includes": ["../outside/secret.json"], "a": 1})");
  Write("real/incl_link.json", R"({"Includes": ["rellink.json"], "a": 1})");
  Write("real/incl_linkdir.json", R"({"Includes": ["linkdir/secret.json"], "a": 1})");
  // Places the outward link two includes deep, which a check of the first document and its direct
  // includes would miss.
  Write("real/nested.json", R"({"Includes": ["incl_link.json"], "n": 1})");
  Write("real/incl_ok.json", R"({"Includes": ["sub/ok.json", "inlink.json"], "c": 3})");

  struct Case {
    std::string file;
    const char* inside;  // the offending file, or null when it reads
    const char* content;
  };
  const std::vector<Case> cases = {
      {"good.json", nullptr, R"({"a": 1})"},
      {"inlink.json", nullptr, R"({"a": 1})"},
      {"incl_ok.json", nullptr, R"({"a": 1, "b": 2, "c": 3})"},
      {"linkfile.json", "linkfile.json", nullptr},
      {"rellink.json", "rellink.json", nullptr},
      {"linkdir/secret.json", "linkdir/secret.json", nullptr},
      {"incl_dotdot.json", "../outside/secret.json", nullptr},
      {"incl_link.json", "rellink.json", nullptr},
      {"incl_linkdir.json", "linkdir/secret.json", nullptr},
      {"nested.json", "rellink.json", nullptr},
  };
  // The second round enters through a link to the same folder. If only the files were resolved and
  // not the directory, each file under "link/" would appear to lie outside it.
  for (const char* directory : {"real/", "link/"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(directory) + c.file);
      Json::Value root;
      // The slash binds tighter than the plus, so this is the directory path, which already ends
      // in a slash, followed by the file name.
      const bool read = GetJsonRootOfFileInside(temp / directory + c.file, temp / directory, root);
      const std::string log = testing::PrintToString(TakeMessages());
      // Holds for refused documents too: a failed load must not leave outside content in root.
      EXPECT_FALSE(root.isMember("secret")) << root;
      if (c.inside == nullptr) {
        EXPECT_TRUE(read) << log;
        EXPECT_EQ(root, Parse(c.content)) << root;
        continue;
      }
      EXPECT_FALSE(read);
      // The message shows the path as it was requested, not as resolved. For incl_dotdot.json
      // under "real/" it ends in "real/../outside/secret.json".
      EXPECT_NE(log.find(temp / directory + c.inside + "' "), std::string::npos) << log;
      EXPECT_NE(log.find("leads outside " + temp / directory), std::string::npos) << log;
    }
  }
  // Read without a directory to stay in, the same files are what they were.
  Json::Value root;
  // The chain is nested.json, incl_link.json, rellink.json and finally the outside file, so the
  // keys of all of them arrive when no directory is set.
  EXPECT_TRUE(GetJsonRootOfFile(temp / "real/nested.json", root));
  EXPECT_EQ(root, Parse(R"({"a": 1, "n": 1, "secret": 1})")) << root;
}

TEST_F(JsonTest, FindDataFileOrder) {
  ASSERT_TRUE(EnsureDirectory(temp / "doc") && EnsureDirectory(temp / "doc/sub") && EnsureDirectory(temp / "data/sub"));
  Write("doc/sub/a.json", "{}");
  Write("data/sub/a.json", "{}");
  Write("data/a.json", "{}");
  Write("data/b.json", "{}");
  // The document's own folder comes first, then the data directory with the full relative name,
  // then the data directory with the base name alone. data/a.json is there to show that the second
  // look beats the third, and "other/b.json" is found by the third as data/b.json. An empty string
  // means that nothing matched.
  EXPECT_EQ(FindJsonDataFile(temp / "doc/", "sub/a.json"), temp / "doc/sub/a.json");
  EXPECT_EQ(FindJsonDataFile(temp / "elsewhere/", "sub/a.json"), temp / "data/sub/a.json");
  EXPECT_EQ(FindJsonDataFile(temp / "doc/", "other/b.json"), temp / "data/b.json");
  EXPECT_EQ(FindJsonDataFile(temp / "doc/", "none.json"), "");
}

TEST_F(JsonTest, IncludesMergeIntoTheIncludingObject) {
  ASSERT_TRUE(EnsureDirectory(temp / "sub"));
  // Each key meets a different rule: "a" and "s" are already set in main.json and stay, "arr" is
  // appended to, "obj" gains only "y", and "c" and "k" are new.
  Write("b.json", R"({"a": 2, "c": 3, "s": [2], "arr": [2, 3], "obj": {"x": 2, "y": 2}, "k": "from b"})");
  Write("second.json", R"({"k": "from second", "z": true})");
  // Nested includes resolve relative to their own document.
  Write("sub/inner.json", R"({"Includes": ["deeper.json"], "i": 1})");
  Write("sub/deeper.json", R"({"d": [1]})");
  // Found in the data directory by its base name alone.
  Write("data/shared.json", R"({"fromData": 1})");
  // Includes also work in an object inside an array. "k" is in the first two documents, and the
  // one listed first supplies it, because a value once set is kept.
  std::string main = Write("main.json", R"({
    "a": 1, "s": 1, "arr": [1], "obj": {"x": 1},
    "Includes": ["b.json", "second.json", "somewhere/shared.json"],
    "list": [{"Includes": ["sub/inner.json"], "own": 0}]
  })");

  Json::Value root;
  std::ostringstream errors;
  ASSERT_TRUE(GetJsonRootOfFile(main, root, errors)) << errors.str();
  // The "Includes" keys are gone from the result, at the top level as well as in the list element.
  EXPECT_EQ(root, Parse(R"({
    "a": 1, "c": 3, "s": 1, "arr": [1, 2, 3], "obj": {"x": 1, "y": 2},
    "k": "from b", "z": true, "fromData": 1,
    "list": [{"own": 0, "i": 1, "d": [1]}]
  })")) << root;
}

TEST_F(JsonTest, IncludeErrorsAreReportedAndTheRestIsMerged) {
  Write("arr.json", R"({"obj": [1]})");
  Write("ok.json", R"({"fine": 1})");
  // Three of the four entries fail in different ways, and ok.json comes last to show that the loop
  // goes on. "single" holds a bare string where an array is required.
  std::string main = Write("main.json", R"({
    "obj": {"x": 1},
    "Includes": ["arr.json", 5, "nope.json", "ok.json"],
    "single": {"Includes": "ok.json"}
  })");
  Json::Value root;
  std::ostringstream errors;
  EXPECT_FALSE(GetJsonRootOfFile(main, root, errors));
  // Errors come in list order, followed by the nested object. The context grows with the path into
  // the document, as in ".obj" and ".single".
  EXPECT_EQ(errors.str(),
            main + ".obj: mismatched content (including '[\n\t1\n]', existing '{\n\t\"x\" : 1\n}')\n"
            "Expected string for \"Includes\" key in " + main + ", got 5\n"
            "Could not locate 'nope.json' for \"Includes\" key in " + main + "\n"
            "Expected string array for \"Includes\" key in " + main + ".single\n");
  // The mismatched "obj" keeps its old content, and "single" loses its rejected "Includes" key and
  // ends up empty.
  EXPECT_EQ(root, Parse(R"({"obj": {"x": 1}, "fine": 1, "single": {}})")) << root;
}

// A document that includes itself, directly or through another, fails
// instead of recursing without end.
TEST_F(JsonTest, IncludeCycleFails) {
  std::string self = Write("self.json", R"({"Includes": ["self.json"], "a": 1})");
  Json::Value root;
  std::ostringstream errors;
  EXPECT_FALSE(GetJsonRootOfFile(self, root, errors));
  // A document that includes itself is caught in its own load, so the cycle text lands directly in
  // the caller's stream.
  EXPECT_EQ(errors.str(), "Include cycle: '" + self + "' is already being loaded for \"Includes\" key in " + self + "\n");

  std::string first = Write("first.json", R"({"Includes": ["second.json"]})");
  std::string second = Write("second.json", R"({"inner": {"Includes": ["first.json"]}})");
  std::ostringstream cycleErrors;
  EXPECT_FALSE(GetJsonRootOfFile(first, root, cycleErrors));
  // Here the cycle is found while second.json is being loaded. The caller's stream learns only
  // that this load failed; the cycle itself is in the log.
  EXPECT_EQ(cycleErrors.str(), "Failed to load '" + second + "'\n");
  LogLines messages = TakeMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Include cycle: '" + first + "'"), std::string::npos) << messages[0];

  // The same document twice (not a cycle) is fine.
  Write("leaf.json", R"({"leaf": [1]})");
  Write("left.json", R"({"Includes": ["leaf.json"]})");
  std::string diamond = Write("diamond.json", R"({"Includes": ["left.json", "leaf.json"]})");
  // Only documents still being loaded count as a cycle. leaf.json is finished before it is asked
  // for again, so it is merged twice and its array becomes [1, 1].
  EXPECT_TRUE(GetJsonRootOfFile(diamond, root));
  EXPECT_EQ(root, Parse(R"({"leaf": [1, 1]})"));
}

// An included document that is not an object would replace the including
// object; it is refused and the object stays as it was.
TEST_F(JsonTest, IncludedScalarRootFails) {
  Write("scalar.json", "5");
  Write("null.json", "null");
  // Both bad entries are listed so that each has to produce its own error, with the second one
  // still examined after the first failed.
  std::string main = Write("main.json", R"({"Includes": ["scalar.json", "null.json"], "keep": {"a": 1}, "z": 2})");
  Json::Value root;
  std::ostringstream errors;
  EXPECT_FALSE(GetJsonRootOfFile(main, root, errors));
  EXPECT_EQ(errors.str(),
            "Included document '" + temp / "scalar.json" + "' is not an object for \"Includes\" key in " + main + "\n"
            "Included document '" + temp / "null.json" + "' is not an object for \"Includes\" key in " + main + "\n");
  EXPECT_EQ(root, Parse(R"({"keep": {"a": 1}, "z": 2})")) << root;
}

TEST_F(JsonTest, MergeRules) {
  struct Case { const char* existing; const char* included; const char* merged; bool ok; };
  // Null takes the included value, arrays append, and an existing scalar stays. A scalar does
  // replace an array or object here, which is why the include code has to turn down scalar
  // documents beforehand. An array against an object is the one failing pair, and it does not stop
  // the merge: in the last row "a" is refused while "c" is still added.
  for (const Case& c : std::vector<Case>{
           {"null", "[1]", "[1]", true},
           {"[1]", "[2, 3]", "[1, 2, 3]", true},
           {"[1]", "7", "7", true},
           {"{\"a\": 1}", "\"s\"", "\"s\"", true},
           {"1", "{\"a\": 1}", "1", true},
           {"{\"a\": {\"b\": [1]}}", "{\"a\": {\"b\": [2], \"c\": null}}", "{\"a\": {\"b\": [1, 2], \"c\": null}}", true},
           {"{\"a\": 1}", "[1]", "{\"a\": 1}", false},
           {"{\"a\": [1], \"b\": 1}", "{\"a\": {}, \"b\": 2, \"c\": 3}", "{\"a\": [1], \"b\": 1, \"c\": 3}", false},
       }) {
    Json::Value existing = Parse(c.existing);
    std::ostringstream errors;
    EXPECT_EQ(MergeJsonValue("ctx", Parse(c.included), existing, errors), c.ok) << c.existing << " + " << c.included;
    EXPECT_EQ(existing, Parse(c.merged)) << c.existing << " + " << c.included;
    // Error text and a false result must go together: neither may appear without the other.
    EXPECT_EQ(errors.str().empty(), c.ok) << errors.str();
  }
}
