/*
 * Checks addresses written as type, colon, address and an optional question mark with a query. The
 * first table follows a text through FromString, the port lookup and back through ToString, and
 * watches the captured log for the parse error. The second builds addresses directly to pin how
 * the port is derived, and the last test covers default values, writing and equality.
 */
#include <gtest/gtest.h>

#include "logcapture.h"
#include "messageaddress.h"

namespace {

class MessageAddressTest : public LogCaptureTest {};

TEST_F(MessageAddressTest, TextFormTable) {
  struct Case {
    const char* text;
    MessageAddress::Type type;
    const char* address;
    const char* query;
    int32_t port;
    const char* written;  // ToString of the parsed address
    bool logged;          // "Invalid MessageAddress: %s"
  };
  using A = MessageAddress;
  // The first colon ends the type and the first question mark starts the query, so LOOPBACK:a?b?c
  // gives address a and query b?c. Text without a colon yields the empty address silently; a colon
  // after an unknown type name, matched case-sensitively, also logs an error.
  const Case cases[] = {
      {"SOCKET:localhost:17975", A::SOCKET, "localhost:17975", "", 17975, "SOCKET:localhost:17975", false},
      {"IPC:endpoint?logical", A::IPC, "endpoint", "logical", -1, "IPC:endpoint?logical", false},
      {"SOCKET:host:5000?name", A::SOCKET, "host:5000", "name", -1, "SOCKET:host:5000?name", false},
      {"LOOPBACK:a?b?c", A::LOOPBACK, "a", "b?c", -1, "LOOPBACK:a?b?c", false},
      {"SOCKET:a?", A::SOCKET, "a", "", -1, "SOCKET:a", false},
      {"SOCKET:", A::SOCKET, "", "", -1, "SOCKET:", false},
      {"NONE:x", A::NONE, "x", "", -1, "NONE:x", false},
      {"LOOPBACK:inproc", A::LOOPBACK, "inproc", "", -1, "LOOPBACK:inproc", false},
      {"SOCKET:[::1]:80", A::SOCKET, "[::1]:80", "", 80, "SOCKET:[::1]:80", false},
      {"17975", A::NONE, "", "", -1, "NONE:", false},
      {"", A::NONE, "", "", -1, "NONE:", false},
      {"socket:localhost:1", A::NONE, "", "", -1, "NONE:", true},
      {":x", A::NONE, "", "", -1, "NONE:", true},
      {" SOCKET:h:1", A::NONE, "", "", -1, "NONE:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The capture keeps records from earlier rows, so only the growth in its count belongs to this
    // one.
    size_t before = capture->Records().size();
    MessageAddress parsed = MessageAddress::FromString(c.text);
    EXPECT_EQ(parsed.type, c.type);
    EXPECT_EQ(parsed.address, c.address);
    EXPECT_EQ(parsed.query, c.query);
    // Emptiness depends on the type alone: NONE:x counts as empty although its address is x.
    EXPECT_EQ(parsed.IsEmpty(), c.type == A::NONE);
    EXPECT_EQ(parsed.GetPort(), c.port);
    EXPECT_EQ(parsed.ToString(), c.written);

    auto records = capture->Records();
    // This must stop the test on a mismatch, since back() below needs a record and would otherwise
    // read none or a stale one.
    ASSERT_EQ(records.size() - before, c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(records.back().message, std::string("Invalid MessageAddress: ") + c.text);
      EXPECT_EQ(records.back().level, LOG_LEVEL_ERROR);
      EXPECT_STREQ(records.back().function, "MessageAddress::FromString");
    }
  }
}

TEST_F(MessageAddressTest, PortRules) {
  struct Case {
    MessageAddress::Type type;
    const char* address;
    const char* query;
    int32_t port;
  };
  using A = MessageAddress;
  // Only a SOCKET address with an empty query has a port, and -1 stands for none. The limits
  // matter because 4294967297 cut to 32 bits would pass as port 1.
  const Case cases[] = {
      {A::SOCKET, "host", "", -1},              // no colon
      {A::SOCKET, "host:", "", 0},              // no digits
      {A::SOCKET, "host: 42x", "", 42},         // blanks, stops at the first non-digit
      {A::SOCKET, "a:b:+7", "", 7},             // the last colon counts; a sign is accepted
      {A::SOCKET, "host:-5", "", -5},
      {A::SOCKET, "host:99999", "", 99999},     // not checked against 65535
      {A::SOCKET, "host:2147483647", "", 2147483647},
      {A::SOCKET, "host:-2147483648", "", INT32_MIN},
      {A::SOCKET, "host:2147483648", "", -1},   // beyond 32 bits: no port, not a wrapped one
      {A::SOCKET, "host:4294967297", "", -1},
      {A::SOCKET, "host:99999999999999999999999", "", -1},
      {A::SOCKET, "host:1", "q", -1},           // logical address
      {A::IPC, "host:1", "", -1},
      {A::LOOPBACK, "host:1", "", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageAddress(c.type, c.address, c.query).GetPort(), c.port) << c.address << " ?" << c.query;
  }
}

TEST_F(MessageAddressTest, ValueSemantics) {
  MessageAddress empty;
  EXPECT_EQ(empty.type, MessageAddress::NONE);
  EXPECT_TRUE(empty.address.empty());
  EXPECT_TRUE(empty.query.empty());
  EXPECT_EQ(empty.ToString(), "NONE:");

  // Nothing is escaped; a type outside the enumeration is written as a number.
  EXPECT_EQ(MessageAddress(MessageAddress::IPC, "a:b?c", "d?e").ToString(), "IPC:a:b?c?d?e");
  EXPECT_EQ(MessageAddress(static_cast<MessageAddress::Type>(7), "x", "").ToString(), "7:x");
  EXPECT_EQ(MessageAddress(static_cast<MessageAddress::Type>(-2), "x", "").ToString(), "-2:x");

  // Equality compares all three fields, case-sensitively.
  MessageAddress a(MessageAddress::SOCKET, "localhost:1", "");
  MessageAddress copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_FALSE(a == MessageAddress(MessageAddress::SOCKET, "LOCALHOST:1", ""));
  EXPECT_FALSE(a == MessageAddress(MessageAddress::IPC, "localhost:1", ""));
  EXPECT_FALSE(a == MessageAddress(MessageAddress::SOCKET, "localhost:1", "q"));
  // The round trip holds because this address has no question mark. The IPC value above would not
  // survive it: a:b?c?d?e splits at its first question mark, into a:b and c?d?e.
  EXPECT_EQ(MessageAddress::FromString(a.ToString()), a);
}

}  // namespace
