#pragma once

// Complete encodings of the small shared types, and field values that a
// field of the wrong integer width or signedness would not write back.

#include <cstdint>
#include <string>
#include <vector>

#include "protowire.h"

namespace samples {

constexpr int64_t kI32 = -1;                    // int32/int64: ten-byte varint
constexpr uint64_t kU32 = 0xFFFFFFFFu;          // uint32: five bytes
constexpr uint64_t kU64 = uint64_t{1} << 40;    // 64-bit only

inline std::string Vec3() { return pw::Msg({pw::F(1, 0.5f), pw::F(2, -2.0f), pw::F(3, 3.0f)}); }
inline std::string Quat() {
  return pw::Msg({pw::F(1, 0.0f), pw::F(2, 0.0f), pw::F(3, 0.6f), pw::F(4, 0.8f)});
}
inline std::string Transform() { return pw::Msg({pw::L(1, Quat()), pw::L(2, Vec3())}); }
inline std::string Handle() { return pw::Msg({pw::U(1, kU64)}); }
inline std::string Uid() { return pw::Msg({pw::L(1, pw::Varint(7) + pw::Varint(kU64))}); }

// One expected encoding, as hex.
struct Golden {
  const char* what;
  std::string actual;
  std::string expected;
};

inline void CheckGoldens(const std::vector<Golden>& cases) {
  for (const Golden& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Encoding of a message as hex, complete or not.
template <class T>
std::string Wire(const T& m) {
  return pw::Hex(m.SerializePartialAsString());
}

}  // namespace samples
