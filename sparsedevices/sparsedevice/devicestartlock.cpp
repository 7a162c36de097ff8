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
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include "logger.h"
#include "messageaddress.h"
#include "stringutils.h"

namespace {

// How often a waiter looks at the turn though nothing was said to change:
// for changes made on another machine sharing the folder, which inotify does
// not see, and where the folder cannot be watched. Small beside a device's
// start, rare enough to cost nothing while it waits.
constexpr int kLookIntervalMs = 500;
// How often a waiter with no stop descriptor looks at the stop flag.
constexpr int kStopFlagIntervalMs = 100;
// A draft ticket lives for a moment (made, locked, linked, removed); an
// unlocked one older than this is dead even where its process id cannot be
// checked (another machine's).
constexpr int kDeadDraftAgeS = 60;
// What every turn's file name starts with.
constexpr char kTurnPrefix[] = "zq.devicestart.";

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
// resolved host and port, any other by its text. *local: a server of this
// machine's only (loopback, one of its own addresses, a local endpoint),
// which another machine's same text does not name.
std::string ServerEndpoint(const std::string& serverAddress, bool* local) {
  const MessageAddress address = MessageAddress::FromString(serverAddress);
  *local = address.type == MessageAddress::IPC || address.type == MessageAddress::LOOPBACK;
  if (address.type != MessageAddress::SOCKET || !address.query.empty()) return serverAddress;
  const size_t colon = address.address.rfind(':');
  if (colon == std::string::npos) return serverAddress;
  std::string host = address.address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const int32_t port = address.GetPort();
  const std::string resolved = ResolvedHost(host);
  *local = resolved == "loopback";
  return "tcp:" + resolved + ":" + (port >= 0 ? std::to_string(port) : address.address.substr(colon + 1));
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
// strict: nobody else may even read it, and it is no symlink (as a runtime
// folder, or one in a folder anyone may write, must be).
std::string NotPrivate(const std::string& folder, bool strict) {
  struct stat info;
  if ((strict ? lstat(folder.c_str(), &info) : stat(folder.c_str(), &info)) != 0) return strerror(errno);
  if (S_ISLNK(info.st_mode)) return "a symlink";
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

// The turn file at path, locked exclusively, when nobody holds it; none
// otherwise. An exclusive lock is taken on a descriptor open for writing, as
// a network file system's needs, and only once a shared lock on one open for
// reading found the file free: a try that fails on a live holder closes
// nothing that was open for writing, a change the waiters would be told of.
UniqueFd LockIfFree(const std::string& path) {
  {
    UniqueFd reading(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!reading.IsValid() || FlockUninterrupted(reading.Get(), LOCK_SH | LOCK_NB) != 0) return UniqueFd();
  }
  UniqueFd file(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.IsValid() || FlockUninterrupted(file.Get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return file;
}

// The names in folder.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

// The prefix of the turn whose file name is ("zq.devicestart.<hash>."),
// empty when name is no turn's file.
std::string TurnPrefixOf(const std::string& name) {
  const size_t start = strlen(kTurnPrefix);
  if (name.compare(0, start, kTurnPrefix) != 0 || name.size() < start + 17 || name[start + 16] != '.')
    return "";
  return name.substr(0, start + 17);
}

// What a file of the turn says of its writer: "<pid> <machine>\n".
std::string Signature(const std::string& machine) { return std::to_string(getpid()) + " " + machine + "\n"; }

}  // namespace

std::vector<DeviceStartLock::Place> DeviceStartLock::Places() {
  // The tests' own place: they must leave the real home alone. Set, it is
  // the only place, even when it cannot be used: a tester who set it never
  // wants the real home written.
  const char* forced = getenv("ZQ_START_TURN_FOLDER");
  if (forced != nullptr) return {Place{forced, true, false, "ZQ_START_TURN_FOLDER"}};
  return PlacesOf(AccountHome(), "/run/user", "/tmp");
}

std::vector<DeviceStartLock::Place> DeviceStartLock::PlacesOf(const std::string& accountHome,
                                                              const std::string& runtimeRoot,
                                                              const std::string& tempRoot) {
  // The home's folder first: it is there whether or not the user has a
  // session, whereas /run/user/<uid> comes at the first login and goes at
  // the last logout, so a program started from cron and one from a terminal
  // would choose differently around those moments. The temporary folder
  // last: it is on every machine and needs no account (a container, a
  // service, a uid with no entry), but anyone may make a folder there first.
  const std::string uid = std::to_string(geteuid());
  std::vector<Place> places;
  if (!accountHome.empty() && accountHome[0] == '/')
    places.push_back({accountHome + "/.config/vurar", true, false});
  places.push_back({runtimeRoot + "/" + uid, false, true});
  places.push_back({tempRoot + "/vurar-" + uid, true, true});
  return places;
}

const std::string& DeviceStartLock::ThisMachine() {
  static const std::string machine = [] {
    std::string id;
    std::ifstream in("/etc/machine-id");
    in >> id;  // one word: the file holds one line of hex digits
    if (!id.empty()) return id;
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0') return std::string(host);
    return std::string("this machine");
  }();
  return machine;
}

std::string DeviceStartLock::FileName(const std::string& serverAddress) {
  return FileName(serverAddress, ThisMachine());
}

std::string DeviceStartLock::FileName(const std::string& serverAddress, const std::string& machine) {
  bool local = false;
  std::string endpoint = ServerEndpoint(serverAddress, &local);
  if (local) endpoint += " on " + machine;
  return kTurnPrefix + Hash(endpoint) + ".lock";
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
  // Messages name the setting that chose the place, with its value.
  const std::string named = place.setting.empty() ? folder : place.setting + " \"" + folder + "\"";
  if (folder.empty() || folder[0] != '/') {
    *why = named + ": not an absolute path";
    return false;
  }
  if (place.make) {
    // A strict place's parent is the system's (the temporary folder): never
    // made by us.
    const std::string parent = folder.substr(0, std::max<size_t>(folder.rfind('/'), 1));
    for (const std::string& each :
         place.strict ? std::vector<std::string>{folder} : std::vector<std::string>{parent, folder}) {
      if (mkdir(each.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = (place.setting.empty() ? "" : named + ": ") + each + ": " + strerror(errno);
        return false;
      }
    }
  }
  const std::string reason = NotPrivate(folder, place.strict);
  if (!reason.empty()) {
    *why = named + ": " + reason;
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
  Sweep();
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
  // Whose it is, so that only this machine's starts remove it once dead.
  const std::string signature = Signature(ThisMachine());
  if (pwrite(file.Get(), signature.data(), signature.size(), 0) != static_cast<ssize_t>(signature.size())) {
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

bool DeviceStartLock::WrittenHere(int fd) const {
  char text[320] = {};
  const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
  if (got <= 0) return true;  // not written: made by a check, or by an older program
  const char* space = strchr(text, ' ');
  if (space == nullptr) return true;  // a pid alone: written by an older program
  std::string machine(space + 1);
  machine.erase(std::min(machine.find('\n'), machine.size()));
  return machine == ThisMachine();
}

void DeviceStartLock::Sweep() {
  const time_t now = time(nullptr);
  for (const std::string& name : Names(folder_)) {
    const std::string prefix = TurnPrefixOf(name);
    if (prefix.empty()) continue;
    const std::string path = folder_ + "/" + name;
    Ticket ticket;
    if (ParseNumbers(name, prefix, ".new", &ticket)) {
      // A draft (named "<pid>.<count>"): dead when nobody holds it, its
      // process is gone and it is older than a draft ever lives.
      const pid_t owner = static_cast<pid_t>(ticket.number);
      if (kill(owner, 0) == 0 || errno != ESRCH) continue;
      UniqueFd draft(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      struct stat info;
      if (draft.IsValid() && fstat(draft.Get(), &info) == 0 && now - info.st_mtime > kDeadDraftAgeS &&
          FlockUninterrupted(draft.Get(), LOCK_SH | LOCK_NB) == 0 && IsNamed(draft.Get(), path))
        unlink(path.c_str());
      continue;
    }
    const bool isTicket = ParseNumbers(name, prefix, ".wait", &ticket);
    if (!isTicket && name != prefix + "lock") continue;
    // A ticket nobody holds is a dead waiter's, a turn file nobody holds a
    // dead holder's or a check's; a live one is always locked. A turn file
    // is removed only under its exclusive lock, so never while the turn
    // named now is someone's.
    UniqueFd file = isTicket ? UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK))
                             : LockIfFree(path);
    if (!file.IsValid()) continue;
    if (isTicket && FlockUninterrupted(file.Get(), LOCK_SH | LOCK_NB) != 0) continue;
    if (WrittenHere(file.Get()) && IsNamed(file.Get(), path)) unlink(path.c_str());
  }
}

pid_t DeviceStartLock::OldestBefore() {
  Ticket ours;
  ParseNumbers(ticketName_, prefix_, ".wait", &ours);
  std::vector<std::pair<Ticket, std::string>> before;
  for (const std::string& name : Names(folder_)) {
    Ticket ticket;
    if (name != ticketName_ && ParseNumbers(name, prefix_, ".wait", &ticket) && ticket < ours)
      before.emplace_back(ticket, name);
  }
  std::sort(before.begin(), before.end(),
            [](const auto& one, const auto& other) { return one.first < other.first; });
  // Oldest first, up to the first live one: that one goes before us.
  for (const auto& [ticket, name] : before) {
    const std::string path = folder_ + "/" + name;
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.IsValid()) continue;
    if (FlockUninterrupted(file.Get(), LOCK_SH | LOCK_NB) != 0) return ticket.pid;
    // Nobody holds it: its waiter is gone (or it is another machine's
    // whose lock is not seen here, which we leave to that machine).
    if (WrittenHere(file.Get()) && IsNamed(file.Get(), path)) unlink(path.c_str());
  }
  return 0;
}

bool DeviceStartLock::TryTake(std::string* error) {
  const std::string path = folder_ + "/" + prefix_ + "lock";
  for (;;) {
    // Tried on a descriptor open for writing, as an exclusive lock on a
    // network file system needs. Closing one is a change the waiters are
    // told of, so it stays open from try to try while it is the file named:
    // a failed try closes nothing.
    if (!trying_.IsValid() || !IsNamed(trying_.Get(), path)) {
      trying_ = UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
      if (!trying_.IsValid()) {
        *error = path + ": " + strerror(errno);
        return false;
      }
    }
    if (FlockUninterrupted(trying_.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) *error = path + ": " + strerror(errno);
      return false;
    }
    // The holder removes it as it lets go: the turn is the file named now.
    if (!IsNamed(trying_.Get(), path)) continue;
    // Our process id, for a waiter that gives up to name, on the descriptor
    // kept open while we hold the turn: when we die, its close wakes the
    // waiters.
    const std::string signature = Signature(ThisMachine());
    if (ftruncate(trying_.Get(), 0) != 0 ||
        pwrite(trying_.Get(), signature.data(), signature.size(), 0) < 0) {
      LOG_VERBOSE("DeviceStartLock::TryTake: %s: %s", LoggedText(path).c_str(), strerror(errno));
    }
    held_ = std::move(trying_);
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
  watch_.Reset();
  trying_.Reset();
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
  const UniqueFd file = LockIfFree(path);
  if (file.IsValid() && IsNamed(file.Get(), path)) unlink(path.c_str());
}

void DeviceStartLock::Release() {
  if (!held_.IsValid()) return;
  // Removed while still locked: a waiter that locks the file afterwards
  // finds it is no longer the one named, and takes the one named now.
  unlink((folder_ + "/" + prefix_ + "lock").c_str());
  held_.Reset();
}

void DeviceStartLock::Watch() {
  watch_ = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // A file removed or renamed, or closed after writing: a holder or waiter
  // that lets go, leaves or dies (the kernel closes its files). Reading a
  // file (as waiters do to test a lock) is no change, nor is a failed try to
  // take the turn (TryTake, LockIfFree), which closes nothing open for
  // writing.
  const uint32_t events =
      IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (!watch_.IsValid() || inotify_add_watch(watch_.Get(), folder_.c_str(), events) < 0) {
    LOG_VERBOSE("DeviceStartLock::Watch: %s: %s; looking every %d ms instead", LoggedText(folder_).c_str(),
                strerror(errno), kLookIntervalMs);
    watch_.Reset();
  }
}

bool DeviceStartLock::WaitForChange(std::chrono::steady_clock::time_point until, int stopDescriptor) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    pollfd waits[2] = {{stopDescriptor, POLLIN, 0}, {watch_.IsValid() ? watch_.Get() : -1, POLLIN, 0}};
    const int ready = poll(waits, 2, static_cast<int>(std::min<long long>(left, INT32_MAX)));
    if (ready > 0 && (waits[0].revents & POLLIN) != 0) return false;
    if (ready <= 0 || (waits[1].revents & POLLIN) == 0) continue;
    // Only a change to this server's turn is worth a look; the folder also
    // keeps other servers' turns (and, in a home, the program's other files).
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool changed = false;
    for (;;) {
      const ssize_t got = read(watch_.Get(), buffer, sizeof(buffer));
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || (event->mask & IN_Q_OVERFLOW) != 0 ||
            strncmp(event->name, prefix_.c_str(), prefix_.size()) == 0)
          changed = true;
      }
    }
    if (changed) return true;
  }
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
  // Watched before the first look, so no change after it is missed.
  if (!watch_.IsValid()) Watch();
  const Clock::time_point deadline = Clock::now() + timeout;
  bool said = false;
  for (;;) {
    pid_t before = OldestBefore();
    if (before == 0) {
      std::string error;
      if (TryTake(&error)) {
        // Served: the ticket has done its work.
        watch_.Reset();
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
    // Until a change, the next look, or (with only a flag to tell a stop)
    // the next look at the flag.
    const int interval = stopDescriptor < 0 && stopped ? kStopFlagIntervalMs : kLookIntervalMs;
    if (!WaitForChange(std::min(deadline, now + std::chrono::milliseconds(interval)), stopDescriptor)) {
      Leave();
      return Outcome::kStopped;
    }
  }
}
