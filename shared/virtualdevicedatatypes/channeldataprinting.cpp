// One-line descriptions of channel data events for diagnostics.

#include <iomanip>
#include <sstream>

#include "bufferdescriptors.pb.h"
#include "eyetracking.pb.h"
#include "persistentcoordframe.pb.h"
#include "protoutils.h"

namespace {

// "name=value " for a field that is set. Booleans print as 1 or 0 and
// enumerations as their numbers, which is what the stream does by default.
template <typename T>
void Field(std::ostream& out, bool has, const char* name, const T& value) {
  // An unset field leaves no trace, so a field explicitly set to 0 can be told from one never set.
  // The trailing space separates it from whatever follows.
  if (has) out << name << "=" << value << " ";
}

// A list: the opening text, the entries separated by `separator`, then
// `close`.
template <typename Repeated, typename WriteEntry>
void List(std::ostream& out, const char* open, const Repeated& entries, const char* separator,
          const char* close, WriteEntry write) {
  // The opening and closing texts are written even for an empty list. Entries true and false with
  // ", " between them give "keypoints_mask=[1, 0] " when the closing text is "] ".
  out << open;
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out << separator;
    first = false;
    write(entry);
  }
  out << close;
}

// The field name is used three times: for the presence check, as the printed label and for the
// getter, so the label can't drift from the field. It needs a field with a has_ method; repeated
// fields go through List instead. The message argument is evaluated twice, so pass an expression
// without side effects.
#define ZQ_FIELD(out, message, name) Field((out), (message).has_##name(), #name, (message).name())

// The Describe overloads give TryDescribe one name to call for every event type. They must all
// stand above that template: its call finds them by ordinary lookup at the point of definition,
// since the argument types don't lead the compiler into this unnamed namespace.
void Describe(std::ostream& out, const zq::ch::Vec3ChannelDataEvent& e) { out << e; }

void Describe(std::ostream& out, const zq::ch::QuatChannelDataEvent& e) { out << e; }

void Describe(std::ostream& out, const zq::ch::TransformChannelDataEvent& e) {
  out << e << " ";
  ZQ_FIELD(out, e, absolute_position);
  ZQ_FIELD(out, e, absolute_orientation);
  ZQ_FIELD(out, e, translate_relative);
  ZQ_FIELD(out, e, rotate_relative);
}

void Describe(std::ostream& out, const zq::ch::IndexedTransformChannelDataEvent& e) { out << e; }

void Describe(std::ostream& out, const zq::ch::IntegerChannelDataEvent& e) {
  // An unset value gives an empty description, yet the event still counts as recognised.
  if (e.has_value()) out << e.value();
}

// There is no presence check here: an absent timestamp reads as the default message, and its
// default value is printed.
void Describe(std::ostream& out, const zq::ch::TimestampChannelDataEvent& e) { out << e.timestamp().value(); }

void Describe(std::ostream& out, const zq::ch::HeadTrackingStateDataEvent& e) {
  ZQ_FIELD(out, e, mode);
  ZQ_FIELD(out, e, confidence);
  ZQ_FIELD(out, e, error);
  ZQ_FIELD(out, e, map_events);
}

void Describe(std::ostream& out, const zq::ch::GraphicsContractChannelDataEvent& e) {
  ZQ_FIELD(out, e, contract_id);
  // Without camera information the line ends after the contract id, instead of showing an empty
  // camera list.
  if (!e.has_virtual_camera_info()) return;
  const zq::sd::VirtualCameraInfoArray& info = e.virtual_camera_info();
  ZQ_FIELD(out, info, num_virtual_cameras);
  ZQ_FIELD(out, info, viewport);
  // No separator is needed, because each camera brings its own braces: two cameras read as
  // "[{...}{...}]".
  List(out, "virtual_cameras=[", info.virtual_cameras(), "", "]", [&](const zq::sd::VirtualCameraInfo& camera) {
    out << "{";
    ZQ_FIELD(out, camera, left_half_angle);
    ZQ_FIELD(out, camera, right_half_angle);
    ZQ_FIELD(out, camera, top_half_angle);
    ZQ_FIELD(out, camera, bottom_half_angle);
    // The dots are fixed text written after the angles, whatever the camera holds.
    out << " ... }";
  });
}

void DescribeHand(std::ostream& out, const zq::sd::ZQHandTrackingHandState& hand) {
  out << "{ ";
  ZQ_FIELD(out, hand, keypose);
  ZQ_FIELD(out, hand, hand_confidence);
  ZQ_FIELD(out, hand, hand_center_normalized);
  // The precision stays on the stream for everything written after the
  // first confidence, the second hand included.
  List(out, "keypose_confidence=[", hand.keypose_confidence(), ", ", "] ",
       [&](float value) { out << std::setprecision(3) << value; });
  // The closing text carries the space that a plain field would add itself, so the next item stays
  // apart.
  List(out, "keypoints_mask=[", hand.keypoints_mask(), ", ", "] ", [&](bool flag) { out << flag; });
  out << "}";
}

// Both hands are written whether or not they are set. An absent hand reads as the default message
// and shows as "{ keypose_confidence=[] keypoints_mask=[] }", so the left hand is always the one
// before the comma.
void Describe(std::ostream& out, const zq::ch::HandTrackingDataEvent& e) {
  DescribeHand(out, e.data().left_hand_state());
  out << ",";
  DescribeHand(out, e.data().right_hand_state());
}

// A single keypoint is also accepted as a payload of its own, besides being an entry of the list
// event below.
void Describe(std::ostream& out, const zq::ch::HandTrackingKeypoint& e) { out << e; }

void Describe(std::ostream& out, const zq::ch::HandTrackingKeypointDataEvent& e) {
  List(out, "keypoints=[", e.keypoints(), ", ", "]", [&](const zq::ch::HandTrackingKeypoint& k) { out << k; });
}

void Describe(std::ostream& out, const zq::ch::ImageTargetResultDataEvent& e) {
  ZQ_FIELD(out, e.result(), status);
}

void Describe(std::ostream& out, const zq::ch::SharedBufferChannelDataUpdatedEvent& e) {
  ZQ_FIELD(out, e, generation);
  ZQ_FIELD(out, e, server_memory_id);
  ZQ_FIELD(out, e, updated_offset);
  ZQ_FIELD(out, e, updated_size);
  if (e.has_descriptor()) {
    out << "descriptor={";
    ZQ_FIELD(out, e.descriptor(), buffersize);
    // The case is the field number of the descriptor variant that is set, or 0 when none is. Of
    // the descriptor's contents only buffersize is written out.
    out << "case=" << static_cast<int>(e.descriptor().descriptor_case()) << "}";
  }
}

void Describe(std::ostream& out, const zq::ch::EyeTrackingStateDataEvent& e) {
  const zq::sd::ZQEyeTrackingState& s = e.state();
  ZQ_FIELD(out, s, fixation_confidence);
  ZQ_FIELD(out, s, left_center_confidence);
  ZQ_FIELD(out, s, right_center_confidence);
  ZQ_FIELD(out, s, left_blink);
  ZQ_FIELD(out, s, right_blink);
  ZQ_FIELD(out, s, error);
  ZQ_FIELD(out, s, calibration_status);
}

void Describe(std::ostream& out, const zq::ch::InputControllerDataEvent& e) {
  const zq::sd::ZQInputControllerState& state = e.state();
  ZQ_FIELD(out, state, controller_id);
  // An absent controller reads as the default message, so its two lists still appear, empty, while
  // its unset fields are skipped.
  const zq::sd::ZQInputControllerState::Controller& c = state.controller();
  List(out, "touch_pos_and_force=[", c.touch_pos_and_force(), ", ", "] ",
       [&](const zq::math::ZQVec3f& v) { out << v; });
  ZQ_FIELD(out, c, trigger_normalized);
  ZQ_FIELD(out, c, button_state_move);
  ZQ_FIELD(out, c, button_state_app);
  ZQ_FIELD(out, c, button_state_bumper);
  ZQ_FIELD(out, c, button_state_home_tap);
  List(out, "is_touch_active=[", c.is_touch_active(), ", ", "] ", [&](bool flag) { out << flag; });
  ZQ_FIELD(out, c, is_connected);
  // The braces are written by hand, so this check keeps an absent gesture from showing as an empty
  // pair. The gesture state further down is a field of the controller and can appear without a
  // gesture.
  if (c.has_touchpad_gesture()) {
    const zq::sd::ZQInputControllerTouchpadGesture& g = c.touchpad_gesture();
    out << "touchpad_gesture={";
    ZQ_FIELD(out, g, pos_and_force);
    ZQ_FIELD(out, g, type);
    ZQ_FIELD(out, g, direction);
    ZQ_FIELD(out, g, speed);
    ZQ_FIELD(out, g, distance);
    ZQ_FIELD(out, g, finger_gap);
    ZQ_FIELD(out, g, radius);
    ZQ_FIELD(out, g, angle);
    out << "} ";
  }
  ZQ_FIELD(out, c, touchpad_gesture_state);
  ZQ_FIELD(out, c, type);
  ZQ_FIELD(out, c, dof);
  ZQ_FIELD(out, c, hardware_index);
}

void Describe(std::ostream& out, const zq::ch::PcfDataEvent& e) {
  // Frames follow one another without a separator; each starts with its cfuid, which shows where
  // the next begins. An event with no frames gives an empty text.
  for (const zq::sd::PcfData& data : e.pcf().pcf_data()) {
    CoordinateFrameId id;
    ProtoUtils::ConvertTo(data.cfuid(), &id);
    out << "cfuid={" << id.words[0] << "-" << id.words[1] << "} ";
    const zq::math::ZQTransform& t = data.transform();
    ZQ_FIELD(out, t, position);
    ZQ_FIELD(out, t, rotation);
  }
}

// Controllers and streams are numbered by their position in the message, not by their ids. One
// controller with one stream reads like "Controller state 0: {controller_id=1 accuracy=3 Stream 0:
// {mode=1 is_active=1 }}".
void Describe(std::ostream& out, const zq::ch::ControllerSystemStateDataEvent& e) {
  const auto& states = e.system_state().controller_states();
  for (int i = 0; i < states.size(); ++i) {
    const zq::sd::ZQControllerState& state = states.Get(i);
    out << "Controller state " << i << ": {";
    ZQ_FIELD(out, state, controller_id);
    ZQ_FIELD(out, state, accuracy);
    for (int j = 0; j < state.streams_size(); ++j) {
      out << "Stream " << j << ": {";
      ZQ_FIELD(out, state.streams(j), mode);
      ZQ_FIELD(out, state.streams(j), is_active);
      out << "}";
    }
    out << "}";
  }
}

#undef ZQ_FIELD

// Describes the payload when the type name is T's.
template <typename T>
bool TryDescribe(const std::string& typeName, const std::string& payload, std::string* out) {
  // The comparison is exact and comes before any parsing, so a mismatch costs one string
  // comparison and leaves *out untouched.
  if (typeName != T::default_instance().GetTypeName()) return false;
  T message;
  // A damaged payload still shows whatever could be read.
  (void)message.ParsePartialFromString(payload);
  // A fresh stream for each event keeps the precision set by DescribeHand from reaching later
  // descriptions.
  std::ostringstream text;
  Describe(text, message);
  *out = text.str();
  // True means the type was recognised, even if the payload was damaged or the text is empty.
  return true;
}

}  // namespace

namespace ProtoUtils {

bool ChannelDataToString(const std::string& typeName, const std::string& payload, std::string* out) {
  // The chain stops at the first match, so at most one payload is parsed. False means that no
  // listed type has this name and *out is unchanged; on a match out is dereferenced, so it must
  // not be null. A new event type needs both a Describe overload and an entry here.
  return TryDescribe<zq::ch::Vec3ChannelDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::QuatChannelDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::TransformChannelDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::IndexedTransformChannelDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::IntegerChannelDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::TimestampChannelDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::HeadTrackingStateDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::GraphicsContractChannelDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::HandTrackingDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::HandTrackingKeypoint>(typeName, payload, out) ||
         TryDescribe<zq::ch::HandTrackingKeypointDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::ImageTargetResultDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::SharedBufferChannelDataUpdatedEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::EyeTrackingStateDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::InputControllerDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::PcfDataEvent>(typeName, payload, out) ||
         TryDescribe<zq::ch::ControllerSystemStateDataEvent>(typeName, payload, out);
}

}  // namespace ProtoUtils
