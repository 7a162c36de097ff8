/*
 * Checks the ProtoUtils::ConvertTo overloads that move vectors, quaternions, matrices, poses and
 * frame identifiers between GLM or plain types and protobuf messages, then the Euler angle
 * extraction and the text the messages stream as. The conversion tests mostly run a value out to a
 * message and back, and also feed in empty, short or overlong messages to pin the defaults.
 * Targets are often filled with odd values first, so a conversion that leaves part of its output
 * untouched shows up. The death tests cover null targets by reading a log record from the dying
 * child process. The tests keep no fixture and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "eulerangles.h"
#include "loghandler.h"
#include "logger.h"
#include "mathmessages.h"
#include "protoutils.h"

namespace {

// Goes through operator<< on a fresh stream, so floats print with the default six significant
// digits: 1e-7f comes out as 1e-07.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Exact equality is right here, because the floats are only copied and never computed with.
TEST(VectorConversions, VectorRoundTrip) {
  const glm::vec3 in(1.5f, -2.0f, 1e-7f);
  zq::math::ZQVec3f message;
  ProtoUtils::ConvertTo(in, &message);
  EXPECT_TRUE(message.IsInitialized());
  EXPECT_EQ(message.x(), 1.5f);
  EXPECT_EQ(message.y(), -2.0f);
  EXPECT_EQ(message.z(), 1e-7f);

  // The 9s would survive, and fail the comparison, if a component were not written.
  glm::vec3 back(9.0f);
  ProtoUtils::ConvertTo(message, &back);
  EXPECT_EQ(back, in);

  glm::vec3 copy(0.0f);
  ProtoUtils::ConvertTo(in, &copy);
  EXPECT_EQ(copy, in);

  // Nothing set reads as the origin.
  ProtoUtils::ConvertTo(zq::math::ZQVec3f(), &back);
  EXPECT_EQ(back, glm::vec3(0.0f));
}

// Fills the quaternion through memory because the GLM constructor takes w first, which would hide
// a mix-up between argument order and storage order.
TEST(VectorConversions, QuaternionTravelsAsXyzwInMemoryOrder) {
  glm::quat q;
  float* words = &q.x;  // GLM keeps x, y, z, w in memory
  const float in[4] = {0.1f, 0.2f, 0.3f, 0.9f};
  std::memcpy(words, in, sizeof(in));
  // Stops the test if w is not the last word in memory, since the memcpy above and the memcmp
  // below both depend on that layout.
  ASSERT_EQ(q.w, 0.9f);

  zq::math::ZQQuaternionf message;
  ProtoUtils::ConvertTo(q, &message);
  EXPECT_TRUE(message.IsInitialized());
  EXPECT_EQ(message.x(), 0.1f);
  EXPECT_EQ(message.y(), 0.2f);
  EXPECT_EQ(message.z(), 0.3f);
  EXPECT_EQ(message.w(), 0.9f);

  glm::quat back(0.0f, 0.0f, 0.0f, 0.0f);
  ProtoUtils::ConvertTo(message, &back);
  EXPECT_EQ(std::memcmp(&back.x, in, sizeof(in)), 0);

  glm::quat copy(0.0f, 0.0f, 0.0f, 0.0f);
  ProtoUtils::ConvertTo(q, &copy);
  EXPECT_EQ(copy, q);

  // Nothing set is the identity; w goes last on the wire (field 4).
  ProtoUtils::ConvertTo(zq::math::ZQQuaternionf(), &back);
  EXPECT_EQ(back, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  std::string wire;
  ASSERT_TRUE(QuatMessage(4, 1, 2, 3).SerializeToString(&wire));
  // Each float field takes one tag byte and four data bytes, so four fields make 20. The fourth
  // tag sits at offset 3 * 5 = 15 and holds (4 << 3) | 5 = 37, where 5 is the wire type for 32-bit
  // values.
  EXPECT_EQ(wire.size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>(wire[15]), (4u << 3) | 5u);
}

TEST(VectorConversions, MatrixIsColumnMajorWithTranslationInEntries12To14) {
  const glm::mat4 translation = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 2.0f, 3.0f));
  zq::math::ZQMat4f message;
  ProtoUtils::ConvertTo(translation, &message);
  // An assertion rather than an expectation, because the indexed reads below need all sixteen
  // entries to exist.
  ASSERT_EQ(message.matrix_size(), 16);
  EXPECT_EQ(message.matrix(12), 1.0f);
  EXPECT_EQ(message.matrix(13), 2.0f);
  EXPECT_EQ(message.matrix(14), 3.0f);
  EXPECT_EQ(message.matrix(15), 1.0f);
  EXPECT_EQ(message.matrix(0), 1.0f);
  EXPECT_EQ(message.matrix(3), 0.0f);

  glm::mat4 back(7.0f);
  ProtoUtils::ConvertTo(message, &back);
  EXPECT_EQ(back, translation);

  // Every entry k is column k / 4, row k % 4.
  glm::mat4 distinct;
  // Values 1 to 16 are all different and nonzero, so a transposed copy cannot pass: k = 1 is
  // column 0, row 1 and holds 2, while k = 4 is column 1, row 0 and holds 5.
  for (int k = 0; k < 16; ++k) distinct[k / 4][k % 4] = static_cast<float>(k + 1);
  zq::math::ZQMat4f distinctMessage;
  ProtoUtils::ConvertTo(distinct, &distinctMessage);
  float array[16];
  // Takes a pointer to the whole array, so the length of sixteen is part of the parameter's type.
  ProtoUtils::ConvertTo(distinctMessage, &array);
  for (int k = 0; k < 16; ++k) {
    EXPECT_EQ(distinctMessage.matrix(k), static_cast<float>(k + 1)) << k;
    EXPECT_EQ(array[k], static_cast<float>(k + 1)) << k;
  }

  // A plain array goes out the same way.
  zq::math::ZQMat4f fromArray;
  ProtoUtils::ConvertTo(array, &fromArray);
  EXPECT_EQ(fromArray.SerializeAsString(), distinctMessage.SerializeAsString());
}

// A message's repeated field can have any length. Missing entries must become 0 and surplus ones
// be dropped: with 5 entries the result is 1 to 5 followed by eleven zeros, and with 40 only 1 to
// 16 arrive.
TEST(VectorConversions, MatrixFromOutsideNeverReadsOrWritesPastSixteenEntries) {
  struct Case {
    int entries;
    int copied;
  };
  for (const Case c : {Case{0, 0}, Case{5, 5}, Case{16, 16}, Case{40, 16}}) {
    SCOPED_TRACE(c.entries);
    zq::math::ZQMat4f message;
    for (int i = 0; i < c.entries; ++i) message.add_matrix(static_cast<float>(i + 1));

    glm::mat4 m(-1.0f);
    ProtoUtils::ConvertTo(message, &m);
    // The guard follows the sixteen floats directly, so a write to a seventeenth entry would land
    // on it and change the -5.
    struct {
      float values[16];
      float guard = -5.0f;
    } array;
    ProtoUtils::ConvertTo(message, &array.values);
    EXPECT_EQ(array.guard, -5.0f);
    for (int k = 0; k < 16; ++k) {
      const float expected = k < c.copied ? static_cast<float>(k + 1) : 0.0f;
      EXPECT_EQ(m[k / 4][k % 4], expected) << k;
      EXPECT_EQ(array.values[k], expected) << k;
    }
  }
}

TEST(VectorConversions, PoseRoundTripAndMissingParts) {
  Pose pose;
  pose.rotation = glm::quat(0.5f, 0.5f, -0.5f, 0.5f);
  pose.position = glm::vec3(4.0f, 5.0f, 6.0f);

  zq::math::ZQTransform message;
  ProtoUtils::ConvertTo(pose, &message);
  ASSERT_TRUE(message.IsInitialized());
  EXPECT_EQ(message.position().x(), 4.0f);
  EXPECT_EQ(message.position().z(), 6.0f);
  EXPECT_EQ(message.rotation().w(), 0.5f);
  EXPECT_EQ(message.rotation().y(), -0.5f);

  Pose back;
  back.position = glm::vec3(9.0f);
  ProtoUtils::ConvertTo(message, &back);
  EXPECT_EQ(back.rotation, pose.rotation);
  EXPECT_EQ(back.position, pose.position);

  // Into a transform that already holds a pose: updated in place.
  Pose other;
  // The rotation is left at its default, the identity, which must replace the one already stored
  // in the message.
  other.position = glm::vec3(-1.0f, 0.0f, 1.0f);
  ProtoUtils::ConvertTo(other, &message);
  ProtoUtils::ConvertTo(message, &back);
  EXPECT_EQ(back.rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(back.position, other.position);

  // Only the rotation present: the position reads as the origin.
  zq::math::ZQTransform rotationOnly;
  *rotationOnly.mutable_rotation() = QuatMessage(0.0f, 1.0f, 0.0f, 0.0f);
  // A stale 3 would remain here if an absent position were skipped instead of being reset to the
  // origin.
  back.position = glm::vec3(3.0f);
  ProtoUtils::ConvertTo(rotationOnly, &back);
  EXPECT_EQ(back.position, glm::vec3(0.0f));
  EXPECT_EQ(back.rotation, glm::quat(0.0f, 1.0f, 0.0f, 0.0f));

  // A transform event without a transform reads as the identity pose.
  ProtoUtils::ConvertTo(zq::ch::TransformChannelDataEvent(), &back);
  EXPECT_EQ(back.rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  EXPECT_EQ(back.position, glm::vec3(0.0f));

  zq::ch::TransformChannelDataEvent event;
  ProtoUtils::ConvertTo(pose, event.mutable_transform());
  ProtoUtils::ConvertTo(event, &back);
  EXPECT_EQ(back.rotation, pose.rotation);
  EXPECT_EQ(back.position, pose.position);
}

// An identifier is exactly two words: {7} is padded to {7, 0}, and {1, 2, 3} is cut to {1, 2}.
TEST(VectorConversions, CoordinateFrameIdentifiers) {
  struct Case {
    std::vector<uint64_t> entries;
    CoordinateFrameId expected;
  };
  const Case cases[] = {
      {{}, {{0, 0}}},
      {{7}, {{7, 0}}},
      {{1, 2}, {{1, 2}}},
      {{1, 2, 3}, {{1, 2}}},
      {{UINT64_MAX, 1}, {{UINT64_MAX, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries.size());
    zq::sd::ZQCoordinateFrameUID message;
    for (uint64_t e : c.entries) message.add_data(e);
    CoordinateFrameId id{{99, 99}};
    ProtoUtils::ConvertTo(message, &id);
    EXPECT_EQ(id, c.expected);
  }

  // Converting into a message that held an identifier replaces it.
  zq::sd::ZQCoordinateFrameUID message;
  // Starting from three entries tells replacing apart from the alternatives: appending would leave
  // five entries, and overwriting the first two would leave three.
  for (uint64_t e : {1, 2, 3}) message.add_data(e);
  ProtoUtils::ConvertTo(CoordinateFrameId{{5, 6}}, &message);
  ASSERT_EQ(message.data_size(), 2);
  EXPECT_EQ(message.data(0), 5u);
  EXPECT_EQ(message.data(1), 6u);
}

TEST(VectorConversions, ChannelEventsToMathMessages) {
  zq::ch::QuatChannelDataEvent quatEvent;
  quatEvent.set_x(0.1f);
  quatEvent.set_y(0.2f);
  quatEvent.set_z(0.3f);
  quatEvent.set_w(0.4f);
  zq::math::ZQQuaternionf q;
  ProtoUtils::ConvertTo(quatEvent, &q);
  // Comparing serialized bytes covers which fields are present as well as their values.
  // QuatMessage takes w first.
  EXPECT_EQ(q.SerializeAsString(), QuatMessage(0.4f, 0.1f, 0.2f, 0.3f).SerializeAsString());

  zq::math::ZQQuaternionf identity;
  ProtoUtils::ConvertTo(zq::ch::QuatChannelDataEvent(), &identity);
  // The default w has to be written into the target explicitly, not merely read back as a default.
  EXPECT_TRUE(identity.has_w());
  EXPECT_EQ(identity.w(), 1.0f);

  zq::ch::Vec3ChannelDataEvent vecEvent;
  vecEvent.set_x(-1.0f);
  vecEvent.set_z(2.0f);
  zq::math::ZQVec3f v;
  ProtoUtils::ConvertTo(vecEvent, &v);
  EXPECT_EQ(v.SerializeAsString(), VecMessage(-1.0f, 0.0f, 2.0f).SerializeAsString());
}

// Writes the function and text of each record to stderr, so a death test
// can see where the fatal line came from.
class FunctionEcho : public LogHandler {
 public:
  FunctionEcho() : LogHandler(Logger::Get(), 42) {}
  void Write(const LogRecord& record) override {
    // Must go to stderr, as that is the stream a death test matches. The layout of function, level
    // and message is what the pattern in ExpectFatalCheck expects.
    std::fprintf(stderr, "<%s|%d|%s>\n", record.function, record.level, record.message.c_str());
  }
};

// Takes a plain function pointer, so callers can pass only lambdas without captures. The handler
// is added inside the death statement and therefore exists only in the child, leaving the parent's
// logger unchanged. The pattern ties the failure to ConvertTo, so a crash elsewhere does not
// count.
void ExpectFatalCheck(void (*convert)()) {
  EXPECT_DEATH(
      {
        Logger::Get()->AddHandler(std::make_shared<FunctionEcho>());
        convert();
      },
      "<ProtoUtils::ConvertTo\\|0\\|\\*\\*\\*\\* CHECK FAILED \\(aborting\\) \\*\\*\\*\\* >");
}

TEST(VectorConversionsDeathTest, NullTargetIsAFatalCheck) {
  // The threadsafe style runs the test binary afresh for each child instead of continuing straight
  // from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The casts give the null pointer a type, which selects the overload under test.
  ExpectFatalCheck([] { ProtoUtils::ConvertTo(glm::vec3(1.0f), static_cast<zq::math::ZQVec3f*>(nullptr)); });
  ExpectFatalCheck([] { ProtoUtils::ConvertTo(zq::math::ZQQuaternionf(), static_cast<glm::quat*>(nullptr)); });
  ExpectFatalCheck([] { ProtoUtils::ConvertTo(Pose(), static_cast<zq::math::ZQTransform*>(nullptr)); });
  ExpectFatalCheck([] { ProtoUtils::ConvertTo(CoordinateFrameId(), static_cast<zq::sd::ZQCoordinateFrameUID*>(nullptr)); });
  ExpectFatalCheck([] { ProtoUtils::ConvertTo(HandStateRecord(), static_cast<zq::sd::ZQHandTrackingHandState*>(nullptr)); });
  // Only the first of the two outputs is null. The transform is declared inside the lambda to keep
  // it free of captures.
  ExpectFatalCheck([] {
    zq::ch::TransformChannelDataEvent transform;
    ProtoUtils::ConvertTo(ControllerStateRecord(), nullptr, &transform, 0);
  });
}

TEST(EulerAngles, InvertsTheQuaternionFromEulerConstructor) {
  // Radians per degree: 90 * d is about 1.570796.
  const float d = 0.017453292f;
  const glm::vec3 cases[] = {
      {0.0f, 0.0f, 0.0f},        {0.0f, 0.0f, 90.0f * d},  {30.0f * d, 0.0f, 0.0f},
      {0.0f, 45.0f * d, 0.0f},   {10.0f * d, 20.0f * d, 30.0f * d},
      {-120.0f * d, 80.0f * d, 170.0f * d}, {179.0f * d, -89.0f * d, -179.0f * d},
  };
  for (const glm::vec3& angles : cases) {
    SCOPED_TRACE(Text(angles.x) + " " + Text(angles.y) + " " + Text(angles.z));
    const glm::vec3 back = QuatToEulerAngles(glm::quat(angles));
    EXPECT_NEAR(back.x, angles.x, 1e-3f);
    EXPECT_NEAR(back.y, angles.y, 1e-3f);
    EXPECT_NEAR(back.z, angles.z, 1e-3f);
  }
}

TEST(PosePrinting, MathMessages) {
  EXPECT_EQ(Text(VecMessage(1.0f, 0.5f, 1e-7f)), "(1, 0.5, 1e-07)");
  EXPECT_EQ(Text(zq::math::ZQVec3f()), "(0, 0, 0)");
  // The identity's y angle is atan2(-0, 1): the stream keeps the sign.
  EXPECT_EQ(Text(zq::math::ZQQuaternionf()), "[1, 0, 0, 0]=(0, -0, 0)");
  // With w = 0 and x = 1 this is a half turn about x, hence 180 in the first place.
  EXPECT_EQ(Text(QuatMessage(0.0f, 1.0f, 0.0f, 0.0f)), "[0, 1, 0, 0]=(180, -0, 0)");
  // A half turn about z; the angles are printed in degrees, x, y, z.
  const glm::quat aboutZ(glm::vec3(0.0f, 0.0f, 0.5f));
  // The angle is 0.5 radians, so w = cos(0.25) = 0.968912, z = sin(0.25) = 0.247404, and the
  // printed angle is 0.5 * 180 / pi = 28.6479.
  EXPECT_EQ(Text(QuatMessage(aboutZ.w, aboutZ.x, aboutZ.y, aboutZ.z)), "[0.968912, 0, 0, 0.247404]=(0, -0, 28.6479)");

  zq::math::ZQRectf rect;
  rect.set_x(1.0f);
  rect.set_y(2.0f);
  rect.set_w(640.0f);
  rect.set_h(0.25f);
  EXPECT_EQ(Text(rect), "(1, 2 x 640, 0.25)");

  zq::sd::ZQCoordinateFrameUID id;
  EXPECT_EQ(Text(id), "cfuid=[0, 0]");
  // The largest 64-bit value shows that the words print unsigned, and the third entry is left out
  // of the text.
  for (uint64_t e : {18446744073709551615ull, 2ull, 3ull}) id.add_data(e);
  EXPECT_EQ(Text(id), "cfuid=[18446744073709551615, 2]");
}

// Printing keeps an absent part visible, whereas converting the same event fills it in with the
// origin or the identity. Rotations here are joined to their angles with ~, not the = used for a
// bare quaternion.
TEST(PosePrinting, TransformEventsPrintMissingParts) {
  zq::ch::TransformChannelDataEvent event;
  EXPECT_EQ(Text(event), "(no pos),(no rot)");

  *event.mutable_transform()->mutable_position() = VecMessage(1.0f, -0.0f, 3.5f);
  EXPECT_EQ(Text(event), "pos=(1, -0, 3.5),(no rot)");

  *event.mutable_transform()->mutable_rotation() = zq::math::ZQQuaternionf();
  EXPECT_EQ(Text(event), "pos=(1, -0, 3.5),rot=[1, 0, 0, 0]~(0, -0, 0)");

  event.mutable_transform()->clear_position();
  EXPECT_EQ(Text(event), "(no pos),rot=[1, 0, 0, 0]~(0, -0, 0)");

  zq::ch::IndexedTransformChannelDataEvent indexed;
  // Without a transform nothing is printed for it, unlike the plain event above; the frame
  // identifier still brings its own leading comma.
  EXPECT_EQ(Text(indexed), "");
  indexed.mutable_cfuid()->add_data(8);
  indexed.mutable_cfuid()->add_data(9);
  EXPECT_EQ(Text(indexed), ", cfuid=[8, 9]");
  // Merely asking for the mutable transform creates an empty one, which is enough to make the two
  // missing-part notes appear.
  indexed.mutable_transform();
  EXPECT_EQ(Text(indexed), "(no pos),(no rot), cfuid=[8, 9]");
  indexed.clear_cfuid();
  EXPECT_EQ(Text(indexed), "(no pos),(no rot)");
}

TEST(PosePrinting, KeypointsAndChannelVectors) {
  zq::ch::HandTrackingKeypoint keypoint;
  // Keypoints print defaults for absent parts instead of the missing-part notes used for transform
  // events.
  EXPECT_EQ(Text(keypoint), "(index=0, position=(0, 0, 0), rotation=[1, 0, 0, 0]=(0, -0, 0))");
  keypoint.set_index(17);
  *keypoint.mutable_transform()->mutable_position() = VecMessage(0.1f, 0.2f, 0.3f);
  EXPECT_EQ(Text(keypoint), "(index=17, position=(0.1, 0.2, 0.3), rotation=[1, 0, 0, 0]=(0, -0, 0))");

  zq::ch::QuatChannelDataEvent quat;
  quat.set_x(1.0f);
  // Has to be set explicitly, because an unset w reads as 1 and the result would not be a half
  // turn.
  quat.set_w(0.0f);
  EXPECT_EQ(Text(quat), "[0, 1, 0, 0]=(180, -0, 0)");

  zq::ch::Vec3ChannelDataEvent vec;
  vec.set_y(2.0f);
  EXPECT_EQ(Text(vec), "(0, 2, 0)");
}

}  // namespace
