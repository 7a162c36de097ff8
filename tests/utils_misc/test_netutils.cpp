/*
 * Checks that an ephemeral port handed out can really be bound on IPv4 loopback, and pins the
 * exact text layout of a hex dump.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netutils.h"

namespace {

bool CanBind(int32_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  // Closing frees the port again, so the probe holds nothing after it returns.
  close(fd);
  return bound;
}

TEST(EphemeralPort, GivesAPortThatIsFreeToBind) {
  // Another program may take the port between the calls; a few tries make
  // that race harmless.
  bool bound = false;
  for (int attempt = 0; attempt < 3 && !bound; ++attempt) {
    int32_t port = -1;
    ASSERT_TRUE(GetEphemeralPort(port));
    ASSERT_GT(port, 0);
    ASSERT_LE(port, 65535);
    bound = CanBind(port);
  }
  EXPECT_TRUE(bound);
}

TEST(HexDumpText, Table) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // Each byte gives a space and two hex digits; after a newline and tab the bytes follow as text,
  // with a dot for those outside 0x20 to 0x7e. Explicit lengths keep the zero byte in the string.
  const Case cases[] = {
      {"abc", " 61 62 63\n\tabc"},
      {std::string("\x00\x41\xff", 3), " 00 41 ff\n\t.A."},
      {"", "\n\t"},
      {std::string("\x1f\x20\x7e\x7f\x80\n", 6), " 1f 20 7e 7f 80 0a\n\t. ~..."},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDump(c.bytes.data(), c.bytes.size()), c.text);
  EXPECT_EQ(HexDump(nullptr, 0), "\n\t");
}

}  // namespace
