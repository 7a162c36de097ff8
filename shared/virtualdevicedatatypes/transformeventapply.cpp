#include "transformeventapply.h"

#include <cmath>

#include "protoutils.h"

glm::vec3 TurnKeepingLength(const glm::quat& q, const glm::vec3& v) {
  const float length = glm::length(v);
  if (!(length > 0.0f)) return v;
  return glm::normalize(q * (v / length)) * length;
}

bool ApplyTransformEvent(const zq::ch::TransformChannelDataEvent& event, glm::vec3& position,
                         glm::quat& orientation) {
  glm::quat r;
  ProtoUtils::ConvertTo(event.transform().rotation(), &r);
  if (std::isnan(r.x) || std::isnan(r.y) || std::isnan(r.z) || std::isnan(r.w)) return false;
  if (event.absolute_orientation()) {
    orientation = r;
  } else {
    // GLM's normalize gives the identity for a length that is not above 0.
    orientation = glm::normalize(event.rotate_relative() ? orientation * r : r * orientation);
  }
  glm::vec3 p;
  ProtoUtils::ConvertTo(event.transform().position(), &p);
  if (event.absolute_position()) {
    position = p;
  } else {
    // A local offset turns with the orientation just computed.
    position += event.translate_relative() ? TurnKeepingLength(orientation, p) : p;
  }
  return true;
}
