#pragma once

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "channels.pb.h"

// The one rule by which a transform event changes a pose: a whole pose or a
// change of it, as its four flags say. The transform dispatchers compute
// their current pose with it, and a reader of a transform channel (the
// status view of the stand-in server) follows a pose with it.
//
// False, and the pose unchanged, when the event's rotation has a NaN
// component: the event is skipped whole. The caller says so if it must.
bool ApplyTransformEvent(const zq::ch::TransformChannelDataEvent& event, glm::vec3& position,
                         glm::quat& orientation);

// v turned by q, keeping v's length (a zero vector stays zero).
glm::vec3 TurnKeepingLength(const glm::quat& q, const glm::vec3& v);
