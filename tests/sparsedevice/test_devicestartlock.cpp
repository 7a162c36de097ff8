// Programs of one user take turns to start their devices at one server: a
// waiter gets its turn as soon as the holder lets go or dies, gives up
// waiting after its bound or at once at a stop, and other servers are not
// kept waiting. One server is one turn however its address is spelled; the
// turn needs no file, and a stranger's socket of the same name holds nobody.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>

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

// A child process that takes this user's turn at server (as another user
// when asked: only root may) and then waits to be killed. Its pid, or -1
// when it did not get the turn.
pid_t HoldInChild(const std::string& server, bool asAnotherUser = false) {
  DeviceStartLock lock(server);  // named for this user; the child takes it
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    if (asAnotherUser && setresuid(65534, 65534, 65534) != 0) _exit(1);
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
  const Case cases[] = {
      {Server("127.0.0.1"), true},
      {Server("localhost", 1), false},
      {"IPC:devicestartlocktest." + std::to_string(getpid()), false},
  };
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

// Anyone may bind an abstract socket name: one bound by a socket that is no
// start (it does not listen), or by another user's process, is not waited
// for.
TEST(DeviceStartLockTest, AStrangersSocketHoldsNobody) {
  UniqueFd squatter(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(squatter.IsValid());
  const std::string name = DeviceStartLock::SocketName(geteuid(), Server("localhost"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(bind(squatter.Get(), reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0)
      << strerror(errno);
  DeviceStartLock lock(Server("localhost"));
  Clock::time_point start = Clock::now();
  EXPECT_EQ(lock.Acquire(600s, -1, nullptr), Outcome::kUnavailable);
  EXPECT_LT(Clock::now() - start, 60s);

  if (geteuid() != 0) return;  // only root runs a process as another user
  const Reaper stranger{HoldInChild(Server("localhost", 1), true)};
  ASSERT_GT(stranger.pid, 0);
  DeviceStartLock other(Server("localhost", 1));
  start = Clock::now();
  EXPECT_EQ(other.Acquire(600s, -1, nullptr), Outcome::kUnavailable);
  EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
