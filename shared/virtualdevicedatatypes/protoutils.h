#pragma once

// Conversions between in-memory values (GLM types, the device records) and
// their messages, and the text forms of poses and channel data for logs.
// Every conversion goes through ProtoUtils::ConvertTo, which refuses a null
// target with a fatal check.

#include <cstdint>
#include <ostream>
#include <string>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "channels.pb.h"
#include "devicerecords.h"
#include "devicetypes.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "identity.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "logstream.h"
#include "math.pb.h"
#include "meshing2.pb.h"
#include "planes.pb.h"
#include "properties.pb.h"
#include "raycast.pb.h"
#include "zqsdktypes.pb.h"

namespace ProtoUtilsDetail {

// Vectors, quaternions, matrices, poses, coordinate frames.
void ConvertTo(const glm::vec3& in, zq::math::ZQVec3f* out);
void ConvertTo(const glm::quat& in, zq::math::ZQQuaternionf* out);
void ConvertTo(const zq::math::ZQVec3f& in, glm::vec3* out);
void ConvertTo(const zq::math::ZQQuaternionf& in, glm::quat* out);
void ConvertTo(const glm::vec3& in, glm::vec3* out);
void ConvertTo(const glm::quat& in, glm::quat* out);
void ConvertTo(const Pose& in, zq::math::ZQTransform* out);
void ConvertTo(const zq::math::ZQTransform& in, Pose* out);
// Appends the sixteen values column-major; the message is expected empty.
void ConvertTo(const glm::mat4& in, zq::math::ZQMat4f* out);
void ConvertTo(const float (&in)[16], zq::math::ZQMat4f* out);
// Reads at most sixteen entries; missing ones read 0.
void ConvertTo(const zq::math::ZQMat4f& in, glm::mat4* out);
void ConvertTo(const zq::math::ZQMat4f& in, float (*out)[16]);
void ConvertTo(const CoordinateFrameId& in, zq::sd::ZQCoordinateFrameUID* out);
void ConvertTo(const zq::sd::ZQCoordinateFrameUID& in, CoordinateFrameId* out);
void ConvertTo(const zq::ch::QuatChannelDataEvent& in, zq::math::ZQQuaternionf* out);
void ConvertTo(const zq::ch::Vec3ChannelDataEvent& in, zq::math::ZQVec3f* out);
void ConvertTo(const zq::ch::TransformChannelDataEvent& in, Pose* out);

// Input controller.
void ConvertTo(const ControllerStateRecord& in, zq::ch::InputControllerDataEvent* out,
               zq::ch::TransformChannelDataEvent* transformOut, uint32_t controllerId);
void ConvertTo(const zq::ch::InputControllerDataEvent& in, ControllerStateRecord* out);
void ConvertTo(const TouchpadGestureRecord& in, zq::sd::ZQInputControllerTouchpadGesture* out);
void ConvertTo(const zq::sd::ZQInputControllerTouchpadGesture& in, TouchpadGestureRecord* out);
void ConvertTo(const ControllerSystemStateRecord& in, zq::sd::ZQControllerSystemState* out);
void ConvertTo(const zq::sd::ZQControllerSystemState& in, ControllerSystemStateRecord* out);
void ConvertTo(const KeyboardEventRecord& in, zq::ch::KeyboardDataEvent* out);
void ConvertTo(const zq::ch::KeyboardDataEvent& in, KeyboardEventRecord* out);

// Hand tracking.
void ConvertTo(const HandStateRecord& in, zq::sd::ZQHandTrackingHandState* out);
void ConvertTo(const zq::sd::ZQHandTrackingHandState& in, HandStateRecord* out);
void ConvertTo(const HandTrackingDataRecord& in, zq::sd::ZQHandTrackingData* out);
void ConvertTo(const zq::sd::ZQHandTrackingData& in, HandTrackingDataRecord* out);
void ConvertTo(const zq::sd::ZQHandTrackingConfiguration& in, HandTrackingConfigurationRecord* out);

// World queries.
void ConvertTo(const MeshingExtentsRecord& in, zq::sd::ZQMeshingExtents* out);
void ConvertTo(const zq::sd::ZQMeshingExtents& in, MeshingExtentsRecord* out);
void ConvertTo(const PlanesQueryRecord& in, zq::sd::ZQPlanesQueryBegin* out);
void ConvertTo(const zq::sd::ZQPlanesQueryBegin& in, PlanesQueryRecord* out);
void ConvertTo(const RaycastQueryRecord& in, zq::sd::ZQRaycastQuery* out);
void ConvertTo(const zq::sd::ZQRaycastQuery& in, RaycastQueryRecord* out);
void ConvertTo(const RaycastResultRecord& in, zq::sd::ZQRaycastResult* out);
void ConvertTo(const zq::sd::ZQRaycastResult& in, RaycastResultRecord* out);

// Identity and image tracking.
void ConvertTo(const IdentityAttributeRecord& in, zq::sd::ZQIdentityAttribute* out);
void ConvertTo(const ImageTrackerSettingsRecord& in, zq::sd::ZQImageTrackerSettings* out);
void ConvertTo(const zq::sd::ZQImageTrackerSettings& in, ImageTrackerSettingsRecord* out);
void ConvertTo(const ImageTargetStatus& in, zq::sd::ZQImageTrackerTargetResult* out);
void ConvertTo(const zq::sd::ZQImageTrackerTargetResult& in, ImageTargetStatus* out);
// The record's name points into the message: valid while the message lives
// and its text is unchanged.
void ConvertTo(const zq::sd::ZQImageTrackerTargetSettings& in, ImageTargetSettingsRecord* out);

// Graphics.
void ConvertTo(const FrameParamsRecord& in, zq::sd::FrameParams* out);
void ConvertTo(const zq::sd::FrameParams& in, FrameParamsRecord* out);
void ConvertTo(const ClipExtentsRecord& in, zq::sd::ClipExtentsInfo* out);
void ConvertTo(const zq::sd::ClipExtentsInfo& in, ClipExtentsRecord* out);
void ConvertTo(const ClipExtentsArrayRecord& in, zq::sd::ClipExtentsInfoArray* out);
void ConvertTo(const zq::sd::ClipExtentsInfoArray& in, ClipExtentsArrayRecord* out);

// Surface formats: false (and the target untouched) for a format without a
// counterpart.
bool ConvertToChecked(const DeviceSurfaceFormat& in, zq::sd::SurfaceFormat* out);
bool ConvertToChecked(const zq::sd::SurfaceFormat& in, DeviceSurfaceFormat* out);

// Vectors and rotations written in configuration settings. A value of
// another form is logged and leaves the target unchanged.
void ConvertTo(const zq::cfg::Variant& in, glm::vec3* out);
void ConvertTo(const zq::cfg::Variant& in, glm::vec4* out);
// Three entries are Euler angles in degrees; four are w, x, y, z.
void ConvertTo(const zq::cfg::Variant& in, glm::quat* out);

}  // namespace ProtoUtilsDetail

namespace ProtoUtils {

template <typename From, typename To>
void ConvertTo(const From& in, To* out) {
  ZQ_CHECK(out != nullptr);
  ProtoUtilsDetail::ConvertTo(in, out);
}

// A controller's state for publishing: the state goes into the data event,
// its pose into the transform event.
void ConvertTo(const ControllerStateRecord& in, zq::ch::InputControllerDataEvent* out,
               zq::ch::TransformChannelDataEvent* transformOut, uint32_t controllerId);

// One-line description of a serialized channel data event of a known type;
// false (and *out unchanged) for any other type name.
bool ChannelDataToString(const std::string& typeName, const std::string& payload, std::string* out);

}  // namespace ProtoUtils

// Text forms for logs, found by argument-dependent lookup.
namespace zq::math {
std::ostream& operator<<(std::ostream& out, const ZQVec3f& v);
std::ostream& operator<<(std::ostream& out, const ZQQuaternionf& q);
std::ostream& operator<<(std::ostream& out, const ZQRectf& r);
}  // namespace zq::math

namespace zq::sd {
std::ostream& operator<<(std::ostream& out, const ZQCoordinateFrameUID& id);
}  // namespace zq::sd

namespace zq::ch {
std::ostream& operator<<(std::ostream& out, const TransformChannelDataEvent& event);
std::ostream& operator<<(std::ostream& out, const IndexedTransformChannelDataEvent& event);
std::ostream& operator<<(std::ostream& out, const HandTrackingKeypoint& keypoint);
std::ostream& operator<<(std::ostream& out, const QuatChannelDataEvent& event);
std::ostream& operator<<(std::ostream& out, const Vec3ChannelDataEvent& event);
}  // namespace zq::ch
