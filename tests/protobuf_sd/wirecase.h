// Table-driven checks of a schema's wire contract: wire name, field numbers
// and encodings (golden bytes), and which fields are required.
#pragma once

#include <gtest/gtest.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wire {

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

inline std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

// Checked parses of incomplete input log an error each; the tests expect them.
using Quiet = google::protobuf::LogSilencer;

enum class Label { Required, Optional, Repeated };

// The encoding of one field (one element for a repeated field).
struct Seg {
  Label label;
  std::string hex;
};
inline Seg Req(std::string hex) { return {Label::Required, std::move(hex)}; }
inline Seg Opt(std::string hex) { return {Label::Optional, std::move(hex)}; }
inline Seg Rep(std::string hex) { return {Label::Repeated, std::move(hex)}; }

// One message: its wire name, a builder that sets every field through the
// generated accessors, and the expected encoding in field-number order.
struct Case {
  std::string wireName;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> build;
  std::vector<Seg> segs;
};

template <class M>
Case Row(std::string wireName, std::function<void(M&)> fill = {}, std::vector<Seg> segs = {}) {
  return {std::move(wireName),
          [fill] {
            auto m = std::make_unique<M>();
            if (fill) fill(*m);
            return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
          },
          std::move(segs)};
}

inline std::string Join(const std::vector<Seg>& segs, size_t skip = SIZE_MAX) {
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i)
    if (i != skip) out += Bytes(segs[i].hex);
  return out;
}

// Checks one row:
// - the type name is the wire name, for built and default instances alike;
// - the filled message encodes to exactly the segments;
// - those bytes parse back and encode again unchanged;
// - leaving out one required field makes the message incomplete (a checked
//   parse fails, a partial parse succeeds), leaving out anything else not;
// - an empty message encodes to no bytes and is complete exactly when the
//   message has no required field.
inline void Check(const Case& c) {
  SCOPED_TRACE(c.wireName);
  Quiet quiet;
  auto m = c.build();
  EXPECT_EQ(m->GetTypeName(), c.wireName);
  std::unique_ptr<google::protobuf::MessageLite> empty(m->New());
  EXPECT_EQ(empty->GetTypeName(), c.wireName);

  const std::string expected = Join(c.segs);
  ASSERT_TRUE(m->IsInitialized());
  EXPECT_EQ(Hex(m->SerializeAsString()), Hex(expected));

  std::unique_ptr<google::protobuf::MessageLite> parsed(m->New());
  ASSERT_TRUE(parsed->ParseFromString(expected));
  EXPECT_EQ(Hex(parsed->SerializeAsString()), Hex(expected));

  bool anyRequired = false;
  for (size_t i = 0; i < c.segs.size(); ++i) {
    const bool required = c.segs[i].label == Label::Required;
    anyRequired = anyRequired || required;
    SCOPED_TRACE("without " + c.segs[i].hex);
    std::unique_ptr<google::protobuf::MessageLite> part(m->New());
    const std::string bytes = Join(c.segs, i);
    ASSERT_TRUE(part->ParsePartialFromString(bytes));
    EXPECT_EQ(part->IsInitialized(), !required);
    std::unique_ptr<google::protobuf::MessageLite> checked(m->New());
    EXPECT_EQ(checked->ParseFromString(bytes), !required);
  }

  EXPECT_EQ(empty->ByteSizeLong(), 0u);
  EXPECT_EQ(empty->IsInitialized(), !anyRequired);
  std::unique_ptr<google::protobuf::MessageLite> fromNothing(m->New());
  EXPECT_EQ(fromNothing->ParseFromString(std::string()), !anyRequired);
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
