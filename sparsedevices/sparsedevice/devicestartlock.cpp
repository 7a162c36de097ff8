#include "devicestartlock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
    if (family == AF_INET && memcmp(&reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr, address,
                                    sizeof(in_addr)) == 0)
      return true;
    if (family == AF_INET6 && memcmp(&reinterpret_cast<const sockaddr_in6*>(each->ifa_addr)->sin6_addr,
                                     address, sizeof(in6_addr)) == 0)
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
// strict: nobody else may even read it (as a runtime folder must be).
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

// Whether the file open at fd is the one path names now.
bool IsNamed(int fd, const std::string& path) {
  struct stat open;
  struct stat named;
  return fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// A ticket's place in the queue: its number, then its process.
struct Ticket {
  unsigned long long number = 0;
  pid_t pid = 0;
  bool operator<(const Ticket& other) const {
    return number != other.number ? number < other.number : pid < other.pid;
  }
};

// Reads "<number>.<pid><suffix>" from name after prefix; false when it is not one.
bool ParseNumbers(const std::string& name, const std::string& prefix, const char* suffix, Ticket* ticket) {
  const size_t suffixLength = strlen(suffix);
  if (name.size() <= prefix.size() + suffixLength || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffixLength, suffixLength, suffix) != 0)
    return false;
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffixLength);
  unsigned long long number = 0;
  long long pid = 0;
  int used = 0;
  if (sscanf(middle.c_str(), "%llu.%lld%n", &number, &pid, &used) != 2 ||
      used != static_cast<int>(middle.size()) || pid <= 0)
    return false;
  ticket->number = number;
  ticket->pid = static_cast<pid_t>(pid);
  return true;
}

// " (process N)" for a known process, empty otherwise.
std::string ProcessText(pid_t pid) { return pid > 0 ? " (process " + std::to_string(pid) + ")" : ""; }

// The names in folder.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

}  // namespace

std::vector<DeviceStartLock::Place> DeviceStartLock::Places() {
  // The tests' own place: they must leave the real home alone.
  const char* forced = getenv("ZQ_START_TURN_FOLDER");
  if (forced != nullptr && forced[0] == '/') return {Place{forced, true, false}};
  // The home's folder first: it is there whether or not the user has a
  // session, whereas /run/user/<uid> comes at the first login and goes at
  // the last logout, so a program started from cron and one from a terminal
  // would choose differently around those moments.
  std::vector<Place> places;
  const std::string home = AccountHome();
  if (!home.empty() && home[0] == '/') places.push_back({home + "/.config/vurar", true, false});
  places.push_back({"/run/user/" + std::to_string(geteuid()), false, true});
  return places;
}

std::string DeviceStartLock::FileName(const std::string& serverAddress) {
  return "zq.devicestart." + Hash(ServerEndpoint(serverAddress)) + ".lock";
}

DeviceStartLock::DeviceStartLock(const std::string& serverAddress)
    : DeviceStartLock(serverAddress, Places()) {}

DeviceStartLock::DeviceStartLock(const std::string& serverAddress, std::vector<Place> places)
    : serverAddress_(serverAddress), places_(std::move(places)) {
  const std::string name = FileName(serverAddress);
  prefix_ = name.substr(0, name.size() - strlen(".lock")) + ".";
}

DeviceStartLock::~DeviceStartLock() {
  Release();
  Leave();
}

bool DeviceStartLock::TryPlace(const Place& place, std::string* why) {
  const std::string& folder = place.folder;
  if (folder.empty() || folder[0] != '/') {
    *why = folder + ": not an absolute path";
    return false;
  }
  if (place.make) {
    const std::string parent = folder.substr(0, std::max<size_t>(folder.rfind('/'), 1));
    for (const std::string& each : {parent, folder}) {
      if (mkdir(each.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = each + ": " + strerror(errno);
        return false;
      }
    }
  }
  const std::string reason = NotPrivate(folder, place.strict);
  if (!reason.empty()) {
    *why = folder + ": " + reason;
    return false;
  }
  // The lock file must be a file of ours that locks (not a folder, a
  // symlink or a read-only file system).
  const std::string path = folder + "/" + prefix_ + "lock";
  UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat info;
  if (!file.IsValid()) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  if (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    *why = path + ": not a file of this user's";
    return false;
  }
  if (FlockUninterrupted(file.Get(), LOCK_SH | LOCK_NB) != 0 && errno != EWOULDBLOCK) {
    *why = path + ": " + strerror(errno);
    return false;
  }
  file.Reset();
  folder_ = folder;
  if (!MakeTicket(why)) {
    Leave();
    folder_.clear();
    return false;
  }
  return true;
}

bool DeviceStartLock::Settle(std::string* why) {
  std::string reasons;
  for (const Place& place : places_) {
    std::string reason;
    if (TryPlace(place, &reason)) return true;
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  *why = reasons.empty() ? "no place to try" : reasons;
  return false;
}

bool DeviceStartLock::MakeTicket(std::string* why) {
  static std::atomic<unsigned> made{0};
  // Made under a name of its own and locked before it is linked under its
  // ticket's name, so a ticket is never seen unlocked while its waiter lives.
  const std::string pid = std::to_string(getpid());
  const std::string draft = folder_ + "/" + prefix_ + pid + "." + std::to_string(++made) + ".new";
  UniqueFd file(open(draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.IsValid()) {
    *why = draft + ": " + strerror(errno);
    return false;
  }
  if (FlockUninterrupted(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    *why = draft + ": " + strerror(errno);
    unlink(draft.c_str());
    return false;
  }
  // One past the highest number there: link fails when another waiter took
  // that name meanwhile, and the next look finds a higher one.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned long long highest = 0;
    for (const std::string& name : Names(folder_)) {
      Ticket ticket;
      if (ParseNumbers(name, prefix_, ".wait", &ticket)) highest = std::max(highest, ticket.number);
    }
    const std::string name = prefix_ + std::to_string(highest + 1) + "." + pid + ".wait";
    if (link(draft.c_str(), (folder_ + "/" + name).c_str()) == 0) {
      unlink(draft.c_str());
      ticketName_ = name;
      ticket_ = std::move(file);
      return true;
    }
    if (errno != EEXIST) break;
  }
  *why = folder_ + "/" + prefix_ + "*.wait: " + strerror(errno);
  unlink(draft.c_str());
  return false;
}

pid_t DeviceStartLock::OldestBefore() {
  Ticket ours;
  ParseNumbers(ticketName_, prefix_, ".wait", &ours);
  Ticket oldest{~0ull, 0};
  for (const std::string& name : Names(folder_)) {
    if (name == ticketName_) continue;
    const std::string path = folder_ + "/" + name;
    Ticket ticket;
    if (ParseNumbers(name, prefix_, ".new", &ticket)) {
      // A draft whose process is gone (and that nobody holds).
      if (kill(static_cast<pid_t>(ticket.number), 0) != 0 && errno == ESRCH) {
        UniqueFd draft(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (draft.IsValid() && FlockUninterrupted(draft.Get(), LOCK_SH | LOCK_NB) == 0 &&
            IsNamed(draft.Get(), path))
          unlink(path.c_str());
      }
      continue;
    }
    if (!ParseNumbers(name, prefix_, ".wait", &ticket)) continue;
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.IsValid()) continue;
    if (FlockUninterrupted(file.Get(), LOCK_SH | LOCK_NB) == 0) {
      // Nobody holds it: its waiter is gone.
      if (IsNamed(file.Get(), path)) unlink(path.c_str());
      continue;
    }
    if (ticket < ours && ticket < oldest) oldest = ticket;
  }
  return oldest.pid;
}

bool DeviceStartLock::TryTake(std::string* error) {
  const std::string path = folder_ + "/" + prefix_ + "lock";
  for (;;) {
    UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!file.IsValid()) {
      *error = path + ": " + strerror(errno);
      return false;
    }
    if (FlockUninterrupted(file.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) *error = path + ": " + strerror(errno);
      return false;
    }
    // The holder removes it as it lets go: the turn is the file named now.
    if (!IsNamed(file.Get(), path)) continue;
    // Our process id, for a waiter that gives up to name.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(file.Get(), 0) != 0 || pwrite(file.Get(), pid.data(), pid.size(), 0) < 0) {
      LOG_VERBOSE("DeviceStartLock::TryTake: %s: %s", LoggedText(path).c_str(), strerror(errno));
    }
    held_ = std::move(file);
    return true;
  }
}

pid_t DeviceStartLock::LockHolder() const {
  const std::string path = folder_ + "/" + prefix_ + "lock";
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.IsValid()) return 0;
  char text[24] = {};
  if (pread(file.Get(), text, sizeof(text) - 1, 0) <= 0) return 0;
  const long long pid = atoll(text);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

void DeviceStartLock::Leave() {
  if (ticket_.IsValid()) {
    unlink((folder_ + "/" + ticketName_).c_str());
    ticket_.Reset();
    ticketName_.clear();
  }
  if (folder_.empty() || held_.IsValid()) return;
  // A lock file nobody holds (the place's check may have made it): gone, as
  // a holder's goes; a waiter that opened it meanwhile sees it is no longer
  // the one named.
  const std::string path = folder_ + "/" + prefix_ + "lock";
  UniqueFd file(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.IsValid() && FlockUninterrupted(file.Get(), LOCK_EX | LOCK_NB) == 0 && IsNamed(file.Get(), path))
    unlink(path.c_str());
}

void DeviceStartLock::Release() {
  if (!held_.IsValid()) return;
  // Removed while still locked: a waiter that locks the file afterwards
  // finds it is no longer the one named, and takes the one named now.
  unlink((folder_ + "/" + prefix_ + "lock").c_str());
  held_.Reset();
}

DeviceStartLock::Outcome DeviceStartLock::Acquire(std::chrono::milliseconds timeout, int stopDescriptor,
                                                  const std::function<bool()>& stopped) {
  using Clock = std::chrono::steady_clock;
  if (held_.IsValid()) return Outcome::kHeld;
  holder_ = 0;
  if (!ticket_.IsValid()) {
    std::string why;
    if (!Settle(&why)) {
      LOG_ALWAYS(true, LOG_LEVEL_WARNING,
                 "Starting the devices without waiting for other programs at %s: no place to take turns (%s)",
                 LoggedText(serverAddress_).c_str(), LoggedText(why).c_str());
      return Outcome::kUnavailable;
    }
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  bool said = false;
  for (;;) {
    pid_t before = OldestBefore();
    if (before == 0) {
      std::string error;
      if (TryTake(&error)) {
        // Served: the ticket has done its work.
        unlink((folder_ + "/" + ticketName_).c_str());
        ticket_.Reset();
        ticketName_.clear();
        return Outcome::kHeld;
      }
      if (!error.empty()) {
        // The place was usable a moment ago; something of this user's
        // changed it meanwhile.
        LOG_ALWAYS(true, LOG_LEVEL_WARNING,
                   "Starting the devices without waiting for other programs at %s: %s",
                   LoggedText(serverAddress_).c_str(), LoggedText(error).c_str());
        Leave();
        return Outcome::kUnavailable;
      }
      before = LockHolder();
    }
    if (stopped && stopped()) {
      Leave();
      return Outcome::kStopped;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      const pid_t holder = LockHolder();
      holder_ = holder != 0 ? holder : before;
      LOG_ALWAYS(true, LOG_LEVEL_WARNING,
                 "Another program%s has been starting its devices at %s for %lld s; ours do not start",
                 ProcessText(holder_).c_str(), LoggedText(serverAddress_).c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      Leave();
      return Outcome::kTimedOut;
    }
    if (!said) {
      LOG_ALWAYS(true, LOG_LEVEL_INFO, "Waiting for another program to start its devices at %s%s",
                 LoggedText(serverAddress_).c_str(), ProcessText(before).c_str());
      said = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd wait = {stopDescriptor, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<long long>(left, kPollIntervalMs)));
    if (ready > 0 && (wait.revents & POLLIN) != 0) {
      Leave();
      return Outcome::kStopped;
    }
  }
}
