#include "devicestartlock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "logger.h"
#include "messageaddress.h"
#include "stringutils.h"

namespace {

// How often a waiter tries to take the turn when no wake-up comes from the
// holder (it just let go, or its queue is full), and how often it looks at
// the stop flag: small beside a device's start, rare enough to cost nothing
// while it waits.
constexpr int kPollIntervalMs = 10;
// Waiters queued at a holder beyond this try every interval instead.
constexpr int kWaiterQueue = 64;
// Our holders listen as soon as they have bound the name: one that refuses
// connections this long is a stranger's socket, not a start to wait for.
constexpr auto kNotListeningLimit = std::chrono::seconds(2);
constexpr size_t kMaxNameLength = 100;

// The numeric address a host name resolves to, as the transport connects
// (IPv4 first), with every loopback address one name; the text given when it
// does not resolve.
std::string ResolvedHost(const std::string& host) {
  for (int family : {AF_INET, AF_UNSPEC}) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) continue;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    char text[INET6_ADDRSTRLEN] = {};
    if (found->ai_family == AF_INET) {
      const in_addr& address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
      if ((ntohl(address.s_addr) >> 24) == 127) return "loopback";
      inet_ntop(AF_INET, &address, text, sizeof(text));
      return text;
    }
    if (found->ai_family == AF_INET6) {
      const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&address)) return "loopback";
      if (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127) return "loopback";
      inet_ntop(AF_INET6, &address, text, sizeof(text));
      return text;
    }
  }
  return host;
}

// The server's endpoint as the transport reaches it: a TCP address by its
// resolved host and port, any other by its text.
std::string ServerEndpoint(const std::string& serverAddress) {
  const MessageAddress address = MessageAddress::FromString(serverAddress);
  if (address.type != MessageAddress::SOCKET || !address.query.empty()) return serverAddress;
  const size_t colon = address.address.rfind(':');
  if (colon == std::string::npos) return serverAddress;
  std::string host = address.address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const int32_t port = address.GetPort();
  return "tcp:" + ResolvedHost(host) + ":" +
         (port >= 0 ? std::to_string(port) : address.address.substr(colon + 1));
}

// 64-bit FNV-1a, for endpoints too long for a socket name.
std::string Hash(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// The abstract address of name: a leading NUL, then the name (no NUL after).
socklen_t AbstractAddress(const std::string& name, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

}  // namespace

std::string DeviceStartLock::SocketName(uid_t user, const std::string& serverAddress) {
  const std::string prefix = "zq.devicestart." + std::to_string(user) + ".";
  const std::string endpoint = ServerEndpoint(serverAddress);
  if (prefix.size() + endpoint.size() <= kMaxNameLength) return prefix + endpoint;
  return prefix + endpoint.substr(0, kMaxNameLength - prefix.size() - 17) + "." + Hash(endpoint);
}

DeviceStartLock::DeviceStartLock(const std::string& serverAddress)
    : serverAddress_(serverAddress), name_(SocketName(geteuid(), serverAddress)) {}

DeviceStartLock::Outcome DeviceStartLock::Acquire(std::chrono::milliseconds timeout, int stopDescriptor,
                                                  const std::function<bool()>& stopped) {
  using Clock = std::chrono::steady_clock;
  if (held_.IsValid()) return Outcome::kHeld;
  sockaddr_un address;
  const socklen_t addressLength = AbstractAddress(name_, &address);
  const Clock::time_point deadline = Clock::now() + timeout;
  bool said = false;
  Clock::time_point refusedSince = Clock::time_point::max();  // the name bound, nobody listening
  UniqueFd holder;  // connected to the holder: readable or hung up once it lets go
  for (;;) {
    UniqueFd own(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!own.IsValid()) {
      LOG_WARNING("Starting the devices without waiting for other programs at %s: no socket (%s)",
                  LoggedText(serverAddress_).c_str(), strerror(errno));
      return Outcome::kUnavailable;
    }
    if (bind(own.Get(), reinterpret_cast<const sockaddr*>(&address), addressLength) == 0) {
      if (listen(own.Get(), kWaiterQueue) != 0) {
        LOG_WARNING("Starting the devices without waiting for other programs at %s: %s",
                    LoggedText(serverAddress_).c_str(), strerror(errno));
        return Outcome::kUnavailable;
      }
      held_ = std::move(own);
      return Outcome::kHeld;
    }
    if (errno != EADDRINUSE) {
      LOG_WARNING("Starting the devices without waiting for other programs at %s: %s",
                  LoggedText(serverAddress_).c_str(), strerror(errno));
      return Outcome::kUnavailable;
    }
    if (!holder.IsValid()) {
      // Refused: the holder let go meanwhile or does not listen yet; again:
      // its queue is full. Either way the next round tries again.
      UniqueFd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const bool connected =
          connection.IsValid() &&
          connect(connection.Get(), reinterpret_cast<const sockaddr*>(&address), addressLength) == 0;
      if (!connected && connection.IsValid() && errno == ECONNREFUSED) {
        if (refusedSince == Clock::time_point::max()) refusedSince = Clock::now();
        if (Clock::now() - refusedSince >= kNotListeningLimit) {
          LOG_ALWAYS(true, LOG_LEVEL_WARNING,
                     "A socket that is no program's start holds the name this user's programs take turns with "
                     "at %s; starting the devices without waiting",
                     LoggedText(serverAddress_).c_str());
          return Outcome::kUnavailable;
        }
      } else {
        refusedSince = Clock::time_point::max();
      }
      if (connected) {
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (getsockopt(connection.Get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
            credentials.uid != geteuid()) {
          // Anyone may bind an abstract name: a stranger's does not hold us.
          LOG_ALWAYS(true, LOG_LEVEL_WARNING,
                     "A process of another user (process %d, user %u) holds the name this user's programs take "
                     "turns with at %s; starting the devices without waiting",
                     static_cast<int>(credentials.pid), static_cast<unsigned>(credentials.uid),
                     LoggedText(serverAddress_).c_str());
          return Outcome::kUnavailable;
        }
        holder = std::move(connection);
      }
    }
    if (stopped && stopped()) return Outcome::kStopped;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      LOG_ALWAYS(true, LOG_LEVEL_WARNING,
                 "Another program has been starting its devices at %s for %lld s; starting ours anyway",
                 LoggedText(serverAddress_).c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      return Outcome::kTimedOut;
    }
    if (!said) {
      LOG_ALWAYS(true, LOG_LEVEL_INFO, "Waiting for another program to start its devices at %s",
                 LoggedText(serverAddress_).c_str());
      said = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd waits[2] = {{stopDescriptor, POLLIN, 0}, {holder.Get(), POLLIN, 0}};
    const int ready = poll(waits, 2, static_cast<int>(std::min<long long>(left, kPollIntervalMs)));
    if (ready > 0 && (waits[0].revents & POLLIN) != 0) return Outcome::kStopped;
    if (ready > 0 && waits[1].revents != 0) holder.Reset();
  }
}
