/*
 * Checks how ManifestProcessor turns manifest text into device entries and application data, and
 * how it writes configuration manifests back out. One fixture feeds JSON literals to a processor,
 * and the tests compare entry names in held order, entry fields and the wording of log messages.
 * The processor accumulates entries from one read to the next, so loops that reuse a device name
 * clear it first, and the captured log is cleared where older records would blur a check. The two
 * settings round trips load the written text into a second processor, so that entries still held
 * by the first cannot hide a loss.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jsonutils.h"
#include "logcapture.h"
#include "manifestprocessor.h"
#include "tempdir.h"
#include "variantutils.h"

namespace {

using Data = ManifestProcessor::ManifestData;

// Keeps the held order and any repeats, so one vector comparison checks which entries exist, how
// many there are and how they are sorted.
std::vector<std::string> Names(const std::vector<Data>& datas) {
  std::vector<std::string> names;
  for (const Data& data : datas) names.push_back(data.deviceName);
  return names;
}

// gtest builds a new fixture object for each TEST_F, so entries and application data never carry
// over from one test to the next. Within a test they do.
class ManifestTest : public LogCaptureTest {
 protected:
  void SetUp() override {
    LogCaptureTest::SetUp();
    // Set after the base setup so that tests start at info whatever level the base leaves. Two
    // tests raise it to fatal to show that user-facing messages still get through.
    logger->SetLevel(LOG_LEVEL_INFO);
  }
  // Reads the text; nothing may escape the processor.
  bool Read(const std::string& text) {
    // Starts as false so that a throwing read is returned as a failed one. EXPECT_NO_THROW records
    // the failure but lets the function carry on to the return.
    bool result = false;
    EXPECT_NO_THROW(result = processor.ProcessManifestString(text)) << text;
    return result;
  }
  // Compares the whole message and looks at error level alone, so a warning with the same words
  // does not count. Further errors in the log do not disturb the match.
  bool HasError(const std::string& text) {
    for (const std::string& message : Messages(LOG_LEVEL_ERROR))
      if (message == text) return true;
    return false;
  }
  ManifestProcessor processor;
};

// The smallest device manifest that loads. Its capital E sorts before the lower-case names in the
// table, which is why it leads the expected lists after a multi-manifest.
const char* const kEarlier =
    R"({"ManifestType": "SparseDevice", "DeviceName": "Earlier", "DeviceType": "Generic"})";

// Every document is read by a processor that already holds an entry from an
// earlier load: a failed read removes that entry too, a successful one keeps
// it (a multi-manifest sorts it in with the rest).
TEST_F(ManifestTest, DocumentsTable) {
  // One document with the outcome expected of it. A null error means that no exact wording is
  // checked, not that the log must be empty.
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    // Names expected after the read, in held order, including the entry loaded beforehand. An
    // empty list means the read wiped that one as well.
    std::vector<std::string> held;
    const char* error;  // logged at error level, when not null
  };
  // Two failing rows keep the earlier entry: text that does not parse, and a Manifests value that
  // is no array. In both, the read gives up before clearing. The duplicate rows a, b, a and c, a,
  // b, c keep equal names apart, so comparing neighbours in document order would miss them. For a
  // repeated name the later element decides: device then configuration passes, configuration then
  // device fails. A null element stops the walk without failing, so the b behind it is never held.
  const std::vector<Case> cases = {
      {"single device",
       R"({"ManifestType": "SparseDevice", "DeviceName": "Pad", "DeviceType": "Generic"})",
       true,
       {"Earlier", "Pad"},
       nullptr},
      {"configuration",
       R"({"ManifestType": "Configuration", "DeviceName": "Pad"})",
       true,
       {"Earlier", "Pad"},
       nullptr},
      {"multi sorted by name",
       R"({"Manifests": [
         {"DeviceName": "b", "DeviceType": "T"}, {"DeviceName": "a", "DeviceType": "T"},
         {"DeviceName": "c", "DeviceType": "T"}]})",
       true,
       {"Earlier", "a", "b", "c"},
       nullptr},
      {"multi ignores an invalid root type",
       R"({"ManifestType": "Nonsense", "Manifests": [
         {"DeviceName": "a", "DeviceType": "T"}]})",
       true,
       {"Earlier", "a"},
       nullptr},
      {"empty multi", R"({"Manifests": []})", true, {"Earlier"}, nullptr},
      {"null element ends the walk",
       R"({"Manifests": [
         {"DeviceName": "a", "DeviceType": "T"}, null, {"DeviceName": "b", "DeviceType": "T"}]})",
       true,
       {"Earlier", "a"},
       nullptr},
      {"duplicate names",
       R"({"Manifests": [
         {"DeviceName": "a", "DeviceType": "T"}, {"DeviceName": "b", "DeviceType": "T"},
         {"DeviceName": "a", "DeviceType": "T"}]})",
       false,
       {},
       "Found duplicate entry for device a in multi-manifest, which is forbidden"},
      {"duplicate behind unsorted entries",
       R"({"Manifests": [
         {"DeviceName": "c", "DeviceType": "T"}, {"DeviceName": "a", "DeviceType": "T"},
         {"DeviceName": "b", "DeviceType": "T"}, {"DeviceName": "c", "DeviceType": "T"}]})",
       false,
       {},
       "Found duplicate entry for device c in multi-manifest, which is forbidden"},
      {"duplicate of an earlier load",
       R"({"Manifests": [{"DeviceName": "Earlier", "DeviceType": "T"}]})",
       false,
       {},
       "Found duplicate entry for device Earlier in multi-manifest, which is forbidden"},
      {"second duplicate is a configuration",
       R"({"Manifests": [
         {"DeviceName": "a", "DeviceType": "T"},
         {"DeviceName": "a", "DeviceType": "T", "ManifestType": "Configuration"}]})",
       true,
       {"Earlier", "a", "a"},
       nullptr},
      {"only the later entry is exempt",
       R"({"Manifests": [
         {"DeviceName": "a", "DeviceType": "T", "ManifestType": "Configuration"},
         {"DeviceName": "a", "DeviceType": "T"}]})",
       false,
       {},
       "Found duplicate entry for device a in multi-manifest, which is forbidden"},
      {"exemption needs the exact text",
       R"({"Manifests": [
         {"DeviceName": "a", "DeviceType": "T"},
         {"DeviceName": "a", "DeviceType": "T", "ManifestType": "configuration"}]})",
       false,
       {},
       "Found duplicate entry for device a in multi-manifest, which is forbidden"},
      {"one bad element clears all",
       R"({"Manifests": [
         {"DeviceName": "a", "DeviceType": "T"}, {"DeviceName": "b"}]})",
       false,
       {},
       "Manifest does not contain a DeviceType field which is required"},
      {"Manifests not an array keeps entries",
       R"({"Manifests": {"DeviceName": "a"}})",
       false,
       {"Earlier"},
       "Found Manifests entry for multiple manifests, but not expected array type"},
      {"no type",
       R"({"DeviceName": "a", "DeviceType": "T"})",
       false,
       {},
       "Manifest does not contain a ManifestType field which is required"},
      {"unknown type",
       R"({"ManifestType": "Device", "DeviceName": "a", "DeviceType": "T"})",
       false,
       {},
       "Invalid Manifest type"},
      {"no name",
       R"({"ManifestType": "SparseDevice", "DeviceType": "T"})",
       false,
       {},
       "Manifest does not contain a DeviceName field which is required"},
      {"configuration without name",
       R"({"ManifestType": "Configuration"})",
       false,
       {},
       "Manifest does not contain a DeviceName field which is required"},
      {"producer channels not an array",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "ProducerChannels": "pose"})",
       false,
       {},
       "Producer Channels should be an array"},
      {"observer channels not an array",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "ObserverChannels": 3})",
       false,
       {},
       "Observer Channels should be an array"},
      {"custom channels not an array are ignored",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "CustomChannels": {"ChannelName": "x"}})",
       true,
       {"Earlier", "a"},
       nullptr},
      {"custom channel without name",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "CustomChannels": [{"ChannelType": "Transform"}]})",
       false,
       {},
       "Custom Channel does not have a ChannelName field which is required"},
      {"custom channel without type",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "CustomChannels": [{"ChannelName": "x"}]})",
       false,
       {},
       "Custom Channel does not have a ChannelType field which is required"},
      {"not JSON", R"({"ManifestType": )", false, {"Earlier"}, nullptr},
      // Values of the wrong kind fail the read with the entry and member named.
      {"label of the wrong kind",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "DeviceLabel": ["x"]})",
       false,
       {},
       "Manifest entry 'a': member \"DeviceLabel\" should be text, not an array"},
      {"name of the wrong kind",
       R"({"ManifestType": "SparseDevice", "DeviceName": {"x": 1}, "DeviceType": "T"})",
       false,
       {},
       "Manifest entry: member \"DeviceName\" should be text, not an object"},
      {"type of the wrong kind in a multi",
       R"({"Manifests": [
         {"DeviceName": "a", "DeviceType": "T"}, {"DeviceName": "b", "DeviceType": {}}]})",
       false,
       {},
       "Manifest entry 'b': member \"DeviceType\" should be text, not an object"},
      {"channel name of the wrong kind",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "ObserverChannels": ["pose", {"name": "x"}]})",
       false,
       {},
       "Manifest entry 'a': member \"ObserverChannels[1]\" should be text, not an object"},
      {"custom channel flag of the wrong kind",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "CustomChannels": [{"ChannelName": "x", "ChannelType": "Transform",
         "Resizable": "yes"}]})",
       false,
       {},
       "Manifest entry 'a', custom channel 'x': member \"Resizable\" should be a boolean, not a string"},
      {"custom channel that is no object",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "CustomChannels": ["x"]})",
       false,
       {},
       "Manifest entry 'a', custom channel should be an object, not a string"},
      {"element that is no object",
       R"({"Manifests": [{"DeviceName": "a", "DeviceType": "T"}, 7]})",
       false,
       {},
       "Manifests[1] should be an object, not a number"},
      {"root that is no object", R"(["a"])", false, {}, "Manifest should be a JSON object, not an array"},
      {"application name of the wrong kind",
       R"({"ApplicationName": [1], "Manifests": []})",
       false,
       {},
       "Manifest: member \"ApplicationName\" should be text, not an array"},
      {"manifest type of the wrong kind",
       R"({"ManifestType": ["SparseDevice"], "DeviceName": "a",
         "DeviceType": "T"})",
       false,
       {},
       "Manifest: member \"ManifestType\" should be text, not an array"},
      {"settings of the wrong kind",
       R"({"ManifestType": "Configuration", "DeviceName": "a",
         "ConfigurationSettings": "fast"})",
       false,
       {},
       "Manifest entry 'a': member \"ConfigurationSettings\" should be an object, not a string"},
      {"properties of the wrong kind",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "ConfigurationProperties": {"rate": {"Type": ["float"]}}})",
       false,
       {},
       "ConfigurationProperties for 'a' 'rate'.Type should be text, not a list or an object"},
      {"definitions of the wrong kind",
       R"({"ManifestType": "SparseDevice", "DeviceName": "a",
         "DeviceType": "T", "EnumerationTypes": {"Mode": {"Values": "Slow"}}, "SimpleTypes": 4})",
       false,
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clear has to come before the seed: loading the same device name a second time is refused
    // as a duplicate, so a row that kept its entries would break the next one.
    processor.ClearDatas();
    // A fatal assertion, because the expected lists mean nothing unless the seed entry is in
    // place.
    ASSERT_TRUE(Read(kEarlier));
    // Drops what seeding logged, so that the checks below see messages from this row's document
    // alone.
    ClearLog();
    EXPECT_EQ(Read(c.json), c.ok);
    EXPECT_EQ(Names(processor.GetDataVector()), c.held);
    if (c.error != nullptr) {
      EXPECT_TRUE(HasError(c.error)) << "log:\n" << ::testing::PrintToString(Messages());
    }
    // Covers the failing rows that give no wording, such as the broken JSON: a read that returns
    // false must still leave at least one error behind.
    if (!c.ok) {
      EXPECT_FALSE(Messages(LOG_LEVEL_ERROR).empty());
    }
  }
}

// The words are matched without regard to case: "STANDARD" gives 10, "realTime" 30 and "Unlimited"
// 1001. A number in quotes is treated as an unknown word, so "60" as text fails while a bare 120
// is accepted. Booleans, arrays and null are refused with a different message.
TEST_F(ManifestTest, UpdateHertzWordsAndNumbers) {
  struct Case {
    // Raw JSON spliced into the document after the key, so a text value has to bring its own
    // quotes.
    const char* value;
    bool ok;
    // Compared for accepted values; the failing rows put 0 here as a filler.
    float hertz;
    const char* error;
  };
  for (const Case& c : {Case{"\"Unlimited\"", true, 1001, nullptr}, Case{"\"STANDARD\"", true, 10, nullptr},
                        Case{"\"realTime\"", true, 30, nullptr}, Case{"0", true, 0, nullptr},
                        Case{"42.5", true, 42.5f, nullptr}, Case{"120", true, 120, nullptr},
                        Case{"\"fast\"", false, 0, "UpdateHertz should be standard, realtime, or unlimited"},
                        Case{"\"60\"", false, 0, "UpdateHertz should be standard, realtime, or unlimited"},
                        Case{"[30]", false, 0, "UpdateHertz should be a numeric or a string"},
                        Case{"true", false, 0, "UpdateHertz should be a numeric or a string"},
                        Case{"null", false, 0, "UpdateHertz should be a numeric or a string"}}) {
    SCOPED_TRACE(c.value);
    // Each row loads a device named a, so an entry left by the previous row would make this read
    // fail as a duplicate.
    processor.ClearDatas();
    ClearLog();
    // The words are errors meant for the user, logged whatever the level.
    logger->SetLevel(LOG_LEVEL_FATAL);
    EXPECT_EQ(Read(std::string(R"({"ManifestType": "SparseDevice", "DeviceName": "a", "DeviceType": "T",
                                    "UpdateHertz": )") +
                   c.value + "}"),
              c.ok);
    // Restored before the checks, so that the next row's clearing and the rest of the test run at
    // the fixture's usual level.
    logger->SetLevel(LOG_LEVEL_INFO);
    if (c.ok) {
      // Guards the index on the next line. The exact float comparison there is sound because 42.5
      // and the whole numbers in the table have exact float forms.
      ASSERT_EQ(processor.GetDataVector().size(), 1u);
      EXPECT_EQ(processor.GetDataVector()[0].updateHertz, c.hertz);
    } else {
      EXPECT_TRUE(processor.GetDataVector().empty());
      // Exactly one record is expected, so a refused value must not add a second, more general
      // error that would also pass the fatal level.
      ASSERT_EQ(Records().size(), 1u);
      EXPECT_EQ(Records()[0].message, c.error);
      EXPECT_TRUE(Records()[0].userFacing);
    }
  }
}

// Three entries in one document: Min leaves out the optional members to show their defaults, Full
// sets them, and Text gives a flag as a string. They are looked up by name because a
// multi-manifest is sorted, which would put Full before Min.
TEST_F(ManifestTest, DeviceEntryFields) {
  ASSERT_TRUE(Read(R"({
    "ApplicationName": "pads", "ApplicationLabel": "Pads",
    "Manifests": [
      {"DeviceName": "Min", "DeviceType": "Generic"},
      {"DeviceName": "Full", "DeviceLabel": "Full pad", "DeviceType": 12, "UpdateHertz": "realtime",
       "ProducerChannels": ["pose", 3, true, null], "ObserverChannels": ["input"],
       "AutomapProducerChannels": false,
       "CustomChannels": [
         {"ChannelName": "track", "ChannelType": "Transform"},
         {"ChannelName": "buf", "ChannelLabel": "Buffer", "ChannelType": "Shared Buffer Data",
          "DefaultProducer": "Full", "Resizable": true, "UserVisible": 0}]},
      {"DeviceName": "Text", "DeviceType": "T", "AutomapProducerChannels": "false"}
    ]})"));
  EXPECT_EQ(processor.GetApplicationData().applicationName, "pads");
  EXPECT_EQ(processor.GetApplicationData().applicationLabel, "Pads");

  const Data* min = processor.FindData("Min");
  ASSERT_NE(min, nullptr);
  // With no DeviceLabel in the document, the label falls back to the device name.
  EXPECT_EQ(min->deviceLabel, "Min");
  EXPECT_EQ(min->updateHertz, 0);
  EXPECT_TRUE(min->producerChannels.empty());
  EXPECT_TRUE(min->customChannels.empty());
  EXPECT_TRUE(min->automapProducerChannels);

  const Data* full = processor.FindData("Full");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->deviceLabel, "Full pad");
  // A plain number is accepted where text is expected and becomes its decimal form. Arrays and
  // objects are refused, as the table above shows.
  EXPECT_EQ(full->deviceType, "12");
  EXPECT_EQ(full->updateHertz, 30);
  // Scalars are converted one by one: 3 becomes "3", true becomes "true" and null becomes an empty
  // string that keeps its place. This differs from a null inside Manifests, which ends the list.
  EXPECT_EQ(full->producerChannels, (std::vector<std::string>{"pose", "3", "true", ""}));
  EXPECT_EQ(full->observerChannels, (std::vector<std::string>{"input"}));
  EXPECT_FALSE(full->automapProducerChannels);
  ASSERT_EQ(full->customChannels.size(), 2u);
  // A reference into the entry, which owns its descriptors. It stays usable here because nothing
  // is loaded or cleared while it is in use.
  const ChannelDescriptor& track = *full->customChannels[0];
  EXPECT_EQ(track.name, "track");
  EXPECT_EQ(track.label, "track");
  EXPECT_EQ(track.dataType, "Transform");
  // A missing DefaultProducer is stored as this literal word, not as an empty string, so code
  // looking for "no producer" must compare with it.
  EXPECT_EQ(track.defaultProducer, "undefined");
  EXPECT_FALSE(track.resizable);
  EXPECT_TRUE(track.userVisible);
  const ChannelDescriptor& buf = *full->customChannels[1];
  EXPECT_EQ(buf.label, "Buffer");
  EXPECT_EQ(buf.dataType, "Shared Buffer Data");
  EXPECT_EQ(buf.defaultProducer, "Full");
  EXPECT_TRUE(buf.resizable);
  // The number 0 is taken as false for a channel flag, whereas a string such as "yes" fails the
  // whole read.
  EXPECT_FALSE(buf.userVisible);

  // The string "false" does not switch the flag off: the default of true stays and the read
  // succeeds. Full shows that a real JSON false does.
  EXPECT_TRUE(processor.FindData("Text")->automapProducerChannels);

  // A device takes copies of its descriptors over; the entry keeps nothing.
  Data copy = *full;
  // Hands out raw pointers and empties the copy's list. The checks below show that the original
  // entry still has both descriptors, and that the one taken is equal in content but a different
  // object.
  std::vector<ChannelDescriptor*> taken = copy.TakeCustomChannels();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE(copy.customChannels.empty());
  EXPECT_EQ(full->customChannels.size(), 2u);
  EXPECT_EQ(*taken[1], buf);
  EXPECT_NE(taken[1], full->customChannels[1].get());
  // Ownership moved to the caller with the call above, so the descriptors have to be deleted here
  // or they leak.
  for (ChannelDescriptor* descriptor : taken) delete descriptor;
}

TEST_F(ManifestTest, ApplicationDefaultsAndFailedReads) {
  // A manifest without the application keys gives the defaults; a later
  // failing manifest still sets them before it fails, and they outlive it.
  ASSERT_TRUE(Read(kEarlier));
  EXPECT_EQ(processor.GetApplicationData().applicationName, "UnknownApplication");
  EXPECT_EQ(processor.GetApplicationData().applicationLabel, "Unknown Application");
  // Set by hand, so that a read which replaced the application data wholesale instead of updating
  // single keys would be noticed.
  processor.GetApplicationData().noAutoMapping = true;
  // The name is taken over before the unknown type fails the read. The failure clears device
  // entries but not application data.
  EXPECT_FALSE(Read(R"({"ApplicationName": "named", "ManifestType": "Nonsense"})"));
  EXPECT_EQ(processor.GetApplicationData().applicationName, "named");
  EXPECT_EQ(processor.GetApplicationData().applicationLabel, "Unknown Application");
  EXPECT_TRUE(processor.GetApplicationData().noAutoMapping);
  // Loads again without a duplicate error because the failed read above removed the first copy.
  // Having no ApplicationName, it leaves "named" in place and does not go back to the default.
  EXPECT_TRUE(Read(kEarlier));
  EXPECT_EQ(processor.GetApplicationData().applicationName, "named");
}

TEST_F(ManifestTest, UndefinedArrayElementTypeWarnsTheUser) {
  logger->SetLevel(LOG_LEVEL_FATAL);
  // An undefined element type does not fail the read. Fine has a known type and serves as the
  // counterpart that must stay silent.
  ASSERT_TRUE(Read(R"({"ManifestType": "SparseDevice", "DeviceName": "Pad", "DeviceType": "T",
    "ArrayTypes": [{"Name": "Odd", "ElementType": "Nothing", "ElementCount": 2},
                   {"Name": "Fine", "ElementType": "float", "ElementCount": 2}]})"));
  std::vector<std::string> warnings;
  for (const LogRecord& record : Records())
    if (record.userFacing && record.level == LOG_LEVEL_WARNING) warnings.push_back(record.message);
  // The full list is compared, so Odd must be reported exactly once. The message puts the device
  // name in front of the type name.
  EXPECT_EQ(warnings, std::vector<std::string>{"Pad.Odd has undefined element type 'Nothing'"});
}

// Single-device loads append: lookups find entries out of name order too.
TEST_F(ManifestTest, LookupsAfterSingleDeviceLoads) {
  // Each pass is a separate read, and the entries stay in load order c, a, b. A search that relied
  // on sorted names could miss one of them.
  for (const char* name : {"c", "a", "b"}) {
    ASSERT_TRUE(Read(std::string(R"({"ManifestType": "SparseDevice", "DeviceType": "T", "DeviceName": ")") +
                     name + "\"}"));
  }
  EXPECT_EQ(Names(processor.GetDataVector()), (std::vector<std::string>{"c", "a", "b"}));
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(processor.FindData(name), nullptr);
    // GetData creates an entry when the name is missing, so a failed lookup would still return the
    // right name here. The size check after the loop is what shows that nothing was added.
    EXPECT_EQ(processor.GetData(name).deviceName, name);
  }
  EXPECT_EQ(processor.GetDataVector().size(), 3u);
  // The duplicate check also covers single-device documents, although the message speaks of a
  // multi-manifest.
  EXPECT_FALSE(Read(R"({"ManifestType": "SparseDevice", "DeviceType": "T", "DeviceName": "a"})"));
  EXPECT_TRUE(HasError("Found duplicate entry for device a in multi-manifest, which is forbidden"));
}

// FindData reports a missing name as null and leaves the list alone, while GetData inserts a new
// entry at its sorted place. Starting from b and d, asking for c, e and B gives B, b, c, d, e.
TEST_F(ManifestTest, LookupsKeepNameOrder) {
  ASSERT_TRUE(Read(
      R"({"Manifests": [{"DeviceName": "b", "DeviceType": "T"}, {"DeviceName": "d", "DeviceType": "T"}]})"));
  EXPECT_EQ(processor.FindData("c"), nullptr);
  EXPECT_EQ(Names(processor.GetDataVector()), (std::vector<std::string>{"b", "d"}));
  // The call returns a reference to the held entry, so the assignment is stored. Each such
  // reference is used at once, because a later GetData may insert and move entries.
  processor.GetData("c").deviceType = "new";
  processor.GetData("e");
  processor.GetData("B");  // upper case sorts first, byte by byte
  EXPECT_EQ(Names(processor.GetDataVector()), (std::vector<std::string>{"B", "b", "c", "d", "e"}));
  ClearLog();
  EXPECT_EQ(processor.GetData("c").deviceType, "new");
  EXPECT_TRUE(Messages().empty()) << "a held entry is found without a warning";

  // Without a name the first entry in held order is returned. With several held, the choice is
  // reported in the log.
  EXPECT_EQ(processor.GetData().deviceName, "B");
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"More than one manifest data entry found, returning first data entry"});
  processor.ClearDatas();
  ClearLog();
  // On an empty processor this call and the next one together log exactly two messages, in the
  // order checked below. The unnamed GetData then supplies an entry with an empty name instead of
  // failing.
  EXPECT_TRUE(processor.GetDatas().empty());
  EXPECT_EQ(processor.GetData().deviceName, "");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Manifest datas empty",
                                                  "No manifest data found, creating empty data..."}));
}

TEST_F(ManifestTest, ManifestFiles) {
  TempDir temp;
  {
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before the processor opens it.
    std::ofstream(temp / "pad.json") << kEarlier;
    std::ofstream(temp / "broken.json") << "{ \"ManifestType\": ";
  }
  // An empty path counts as success: it is noted in the log and loads nothing.
  EXPECT_TRUE(processor.ProcessManifest(""));
  EXPECT_TRUE(processor.GetDataVector().empty());
  EXPECT_EQ(Messages(), std::vector<std::string>{"Empty path passed to ManifestProcessor::ProcessManifest"});

  EXPECT_TRUE(processor.ProcessManifest(temp / "pad.json"));
  EXPECT_EQ(Names(processor.GetDataVector()), std::vector<std::string>{"Earlier"});

  // Three ways to fail: contents that stop in the middle of the JSON, a file that does not exist,
  // and a path that treats a regular file as a directory.
  for (const std::string& bad :
       {temp / "broken.json", temp / "missing.json", temp / "pad.json/under-a-file"}) {
    SCOPED_TRACE(bad);
    ClearLog();
    EXPECT_FALSE(processor.ProcessManifest(bad));
    bool reported = false;
    // rfind with position 0 matches at the start of the message only. The newline ends the path,
    // and the detail after it is left open because it depends on the kind of failure.
    for (const std::string& message : Messages(LOG_LEVEL_ERROR))
      if (message.rfind("Failed to parse manifest JSON data from " + bad + "\n", 0) == 0) reported = true;
    EXPECT_TRUE(reported) << ::testing::PrintToString(Messages());
  }
  // A file that cannot be read fails before anything is cleared.
  EXPECT_EQ(Names(processor.GetDataVector()), std::vector<std::string>{"Earlier"});
}

// Settings differ from the declared defaults (rate 12.5 against 30, enabled false against true,
// count 7 against 2), so falling back to defaults would show. The setting "loose" has no declared
// property, and "enabled" declares a default but no type.
const char* const kConfigurableDevice = R"({
  "ManifestType": "SparseDevice", "DeviceName": "Pad", "DeviceLabel": "Game pad", "DeviceType": "Peripheral",
  "UpdateHertz": 60, "ProducerChannels": ["pose"],
  "EnumerationTypes": {"Mode": {"Values": ["Slow", "Fast"]}},
  "ConfigurationProperties": {
    "rate": {"Type": "float", "Default": 30},
    "mode": {"Type": "Mode"},
    "offset": {"Type": "vec3"},
    "names": {"Type": "stringList"},
    "enabled": {"Default": true},
    "count": {"Type": "integer", "Default": 2}
  },
  "ConfigurationSettings": {"rate": 12.5, "mode": "Fast", "offset": [1, 2, 3], "names": ["a", "b"],
                            "enabled": false, "count": 7, "loose": "extra"}
})";

// Builds an object from setting name to value, so two states can be compared with a single
// equality that ignores the order of their settings.
Json::Value SettingsAsJson(ConfigurationState& state) {
  Json::Value out(Json::objectValue);
  for (const zq::cfg::ConfigurationSetting* setting : state.GetSettings().GetAll()) {
    Json::Value value;
    // A failed conversion is reported with the setting's name, and the loop goes on to the rest.
    EXPECT_TRUE(ConvertVariantToJson(setting->value(), value)) << setting->name();
    out[setting->name()] = value;
  }
  return out;
}

TEST_F(ManifestTest, WrittenConfigurationReadsBackToTheSameSettings) {
  ASSERT_TRUE(Read(kConfigurableDevice));
  Data& written = processor.GetData("Pad");
  // Changes the loaded 7 to 9, so the written text has to come from the current state and not from
  // the document that was read.
  written.configurationState.SetValue("count", 9);
  const std::string text = ManifestProcessor::WriteConfigurationManifest(written);

  // A separate reader starts empty, so the unnamed GetData below returns the one entry that came
  // from the text.
  ManifestProcessor reader;
  ASSERT_TRUE(reader.ProcessManifestString(text)) << text;
  Data& read = reader.GetData();
  EXPECT_EQ(read.deviceName, "Pad");
  EXPECT_EQ(read.deviceLabel, "Game pad");
  EXPECT_EQ(read.deviceType, "Peripheral");
  // Settings only: no rate, no channels.
  EXPECT_EQ(read.updateHertz, 0);
  EXPECT_TRUE(read.producerChannels.empty());
  EXPECT_EQ(SettingsAsJson(read.configurationState), SettingsAsJson(written.configurationState)) << text;
  // Checks the number directly, because the comparison above would also pass if both sides had
  // lost the change.
  EXPECT_EQ(SettingsAsJson(read.configurationState)["count"].asInt(), 9);

  // Exactly the five keys of a configuration manifest.
  Json::Value parsed;
  std::ostringstream errors;
  ASSERT_TRUE(GetJsonRootOfString(text, parsed, errors));
  // JsonCpp returns member names in sorted order, so the list is alphabetical. Comparing it whole
  // also catches extra keys, such as the property definitions, slipping into the output.
  EXPECT_EQ(parsed.getMemberNames(), (std::vector<std::string>{"ConfigurationSettings", "DeviceLabel",
                                                               "DeviceName", "DeviceType", "ManifestType"}));
  EXPECT_EQ(parsed["ManifestType"].asString(), "Configuration");
}

TEST_F(ManifestTest, WrittenTextWithoutSettings) {
  Data data;
  data.deviceName = "Pad";
  data.deviceLabel = "Pad";
  // Fixes the layout to the character: three-space indent, spaces around the colon, sorted keys
  // and a final newline. A state without settings is written as null, and an unset device type as
  // an empty string.
  EXPECT_EQ(ManifestProcessor::WriteConfigurationManifest(data),
            "{\n"
            "   \"ConfigurationSettings\" : null,\n"
            "   \"DeviceLabel\" : \"Pad\",\n"
            "   \"DeviceName\" : \"Pad\",\n"
            "   \"DeviceType\" : \"\",\n"
            "   \"ManifestType\" : \"Configuration\"\n"
            "}\n");
  // The null settings and the empty device type must be readable again, giving an entry with no
  // settings.
  ASSERT_TRUE(Read(ManifestProcessor::WriteConfigurationManifest(data)));
  ASSERT_EQ(processor.GetDataVector().size(), 1u);
  EXPECT_TRUE(processor.GetDataVector()[0].configurationState.GetSettings().GetAll().empty());
}

TEST_F(ManifestTest, WrittenMultiManifestReadsBack) {
  ASSERT_TRUE(Read(kConfigurableDevice));
  Data other;
  other.deviceName = "Other";
  other.deviceLabel = "Other one";
  // This entry declares no properties, so the value has to survive the round trip on the strength
  // of the setting alone.
  other.configurationState.SetValue("speed", 4.0f);
  // The same name twice: written entries are configurations, exempt from the
  // duplicate check.
  std::vector<Data> entries = {processor.GetData("Pad"), other, processor.GetData("Pad")};
  const std::string text = ManifestProcessor::WriteMultiConfigurationManifest(entries);
  EXPECT_NE(text.find("\"Version\" : 2"), std::string::npos) << text;

  ManifestProcessor reader;
  ASSERT_TRUE(reader.ProcessManifestString(text)) << text;
  // Written as Pad, Other, Pad and read back sorted by name. The fatal check protects the indexes
  // used below.
  ASSERT_EQ(Names(reader.GetDataVector()), (std::vector<std::string>{"Other", "Pad", "Pad"}));
  EXPECT_EQ(reader.GetDataVector()[0].deviceLabel, "Other one");
  EXPECT_EQ(SettingsAsJson(reader.GetDataVector()[0].configurationState)["speed"].asFloat(), 4.0f);
  // Either Pad entry would do here, since both were copied from the same source.
  EXPECT_EQ(SettingsAsJson(reader.GetDataVector()[1].configurationState),
            SettingsAsJson(processor.GetData("Pad").configurationState));
}

}  // namespace
