// Commands of the head-pose, hand-tracking, input-controller and eye-tracking
// devices.
#include "eyetrackingcommands.pb.h"
#include "handtrackingcommands.pb.h"
#include "headposecommands.pb.h"
#include "inputcommands.pb.h"
#include "wirecase.h"

using namespace wire;
namespace sd = zq::sd;
namespace in = zq::sd::input;
using google::protobuf::MessageLite;

namespace {

// Pins the encoding of the device commands and their replies. Most tests build tables whose rows
// join a wire name, a function that fills the message and the hex of each field, and hand them to
// CheckAll; small row builders cover shapes that recur, such as the reply holding one boolean in
// field 1. Hex fragments for common values are composed once and reused under different tags. The
// later tests start from handwritten bytes instead, and show what parsing does with missing
// fields, wrong field numbers, enum numbers out of range and wrong wire types.
template <class M>
Case ResultRow(std::string wireName) {
  return Row<M>(std::move(wireName), [](M& m) { m.set_result(true); }, {Req("08 01")});
}

// Field values whose encodings the tables below use.
const std::string kHalf = "00 00 00 3f";  // 0.5f
// Tag 0a is field 1, length-delimited, and 0f is the length 15: three floats, each with one tag
// byte and four value bytes.
const std::string kPosition = "0a 0f " + kVec123;
// Tag 12 is field 2 and 14 is hex for 20 bytes, four floats of five bytes each. The zero
// components of the identity are written too, otherwise the length would be smaller.
const std::string kOrientationAsField2 = "12 14 " + kQuatIdentity;

TEST(HeadposeCommandsTest, WireTable) {
  // The enumerators are given by number because the number is what travels. Both sit at the edge
  // of what is accepted: error 4 and mode 2 are refused in the enum test further down.
  const auto err3 = static_cast<sd::ZQHeadTrackingError>(3);
  const auto mode1 = static_cast<sd::ZQHeadTrackingMode>(1);
  // Rows with only a name stand for messages without fields. A getter's reply and the matching
  // setter expect the same hex, so both must keep the same field number and type.
  CheckAll({
      Row<sd::HeadposeGetConfidence>("zq.sd.HeadposeGetConfidence"),
      Row<sd::HeadposeGetConfidence_Reply>("zq.sd.HeadposeGetConfidence.Reply",
                                           [](auto& m) { m.set_confidence(0.5f); }, {Req("0d " + kHalf)}),
      Row<sd::HeadposeSetConfidence>("zq.sd.HeadposeSetConfidence", [](auto& m) { m.set_confidence(0.5f); },
                                     {Req("0d " + kHalf)}),
      ResultRow<sd::HeadposeSetConfidence_Reply>("zq.sd.HeadposeSetConfidence.Reply"),
      Row<sd::HeadposeGetError>("zq.sd.HeadposeGetError"),
      Row<sd::HeadposeGetError_Reply>("zq.sd.HeadposeGetError.Reply", [&](auto& m) { m.set_error(err3); },
                                      {Req("08 03")}),
      Row<sd::HeadposeSetError>("zq.sd.HeadposeSetError", [&](auto& m) { m.set_error(err3); }, {Req("08 03")}),
      ResultRow<sd::HeadposeSetError_Reply>("zq.sd.HeadposeSetError.Reply"),
      Row<sd::HeadposeGetMode>("zq.sd.HeadposeGetMode"),
      Row<sd::HeadposeGetMode_Reply>("zq.sd.HeadposeGetMode.Reply", [&](auto& m) { m.set_mode(mode1); },
                                     {Req("08 01")}),
      Row<sd::HeadposeSetMode>("zq.sd.HeadposeSetMode", [&](auto& m) { m.set_mode(mode1); }, {Req("08 01")}),
      ResultRow<sd::HeadposeSetMode_Reply>("zq.sd.HeadposeSetMode.Reply"),
      Row<sd::HeadposeGetPosition>("zq.sd.HeadposeGetPosition"),
      Row<sd::HeadposeGetPosition_Reply>("zq.sd.HeadposeGetPosition.Reply",
                                         [](auto& m) { SetVec123(m.mutable_position()); }, {Req(kPosition)}),
      Row<sd::HeadposeSetPosition>("zq.sd.HeadposeSetPosition", [](auto& m) { SetVec123(m.mutable_position()); },
                                   {Req(kPosition)}),
      ResultRow<sd::HeadposeSetPosition_Reply>("zq.sd.HeadposeSetPosition.Reply"),
      Row<sd::HeadposeGetOrientation>("zq.sd.HeadposeGetOrientation"),
      Row<sd::HeadposeGetOrientation_Reply>("zq.sd.HeadposeGetOrientation.Reply",
                                            [](auto& m) { SetIdentity(m.mutable_orientation()); },
                                            {Req(kOrientationAsField2)}),
      Row<sd::HeadposeSetOrientation>("zq.sd.HeadposeSetOrientation",
                                      [](auto& m) { SetIdentity(m.mutable_orientation()); },
                                      {Req(kOrientationAsField2)}),
      ResultRow<sd::HeadposeSetOrientation_Reply>("zq.sd.HeadposeSetOrientation.Reply"),
      Row<sd::ResetHeadpose>("zq.sd.ResetHeadpose"),
      Row<sd::ResetHeadpose_Reply>("zq.sd.ResetHeadpose.Reply"),
  });
}

// Keypose 0, confidence 0.5 and hand centre (1, 2, 3): the three required
// fields of a hand state.
template <class S>
void SetHandState(S* s) {
  // Zero has to be set explicitly. Presence is tracked apart from the value, and without this call
  // the required field would be missing and the bytes 08 00 absent.
  s->set_keypose(static_cast<sd::ZQHandTrackingKeyPose>(0));
  s->set_hand_confidence(0.5f);
  SetVec123(s->mutable_hand_center_normalized());
}
// Hex 18 is 24 bytes: 2 for the keypose, 5 for the confidence and 17 for the centre in field 6.
// The string starts at the length, so each user puts its own tag in front, 12 for the new state
// and 0a for the reply.
const std::string kHandState = "18 08 00 15 " + kHalf + " 32 0f " + kVec123;  // length and body

TEST(HandTrackingCommandsTest, WireTable) {
  CheckAll({
      Row<sd::SetHandTrackingState>(
          "zq.sd.SetHandTrackingState",
          [](auto& m) {
            // The right hand is number 1 on the wire, which gives 08 01; the query below covers
            // the left hand as 0.
            m.set_hand_index(sd::HandIndex_Right);
            SetHandState(m.mutable_new_state());
          },
          {Req("08 01"), Req("12 " + kHandState)}),
      ResultRow<sd::SetHandTrackingState_Reply>("zq.sd.SetHandTrackingState.Reply"),
      // Hand 0 is still written: the field is required.
      Row<sd::GetHandTrackingState>("zq.sd.GetHandTrackingState",
                                    [](auto& m) { m.set_hand_index(sd::HandIndex_Left); }, {Req("08 00")}),
      Row<sd::GetHandTrackingState_Reply>("zq.sd.GetHandTrackingState.Reply",
                                          [](auto& m) { SetHandState(m.mutable_state()); },
                                          {Req("0a " + kHandState)}),
  });
}

TEST(HandTrackingCommandsTest, StateWithoutConfidenceIsIncomplete) {
  sd::SetHandTrackingState set;
  set.set_hand_index(sd::HandIndex_Left);
  // The pointer refers to the state owned by the command, so the later call on it changes what the
  // command's own IsInitialized sees.
  auto* s = set.mutable_new_state();
  s->set_keypose(static_cast<sd::ZQHandTrackingKeyPose>(0));
  SetVec123(s->mutable_hand_center_normalized());
  // The hand index is set, so the only gap is inside the nested state; the check has to descend
  // into it to notice.
  EXPECT_FALSE(set.IsInitialized());
  s->set_hand_confidence(1);
  EXPECT_TRUE(set.IsInitialized());
}

// A touchpad gesture with all eight fields: position and force (1, 2, 3),
// type 2, direction 3, then speed, distance, finger gap, radius and angle.
template <class G>
void SetGesture(G* g) {
  // All eight fields are set because the gesture is compared as one complete byte string; leaving
  // out a call would also change the length in front of it.
  SetVec123(g->mutable_pos_and_force());
  g->set_type(static_cast<sd::ZQInputControllerTouchpadGestureType>(2));
  g->set_direction(static_cast<sd::ZQInputControllerTouchpadGestureDirection>(3));
  g->set_speed(1);
  g->set_distance(2);
  g->set_finger_gap(3);
  g->set_radius(0.5f);
  g->set_angle(1);
}
// Hex 2e is 46 bytes: 17 for the vector, 2 each for type and direction, and 5 for each of the five
// floats. The tags 0a, 10, 18, 25, 2d, 35, 3d and 45 are fields 1 to 8 in order. The initialiser
// reads kHalf, which must therefore be defined earlier in this file.
const std::string kGesture = "2e 0a 0f " + kVec123 +
                             " 10 02 18 03 25 00 00 80 3f 2d 00 00 00 40 35 00 00 40 40 3d " + kHalf +
                             " 45 00 00 80 3f";  // length and body

// Row for the start, continue and end commands, which share one layout: controller id in field 1,
// the whole gesture in field 2. A change to one of the three layouts alone makes its row fail.
template <class M>
Case GestureRow(std::string wireName) {
  return Row<M>(
      std::move(wireName),
      [](M& m) {
        m.set_controller_id(1);
        SetGesture(m.mutable_touchpad_gesture());
      },
      {Req("08 01"), Req("12 " + kGesture)});
}

// Row for commands that name a controller and carry nothing else, which covers the plain queries
// and the reset.
template <class M>
Case ControllerRow(std::string wireName) {
  return Row<M>(std::move(wireName), [](M& m) { m.set_controller_id(1); }, {Req("08 01")});
}

TEST(InputCommandsTest, WireTable) {
  // Starts with the length, like the other fragments, so that it can follow tag 1a in the command
  // and 0a in the reply. Floats are little-endian: -0.25 is be800000 and appears as 00 00 80 be,
  // with the sign in the last byte. Three different values make swapped components visible.
  const std::string touch = "0f 0d 00 00 00 3f 15 00 00 80 be 1d 00 00 80 3f";  // (0.5, -0.25, 1)
  // Rows capture this helper and the enum values below by reference, so the table must be checked
  // while these locals are alive, as the CheckAll call in this test does.
  auto setTouch = [](zq::math::ZQVec3f* v) {
    v->set_x(0.5f);
    v->set_y(-0.25f);
    v->set_z(1);
  };
  // Enum values from the upper edge of what parses: 3 is refused for type and dof, and 12 for the
  // gesture type. The value 11 appears as 0b in the hex.
  const auto type2 = static_cast<sd::ZQInputControllerType>(2);
  const auto dof2 = static_cast<sd::ZQInputControllerDof>(2);
  const auto gesture11 = static_cast<sd::ZQInputControllerTouchpadGestureType>(11);
  CheckAll({
      Row<in::SetPosition>(
          "zq.sd.input.SetPosition",
          [](auto& m) {
            m.set_controller_id(1);
            SetVec123(m.mutable_position());
          },
          {Req("08 01"), Req("12 0f " + kVec123)}),
      ResultRow<in::SetPosition_Reply>("zq.sd.input.SetPosition.Reply"),
      ControllerRow<in::GetPosition>("zq.sd.input.GetPosition"),
      Row<in::GetPosition_Reply>("zq.sd.input.GetPosition.Reply", [](auto& m) { SetVec123(m.mutable_result()); },
                                 {Req(kPosition)}),
      Row<in::SetOrientation>(
          "zq.sd.input.SetOrientation",
          [](auto& m) {
            // Controller 0 is a real value and is written as 08 00, not dropped as a default.
            m.set_controller_id(0);
            SetIdentity(m.mutable_orientation());
          },
          {Req("08 00"), Req(kOrientationAsField2)}),
      ResultRow<in::SetOrientation_Reply>("zq.sd.input.SetOrientation.Reply"),
      ControllerRow<in::GetOrientation>("zq.sd.input.GetOrientation"),
      // Here the orientation is field 1.
      Row<in::GetOrientation_Reply>("zq.sd.input.GetOrientation.Reply",
                                    [](auto& m) { SetIdentity(m.mutable_result()); },
                                    {Req("0a 14 0d 00 00 00 00 15 00 00 00 00 1d 00 00 00 00 25 00 00 80 3f")}),
      Row<in::SetConnected>(
          "zq.sd.input.SetConnected",
          [](auto& m) {
            m.set_controller_id(1);
            m.set_connected(true);
          },
          {Req("08 01"), Req("10 01")}),
      Row<in::SetConnected_Reply>("zq.sd.input.SetConnected.Reply", [](auto& m) { m.set_result(false); },
                                  {Req("08 00")}),
      ControllerRow<in::GetConnected>("zq.sd.input.GetConnected"),
      ResultRow<in::GetConnected_Reply>("zq.sd.input.GetConnected.Reply"),
      Row<in::SetButtonPressed>(
          "zq.sd.input.SetButtonPressed",
          [](auto& m) {
            // Three fields of kind varint stand side by side here, so the different values 0, 2
            // and 1 reveal an exchange of their numbers.
            m.set_controller_id(0);
            m.set_button(static_cast<sd::ZQInputControllerButton>(2));
            m.set_pressed(true);
          },
          {Req("08 00"), Req("10 02"), Req("18 01")}),
      ResultRow<in::SetButtonPressed_Reply>("zq.sd.input.SetButtonPressed.Reply"),
      Row<in::GetButtonPressed>(
          "zq.sd.input.GetButtonPressed",
          [](auto& m) {
            m.set_controller_id(1);
            m.set_button(static_cast<sd::ZQInputControllerButton>(2));
          },
          {Req("08 01"), Req("10 02")}),
      ResultRow<in::GetButtonPressed_Reply>("zq.sd.input.GetButtonPressed.Reply"),
      Row<in::SetTrigger>(
          "zq.sd.input.SetTrigger",
          [](auto& m) {
            m.set_controller_id(1);
            m.set_trigger(0.5f);
          },
          {Req("08 01"), Req("15 " + kHalf)}),
      ResultRow<in::SetTrigger_Reply>("zq.sd.input.SetTrigger.Reply"),
      ControllerRow<in::GetTrigger>("zq.sd.input.GetTrigger"),
      Row<in::GetTrigger_Reply>("zq.sd.input.GetTrigger.Reply", [](auto& m) { m.set_result(0.5f); },
                                {Req("0d " + kHalf)}),
      Row<in::SetTouchPosAndForce>(
          "zq.sd.input.SetTouchPosAndForce",
          [&](auto& m) {
            m.set_controller_id(1);
            // Index 0 is written as 10 00, and the vector follows in field 3 under tag 1a. The
            // query below uses index 1, so both values are covered.
            m.set_touch_index(0);
            setTouch(m.mutable_pos_and_force());
          },
          {Req("08 01"), Req("10 00"), Req("1a " + touch)}),
      ResultRow<in::SetTouchPosAndForce_Reply>("zq.sd.input.SetTouchPosAndForce.Reply"),
      Row<in::GetTouchPosAndForce>(
          "zq.sd.input.GetTouchPosAndForce",
          [](auto& m) {
            m.set_controller_id(1);
            m.set_touch_index(1);
          },
          {Req("08 01"), Req("10 01")}),
      Row<in::GetTouchPosAndForce_Reply>("zq.sd.input.GetTouchPosAndForce.Reply",
                                         [&](auto& m) { setTouch(m.mutable_result()); }, {Req("0a " + touch)}),
      GestureRow<in::StartTouchpadGesture>("zq.sd.input.StartTouchpadGesture"),
      ResultRow<in::StartTouchpadGesture_Reply>("zq.sd.input.StartTouchpadGesture.Reply"),
      GestureRow<in::ContinueTouchpadGesture>("zq.sd.input.ContinueTouchpadGesture"),
      ResultRow<in::ContinueTouchpadGesture_Reply>("zq.sd.input.ContinueTouchpadGesture.Reply"),
      GestureRow<in::EndTouchpadGesture>("zq.sd.input.EndTouchpadGesture"),
      ResultRow<in::EndTouchpadGesture_Reply>("zq.sd.input.EndTouchpadGesture.Reply"),
      ControllerRow<in::GetTouchpadGesture>("zq.sd.input.GetTouchpadGesture"),
      Row<in::GetTouchpadGesture_Reply>("zq.sd.input.GetTouchpadGesture.Reply",
                                        [](auto& m) { SetGesture(m.mutable_result()); }, {Req("0a " + kGesture)}),
      Row<in::GetTouchpadGestureTypeActive>(
          "zq.sd.input.GetTouchpadGestureTypeActive",
          [&](auto& m) {
            // The id and the type are both varints; 1 and 11 differ, so swapped field numbers
            // would show.
            m.set_controller_id(1);
            m.set_type(gesture11);
          },
          {Req("08 01"), Req("10 0b")}),
      ResultRow<in::GetTouchpadGestureTypeActive_Reply>("zq.sd.input.GetTouchpadGestureTypeActive.Reply"),
      ControllerRow<in::GetActiveTouchpadGestureType>("zq.sd.input.GetActiveTouchpadGestureType"),
      Row<in::GetActiveTouchpadGestureType_Reply>("zq.sd.input.GetActiveTouchpadGestureType.Reply",
                                                  [&](auto& m) { m.set_result(gesture11); }, {Req("08 0b")}),
      Row<in::SetType>(
          "zq.sd.input.SetType",
          [&](auto& m) {
            m.set_controller_id(1);
            m.set_type(type2);
          },
          {Req("08 01"), Req("10 02")}),
      ResultRow<in::SetType_Reply>("zq.sd.input.SetType.Reply"),
      ControllerRow<in::GetType>("zq.sd.input.GetType"),
      Row<in::GetType_Reply>("zq.sd.input.GetType.Reply", [&](auto& m) { m.set_result(type2); }, {Req("08 02")}),
      Row<in::SetDof>(
          "zq.sd.input.SetDof",
          [&](auto& m) {
            m.set_controller_id(1);
            m.set_dof(dof2);
          },
          {Req("08 01"), Req("10 02")}),
      ResultRow<in::SetDof_Reply>("zq.sd.input.SetDof.Reply"),
      ControllerRow<in::GetDof>("zq.sd.input.GetDof"),
      Row<in::GetDof_Reply>("zq.sd.input.GetDof.Reply", [&](auto& m) { m.set_result(dof2); }, {Req("08 02")}),
      ControllerRow<in::ResetInputController>("zq.sd.input.ResetInputController"),
      Row<in::ResetInputController_Reply>("zq.sd.input.ResetInputController.Reply"),
  });
}

TEST(InputCommandsTest, GestureLackingAFieldDoesNotParse) {
  in::StartTouchpadGesture start;
  start.set_controller_id(0);
  SetGesture(start.mutable_touchpad_gesture());
  // Removes one required field two levels down, while the controller id and the rest of the
  // gesture stay in place. The failure can then only come from the radius.
  start.mutable_touchpad_gesture()->clear_radius();
  EXPECT_FALSE(start.IsInitialized());
  // The partial form of serialising writes the message without asking for completeness, which
  // yields well-formed bytes that lack just this field. The checked parse refuses them.
  EXPECT_FALSE(in::StartTouchpadGesture().ParseFromString(start.SerializePartialAsString()));
}

// One query and one change command per quantity; queries carry no field.
template <class Get, class GetReply, class Set, class SetReply>
void AddPair(std::vector<Case>& t, const std::string& name, std::function<void(GetReply&)> fillReply,
             std::function<void(Set&)> fillSet, const std::string& field) {
  // Appends four rows and builds their wire names from one stem: "LeftBlink" gives
  // zq.sd.GetLeftBlink, zq.sd.SetLeftBlink and the reply of each. The query's reply and the change
  // command are both held to the same field hex, so the quantity must have one number and type in
  // both directions.
  t.push_back(Row<Get>("zq.sd.Get" + name));
  t.push_back(Row<GetReply>("zq.sd.Get" + name + ".Reply", fillReply, {Req(field)}));
  t.push_back(Row<Set>("zq.sd.Set" + name, fillSet, {Req(field)}));
  t.push_back(ResultRow<SetReply>("zq.sd.Set" + name + ".Reply"));
}

// Expands to the four type arguments of AddPair, in the order its template expects. For LeftBlink
// these are sd::GetLeftBlink, sd::GetLeftBlink_Reply, sd::SetLeftBlink and sd::SetLeftBlink_Reply.
// A macro is needed because a template cannot paste names together.
#define EYE_PAIR(Name) sd::Get##Name, sd::Get##Name##_Reply, sd::Set##Name, sd::Set##Name##_Reply

TEST(EyeTrackingCommandsTest, WireTable) {
  std::vector<Case> t;
  // The fillers are generic lambdas so that one of them can serve two unrelated types, the query's
  // reply and the change command, as long as both have the same accessor name.
  auto pos = [](auto& m) { SetVec123(m.mutable_position()); };
  auto orient = [](auto& m) { SetIdentity(m.mutable_orientation()); };
  auto conf = [](auto& m) { m.set_confidence(0.5f); };
  auto blink = [](auto& m) { m.set_blink(true); };
  const std::string confField = "0d " + kHalf;
  AddPair<EYE_PAIR(EyeFixationPosition)>(t, "EyeFixationPosition", pos, pos, kPosition);
  AddPair<EYE_PAIR(EyeLeftCenterPosition)>(t, "EyeLeftCenterPosition", pos, pos, kPosition);
  AddPair<EYE_PAIR(EyeRightCenterPosition)>(t, "EyeRightCenterPosition", pos, pos, kPosition);
  AddPair<EYE_PAIR(EyeFixationOrientation)>(t, "EyeFixationOrientation", orient, orient, kOrientationAsField2);
  AddPair<EYE_PAIR(EyeLeftCenterOrientation)>(t, "EyeLeftCenterOrientation", orient, orient,
                                              kOrientationAsField2);
  AddPair<EYE_PAIR(EyeRightCenterOrientation)>(t, "EyeRightCenterOrientation", orient, orient,
                                               kOrientationAsField2);
  AddPair<EYE_PAIR(FixationConfidence)>(t, "FixationConfidence", conf, conf, confField);
  AddPair<EYE_PAIR(LeftCenterConfidence)>(t, "LeftCenterConfidence", conf, conf, confField);
  AddPair<EYE_PAIR(RightCenterConfidence)>(t, "RightCenterConfidence", conf, conf, confField);
  AddPair<EYE_PAIR(LeftBlink)>(t, "LeftBlink", blink, blink, "08 01");
  AddPair<EYE_PAIR(RightBlink)>(t, "RightBlink", blink, blink, "08 01");
  // The number 1 is the last error that parses, as 2 is refused in the enum test below; for the
  // calibration status it is 2, with 3 refused.
  auto error = [](auto& m) { m.set_error(static_cast<sd::ZQEyeTrackingError>(1)); };
  AddPair<EYE_PAIR(Error)>(t, "Error", error, error, "08 01");
  auto status = [](auto& m) { m.set_status(static_cast<sd::ZQEyeTrackingCalibrationStatus>(2)); };
  AddPair<EYE_PAIR(CalibrationStatus)>(t, "CalibrationStatus", status, status, "08 02");
  // Thirteen quantities with four rows each. The count catches a quantity that is dropped from the
  // list, which the row checks alone would not notice.
  EXPECT_EQ(t.size(), 52u);
  CheckAll(t);
}

TEST(EyeTrackingCommandsTest, GoldenBytesOfTheChangeCommands) {
  // The bytes are spelled out in full here rather than composed from the shared fragments, so a
  // mistake in a fragment cannot hide on both sides. The last component is 0.5, which differs from
  // the vector used in the tables.
  sd::SetEyeFixationPosition pos;
  pos.mutable_position()->set_x(1);
  pos.mutable_position()->set_y(2);
  pos.mutable_position()->set_z(0.5f);
  EXPECT_EQ(Hex(pos.SerializeAsString()),
            HexOf("0a 0f 0d 00 00 80 3f 15 00 00 00 40 1d 00 00 00 3f"));
  sd::SetLeftBlink_Reply no;
  // A failed result takes two bytes. Had false been treated as absent, the reply would be empty
  // and the receiver could not parse it.
  no.set_result(false);
  EXPECT_EQ(Hex(no.SerializeAsString()), HexOf("08 00"));
  // Unset values read as their defaults: the zero vector, the identity.
  sd::GetEyeFixationOrientation_Reply empty;
  // Reading an unset submessage gives its default instance. The w component defaults to 1, so the
  // result is a usable rotation and not four zeros.
  EXPECT_EQ(empty.orientation().w(), 1.0f);
  EXPECT_EQ(sd::SetEyeLeftCenterPosition().position().x(), 0.0f);
}

// The orientation of the head-pose and eye-tracking commands travels as field
// 2, that of the input-controller query reply as field 1. Bytes carrying the
// quaternion under the other number leave the field unset (kept as an unknown
// field and written back) and do not parse.
TEST(DeviceCommandsTest, OrientationFieldNumbersArePinned) {
  // Differs from the other form only in the outer tag, 0a in place of 12; length and quaternion
  // are identical.
  const std::string asField1 = "0a 14 " + kQuatIdentity;
  const std::string asField2 = kOrientationAsField2;
  // The message in each case takes the good bytes and also serves as the prototype from which an
  // empty one is made for the wrong bytes.
  struct OrientationCase {
    std::unique_ptr<MessageLite> msg;
    std::string good;
    std::string wrong;
  };
  std::vector<OrientationCase> cases;
  // Takes ownership of the raw pointer, so callers pass a fresh object and keep no handle to it.
  auto add = [&](MessageLite* m, const std::string& good, const std::string& wrong) {
    cases.push_back({std::unique_ptr<MessageLite>(m), good, wrong});
  };
  add(new sd::HeadposeGetOrientation_Reply, asField2, asField1);
  add(new sd::HeadposeSetOrientation, asField2, asField1);
  add(new sd::GetEyeFixationOrientation_Reply, asField2, asField1);
  add(new sd::SetEyeFixationOrientation, asField2, asField1);
  add(new sd::GetEyeLeftCenterOrientation_Reply, asField2, asField1);
  add(new sd::SetEyeLeftCenterOrientation, asField2, asField1);
  add(new sd::GetEyeRightCenterOrientation_Reply, asField2, asField1);
  add(new sd::SetEyeRightCenterOrientation, asField2, asField1);
  // The one row with the two forms exchanged: this reply has the orientation in field 1.
  add(new in::GetOrientation_Reply, asField1, asField2);
  // This command also requires a controller id in field 1, so both inputs begin with 08 00. The
  // wrong form moves the quaternion to field 3, tag 1a, which leaves the missing orientation as
  // the sole reason for the refusal.
  add(new in::SetOrientation, "08 00 " + asField2, "08 00 1a 14 " + kQuatIdentity);
  for (auto& c : cases) {
    SCOPED_TRACE(c.msg->GetTypeName());
    EXPECT_TRUE(c.msg->ParseFromString(Bytes(c.good)));
    // A fresh message keeps the orientation parsed just above out of the second check.
    std::unique_ptr<MessageLite> wrong(c.msg->New());
    EXPECT_FALSE(wrong->ParseFromString(Bytes(c.wrong)));
    // The bytes are well-formed, so the partial parse accepts them; the checked parse failed only
    // for want of the required field.
    ASSERT_TRUE(wrong->ParsePartialFromString(Bytes(c.wrong)));
    EXPECT_FALSE(wrong->IsInitialized());
    EXPECT_EQ(Hex(wrong->SerializePartialAsString()), Hex(Bytes(c.wrong)));
  }
}

// A value outside its enumeration is not stored: it goes to the unknown fields
// (written back after the known ones), the required field stays unset, and a
// checked parse fails.
TEST(DeviceCommandsTest, EnumValuesOutsideTheirRangeAreKeptAsUnknownFields) {
  // A negative enum number is sign-extended to 64 bits before encoding: nine bytes of seven bits
  // cover 63 of them and the tenth holds the last one.
  const std::string negative = "ff ff ff ff ff ff ff ff ff 01";  // -1
  // The flag serves two checks, the result of the checked parse and the completeness after a
  // partial one. They agree because the enum fields in these cases are required.
  struct EnumCase {
    std::unique_ptr<MessageLite> msg;
    std::string bytes;
    bool parses;
  };
  std::vector<EnumCase> cases;
  auto add = [&](MessageLite* m, const std::string& bytes, bool parses) {
    cases.push_back({std::unique_ptr<MessageLite>(m), bytes, parses});
  };
  // Most types come with the value just past their range, and several also with the last one
  // accepted. For the error of the head pose that is 3 against 4.
  add(new sd::HeadposeSetError, "08 03", true);
  add(new sd::HeadposeSetError, "08 04", false);
  add(new sd::HeadposeGetError_Reply, "08 04", false);
  add(new sd::HeadposeSetMode, "08 01", true);
  add(new sd::HeadposeSetMode, "08 02", false);
  add(new sd::HeadposeGetMode_Reply, "08 02", false);
  add(new sd::GetHandTrackingState, "08 01", true);
  add(new sd::GetHandTrackingState, "08 02", false);
  add(new in::GetButtonPressed, "08 01 10 04", true);
  add(new in::GetButtonPressed, "08 01 10 05", false);
  // The bad button stands between two valid fields here, which makes the order of writing back
  // matter; the exact bytes are checked after the loop.
  add(new in::SetButtonPressed, "08 00 10 05 18 01", false);
  add(new in::GetTouchpadGestureTypeActive, "08 00 10 0b", true);
  add(new in::GetTouchpadGestureTypeActive, "08 00 10 0c", false);
  add(new in::SetType, "08 00 10 03", false);
  add(new in::GetDof_Reply, "08 03", false);
  add(new sd::GetError_Reply, "08 01", true);
  add(new sd::GetError_Reply, "08 02", false);
  add(new sd::SetError, "08 02", false);
  add(new sd::GetCalibrationStatus_Reply, "08 02", true);
  add(new sd::GetCalibrationStatus_Reply, "08 03", false);
  add(new sd::SetCalibrationStatus, "08 03", false);
  add(new sd::SetCalibrationStatus, "08 " + negative, false);
  for (auto& c : cases) {
    SCOPED_TRACE(c.msg->GetTypeName() + " " + c.bytes);
    const std::string bytes = Bytes(c.bytes);
    // The checked parse gets its own object, so the partial result examined next comes from the
    // case's message alone.
    std::unique_ptr<MessageLite> checked(c.msg->New());
    EXPECT_EQ(checked->ParseFromString(bytes), c.parses);
    ASSERT_TRUE(c.msg->ParsePartialFromString(bytes));
    EXPECT_EQ(c.msg->IsInitialized(), c.parses);
    // The unknown value follows the known fields when written back.
    std::unique_ptr<MessageLite> again(c.msg->New());
    // The output is compared after a second round trip and not with the input, because an unknown
    // value in the middle moves to the end on the first write. From then on the bytes must stay
    // the same.
    ASSERT_TRUE(again->ParsePartialFromString(c.msg->SerializePartialAsString()));
    EXPECT_EQ(again->SerializePartialAsString(), c.msg->SerializePartialAsString());
  }
  // Where the bad value stands last, the bytes come back unchanged.
  in::GetButtonPressed pressed;
  ASSERT_TRUE(pressed.ParsePartialFromString(Bytes("08 01 10 05")));
  EXPECT_FALSE(pressed.has_button());
  // An unset button reads as 0, which looks like a real button number, so only has_button tells
  // the two apart.
  EXPECT_EQ(pressed.button(), 0);
  EXPECT_EQ(Hex(pressed.SerializePartialAsString()), HexOf("08 01 10 05"));
  in::SetButtonPressed set;
  ASSERT_TRUE(set.ParsePartialFromString(Bytes("08 00 10 05 18 01")));
  // Field 2 with the value 5 moves behind the valid field 3. Nothing is lost, only the order
  // changes.
  EXPECT_EQ(Hex(set.SerializePartialAsString()), HexOf("08 00 18 01 10 05"));
}

TEST(DeviceCommandsTest, LenientReadingOfWellFormedInput) {
  // Any non-zero varint reads as true and is written back as 1.
  sd::SetLeftBlink blink;
  // The payload is 2 on purpose: the normalised output below differs from the input, which shows
  // that the value went through the boolean field and was not kept as unknown bytes.
  ASSERT_TRUE(blink.ParseFromString(Bytes("08 02")));
  EXPECT_TRUE(blink.blink());
  EXPECT_EQ(Hex(blink.SerializeAsString()), HexOf("08 01"));

  // A query that carries fields of its own still parses; they are kept.
  sd::GetLeftBlink query;
  // The message declares no field, so nothing can be missing, and field 1 ends up among the
  // unknown fields.
  ASSERT_TRUE(query.ParseFromString(Bytes("08 01")));
  EXPECT_EQ(Hex(query.SerializeAsString()), HexOf("08 01"));

  // A declared number with another wire type is not the field.
  sd::HeadposeSetConfidence confidence;
  // The float field expects tag 0d, field 1 with four fixed bytes, whereas 08 is field 1 as a
  // varint. The input is skipped as unknown, and the checked parse then fails because the required
  // confidence is still unset.
  EXPECT_FALSE(confidence.ParseFromString(Bytes("08 01")));
  ASSERT_TRUE(confidence.ParsePartialFromString(Bytes("08 01")));
  EXPECT_FALSE(confidence.has_confidence());
  EXPECT_EQ(Hex(confidence.SerializePartialAsString()), HexOf("08 01"));
}

}  // namespace
