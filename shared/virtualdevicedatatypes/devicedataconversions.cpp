// Device records <-> device API messages and channel events. Counts read
// from a message never reach past the record's fixed arrays.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include "logger.h"
#include "protoutils.h"

namespace {

// How many entries of a repeated field fit into an array of `room`.
template <typename Repeated>
int Bounded(const Repeated& field, int room) {
  // With room for 2 entries, a field of 5 gives 2 and a field of 1 gives 1. In the second case the
  // remaining slot is not written by the loop, so a caller that must not keep old data has to
  // reset the array first.
  return std::min(field.size(), room);
}

// The steady clock never runs backwards, but its zero point is arbitrary. These timestamps serve
// for order and distance between events, not as a time of day.
uint64_t SteadyClockMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

namespace ProtoUtilsDetail {

// --- Input controller ---

void ConvertTo(const ControllerStateRecord& in, zq::ch::InputControllerDataEvent* out,
               zq::ch::TransformChannelDataEvent* transformOut, uint32_t controllerId) {
  zq::sd::ZQInputControllerState* state = out->mutable_state();
  zq::sd::ZQInputControllerState::Controller* controller = state->mutable_controller();
  // The record's conversion is the moment that gets stamped; no time is taken from the record
  // itself.
  state->set_timestamp_ms(SteadyClockMilliseconds());
  state->set_controller_id(controllerId);

  // Entries are appended, so out has to arrive without touches. The activity flags further down
  // follow the same array order, which is what pairs flag i with touch i.
  for (const glm::vec3& touch : in.touch_pos_and_force) ConvertTo(touch, controller->add_touch_pos_and_force());
  controller->set_trigger_normalized(in.trigger_normalized);
  controller->set_button_state_move(in.button_state_move);
  controller->set_button_state_app(in.button_state_app);
  controller->set_button_state_bumper(in.button_state_bumper);
  controller->set_button_state_home_tap(in.button_state_home_tap);
  // A touch is active while it presses; the record's own flags may lag.
  for (const glm::vec3& touch : in.touch_pos_and_force) controller->add_is_touch_active(touch.z > 0.0f);
  controller->set_is_connected(in.is_connected);
  ConvertTo(in.touchpad_gesture, controller->mutable_touchpad_gesture());
  // The record's enum values are passed on by number without a range check. This works as long as
  // both sides number the enumerators alike, which holds for the other enum casts here too.
  controller->set_touchpad_gesture_state(
      static_cast<zq::sd::ZQInputControllerTouchpadGestureState>(in.touchpad_gesture_state));
  controller->set_type(static_cast<zq::sd::ZQInputControllerType>(in.type));
  controller->set_dof(static_cast<zq::sd::ZQInputControllerDof>(in.dof));
  controller->set_hardware_index(in.hardware_index);

  // The pose travels on the controller's transform channel.
  zq::math::ZQTransform* transform = transformOut->mutable_transform();
  // Position and orientation are not part of the controller message, so a sender has to publish
  // both events to convey the whole record.
  ConvertTo(in.position, transform->mutable_position());
  ConvertTo(in.orientation, transform->mutable_rotation());
}

// Takes only what the controller message carries. Position and orientation of the record keep
// their old values and have to be filled from the transform event.
void ConvertTo(const zq::ch::InputControllerDataEvent& in, ControllerStateRecord* out) {
  const zq::sd::ZQInputControllerState::Controller& controller = in.state().controller();
  // A message with fewer touches than slots leaves the remaining slots as they were, since nothing
  // is reset here.
  const int touches = Bounded(controller.touch_pos_and_force(), ControllerStateRecord::kTouchCount);
  for (int i = 0; i < touches; ++i) ConvertTo(controller.touch_pos_and_force(i), &out->touch_pos_and_force[i]);
  out->trigger_normalized = controller.trigger_normalized();
  out->button_state_move = controller.button_state_move();
  out->button_state_app = controller.button_state_app();
  out->button_state_bumper = controller.button_state_bumper();
  out->button_state_home_tap = controller.button_state_home_tap();
  // Counted apart from the touches because the two repeated fields may differ in length. In this
  // direction the flags are taken as sent and not derived from the force again.
  const int flags = Bounded(controller.is_touch_active(), ControllerStateRecord::kTouchCount);
  for (int i = 0; i < flags; ++i) out->is_touch_active[i] = controller.is_touch_active(i);
  out->is_connected = controller.is_connected();
  ConvertTo(controller.touchpad_gesture(), &out->touchpad_gesture);
  out->touchpad_gesture_state = controller.touchpad_gesture_state();
  out->type = controller.type();
  out->dof = controller.dof();
  // The record keeps the index in eight bits, so values from 0 to 255 come through unchanged.
  out->hardware_index = static_cast<uint8_t>(controller.hardware_index());
}

// Mirrors the opposite conversion below field by field: a field added to one has to be added to
// the other, or it is lost on a round trip. The touchpad part of a controller event passes through
// this pair.
void ConvertTo(const TouchpadGestureRecord& in, zq::sd::ZQInputControllerTouchpadGesture* out) {
  ConvertTo(in.pos_and_force, out->mutable_pos_and_force());
  out->set_type(static_cast<zq::sd::ZQInputControllerTouchpadGestureType>(in.type));
  out->set_direction(static_cast<zq::sd::ZQInputControllerTouchpadGestureDirection>(in.direction));
  out->set_speed(in.speed);
  out->set_distance(in.distance);
  out->set_finger_gap(in.finger_gap);
  out->set_radius(in.radius);
  out->set_angle(in.angle);
}

void ConvertTo(const zq::sd::ZQInputControllerTouchpadGesture& in, TouchpadGestureRecord* out) {
  ConvertTo(in.pos_and_force(), &out->pos_and_force);
  out->type = in.type();
  out->direction = in.direction();
  out->speed = in.speed();
  out->distance = in.distance();
  out->finger_gap = in.finger_gap();
  out->radius = in.radius();
  out->angle = in.angle();
}

// Sends all slots of the record, in order and whether in use or not, so position i in the message
// stands for slot i. Entries are appended, which means that out should not hold controller states
// already.
void ConvertTo(const ControllerSystemStateRecord& in, zq::sd::ZQControllerSystemState* out) {
  out->set_system_accuracy(static_cast<zq::sd::ZQControllerCalibAccuracy>(in.system_accuracy));
  for (const ControllerSystemStateRecord::Controller& controller : in.controllers) {
    zq::sd::ZQControllerState* state = out->add_controller_states();
    state->set_controller_id(controller.controller_id);
    state->set_accuracy(static_cast<zq::sd::ZQControllerCalibAccuracy>(controller.accuracy));
    for (const ControllerSystemStateRecord::Stream& stream : controller.streams) {
      zq::sd::ZQControllerStream* s = state->add_streams();
      s->set_is_active(stream.is_active);
      s->set_mode(static_cast<zq::sd::ZQControllerMode>(stream.mode));
    }
  }
}

void ConvertTo(const zq::sd::ZQControllerSystemState& in, ControllerSystemStateRecord* out) {
  out->system_accuracy = in.system_accuracy();
  // Both levels are bounded separately, the controllers here and the streams inside each of them.
  // Slots for which the message has no entry keep their previous content, so a caller wanting a
  // clean result passes a fresh record.
  const int controllers = Bounded(in.controller_states(), ControllerSystemStateRecord::kControllerCount);
  for (int i = 0; i < controllers; ++i) {
    const zq::sd::ZQControllerState& state = in.controller_states(i);
    ControllerSystemStateRecord::Controller& controller = out->controllers[i];
    // Narrowed to the eight bits of the record; ids from 0 to 255 survive the round trip.
    controller.controller_id = static_cast<uint8_t>(state.controller_id());
    controller.accuracy = state.accuracy();
    const int streams = Bounded(state.streams(), ControllerSystemStateRecord::kStreamCount);
    for (int j = 0; j < streams; ++j) {
      controller.streams[j].is_active = state.streams(j).is_active();
      controller.streams[j].mode = state.streams(j).mode();
    }
  }
}

void ConvertTo(const KeyboardEventRecord& in, zq::ch::KeyboardDataEvent* out) {
  switch (in.GetKind()) {
    case KeyboardEventRecord::kCharacter:
      // Character and key data share one oneof, so the message carries one or the other. Whatever
      // was selected before is dropped.
      out->clear_data();
      out->set_character(in.GetCharacter());
      break;
    case KeyboardEventRecord::kKeyUpDown: {
      // Selecting this member discards a character set earlier. If the message already held key
      // data the object is reused, and the three setters below overwrite it.
      zq::ch::KeyboardDataEvent::KeyUpDownData* key = out->mutable_key_up_down();
      key->set_key_code(static_cast<zq::sd::ZQKeyCode>(in.GetKeyCode()));
      key->set_is_down(in.IsDown());
      key->set_modifiers(in.GetModifiers());
      break;
    }
    default:
      // The message is left as it came in, so after this error it may still hold an earlier event,
      // or none.
      LOG_ERROR("Encountered wrong event type");
      break;
  }
}

void ConvertTo(const zq::ch::KeyboardDataEvent& in, KeyboardEventRecord* out) {
  // The record is replaced as a whole in both valid cases. A message in which neither kind is set
  // falls to the default branch and leaves the record untouched, with the log entry as the only
  // sign.
  switch (in.data_case()) {
    case zq::ch::KeyboardDataEvent::kCharacter:
      *out = KeyboardEventRecord(in.character());
      break;
    case zq::ch::KeyboardDataEvent::kKeyUpDown:
      *out = KeyboardEventRecord(in.key_up_down().key_code(), in.key_up_down().is_down(),
                                 in.key_up_down().modifiers());
      break;
    default:
      LOG_ERROR("Encountered wrong event type");
      break;
  }
}

// --- Hand tracking ---

void ConvertTo(const HandStateRecord& in, zq::sd::ZQHandTrackingHandState* out) {
  out->set_keypose(static_cast<zq::sd::ZQHandTrackingKeyPose>(in.keypose));
  out->set_hand_confidence(in.hand_confidence);
  // The add calls below append, so the lists are emptied first. Without this, a message reused for
  // the next frame would grow, and readers that take the leading entries would keep seeing the
  // oldest frame.
  out->clear_keypoints_mask();
  out->clear_keypose_confidence();
  out->clear_keypose_confidence_filtered();
  for (bool flag : in.keypoints_mask) out->add_keypoints_mask(flag);
  for (float value : in.keypose_confidence) out->add_keypose_confidence(value);
  for (float value : in.keypose_confidence_filtered) out->add_keypose_confidence_filtered(value);
  ConvertTo(in.hand_center_normalized, out->mutable_hand_center_normalized());
}

void ConvertTo(const zq::sd::ZQHandTrackingHandState& in, HandStateRecord* out) {
  out->keypose = in.keypose();
  out->hand_confidence = in.hand_confidence();
  ConvertTo(in.hand_center_normalized(), &out->hand_center_normalized);

  // Resetting before the copy keeps flags of the last frame from surviving: a message with 3 flags
  // sets slots 0 to 2 and leaves the rest false.
  std::fill(std::begin(out->keypoints_mask), std::end(out->keypoints_mask), false);
  const int mask = Bounded(in.keypoints_mask(), HandStateRecord::kKeypointCount);
  for (int i = 0; i < mask; ++i) out->keypoints_mask[i] = in.keypoints_mask(i);

  // The same reset for the confidences. Raw and filtered lists are bounded one by one, as nothing
  // makes a message send them with equal length.
  std::fill(std::begin(out->keypose_confidence), std::end(out->keypose_confidence), 0.0f);
  const int confidences = Bounded(in.keypose_confidence(), HandStateRecord::kKeyposeCount);
  for (int i = 0; i < confidences; ++i) out->keypose_confidence[i] = in.keypose_confidence(i);

  std::fill(std::begin(out->keypose_confidence_filtered), std::end(out->keypose_confidence_filtered), 0.0f);
  const int filtered = Bounded(in.keypose_confidence_filtered(), HandStateRecord::kKeyposeCount);
  for (int i = 0; i < filtered; ++i) out->keypose_confidence_filtered[i] = in.keypose_confidence_filtered(i);
}

void ConvertTo(const HandTrackingDataRecord& in, zq::sd::ZQHandTrackingData* out) {
  ConvertTo(in.left_hand, out->mutable_left_hand_state());
  ConvertTo(in.right_hand, out->mutable_right_hand_state());
}

// A hand missing from the message reads as protobuf's default instance, so its confidence becomes
// 0 and its lists are reset instead of keeping the last known hand.
void ConvertTo(const zq::sd::ZQHandTrackingData& in, HandTrackingDataRecord* out) {
  ConvertTo(in.left_hand_state(), &out->left_hand);
  ConvertTo(in.right_hand_state(), &out->right_hand);
}

void ConvertTo(const zq::sd::ZQHandTrackingConfiguration& in, HandTrackingConfigurationRecord* out) {
  // A key pose that the message does not mention ends up disabled: with 2 entries sent, the slots
  // from index 2 on are false even if they were enabled before.
  std::fill(std::begin(out->keypose_enabled), std::end(out->keypose_enabled), false);
  const int enabled = Bounded(in.keypose_enabled(), HandTrackingConfigurationRecord::kKeyposeCount);
  for (int i = 0; i < enabled; ++i) out->keypose_enabled[i] = in.keypose_enabled(i);
  out->tracking_enabled = in.tracking_enabled();
  out->keypoints_filter_level = in.keypoints_filter_level();
  out->pose_filter_level = in.pose_filter_level();
}

// --- World queries ---

void ConvertTo(const MeshingExtentsRecord& in, zq::sd::ZQMeshingExtents* out) {
  ConvertTo(in.center, out->mutable_center());
  ConvertTo(in.rotation, out->mutable_rotation());
  ConvertTo(in.extents, out->mutable_extents());
}

void ConvertTo(const zq::sd::ZQMeshingExtents& in, MeshingExtentsRecord* out) {
  ConvertTo(in.center(), &out->center);
  ConvertTo(in.rotation(), &out->rotation);
  ConvertTo(in.extents(), &out->extents);
}

// The message has numbered fields where the record has names, so the pairing is fixed by this
// function and its inverse below: uint_value1 holds the flags and uint_value2 the result limit.
// Both must change together, because swapping two fields of the same type would still compile.
void ConvertTo(const PlanesQueryRecord& in, zq::sd::ZQPlanesQueryBegin* out) {
  zq::sd::ZQPlanesQuery* query = out->mutable_query();
  query->set_uint_value1(in.flags);
  ConvertTo(in.bounds_center, query->mutable_box_center());
  ConvertTo(in.bounds_rotation, query->mutable_box_rotation());
  ConvertTo(in.bounds_extents, query->mutable_box_extents());
  query->set_uint_value2(in.max_results);
  query->set_float_value1(in.float_value1);
  query->set_float_value2(in.float_value2);
}

// Undoes the pairing of the function above. An absent query reads as the default instance, which
// gives 0 for flags and result limit.
void ConvertTo(const zq::sd::ZQPlanesQueryBegin& in, PlanesQueryRecord* out) {
  const zq::sd::ZQPlanesQuery& query = in.query();
  out->flags = query.uint_value1();
  ConvertTo(query.box_center(), &out->bounds_center);
  ConvertTo(query.box_rotation(), &out->bounds_rotation);
  ConvertTo(query.box_extents(), &out->bounds_extents);
  out->max_results = query.uint_value2();
  out->float_value1 = query.float_value1();
  out->float_value2 = query.float_value2();
}

// The order of the vectors is the contract here: first position, second direction, third up
// vector. The two unsigned values are width, then height. The inverse below relies on the same
// order.
void ConvertTo(const RaycastQueryRecord& in, zq::sd::ZQRaycastQuery* out) {
  ConvertTo(in.position, out->mutable_vector1());
  ConvertTo(in.direction, out->mutable_vector2());
  ConvertTo(in.up_vector, out->mutable_vector3());
  out->set_uint_value1(in.width);
  out->set_uint_value2(in.height);
  out->set_float_value(in.horizontal_fov);
  out->set_flag(in.collide_with_unobserved);
}

// Has to read the numbered fields exactly as the function above fills them; width and height, for
// example, have the same type, so an exchange would go unnoticed by the compiler.
void ConvertTo(const zq::sd::ZQRaycastQuery& in, RaycastQueryRecord* out) {
  ConvertTo(in.vector1(), &out->position);
  ConvertTo(in.vector2(), &out->direction);
  ConvertTo(in.vector3(), &out->up_vector);
  out->width = in.uint_value1();
  out->height = in.uint_value2();
  out->horizontal_fov = in.float_value();
  out->collide_with_unobserved = in.flag();
}

// The state travels by number, and the hit point and normal are sent whatever the state is, so a
// receiver has to look at the state before using them.
void ConvertTo(const RaycastResultRecord& in, zq::sd::ZQRaycastResult* out) {
  out->set_state(static_cast<zq::sd::ZQRaycastResult::ZQRaycastResultState>(in.state));
  out->set_confidence(in.confidence);
  ConvertTo(in.hitpoint, out->mutable_hitpoint());
  ConvertTo(in.normal, out->mutable_normal());
}

void ConvertTo(const zq::sd::ZQRaycastResult& in, RaycastResultRecord* out) {
  ConvertTo(in.hitpoint(), &out->hitpoint);
  ConvertTo(in.normal(), &out->normal);
  out->confidence = in.confidence();
  out->state = in.state();
}

// --- Identity and image tracking ---

void ConvertTo(const IdentityAttributeRecord& in, zq::sd::ZQIdentityAttribute* out) {
  out->set_key(static_cast<zq::sd::ZQIdentityAttributeKey>(in.key));
  // A missing text would be undefined behaviour for std::string: send it empty.
  out->set_name(in.name != nullptr ? in.name : "");
  // Protobuf string setters copy the text, so the message no longer depends on the record's
  // pointers after this. A receiver cannot tell a missing text from an empty one.
  out->set_value(in.value != nullptr ? in.value : "");
  out->set_flag1(in.flag1);
  out->set_flag2(in.flag2);
}

void ConvertTo(const ImageTrackerSettingsRecord& in, zq::sd::ZQImageTrackerSettings* out) {
  out->set_uint_value(in.uint_value);
  out->set_flag(in.flag);
}

void ConvertTo(const zq::sd::ZQImageTrackerSettings& in, ImageTrackerSettingsRecord* out) {
  out->uint_value = in.uint_value();
  out->flag = in.flag();
}

void ConvertTo(const ImageTargetStatus& in, zq::sd::ZQImageTrackerTargetResult* out) {
  // The record side is a bare enum value and not a struct, and its number is passed on as it is.
  // Both enumerations have to number their members alike for this and for the way back.
  out->set_status(static_cast<zq::sd::ZQImageTrackerTargetStatus>(in));
}

void ConvertTo(const zq::sd::ZQImageTrackerTargetResult& in, ImageTargetStatus* out) {
  *out = static_cast<ImageTargetStatus>(in.status());
}

void ConvertTo(const zq::sd::ZQImageTrackerTargetSettings& in, ImageTargetSettingsRecord* out) {
  out->name = in.text().c_str();
  out->float_value = in.float_value();
  out->flag1 = in.flag1();
  out->flag2 = in.flag2();
}

// --- Graphics ---

void ConvertTo(const FrameParamsRecord& in, zq::sd::FrameParams* out) {
  // Plain field copies, matched by name with the inverse below. The setters overwrite, so a
  // message can be reused from frame to frame without clearing.
  out->set_near_plane(in.near_plane);
  out->set_far_plane(in.far_plane);
  out->set_focal_distance(in.focal_distance);
  out->set_projection_mode(in.projection_mode);
  out->set_surface_ratio(in.surface_ratio);
  out->set_protected_output(in.protected_output);
  out->set_version(in.version);
  out->set_stereo_depth(in.stereo_depth);
  out->set_vignette(in.vignette);
}

void ConvertTo(const zq::sd::FrameParams& in, FrameParamsRecord* out) {
  out->version = in.version();
  out->near_plane = in.near_plane();
  out->far_plane = in.far_plane();
  out->focal_distance = in.focal_distance();
  out->stereo_depth = in.stereo_depth();
  out->surface_ratio = in.surface_ratio();
  out->vignette = in.vignette();
  out->protected_output = in.protected_output();
  out->projection_mode = in.projection_mode();
}

void ConvertTo(const ClipExtentsRecord& in, zq::sd::ClipExtentsInfo* out) {
  out->set_virtual_camera_id(in.virtual_camera_id);
  // Projection and transform go through the matrix or transform overloads of ConvertTo for their
  // own types; only the camera id is copied here.
  ConvertTo(in.projection, out->mutable_projection());
  ConvertTo(in.transform, out->mutable_transform());
}

void ConvertTo(const zq::sd::ClipExtentsInfo& in, ClipExtentsRecord* out) {
  out->virtual_camera_id = in.virtual_camera_id();
  ConvertTo(in.projection(), &out->projection);
  ConvertTo(in.transform(), &out->transform);
}

void ConvertTo(const ClipExtentsArrayRecord& in, zq::sd::ClipExtentsInfoArray* out) {
  // The count also sizes the array it came with: keep it within the record.
  const uint32_t count = std::min(in.count, ClipExtentsArrayRecord::kMaxExtents);
  // The limited count is announced, not the one from the record, so the number and the entries
  // added below agree. The loop appends, so out must come without camera extents.
  out->set_num_virtual_cameras(count);
  ConvertTo(in.full_extents, out->mutable_full_extents());
  for (uint32_t i = 0; i < count; ++i) ConvertTo(in.extents[i], out->add_virtual_camera_extents());
}

void ConvertTo(const zq::sd::ClipExtentsInfoArray& in, ClipExtentsArrayRecord* out) {
  // The message's count is only a claim: take no more entries than it
  // carries or than the record holds.
  const uint32_t count = std::min({in.num_virtual_cameras(),
                                   static_cast<uint32_t>(in.virtual_camera_extents_size()),
                                   ClipExtentsArrayRecord::kMaxExtents});
  // Set together with the entries it covers: a message that claims 8 cameras but carries 2 yields
  // at most 2. Slots from count on keep old data, so readers of the record have to stop at count.
  out->count = count;
  ConvertTo(in.full_extents(), &out->full_extents);
  for (uint32_t i = 0; i < count; ++i) ConvertTo(in.virtual_camera_extents(static_cast<int>(i)), &out->extents[i]);
}

bool ConvertToChecked(const DeviceSurfaceFormat& in, zq::sd::SurfaceFormat* out) {
  // This special request is handled before the range check and goes out as Format0. A receiver
  // therefore cannot tell it from a surface that was Format0 to begin with.
  if (in == DeviceSurfaceFormat_Ensure32Bits) {
    *out = zq::sd::SurfaceFormat_Format0;
    return true;
  }
  // The remaining formats pass by number, which needs both enumerations to agree from the first
  // format up to Format7. A new format requires a change here and in the limit of the inverse.
  if (in <= DeviceSurfaceFormat_Format7) {
    *out = static_cast<zq::sd::SurfaceFormat>(in);
    return true;
  }
  // On failure out is not written, so the caller must look at the result before using it.
  LOG_ERROR("Unhandled surface format");
  return false;
}

bool ConvertToChecked(const zq::sd::SurfaceFormat& in, DeviceSurfaceFormat* out) {
  const int value = static_cast<int>(in);
  // Checked as an integer, since a number received in a message need not match an enumerator of
  // the device. 7 is accepted and 8 is refused, with out left as it was.
  if (value >= 0 && value <= 7) {
    *out = static_cast<DeviceSurfaceFormat>(value);
    return true;
  }
  LOG_ERROR("Unhandled surface format");
  return false;
}

}  // namespace ProtoUtilsDetail

// --- Configuration values ---

namespace {

// The entries of a float or integer list as floats; false for any other
// kind of value.
bool NumericList(const zq::cfg::Variant& in, std::vector<float>* values) {
  if (in.value_case() == zq::cfg::Variant::kFloatList) {
    // Replaces former content of values, as the clear in the integer branch does, so the result
    // holds entries of this variant alone. The length is not judged here; that is left to the
    // callers.
    values->assign(in.float_list().values().begin(), in.float_list().values().end());
    return true;
  }
  if (in.value_case() == zq::cfg::Variant::kIntegerList) {
    values->clear();
    // A float holds integers exactly up to 2^24; larger ones are rounded to a representable
    // neighbour.
    for (int64_t v : in.integer_list().values()) values->push_back(static_cast<float>(v));
    return true;
  }
  return false;
}

// A single float or integer value as a float.
bool NumericScalar(const zq::cfg::Variant& in, float* value) {
  if (in.value_case() == zq::cfg::Variant::kFloatValue) {
    *value = in.float_value();
    return true;
  }
  if (in.value_case() == zq::cfg::Variant::kIntegerValue) {
    *value = static_cast<float>(in.integer_value());
    return true;
  }
  return false;
}

// Pi divided by 180: 90 degrees times this factor gives about 1.5708 radians.
constexpr float kRadiansPerDegree = 0.017453292f;

}  // namespace

namespace ProtoUtilsDetail {

// A single number fills all three components, so 2 becomes (2, 2, 2). A list needs at least three
// entries and further ones are ignored: 1, 2, 3, 4 becomes (1, 2, 3).
void ConvertTo(const zq::cfg::Variant& in, glm::vec3* out) {
  float value = 0.0f;
  std::vector<float> list;
  if (NumericScalar(in, &value)) {
    *out = glm::vec3(value);
  } else if (NumericList(in, &list) && list.size() >= 3) {
    *out = glm::vec3(list[0], list[1], list[2]);
  } else {
    // Reached by lists shorter than three and by other kinds such as strings. The vector is not
    // written, so a caller can preset it with a fallback.
    LOG_WARNING("no matching vector 3 definition in configuration setting message");
  }
}

// A list of three gets 1 as its fourth component, so the colour 0.2, 0.4, 0.6 comes out opaque. A
// single number, in contrast, fills all four components: 0 gives (0, 0, 0, 0).
void ConvertTo(const zq::cfg::Variant& in, glm::vec4* out) {
  float value = 0.0f;
  std::vector<float> list;
  if (NumericScalar(in, &value)) {
    *out = glm::vec4(value);
  } else if (NumericList(in, &list) && list.size() >= 3) {
    *out = glm::vec4(list[0], list[1], list[2], list.size() > 3 ? list[3] : 1.0f);
  } else {
    // As with three components, the target keeps its former value when nothing fits.
    LOG_WARNING("no matching vector 3 or 4 definition in configuration setting message");
  }
}

void ConvertTo(const zq::cfg::Variant& in, glm::quat* out) {
  std::vector<float> list;
  NumericList(in, &list);  // stays empty for a value of another kind
  // Three entries are angles around x, y and z in degrees, and glm expects radians: 90, 0, 0
  // becomes a quarter turn around x. Four entries are taken as quaternion parts with the real part
  // first, so 1, 0, 0, 0 is the identity; they are not normalised here. The length has to match
  // exactly, because it is what tells the two notations apart.
  if (list.size() == 3) {
    *out = glm::quat(glm::vec3(list[0] * kRadiansPerDegree, list[1] * kRadiansPerDegree,
                               list[2] * kRadiansPerDegree));
  } else if (list.size() == 4) {
    *out = glm::quat(list[0], list[1], list[2], list[3]);
  } else {
    // A single number lands here too, unlike in the vector forms, because it does not describe a
    // rotation. The target is left unchanged.
    LOG_WARNING("no matching quaternion definition in configuration setting message");
  }
}

}  // namespace ProtoUtilsDetail
