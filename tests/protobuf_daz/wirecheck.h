// Checks of the wire contract of generated lite messages, without reflection.
// Expected encodings are written with the hand encoder of protowire.h, so a
// wrong field number, wire type or label in a schema shows up as a byte
// difference.
#pragma once

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protowire.h"

namespace wirecheck {

using pw::FromHex;
using pw::Hex;

// Encoder for expected bytes.
class Wire {
 public:
  Wire& Varint(int field, uint64_t value) {
    bytes_ += pw::U(field, value).bytes;
    return *this;
  }
  // int32 and int64 fields: negative values are sign-extended to ten bytes.
  Wire& Int(int field, int64_t value) { return Varint(field, static_cast<uint64_t>(value)); }
  Wire& Bool(int field, bool value) { return Varint(field, value ? 1 : 0); }
  Wire& Bytes(int field, const std::string& value) {
    bytes_ += pw::L(field, value).bytes;
    return *this;
  }
  Wire& Msg(int field, const Wire& inner) { return Bytes(field, inner.str()); }
  Wire& Msg(int field, const google::protobuf::MessageLite& inner) {
    return Bytes(field, inner.SerializePartialAsString());
  }

  const std::string& str() const { return bytes_; }
  operator std::string() const { return bytes_; }

 private:
  std::string bytes_;
};

// One top-level field occurrence of an encoding.
struct Field {
  int number;
  std::string bytes;  // tag included
};

// Splits an encoding into its top-level field occurrences; false when the
// bytes are not a well-formed sequence of fields.
inline bool SplitFields(const std::string& bytes, std::vector<Field>* out) {
  size_t pos = 0;
  auto readVarint = [&](uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= bytes.size()) return false;
      unsigned char b = static_cast<unsigned char>(bytes[pos++]);
      *v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (pos < bytes.size()) {
    size_t start = pos;
    uint64_t tag, len;
    if (!readVarint(&tag)) return false;
    switch (tag & 7) {
      case 0:
        if (!readVarint(&len)) return false;
        break;
      case 1:
        pos += 8;
        break;
      case 2:
        if (!readVarint(&len) || len > bytes.size() - pos) return false;
        pos += len;
        break;
      case 5:
        pos += 4;
        break;
      default:
        return false;
    }
    if (pos > bytes.size()) return false;
    out->push_back({static_cast<int>(tag >> 3), bytes.substr(start, pos - start)});
  }
  return true;
}

using MessagePtr = std::unique_ptr<google::protobuf::MessageLite>;

// A message of one type with every field set, its expected encoding and the
// numbers of its required fields. Every other field present is optional or
// repeated.
struct FieldCase {
  std::string label;
  std::function<MessagePtr()> build;
  std::string expected;
  std::set<int> required;
};

template <typename T>
MessagePtr Make(const std::function<void(T&)>& fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

// Encodes as expected, decodes back to the same bytes, and without each
// field occurrence in turn is complete exactly when that field is not
// required.
inline void CheckFieldCase(const FieldCase& c) {
  SCOPED_TRACE(c.label);
  MessagePtr m = c.build();
  EXPECT_TRUE(m->IsInitialized());
  EXPECT_EQ(Hex(m->SerializePartialAsString()), Hex(c.expected));

  MessagePtr back(m->New());
  ASSERT_TRUE(back->ParseFromString(c.expected));
  EXPECT_EQ(Hex(back->SerializeAsString()), Hex(c.expected));

  std::vector<Field> split;
  ASSERT_TRUE(SplitFields(c.expected, &split));
  std::set<int> present;
  std::vector<pw::Field> fields;
  for (const Field& f : split) {
    present.insert(f.number);
    fields.push_back({f.bytes, c.required.count(f.number) > 0});
  }
  for (int r : c.required) EXPECT_TRUE(present.count(r)) << "required field " << r << " not in the case";
  pw::CheckWithoutEach(*m, fields);
}

// A message type by its default instance, its wire name, and whether a
// message of that type with no field set is complete (has no required field).
struct NameCase {
  const google::protobuf::MessageLite* instance;
  const char* wireName;
  bool completeWhenEmpty;
};

inline void CheckNameCase(const NameCase& c) {
  SCOPED_TRACE(c.wireName);
  EXPECT_EQ(c.instance->GetTypeName(), c.wireName);
  pw::CheckEmpty(*c.instance, c.completeWhenEmpty);
}

// A message that holds an embedded record lacking one of the record's own
// required fields: incomplete, so it can neither be sent nor decoded.
struct IncompleteCase {
  const char* label;
  MessagePtr message;
};

inline void CheckIncompleteCase(const IncompleteCase& c) {
  SCOPED_TRACE(c.label);
  EXPECT_FALSE(c.message->IsInitialized());
  google::protobuf::LogSilencer quiet;
  MessagePtr parsed(c.message->New());
  EXPECT_FALSE(parsed->ParseFromString(c.message->SerializePartialAsString()));
}

}  // namespace wirecheck
