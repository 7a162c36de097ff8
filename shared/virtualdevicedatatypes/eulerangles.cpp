/*
 * Extracts x, y and z angles from a rotation matrix, into which quaternions are converted first.
 */
#include "eulerangles.h"

#include <cmath>

namespace {

// r[c][r]: column c, row r (GLM is column-major).
glm::vec3 RotationToEulerAngles(const glm::mat3& r) {
  const float x = std::atan2(r[1][2], r[2][2]);
  const float y = std::atan2(-r[0][2], std::sqrt(r[0][0] * r[0][0] + r[0][1] * r[0][1]));
  const float s = std::sin(x);
  const float c = std::cos(x);
  // Reads z from columns 1 and 2, because r[0][0] and r[0][1] both vanish when y is 90 degrees.
  const float z = std::atan2(s * r[2][0] - c * r[1][0], c * r[1][1] - s * r[2][1]);
  return glm::vec3(x, y, z);
}

}  // namespace

glm::vec3 QuatToEulerAngles(const glm::quat& q) {
  return RotationToEulerAngles(glm::mat3_cast(q));
}

glm::vec3 MatrixToEulerAngles(const glm::mat4& m) { return RotationToEulerAngles(glm::mat3(m)); }
