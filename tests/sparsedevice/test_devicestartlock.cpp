// Programs of one user take turns to start their devices at one server: a
// waiter gets its turn as soon as the holder lets go, gives up waiting after
// its bound or at once at a stop, and other servers are not kept waiting.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "devicestartlock.h"
#include "fdutils_posix.h"
#include "osutils.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = DeviceStartLock::Outcome;

const char kServer[] = "SOCKET:localhost:17975";

TEST(DeviceStartLockTest, AWaiterGetsItsTurnWhenTheHolderLetsGo) {
  std::optional<DeviceStartLock> holder(kServer);
  ASSERT_EQ(holder->Acquire(0ms, -1, nullptr), Outcome::kHeld);

  // Another server's programs do not wait for this one.
  DeviceStartLock otherServer("SOCKET:localhost:17976");
  EXPECT_EQ(otherServer.Acquire(0ms, -1, nullptr), Outcome::kHeld);

  std::future<Outcome> waiter = std::async(std::launch::async, [] {
    DeviceStartLock lock(kServer);
    return lock.Acquire(600s, -1, nullptr);
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "both hold it";
  const Clock::time_point released = Clock::now();
  holder.reset();
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Outcome::kHeld);
  EXPECT_LT(Clock::now() - released, 10s);
}

TEST(DeviceStartLockTest, AWaitEndsAtItsBoundOrAtOnceAtAStop) {
  DeviceStartLock holder(kServer);
  ASSERT_EQ(holder.Acquire(0ms, -1, nullptr), Outcome::kHeld);

  DeviceStartLock waiter(kServer);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(waiter.Acquire(200ms, -1, nullptr), Outcome::kTimedOut);
  EXPECT_GE(Clock::now() - start, 200ms);

  // A stop ends a wait of ten minutes at once, by descriptor or by flag.
  UniqueFd stop(eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(stop.IsValid());
  std::future<Outcome> stopped = std::async(std::launch::async, [&] {
    DeviceStartLock lock(kServer);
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

TEST(DeviceStartLockTest, LeavesNoFileBehind) {
  const std::filesystem::path config = GetUserConfigDirectory();
  auto lockFiles = [&] {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(config, ec)) {
      count += entry.path().filename().string().rfind("devicestart.", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  {
    DeviceStartLock first(kServer);
    ASSERT_EQ(first.Acquire(0ms, -1, nullptr), Outcome::kHeld);
    DeviceStartLock second(kServer);
    EXPECT_EQ(second.Acquire(0ms, -1, nullptr), Outcome::kTimedOut);
    EXPECT_GT(lockFiles(), 0);
  }
  EXPECT_EQ(lockFiles(), 0);
}

}  // namespace
