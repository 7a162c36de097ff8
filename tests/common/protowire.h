#pragma once

// Hand-built protocol-buffer encodings for schema tests, and a table check
// that pins a message's wire name, field numbers, wire types, labels and
// packed/unpacked form against such an encoding.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>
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

template <class T>
std::string UnknownAfterParse(const std::string& bytes) {
  T m;
  m.ParsePartialFromString(bytes);
  return m.unknown_fields();
}

template <class T>
SchemaRow Row(std::string wireName, std::vector<Field> fields) {
  return {std::move(wireName), std::move(fields), &T::default_instance(), &UnknownAfterParse<T>};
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
  for (size_t i = 0; i < row.fields.size(); ++i) {
    std::vector<Field> rest = row.fields;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    std::unique_ptr<google::protobuf::MessageLite> p(row.prototype->New());
    EXPECT_EQ(p->ParseFromString(Msg(rest)), !row.fields[i].required)
        << "without field occurrence " << i << " (" << Hex(row.fields[i].bytes) << ")";
  }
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
