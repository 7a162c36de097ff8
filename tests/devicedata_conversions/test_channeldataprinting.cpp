/*
 * Pins down the exact text that ChannelDataToString gives for serialized channel messages.
 * Serialized builds a payload from a fill function, Describe sends it through the conversion under
 * its type name, and the tests compare the result character by character. Table-driven tests cover
 * filled and empty messages, and further tests cover nested edge cases, damaged bytes and type
 * names that are refused. A change of spacing, field order or number format in the printer
 * therefore fails here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bufferdescriptors.pb.h"
#include "eyetracking.pb.h"
#include "persistentcoordframe.pb.h"
#include "mathmessages.h"
#include "protoutils.h"

namespace {

// Partial serialization skips the check for required fields, so a fill function may set just the
// fields its case is about. T must be named at the call, because it cannot be deduced from a
// lambda through std::function.
template <typename T>
std::string Serialized(const std::function<void(T&)>& fill) {
  T message;
  fill(message);
  return message.SerializePartialAsString();
}

// The payload is a std::string because serialized bytes may contain zeros, which would end a C
// string early.
struct Case {
  const char* typeName;
  std::string payload;
  const char* expected;
};

std::string Describe(const std::string& typeName, const std::string& payload) {
  // The starting text shows up in the result if the conversion leaves the output alone or appends
  // to it instead of replacing it.
  std::string out = "stale";
  EXPECT_TRUE(ProtoUtils::ChannelDataToString(typeName, payload, &out)) << typeName;
  return out;
}

// One filled message per supported type. Presence decides what most forms print, so flags set to
// false still appear as 0, and enum values come out as numbers. The timestamp case uses the
// largest unsigned 64-bit value, which a signed conversion would print as -1.
TEST(ChannelDataToString, EachEventTypeHasItsOneLineForm) {
  const Case cases[] = {
      {"zq.ch.Vec3ChannelDataEvent",
       Serialized<zq::ch::Vec3ChannelDataEvent>([](auto& e) {
         e.set_x(1);
         e.set_y(-2.5f);
         // Six significant digits in the default stream format turn this into 1e-07, not 0.
         e.set_z(1e-7f);
       }),
       "(1, -2.5, 1e-07)"},
      {"zq.ch.QuatChannelDataEvent",
       Serialized<zq::ch::QuatChannelDataEvent>([](auto& e) {
         e.set_x(1);
         // w has to be set to 0 explicitly, since an unset w reads as 1. The text lists w first,
         // then x, y, z, followed by the angles in degrees: a half turn about x gives 180.
         e.set_w(0);
       }),
       "[0, 1, 0, 0]=(180, -0, 0)"},
      {"zq.ch.TransformChannelDataEvent",
       Serialized<zq::ch::TransformChannelDataEvent>([](auto& e) {
         *e.mutable_transform()->mutable_position() = VecMessage(1, 2, 3);
         // A w of 1 with the rest unset is the identity. This form puts "~" before the angles
         // where the other forms use "=".
         e.mutable_transform()->mutable_rotation()->set_w(1);
         e.set_absolute_position(false);
         e.set_rotate_relative(true);
       }),
       "pos=(1, 2, 3),rot=[1, 0, 0, 0]~(0, -0, 0) absolute_position=0 rotate_relative=1 "},
      {"zq.ch.IndexedTransformChannelDataEvent",
       Serialized<zq::ch::IndexedTransformChannelDataEvent>([](auto& e) {
         *e.mutable_transform()->mutable_transform()->mutable_position() = VecMessage(0.5f, 0, 0);
         // No rotation is set, so the text says "(no rot)" and then joins the two ids with a
         // comma.
         e.mutable_cfuid()->add_data(3);
         e.mutable_cfuid()->add_data(4);
       }),
       "pos=(0.5, 0, 0),(no rot), cfuid=[3, 4]"},
      {"zq.ch.IntegerChannelDataEvent",
       Serialized<zq::ch::IntegerChannelDataEvent>([](auto& e) { e.set_value(-42); }), "-42"},
      {"zq.ch.TimestampChannelDataEvent",
       Serialized<zq::ch::TimestampChannelDataEvent>(
           [](auto& e) { e.mutable_timestamp()->set_value(18446744073709551615ull); }),
       "18446744073709551615"},
      {"zq.ch.HeadTrackingStateDataEvent",
       Serialized<zq::ch::HeadTrackingStateDataEvent>([](auto& e) {
         e.set_mode(zq::sd::ZQHeadTrackingMode_6Dof);
         e.set_confidence(0.5f);
         e.set_error(zq::sd::ZQHeadTrackingError_LowLight);
         // Left-out fields would simply be missing from the line; here all four are set, so all
         // four are printed.
         e.set_map_events(5);
       }),
       "mode=0 confidence=0.5 error=2 map_events=5 "},
      {"zq.ch.GraphicsContractChannelDataEvent",
       Serialized<zq::ch::GraphicsContractChannelDataEvent>([](auto& e) {
         e.set_contract_id(77);
         auto* info = e.mutable_virtual_camera_info();
         info->set_num_virtual_cameras(2);
         // Only the size is set; the x and y of the viewport are printed as 0 in front of it.
         info->mutable_viewport()->set_w(640);
         info->mutable_viewport()->set_h(480);
         // Bases 1 and 5 give the angles 1 to 4 and 5 to 8, so a mixed-up side or camera is
         // visible. The camera id is set as well, but the text shows just the four angles and an
         // ellipsis.
         for (float base : {1.0f, 5.0f}) {
           auto* camera = info->add_virtual_cameras();
           camera->set_virtual_camera_id(9);
           camera->set_left_half_angle(base);
           camera->set_right_half_angle(base + 1);
           camera->set_top_half_angle(base + 2);
           camera->set_bottom_half_angle(base + 3);
         }
       }),
       "contract_id=77 num_virtual_cameras=2 viewport=(0, 0 x 640, 480) virtual_cameras=["
       "{left_half_angle=1 right_half_angle=2 top_half_angle=3 bottom_half_angle=4  ... }"
       "{left_half_angle=5 right_half_angle=6 top_half_angle=7 bottom_half_angle=8  ... }]"},
      {"zq.ch.HandTrackingDataEvent",
       Serialized<zq::ch::HandTrackingDataEvent>([](auto& e) {
         auto* left = e.mutable_data()->mutable_left_hand_state();
         left->set_keypose(zq::sd::ZQHandTrackingKeyPose_Fist);
         left->set_hand_confidence(0.123456f);
         *left->mutable_hand_center_normalized() = VecMessage(1, 2, 3);
         // The same number as the hand confidence above prints as 0.123 here and as 0.123456
         // there, which shows where the precision changes.
         left->add_keypose_confidence(0.123456f);
         left->add_keypose_confidence(0.5f);
         left->add_keypoints_mask(true);
         left->add_keypoints_mask(false);
         // The reduced precision carries over from the left hand, so this confidence prints as
         // 0.123 although the right hand has no keypose confidences of its own.
         e.mutable_data()->mutable_right_hand_state()->set_hand_confidence(0.123456f);
       }),
       // From the first keypose confidence on, floats print with 3 digits.
       "{ keypose=1 hand_confidence=0.123456 hand_center_normalized=(1, 2, 3) "
       "keypose_confidence=[0.123, 0.5] keypoints_mask=[1, 0] },"
       "{ hand_confidence=0.123 keypose_confidence=[] keypoints_mask=[] }"},
      {"zq.ch.HandTrackingKeypoint",
       Serialized<zq::ch::HandTrackingKeypoint>([](auto& e) {
         // The rotation is left out and prints as the identity, unlike the transform event, which
         // says "(no rot)".
         e.set_index(2);
         *e.mutable_transform()->mutable_position() = VecMessage(1, 2, 3);
       }),
       "(index=2, position=(1, 2, 3), rotation=[1, 0, 0, 0]=(0, -0, 0))"},
      {"zq.ch.HandTrackingKeypointDataEvent",
       Serialized<zq::ch::HandTrackingKeypointDataEvent>([](auto& e) {
         // Entries with nothing but an index still print a full position and rotation from the
         // defaults, separated by a comma and a space.
         e.add_keypoints()->set_index(0);
         e.add_keypoints()->set_index(1);
       }),
       "keypoints=[(index=0, position=(0, 0, 0), rotation=[1, 0, 0, 0]=(0, -0, 0)), "
       "(index=1, position=(0, 0, 0), rotation=[1, 0, 0, 0]=(0, -0, 0))]"},
      {"zq.ch.ImageTargetResultDataEvent",
       Serialized<zq::ch::ImageTargetResultDataEvent>(
           [](auto& e) { e.mutable_result()->set_status(zq::sd::ZQImageTrackerTargetStatus_Status2); }),
       "status=2 "},
      {"zq.ch.SharedBufferChannelDataUpdatedEvent",
       Serialized<zq::ch::SharedBufferChannelDataUpdatedEvent>([](auto& e) {
         // The output order is the printer's own: generation comes before the memory id although
         // it is set after it.
         e.set_server_memory_id("mem-1");
         e.set_generation(3);
         e.set_updated_offset(16);
         e.set_updated_size(32);
         e.mutable_descriptor()->set_buffersize(64);
         // Calling the mutable accessor is enough to select this member of the oneof, which the
         // text reports as case=3.
         e.mutable_descriptor()->mutable_raw_buffer_descriptor();
       }),
       "generation=3 server_memory_id=mem-1 updated_offset=16 updated_size=32 descriptor={buffersize=64 case=3}"},
      {"zq.ch.EyeTrackingStateDataEvent",
       Serialized<zq::ch::EyeTrackingStateDataEvent>([](auto& e) {
         e.mutable_state()->set_fixation_confidence(0.25f);
         e.mutable_state()->set_left_blink(true);
         e.mutable_state()->set_right_blink(false);
         e.mutable_state()->set_calibration_status(zq::sd::ZQEyeTrackingCalibrationStatus_Status2);
       }),
       "fixation_confidence=0.25 left_blink=1 right_blink=0 calibration_status=2 "},
      {"zq.ch.InputControllerDataEvent",
       Serialized<zq::ch::InputControllerDataEvent>([](auto& e) {
         e.mutable_state()->set_controller_id(3);
         // The timestamp is set but has no place in the expected text.
         e.mutable_state()->set_timestamp_ms(12345);
         auto* c = e.mutable_state()->mutable_controller();
         *c->add_touch_pos_and_force() = VecMessage(0.1f, 0.2f, 0.5f);
         *c->add_touch_pos_and_force() = VecMessage(0, 0, 0);
         c->set_trigger_normalized(0.75f);
         c->set_button_state_move(true);
         c->add_is_touch_active(true);
         // Inactive touches stay in the list as 0, so the positions in the text match the touch
         // index.
         c->add_is_touch_active(false);
         c->set_is_connected(true);
         *c->mutable_touchpad_gesture()->mutable_pos_and_force() = VecMessage(1, 2, 3);
         c->mutable_touchpad_gesture()->set_type(zq::sd::ZQInputControllerTouchpadGestureType_Swipe);
         c->mutable_touchpad_gesture()->set_speed(1.5f);
         c->set_touchpad_gesture_state(zq::sd::ZQInputControllerTouchpadGestureState_Start);
         c->set_type(zq::sd::ZQInputControllerType_Type1);
         c->set_dof(zq::sd::ZQInputControllerDof_6Dof);
         c->set_hardware_index(1);
       }),
       "controller_id=3 touch_pos_and_force=[(0.1, 0.2, 0.5), (0, 0, 0)] trigger_normalized=0.75 "
       "button_state_move=1 is_touch_active=[1, 0] is_connected=1 "
       "touchpad_gesture={pos_and_force=(1, 2, 3) type=8 speed=1.5 } "
       "touchpad_gesture_state=2 type=1 dof=2 hardware_index=1 "},
      {"zq.ch.PcfDataEvent",
       Serialized<zq::ch::PcfDataEvent>([](auto& e) {
         // Ids print as a pair joined by a dash. The first entry has both halves and gives {1-2};
         // the second has one, and the missing half prints as 0, giving {3-0}. Each entry shows
         // only the part of its transform that is set.
         auto* first = e.mutable_pcf()->add_pcf_data();
         first->mutable_cfuid()->add_data(1);
         first->mutable_cfuid()->add_data(2);
         *first->mutable_transform()->mutable_position() = VecMessage(1, 2, 3);
         auto* second = e.mutable_pcf()->add_pcf_data();
         second->mutable_cfuid()->add_data(3);
         second->mutable_transform()->mutable_rotation()->set_w(1);
       }),
       "cfuid={1-2} position=(1, 2, 3) cfuid={3-0} rotation=[1, 0, 0, 0]=(0, -0, 0) "},
      {"zq.ch.ControllerSystemStateDataEvent",
       Serialized<zq::ch::ControllerSystemStateDataEvent>([](auto& e) {
         // The overall accuracy is set but does not appear in the text, which starts with the
         // first controller.
         e.mutable_system_state()->set_system_accuracy(zq::sd::ZQControllerCalibAccuracy_Accuracy3);
         auto* state = e.mutable_system_state()->add_controller_states();
         state->set_controller_id(5);
         state->set_accuracy(zq::sd::ZQControllerCalibAccuracy_Accuracy1);
         auto* stream = state->add_streams();
         stream->set_mode(zq::sd::ZQControllerMode_Mode2);
         stream->set_is_active(true);
         // A stream with nothing set still takes its number and prints empty braces, with no
         // separator before it.
         state->add_streams();
       }),
       "Controller state 0: {controller_id=5 accuracy=1 Stream 0: {mode=2 is_active=1 }Stream 1: {}}"},
  };
  for (const Case& c : cases) {
    // Names the type in a failure message, as all rows share the same assertion line.
    SCOPED_TRACE(c.typeName);
    EXPECT_EQ(Describe(c.typeName, c.payload), c.expected);
  }
}

// Zero bytes are a valid message with nothing set. The forms differ in how they show that: some
// print defaults such as the identity rotation, some print empty lists, and others print nothing.
// An unset integer gives an empty text while an unset timestamp gives 0.
TEST(ChannelDataToString, EmptyPayloadsDescribeUnsetMessages) {
  const Case cases[] = {
      {"zq.ch.Vec3ChannelDataEvent", "", "(0, 0, 0)"},
      {"zq.ch.QuatChannelDataEvent", "", "[1, 0, 0, 0]=(0, -0, 0)"},
      {"zq.ch.TransformChannelDataEvent", "", "(no pos),(no rot) "},
      {"zq.ch.IndexedTransformChannelDataEvent", "", ""},
      {"zq.ch.IntegerChannelDataEvent", "", ""},
      {"zq.ch.TimestampChannelDataEvent", "", "0"},
      {"zq.ch.HeadTrackingStateDataEvent", "", ""},
      {"zq.ch.GraphicsContractChannelDataEvent", "", ""},
      {"zq.ch.HandTrackingDataEvent", "",
       "{ keypose_confidence=[] keypoints_mask=[] },{ keypose_confidence=[] keypoints_mask=[] }"},
      {"zq.ch.HandTrackingKeypoint", "", "(index=0, position=(0, 0, 0), rotation=[1, 0, 0, 0]=(0, -0, 0))"},
      {"zq.ch.HandTrackingKeypointDataEvent", "", "keypoints=[]"},
      {"zq.ch.ImageTargetResultDataEvent", "", ""},
      {"zq.ch.SharedBufferChannelDataUpdatedEvent", "", ""},
      {"zq.ch.EyeTrackingStateDataEvent", "", ""},
      {"zq.ch.InputControllerDataEvent", "", "touch_pos_and_force=[] is_touch_active=[] "},
      {"zq.ch.PcfDataEvent", "", ""},
      {"zq.ch.ControllerSystemStateDataEvent", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typeName);
    EXPECT_EQ(Describe(c.typeName, c.payload), c.expected);
  }
}

TEST(ChannelDataToString, EdgeCasesOfTheNestedForms) {
  // A descriptor without a case, and a graphics contract whose camera info
  // is present but empty.
  EXPECT_EQ(Describe("zq.ch.SharedBufferChannelDataUpdatedEvent",
                     Serialized<zq::ch::SharedBufferChannelDataUpdatedEvent>(
                         [](auto& e) { e.mutable_descriptor(); })),
            "descriptor={case=0}");
  // An absent camera info prints nothing, but one that is present prints its empty camera list.
  EXPECT_EQ(Describe("zq.ch.GraphicsContractChannelDataEvent",
                     Serialized<zq::ch::GraphicsContractChannelDataEvent>(
                         [](auto& e) { e.mutable_virtual_camera_info(); })),
            "virtual_cameras=[]");

  // Without any keypose confidence the precision stays at its default.
  EXPECT_EQ(Describe("zq.ch.HandTrackingDataEvent", Serialized<zq::ch::HandTrackingDataEvent>([](auto& e) {
                       e.mutable_data()->mutable_left_hand_state()->set_hand_confidence(0.123456f);
                       e.mutable_data()->mutable_right_hand_state()->set_hand_confidence(0.123456f);
                     })),
            "{ hand_confidence=0.123456 keypose_confidence=[] keypoints_mask=[] },"
            "{ hand_confidence=0.123456 keypose_confidence=[] keypoints_mask=[] }");

  // A gesture that is present but empty still opens and closes its braces.
  EXPECT_EQ(Describe("zq.ch.InputControllerDataEvent", Serialized<zq::ch::InputControllerDataEvent>([](auto& e) {
                       // Each mutable call in the chain creates its message, so the gesture exists
                       // without any field set.
                       e.mutable_state()->mutable_controller()->mutable_touchpad_gesture();
                     })),
            "touch_pos_and_force=[] is_touch_active=[] touchpad_gesture={} ");
}

TEST(ChannelDataToString, DamagedPayloadPrintsWhatWasRead) {
  zq::ch::IndexedTransformChannelDataEvent event;
  *event.mutable_transform()->mutable_transform()->mutable_position() = VecMessage(1, 2, 3);
  // Many ids make a long tail, so that the cut below falls in the id list and not in the position.
  for (int i = 0; i < 40; ++i) event.mutable_cfuid()->add_data(1000000 + i);
  std::string payload = event.SerializePartialAsString();
  payload.resize(payload.size() - 3);
  // Eighteen characters cover the position and the start of "(no rot)". The rest depends on how
  // many ids were read before the cut and is left open.
  EXPECT_EQ(Describe("zq.ch.IndexedTransformChannelDataEvent", payload).substr(0, 18), "pos=(1, 2, 3),(no ");

  // Bytes that are no message at all still give a description.
  std::string out;
  // Three 0xff bytes are a varint that never ends, so no field can be read. The length is passed
  // explicitly, and only success is checked, not the text.
  EXPECT_TRUE(ProtoUtils::ChannelDataToString("zq.ch.ControllerSystemStateDataEvent", std::string("\xff\xff\xff", 3), &out));
}

// Type names must match exactly: a short name, a trailing letter, other letter case and the empty
// name are refused, as are real events without a text form.
TEST(ChannelDataToString, OtherTypesAreRefusedAndLeaveTheTextAlone) {
  const std::string payload = Serialized<zq::ch::HelloDataEvent>([](auto& e) { e.set_text("hi"); });
  for (const char* typeName : {"zq.ch.HelloDataEvent", "", "Transform", "zq.ch.Vec3ChannelDataEventX",
                               "ZQ.CH.VEC3CHANNELDATAEVENT", "zq.ch.KeyboardDataEvent"}) {
    SCOPED_TRACE(typeName);
    // On refusal the output must keep its old content, so a caller can rely on the return value
    // alone.
    std::string out = "kept";
    EXPECT_FALSE(ProtoUtils::ChannelDataToString(typeName, payload, &out));
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
