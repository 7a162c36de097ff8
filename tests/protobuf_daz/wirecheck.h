// Checks of the wire contract of generated lite messages, without reflection.
// Expected encodings are written with a small encoder of our own, so a wrong
// field number, wire type or label in a schema shows up as a byte difference.
#pragma once

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace wirecheck {

// Encoder for expected bytes.
class Wire {
public:
    Wire& Varint(int field, uint64_t value) {
        Tag(field, 0);
        PutVarint(value);
        return *this;
    }
    // int32 and int64 fields: negative values are sign-extended to ten bytes.
    Wire& Int(int field, int64_t value) { return Varint(field, static_cast<uint64_t>(value)); }
    Wire& Bool(int field, bool value) { return Varint(field, value ? 1 : 0); }
    Wire& Bytes(int field, const std::string& value) {
        Tag(field, 2);
        PutVarint(value.size());
        bytes_ += value;
        return *this;
    }
    Wire& Msg(int field, const Wire& inner) { return Bytes(field, inner.str()); }
    Wire& Msg(int field, const google::protobuf::MessageLite& inner) {
        return Bytes(field, inner.SerializePartialAsString());
    }
    // Raw bytes, for hand-made oddities (packed lists, repeated occurrences).
    Wire& Raw(const std::string& raw) {
        bytes_ += raw;
        return *this;
    }

    const std::string& str() const { return bytes_; }
    operator std::string() const { return bytes_; }

    static std::string VarintBytes(uint64_t value) {
        Wire w;
        w.PutVarint(value);
        return w.bytes_;
    }

private:
    void Tag(int field, int wireType) { PutVarint((static_cast<uint64_t>(field) << 3) | wireType); }
    void PutVarint(uint64_t value) {
        while (value >= 0x80) {
            bytes_ += static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        bytes_ += static_cast<char>(value);
    }

    std::string bytes_;
};

inline std::string Hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// Bytes from a hex text such as "0A 01 61".
inline std::string FromHex(const std::string& text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    return out;
}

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
            case 1: pos += 8; break;
            case 2:
                if (!readVarint(&len) || len > bytes.size() - pos) return false;
                pos += len;
                break;
            case 5: pos += 4; break;
            default: return false;
        }
        if (pos > bytes.size()) return false;
        out->push_back({static_cast<int>(tag >> 3), bytes.substr(start, pos - start)});
    }
    return true;
}

inline std::set<int> FieldNumbers(const std::string& bytes) {
    std::vector<Field> fields;
    SplitFields(bytes, &fields);
    std::set<int> numbers;
    for (const auto& f : fields) numbers.insert(f.number);
    return numbers;
}

inline std::string DropField(const std::string& bytes, int number) {
    std::vector<Field> fields;
    SplitFields(bytes, &fields);
    std::string out;
    for (const auto& f : fields)
        if (f.number != number) out += f.bytes;
    return out;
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
// field in turn is complete exactly when that field is not required.
inline void CheckFieldCase(const FieldCase& c) {
    SCOPED_TRACE(c.label);
    MessagePtr m = c.build();
    EXPECT_TRUE(m->IsInitialized());
    EXPECT_EQ(Hex(m->SerializePartialAsString()), Hex(c.expected));

    MessagePtr back(m->New());
    ASSERT_TRUE(back->ParseFromString(c.expected));
    EXPECT_EQ(Hex(back->SerializeAsString()), Hex(c.expected));

    std::set<int> present = FieldNumbers(c.expected);
    for (int r : c.required) EXPECT_TRUE(present.count(r)) << "required field " << r << " not in the case";
    google::protobuf::LogSilencer quiet;  // parse failures below are expected
    for (int number : present) {
        SCOPED_TRACE("without field " + std::to_string(number));
        std::string without = DropField(c.expected, number);
        MessagePtr partial(m->New());
        ASSERT_TRUE(partial->ParsePartialFromString(without));
        bool required = c.required.count(number) > 0;
        EXPECT_EQ(partial->IsInitialized(), !required);
        MessagePtr strict(m->New());
        EXPECT_EQ(strict->ParseFromString(without), !required);
    }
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
    MessagePtr fresh(c.instance->New());
    EXPECT_EQ(fresh->GetTypeName(), c.wireName);
    EXPECT_EQ(fresh->ByteSizeLong(), 0u);
    EXPECT_EQ(fresh->IsInitialized(), c.completeWhenEmpty);
    google::protobuf::LogSilencer quiet;
    MessagePtr parsed(c.instance->New());
    EXPECT_EQ(parsed->ParseFromString(std::string()), c.completeWhenEmpty);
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
