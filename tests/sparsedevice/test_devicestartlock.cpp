// Programs of one user take turns to start their devices at one server: a
// waiter gets its turn as soon as the holder lets go or dies, gives up
// waiting after its bound or at once at a stop, and other servers are not
// kept waiting. One server is one turn however its address is spelled (this
// machine's own addresses are one); the turn leaves no file behind, and no
// other user's process can hold or delay it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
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
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicestartlock.h"
#include "fdutils_posix.h"
#include "logcapture.h"
#include "tempdir.h"
#include "waitfor.h"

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

// The files of server's turn in folder (its lock file, waiters' tickets).
std::vector<std::string> TurnFiles(const std::string& folder, const std::string& server) {
  const std::string lock = DeviceStartLock::FileName(server);
  const std::string prefix = lock.substr(0, lock.size() - strlen("lock"));
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    const char* saved = getenv(name);
    if (saved != nullptr) saved_ = saved;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (saved_) {
      setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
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
  EXPECT_EQ(TurnFiles(holder->Folder(), Server("localhost")), std::vector<std::string>{});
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
  // The killed one's file went with the next turn.
  EXPECT_EQ(TurnFiles(DeviceStartLock::Places().front().folder, Server("localhost")),
            std::vector<std::string>{});
}

// A waiter killed in the queue holds nobody up: the one behind it takes the
// turn when the holder lets go, and the dead one's ticket is gone after.
TEST(DeviceStartLockTest, AKilledWaiterHoldsNobodyUp) {
  const std::string server = Server("localhost", 1);
  std::optional<DeviceStartLock> holder(server);
  ASSERT_EQ(holder->Acquire(0ms, -1, nullptr), Outcome::kHeld);
  const std::string folder = holder->Folder();
  const auto tickets = [&] {
    std::vector<std::string> names = TurnFiles(folder, server);
    return std::count_if(names.begin(), names.end(), [](const std::string& name) {
      return name.size() > 5 && name.substr(name.size() - 5) == ".wait";
    });
  };
  // The first waiter, in a child process, killed while it waits.
  const pid_t first = fork();
  if (first == 0) {
    DeviceStartLock lock(server);
    lock.Acquire(600s, -1, nullptr);
    _exit(0);
  }
  Reaper firstReaper{first};
  ASSERT_TRUE(WaitFor([&] { return tickets() == 1; }, 30s));
  std::future<Outcome> second = std::async(std::launch::async, [&] {
    DeviceStartLock lock(server);
    return lock.Acquire(600s, -1, nullptr);
  });
  ASSERT_TRUE(WaitFor([&] { return tickets() == 2; }, 30s));
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  firstReaper.pid = 0;
  holder->Release();
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get(), Outcome::kHeld);
  holder.reset();
  EXPECT_EQ(TurnFiles(folder, server), std::vector<std::string>{});
}

TEST(DeviceStartLockTest, AWaitEndsAtItsBoundOrAtOnceAtAStop) {
  DeviceStartLock holder(Server("localhost"));
  ASSERT_EQ(holder.Acquire(0ms, -1, nullptr), Outcome::kHeld);

  DeviceStartLock waiter(Server("localhost"));
  Clock::time_point start = Clock::now();
  EXPECT_EQ(waiter.Acquire(200ms, -1, nullptr), Outcome::kTimedOut);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(waiter.Holder(), getpid()) << "names the holder";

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
      {Server("127.0.0.1"), true},     {Server("127.0.0.2"), true},
      {Server("[::1]"), true},         {Server("203.0.113.7"), false},  // for documentation: no machine's own
      {Server("localhost", 1), false}, {"IPC:devicestartlocktest." + std::to_string(getpid()), false},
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

using Place = DeviceStartLock::Place;

// A runtime folder of this user's (mode 0700) at path.
Place Runtime(const std::string& path) {
  mkdir(path.c_str(), 0700);
  chmod(path.c_str(), 0700);
  return {path, false, true};
}

// The home folder of this user's account, as the user database has it.
std::string AccountHome() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_dir != nullptr ? found->pw_dir : "";
}

// No configuration folder can be made in the home (a file stands where its
// home folder would be): the turn is kept in the next place, and still
// excludes.
TEST(DeviceStartLockTest, NeedsNoConfigurationFolder) {
  TempDir dir;
  std::ofstream(dir / "home") << "not a folder";
  const std::vector<Place> places = {{dir / "home/.config/vurar", true, false}, Runtime(dir / "runtime")};
  DeviceStartLock first(Server("localhost"), places);
  ASSERT_EQ(first.Acquire(0ms, -1, nullptr), Outcome::kHeld);
  EXPECT_EQ(first.Folder(), dir / "runtime");
  DeviceStartLock second(Server("localhost"), places);
  EXPECT_EQ(second.Acquire(0ms, -1, nullptr), Outcome::kTimedOut);
}

// Each place is checked in full, in order: its folder this user's and
// closed to others, the turn's file a plain file of ours. One that fails any
// check falls to the next, the same way for every program, so two programs
// still exclude each other.
TEST(DeviceStartLockTest, AnUnusablePlaceFallsToTheNext) {
  struct Case {
    const char* name;
    // Prepares the first place in dir.
    std::function<Place(const std::string& dir)> first;
    bool used;
    int asRoot;  // 1: only as root, -1: only as another user, 0: both
  };
  const auto lockIn = [](const std::string& folder) {
    return folder + "/" + DeviceStartLock::FileName(Server("localhost"));
  };
  const Case cases[] = {
      {"a runtime folder of ours, mode 0700", [](const std::string& d) { return Runtime(d + "/run"); }, true,
       0},
      {"a runtime folder others may read",
       [](const std::string& d) {
         mkdir((d + "/run").c_str(), 0755);
         chmod((d + "/run").c_str(), 0755);
         return Place{d + "/run", false, true};
       },
       false, 0},
      {"a runtime folder others may write",
       [](const std::string& d) {
         mkdir((d + "/run").c_str(), 0777);
         chmod((d + "/run").c_str(), 0777);
         return Place{d + "/run", false, true};
       },
       false, 0},
      {"no runtime folder (not made)",
       [](const std::string& d) {
         return Place{d + "/run", false, true};
       },
       false, 0},
      {"another user's runtime folder",
       [](const std::string& d) {
         Place place = Runtime(d + "/run");
         chown(place.folder.c_str(), 65534, 65534);
         return place;
       },
       false, 1},
      {"a configuration folder, made with its parent",
       [](const std::string& d) {
         mkdir((d + "/home").c_str(), 0700);
         return Place{d + "/home/.config/vurar", true, false};
       },
       true, 0},
      {"a configuration folder others may read",
       [](const std::string& d) {
         mkdir((d + "/config").c_str(), 0755);
         chmod((d + "/config").c_str(), 0755);
         return Place{d + "/config", true, false};
       },
       true, 0},
      {"a configuration folder others may write",
       [](const std::string& d) {
         mkdir((d + "/config").c_str(), 0777);
         chmod((d + "/config").c_str(), 0777);
         return Place{d + "/config", true, false};
       },
       false, 0},
      {"a folder at the turn's file name",
       [&](const std::string& d) {
         Place place = Runtime(d + "/run");
         mkdir(lockIn(place.folder).c_str(), 0700);
         return place;
       },
       false, 0},
      {"a symlink at the turn's file name",
       [&](const std::string& d) {
         Place place = Runtime(d + "/run");
         std::ofstream(d + "/target") << "";
         symlink((d + "/target").c_str(), lockIn(place.folder).c_str());
         return place;
       },
       false, 0},
      {"another user's file at the turn's file name",
       [&](const std::string& d) {
         Place place = Runtime(d + "/run");
         std::ofstream(lockIn(place.folder)) << "";
         chown(lockIn(place.folder).c_str(), 65534, 65534);
         return place;
       },
       false, 1},
      {"a folder of ours we may not write",
       [](const std::string& d) {
         Place place = Runtime(d + "/run");
         chmod(place.folder.c_str(), 0500);
         return place;
       },
       false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.asRoot == 1 && geteuid() != 0) || (c.asRoot == -1 && geteuid() == 0)) {
      std::cout << "[ SKIPPED  ] " << c.name << (c.asRoot == 1 ? ": only as root" : ": root may write anyway")
                << "\n";
      continue;
    }
    TempDir dir;
    const std::vector<Place> places = {c.first(dir.path()), Runtime(dir / "next")};
    {
      DeviceStartLock one(Server("localhost"), places);
      DeviceStartLock other(Server("localhost"), places);
      ASSERT_EQ(one.Acquire(0ms, -1, nullptr), Outcome::kHeld);
      EXPECT_EQ(one.Folder(), c.used ? places[0].folder : places[1].folder);
      EXPECT_EQ(other.Acquire(0ms, -1, nullptr), Outcome::kTimedOut) << "both hold it";
    }
    EXPECT_EQ(TurnFiles(places[1].folder, Server("localhost")), std::vector<std::string>{});
    if (c.used) {
      struct stat info;
      ASSERT_EQ(stat(places[0].folder.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0022, 0u);
      EXPECT_EQ(TurnFiles(places[0].folder, Server("localhost")), std::vector<std::string>{});
    }
    chmod(places[0].folder.c_str(), 0700);  // so the folder can go
  }

  // None usable: the start goes on without the turn, saying so.
  TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  LogCapture log(LOG_LEVEL_WARNING);
  DeviceStartLock lock(Server("localhost"),
                       {{dir / "file/.config/vurar", true, false}, {dir / "run", false, true}});
  EXPECT_EQ(lock.Acquire(10s, -1, nullptr), Outcome::kUnavailable);
  const std::string said = log.Dump();
  EXPECT_NE(said.find("without waiting for other programs"), std::string::npos) << said;
  EXPECT_NE(said.find(dir / "run"), std::string::npos) << said;
}

// The places follow from the user alone: a desktop terminal (with
// XDG_RUNTIME_DIR), a service or cron (without), su or a remote shell
// (another HOME) all list the same ones, none of them from the environment.
TEST(DeviceStartLockTest, ThePlacesFollowFromTheUserAlone) {
  ScopedEnvironment real("ZQ_START_TURN_FOLDER", nullptr);
  TempDir dir;
  const std::string runtime = Runtime(dir / "runtime").folder;
  std::ofstream(dir / "file") << "not a folder";
  struct Case {
    const char* runtime;
    const char* home;
  };
  const std::string badHome = dir / "file/home";
  const Case cases[] = {
      {runtime.c_str(), dir.path().c_str()},
      {nullptr, nullptr},
      {runtime.c_str(), badHome.c_str()},
      {"", "/"},
  };
  std::vector<std::string> first;
  for (const Case& c : cases) {
    ScopedEnvironment xdg("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnvironment home("HOME", c.home);
    std::vector<std::string> folders;
    for (const Place& place : DeviceStartLock::Places()) {
      folders.push_back(place.folder);
      EXPECT_NE(place.folder.rfind(dir.path(), 0), 0u) << place.folder;
    }
    if (first.empty()) first = folders;
    EXPECT_EQ(folders, first);
  }
  ASSERT_FALSE(first.empty());
  if (!AccountHome().empty()) {
    EXPECT_EQ(first.front(), AccountHome() + "/.config/vurar");
  }
}

// Two programs of one user, one started with XDG_RUNTIME_DIR and its own
// HOME (a desktop terminal), the other without it and with another HOME
// (cron, su): exactly one holds the turn, whichever comes first.
TEST(DeviceStartLockTest, ProgramsOfOneUserShareTheTurnWhateverTheirEnvironment) {
  TempDir dir;
  const std::string runtime = Runtime(dir / "runtime").folder;
  mkdir((dir / "desktop").c_str(), 0700);
  mkdir((dir / "cron").c_str(), 0700);
  // A child process in the environment given that tries to take the turn
  // and holds it until killed; whether it took it comes back on a pipe.
  struct Program {
    pid_t pid = -1;
    UniqueFd said;
  };
  const auto start = [](const std::string& server, const char* runtimeFolder, const std::string& home) {
    Program program;
    int pipes[2];
    if (pipe(pipes) != 0) return program;
    program.pid = fork();
    if (program.pid == 0) {
      close(pipes[0]);
      if (runtimeFolder != nullptr) {
        setenv("XDG_RUNTIME_DIR", runtimeFolder, 1);
      } else {
        unsetenv("XDG_RUNTIME_DIR");
      }
      setenv("HOME", home.c_str(), 1);
      DeviceStartLock lock(server);
      const char outcome = static_cast<char>(lock.Acquire(0ms, -1, nullptr));
      if (write(pipes[1], &outcome, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(pipes[1]);
    program.said = UniqueFd(pipes[0]);
    return program;
  };
  const auto outcome = [](Program& program) {
    char said = -1;
    pollfd wait = {program.said.Get(), POLLIN, 0};
    if (poll(&wait, 1, 30000) != 1 || read(program.said.Get(), &said, 1) != 1) return -1;
    return static_cast<int>(said);
  };
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string server = Server("localhost", 2);
    const bool desktopFirst = attempt % 2 == 0;
    Program first =
        desktopFirst ? start(server, runtime.c_str(), dir / "desktop") : start(server, nullptr, dir / "cron");
    const Reaper firstReaper{first.pid};
    const int firstOutcome = outcome(first);
    Program second =
        desktopFirst ? start(server, nullptr, dir / "cron") : start(server, runtime.c_str(), dir / "desktop");
    const Reaper secondReaper{second.pid};
    const int secondOutcome = outcome(second);
    EXPECT_EQ(firstOutcome, static_cast<int>(Outcome::kHeld));
    EXPECT_EQ(secondOutcome, static_cast<int>(Outcome::kTimedOut)) << "both hold it";
  }
}

// Waiters queued one after another take the turn in that order, whoever
// looks first when the holder lets go.
TEST(DeviceStartLockTest, WaitersAreServedInArrivalOrder) {
  LogCapture log(LOG_LEVEL_INFO);
  const auto waiting = [&] {
    size_t count = 0;
    for (const std::string& message : log.Messages())
      count += message.find("Waiting for another program") != std::string::npos ? 1 : 0;
    return count;
  };
  const std::string server = Server("localhost", 3);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    log.Clear();
    std::mutex mutex;
    std::vector<int> served;
    // Declared before the holder, so that a failed case lets them through.
    std::vector<std::future<Outcome>> waiters;
    DeviceStartLock holder(server);
    ASSERT_EQ(holder.Acquire(0ms, -1, nullptr), Outcome::kHeld);
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(std::async(std::launch::async, [&, i] {
        DeviceStartLock lock(server);
        const Outcome got = lock.Acquire(600s, -1, nullptr);
        std::lock_guard<std::mutex> guard(mutex);
        if (got == Outcome::kHeld) served.push_back(i);
        return got;
      }));
      ASSERT_TRUE(WaitFor([&] { return waiting() >= static_cast<size_t>(i + 1); }, 30s)) << log.Dump();
      // A few milliseconds apart, varied, so that the order in which they
      // come is not the order in which they happen to look for the turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + (trial * 3 + i * 7) % 10));
    }
    holder.Release();
    for (std::future<Outcome>& waiter : waiters) {
      ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
      EXPECT_EQ(waiter.get(), Outcome::kHeld);
    }
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
  }
}

// The tests keep the turn in their own HOME: nothing of it is made in the
// account's home or the runtime folders, while held or waited for, with or
// without XDG_RUNTIME_DIR.
TEST(DeviceStartLockTest, TheTestsLeaveTheUsersHomeAlone) {
  const std::string config = AccountHome() + "/.config/vurar";
  struct stat info;
  const bool existed = stat(config.c_str(), &info) == 0;
  TempDir dir;
  const std::string runtime = Runtime(dir / "runtime").folder;
  const std::string server = Server("localhost", 3);
  for (const char* xdg : {runtime.c_str(), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(xdg != nullptr ? xdg : "no XDG_RUNTIME_DIR");
    ScopedEnvironment environment("XDG_RUNTIME_DIR", xdg);
    DeviceStartLock holder(server);
    ASSERT_EQ(holder.Acquire(0ms, -1, nullptr), Outcome::kHeld);
    DeviceStartLock waiter(server);
    EXPECT_EQ(waiter.Acquire(0ms, -1, nullptr), Outcome::kTimedOut);
    EXPECT_EQ(holder.Folder().rfind(std::string(getenv("HOME")) + "/", 0), 0u) << holder.Folder();
    for (const std::string& folder : {config, runtime, "/run/user/" + std::to_string(geteuid())}) {
      EXPECT_EQ(TurnFiles(folder, server), std::vector<std::string>{}) << folder;
    }
  }
  EXPECT_EQ(stat(config.c_str(), &info) == 0, existed) << config << " was made";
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
  if (!bound.IsValid() || bind(bound.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return sockets;
  if (squat != Squat::kBound && listen(bound.Get(), squat == Squat::kQueueFull ? 0 : 64) != 0) return sockets;
  sockets.push_back(std::move(bound));
  while (squat == Squat::kQueueFull) {
    UniqueFd filler(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!filler.IsValid() || connect(filler.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
      break;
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
    const std::string name = "zq.devicestart." + std::to_string(geteuid()) +
                             ".tcp:loopback:" + std::to_string(getpid() * 4 + offset);
    std::vector<UniqueFd> own;
    Reaper stranger{0};
    if (c.anotherUser) {
      const std::string file =
          DeviceStartLock::Places().front().folder + "/" + DeviceStartLock::FileName(server);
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
    std::future<Outcome> oneOutcome =
        std::async(std::launch::async, [&] { return one.Acquire(200ms, -1, nullptr); });
    std::future<Outcome> otherOutcome =
        std::async(std::launch::async, [&] { return other.Acquire(200ms, -1, nullptr); });
    const Outcome outcomes[] = {oneOutcome.get(), otherOutcome.get()};
    EXPECT_EQ(std::count(std::begin(outcomes), std::end(outcomes), Outcome::kHeld), 1);
    EXPECT_EQ(std::count(std::begin(outcomes), std::end(outcomes), Outcome::kTimedOut), 1);
  }
}
}  // namespace
