/*
 * Checks the conversions between plain records and protobuf messages in both directions: input,
 * hand tracking, world queries, identity, images, graphics and configuration values. Most tests
 * fill a record with distinct values, convert it, look at the message and convert it back. Others
 * build messages with too many, too few or unknown entries and check that the record's fixed
 * arrays are respected and old values are kept or cleared as intended. The fixture captures the
 * log, so refusals can be matched with the errors or warnings they leave.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "logcapture.h"
#include "logger.h"
#include "mathmessages.h"
#include "protoutils.h"

namespace {

// Steady clock time in whole milliseconds, counted from an arbitrary origin and not from a
// calendar date. It can be compared only with timestamps taken from the same clock.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Captures what the conversions log.
class Conversions : public ::testing::Test {
 protected:
  // The texts logged with the given level and function, in order.
  std::vector<std::string> Logged(int level, const std::string& function) {
    std::vector<std::string> texts;
    for (const LogRecord& r : log_.Records()) {
      // Comparing through the std::string compares the characters, not the addresses of two names.
      if (r.level == level && function == r.function) texts.push_back(r.message);
    }
    return texts;
  }
  // Counts every captured record whatever its level or function, for tests that expect silence.
  size_t LogCount() { return log_.Records().size(); }

  // Each test gets a new fixture object and with it a capture of its own, so messages from one
  // test do not count in another.
  LogCapture log_{LOG_LEVEL_INFO};
};

// Every float is different, so two swapped fields cannot cancel out, and each is exact in binary,
// so it can be compared without a tolerance.
TouchpadGestureRecord SampleGesture() {
  TouchpadGestureRecord g;
  g.pos_and_force = glm::vec3(0.25f, -0.5f, 0.75f);
  g.type = zq::sd::ZQInputControllerTouchpadGestureType_Swipe;
  g.direction = zq::sd::ZQInputControllerTouchpadGestureDirection_Direction3;
  g.speed = 1.5f;
  g.distance = 2.5f;
  g.finger_gap = 3.5f;
  g.radius = 4.5f;
  g.angle = 5.5f;
  return g;
}

// Compares field by field and keeps going after a mismatch, so one run lists all the fields that
// differ.
void ExpectSameGesture(const TouchpadGestureRecord& a, const TouchpadGestureRecord& b) {
  EXPECT_EQ(a.pos_and_force, b.pos_and_force);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.direction, b.direction);
  EXPECT_EQ(a.speed, b.speed);
  EXPECT_EQ(a.distance, b.distance);
  EXPECT_EQ(a.finger_gap, b.finger_gap);
  EXPECT_EQ(a.radius, b.radius);
  EXPECT_EQ(a.angle, b.angle);
}

ControllerStateRecord SampleController() {
  ControllerStateRecord r;
  // Four halves make a quaternion of length one, so it is a valid rotation.
  r.orientation = glm::quat(0.5f, 0.5f, 0.5f, 0.5f);
  r.position = glm::vec3(1.0f, 2.0f, 3.0f);
  r.touch_pos_and_force[0] = glm::vec3(0.1f, 0.2f, 0.5f);
  // The third component is the force. It is 0 here, so this touch counts as inactive whatever its
  // flag says.
  r.touch_pos_and_force[1] = glm::vec3(-0.3f, 0.4f, 0.0f);
  r.trigger_normalized = 0.75f;
  r.button_state_move = true;
  // False on purpose, to show that a released button is sent too.
  r.button_state_app = false;
  r.button_state_bumper = true;
  r.button_state_home_tap = true;
  r.is_touch_active[0] = false;  // deliberately stale: the forces decide
  r.is_touch_active[1] = true;
  r.is_connected = true;
  r.touchpad_gesture = SampleGesture();
  r.touchpad_gesture_state = zq::sd::ZQInputControllerTouchpadGestureState_Continue;
  r.type = zq::sd::ZQInputControllerType_Type2;
  r.dof = zq::sd::ZQInputControllerDof_3Dof;
  r.hardware_index = 1;
  return r;
}

// --- Input controller ---

TEST_F(Conversions, ControllerStateIsPublishedWithDerivedTouchFlagsAndTimestamp) {
  const ControllerStateRecord record = SampleController();
  zq::ch::InputControllerDataEvent event;
  zq::ch::TransformChannelDataEvent transform;
  // Two readings around the call bracket the timestamp that the conversion takes itself. Both
  // bounds are inclusive, since all three may fall in the same millisecond.
  const uint64_t before = NowMs();
  // One call fills two messages: the controller state and, separately, the pose. The last argument
  // is the controller id.
  ProtoUtils::ConvertTo(record, &event, &transform, 7);
  const uint64_t after = NowMs();

  // Required fields must all be set, or the message could not be serialized normally; going on
  // without them would only give follow-up failures.
  ASSERT_TRUE(event.IsInitialized()) << event.InitializationErrorString();
  const zq::sd::ZQInputControllerState& state = event.state();
  EXPECT_EQ(state.controller_id(), 7u);
  EXPECT_GE(state.timestamp_ms(), before);
  EXPECT_LE(state.timestamp_ms(), after);

  const auto& c = state.controller();
  ASSERT_EQ(c.touch_pos_and_force_size(), 2);
  // Protobuf messages have no equality operator, so their serialized bytes are compared instead.
  EXPECT_EQ(c.touch_pos_and_force(0).SerializeAsString(), VecMessage(0.1f, 0.2f, 0.5f).SerializeAsString());
  EXPECT_EQ(c.touch_pos_and_force(1).SerializeAsString(), VecMessage(-0.3f, 0.4f, 0.0f).SerializeAsString());
  ASSERT_EQ(c.is_touch_active_size(), 2);
  // The record says inactive and active, the forces say 0.5 and 0; the message has to follow the
  // forces.
  EXPECT_TRUE(c.is_touch_active(0));
  EXPECT_FALSE(c.is_touch_active(1));
  EXPECT_EQ(c.trigger_normalized(), 0.75f);
  EXPECT_TRUE(c.button_state_move());
  EXPECT_FALSE(c.button_state_app());
  // The value alone would also be false if the field were missing; this makes sure it was written.
  EXPECT_TRUE(c.has_button_state_app());
  EXPECT_TRUE(c.button_state_bumper());
  EXPECT_TRUE(c.button_state_home_tap());
  EXPECT_TRUE(c.is_connected());
  EXPECT_EQ(c.touchpad_gesture().type(), zq::sd::ZQInputControllerTouchpadGestureType_Swipe);
  EXPECT_EQ(c.touchpad_gesture().angle(), 5.5f);
  EXPECT_EQ(c.touchpad_gesture_state(), zq::sd::ZQInputControllerTouchpadGestureState_Continue);
  EXPECT_EQ(c.type(), zq::sd::ZQInputControllerType_Type2);
  EXPECT_EQ(c.dof(), zq::sd::ZQInputControllerDof_3Dof);
  EXPECT_EQ(c.hardware_index(), 1u);
  // The pose goes on the transform channel, not into the state.
  EXPECT_FALSE(c.has_position());
  EXPECT_FALSE(c.has_orientation());
  Pose pose;
  ProtoUtils::ConvertTo(transform, &pose);
  EXPECT_EQ(pose.position, record.position);
  EXPECT_EQ(pose.rotation, record.orientation);
}

TEST_F(Conversions, TouchFlagsFollowTheForces) {
  struct Case {
    float force0, force1;
    bool active0, active1;
  };
  const Case cases[] = {
      {0.5f, 0.0f, true, false},   {0.0f, 0.5f, false, true}, {0.0f, 0.0f, false, false},
      {1e-7f, 1.0f, true, true},   {-0.5f, -0.0f, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.force0) + " " + std::to_string(c.force1));
    ControllerStateRecord record;
    record.touch_pos_and_force[0].z = c.force0;
    record.touch_pos_and_force[1].z = c.force1;
    // The flags start as the opposite of the expected result, so a conversion that copied them
    // would fail in every row.
    record.is_touch_active[0] = !c.active0;
    record.is_touch_active[1] = !c.active1;
    zq::ch::InputControllerDataEvent event;
    zq::ch::TransformChannelDataEvent transform;
    ProtoUtils::ConvertTo(record, &event, &transform, 0);
    ASSERT_EQ(event.state().controller().is_touch_active_size(), 2);
    EXPECT_EQ(event.state().controller().is_touch_active(0), c.active0);
    EXPECT_EQ(event.state().controller().is_touch_active(1), c.active1);
  }
}

TEST_F(Conversions, ControllerStateReadBack) {
  ControllerStateRecord record = SampleController();
  // Publishing derives the flags from the forces 0.5 and 0. The record must agree with them here,
  // or the comparison after the round trip would fail.
  record.is_touch_active[0] = true;
  record.is_touch_active[1] = false;
  zq::ch::InputControllerDataEvent event;
  zq::ch::TransformChannelDataEvent transform;
  ProtoUtils::ConvertTo(record, &event, &transform, 1);

  ControllerStateRecord back;
  // A marker that would be lost if the conversion wrote the position.
  back.position = glm::vec3(-9.0f);
  ProtoUtils::ConvertTo(event, &back);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(back.touch_pos_and_force[i], record.touch_pos_and_force[i]) << i;
    EXPECT_EQ(back.is_touch_active[i], record.is_touch_active[i]) << i;
  }
  EXPECT_EQ(back.trigger_normalized, record.trigger_normalized);
  EXPECT_EQ(back.button_state_move, record.button_state_move);
  EXPECT_EQ(back.button_state_app, record.button_state_app);
  EXPECT_EQ(back.button_state_bumper, record.button_state_bumper);
  EXPECT_EQ(back.button_state_home_tap, record.button_state_home_tap);
  EXPECT_EQ(back.is_connected, record.is_connected);
  ExpectSameGesture(back.touchpad_gesture, record.touchpad_gesture);
  EXPECT_EQ(back.touchpad_gesture_state, record.touchpad_gesture_state);
  EXPECT_EQ(back.type, record.type);
  EXPECT_EQ(back.dof, record.dof);
  EXPECT_EQ(back.hardware_index, record.hardware_index);
  // Position and orientation are not read from the state.
  EXPECT_EQ(back.position, glm::vec3(-9.0f));
}

// The record has room for two touches and two flags, while a message can hold any number of
// either, independently of each other.
TEST_F(Conversions, ControllerStateWithTooManyTouchesStaysInBounds) {
  struct Case {
    int touches;
    int flags;
  };
  // Five touches with seven flags overfill both arrays, one touch without flags fills half of one,
  // and no touches with three flags tests the lists apart.
  for (const Case c : {Case{5, 7}, Case{1, 0}, Case{0, 3}}) {
    SCOPED_TRACE(std::to_string(c.touches) + " touches, " + std::to_string(c.flags) + " flags");
    zq::ch::InputControllerDataEvent event;
    auto* controller = event.mutable_state()->mutable_controller();
    // x counts from 1, so slot 0 should receive 1 and slot 1 should receive 2.
    for (int i = 0; i < c.touches; ++i) *controller->add_touch_pos_and_force() = VecMessage(i + 1.0f, 0.0f, 1.0f);
    for (int i = 0; i < c.flags; ++i) controller->add_is_touch_active(true);
    controller->set_trigger_normalized(0.5f);

    ControllerStateRecord record;
    // Slot 1 gets a marker to show whether it was written; slot 0 keeps its initial zero, which is
    // what is expected when there are no touches.
    record.touch_pos_and_force[1] = glm::vec3(-1.0f);
    ProtoUtils::ConvertTo(event, &record);
    EXPECT_EQ(record.touch_pos_and_force[0].x, c.touches > 0 ? 1.0f : 0.0f);
    // Entries the message lacks keep their value.
    EXPECT_EQ(record.touch_pos_and_force[1].x, c.touches > 1 ? 2.0f : -1.0f);
    // Without flags in the message the record's initial false remains; with three, the first two
    // are used.
    EXPECT_EQ(record.is_touch_active[0], c.flags > 0);
    EXPECT_EQ(record.is_touch_active[1], c.flags > 1);
    // The neighbouring fields are untouched by the extra entries.
    EXPECT_EQ(record.trigger_normalized, 0.5f);
    EXPECT_FALSE(record.button_state_move);
    EXPECT_FALSE(record.is_connected);
  }
}

// Goes to the message and back without a controller around it, as gestures can be converted on
// their own.
TEST_F(Conversions, TouchpadGestureRoundTrip) {
  zq::sd::ZQInputControllerTouchpadGesture message;
  ProtoUtils::ConvertTo(SampleGesture(), &message);
  EXPECT_TRUE(message.IsInitialized());
  EXPECT_EQ(message.pos_and_force().SerializeAsString(), VecMessage(0.25f, -0.5f, 0.75f).SerializeAsString());
  EXPECT_EQ(message.finger_gap(), 3.5f);

  TouchpadGestureRecord back;
  ProtoUtils::ConvertTo(message, &back);
  ExpectSameGesture(back, SampleGesture());

  back.pos_and_force = glm::vec3(8.0f);
  ProtoUtils::ConvertTo(zq::sd::ZQInputControllerTouchpadGesture(), &back);
  // Unlike a missing touch entry, a missing vector is read as its default, so the old 8 is
  // replaced by zero.
  EXPECT_EQ(back.pos_and_force, glm::vec3(0.0f));
}

TEST_F(Conversions, ControllerSystemStateRoundTripAndAppending) {
  ControllerSystemStateRecord record;
  record.system_accuracy = 3;
  for (int i = 0; i < 2; ++i) {
    record.controllers[i].controller_id = static_cast<uint8_t>(10 + i);
    record.controllers[i].accuracy = i + 1;
    for (int j = 0; j < 3; ++j) {
      // Gives active, inactive, active for the first controller and the reverse for the second, so
      // swapped controllers or streams are noticed.
      record.controllers[i].streams[j].is_active = (i + j) % 2 == 0;
      record.controllers[i].streams[j].mode = j;
    }
  }
  zq::sd::ZQControllerSystemState message;
  ProtoUtils::ConvertTo(record, &message);
  // A complete record must leave no required field open in the nested controllers and streams
  // either.
  ASSERT_TRUE(message.IsInitialized());
  EXPECT_EQ(message.system_accuracy(), 3);
  ASSERT_EQ(message.controller_states_size(), 2);
  // Ids start at 10, so the second controller is 11 and cannot be mistaken for its index.
  EXPECT_EQ(message.controller_states(1).controller_id(), 11u);
  ASSERT_EQ(message.controller_states(1).streams_size(), 3);
  EXPECT_EQ(message.controller_states(1).streams(2).mode(), 2);

  ControllerSystemStateRecord back;
  ProtoUtils::ConvertTo(message, &back);
  EXPECT_EQ(back.system_accuracy, 3);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(back.controllers[i].controller_id, record.controllers[i].controller_id);
    EXPECT_EQ(back.controllers[i].accuracy, record.controllers[i].accuracy);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(back.controllers[i].streams[j].is_active, record.controllers[i].streams[j].is_active);
      EXPECT_EQ(back.controllers[i].streams[j].mode, record.controllers[i].streams[j].mode);
    }
  }

  // A second conversion appends to what the message holds.
  ProtoUtils::ConvertTo(record, &message);
  // Two states from the first call plus two from the second. Code that reuses a message has to
  // clear it first if it wants only the new states.
  EXPECT_EQ(message.controller_states_size(), 4);
}

TEST_F(Conversions, ControllerSystemStateWithTooManyEntriesStaysInBounds) {
  zq::sd::ZQControllerSystemState message;
  message.set_system_accuracy(zq::sd::ZQControllerCalibAccuracy_Accuracy2);
  // Four controllers with six streams each, against the two controllers and three streams that the
  // record holds.
  for (int i = 0; i < 4; ++i) {
    auto* state = message.add_controller_states();
    state->set_controller_id(20 + i);
    for (int j = 0; j < 6; ++j) {
      auto* stream = state->add_streams();
      stream->set_is_active(true);
      stream->set_mode(zq::sd::ZQControllerMode_Mode3);
    }
  }
  ControllerSystemStateRecord record;
  ProtoUtils::ConvertTo(message, &record);
  // The first entries win in message order: 20 and 21 are kept, 22 and 23 dropped.
  EXPECT_EQ(record.controllers[0].controller_id, 20);
  EXPECT_EQ(record.controllers[1].controller_id, 21);
  EXPECT_EQ(record.controllers[1].streams[2].mode, 3);
  // The accuracy must survive the extra entries as well.
  EXPECT_EQ(record.system_accuracy, 2);
}

// A keyboard event is either a character or a key going up or down. The same message is reused to
// show that converting one kind removes the other.
TEST_F(Conversions, KeyboardEvents) {
  zq::ch::KeyboardDataEvent event;
  ProtoUtils::ConvertTo(KeyboardEventRecord(0x41u), &event);
  EXPECT_EQ(event.data_case(), zq::ch::KeyboardDataEvent::kCharacter);
  EXPECT_EQ(event.character(), 0x41u);

  ProtoUtils::ConvertTo(KeyboardEventRecord(zq::sd::ZQKeyCode_Key11, true, 5u), &event);
  ASSERT_EQ(event.data_case(), zq::ch::KeyboardDataEvent::kKeyUpDown);
  EXPECT_EQ(event.key_up_down().key_code(), zq::sd::ZQKeyCode_Key11);
  EXPECT_TRUE(event.key_up_down().is_down());
  EXPECT_EQ(event.key_up_down().modifiers(), 5u);

  // Back to a character: the other case is gone.
  ProtoUtils::ConvertTo(KeyboardEventRecord(0x7Au), &event);
  EXPECT_EQ(event.data_case(), zq::ch::KeyboardDataEvent::kCharacter);
  EXPECT_FALSE(event.has_key_up_down());

  struct Case {
    KeyboardEventRecord record;
    int kind;
  };
  const Case cases[] = {
      {KeyboardEventRecord(0x263Au), KeyboardEventRecord::kCharacter},
      {KeyboardEventRecord(zq::sd::ZQKeyCode_Key3, false, 2u), KeyboardEventRecord::kKeyUpDown},
  };
  // Goes out and back through a fresh message and compares all getters, including those that the
  // event's kind does not use, so these must come back with their initial values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    zq::ch::KeyboardDataEvent message;
    ProtoUtils::ConvertTo(c.record, &message);
    KeyboardEventRecord back;
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.GetKind(), c.kind);
    EXPECT_EQ(back.GetCharacter(), c.record.GetCharacter());
    EXPECT_EQ(back.GetKeyCode(), c.record.GetKeyCode());
    EXPECT_EQ(back.IsDown(), c.record.IsDown());
    EXPECT_EQ(back.GetModifiers(), c.record.GetModifiers());
  }
  // Valid events are converted without a single log entry.
  EXPECT_EQ(LogCount(), 0u);
}

TEST_F(Conversions, KeyboardEventsOfNoKnownKindAreRefused) {
  zq::ch::KeyboardDataEvent event;
  event.set_character(9);
  // A default record has no kind, so the message keeps the character it had instead of being
  // cleared.
  ProtoUtils::ConvertTo(KeyboardEventRecord(), &event);
  EXPECT_EQ(event.character(), 9u);

  KeyboardEventRecord record(zq::sd::ZQKeyCode_Key4, true, 1u);
  // The same in the other direction: a message with no case set leaves the record as it was.
  ProtoUtils::ConvertTo(zq::ch::KeyboardDataEvent(), &record);
  EXPECT_EQ(record.GetKind(), KeyboardEventRecord::kKeyUpDown);
  EXPECT_EQ(record.GetKeyCode(), zq::sd::ZQKeyCode_Key4);

  // One error per direction. They are logged under the inner namespace although the calls go
  // through ProtoUtils.
  EXPECT_EQ(Logged(LOG_LEVEL_ERROR, "ProtoUtilsDetail::ConvertTo"),
            (std::vector<std::string>{"Encountered wrong event type", "Encountered wrong event type"}));
}

// --- Hand tracking ---

HandStateRecord SampleHand(float base) {
  HandStateRecord hand;
  hand.keypose = zq::sd::ZQHandTrackingKeyPose_Ok;
  hand.hand_confidence = base;
  // Raw values rise from the base and filtered ones fall from it. With a base of 0.5 they end at
  // 9.5 and -8.5, so exchanged arrays agree in the first slot only.
  for (int i = 0; i < 10; ++i) {
    hand.keypose_confidence[i] = base + i;
    hand.keypose_confidence_filtered[i] = base - i;
  }
  // Every third bit is set, from 0 to 21, so a shift by one or two places is noticed.
  for (int i = 0; i < 24; ++i) hand.keypoints_mask[i] = i % 3 == 0;
  hand.hand_center_normalized = glm::vec3(base, 2 * base, 3 * base);
  return hand;
}

// The index is added to each array failure, as the loop would otherwise hide which slot differs.
void ExpectSameHand(const HandStateRecord& a, const HandStateRecord& b) {
  EXPECT_EQ(a.keypose, b.keypose);
  EXPECT_EQ(a.hand_confidence, b.hand_confidence);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(a.keypose_confidence[i], b.keypose_confidence[i]) << i;
    EXPECT_EQ(a.keypose_confidence_filtered[i], b.keypose_confidence_filtered[i]) << i;
  }
  for (int i = 0; i < 24; ++i) EXPECT_EQ(a.keypoints_mask[i], b.keypoints_mask[i]) << i;
  EXPECT_EQ(a.hand_center_normalized, b.hand_center_normalized);
}

TEST_F(Conversions, HandStateReplacesTheListsOfTheMessage) {
  zq::sd::ZQHandTrackingHandState message;
  // Old entries that must disappear. If the conversion appended, the lists would end with 15, 15
  // and 29 entries, and the first value would be 99.
  for (int i = 0; i < 5; ++i) {
    message.add_keypose_confidence(99.0f);
    message.add_keypose_confidence_filtered(99.0f);
    message.add_keypoints_mask(true);
  }
  ProtoUtils::ConvertTo(SampleHand(0.5f), &message);
  ASSERT_TRUE(message.IsInitialized());
  EXPECT_EQ(message.keypose_confidence_size(), 10);
  EXPECT_EQ(message.keypose_confidence_filtered_size(), 10);
  EXPECT_EQ(message.keypoints_mask_size(), 24);
  EXPECT_EQ(message.keypose_confidence(0), 0.5f);
  EXPECT_FALSE(message.keypoints_mask(1));
  // The conversion does not set this field, and that must stay visible to readers of the message.
  EXPECT_FALSE(message.has_hand_flag());

  HandStateRecord back;
  ProtoUtils::ConvertTo(message, &back);
  ExpectSameHand(back, SampleHand(0.5f));
}

// Lists from a message may have any length. Extra entries are ignored, and slots without an entry
// are cleared, unlike controller touches, which keep their old value.
TEST_F(Conversions, HandStateFromOutsideIsBoundedAndZeroFilled) {
  struct Case {
    int mask, confidences, filtered;
  };
  // In the first row 30 mask bits fill all 24 slots, 4 confidences give 1 to 4 followed by six
  // zeros, and 12 filtered values are cut to ten, -1 to -10. The others cover empty lists, exact
  // fits and one very long list.
  const Case cases[] = {{30, 4, 12}, {0, 0, 0}, {24, 10, 10}, {3, 100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mask) + "/" + std::to_string(c.confidences) + "/" + std::to_string(c.filtered));
    zq::sd::ZQHandTrackingHandState message;
    for (int i = 0; i < c.mask; ++i) message.add_keypoints_mask(true);
    for (int i = 0; i < c.confidences; ++i) message.add_keypose_confidence(i + 1.0f);
    for (int i = 0; i < c.filtered; ++i) message.add_keypose_confidence_filtered(-(i + 1.0f));

    HandStateRecord record = SampleHand(100.0f);  // stale values everywhere
    ProtoUtils::ConvertTo(message, &record);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(record.keypoints_mask[i], i < c.mask) << i;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(record.keypose_confidence[i], i < c.confidences ? i + 1.0f : 0.0f) << i;
      EXPECT_EQ(record.keypose_confidence_filtered[i], i < c.filtered ? -(i + 1.0f) : 0.0f) << i;
    }
    // The vector after the arrays is read from the message, not overrun.
    EXPECT_EQ(record.hand_center_normalized, glm::vec3(0.0f));
    // An unset pose reads as the no-hand value, replacing the one from the sample.
    EXPECT_EQ(record.keypose, zq::sd::ZQHandTrackingKeyPose_NoHand);
  }
}

TEST_F(Conversions, HandTrackingDataAndConfiguration) {
  HandTrackingDataRecord data;
  // Different bases for the two hands, so that exchanging left and right would be noticed.
  data.left_hand = SampleHand(1.0f);
  data.right_hand = SampleHand(2.0f);
  zq::sd::ZQHandTrackingData message;
  ProtoUtils::ConvertTo(data, &message);
  ASSERT_TRUE(message.IsInitialized());
  EXPECT_EQ(message.left_hand_state().hand_confidence(), 1.0f);
  EXPECT_EQ(message.right_hand_state().hand_confidence(), 2.0f);
  HandTrackingDataRecord back;
  ProtoUtils::ConvertTo(message, &back);
  ExpectSameHand(back.left_hand, data.left_hand);
  ExpectSameHand(back.right_hand, data.right_hand);

  struct Case {
    int flags;
  };
  // Twelve flags are more than the nine slots, three fill only part of them and zero fills none.
  for (const Case c : {Case{12}, Case{3}, Case{0}}) {
    SCOPED_TRACE(c.flags);
    zq::sd::ZQHandTrackingConfiguration configuration;
    for (int i = 0; i < c.flags; ++i) configuration.add_keypose_enabled(true);
    configuration.set_tracking_enabled(true);
    configuration.set_keypoints_filter_level(zq::sd::ZQKeypointFilterLevel_Level2);
    configuration.set_pose_filter_level(zq::sd::ZQPoseFilterLevel_Level1);
    HandTrackingConfigurationRecord record;
    // All slots start as true, so the absent flags must be cleared actively: with three flags,
    // slots 3 to 8 have to become false.
    for (bool& flag : record.keypose_enabled) flag = true;
    ProtoUtils::ConvertTo(configuration, &record);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(record.keypose_enabled[i], i < c.flags) << i;
    EXPECT_TRUE(record.tracking_enabled);
    EXPECT_EQ(record.keypoints_filter_level, 2);
    EXPECT_EQ(record.pose_filter_level, 1);
  }

  // Keypoint poses go through the pose conversion.
  Pose pose;
  // The rotation keeps its initial identity, which must be sent as a w of 1 and not left at zero.
  pose.position = glm::vec3(0.0f, 1.0f, 0.0f);
  zq::math::ZQTransform transform;
  ProtoUtils::ConvertTo(pose, &transform);
  EXPECT_EQ(transform.position().y(), 1.0f);
  EXPECT_EQ(transform.rotation().w(), 1.0f);
}

// --- World queries ---

TEST_F(Conversions, WorldQueriesRoundTripFieldByField) {
  // Nine different components, so vectors or axes that change places show up in the single-field
  // checks as well as after the round trip.
  const glm::vec3 a(1.0f, 2.0f, 3.0f), b(4.0f, 5.0f, 6.0f), c(7.0f, 8.0f, 9.0f);
  // The constructor takes w first, so w and y are 0.5 while x and z are -0.5. A conversion that
  // starts with x would flip the signs.
  const glm::quat q(0.5f, -0.5f, 0.5f, -0.5f);

  // Values are given in member order: center, rotation, extents. Reordering the members would
  // change what this test sends.
  MeshingExtentsRecord meshing{a, q, b};
  zq::sd::ZQMeshingExtents meshingMessage;
  ProtoUtils::ConvertTo(meshing, &meshingMessage);
  EXPECT_TRUE(meshingMessage.IsInitialized());
  EXPECT_EQ(meshingMessage.center().x(), 1.0f);
  EXPECT_EQ(meshingMessage.rotation().w(), 0.5f);
  EXPECT_EQ(meshingMessage.extents().z(), 6.0f);
  MeshingExtentsRecord meshingBack;
  ProtoUtils::ConvertTo(meshingMessage, &meshingBack);
  EXPECT_EQ(meshingBack.center, a);
  EXPECT_EQ(meshingBack.rotation, q);
  EXPECT_EQ(meshingBack.extents, b);

  PlanesQueryRecord planes{17u, a, q, b, 40u, 0.25f, 0.75f};
  zq::sd::ZQPlanesQueryBegin planesMessage;
  ProtoUtils::ConvertTo(planes, &planesMessage);
  EXPECT_TRUE(planesMessage.IsInitialized());
  // The message's field names are neutral: the first integer carries the flags and the second one,
  // below, the maximum number of results.
  EXPECT_EQ(planesMessage.query().uint_value1(), 17u);
  EXPECT_EQ(planesMessage.query().box_center().y(), 2.0f);
  EXPECT_EQ(planesMessage.query().box_rotation().x(), -0.5f);
  EXPECT_EQ(planesMessage.query().box_extents().x(), 4.0f);
  EXPECT_EQ(planesMessage.query().uint_value2(), 40u);
  EXPECT_EQ(planesMessage.query().float_value1(), 0.25f);
  EXPECT_EQ(planesMessage.query().float_value2(), 0.75f);
  PlanesQueryRecord planesBack;
  ProtoUtils::ConvertTo(planesMessage, &planesBack);
  EXPECT_EQ(planesBack.flags, 17u);
  EXPECT_EQ(planesBack.bounds_center, a);
  EXPECT_EQ(planesBack.bounds_rotation, q);
  EXPECT_EQ(planesBack.bounds_extents, b);
  EXPECT_EQ(planesBack.max_results, 40u);
  EXPECT_EQ(planesBack.float_value1, 0.25f);
  EXPECT_EQ(planesBack.float_value2, 0.75f);

  RaycastQueryRecord ray{a, b, c, 640u, 480u, 1.25f, true};
  zq::sd::ZQRaycastQuery rayMessage;
  ProtoUtils::ConvertTo(ray, &rayMessage);
  EXPECT_TRUE(rayMessage.IsInitialized());
  // The three vectors are position, direction and up, in that order. Checking the message itself
  // matters, because the same swap in both directions would survive a round trip.
  EXPECT_EQ(rayMessage.vector1().x(), 1.0f);
  EXPECT_EQ(rayMessage.vector2().x(), 4.0f);
  EXPECT_EQ(rayMessage.vector3().x(), 7.0f);
  EXPECT_EQ(rayMessage.uint_value1(), 640u);
  EXPECT_EQ(rayMessage.uint_value2(), 480u);
  EXPECT_EQ(rayMessage.float_value(), 1.25f);
  EXPECT_TRUE(rayMessage.flag());
  RaycastQueryRecord rayBack;
  ProtoUtils::ConvertTo(rayMessage, &rayBack);
  EXPECT_EQ(rayBack.position, a);
  EXPECT_EQ(rayBack.direction, b);
  EXPECT_EQ(rayBack.up_vector, c);
  EXPECT_EQ(rayBack.width, 640u);
  EXPECT_EQ(rayBack.height, 480u);
  EXPECT_EQ(rayBack.horizontal_fov, 1.25f);
  EXPECT_TRUE(rayBack.collide_with_unobserved);

  // The state enum is nested in the result message, and the record takes it as a plain number, 2.
  RaycastResultRecord hit{a, b, 0.5f, zq::sd::ZQRaycastResult::ZQRaycastResultState_State2};
  zq::sd::ZQRaycastResult hitMessage;
  ProtoUtils::ConvertTo(hit, &hitMessage);
  EXPECT_TRUE(hitMessage.IsInitialized());
  EXPECT_EQ(hitMessage.state(), zq::sd::ZQRaycastResult::ZQRaycastResultState_State2);
  RaycastResultRecord hitBack;
  ProtoUtils::ConvertTo(hitMessage, &hitBack);
  EXPECT_EQ(hitBack.hitpoint, a);
  EXPECT_EQ(hitBack.normal, b);
  EXPECT_EQ(hitBack.confidence, 0.5f);
  EXPECT_EQ(hitBack.state, 2);
  // An unset state reads its default, -1.
  ProtoUtils::ConvertTo(zq::sd::ZQRaycastResult(), &hitBack);
  EXPECT_EQ(hitBack.state, -1);
}

// --- Identity and image tracking ---

TEST_F(Conversions, IdentityAndImageTracking) {
  IdentityAttributeRecord attribute{zq::sd::ZQIdentityAttributeKey_Key5, "given_name", "Ada", true, false};
  zq::sd::ZQIdentityAttribute attributeMessage;
  ProtoUtils::ConvertTo(attribute, &attributeMessage);
  EXPECT_TRUE(attributeMessage.IsInitialized());
  EXPECT_EQ(attributeMessage.key(), zq::sd::ZQIdentityAttributeKey_Key5);
  EXPECT_EQ(attributeMessage.name(), "given_name");
  EXPECT_EQ(attributeMessage.value(), "Ada");
  EXPECT_TRUE(attributeMessage.flag1());
  EXPECT_FALSE(attributeMessage.flag2());
  // A missing text goes out empty instead of crashing.
  IdentityAttributeRecord missing;
  // The message still holds the texts from above, so the conversion has to overwrite them and not
  // just skip the missing ones.
  ProtoUtils::ConvertTo(missing, &attributeMessage);
  EXPECT_EQ(attributeMessage.name(), "");
  EXPECT_EQ(attributeMessage.value(), "");

  zq::sd::ZQImageTrackerSettings settingsMessage;
  // The settings are a temporary; the message holds plain values and does not depend on it
  // afterwards.
  ProtoUtils::ConvertTo(ImageTrackerSettingsRecord{12u, true}, &settingsMessage);
  EXPECT_EQ(settingsMessage.uint_value(), 12u);
  EXPECT_TRUE(settingsMessage.flag());
  ImageTrackerSettingsRecord settings;
  ProtoUtils::ConvertTo(settingsMessage, &settings);
  EXPECT_EQ(settings.uint_value, 12u);
  EXPECT_TRUE(settings.flag);

  zq::sd::ZQImageTrackerTargetResult result;
  ProtoUtils::ConvertTo(ImageTargetStatus_Status2, &result);
  EXPECT_EQ(result.status(), zq::sd::ZQImageTrackerTargetStatus_Status2);
  // Starts at a value other than the expected default, so it is clear that the conversion wrote
  // something.
  ImageTargetStatus status = ImageTargetStatus_Status0;
  ProtoUtils::ConvertTo(zq::sd::ZQImageTrackerTargetResult(), &status);
  // An empty result has no status set and reads as Status1, not as the value numbered zero.
  EXPECT_EQ(status, ImageTargetStatus_Status1);

  zq::sd::ZQImageTrackerTargetSettings target;
  target.set_text("poster");
  target.set_float_value(0.3f);
  target.set_flag1(false);
  target.set_flag2(true);
  ImageTargetSettingsRecord targetRecord;
  ProtoUtils::ConvertTo(target, &targetRecord);
  // Compares the two addresses. The record's name points into the message, so it is valid only
  // while the message lives and its text is not changed.
  EXPECT_EQ(targetRecord.name, target.text().c_str());  // borrowed, not copied
  EXPECT_STREQ(targetRecord.name, "poster");
  EXPECT_EQ(targetRecord.float_value, 0.3f);
  EXPECT_FALSE(targetRecord.flag1);
  EXPECT_TRUE(targetRecord.flag2);
}

// --- Graphics ---

TEST_F(Conversions, FrameParamsGoToTheirFieldNumbers) {
  // Different numbers for all fields of the same type, so a value that lands in the wrong field is
  // noticed.
  FrameParamsRecord params;
  params.version = 3;
  params.near_plane = 0.1f;
  params.far_plane = 100.0f;
  params.focal_distance = 2.0f;
  params.stereo_depth = 50.0f;
  params.surface_ratio = 0.5f;
  params.vignette = true;
  params.protected_output = true;
  params.projection_mode = 4;

  zq::sd::FrameParams message;
  ProtoUtils::ConvertTo(params, &message);
  // The trailing numbers are the field numbers. They do not follow the order used above: version
  // is set first there but is number 7 here, so the copy has to go by name.
  EXPECT_EQ(message.near_plane(), 0.1f);        // 1
  EXPECT_EQ(message.far_plane(), 100.0f);       // 2
  EXPECT_EQ(message.focal_distance(), 2.0f);    // 3
  EXPECT_EQ(message.projection_mode(), 4);      // 4
  EXPECT_EQ(message.surface_ratio(), 0.5f);     // 5
  EXPECT_TRUE(message.protected_output());      // 6
  EXPECT_EQ(message.version(), 3);              // 7
  EXPECT_EQ(message.stereo_depth(), 50.0f);     // 8
  EXPECT_TRUE(message.vignette());              // 9
  // Presence is checked too, since a field that was never written would still return a default.
  EXPECT_TRUE(message.has_version() && message.has_vignette() && message.has_stereo_depth());

  FrameParamsRecord back;
  ProtoUtils::ConvertTo(message, &back);
  EXPECT_EQ(back.version, 3);
  EXPECT_EQ(back.near_plane, 0.1f);
  EXPECT_EQ(back.far_plane, 100.0f);
  EXPECT_EQ(back.focal_distance, 2.0f);
  EXPECT_EQ(back.stereo_depth, 50.0f);
  EXPECT_EQ(back.surface_ratio, 0.5f);
  EXPECT_TRUE(back.vignette);
  EXPECT_TRUE(back.protected_output);
  EXPECT_EQ(back.projection_mode, 4);
}

ClipExtentsRecord SampleExtents(uint32_t id) {
  ClipExtentsRecord extents;
  extents.virtual_camera_id = id;
  // Each matrix is numbered by its id: camera 1 holds 100 to 115, camera 2 holds 200 to 215. Both
  // the source and the slot can be read from any value.
  for (int i = 0; i < 16; ++i) extents.projection[i] = static_cast<float>(id * 100 + i);
  extents.transform.position = glm::vec3(static_cast<float>(id), 0.0f, 0.0f);
  return extents;
}

// Exact comparison is possible because the sample values are small whole numbers.
void ExpectSameExtents(const ClipExtentsRecord& a, const ClipExtentsRecord& b) {
  EXPECT_EQ(a.virtual_camera_id, b.virtual_camera_id);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a.projection[i], b.projection[i]) << i;
  EXPECT_EQ(a.transform.position, b.transform.position);
  EXPECT_EQ(a.transform.rotation, b.transform.rotation);
}

TEST_F(Conversions, ClipExtentsRoundTrip) {
  ClipExtentsArrayRecord record;
  record.count = 2;
  // The full extents get an id apart from the two cameras, so they cannot be confused with an
  // array entry.
  record.full_extents = SampleExtents(9);
  record.extents[0] = SampleExtents(1);
  record.extents[1] = SampleExtents(2);

  zq::sd::ClipExtentsInfoArray message;
  ProtoUtils::ConvertTo(record, &message);
  ASSERT_TRUE(message.IsInitialized());
  EXPECT_EQ(message.num_virtual_cameras(), 2u);
  ASSERT_EQ(message.virtual_camera_extents_size(), 2);
  EXPECT_EQ(message.full_extents().projection().matrix_size(), 16);
  // The last entry of the second camera: 2 * 100 + 15.
  EXPECT_EQ(message.virtual_camera_extents(1).projection().matrix(15), 215.0f);

  ClipExtentsArrayRecord back;
  ProtoUtils::ConvertTo(message, &back);
  EXPECT_EQ(back.count, 2u);
  ExpectSameExtents(back.full_extents, record.full_extents);
  ExpectSameExtents(back.extents[0], record.extents[0]);
  ExpectSameExtents(back.extents[1], record.extents[1]);
}

TEST_F(Conversions, ClipExtentsCountsFromOutsideAreBounded) {
  struct Case {
    uint32_t claimed;
    int present;
    uint32_t expected;
  };
  // The result is the smallest of the claimed count, the entries present and the two slots of the
  // record. Five claimed with one present gives 1, three of each gives 2, and 200 claimed with
  // none present gives 0.
  const Case cases[] = {{5, 1, 1}, {1, 3, 1}, {3, 3, 2}, {200, 0, 0}, {0, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.claimed) + " claimed, " + std::to_string(c.present) + " present");
    zq::sd::ClipExtentsInfoArray message;
    message.set_num_virtual_cameras(c.claimed);
    // Ids start at 1, so slot i must hold i + 1 and a slot that was never filled stands out.
    for (int i = 0; i < c.present; ++i) ProtoUtils::ConvertTo(SampleExtents(i + 1), message.add_virtual_camera_extents());
    ClipExtentsArrayRecord record;
    ProtoUtils::ConvertTo(message, &record);
    EXPECT_EQ(record.count, c.expected);
    for (uint32_t i = 0; i < c.expected; ++i) EXPECT_EQ(record.extents[i].virtual_camera_id, i + 1);
  }

  // A record whose count runs past its own array sends only what it holds.
  ClipExtentsArrayRecord record;
  // Only the count is wrong here; the array itself holds its initial entries.
  record.count = 9;
  zq::sd::ClipExtentsInfoArray message;
  ProtoUtils::ConvertTo(record, &message);
  // The count sent must match the number of entries sent, so both are cut to the same limit.
  EXPECT_EQ(message.num_virtual_cameras(), ClipExtentsArrayRecord::kMaxExtents);
  EXPECT_EQ(message.virtual_camera_extents_size(), static_cast<int>(ClipExtentsArrayRecord::kMaxExtents));

  // A projection of more than sixteen entries fills sixteen.
  zq::sd::ClipExtentsInfo info;
  // Each entry equals its index, so 15 in the last slot proves that the first sixteen were taken.
  for (int i = 0; i < 30; ++i) info.mutable_projection()->add_matrix(static_cast<float>(i));
  info.set_virtual_camera_id(4);
  ClipExtentsRecord extents;
  ProtoUtils::ConvertTo(info, &extents);
  EXPECT_EQ(extents.projection[15], 15.0f);
  EXPECT_EQ(extents.virtual_camera_id, 4u);
  // The message has no transform, and a missing one becomes the identity rotation with w of 1.
  EXPECT_EQ(extents.transform.rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
}

TEST_F(Conversions, SurfaceFormatsAreChecked) {
  // The same struct serves both directions: one number is the input and the other the expected
  // output. For refused rows the expected number is not used.
  struct Case {
    uint32_t device;
    bool ok;
    int message;
  };
  // 0, 5 and 7 keep their number, and 0x7FFFFFFF becomes 0. 8 and 0xFFFFFFFF are refused.
  const Case toMessage[] = {{0, true, 0}, {5, true, 5}, {7, true, 7}, {0x7FFFFFFF, true, 0}, {8, false, -1},
                            {0xFFFFFFFF, false, -1}};
  for (const Case& c : toMessage) {
    SCOPED_TRACE(c.device);
    // A known starting value, so that a refusal can be shown to leave the output at 3.
    zq::sd::SurfaceFormat out = zq::sd::SurfaceFormat_Format3;
    EXPECT_EQ(ProtoUtilsDetail::ConvertToChecked(static_cast<DeviceSurfaceFormat>(c.device), &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.message : 3);
  }
  // Here the message number is the input. Going back, 0 always becomes 0, so 0x7FFFFFFF does not
  // survive a round trip.
  const Case fromMessage[] = {{0, true, 0}, {6, true, 6}, {7, true, 7}, {8, false, 8}, {0xFFFFFFFF, false, -1}};
  for (const Case& c : fromMessage) {
    SCOPED_TRACE(c.message);
    DeviceSurfaceFormat out = DeviceSurfaceFormat_Format2;
    EXPECT_EQ(ProtoUtilsDetail::ConvertToChecked(static_cast<zq::sd::SurfaceFormat>(c.message), &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.device : 2u);
  }
  // Two refused values in each direction, with one error for each.
  EXPECT_EQ(Logged(LOG_LEVEL_ERROR, "ProtoUtilsDetail::ConvertToChecked").size(), 4u);
  EXPECT_EQ(Logged(LOG_LEVEL_ERROR, "ProtoUtilsDetail::ConvertToChecked")[0], "Unhandled surface format");
}

// --- Configuration values ---

zq::cfg::Variant FloatList(std::vector<float> values) {
  zq::cfg::Variant v;
  // The list is created by the first value; without values the variant stays unset.
  for (float f : values) v.mutable_float_list()->add_values(f);
  return v;
}

zq::cfg::Variant IntList(std::vector<int64_t> values) {
  zq::cfg::Variant v;
  // As with floats, an empty argument gives a variant that holds nothing, not an empty list.
  for (int64_t i : values) v.mutable_integer_list()->add_values(i);
  return v;
}

zq::cfg::Variant Scalar(float f) {
  zq::cfg::Variant v;
  v.set_float_value(f);
  return v;
}

zq::cfg::Variant Integer(int64_t i) {
  zq::cfg::Variant v;
  // Whole numbers are stored as a separate kind, so the conversions have to handle them beside
  // floats.
  v.set_integer_value(i);
  return v;
}

zq::cfg::Variant Text(const std::string& s) {
  zq::cfg::Variant v;
  v.set_string_value(s);
  return v;
}

TEST_F(Conversions, ConfigurationVectors) {
  // No row produces -7, so an output that still has it was not written.
  const glm::vec3 untouched(-7.0f);
  struct Case {
    const char* name;
    zq::cfg::Variant value;
    glm::vec3 expected;
  };
  // A single number fills all three components. Lists need at least three entries, and further
  // ones are ignored; shorter lists, text and an unset variant are refused.
  const Case cases[] = {
      {"float", Scalar(2.5f), glm::vec3(2.5f)},
      {"integer", Integer(-3), glm::vec3(-3.0f)},
      {"float list", FloatList({1, 2, 3}), glm::vec3(1, 2, 3)},
      {"long float list", FloatList({1, 2, 3, 4}), glm::vec3(1, 2, 3)},
      {"integer list", IntList({4, 5, 6}), glm::vec3(4, 5, 6)},
      {"short list", FloatList({1, 2}), untouched},
      {"short integer list", IntList({}), untouched},
      {"text", Text("1,2,3"), untouched},
      {"nothing", zq::cfg::Variant(), untouched},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glm::vec3 out = untouched;
    ProtoUtils::ConvertTo(c.value, &out);
    EXPECT_EQ(out, c.expected);
    // Counts the refusals from the table itself, so new rows need no change to the log check.
    if (c.expected == untouched) ++refused;
  }
  const auto warnings = Logged(LOG_LEVEL_WARNING, "ProtoUtilsDetail::ConvertTo");
  // One warning per refusal and none for the rows that convert.
  ASSERT_EQ(static_cast<int>(warnings.size()), refused);
  EXPECT_EQ(warnings[0], "no matching vector 3 definition in configuration setting message");
}

TEST_F(Conversions, ConfigurationFourVectors) {
  const glm::vec4 untouched(-7.0f);
  struct Case {
    const char* name;
    zq::cfg::Variant value;
    glm::vec4 expected;
  };
  // Three entries get a fourth component of 1, while a single number fills all four, so 0.5 ends
  // with 0.5. Of five entries the first four are used.
  const Case cases[] = {
      {"float", Scalar(0.5f), glm::vec4(0.5f)},
      {"integer", Integer(2), glm::vec4(2.0f)},
      {"three floats", FloatList({1, 2, 3}), glm::vec4(1, 2, 3, 1)},
      {"four floats", FloatList({1, 2, 3, 4}), glm::vec4(1, 2, 3, 4)},
      {"five integers", IntList({1, 2, 3, 4, 5}), glm::vec4(1, 2, 3, 4)},
      {"three integers", IntList({7, 8, 9}), glm::vec4(7, 8, 9, 1)},
      {"two floats", FloatList({1, 2}), untouched},
      {"text", Text("x"), untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glm::vec4 out = untouched;
    ProtoUtils::ConvertTo(c.value, &out);
    EXPECT_EQ(out, c.expected);
  }
  // The two refused rows, the short list and the text, each leave one warning.
  EXPECT_EQ(Logged(LOG_LEVEL_WARNING, "ProtoUtilsDetail::ConvertTo"),
            std::vector<std::string>(2, "no matching vector 3 or 4 definition in configuration setting message"));
}

TEST_F(Conversions, ConfigurationQuaternions) {
  // All zeros is no rotation, so it cannot be mistaken for a result.
  const glm::quat untouched(0.0f, 0.0f, 0.0f, 0.0f);
  // Sine and cosine of 45 degrees, about 0.7071. A quaternion uses half the angle, so a turn of 90
  // degrees has this value in w and on its axis.
  const float h = std::sqrt(0.5f);
  struct Case {
    const char* name;
    zq::cfg::Variant value;
    glm::quat expected;  // w first
  };
  // The length decides the meaning: three entries are angles in degrees, four are the components
  // themselves, taken without normalizing, as 10, 20, 30, 40 shows. Five are refused, where the
  // vector conversions would ignore the extra ones, and a single number is refused too.
  const Case cases[] = {
      {"integer degrees about z", IntList({0, 0, 90}), glm::quat(h, 0.0f, 0.0f, h)},
      {"float degrees about x", FloatList({90, 0, 0}), glm::quat(h, h, 0.0f, 0.0f)},
      {"zero angles", FloatList({0, 0, 0}), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)},
      {"four entries are w, x, y, z", FloatList({10, 20, 30, 40}), glm::quat(10.0f, 20.0f, 30.0f, 40.0f)},
      {"four integers", IntList({1, 0, 0, 0}), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)},
      {"two entries", FloatList({1, 2}), untouched},
      {"five entries", FloatList({1, 2, 3, 4, 5}), untouched},
      {"single float", Scalar(1.0f), untouched},
      {"text", Text("identity"), untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glm::quat out = untouched;
    ProtoUtils::ConvertTo(c.value, &out);
    // A small tolerance is needed because the angles go through trigonometric functions.
    EXPECT_NEAR(out.w, c.expected.w, 1e-6f);
    EXPECT_NEAR(out.x, c.expected.x, 1e-6f);
    EXPECT_NEAR(out.y, c.expected.y, 1e-6f);
    EXPECT_NEAR(out.z, c.expected.z, 1e-6f);
  }
  // Four refusals: two entries, five entries, the single float and the text.
  EXPECT_EQ(Logged(LOG_LEVEL_WARNING, "ProtoUtilsDetail::ConvertTo"),
            std::vector<std::string>(4, "no matching quaternion definition in configuration setting message"));
}

}  // namespace
