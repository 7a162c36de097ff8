#include "devicestartlock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "logger.h"
#include "messageaddress.h"
#include "stringutils.h"

namespace {

// How often a waiter tries to take the turn, and looks at the stop flag:
// small beside a device's start, rare enough to cost nothing while it waits.
constexpr int kPollIntervalMs = 10;

// True when address (IPv4 or IPv6) is one of this machine's own interfaces'.
bool IsThisMachines(int family, const void* address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  for (const ifaddrs* each = list; each != nullptr; each = each->ifa_next) {
    if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != family) continue;
    if (family == AF_INET &&
        memcmp(&reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr, address, sizeof(in_addr)) == 0)
      return true;
    if (family == AF_INET6 &&
        memcmp(&reinterpret_cast<const sockaddr_in6*>(each->ifa_addr)->sin6_addr, address, sizeof(in6_addr)) == 0)
      return true;
  }
  return false;
}

// The numeric address a host name resolves to, as the transport connects
// (IPv4 first), with every address of this machine one name; the text given
// when it does not resolve.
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
      if ((ntohl(address.s_addr) >> 24) == 127 || IsThisMachines(AF_INET, &address)) return "loopback";
      inet_ntop(AF_INET, &address, text, sizeof(text));
      return text;
    }
    if (found->ai_family == AF_INET6) {
      const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&address) || IsThisMachines(AF_INET6, &address)) return "loopback";
      if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr mapped;
        memcpy(&mapped, &address.s6_addr[12], sizeof(mapped));
        if (address.s6_addr[12] == 127 || IsThisMachines(AF_INET, &mapped)) return "loopback";
      }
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

// 64-bit FNV-1a.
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

// Why folder is not one that only this user may write; empty when it is.
// strict: nobody else may even read it (as $XDG_RUNTIME_DIR must be).
std::string NotPrivate(const std::string& folder, bool strict) {
  struct stat info;
  if (stat(folder.c_str(), &info) != 0) return strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  if (info.st_uid != geteuid()) return "owned by user " + std::to_string(info.st_uid);
  if ((info.st_mode & (strict ? 0077 : 0022)) != 0) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("mode ") + mode;
  }
  return "";
}

// The home folder of the effective user's account; empty when there is none.
std::string AccountHome() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return "";
  return found->pw_dir;
}

}  // namespace

std::string DeviceStartLock::PrivateFolder(std::string* error) {
  std::string why;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    const std::string reason = NotPrivate(runtime, true);
    if (reason.empty()) return runtime;
    why = std::string(runtime) + ": " + reason;
  }
  // The account's home first: the turn is the user's, whatever $HOME each
  // program runs with.
  const char* home = getenv("HOME");
  for (const std::string& base : {AccountHome(), std::string(home != nullptr ? home : "")}) {
    if (base.empty() || base[0] != '/') continue;
    const std::string config = base + "/.config";
    const std::string folder = config + "/vurar";
    if (mkdir(config.c_str(), 0700) != 0 && errno != EEXIST) {
      why += (why.empty() ? "" : "; ") + config + ": " + strerror(errno);
      continue;
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      why += (why.empty() ? "" : "; ") + folder + ": " + strerror(errno);
      continue;
    }
    const std::string reason = NotPrivate(folder, false);
    if (reason.empty()) return folder;
    why += (why.empty() ? "" : "; ") + folder + ": " + reason;
  }
  if (error != nullptr) *error = why.empty() ? "no home folder" : why;
  return "";
}

std::string DeviceStartLock::FileName(const std::string& serverAddress) {
  return "zq.devicestart." + Hash(ServerEndpoint(serverAddress)) + ".lock";
}

DeviceStartLock::DeviceStartLock(const std::string& serverAddress) : serverAddress_(serverAddress) {}

void DeviceStartLock::Release() {
  if (!held_.IsValid()) return;
  // Removed while still locked: a waiter that locks the file afterwards
  // finds it is no longer the one named, and takes the one named now.
  unlink(path_.c_str());
  held_.Reset();
}

DeviceStartLock::Outcome DeviceStartLock::Acquire(std::chrono::milliseconds timeout, int stopDescriptor,
                                                  const std::function<bool()>& stopped) {
  using Clock = std::chrono::steady_clock;
  if (held_.IsValid()) return Outcome::kHeld;
  if (path_.empty()) {
    std::string error;
    const std::string folder = PrivateFolder(&error);
    if (folder.empty()) {
      LOG_WARNING("Starting the devices without waiting for other programs at %s: no folder only this user "
                  "may write (%s)",
                  LoggedText(serverAddress_).c_str(), LoggedText(error).c_str());
      return Outcome::kUnavailable;
    }
    path_ = folder + "/" + FileName(serverAddress_);
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  bool said = false;
  for (;;) {
    UniqueFd file(open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.IsValid()) {
      LOG_WARNING("Starting the devices without waiting for other programs at %s: %s: %s",
                  LoggedText(serverAddress_).c_str(), LoggedText(path_).c_str(), strerror(errno));
      return Outcome::kUnavailable;
    }
    if (FlockUninterrupted(file.Get(), LOCK_EX | LOCK_NB) == 0) {
      struct stat locked;
      struct stat named;
      if (fstat(file.Get(), &locked) == 0 && lstat(path_.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
          locked.st_ino == named.st_ino) {
        held_ = std::move(file);
        return Outcome::kHeld;
      }
      // The holder removed it as it let go: the turn is the file named now.
      continue;
    }
    if (errno != EWOULDBLOCK) {
      LOG_WARNING("Starting the devices without waiting for other programs at %s: %s: %s",
                  LoggedText(serverAddress_).c_str(), LoggedText(path_).c_str(), strerror(errno));
      return Outcome::kUnavailable;
    }
    file.Reset();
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
    pollfd wait = {stopDescriptor, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left, kPollIntervalMs)));
    if (ready > 0 && (wait.revents & POLLIN) != 0) return Outcome::kStopped;
  }
}
