// Table rows for the schema tests of this folder: the byte-level checks of
// protowire.h, plus a builder per row that fills the message through its
// generated setters, so field names and C++ types are pinned too.
#pragma once

#include "protowire.h"

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace wire {

using pw::Hex;

// "0a 03 61" -> the three bytes; spaces are ignored.
inline std::string Bytes(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      out += static_cast<char>(std::stoi(digits, nullptr, 16));
      digits.clear();
    }
  }
  EXPECT_TRUE(digits.empty()) << "odd number of hex digits in \"" << hex << "\"";
  return out;
}

// A hex literal in the form Hex() prints, for comparisons.
inline std::string HexOf(const std::string& hex) { return Hex(Bytes(hex)); }

// One field occurrence, written in hex: required, or not (optional or one
// element of a repeated field).
inline pw::Field Req(const std::string& hex) { return {Bytes(hex), true}; }
inline pw::Field Opt(const std::string& hex) { return {Bytes(hex), false}; }
inline pw::Field Rep(const std::string& hex) { return {Bytes(hex), false}; }

// The unknown fields a parse of `bytes` keeps, as bytes; the full-runtime
// messages keep them in a field set rather than a string.
template <class M>
std::string UnknownAfterParse(const std::string& bytes) {
  M m;
  m.ParsePartialFromString(bytes);
  if constexpr (std::is_base_of_v<google::protobuf::Message, M>) {
    std::string out;
    m.GetReflection()->GetUnknownFields(m).SerializeToString(&out);
    return out;
  } else {
    return m.unknown_fields();
  }
}

struct Case {
  pw::SchemaRow row;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> build;
};

// A message under its wire name, filled by `fill` through the generated
// accessors, expected to encode to `fields` (field-number order).
template <class M>
Case Row(std::string wireName, std::function<void(M&)> fill = {}, std::vector<pw::Field> fields = {}) {
  pw::SchemaRow row{std::move(wireName), std::move(fields), &M::default_instance(), &UnknownAfterParse<M>};
  return {std::move(row), [fill] {
            auto m = std::make_unique<M>();
            if (fill) fill(*m);
            return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
          }};
}

// pw::CheckRow on the encoding, and further: the filled message encodes to
// exactly those bytes, and an empty one encodes to nothing and is complete
// exactly when the message has no required field.
inline void Check(const Case& c) {
  pw::CheckRow(c.row);
  SCOPED_TRACE(c.row.wireName);
  auto m = c.build();
  EXPECT_EQ(m->GetTypeName(), c.row.wireName);
  ASSERT_TRUE(m->IsInitialized());
  EXPECT_EQ(Hex(m->SerializeAsString()), Hex(pw::Msg(c.row.fields)));

  bool anyRequired = false;
  for (const pw::Field& f : c.row.fields) anyRequired = anyRequired || f.required;
  std::unique_ptr<google::protobuf::MessageLite> empty(m->New());
  EXPECT_EQ(empty->ByteSizeLong(), 0u);
  EXPECT_EQ(empty->IsInitialized(), !anyRequired);
  EXPECT_EQ(empty->ParseFromString(std::string()), !anyRequired);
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

}  // namespace wire
