#pragma once

#include <cstdint>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

// A rotation followed by a position: seven floats, the same layout as the
// device platform's pose record.
struct Pose {
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // identity (w first in the constructor)
  glm::vec3 position{0.0f, 0.0f, 0.0f};
};

// Identifier of a coordinate frame: two 64-bit words, word 0 first.
struct CoordinateFrameId {
  uint64_t words[2] = {0, 0};

  bool operator==(const CoordinateFrameId& other) const = default;
};
