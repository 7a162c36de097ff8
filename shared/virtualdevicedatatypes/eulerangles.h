#pragma once

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

// Euler angles (x, y, z) in radians of a rotation, the inverse of GLM's
// quaternion-from-Euler-angles constructor while y stays within (-90, 90)
// degrees. Computed in single precision.
glm::vec3 QuatToEulerAngles(const glm::quat& q);

// The same from the upper-left 3x3 part of a rotation matrix.
glm::vec3 MatrixToEulerAngles(const glm::mat4& m);
