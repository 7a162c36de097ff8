#pragma once

// Hand-built protocol-buffer encodings for schema tests, and a table check
// that pins a message's wire name, field numbers, wire types, labels and
// packed/unpacked form against such an encoding.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

namespace pw {

// Refused parses are expected here; keep the runtime from logging each one.
inline const bool kQuietProtobufLog = (google::protobuf::SetLogHandler(nullptr), true);

inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string Key(uint32_t number, uint32_t wireType) {
  return Varint((uint64_t{number} << 3) | wireType);
}

inline std::string Fixed32(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return out;
}

inline std::string Bytes(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

inline std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// Bytes from hex text such as "0a 01 61"; spaces are ignored.
inline std::string FromHex(const std::string& text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ') continue;
    else {
      ADD_FAILURE() << "not a hex digit in \"" << text << "\"";
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  EXPECT_LT(high, 0) << "odd number of hex digits in \"" << text << "\"";
  return out;
}

// One occurrence of a field, fully encoded (key and value).
struct Field {
  std::string bytes;
  bool required = false;
};

// Varint field; negative values are sign-extended to 64 bits as int32/int64 are.
inline Field V(uint32_t n, int64_t v) { return {Key(n, 0) + Varint(static_cast<uint64_t>(v))}; }
inline Field U(uint32_t n, uint64_t v) { return {Key(n, 0) + Varint(v)}; }
inline Field F(uint32_t n, float v) { return {Key(n, 5) + Fixed32(v)}; }
inline Field L(uint32_t n, const std::string& payload) {
  return {Key(n, 2) + Varint(payload.size()) + payload};
}
inline Field Req(Field f) {
  f.required = true;
  return f;
}

inline std::string Msg(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& f : fields) out += f.bytes;
  return out;
}

// A message type with one complete encoding of it, fields in number order.
struct SchemaRow {
  std::string wireName;
  std::vector<Field> fields;
  const google::protobuf::MessageLite* prototype;
  std::string (*unknownAfterParse)(const std::string&);
};

// The unknown fields a parse of `bytes` keeps, as bytes; full-runtime
// messages keep them in a field set rather than a string.
template <class T>
std::string UnknownAfterParse(const std::string& bytes) {
  T m;
  m.ParsePartialFromString(bytes);
  if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    std::string out;
    m.GetReflection()->GetUnknownFields(m).SerializeToString(&out);
    return out;
  } else {
    return m.unknown_fields();
  }
}

template <class T>
SchemaRow Row(std::string wireName, std::vector<Field> fields) {
  return {std::move(wireName), std::move(fields), &T::default_instance(), &UnknownAfterParse<T>};
}

// Leaving out a required field occurrence makes parsing fail, leaving out
// any other does not.
inline void CheckWithoutEach(const google::protobuf::MessageLite& prototype, const std::vector<Field>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    std::vector<Field> rest = fields;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    std::unique_ptr<google::protobuf::MessageLite> p(prototype.New());
    EXPECT_EQ(p->ParseFromString(Msg(rest)), !fields[i].required)
        << "without field occurrence " << i << " (" << Hex(fields[i].bytes) << ")";
  }
}

// A message with nothing set encodes to nothing; it is complete, and the
// empty encoding parses, exactly when the type has no required field.
inline void CheckEmpty(const google::protobuf::MessageLite& prototype, bool complete) {
  std::unique_ptr<google::protobuf::MessageLite> empty(prototype.New());
  EXPECT_EQ(empty->ByteSizeLong(), 0u);
  EXPECT_EQ(empty->IsInitialized(), complete);
  EXPECT_EQ(empty->ParseFromString(std::string()), complete);
}

// The encoding parses as complete with every field recognised and is written
// back byte for byte (so numbers, wire types and packing match); leaving out
// a required field makes parsing fail, leaving out any other does not.
inline void CheckRow(const SchemaRow& row) {
  SCOPED_TRACE(row.wireName);
  EXPECT_EQ(row.prototype->GetTypeName(), row.wireName);
  const std::string full = Msg(row.fields);
  std::unique_ptr<google::protobuf::MessageLite> m(row.prototype->New());
  ASSERT_TRUE(m->ParseFromString(full)) << Hex(full);
  EXPECT_EQ(Hex(row.unknownAfterParse(full)), "") << "fields not recognised";
  EXPECT_EQ(Hex(m->SerializeAsString()), Hex(full));
  CheckWithoutEach(*row.prototype, row.fields);
  bool anyRequired = false;
  for (const Field& f : row.fields) anyRequired = anyRequired || f.required;
  CheckEmpty(*row.prototype, !anyRequired);
}

inline void CheckRows(const std::vector<SchemaRow>& rows) {
  for (const SchemaRow& row : rows) CheckRow(row);
}

// Valid values of an enum as its generated test sees them: [lo, hi] plus
// the values just outside.
struct EnumRange {
  const char* name;
  bool (*isValid)(int);
  int lo;
  int hi;
};

inline void CheckEnumRanges(const std::vector<EnumRange>& ranges) {
  for (const EnumRange& r : ranges) {
    SCOPED_TRACE(r.name);
    for (int v = r.lo; v <= r.hi; ++v) EXPECT_TRUE(r.isValid(v)) << v;
    EXPECT_FALSE(r.isValid(r.lo - 1));
    EXPECT_FALSE(r.isValid(r.hi + 1));
  }
}

}  // namespace pw
