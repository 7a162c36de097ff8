// Programs of one user take turns to start their devices at one server: a
// waiter gets its turn as soon as the holder lets go or dies, gives up
// waiting after its bound or at once at a stop, and other servers are not
// kept waiting. One server is one turn however its address is spelled (this
// machine's own addresses are one, and named for this machine); the turn
// leaves no file behind, not even a killed program's, and no other user's
// process can hold or delay it. Waiting costs next to nothing, and every user
// has a place for the turn, with or without a home.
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
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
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

// Who can run a case of the tables below: some need root (to give a file or
// folder to another user, or to run a process as one), some cannot hold for
// root (who may write where the mode says no).
enum class RunsAs { kAnyone, kRootOnly, kNotRoot };

// Why a case cannot run as this user; nullptr when it can.
const char* CannotRun(RunsAs runs) {
  if (runs == RunsAs::kRootOnly && geteuid() != 0) return "only as root";
  if (runs == RunsAs::kNotRoot && geteuid() == 0) return "not as root: root may write anyway";
  return nullptr;
}

// The turn's file at the test's server in folder.
std::string TurnFileIn(const std::string& folder) {
  return folder + "/" + DeviceStartLock::FileName(Server("localhost"));
}

// Each place is checked in full, in order: its folder this user's and
// closed to others, the turn's file a plain file of ours. One that fails any
// check falls to the next, the same way for every program, so two programs
// still exclude each other.
struct PlaceCase {
  const char* name;
  // Prepares the first place in dir.
  Place (*first)(const std::string& dir);
  bool used;
  RunsAs runs;
};

const PlaceCase kPlaceCases[] = {
    {"ARuntimeFolderOfOursMode0700", [](const std::string& d) { return Runtime(d + "/run"); }, true,
     RunsAs::kAnyone},
    {"ARuntimeFolderOthersMayRead",
     [](const std::string& d) {
       mkdir((d + "/run").c_str(), 0755);
       chmod((d + "/run").c_str(), 0755);
       return Place{d + "/run", false, true};
     },
     false, RunsAs::kAnyone},
    {"ARuntimeFolderOthersMayWrite",
     [](const std::string& d) {
       mkdir((d + "/run").c_str(), 0777);
       chmod((d + "/run").c_str(), 0777);
       return Place{d + "/run", false, true};
     },
     false, RunsAs::kAnyone},
    {"NoRuntimeFolderNotMade",
     [](const std::string& d) {
       return Place{d + "/run", false, true};
     },
     false, RunsAs::kAnyone},
    {"AnotherUsersRuntimeFolder",
     [](const std::string& d) {
       Place place = Runtime(d + "/run");
       chown(place.folder.c_str(), 65534, 65534);
       return place;
     },
     false, RunsAs::kRootOnly},
    {"AConfigurationFolderMadeWithItsParent",
     [](const std::string& d) {
       mkdir((d + "/home").c_str(), 0700);
       return Place{d + "/home/.config/vurar", true, false};
     },
     true, RunsAs::kAnyone},
    {"AConfigurationFolderOthersMayRead",
     [](const std::string& d) {
       mkdir((d + "/config").c_str(), 0755);
       chmod((d + "/config").c_str(), 0755);
       return Place{d + "/config", true, false};
     },
     true, RunsAs::kAnyone},
    {"AConfigurationFolderOthersMayWrite",
     [](const std::string& d) {
       mkdir((d + "/config").c_str(), 0777);
       chmod((d + "/config").c_str(), 0777);
       return Place{d + "/config", true, false};
     },
     false, RunsAs::kAnyone},
    {"AFolderAtTheTurnsFileName",
     [](const std::string& d) {
       Place place = Runtime(d + "/run");
       mkdir(TurnFileIn(place.folder).c_str(), 0700);
       return place;
     },
     false, RunsAs::kAnyone},
    {"ASymlinkAtTheTurnsFileName",
     [](const std::string& d) {
       Place place = Runtime(d + "/run");
       std::ofstream(d + "/target") << "";
       symlink((d + "/target").c_str(), TurnFileIn(place.folder).c_str());
       return place;
     },
     false, RunsAs::kAnyone},
    {"AnotherUsersFileAtTheTurnsFileName",
     [](const std::string& d) {
       Place place = Runtime(d + "/run");
       std::ofstream(TurnFileIn(place.folder)) << "";
       chown(TurnFileIn(place.folder).c_str(), 65534, 65534);
       return place;
     },
     false, RunsAs::kRootOnly},
    {"AFolderOfOursWeMayNotWrite",
     [](const std::string& d) {
       Place place = Runtime(d + "/run");
       chmod(place.folder.c_str(), 0500);
       return place;
     },
     false, RunsAs::kNotRoot},
};

void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }
class AFirstPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(AFirstPlace, IsUsedOnlyWhenUsable) {
  const PlaceCase& c = GetParam();
  if (const char* why = CannotRun(c.runs)) GTEST_SKIP() << why;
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

INSTANTIATE_TEST_SUITE_P(DeviceStartLock, AFirstPlace, testing::ValuesIn(kPlaceCases),
                         [](const testing::TestParamInfo<PlaceCase>& info) { return info.param.name; });

// None usable: the start goes on without the turn, saying so.
TEST(DeviceStartLockTest, WithNoUsablePlaceTheStartGoesOnSayingWhy) {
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
    const char* temp;
  };
  const std::string badHome = dir / "file/home";
  const Case cases[] = {
      {runtime.c_str(), dir.path().c_str(), nullptr},
      {nullptr, nullptr, dir.path().c_str()},
      {runtime.c_str(), badHome.c_str(), "/var/tmp"},
      {"", "/", ""},
  };
  std::vector<std::string> first;
  for (const Case& c : cases) {
    ScopedEnvironment xdg("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnvironment home("HOME", c.home);
    ScopedEnvironment temp("TMPDIR", c.temp);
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
    for (const std::string& folder : {config, runtime, "/run/user/" + std::to_string(geteuid()),
                                      "/tmp/vurar-" + std::to_string(geteuid())}) {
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
struct SquatCase {
  const char* name;
  Squat squat;
  RunsAs runs;  // root only: a process of another user's
};

const SquatCase kSquatCases[] = {
    {"Bound", Squat::kBound, RunsAs::kAnyone},
    {"Listening", Squat::kListening, RunsAs::kAnyone},
    {"QueueFull", Squat::kQueueFull, RunsAs::kAnyone},
    {"AnotherUsersBound", Squat::kBound, RunsAs::kRootOnly},
    {"AnotherUsersListening", Squat::kListening, RunsAs::kRootOnly},
    {"AnotherUsersQueueFull", Squat::kQueueFull, RunsAs::kRootOnly},
};

void PrintTo(const SquatCase& c, std::ostream* out) { *out << c.name; }
class ASocketAtTheOldTurnsName : public testing::TestWithParam<SquatCase> {};

TEST_P(ASocketAtTheOldTurnsName, NeitherHoldsNorDelaysTheTurn) {
  const SquatCase& c = GetParam();
  if (const char* why = CannotRun(c.runs)) GTEST_SKIP() << why;
  const std::string server = Server("localhost", 1);
  const std::string name =
      "zq.devicestart." + std::to_string(geteuid()) + ".tcp:loopback:" + std::to_string(getpid() * 4 + 1);
  std::vector<UniqueFd> own;
  Reaper stranger{0};
  if (c.runs == RunsAs::kRootOnly) {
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

INSTANTIATE_TEST_SUITE_P(DeviceStartLock, ASocketAtTheOldTurnsName, testing::ValuesIn(kSquatCases),
                         [](const testing::TestParamInfo<SquatCase>& info) { return info.param.name; });

// This user's own places under dir, which stands for "/": the account's home
// (given per case), a /run/user without this user's folder, and a temporary
// folder anyone may write, as /tmp is.
struct Roots {
  std::string run;
  std::string temp;
  explicit Roots(const TempDir& dir) : run(dir / "run"), temp(dir / "tmp") {
    mkdir(run.c_str(), 0755);
    mkdir(temp.c_str(), 0700);
    chmod(temp.c_str(), 01777);
  }
  std::vector<Place> PlacesOf(const std::string& home) const {
    return DeviceStartLock::PlacesOf(home, run, temp);
  }
  std::string Temporary() const { return temp + "/vurar-" + std::to_string(geteuid()); }
};

// The account's home at d/home, with its .config; the turn's folder in it.
std::string ConfigIn(const std::string& d) {
  mkdir((d + "/home").c_str(), 0700);
  mkdir((d + "/home/.config").c_str(), 0700);
  return d + "/home/.config/vurar";
}

// Where the account's folder cannot be used and there is no /run/user/<uid>
// (a container, a service, root without a session, a uid with no account
// entry), the turn is kept in a private folder of the user's in the
// temporary folder: one program holds it, the other waits.
struct AccountFolderCase {
  const char* name;
  // Prepares the account's home in d; the home to give (empty: none).
  std::string (*home)(const std::string& d);
  RunsAs runs;
};

const AccountFolderCase kAccountFolderCases[] = {
    {"NoAccountEntry", [](const std::string&) { return std::string(); }, RunsAs::kAnyone},
    {"ARelativeHomeInTheAccount", [](const std::string&) { return std::string("home"); }, RunsAs::kAnyone},
    {"AReadOnlyConfig",
     [](const std::string& d) {
       ConfigIn(d);
       chmod((d + "/home/.config").c_str(), 0500);
       return d + "/home";
     },
     RunsAs::kNotRoot},
    {"ASymlinkToAFolderAnyoneMayWrite",
     [](const std::string& d) {
       mkdir((d + "/open").c_str(), 0777);
       chmod((d + "/open").c_str(), 0777);
       symlink((d + "/open").c_str(), ConfigIn(d).c_str());
       return d + "/home";
     },
     RunsAs::kAnyone},
    {"ASymlinkToAnotherUsersFolder",
     [](const std::string& d) {
       mkdir((d + "/other").c_str(), 0700);
       chown((d + "/other").c_str(), 65534, 65534);
       symlink((d + "/other").c_str(), ConfigIn(d).c_str());
       return d + "/home";
     },
     RunsAs::kRootOnly},
    {"ASymlinkToAMissingFolder",
     [](const std::string& d) {
       symlink((d + "/missing").c_str(), ConfigIn(d).c_str());
       return d + "/home";
     },
     RunsAs::kAnyone},
    {"AnotherUsersFolderThere",
     [](const std::string& d) {
       const std::string config = ConfigIn(d);
       mkdir(config.c_str(), 0700);
       chown(config.c_str(), 65534, 65534);
       return d + "/home";
     },
     RunsAs::kRootOnly},
    {"AFileThere",
     [](const std::string& d) {
       std::ofstream(ConfigIn(d)) << "not a folder";
       return d + "/home";
     },
     RunsAs::kAnyone},
    {"AnotherUsersFileThere",
     [](const std::string& d) {
       const std::string config = ConfigIn(d);
       std::ofstream(config) << "not a folder";
       chown(config.c_str(), 65534, 65534);
       return d + "/home";
     },
     RunsAs::kRootOnly},
    {"AFolderAtTheTurnsFileName",
     [](const std::string& d) {
       const std::string config = ConfigIn(d);
       mkdir(config.c_str(), 0700);
       mkdir(TurnFileIn(config).c_str(), 0700);
       return d + "/home";
     },
     RunsAs::kAnyone},
    {"ASymlinkAtTheTurnsFileName",
     [](const std::string& d) {
       const std::string config = ConfigIn(d);
       mkdir(config.c_str(), 0700);
       std::ofstream(d + "/target") << "";
       symlink((d + "/target").c_str(), TurnFileIn(config).c_str());
       return d + "/home";
     },
     RunsAs::kAnyone},
    {"AFifoAtTheTurnsFileName",
     [](const std::string& d) {
       const std::string config = ConfigIn(d);
       mkdir(config.c_str(), 0700);
       mkfifo(TurnFileIn(config).c_str(), 0600);
       return d + "/home";
     },
     RunsAs::kAnyone},
    {"AnotherUsersFileAtTheTurnsFileName",
     [](const std::string& d) {
       const std::string config = ConfigIn(d);
       mkdir(config.c_str(), 0700);
       std::ofstream(TurnFileIn(config)) << "";
       chown(TurnFileIn(config).c_str(), 65534, 65534);
       return d + "/home";
     },
     RunsAs::kRootOnly},
};

void PrintTo(const AccountFolderCase& c, std::ostream* out) { *out << c.name; }
class AnUnusableAccountFolder : public testing::TestWithParam<AccountFolderCase> {};

TEST_P(AnUnusableAccountFolder, FallsToTheTemporaryFolder) {
  const AccountFolderCase& c = GetParam();
  if (const char* why = CannotRun(c.runs)) GTEST_SKIP() << why;
  TempDir dir;
  const Roots roots(dir);
  const std::vector<Place> places = roots.PlacesOf(c.home(dir.path()));
  {
    DeviceStartLock one(Server("localhost"), places);
    DeviceStartLock other(Server("localhost"), places);
    ASSERT_EQ(one.Acquire(0ms, -1, nullptr), Outcome::kHeld);
    EXPECT_EQ(one.Folder(), roots.Temporary());
    EXPECT_EQ(other.Acquire(0ms, -1, nullptr), Outcome::kTimedOut) << "both hold it";
  }
  struct stat info;
  ASSERT_EQ(lstat(roots.Temporary().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(TurnFiles(roots.Temporary(), Server("localhost")), std::vector<std::string>{});
  chmod((dir / "home/.config").c_str(), 0700);  // so the folder can go
}

INSTANTIATE_TEST_SUITE_P(DeviceStartLock, AnUnusableAccountFolder, testing::ValuesIn(kAccountFolderCases),
                         [](const testing::TestParamInfo<AccountFolderCase>& info) {
                           return info.param.name;
                         });

// The temporary folder's place is checked as the others are: another user's
// folder there (made first), a symlink (even to a private folder of ours) or
// a folder others may read is refused, and the start goes on saying why.
struct TemporaryFolderCase {
  const char* name;
  void (*prepare)(const std::string& folder, const std::string& d);
  const char* reason;
  RunsAs runs;
};

const TemporaryFolderCase kTemporaryFolderCases[] = {
    {"AnotherUsersMadeFirst",
     [](const std::string& folder, const std::string&) {
       mkdir(folder.c_str(), 0700);
       chown(folder.c_str(), 65534, 65534);
     },
     "owned by user 65534", RunsAs::kRootOnly},
    {"ASymlinkToAPrivateFolderOfOurs",
     [](const std::string& folder, const std::string& d) {
       mkdir((d + "/mine").c_str(), 0700);
       symlink((d + "/mine").c_str(), folder.c_str());
     },
     "a symlink", RunsAs::kAnyone},
    {"OneOthersMayRead",
     [](const std::string& folder, const std::string&) {
       mkdir(folder.c_str(), 0755);
       chmod(folder.c_str(), 0755);
     },
     "mode 0755", RunsAs::kAnyone},
    {"AFile", [](const std::string& folder, const std::string&) { std::ofstream(folder) << "not a folder"; },
     "not a folder", RunsAs::kAnyone},
};

void PrintTo(const TemporaryFolderCase& c, std::ostream* out) { *out << c.name; }
class AnUnusableTemporaryFolder : public testing::TestWithParam<TemporaryFolderCase> {};

TEST_P(AnUnusableTemporaryFolder, IsRefused) {
  const TemporaryFolderCase& c = GetParam();
  if (const char* why = CannotRun(c.runs)) GTEST_SKIP() << why;
  TempDir dir;
  const Roots roots(dir);
  c.prepare(roots.Temporary(), dir.path());
  LogCapture log(LOG_LEVEL_WARNING);
  DeviceStartLock lock(Server("localhost"), roots.PlacesOf(""));
  EXPECT_EQ(lock.Acquire(10s, -1, nullptr), Outcome::kUnavailable);
  const std::string said = log.Dump();
  EXPECT_NE(said.find("without waiting for other programs"), std::string::npos) << said;
  EXPECT_NE(said.find(roots.Temporary() + ": " + c.reason), std::string::npos) << said;
  EXPECT_NE(said.find(roots.run), std::string::npos) << "every reason said\n" << said;
  EXPECT_EQ(TurnFiles(dir / "mine", Server("localhost")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(DeviceStartLock, AnUnusableTemporaryFolder, testing::ValuesIn(kTemporaryFolderCases),
                         [](const testing::TestParamInfo<TemporaryFolderCase>& info) {
                           return info.param.name;
                         });

// A program of a uid that has no account entry (docker -u N), with no
// /run/user/<uid>, takes its turn: the place follows from the uid alone.
TEST(DeviceStartLockTest, AUidWithNoAccountEntryTakesTheTurn) {
  if (geteuid() != 0) GTEST_SKIP() << "only root runs a process as another uid";
  uid_t uid = 1900000000 + static_cast<uid_t>(getpid() % 100000);
  while (getpwuid(uid) != nullptr) ++uid;
  const std::string runtime = "/run/user/" + std::to_string(uid);
  struct stat info;
  ASSERT_NE(stat(runtime.c_str(), &info), 0) << runtime;
  const std::string temporary = "/tmp/vurar-" + std::to_string(uid);
  struct Cleanup {
    std::string folder;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{temporary};
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipes[0]);
    unsetenv("ZQ_START_TURN_FOLDER");  // the user's own places
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    DeviceStartLock one(Server("localhost"));
    DeviceStartLock other(Server("localhost"));
    const char outcomes[2] = {static_cast<char>(one.Acquire(0ms, -1, nullptr)),
                              static_cast<char>(other.Acquire(0ms, -1, nullptr))};
    const std::string folder = one.Folder();
    if (write(pipes[1], outcomes, 2) != 2 || write(pipes[1], folder.data(), folder.size()) < 0) _exit(1);
    _exit(0);
  }
  close(pipes[1]);
  UniqueFd said(pipes[0]);
  Reaper reaper{child};
  std::string text;
  char buffer[512];
  for (;;) {
    pollfd wait = {said.Get(), POLLIN, 0};
    if (poll(&wait, 1, 30000) != 1) break;
    const ssize_t got = read(said.Get(), buffer, sizeof(buffer));
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text[0], static_cast<char>(Outcome::kHeld));
  EXPECT_EQ(text[1], static_cast<char>(Outcome::kTimedOut)) << "both hold it";
  EXPECT_EQ(text.substr(2), temporary);
  ASSERT_EQ(lstat(temporary.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// The processor time a process has used, in nanoseconds (the scheduler's
// count, else the clock ticks of /proc/<pid>/stat); -1 when unknown.
long long ProcessorNs(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  if (schedstat >> ns) return ns;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = atoll(field.c_str());
    if (index == 15) {
      system = atoll(field.c_str());
      return (user + system) * 1000000000ll / sysconf(_SC_CLK_TCK);
    }
  }
  return -1;
}

// Ten programs waiting behind a holder cost next to nothing together (the
// old waiters looked at every ticket every 10 ms: a fifth of a core), and are
// still served in the order they came as soon as each one before ends, as a
// killed holder does (its files closed by the kernel).
TEST(DeviceStartLockTest, TenWaitersCostNextToNothing) {
  const std::string server = Server("localhost", 2);
  std::optional<DeviceStartLock> holder(server);
  ASSERT_EQ(holder->Acquire(0ms, -1, nullptr), Outcome::kHeld);
  const std::string folder = holder->Folder();
  const auto tickets = [&] {
    std::vector<std::string> names = TurnFiles(folder, server);
    return std::count_if(names.begin(), names.end(), [](const std::string& name) {
      return name.size() > 5 && name.substr(name.size() - 5) == ".wait";
    });
  };
  int served[2];
  ASSERT_EQ(pipe(served), 0);
  UniqueFd servedRead(served[0]);
  UniqueFd servedWrite(served[1]);
  std::vector<pid_t> waiters;
  struct ReapAll {
    std::vector<pid_t>& pids;
    ~ReapAll() {
      for (pid_t pid : pids) Reaper{pid};
    }
  } reapAll{waiters};
  for (char i = 0; i < 10; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      DeviceStartLock lock(server);
      const Outcome got = lock.Acquire(600s, -1, nullptr);
      // Said while holding the turn: the order written is the order served.
      if (got != Outcome::kHeld || write(servedWrite.Get(), &i, 1) != 1) _exit(1);
      _exit(0);  // without letting go: the kernel closes its files
    }
    ASSERT_GT(child, 0);
    waiters.push_back(child);
    ASSERT_TRUE(WaitFor([&] { return tickets() == i + 1; }, 60s));
  }
  servedWrite.Reset();

  // The measuring window itself (no condition to wait for): a few seconds
  // of ten waiters.
  const auto used = [&] {
    long long sum = 0;
    for (pid_t waiter : waiters) {
      const long long ns = ProcessorNs(waiter);
      if (ns < 0) return -1ll;
      sum += ns;
    }
    return sum;
  };
  const long long before = used();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(3s);
  const long long after = used();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0);
  const double share = static_cast<double>(after - before) / 1e9 / seconds;
  std::cout << "[ MEASURED ] 10 waiters used " << share * 100 << " % of a core together\n";
  // Quiet, they use well under 1 %; beside a busy suite under the
  // sanitizers, up to some 3.5 %. The bound sits between that and the old
  // waiting's fifth of a core, so that only a return to looking often fails.
  EXPECT_LT(share, 0.10);

  holder.reset();
  std::string order;
  char got = 0;
  for (;;) {
    pollfd wait = {servedRead.Get(), POLLIN, 0};
    if (poll(&wait, 1, 60000) != 1 || read(servedRead.Get(), &got, 1) != 1) break;
    order.push_back(static_cast<char>('0' + got));
  }
  EXPECT_EQ(order, "0123456789");
  for (pid_t& waiter : waiters) {
    int status = -1;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    waiter = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A waiter looks at the turn when a file of its server's turn changes, and
// every half second besides; a try that fails changes nothing. Two waiters
// wait behind a holder, the first of them trying to take the turn at each
// look, while two hundred starts at other servers in the same folder each
// sweep it, trying the held turn's file and failing: neither waiter looks
// more often than the half second asks. A failed try that woke the waiters
// would have the first look again at once, for ever, and every sweep wake
// both.
TEST(DeviceStartLockTest, AFailedTryWakesNoWaiter) {
  const std::string server = Server("localhost", 2);
  DeviceStartLock holder(server);
  ASSERT_EQ(holder.Acquire(0ms, -1, nullptr), Outcome::kHeld);
  const std::string folder = holder.Folder();
  const auto tickets = [&] {
    std::vector<std::string> names = TurnFiles(folder, server);
    return std::count_if(names.begin(), names.end(), [](const std::string& name) {
      return name.size() > 5 && name.substr(name.size() - 5) == ".wait";
    });
  };
  UniqueFd stop(eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(stop.IsValid());
  // Each waiter's looks: it asks its stop flag once a look.
  std::atomic<int> looks[2] = {0, 0};
  std::vector<std::future<Outcome>> waiters;
  // Declared after the waiters: stops them however the case ends.
  struct StopWaiters {
    int stop;
    ~StopWaiters() {
      const uint64_t one = 1;
      if (write(stop, &one, sizeof(one)) < 0) perror("StopWaiters");
    }
  } stopWaiters{stop.Get()};
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] {
      DeviceStartLock lock(server);
      return lock.Acquire(600s, stop.Get(), [&looks, i] {
        ++looks[i];
        return false;
      });
    }));
    ASSERT_TRUE(WaitFor([&] { return tickets() == i + 1 && looks[i] > 0; }, 30s));
  }

  const int before[2] = {looks[0], looks[1]};
  const Clock::time_point start = Clock::now();
  const std::string others = "IPC:devicestartlocktest." + std::to_string(getpid()) + ".other";
  for (int i = 0; i < 200; ++i) {
    DeviceStartLock other(others + std::to_string(i));
    ASSERT_EQ(other.Acquire(0ms, -1, nullptr), Outcome::kHeld);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the first waiter" : "the second waiter");
    // Two looks a second, and a few for a slow moment; a failed try that
    // woke the waiters makes it hundreds.
    EXPECT_LT(looks[i] - before[i], 2 * seconds + 20) << "in " << seconds << " s";
  }
  EXPECT_EQ(tickets(), 2) << "both still wait";
}

// Three programs take the turn ten times each, all at once: every start gets
// its turn (none goes on without it, none gives up), and no two hold it at
// once.
TEST(DeviceStartLockTest, ThreeProgramsTakeTheTurnTenTimesEachOneAtATime) {
  const std::string server = Server("localhost", 3);
  // Shared with the programs: how many hold the turn now, and the most ever.
  void* memory =
      mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  struct Unmap {
    void* memory;
    ~Unmap() { munmap(memory, 2 * sizeof(std::atomic<int>)); }
  } unmap{memory};
  auto* holding = new (memory) std::atomic<int>(0);
  auto* most = new (holding + 1) std::atomic<int>(0);
  std::vector<pid_t> programs;
  struct ReapAll {
    std::vector<pid_t>& pids;
    ~ReapAll() {
      for (pid_t pid : pids) Reaper{pid};
    }
  } reapAll{programs};
  for (int p = 0; p < 3; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      for (int turn = 0; turn < 10; ++turn) {
        DeviceStartLock lock(server);
        const Outcome got = lock.Acquire(120s, -1, nullptr);
        if (got != Outcome::kHeld) _exit(1 + static_cast<int>(got));
        const int now = ++*holding;
        int seen = *most;
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(5ms);  // a start's moment in its turn
        --*holding;
      }
      _exit(0);
    }
    ASSERT_GT(child, 0);
    programs.push_back(child);
  }
  for (pid_t& program : programs) {
    int status = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(program, &status, WNOHANG) == program; }, 200s));
    program = 0;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 + the outcome of a start that did not get its turn";
  }
  EXPECT_EQ(most->load(), 1) << "the most that held the turn at once";
}

// A start sweeps the dead turns of every server in its folder (a killed
// holder's turn file, a killed last waiter's ticket), and leaves the live
// ones, and another machine's that it cannot judge.
TEST(DeviceStartLockTest, AStartSweepsTheDeadTurnsOfEveryServer) {
  const std::string name = "IPC:devicestartlocktest." + std::to_string(getpid()) + ".";
  const std::string killedHolder = name + "a", killedWaiter = name + "b", live = name + "c",
                    otherMachine = name + "d", starting = name + "e";
  const std::string folder = DeviceStartLock::Places().front().folder;
  const auto waitInChild = [](const std::string& server) {
    const pid_t child = fork();
    if (child == 0) {
      DeviceStartLock lock(server);
      lock.Acquire(600s, -1, nullptr);
      _exit(0);
    }
    return child;
  };
  const auto tickets = [&](const std::string& server) {
    std::vector<std::string> names = TurnFiles(folder, server);
    return std::count_if(names.begin(), names.end(), [](const std::string& each) {
      return each.size() > 5 && each.substr(each.size() - 5) == ".wait";
    });
  };
  // Every start sweeps, so the dead are made last: a live holder and a live
  // waiter; then a holder killed in its turn, and the last waiter killed
  // while it waited, whose holder then lets go.
  const Reaper liveHolder{HoldInChild(live)};
  ASSERT_GT(liveHolder.pid, 0);
  const Reaper liveWaiter{waitInChild(live)};
  ASSERT_TRUE(WaitFor([&] { return tickets(live) == 1; }, 30s));
  {
    DeviceStartLock holder(killedWaiter);
    ASSERT_EQ(holder.Acquire(0ms, -1, nullptr), Outcome::kHeld);
    Reaper waiter{waitInChild(killedWaiter)};
    ASSERT_TRUE(WaitFor([&] { return tickets(killedWaiter) == 1; }, 30s));
    const pid_t killed = HoldInChild(killedHolder);
    ASSERT_GT(killed, 0);
    kill(killed, SIGKILL);
    waitpid(killed, nullptr, 0);
  }
  // Another machine's ticket, unlocked as a lock of another machine may
  // look here.
  const std::string lockName = DeviceStartLock::FileName(otherMachine);
  const std::string foreign = folder + "/" + lockName.substr(0, lockName.size() - 4) + "1.999999.wait";
  std::ofstream(foreign) << "999999 another-machine\n";

  ASSERT_EQ(TurnFiles(folder, killedHolder).size(), 1u);
  ASSERT_EQ(TurnFiles(folder, killedWaiter).size(), 1u);
  DeviceStartLock start(starting);
  ASSERT_EQ(start.Acquire(0ms, -1, nullptr), Outcome::kHeld);
  EXPECT_EQ(TurnFiles(folder, killedHolder), std::vector<std::string>{});
  EXPECT_EQ(TurnFiles(folder, killedWaiter), std::vector<std::string>{});
  EXPECT_EQ(TurnFiles(folder, live).size(), 2u) << "a live turn and ticket";
  EXPECT_EQ(TurnFiles(folder, otherMachine).size(), 1u) << "another machine's";
  unlink(foreign.c_str());
}

// A server of this machine's own (loopback, its own address, a local
// endpoint) is another server on every other machine: its turn is named for
// this machine too, so machines sharing a home never wait for each other's.
// A remote server is one turn for every machine.
TEST(DeviceStartLockTest, AServerOfThisMachineIsNamedForThisMachine) {
  struct Case {
    std::string address;
    bool local;
  };
  std::vector<Case> cases = {
      {Server("localhost"), true},      {Server("127.0.0.2"), true},
      {Server("[::1]"), true},          {"IPC:devicestartlocktest." + std::to_string(getpid()), true},
      {Server("203.0.113.7"), false},  // for documentation: no machine's own
      {Server("[2001:db8::7]"), false},
  };
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* each = list; each != nullptr; each = each->ifa_next) {
    char text[INET_ADDRSTRLEN] = {};
    if (each->ifa_addr == nullptr || each->ifa_addr->sa_family != AF_INET) continue;
    const in_addr& address = reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) != 127 && inet_ntop(AF_INET, &address, text, sizeof(text)) != nullptr)
      cases.push_back({Server(text), true});
  }
  freeifaddrs(list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(DeviceStartLock::FileName(c.address),
              DeviceStartLock::FileName(c.address, DeviceStartLock::ThisMachine()));
    EXPECT_EQ(DeviceStartLock::FileName(c.address, "machine-a") !=
                  DeviceStartLock::FileName(c.address, "machine-b"),
              c.local);
  }
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (in >> id) {
    EXPECT_EQ(DeviceStartLock::ThisMachine(), id);
  }
  EXPECT_FALSE(DeviceStartLock::ThisMachine().empty());
}

// ZQ_START_TURN_FOLDER set to what cannot be used (relative, empty, under a
// file) is the only place all the same: the start goes on without the turn,
// naming the setting and its value, and the real home is never used instead.
TEST(DeviceStartLockTest, AnUnusableTurnFolderSettingIsRefusedNeverReplaced) {
  TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  const std::string uid = std::to_string(geteuid());
  const std::vector<std::string> ownPlaces = {AccountHome() + "/.config/vurar", "/run/user/" + uid,
                                              "/tmp/vurar-" + uid};
  const std::string server = Server("localhost", 3);
  for (const std::string& value : {std::string("turns"), std::string(""), std::string("./turns"),
                                   std::string("~/turns"), dir / "file/turns"}) {
    SCOPED_TRACE("\"" + value + "\"");
    ScopedEnvironment setting("ZQ_START_TURN_FOLDER", value.c_str());
    const std::vector<Place> places = DeviceStartLock::Places();
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places.front().folder, value);
    LogCapture log(LOG_LEVEL_WARNING);
    DeviceStartLock lock(server);
    EXPECT_EQ(lock.Acquire(10s, -1, nullptr), Outcome::kUnavailable);
    const std::string said = log.Dump();
    EXPECT_NE(said.find("without waiting for other programs"), std::string::npos) << said;
    EXPECT_NE(said.find("ZQ_START_TURN_FOLDER \"" + value + "\""), std::string::npos) << said;
    for (const std::string& folder : ownPlaces) {
      EXPECT_EQ(TurnFiles(folder, server), std::vector<std::string>{}) << folder;
    }
    struct stat info;
    EXPECT_NE(stat("turns", &info), 0) << "made in the working folder";
  }
}
}  // namespace
