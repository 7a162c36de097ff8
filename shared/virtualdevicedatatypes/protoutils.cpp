/*
 * Copies vectors, quaternions, matrices, poses and coordinate frame ids between in-memory values
 * and protobuf messages, and writes several of those messages as log text. Pose conversions are
 * built on the vector and quaternion overloads, and some printers first convert an event to a math
 * message, then reuse that message's printer. No state is kept between calls. The detail overloads
 * dereference their target unchecked, so null has to be stopped by the ProtoUtils wrappers.
 */
#include "protoutils.h"

#include <algorithm>

#include "eulerangles.h"

namespace ProtoUtilsDetail {

void ConvertTo(const glm::vec3& in, zq::math::ZQVec3f* out) {
  out->set_x(in.x);
  out->set_y(in.y);
  out->set_z(in.z);
}

void ConvertTo(const glm::quat& in, zq::math::ZQQuaternionf* out) {
  out->set_x(in.x);
  out->set_y(in.y);
  out->set_z(in.z);
  out->set_w(in.w);
}

void ConvertTo(const zq::math::ZQVec3f& in, glm::vec3* out) {
  *out = glm::vec3(in.x(), in.y(), in.z());
}

// The glm::quat constructor takes w first, unlike the x, y, z, w order of the setters above.
void ConvertTo(const zq::math::ZQQuaternionf& in, glm::quat* out) {
  *out = glm::quat(in.w(), in.x(), in.y(), in.z());
}

void ConvertTo(const glm::vec3& in, glm::vec3* out) { *out = in; }

void ConvertTo(const glm::quat& in, glm::quat* out) { *out = in; }

void ConvertTo(const Pose& in, zq::math::ZQTransform* out) {
  // The mutable accessors create the submessages, so has_position() and has_rotation() hold
  // afterwards even for an all-zero pose.
  ConvertTo(in.position, out->mutable_position());
  ConvertTo(in.rotation, out->mutable_rotation());
}

void ConvertTo(const zq::math::ZQTransform& in, Pose* out) {
  // An unset submessage reads as protobuf's default instance, so a missing part overwrites the
  // pose with default values instead of keeping the old ones.
  ConvertTo(in.position(), &out->position);
  ConvertTo(in.rotation(), &out->rotation);
}

void ConvertTo(const glm::mat4& in, zq::math::ZQMat4f* out) {
  // GLM indexes the column first: i = 6 reads in[1][2], column 1, row 2.
  for (int i = 0; i < 16; ++i) out->add_matrix(in[i / 4][i % 4]);
}

void ConvertTo(const float (&in)[16], zq::math::ZQMat4f* out) {
  for (float value : in) out->add_matrix(value);
}

// Entries come from outside: never read past those present.
void ConvertTo(const zq::math::ZQMat4f& in, glm::mat4* out) {
  // Starting from zero, not identity, gives missing entries the value 0. With 5 entries, column 0
  // and m[1][0] are filled.
  glm::mat4 m(0.0f);
  const int n = std::min(in.matrix_size(), 16);
  for (int i = 0; i < n; ++i) m[i / 4][i % 4] = in.matrix(i);
  *out = m;
}

void ConvertTo(const zq::math::ZQMat4f& in, float (*out)[16]) {
  const int n = std::min(in.matrix_size(), 16);
  // Runs over all sixteen slots, not just n, so no stale value survives in the caller's array.
  for (int i = 0; i < 16; ++i) (*out)[i] = i < n ? in.matrix(i) : 0.0f;
}

void ConvertTo(const CoordinateFrameId& in, zq::sd::ZQCoordinateFrameUID* out) {
  // add_data appends, so without the clear a reused message would keep its old words at indexes 0
  // and 1, where the reverse conversion looks.
  out->Clear();
  out->add_data(in.words[0]);
  out->add_data(in.words[1]);
}

void ConvertTo(const zq::sd::ZQCoordinateFrameUID& in, CoordinateFrameId* out) {
  out->words[0] = in.data_size() > 0 ? in.data(0) : 0;
  out->words[1] = in.data_size() > 1 ? in.data(1) : 0;
}

void ConvertTo(const zq::ch::QuatChannelDataEvent& in, zq::math::ZQQuaternionf* out) {
  out->set_x(in.x());
  out->set_y(in.y());
  out->set_z(in.z());
  out->set_w(in.w());
}

void ConvertTo(const zq::ch::Vec3ChannelDataEvent& in, zq::math::ZQVec3f* out) {
  out->set_x(in.x());
  out->set_y(in.y());
  out->set_z(in.z());
}

void ConvertTo(const zq::ch::TransformChannelDataEvent& in, Pose* out) {
  ConvertTo(in.transform(), out);
}

}  // namespace ProtoUtilsDetail

namespace {

// 180 divided by pi.
constexpr float kDegreesPerRadian = 57.29578f;

void WriteEulerDegrees(std::ostream& out, const zq::math::ZQQuaternionf& q) {
  const glm::vec3 angles = QuatToEulerAngles(glm::quat(q.w(), q.x(), q.y(), q.z()));
  out << angles.x * kDegreesPerRadian << ", " << angles.y * kDegreesPerRadian << ", "
      << angles.z * kDegreesPerRadian;
}

void WriteWxyz(std::ostream& out, const zq::math::ZQQuaternionf& q) {
  out << "[" << q.w() << ", " << q.x() << ", " << q.y() << ", " << q.z() << "]";
}

}  // namespace

namespace zq::math {

std::ostream& operator<<(std::ostream& out, const ZQVec3f& v) {
  return out << "(" << v.x() << ", " << v.y() << ", " << v.z() << ")";
}

std::ostream& operator<<(std::ostream& out, const ZQQuaternionf& q) {
  WriteWxyz(out, q);
  out << "=(";
  WriteEulerDegrees(out, q);
  return out << ")";
}

std::ostream& operator<<(std::ostream& out, const ZQRectf& r) {
  // x = 1, y = 2, w = 3, h = 4 prints as "(1, 2 x 3, 4)".
  return out << "(" << r.x() << ", " << r.y() << " x " << r.w() << ", " << r.h() << ")";
}

}  // namespace zq::math

namespace zq::sd {

std::ostream& operator<<(std::ostream& out, const ZQCoordinateFrameUID& id) {
  // Converting first makes a message with fewer than two words print 0 for the missing ones
  // instead of indexing past its data.
  CoordinateFrameId words;
  ProtoUtilsDetail::ConvertTo(id, &words);
  return out << "cfuid=[" << words.words[0] << ", " << words.words[1] << "]";
}

}  // namespace zq::sd

namespace zq::ch {

std::ostream& operator<<(std::ostream& out, const TransformChannelDataEvent& event) {
  const zq::math::ZQTransform& t = event.transform();
  // Presence is tested so that an unset part is not mistaken for a real pose at default values.
  if (t.has_position()) {
    out << "pos=" << t.position() << ",";
  } else {
    out << "(no pos),";
  }
  if (t.has_rotation()) {
    out << "rot=";
    WriteWxyz(out, t.rotation());
    out << "~(";
    WriteEulerDegrees(out, t.rotation());
    out << ")";
  } else {
    out << "(no rot)";
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const IndexedTransformChannelDataEvent& event) {
  if (event.has_transform()) out << event.transform();
  if (event.has_cfuid()) out << ", " << event.cfuid();
  return out;
}

std::ostream& operator<<(std::ostream& out, const HandTrackingKeypoint& keypoint) {
  return out << "(index=" << keypoint.index() << ", position=" << keypoint.transform().position()
             << ", rotation=" << keypoint.transform().rotation() << ")";
}

std::ostream& operator<<(std::ostream& out, const QuatChannelDataEvent& event) {
  zq::math::ZQQuaternionf q;
  ProtoUtilsDetail::ConvertTo(event, &q);
  return out << q;
}

std::ostream& operator<<(std::ostream& out, const Vec3ChannelDataEvent& event) {
  zq::math::ZQVec3f v;
  ProtoUtilsDetail::ConvertTo(event, &v);
  return out << v;
}

}  // namespace zq::ch

namespace ProtoUtils {

void ConvertTo(const ControllerStateRecord& in, zq::ch::InputControllerDataEvent* out,
               zq::ch::TransformChannelDataEvent* transformOut, uint32_t controllerId) {
  // The single-target template cannot check two pointers, so both are checked here before either
  // is passed on.
  ZQ_CHECK(out != nullptr);
  ZQ_CHECK(transformOut != nullptr);
  // The qualifier matters: an unqualified call with these arguments would pick this same function
  // and recurse.
  ProtoUtilsDetail::ConvertTo(in, out, transformOut, controllerId);
}

}  // namespace ProtoUtils
