// Head-pose actions and their factory: what each action does to a pose, the
// button velocity model, the toggle latch and the factory's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <glm/gtc/quaternion.hpp>
#include <typeindex>
#include <typeinfo>

#include "actionfactorytest.h"
#include "fakeperipheraldevice.h"
#include "headposeactionfactory.h"
#include "headposeactions.h"
#include "transformdispatcher.h"

namespace {

constexpr float kPi = 3.14159265f;
const glm::vec3 kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1);

#define EXPECT_VEC3_NEAR(actual, expected)          \
  do {                                              \
    const glm::vec3 a_ = (actual), e_ = (expected); \
    EXPECT_NEAR(a_.x, e_.x, 1e-5f) << "x";          \
    EXPECT_NEAR(a_.y, e_.y, 1e-5f) << "y";          \
    EXPECT_NEAR(a_.z, e_.z, 1e-5f) << "z";          \
  } while (0)

// Same rotation (q and -q are one rotation).
::testing::AssertionResult SameRotation(const glm::quat& actual, const glm::quat& expected) {
  const float dot = std::fabs(glm::dot(actual, expected));
  if (dot > 1.0f - 1e-5f) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got (" << actual.x << ", " << actual.y << ", " << actual.z << ", " << actual.w << "), expected ("
         << expected.x << ", " << expected.y << ", " << expected.z << ", " << expected.w << ")";
}

// A dispatcher without channels: every change applies to its pose at once.
std::shared_ptr<TransformDispatcher> DispatcherAt(const glm::quat& orientation) {
  auto dispatcher = std::make_shared<TransformDispatcher>();
  dispatcher->SetLocalTransform(glm::vec3(0.0f), orientation);
  return dispatcher;
}

TEST(HeadposeActionsTest, MoveFollowsTheHeadUnlessAbsolute) {
  // Turned a quarter about Y, the head's forward (Z) is the world's +X.
  const glm::quat turned = glm::angleAxis(kPi / 2, kY);
  auto relative = DispatcherAt(turned);
  ActionMoveHeadpose::Apply(*relative, kZ, 0.5f, false);
  EXPECT_VEC3_NEAR(relative->GetPosition(), glm::vec3(0.5f, 0, 0));

  auto absolute = DispatcherAt(turned);
  ActionMoveHeadpose::Apply(*absolute, kZ, 0.5f, true);
  EXPECT_VEC3_NEAR(absolute->GetPosition(), glm::vec3(0, 0, 0.5f));
  EXPECT_TRUE(SameRotation(absolute->GetOrientation(), turned));
}

TEST(HeadposeActionsTest, RotationsTurnAboutTheHeadAxesWithTheirSigns) {
  const float d = 0.3f;
  const glm::quat start = glm::angleAxis(0.4f, glm::normalize(glm::vec3(1, 0, 1)));
  struct Case {
    const char* name;
    void (*apply)(TransformDispatcher&, float);
    glm::vec3 localAxis;
    float angle;
  } cases[] = {
      {"X pitches by -d", &ActionRotateHeadposeX::Apply, kX, -d},
      {"Z rolls by +d", &ActionRotateHeadposeZ::Apply, kZ, d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dispatcher = DispatcherAt(start);
    c.apply(*dispatcher, d);
    // A turn about the head's own axis, applied on the world side.
    const glm::quat expected = glm::angleAxis(c.angle, glm::normalize(start * c.localAxis)) * start;
    EXPECT_TRUE(SameRotation(dispatcher->GetOrientation(), expected));
  }
}

TEST(HeadposeActionsTest, YawIsAboutTheWorldVerticalOnlyWhileTheHeadIsLevel) {
  const float d = 0.25f;
  // Rolls whose head X axis has a Y component (sin of the roll) just inside
  // and just outside the level band of +-0.01, on a head turned about Y.
  struct Case {
    float roll;
    bool level;
  } cases[] = {{0.0f, true},
               {std::asin(0.009f), true},
               {-std::asin(0.009f), true},
               {std::asin(0.011f), false},
               {-0.5f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roll);
    const glm::quat start = glm::angleAxis(0.7f, kY) * glm::angleAxis(c.roll, kZ);
    auto dispatcher = DispatcherAt(start);
    ActionRotateHeadposeY::Apply(*dispatcher, d);
    const glm::vec3 axis = c.level ? kY : glm::normalize(start * kY);
    EXPECT_TRUE(SameRotation(dispatcher->GetOrientation(), glm::angleAxis(-d, axis) * start));
  }
}

TEST(HeadposeActionsTest, PoseActionsDoNothingWithoutAHeadposeDevice) {
  FakePeripheralDevice device;  // no head-pose device
  HeadposeActionFactory factory;
  PeripheralAxisParams axis;
  axis.value = 1.0f;
  PeripheralButtonParams button;
  button.pressed = true;
  for (PeripheralActionType type :
       {kActionMoveHeadpose, kActionRotateHeadpose, kActionRotateHeadposeNeg, kActionRotateHeadposePos}) {
    for (const char* letter : {"x", "y", "z"}) {
      auto action = factory.CreateAction(type, {letter});
      ASSERT_NE(action, nullptr);
      action->ExecuteAxis(device, axis);
      action->ExecuteButton(device, button);
    }
  }
  EXPECT_EQ(device.GetHeadposeVelocity(), glm::vec3(0.0f));
  EXPECT_EQ(device.headposeToggleRequests.load(), 0);
}

// The velocity model of the button moves. Top speed m = translationStep x
// sensitivity x 0.1; each press or held repeat adds "HeadposeAcceleration" x m.
class HeadposeButtonMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device.configuration.SetValue("HeadposeAcceleration", 0.25f);
    posX = factory.CreateAction(kActionMoveHeadposePos, {"X"});
    negY = factory.CreateAction(kActionMoveHeadposeNeg, {"y"});
    posZ = factory.CreateAction(kActionMoveHeadposePos, {"Z"});
    ASSERT_TRUE(posX && negY && posZ);
    held.pressed = true;
    held.translationStep = 2.0f;  // m = 0.2 at sensitivity 1
  }

  FakePeripheralDevice device;
  HeadposeActionFactory factory;
  std::shared_ptr<PeripheralAction> posX, negY, posZ;
  PeripheralButtonParams held;
  PeripheralButtonParams released;
};

TEST_F(HeadposeButtonMoveTest, HeldMoveGrowsByOneStepPerCallUpToTheTopSpeed) {
  const float step = 0.25f * 0.2f;
  for (int call = 1; call <= 6; ++call) {
    posX->ExecuteButton(device, held);
    EXPECT_NEAR(device.GetHeadposeVelocity().x, std::min(call * step, 0.2f), 1e-6f) << "call " << call;
  }
  negY->ExecuteButton(device, held);
  EXPECT_VEC3_NEAR(device.GetHeadposeVelocity(), glm::vec3(0.2f, -step, 0));
}

TEST_F(HeadposeButtonMoveTest, ReleaseStopsOnlyItsOwnAxis) {
  for (int i = 0; i < 2; ++i) {
    posX->ExecuteButton(device, held);
    posZ->ExecuteButton(device, held);
  }
  posX->ExecuteButton(device, released);
  EXPECT_VEC3_NEAR(device.GetHeadposeVelocity(), glm::vec3(0, 0, 0.1f));
  posZ->ExecuteButton(device, released);
  EXPECT_VEC3_NEAR(device.GetHeadposeVelocity(), glm::vec3(0.0f));
}

TEST_F(HeadposeButtonMoveTest, EveryComponentIsClampedToTheTopSpeedOfTheLastCall) {
  for (int i = 0; i < 4; ++i) posX->ExecuteButton(device, held);  // x at 0.2
  PeripheralButtonParams gentle = held;
  gentle.sensitivity = 0.25f;  // m = 0.05
  posZ->ExecuteButton(device, gentle);
  EXPECT_VEC3_NEAR(device.GetHeadposeVelocity(), glm::vec3(0.05f, 0, 0.25f * 0.05f));
}

TEST_F(HeadposeButtonMoveTest, AccelerationThatIsNotANumberFallsBackToItsDefault) {
  device.configuration.SetValue("HeadposeAcceleration", "fast");
  posX->ExecuteButton(device, held);
  EXPECT_NEAR(device.GetHeadposeVelocity().x, kDefaultHeadposeAcceleration * 0.2f, 1e-6f);
}

TEST(HeadposeToggleTest, TogglesOncePerPressHoweverLongHeld) {
  FakePeripheralDevice device;
  auto toggle = HeadposeActionFactory().CreateAction(kActionToggleAbsoluteHeadposeMovement, {});
  ASSERT_NE(toggle, nullptr);
  PeripheralButtonParams down, up;
  down.pressed = true;
  struct Step {
    bool pressed;
    int requests;
  } steps[] = {{false, 0}, {true, 1}, {true, 1}, {true, 1}, {false, 1}, {true, 2}, {false, 2}};
  for (const Step& s : steps) {
    toggle->ExecuteButton(device, s.pressed ? down : up);
    EXPECT_EQ(device.headposeToggleRequests.load(), s.requests);
  }
}

class HeadposeFactoryTest : public ActionFactoryTest {
 protected:
  HeadposeFactoryTest() : ActionFactoryTest("HeadposeActionFactory::CreateAction") {}
};

TEST_F(HeadposeFactoryTest, BuildsEachTypeFromAnAxisLetterInAnyCase) {
  HeadposeActionFactory factory;
  struct Case {
    PeripheralActionType type;
    std::vector<std::string> arguments;
    std::type_index made;
    int32_t inputKind;
  } cases[] = {
      {kActionMoveHeadpose, {"X"}, typeid(ActionMoveHeadpose), PeripheralAction::kAxisInput},
      {kActionRotateHeadpose, {"x"}, typeid(ActionRotateHeadposeX), PeripheralAction::kAxisInput},
      {kActionRotateHeadpose, {"Y"}, typeid(ActionRotateHeadposeY), PeripheralAction::kAxisInput},
      {kActionRotateHeadpose, {"z"}, typeid(ActionRotateHeadposeZ), PeripheralAction::kAxisInput},
      {kActionMoveHeadposeNeg, {"y"}, typeid(ActionButtonMoveHeadpose), PeripheralAction::kButtonInput},
      {kActionMoveHeadposePos, {"Z"}, typeid(ActionButtonMoveHeadpose), PeripheralAction::kButtonInput},
      {kActionRotateHeadposeNeg, {"X"}, typeid(ActionRotateHeadposeXNeg), PeripheralAction::kButtonInput},
      {kActionRotateHeadposeNeg, {"z"}, typeid(ActionRotateHeadposeZNeg), PeripheralAction::kButtonInput},
      {kActionRotateHeadposePos, {"y"}, typeid(ActionRotateHeadposeYPos), PeripheralAction::kButtonInput},
      {kActionToggleAbsoluteHeadposeMovement,
       {},
       typeid(ActionToggleAbsoluteHeadposeMovement),
       PeripheralAction::kButtonInput},
      // The toggle does not look at its arguments.
      {kActionToggleAbsoluteHeadposeMovement,
       {"q", "r"},
       typeid(ActionToggleAbsoluteHeadposeMovement),
       PeripheralAction::kButtonInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.arguments.empty() ? "" : " " + c.arguments[0]));
    auto action = factory.CreateAction(c.type, c.arguments);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(std::type_index(typeid(*action)), c.made);
    EXPECT_EQ(action->inputKind, c.inputKind);
  }
  EXPECT_TRUE(Messages().empty());

  // The moves carry their unit axis, negated for Neg.
  auto move = std::dynamic_pointer_cast<ActionMoveHeadpose>(factory.CreateAction(kActionMoveHeadpose, {"Y"}));
  auto neg = std::dynamic_pointer_cast<ActionButtonMoveHeadpose>(
      factory.CreateAction(kActionMoveHeadposeNeg, {"x"}));
  auto pos = std::dynamic_pointer_cast<ActionButtonMoveHeadpose>(
      factory.CreateAction(kActionMoveHeadposePos, {"z"}));
  ASSERT_TRUE(move && neg && pos);
  EXPECT_EQ(move->axis, kY);
  EXPECT_EQ(neg->axis, -kX);
  EXPECT_EQ(pos->axis, kZ);
}

TEST_F(HeadposeFactoryTest, RefusesBadArgumentsWithUserErrors) {
  HeadposeActionFactory factory;
  struct Case {
    PeripheralActionType type;
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {kActionMoveHeadpose, {"x", "y"}, "Invalid number of arguments for action 0"},
      {kActionRotateHeadpose, {}, "Invalid number of arguments for action 1"},
      {kActionRotateHeadpose, {"W"}, "Invalid argument w for action type 1 - should be x, y, or z"},
      {kActionMoveHeadposeNeg, {"XY"}, "Invalid argument xy for action type 2 - should be x, y, or z"},
      {kActionRotateHeadposePos, {""}, "Invalid argument  for action type 5 - should be x, y, or z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ClearLog();
    EXPECT_EQ(factory.CreateAction(c.type, c.arguments), nullptr);
    ExpectOnlyRecord(LOG_LEVEL_ERROR, true, c.error);
  }
}

TEST_F(HeadposeFactoryTest, OtherTypesAreNotItsOwnAndOnlyLoggedVerbosely) {
  HeadposeActionFactory factory;
  ExpectOtherTypesRefused(factory, {-1, 7, 47, 51, 52, 59}, {"x"});
}

}  // namespace
