// Programs of one user take turns to start their devices at one server: a
// waiter gets its turn as soon as the holder lets go or dies, gives up
// waiting after its bound or at once at a stop, and other servers are not
// kept waiting. One server is one turn however its address is spelled (this
// machine's own addresses are one); the turn leaves no file behind, and no
// other user's process can hold or delay it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "devicestartlock.h"
#include "fdutils_posix.h"
#include "tempdir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = DeviceStartLock::Outcome;

// A server address of this test process's own: the turn is the user's, so
// cases running at once in other processes must name other servers. The
// port is only a name here (no server listens).
std::string Server(const std::string& host, int offset = 0) {
  return "SOCKET:" + host + ":" + std::to_string(getpid() * 4 + offset);
}

// A child process that takes this user's turn at server and then waits to
// be killed. Its pid, or -1 when it did not get the turn.
pid_t HoldInChild(const std::string& server) {
  DeviceStartLock lock(server);  // named for this user; the child takes it
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (lock.Acquire(0ms, -1, nullptr) != Outcome::kHeld) _exit(1);
    const char held = 1;
    if (write(ready[1], &held, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  UniqueFd readEnd(ready[0]);
  if (child < 0) return -1;
  char held = 0;
  pollfd wait = {readEnd.Get(), POLLIN, 0};
  if (poll(&wait, 1, 30000) == 1 && read(readEnd.Get(), &held, 1) == 1 && held == 1) return child;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

// Kills a child at the end of a case, also one that failed.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

TEST(DeviceStartLockTest, AWaiterGetsItsTurnWhenTheHolderLetsGo) {
  std::optional<DeviceStartLock> holder(Server("localhost"));
  ASSERT_EQ(holder->Acquire(0ms, -1, nullptr), Outcome::kHeld);

  std::future<Outcome> waiter = std::async(std::launch::async, [] {
    DeviceStartLock lock(Server("localhost"));
    return lock.Acquire(600s, -1, nullptr);
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "both hold it";
  const Clock::time_point released = Clock::now();
  holder->Release();
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Outcome::kHeld);
  EXPECT_LT(Clock::now() - released, 10s);
  // Both let go: nothing is left behind.
  const std::string file =
      DeviceStartLock::PrivateFolder(nullptr) + "/" + DeviceStartLock::FileName(Server("localhost"));
  EXPECT_NE(access(file.c_str(), F_OK), 0) << file;
}

TEST(DeviceStartLockTest, AKilledHolderLetsGoAtOnce) {
  const Reaper holder{HoldInChild(Server("localhost"))};
  ASSERT_GT(holder.pid, 0);
  std::future<Outcome> waiter = std::async(std::launch::async, [] {
    DeviceStartLock lock(Server("localhost"));
    return lock.Acquire(600s, -1, nullptr);
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "both hold it";
  const Clock::time_point killed = Clock::now();
  kill(holder.pid, SIGKILL);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Outcome::kHeld);
  EXPECT_LT(Clock::now() - killed, 10s);
}

TEST(DeviceStartLockTest, AWaitEndsAtItsBoundOrAtOnceAtAStop) {
  DeviceStartLock holder(Server("localhost"));
  ASSERT_EQ(holder.Acquire(0ms, -1, nullptr), Outcome::kHeld);

  DeviceStartLock waiter(Server("localhost"));
  Clock::time_point start = Clock::now();
  EXPECT_EQ(waiter.Acquire(200ms, -1, nullptr), Outcome::kTimedOut);
  EXPECT_GE(Clock::now() - start, 200ms);

  // A stop ends a wait of ten minutes at once, by descriptor or by flag.
  UniqueFd stop(eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(stop.IsValid());
  std::future<Outcome> stopped = std::async(std::launch::async, [&] {
    DeviceStartLock lock(Server("localhost"));
    return lock.Acquire(600s, stop.Get(), nullptr);
  });
  const uint64_t one = 1;
  ASSERT_EQ(write(stop.Get(), &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), Outcome::kStopped);

  start = Clock::now();
  EXPECT_EQ(waiter.Acquire(600s, -1, [] { return true; }), Outcome::kStopped);
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(DeviceStartLockTest, OneServerIsOneTurnHoweverItsAddressIsSpelled) {
  DeviceStartLock holder(Server("localhost"));
  ASSERT_EQ(holder.Acquire(0ms, -1, nullptr), Outcome::kHeld);
  struct Case {
    std::string address;
    bool sameServer;
  };
  std::vector<Case> cases = {
      {Server("127.0.0.1"), true},
      {Server("127.0.0.2"), true},
      {Server("[::1]"), true},
      {Server("203.0.113.7"), false},  // for documentation: no machine's own
      {Server("localhost", 1), false},
      {"IPC:devicestartlocktest." + std::to_string(getpid()), false},
  };
  // This machine's own addresses besides loopback, where it has any.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* each = list; each != nullptr; each = each->ifa_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (each->ifa_addr == nullptr) continue;
    if (each->ifa_addr->sa_family == AF_INET) {
      const in_addr& address = reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr;
      if ((ntohl(address.s_addr) >> 24) != 127 && inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr)
        cases.push_back({Server(text), true});
    } else if (each->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(each->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_LOOPBACK(&address) && !IN6_IS_ADDR_LINKLOCAL(&address) &&
          inet_ntop(AF_INET6, &address, text, sizeof(text)) != nullptr)
        cases.push_back({Server("[" + std::string(text) + "]"), true});
    }
  }
  freeifaddrs(list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    DeviceStartLock other(c.address);
    EXPECT_EQ(other.Acquire(0ms, -1, nullptr), c.sameServer ? Outcome::kTimedOut : Outcome::kHeld);
  }
}

// The configuration folder may be unwritable (or not be at all): the turn
// still excludes.
TEST(DeviceStartLockTest, NeedsNoConfigurationFolder) {
  TempDir dir;
  const std::string file = dir / "file";
  std::ofstream(file) << "not a folder";
  const char* home = getenv("HOME");
  const std::string savedHome = home != nullptr ? home : "";
  setenv("HOME", (file + "/home").c_str(), 1);
  DeviceStartLock first(Server("localhost"));
  const Outcome firstOutcome = first.Acquire(0ms, -1, nullptr);
  DeviceStartLock second(Server("localhost"));
  const Outcome secondOutcome = second.Acquire(0ms, -1, nullptr);
  setenv("HOME", savedHome.c_str(), 1);
  EXPECT_EQ(firstOutcome, Outcome::kHeld);
  EXPECT_EQ(secondOutcome, Outcome::kTimedOut);
}

// The folder of the turn is one only this user may write: $XDG_RUNTIME_DIR
// when it is the user's own and closed to others, else the program's folder
// in the user's home.
TEST(DeviceStartLockTest, TheTurnsFolderIsOneOnlyThisUserMayWrite) {
  const char* saved = getenv("XDG_RUNTIME_DIR");
  const std::string savedValue = saved != nullptr ? saved : "";
  struct Case {
    const char* name;
    mode_t mode;
    bool anotherUsers;  // owned by another user (root only)
    bool chosen;
  };
  const Case cases[] = {
      {"the user's own, mode 0700", 0700, false, true},
      {"others may read it", 0755, false, false},
      {"others may write it", 0777, false, false},
      {"another user's", 0700, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anotherUsers && geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": only root may give a folder to another user\n";
      continue;
    }
    TempDir dir;
    const std::string runtime = dir / "runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), c.mode), 0);
    ASSERT_EQ(chmod(runtime.c_str(), c.mode), 0);
    if (c.anotherUsers) {
      ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::string error;
    const std::string folder = DeviceStartLock::PrivateFolder(&error);
    EXPECT_EQ(folder == runtime, c.chosen) << folder << " " << error;
    EXPECT_FALSE(folder.empty()) << error;
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 0022, 0u);
  }
  if (saved != nullptr) {
    setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

// How a process may sit on the abstract socket name that a user's turn at a
// server once had (anyone may bind one): bound, listening with room, or
// listening with its queue full.
enum class Squat { kBound, kListening, kQueueFull };

// Sits on the name as squat says; the sockets it takes (the bound one
// first), none when it could not bind.
std::vector<UniqueFd> SquatName(const std::string& name, Squat squat) {
  std::vector<UniqueFd> sockets;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  UniqueFd bound(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!bound.IsValid() || bind(bound.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return sockets;
  if (squat != Squat::kBound && listen(bound.Get(), squat == Squat::kQueueFull ? 0 : 64) != 0) return sockets;
  sockets.push_back(std::move(bound));
  while (squat == Squat::kQueueFull) {
    UniqueFd filler(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!filler.IsValid() || connect(filler.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) break;
    sockets.push_back(std::move(filler));
  }
  return sockets;
}

// A child process of another user (nobody) that squats the name and tries to
// make, open and lock the turn's file; it then waits to be killed. Its pid,
// or -1 when it could not squat.
pid_t SquatAsAnotherUser(const std::string& name, Squat squat, const std::string& turnFile) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const std::vector<UniqueFd> sockets = SquatName(name, squat);
    if (sockets.empty()) _exit(1);
    const int file = open(turnFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (file >= 0) flock(file, LOCK_EX | LOCK_NB);
    const char squatting = 1;
    if (write(ready[1], &squatting, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  UniqueFd readEnd(ready[0]);
  if (child < 0) return -1;
  char squatting = 0;
  pollfd wait = {readEnd.Get(), POLLIN, 0};
  if (poll(&wait, 1, 30000) == 1 && read(readEnd.Get(), &squatting, 1) == 1 && squatting == 1) return child;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

// Whatever a socket of the turn's old, predictable name does, of this user
// or of another user's process (which also tries to take the turn's file),
// one program takes its turn at once, and of two at once one holds it.
TEST(DeviceStartLockTest, NoSocketOrOtherUserHoldsOrDelaysTheTurn) {
  struct Case {
    const char* name;
    Squat squat;
    bool anotherUser;
  };
  const Case cases[] = {
      {"bound", Squat::kBound, false},
      {"listening", Squat::kListening, false},
      {"queue full", Squat::kQueueFull, false},
      {"another user's, bound", Squat::kBound, true},
      {"another user's, listening", Squat::kListening, true},
      {"another user's, queue full", Squat::kQueueFull, true},
  };
  int offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.anotherUser && geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": only root runs a process as another user\n";
      continue;
    }
    const std::string server = Server("localhost", ++offset);
    const std::string name = "zq.devicestart." + std::to_string(geteuid()) + ".tcp:loopback:" +
                             std::to_string(getpid() * 4 + offset);
    std::vector<UniqueFd> own;
    Reaper stranger{0};
    if (c.anotherUser) {
      const std::string file = DeviceStartLock::PrivateFolder(nullptr) + "/" + DeviceStartLock::FileName(server);
      stranger.pid = SquatAsAnotherUser(name, c.squat, file);
      ASSERT_GT(stranger.pid, 0);
    } else {
      own = SquatName(name, c.squat);
      ASSERT_FALSE(own.empty()) << strerror(errno);
    }
    // Against the old turn's: a full queue kept every start waiting for its
    // whole bound, a stranger's socket let every start go at once.
    DeviceStartLock first(server);
    EXPECT_EQ(first.Acquire(10s, -1, nullptr), Outcome::kHeld);
    first.Release();

    // Two at once: one holds the turn, the other waits out its bound.
    DeviceStartLock one(server);
    DeviceStartLock other(server);
    std::future<Outcome> oneOutcome = std::async(std::launch::async, [&] { return one.Acquire(200ms, -1, nullptr); });
    std::future<Outcome> otherOutcome =
        std::async(std::launch::async, [&] { return other.Acquire(200ms, -1, nullptr); });
    const Outcome outcomes[] = {oneOutcome.get(), otherOutcome.get()};
    EXPECT_EQ(std::count(std::begin(outcomes), std::end(outcomes), Outcome::kHeld), 1);
    EXPECT_EQ(std::count(std::begin(outcomes), std::end(outcomes), Outcome::kTimedOut), 1);
  }
}
}  // namespace
