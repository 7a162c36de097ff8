// Table rows for the schema tests of this folder: the byte-level checks of
// protowire.h, plus a builder per row that fills the message through its
// generated setters, so field names and C++ types are pinned too.
#pragma once

#include "protowire.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wire {

using pw::Hex;

// "0a 03 61" -> the three bytes; spaces are ignored.
inline std::string Bytes(const std::string& hex) { return pw::FromHex(hex); }

// A hex literal in the form Hex() prints, for comparisons.
inline std::string HexOf(const std::string& hex) { return Hex(Bytes(hex)); }

// One field occurrence, written in hex: required, or not (optional or one
// element of a repeated field).
inline pw::Field Req(const std::string& hex) { return {Bytes(hex), true}; }
inline pw::Field Opt(const std::string& hex) { return {Bytes(hex), false}; }
inline pw::Field Rep(const std::string& hex) { return {Bytes(hex), false}; }

struct Case {
  pw::SchemaRow row;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> build;
};

// A message under its wire name, filled by `fill` through the generated
// accessors, expected to encode to `fields` (field-number order).
template <class M>
Case Row(std::string wireName, std::function<void(M&)> fill = {}, std::vector<pw::Field> fields = {}) {
  return {pw::Row<M>(std::move(wireName), std::move(fields)), [fill] {
            auto m = std::make_unique<M>();
            if (fill) fill(*m);
            return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
          }};
}

// pw::CheckRow on the encoding, and further: the filled message encodes to
// exactly those bytes.
inline void Check(const Case& c) {
  pw::CheckRow(c.row);
  SCOPED_TRACE(c.row.wireName);
  auto m = c.build();
  ASSERT_TRUE(m->IsInitialized());
  EXPECT_EQ(Hex(m->SerializeAsString()), Hex(pw::Msg(c.row.fields)));
}

inline void CheckAll(const std::vector<Case>& table) {
  for (const Case& c : table) Check(c);
}

// Encodings of the math values used throughout the tables.
// ZQVec3f (1, 2, 3), 15 bytes.
inline const std::string kVec123 = "0d 00 00 80 3f 15 00 00 00 40 1d 00 00 40 40";
// ZQQuaternionf identity (0, 0, 0, 1), 20 bytes.
inline const std::string kQuatIdentity =
    "0d 00 00 00 00 15 00 00 00 00 1d 00 00 00 00 25 00 00 80 3f";

template <class V>
void SetVec123(V* v) {
  v->set_x(1);
  v->set_y(2);
  v->set_z(3);
}

template <class Q>
void SetIdentity(Q* q) {
  q->set_x(0);
  q->set_y(0);
  q->set_z(0);
  q->set_w(1);
}

// A setting "a" holding the integer 5 (name is field 1, the value field 9).
template <class S>
void SetA5(S* s) {
  s->set_name("a");
  s->mutable_value()->set_integer_value(5);
}
inline const std::string kSettingA5 = "07 0a 01 61 4a 02 10 05";  // length and body

// An error reply: its one required field is the text.
template <class E>
Case ErrorRow(std::string wireName) {
  return Row<E>(std::move(wireName), [](E& m) { m.set_message("no"); }, {Req("0a 02 6e 6f")});
}

}  // namespace wire
