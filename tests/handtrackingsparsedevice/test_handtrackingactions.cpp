// The hand action factory (what it builds, what it refuses and how it says
// so) and the gesture action on a device that is not initialised; the hand
// centre actions need the device's dispatchers and are in the device tests.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "actionfactorytest.h"
#include "fakeperipheraldevice.h"
#include "handtrackingactionfactory.h"
#include "handtrackingactions.h"
#include "handtrackingcommandhandler.h"
#include "handtrackingsparsedevice.h"
#include "mockhandtrackingcommandhandler.h"

namespace {

using Args = std::vector<std::string>;

// Gives the base fixture the name the factory logs under and the verbose level, which the test of
// other factories' types needs to see its lines.
class HandTrackingFactoryTest : public ActionFactoryTest {
 protected:
  HandTrackingFactoryTest()
      : ActionFactoryTest("HandTrackingActionFactory::CreateAction", LOG_LEVEL_VERBOSE) {}

  // The cast lets the tables hold plain numbers, the same ones that appear in the error messages,
  // such as "action 16".
  std::shared_ptr<PeripheralAction> Create(int32_t type, const Args& args) {
    return factory.CreateAction(static_cast<PeripheralActionType>(type), args);
  }

  HandTrackingActionFactory factory;
};

TEST_F(HandTrackingFactoryTest, TypesOfOtherFactoriesGiveNothingWithAVerboseLine) {
  // 6 and 22 sit directly beside the range 7 to 21 that BuildsEveryHandType covers, so an
  // off-by-one at either end of the factory's range shows here.
  ExpectOtherTypesRefused(factory, {-1, 0, 6, 22, 46, 51, 59}, {"x", "left"});
}

TEST_F(HandTrackingFactoryTest, BuildsEveryHandType) {
  // Each row is one call and the fields expected of its result. A gesture row leaves the axis at
  // zero and a hand-centre row leaves the keypose at 0, because the loop compares just the fields
  // its action type has.
  const struct {
    int32_t type;
    Args args;
    const std::type_info& action;
    // The unit vector of the named axis, with the sign the action type adds: type 17 with "y"
    // gives (0, -1, 0), type 18 with "z" gives (0, 0, 1).
    glm::vec3 axis;   // hand-centre actions
    // Equals the type minus 7 up to type 14, which gives 7. Type 15 breaks the pattern and gives
    // 9, so the keypose cannot be computed from the type alone.
    int32_t keypose;  // gestures
    // 0 for left and 1 for right, whatever the case of the argument.
    uint8_t hand;
  } cases[] = {
      {7, {"Left"}, typeid(ActionHandTracking), {}, 0, 0},
      {8, {"RIGHT"}, typeid(ActionHandTracking), {}, 1, 1},
      {9, {"left"}, typeid(ActionHandTracking), {}, 2, 0},
      {10, {"left"}, typeid(ActionHandTracking), {}, 3, 0},
      {11, {"left"}, typeid(ActionHandTracking), {}, 4, 0},
      {12, {"left"}, typeid(ActionHandTracking), {}, 5, 0},
      {13, {"left"}, typeid(ActionHandTracking), {}, 6, 0},
      {14, {"left"}, typeid(ActionHandTracking), {}, 7, 0},
      {15, {"right"}, typeid(ActionHandTracking), {}, 9, 1},
      {16, {"X", "Left"}, typeid(ActionMoveHandCenter), {1, 0, 0}, 0, 0},
      {17, {"y", "right"}, typeid(ActionButtonMoveHandCenter), {0, -1, 0}, 0, 1},
      {18, {"z", "left"}, typeid(ActionButtonMoveHandCenter), {0, 0, 1}, 0, 0},
      {19, {"z", "right"}, typeid(ActionRotateHandCenter), {0, 0, 1}, 0, 1},
      {20, {"x", "left"}, typeid(ActionButtonRotateHandCenter), {-1, 0, 0}, 0, 0},
      {21, {"Y", "left"}, typeid(ActionButtonRotateHandCenter), {0, 1, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    std::shared_ptr<PeripheralAction> action = Create(c.type, c.args);
    // Has to be an ASSERT, since the next statement dereferences the pointer.
    ASSERT_NE(action, nullptr) << c.type;
    // typeid on a reference to a polymorphic object yields the type it was created with; applied
    // to the shared_ptr it would yield the pointer's type.
    PeripheralAction& built = *action;
    EXPECT_EQ(typeid(built), c.action) << c.type;
    // The casts serve to reach the fields of each class. An object that fits none of the branches
    // has no field compared, but the typeid check above has then already failed.
    if (auto* gesture = dynamic_cast<ActionHandTracking*>(action.get())) {
      EXPECT_EQ(gesture->keypose, c.keypose) << c.type;
      EXPECT_EQ(gesture->hand, c.hand) << c.type;
      EXPECT_EQ(action->inputKind, PeripheralAction::kButtonInput);
    } else if (auto* move = dynamic_cast<ActionMoveHandCenter*>(action.get())) {
      EXPECT_EQ(move->axis, c.axis);
      EXPECT_EQ(move->hand, c.hand);
      EXPECT_EQ(action->inputKind, PeripheralAction::kAxisInput);
    } else if (auto* button = dynamic_cast<ActionButtonMoveHandCenter*>(action.get())) {
      EXPECT_EQ(button->axis, c.axis) << c.type;
      EXPECT_EQ(button->hand, c.hand);
    } else if (auto* rotate = dynamic_cast<ActionRotateHandCenter*>(action.get())) {
      EXPECT_EQ(rotate->axis, c.axis);
      EXPECT_EQ(rotate->hand, c.hand);
    } else if (auto* turn = dynamic_cast<ActionButtonRotateHandCenter*>(action.get())) {
      EXPECT_EQ(turn->axis, c.axis) << c.type;
      EXPECT_EQ(turn->hand, c.hand);
    }
  }
  // Arguments in mixed case, such as "RIGHT" or "Y", are accepted without a warning.
  EXPECT_TRUE(Messages(LOG_LEVEL_WARNING).empty());
}

// The messages quote the argument in lower case: "W" is reported as w and "BOTH" as both. An empty
// axis leaves two spaces in a row in the text.
TEST_F(HandTrackingFactoryTest, ArgumentErrorsNameTheArgumentAndType) {
  const struct {
    int32_t type;
    Args args;
    // Handed to ExpectOnlyRecord with the message. It is true for a wrong argument count or axis
    // and false for a wrong hand.
    bool user;
    const char* message;
  } cases[] = {
      {16, {"x"}, true, "Invalid number of arguments for action 16"},
      {16, {"x", "left", "right"}, true, "Invalid number of arguments for action 16"},
      {8, {}, true, "Invalid number of arguments for action 8"},
      {8, {"left", "right"}, true, "Invalid number of arguments for action 8"},
      {16, {"W", "left"}, true, "Invalid argument w for action type 16 - should be x, y, or z"},
      {19, {"", "left"}, true, "Invalid argument  for action type 19 - should be x, y, or z"},
      {21, {"xy", "left"}, true, "Invalid argument xy for action type 21 - should be x, y, or z"},
      {8, {"BOTH"}, false, "Invalid argument both for hand, should be left or right"},
      {17, {"y", "middle"}, false, "Invalid argument middle for hand, should be left or right"},
  };
  for (const auto& c : cases) {
    // ExpectOnlyRecord wants a single record, so what the previous row logged has to go first.
    ClearLog();
    EXPECT_EQ(Create(c.type, c.args), nullptr) << c.message;
    ExpectOnlyRecord(LOG_LEVEL_ERROR, c.user, c.message);
  }
}

// Gestures work on the hand state alone, which needs no Init.
TEST(HandTrackingGestureAction, ShowsTheKeyposeWhileHeldAndNoHandAfterwards) {
  auto device = std::make_shared<HandTrackingSparseDevice>();
  FakePeripheralDevice peripheral;
  peripheral.handTracking = device;
  HandTrackingActionFactory factory;
  auto fist = factory.CreateAction(kActionHandGestureFist, {"right"});
  ASSERT_NE(fist, nullptr);

  HandTrackingSparseDevice::HandTrackingState state;
  // The state is read, changed and written back whole, so the fields not named here keep the
  // values the device gave them.
  ASSERT_TRUE(device->GetHandTrackingState(1, state));
  state.keypose = 4;  // L, shown before the press
  state.hand_confidence = 0.5f;
  ASSERT_TRUE(device->SetHandTrackingState(1, state));

  PeripheralButtonParams press;
  press.pressed = true;
  // The press replaces keypose 4 with 1, the number BuildsEveryHandType expects for type 8.
  fist->ExecuteButton(peripheral, press);
  ASSERT_TRUE(device->GetHandTrackingState(1, state));
  EXPECT_EQ(state.keypose, 1);
  EXPECT_EQ(state.hand_confidence, 0.5f);  // only the keypose changes

  // Default parameters stand for the release. It sets kNoHandKeypose and does not bring back
  // keypose 4 from before the press.
  fist->ExecuteButton(peripheral, PeripheralButtonParams());
  ASSERT_TRUE(device->GetHandTrackingState(1, state));
  EXPECT_EQ(state.keypose, HandTrackingSparseDevice::kNoHandKeypose);
  ASSERT_TRUE(device->GetHandTrackingState(0, state));
  EXPECT_EQ(state.keypose, HandTrackingSparseDevice::kNoHandKeypose);  // the other hand untouched
}

TEST(HandTrackingGestureAction, ActionsOutlivingTheirDeviceDoNothing) {
  HandTrackingActionFactory factory;
  FakePeripheralDevice peripheral;
  std::vector<std::shared_ptr<PeripheralAction>> actions;
  // Both loops count through the enum, so they rely on its values being consecutive within each
  // group. Gestures take the hand alone, hand-centre actions an axis and a hand, hence the two
  // loops.
  for (int32_t type = kActionHandGestureFinger; type <= kActionHandGestureNoHand; ++type) {
    actions.push_back(factory.CreateAction(static_cast<PeripheralActionType>(type), {"left"}));
  }
  for (int32_t type = kActionMoveHandCenter; type <= kActionRotateHandCenterPos; ++type) {
    actions.push_back(factory.CreateAction(static_cast<PeripheralActionType>(type), {"x", "left"}));
  }
  {
    // This local is the one owner of the device. The peripheral's handTracking does not keep it
    // alive, so the end of the block leaves the actions with a device that is gone.
    auto device = std::make_shared<HandTrackingSparseDevice>();
    peripheral.handTracking = device;
  }  // the device stops and is destroyed; the bindings keep their actions
  PeripheralButtonParams press;
  press.pressed = true;
  PeripheralAxisParams axis;
  axis.value = 1.0f;
  // Both entry points are called on each action, whatever input kind it has. There is nothing to
  // compare afterwards: the test passes when the calls return.
  for (const auto& action : actions) {
    ASSERT_NE(action, nullptr);
    action->ExecuteButton(peripheral, press);
    action->ExecuteAxis(peripheral, axis);
  }
}

// Hands 0 and 1 and keypoints 0 to 23 are valid, so 2 and 24 are the first values past the end and
// 23 the last one that must work.
TEST(HandTrackingDeviceState, HandAndKeypointIndicesAreChecked) {
  LogCapture log(LOG_LEVEL_WARNING);
  HandTrackingSparseDevice device;
  HandTrackingSparseDevice::HandTrackingState state;
  EXPECT_FALSE(device.GetHandTrackingState(2, state));
  EXPECT_FALSE(device.SetHandTrackingState(2, state));
  EXPECT_FALSE(device.GetHandTracked(2));
  EXPECT_EQ(device.GetHandCenterDispatcher(2), nullptr);
  const Pose zero = device.GetHandCenter(2);
  // glm::quat takes w first. A refused hand yields the all-zero quaternion, not the identity with
  // w = 1, so the result is no usable rotation.
  EXPECT_EQ(zero.rotation, glm::quat(0.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_TRUE(log.Contains("Invalid hand index 2"));

  Pose pose;
  // A non-zero position makes visible that the failed read further down overwrites its output with
  // zero instead of leaving it alone.
  pose.position = glm::vec3(1.0f, 2.0f, 3.0f);
  EXPECT_FALSE(device.SetKeypointPosition(0, 24, pose));
  EXPECT_TRUE(log.Contains("keypointIndex 24 is out of range"));
  EXPECT_FALSE(device.GetKeypointPosition(0, 24, pose));
  EXPECT_EQ(pose.position, glm::vec3(0.0f));

  // Written to the right hand alone; the checks on hand 0 show that the two hands do not share
  // keypoints.
  ASSERT_TRUE(device.SetKeypointPosition(1, 23, Pose{glm::quat(1, 0, 0, 0), glm::vec3(4, 5, 6)}));
  EXPECT_TRUE(device.HasKeypointPosition(1, 23));
  EXPECT_FALSE(device.HasKeypointPosition(0, 23));
  ASSERT_TRUE(device.GetKeypointPosition(1, 23, pose));
  EXPECT_EQ(pose.position, glm::vec3(4, 5, 6));
  ASSERT_TRUE(device.GetHandTrackingState(1, state));
  // Setting a keypoint also raises its bit in the hand state's mask, so the two views agree.
  EXPECT_TRUE(state.keypoints_mask[23]);
  ASSERT_TRUE(device.ResetKeypointPosition(1, 23));
  EXPECT_FALSE(device.HasKeypointPosition(1, 23));

  int32_t keypose = -1;
  // The lookup ignores case but compares the whole name: "fIsT" gives 1, while "Fists" fails on
  // its extra letter.
  EXPECT_TRUE(HandTrackingSparseDevice::GetKeyposeFromName("fIsT", keypose));
  EXPECT_EQ(keypose, 1);
  EXPECT_FALSE(HandTrackingSparseDevice::GetKeyposeFromName("Fists", keypose));
}

// Both handlers serve the same five wire names under the device's own key;
// the mock differs only in its answers.
template <typename Handler>
struct ExposedHandler : Handler {
  // Lists the names in the handler's own table, to be compared with the keys that RegisterHandlers
  // fills in. The base class depends on the template parameter, so handlers_ is found through
  // "this" only.
  std::set<std::string> Served() const {
    std::set<std::string> names;
    for (const auto& entry : this->handlers_) names.insert(entry.first);
    return names;
  }
};

TEST(HandTrackingCommandRegistration, FiveWireNamesUnderKeyOne) {
  const std::set<std::string> expected = {
      "zq.sd.ZQHandTrackingCreate", "zq.sd.ZQHandTrackingDestroy", "zq.sd.ZQHandTrackingSetConfiguration",
      "zq.sd.SetHandTrackingState", "zq.sd.GetHandTrackingState",
  };
  ExposedHandler<HandTrackingCommandHandler> plain;
  ExposedHandler<MockHandTrackingCommandHandler> mock;
  // The casts give both pointers one type; without them the braced list would have no common
  // element type to loop over.
  for (ASparseDeviceCommandHandler* handler : {static_cast<ASparseDeviceCommandHandler*>(&plain),
                                               static_cast<ASparseDeviceCommandHandler*>(&mock)}) {
    std::unordered_map<std::string, int> keys;
    ASSERT_TRUE(handler->RegisterHandlers(keys));
    // The size is compared as well as the names, so an additional registration fails too.
    EXPECT_EQ(keys.size(), expected.size());
    // count() is asked first because operator[] would insert a missing name with 0; a missing name
    // shows up as -1 instead.
    for (const std::string& name : expected) EXPECT_EQ(keys.count(name) ? keys[name] : -1, 1) << name;
  }
  EXPECT_EQ(plain.Served(), expected);
  EXPECT_EQ(mock.Served(), expected);
}

}  // namespace
