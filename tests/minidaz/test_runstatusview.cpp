// The run's status as minidaz keys --status shows it: the head pose summed
// from the head device's steps and set by its absolute events, and the
// state channels of the eyes, controllers and hands.
#include <gtest/gtest.h>

#include <string>

#include "channels.pb.h"
#include "runstatusview.h"

namespace {

zq::ch::TransformChannelDataEvent Step(float x, float y, float z, bool absolute,
                                       const glm::quat& turn = {1, 0, 0, 0}, bool translateRelative = false) {
  zq::ch::TransformChannelDataEvent event;
  auto* position = event.mutable_transform()->mutable_position();
  position->set_x(x);
  position->set_y(y);
  position->set_z(z);
  auto* rotation = event.mutable_transform()->mutable_rotation();
  rotation->set_w(turn.w);
  rotation->set_x(turn.x);
  rotation->set_y(turn.y);
  rotation->set_z(turn.z);
  event.set_absolute_position(absolute);
  event.set_absolute_orientation(absolute);
  event.set_translate_relative(translateRelative);
  return event;
}

std::string HeadLine(const RunStatus& status) { return status.Lines().at(0); }

TEST(RunStatusView, TheHeadIsWhereItsStepsAndAbsoluteEventsPutIt) {
  RunStatus status;
  const std::string type = zq::ch::TransformChannelDataEvent().GetTypeName();
  ASSERT_TRUE(status.Apply("HeadPose", type, Step(0, 0, -0.25f, false).SerializeAsString()));
  ASSERT_TRUE(status.Apply("HeadPose", type, Step(0, 0, -0.25f, false).SerializeAsString()));
  EXPECT_NE(HeadLine(status).find("x +0.000 y +0.000 z -0.500"), std::string::npos) << HeadLine(status);

  // A quarter turn about y, then a step along the head's own forward.
  const glm::quat quarter = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  ASSERT_TRUE(status.Apply("HeadPose", type, Step(0, 0, 0, false, quarter).SerializeAsString()));
  EXPECT_NE(HeadLine(status).find("yaw  +90.0"), std::string::npos) << HeadLine(status);
  ASSERT_TRUE(status.Apply("HeadPose", type, Step(0, 0, -1, false, {1, 0, 0, 0}, true).SerializeAsString()));
  EXPECT_NE(HeadLine(status).find("x -1.000 y +0.000 z -0.500"), std::string::npos) << HeadLine(status);

  // An event that leaves the flags unset is absolute: it puts the head there.
  zq::ch::TransformChannelDataEvent reset = Step(1, 2, 3, true);
  reset.clear_absolute_position();
  reset.clear_absolute_orientation();
  ASSERT_TRUE(status.Apply("HeadPose", type, reset.SerializeAsString()));
  EXPECT_NE(HeadLine(status).find("x +1.000 y +2.000 z +3.000   yaw   +0.0"), std::string::npos)
      << HeadLine(status);

  // Other channels and bytes that are no event leave the head alone.
  EXPECT_FALSE(status.Apply("LeftHandCenter", type, Step(9, 9, 9, true).SerializeAsString()));
  EXPECT_FALSE(status.Apply("HeadPose", type, "\xff\xff"));
  EXPECT_NE(HeadLine(status).find("x +1.000 y +2.000 z +3.000"), std::string::npos);
}

TEST(RunStatusView, ShowsTheEyesControllersHandsKeyAndDevices) {
  RunStatus status;
  zq::ch::EyeTrackingStateDataEvent eyes;
  eyes.mutable_state()->set_left_blink(true);
  ASSERT_TRUE(status.Apply("EyeTrackingState", eyes.GetTypeName(), eyes.SerializePartialAsString()));

  zq::ch::InputControllerDataEvent controller;
  controller.mutable_state()->set_controller_id(1);
  controller.mutable_state()->mutable_controller()->set_trigger_normalized(1.0f);
  controller.mutable_state()->mutable_controller()->set_button_state_bumper(true);
  ASSERT_TRUE(
      status.Apply("InputController2State", controller.GetTypeName(), controller.SerializePartialAsString()));

  zq::ch::HandTrackingDataEvent hands;
  hands.mutable_data()->mutable_right_hand_state()->set_keypose(zq::sd::ZQHandTrackingKeyPose_Fist);
  hands.mutable_data()->mutable_left_hand_state()->set_keypose(zq::sd::ZQHandTrackingKeyPose_NoHand);
  ASSERT_TRUE(status.Apply("HandTrackingData", hands.GetTypeName(), hands.SerializePartialAsString()));
  status.lastKey = "Ctrl-W pressed";
  status.devices = {"HeadposeSparseDevice", "InputSparseDevice"};

  const std::vector<std::string> lines = status.Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[1].find("blink left yes right no"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "controller 0 -");
  EXPECT_EQ(lines[3].rfind("controller 1 x +0.000", 0), 0u) << lines[3];
  EXPECT_NE(lines[4].find("trigger 1.00   buttons bumper   touch -"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "hands        left NoHand   right Fist");
  EXPECT_EQ(lines[6], "last key     Ctrl-W pressed");
  EXPECT_EQ(lines[7], "devices      2 registered: Headpose, Input");
}

}  // namespace
