#pragma once

#include "math.pb.h"

// Filled math messages for the tables of these tests.
inline zq::math::ZQVec3f VecMessage(float x, float y, float z) {
  zq::math::ZQVec3f v;
  v.set_x(x);
  v.set_y(y);
  v.set_z(z);
  return v;
}

// w first, as the quaternions print.
inline zq::math::ZQQuaternionf QuatMessage(float w, float x, float y, float z) {
  zq::math::ZQQuaternionf q;
  q.set_w(w);
  q.set_x(x);
  q.set_y(y);
  q.set_z(z);
  return q;
}
