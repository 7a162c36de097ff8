/*
 * Checks which chain of version steps JsonUpgrader selects and what running it does to a document.
 * Test steps write "from>to" into the document's "applied" array, so the array shows the chosen
 * path in order. TestUpgrader registers steps in the order given, which matters because the
 * earliest one that can still reach the target is preferred. Applied runs one upgrade and turns
 * the outcome into a short string for the tables.
 */
#include <gtest/gtest.h>

#include "jsonupgrader.h"

namespace {

// Records its passage in the document's "applied" array.
class RecordingStep : public JsonVersionUpgrader {
 public:
  RecordingStep(uint32_t from, uint32_t to, bool succeeds) : JsonVersionUpgrader(from, to), succeeds_(succeeds) {}
  // A failing step returns before it touches the document, so it leaves no entry of its own.
  bool UpgradeManifest(Json::Value& document) override {
    if (!succeeds_) return false;
    document["applied"].append(std::to_string(from) + ">" + std::to_string(to));
    return true;
  }

 private:
  bool succeeds_;
};

// A step that asks a question of the wrong kind of value.
class ThrowingStep : public JsonVersionUpgrader {
 public:
  ThrowingStep() : JsonVersionUpgrader(1, 2) {}
  // asInt throws on an array, and "applied" is one in the test that uses this step.
  bool UpgradeManifest(Json::Value& document) override { return document["applied"].asInt() > 0; }
};

struct Step {
  uint32_t from;
  uint32_t to;
  // The default lets a working step be written as {1, 2}; only failing ones spell out the third
  // value.
  bool succeeds = true;
};

class TestUpgrader : public JsonUpgrader {
 public:
  explicit TestUpgrader(const std::vector<Step>& list) {
    for (const Step& step : list) steps.push_back(std::make_shared<RecordingStep>(step.from, step.to, step.succeeds));
  }
  void AddThrowingStep() { steps.push_back(std::make_shared<ThrowingStep>()); }
};

// The steps applied by Upgrade, or "refused" when it returned false.
std::string Applied(TestUpgrader& upgrader, uint32_t from) {
  Json::Value document(Json::objectValue);
  // An empty array from the start makes a chain without steps read as empty text.
  document["applied"] = Json::Value(Json::arrayValue);
  bool ok = upgrader.Upgrade(from, document);
  std::string text;
  for (const Json::Value& step : document["applied"]) text += (text.empty() ? "" : " ") + step.asString();
  // The steps that ran before a refusal are kept in the text, which shows how far the upgrade got.
  return ok ? text : "refused: " + text;
}

}  // namespace

TEST(JsonUpgrader, ChainsFollowTheEarliestRegisteredStep) {
  struct Case {
    std::vector<Step> steps;
    uint32_t latest;
    uint32_t from;
    std::string applied;
  };
  // The latest version is the highest target of the registered steps, or 1 when there are none.
  // Starting there succeeds without a step; starting above it is refused.
  for (const Case& c : std::vector<Case>{
           {{}, 1, 1, ""},
           {{}, 1, 0, "refused: "},
           {{}, 1, 2, "refused: "},
           {{{1, 2}, {2, 3}, {3, 4}}, 4, 2, "2>3 3>4"},
           {{{1, 2}, {2, 3}, {3, 4}}, 4, 4, ""},
           {{{1, 2}, {2, 3}, {3, 4}}, 4, 5, "refused: "},
           {{{1, 2}, {1, 3}, {2, 4}, {3, 4}}, 4, 1, "1>2 2>4"},
           // Earliest qualifying step wins even where a shorter path exists.
           {{{1, 2}, {2, 3}, {3, 4}, {1, 4}}, 4, 1, "1>2 2>3 3>4"},
           // A step that leads nowhere is passed over.
           {{{1, 5}, {1, 2}, {2, 6}, {5, 7}, {6, 7}}, 7, 1, "1>5 5>7"},
           {{{1, 9}, {1, 2}, {2, 7}}, 9, 1, "1>9"},
           {{{1, 2}, {3, 4}}, 4, 1, "refused: "},
           {{{1, 2}, {3, 4}}, 4, 3, "3>4"},
           // A failing step keeps the edits made before it.
           {{{1, 2}, {2, 3, false}, {3, 4}}, 4, 1, "refused: 1>2"},
       }) {
    TestUpgrader upgrader(c.steps);
    EXPECT_EQ(upgrader.GetLatestVersion(), c.latest);
    EXPECT_EQ(Applied(upgrader, c.from), c.applied) << "from " << c.from << ", " << c.steps.size() << " steps";
  }
}

TEST(JsonUpgrader, PathQueries) {
  // Two separate groups, 1 to 3 and 5 to 6, make 6 the latest version. So 1 can reach 3 but is not
  // upgradeable, and 4 to 4 holds although no step mentions 4.
  TestUpgrader upgrader({{1, 2}, {2, 3}, {5, 6}});
  EXPECT_TRUE(upgrader.HasUpgradePath(1, 3));
  EXPECT_TRUE(upgrader.HasUpgradePath(4, 4));
  EXPECT_FALSE(upgrader.HasUpgradePath(3, 1));
  EXPECT_TRUE(upgrader.IsUpgradeable(6));
  EXPECT_TRUE(upgrader.IsUpgradeable(5));
  EXPECT_FALSE(upgrader.IsUpgradeable(1));

  std::vector<std::shared_ptr<JsonVersionUpgrader>> path;
  EXPECT_TRUE(upgrader.GetUpgradePath(1, 3, path));
  // Fatal on a wrong size, because the next lines index into the path.
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0]->GetFromVersion(), 1u);
  EXPECT_EQ(path[1]->GetFromVersion(), 2u);
  EXPECT_FALSE(upgrader.GetUpgradePath(3, 5, path));
}

// Cycles among steps end the search; where a way out exists it is taken.
TEST(JsonUpgrader, CyclesTerminate) {
  // From 1 the search only circles between 2 and 3, and no step leads to 4, so the target 5 stays
  // out of reach.
  TestUpgrader unreachable({{1, 2}, {2, 3}, {3, 2}, {4, 5}});
  EXPECT_FALSE(unreachable.HasUpgradePath(1, 5));
  EXPECT_EQ(Applied(unreachable, 1), "refused: ");

  // From 1 the step to 2 is registered first, but 2 leads only back to 1, so it is passed over for
  // 1>3. From 2 that same backward step is the way out.
  TestUpgrader wayOut({{1, 2}, {2, 1}, {1, 3}});
  EXPECT_EQ(Applied(wayOut, 1), "1>3");
  EXPECT_EQ(Applied(wayOut, 2), "2>1 1>3");

  TestUpgrader selfLoop({{1, 1}, {1, 2}});
  EXPECT_EQ(Applied(selfLoop, 1), "1>2");
}

TEST(JsonUpgrader, StepOnWrongKindOfValueFailsWithoutThrowing) {
  TestUpgrader upgrader({});
  upgrader.AddThrowingStep();
  Json::Value document(Json::objectValue);
  document["applied"] = Json::Value(Json::arrayValue);
  // Starts as true, so the final check proves that Upgrade itself returned false.
  bool ok = true;
  EXPECT_NO_THROW(ok = upgrader.Upgrade(1, document));
  EXPECT_FALSE(ok);
}
