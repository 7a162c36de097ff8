// The text the console command "dump-action-sets" logs.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

#include "joyrelayapplication.h"
#include "logcapture.h"

namespace {

// The input puts Headpose before Empty, so the expected order shows sorting by path and not
// document order. Empty has neither description nor actions, so its header stands alone.
TEST(ActionSetDump, ListsEachCategoryWithItsSets) {
  LogCapture log;
  Json::Value document;
  // jsoncpp's >> throws on malformed JSON, so a typo in this literal ends the test here, before
  // the processor sees it.
  std::istringstream(R"json({"ManifestType": "ActionSets", "Version": 1, "CategoryActions": [
      {"CategoryPath": "Headpose", "Label": "Head", "Description": "Head moves",
       "Actions": [{"Name": "Move", "Label": "Move it", "Description": "d",
                    "Actions": ["MoveHeadposeX", "MoveHeadposeY"]}]},
      {"CategoryPath": "Empty", "Label": "Nothing", "Description": "", "Actions": []}]})json") >>
      document;
  PeripheralActionSetsManifestProcessor sets;
  // Stops here on a rejected manifest, with the captured log as the reason.
  ASSERT_TRUE(sets.ProcessManifest(document)) << log.Dump();
  // Categories in path order; no description line without a description.
  EXPECT_EQ(JoyrelayApplication::DumpActionSets(sets),
            "\nCategory: Nothing [PeripheralActions-Empty]\n"
            "\nCategory: Head [PeripheralActions-Headpose]\n\t\"Head moves\"\n"
            "\tMove it [Move] = [ Action-MoveHeadposeX Action-MoveHeadposeY ]\n\t\t\"d\"\n");
}

}  // namespace
