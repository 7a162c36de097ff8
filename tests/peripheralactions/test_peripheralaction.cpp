/*
 * Tests the peripheral action parameter structs, the kind tag on actions and the axis-letter
 * parser. Button parameters are turned into axis parameters in two ways, recording actions are
 * called through base references with the wrong kind of input, and the parser gets exact and
 * near-miss strings. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakeperipheraldevice.h"
#include "peripheralaction.h"
#include "peripheralactionfactory.h"

namespace {

TEST(PeripheralActionParams, DefaultsAndConversions) {
  PeripheralButtonParams button;
  EXPECT_FALSE(button.pressed);
  EXPECT_EQ(button.sensitivity, 1.0f);
  EXPECT_EQ(button.translationStep, 1.0f);
  EXPECT_EQ(button.rotationStep, 1.0f);
  EXPECT_EQ(button.controllerId, 0);
  PeripheralAxisParams axis;
  EXPECT_EQ(axis.value, 0.0f);
  EXPECT_EQ(axis.sensitivity, 1.0f);
  EXPECT_EQ(axis.scale, 1.0f);
  EXPECT_EQ(axis.deadZone, 0.2f);
  EXPECT_EQ(axis.controllerId, 0);

  // The order is pressed, sensitivity, translationStep, rotationStep, controllerId. A conversion
  // moves the matching step into value and the sensitivity into scale: 3.0 times the sign -1.0
  // gives -3.0 for the rotation, while sensitivity and deadZone keep the axis defaults.
  button = {true, 3.0f, 0.25f, 0.5f, 1};
  PeripheralAxisParams rotation = button.ToAxisParams(-1.0f);
  EXPECT_EQ(rotation.value, 0.5f);
  EXPECT_EQ(rotation.sensitivity, 1.0f);
  EXPECT_EQ(rotation.scale, -3.0f);
  EXPECT_EQ(rotation.deadZone, 0.2f);
  EXPECT_EQ(rotation.controllerId, 1);
  PeripheralAxisParams translation = button.ToTranslationAxisParams();
  EXPECT_EQ(translation.value, 0.25f);
  EXPECT_EQ(translation.sensitivity, 1.0f);
  EXPECT_EQ(translation.scale, 3.0f);
  EXPECT_EQ(translation.deadZone, 0.2f);
  EXPECT_EQ(translation.controllerId, 1);
}

TEST(PeripheralActionParams, InputKinds) {
  PeripheralAction base;
  RecordingButtonAction button(kActionBlinkEye, {"Left"});
  RecordingAxisAction axis(kActionMoveHeadpose, {"X"});
  EXPECT_EQ(base.inputKind, 2);
  EXPECT_EQ(button.inputKind, 0);
  EXPECT_EQ(axis.inputKind, 1);

  // The wrong entry point of either kind reaches nothing.
  FakePeripheralDevice device;
  PeripheralAction& asButton = button;
  PeripheralAction& asAxis = axis;
  asButton.ExecuteAxis(device, PeripheralAxisParams{});
  asAxis.ExecuteButton(device, PeripheralButtonParams{});
  EXPECT_TRUE(button.Calls().empty());
  EXPECT_TRUE(axis.Calls().empty());
}

TEST(ParseAxisArgument, OnlyExactLowerCaseAxes) {
  // Text other than exactly x, y or z gives the zero vector, so a caller has to test for zero to
  // notice a bad axis.
  const std::vector<std::pair<std::string, glm::vec3>> cases = {
      {"x", {1, 0, 0}}, {"y", {0, 1, 0}},  {"z", {0, 0, 1}}, {"X", {0, 0, 0}},
      {"w", {0, 0, 0}}, {"xy", {0, 0, 0}}, {"", {0, 0, 0}},  {" x", {0, 0, 0}}};
  for (const auto& [text, expected] : cases) {
    glm::vec3 v = PeripheralActionFactory::ParseAxisArgument(text);
    EXPECT_TRUE(v == expected) << "'" << text << "'";
  }
}

}  // namespace
