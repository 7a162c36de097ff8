#pragma once

#include <memory>

#include "protoutils.h"
#include "transformdispatcher.h"

// The replies of the get/set position and orientation requests of a pose
// that a transform dispatcher holds, for every device that keeps its poses
// so. A null dispatcher (the device has no such pose now) reads as the
// origin and the identity, and refuses a set. A get reply carries the value
// in its `position` or `orientation` field, or in `result` where the
// request type has no such field; a set reply carries in `result` whether
// the dispatcher took the value (it refuses a NaN).

template <typename Reply>
Reply PositionReply(const std::shared_ptr<TransformDispatcher>& dispatcher) {
  glm::vec3 position(0.0f);
  if (dispatcher != nullptr) position = dispatcher->GetPosition();
  Reply reply;
  if constexpr (requires { reply.mutable_position(); }) {
    ProtoUtils::ConvertTo(position, reply.mutable_position());
  } else {
    ProtoUtils::ConvertTo(position, reply.mutable_result());
  }
  return reply;
}

template <typename Reply>
Reply OrientationReply(const std::shared_ptr<TransformDispatcher>& dispatcher) {
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  if (dispatcher != nullptr) orientation = dispatcher->GetOrientation();
  Reply reply;
  if constexpr (requires { reply.mutable_orientation(); }) {
    ProtoUtils::ConvertTo(orientation, reply.mutable_orientation());
  } else {
    ProtoUtils::ConvertTo(orientation, reply.mutable_result());
  }
  return reply;
}

template <typename Reply, typename Request>
Reply SetPositionReply(const std::shared_ptr<TransformDispatcher>& dispatcher, const Request& request) {
  glm::vec3 position(0.0f);
  ProtoUtils::ConvertTo(request.position(), &position);
  Reply reply;
  reply.set_result(dispatcher != nullptr && dispatcher->SetPosition(position));
  return reply;
}

template <typename Reply, typename Request>
Reply SetOrientationReply(const std::shared_ptr<TransformDispatcher>& dispatcher, const Request& request) {
  glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
  ProtoUtils::ConvertTo(request.orientation(), &orientation);
  Reply reply;
  reply.set_result(dispatcher != nullptr && dispatcher->SetOrientation(orientation));
  return reply;
}
