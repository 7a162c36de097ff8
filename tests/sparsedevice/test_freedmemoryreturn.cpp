// When the memory that large messages freed goes back: at most once per
// least interval for an instance, however many devices share it and free
// how much, and never later than the first turn after the free.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "freedmemoryreturn.h"
#include "heldmemory.h"
#include "waitfor.h"

namespace {

std::atomic<int> trimsSeen{0};
void CountTrim() { ++trimsSeen; }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Steps of two devices on one clock (interval 100): who asks, the time of
// its free and of its question, whether its memory is back after, and the
// trims counted so far.
TEST(FreedMemoryReturnTest, TrimsOncePerIntervalAndATrimAfterAFreeReturnsIt) {
  struct Step {
    const char* what;
    int64_t freedAt;
    int64_t now;
    bool returned;
    int trims;
  };
  const Step steps[] = {
      {"the first large free trims at once", 10, 11, true, 1},
      {"a second one within the interval waits", 20, 30, false, 1},
      {"and still waits just before the turn", 20, 110, false, 1},
      {"then it trims", 20, 111, true, 2},
      {"another device's free before that trim: returned by it", 60, 150, true, 2},
      {"a free at the very time the trim started is not counted as returned", 111, 150, false, 2},
      {"nor trimmed before the interval is up", 111, 210, false, 2},
      {"it is at the next turn", 111, 211, true, 3},
      {"a late question after a long pause trims at once", 5000, 9000, true, 4},
  };
  trimsSeen = 0;
  FreedMemoryReturn memory(100, CountTrim);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(memory.ReturnIfDue(step.freedAt, step.now), step.returned);
    EXPECT_EQ(trimsSeen.load(), step.trims);
    EXPECT_EQ(memory.Returns(), static_cast<uint64_t>(step.trims));
  }
}

// Devices that each free a large message on every tick, on threads of their
// own as in the program: the process trims no more often than once per
// interval, and each device's last free goes back in a later tick.
TEST(FreedMemoryReturnTest, ManyDevicesFreeingLargeMessagesShareOneTrimPerInterval) {
  constexpr int kDevices = 6;
  constexpr int64_t kIntervalNs = 5LL * 1000 * 1000;
  trimsSeen = 0;
  FreedMemoryReturn memory(kIntervalNs, CountTrim);
  std::atomic<bool> stop{false};
  std::vector<std::thread> devices;
  std::vector<int64_t> unreturned(kDevices, 0);
  const int64_t start = NowNs();
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      int64_t owed = 0;
      while (!stop.load()) {
        owed = NowNs();  // a large message freed in this tick
        if (memory.ReturnIfDue(owed, NowNs())) owed = 0;
        std::this_thread::yield();
      }
      // Ticks go on without large messages until what is owed went back.
      WaitFor([&] {
        if (owed != 0 && memory.ReturnIfDue(owed, NowNs())) owed = 0;
        return owed == 0;
      });
      unreturned[d] = owed == 0 ? 0 : NowNs() - owed;
    });
  }
  // Some turns of all devices freeing at once.
  EXPECT_TRUE(WaitFor([] { return trimsSeen.load() >= 20; }));
  stop = true;
  for (std::thread& t : devices) t.join();
  const int64_t elapsed = NowNs() - start;
  // However many devices free at once, the trims keep their distance.
  EXPECT_LE(trimsSeen.load(), elapsed / kIntervalNs + 1) << "in " << elapsed << " ns";
  for (int d = 0; d < kDevices; ++d) EXPECT_EQ(unreturned[d], 0) << "device " << d << ": ns owed";
}

// The unused pages jemalloc keeps in the arena this thread allocates from.
size_t UnusedPagesOfThisThreadsArena() {
  unsigned arena = 0;
  size_t size = sizeof(arena);
  if (mallctl("thread.arena", &arena, &size, nullptr, 0) != 0) return 0;
  uint64_t epoch = 1;
  size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  size_t pages = 0;
  size = sizeof(pages);
  mallctl(("stats.arenas." + std::to_string(arena) + ".pdirty").c_str(), &pages, &size, nullptr, 0);
  return pages;
}

// Two devices' threads free 8 MB each and then ask for their memory back
// at the same moment. With jemalloc a return purges only the arena of the
// thread that runs it: each thread's turn is its own, and both get theirs
// back (one turn for the process left all but one device's memory resident
// until the allocator's decay).
TEST(FreedMemoryReturnTest, DevicesFreeingAtOnceEachGetTheirOwnMemoryBack) {
  if (mallctl == nullptr) {
    GTEST_SKIP() << "jemalloc does not serve this build: the one trim of the C library's heap returns every "
                    "thread's memory";
  }
  constexpr int kDevices = 2;
  constexpr size_t kBlockBytes = 64 * 1024;  // past the threads' caches
  constexpr int kBlocks = 128;
  std::barrier freed(kDevices);
  std::vector<size_t> unusedBefore(kDevices, 0);
  std::vector<size_t> unusedAfter(kDevices, 0);
  // One element a thread (bools would share a word).
  std::vector<char> returned(kDevices, 0);
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int b = 0; b < kBlocks; ++b) {
          blocks.emplace_back(new char[kBlockBytes]);
          std::memset(blocks.back().get(), b, kBlockBytes);
        }
      }
      const int64_t freedAt = NowNs();
      unusedBefore[d] = UnusedPagesOfThisThreadsArena();
      freed.arrive_and_wait();
      returned[d] = FreedMemoryReturn::ForThisThread().ReturnIfDue(freedAt, NowNs());
      unusedAfter[d] = UnusedPagesOfThisThreadsArena();
    });
  }
  for (std::thread& t : devices) t.join();
  const size_t pagesFreed = kBlocks * kBlockBytes / 4096;
  for (int d = 0; d < kDevices; ++d) {
    SCOPED_TRACE("device " + std::to_string(d));
    EXPECT_TRUE(returned[d]);
    EXPECT_GE(unusedBefore[d], pagesFreed / 2) << "the arena did not keep what was freed: nothing to return";
    EXPECT_LT(unusedAfter[d], pagesFreed / 8) << "unused pages before the return: " << unusedBefore[d];
  }
}

// One of jemalloc's figures for an arena, in pages: "pactive" (under
// blocks in use, those the threads' caches keep among them).
size_t ArenaPages(unsigned arena, const char* figure) {
  uint64_t epoch = 1;
  size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  size_t pages = 0;
  size = sizeof(pages);
  mallctl(("stats.arenas." + std::to_string(arena) + "." + figure).c_str(), &pages, &size, nullptr, 0);
  return pages;
}
unsigned ArenaOfThisThread() {
  unsigned arena = 0;
  size_t size = sizeof(arena);
  mallctl("thread.arena", &arena, &size, nullptr, 0);
  return arena;
}

// A device's thread that freed small blocks of every size its cache keeps
// (up to 32 KiB): the cache holds them, and the pages under them, until a
// return empties it into the arena before the purge.
TEST(FreedMemoryReturnTest, AReturnGivesBackWhatTheThreadsCacheKept) {
  if (mallctl == nullptr) GTEST_SKIP() << "jemalloc does not serve this build: it has no thread caches";
  size_t inUseBefore = 0;
  size_t inUseAfter = 0;
  size_t freedBytes = 0;
  std::thread device([&] {
    const unsigned arena = ArenaOfThisThread();
    const size_t inUseAtStart = ArenaPages(arena, "pactive");
    {
      std::vector<std::unique_ptr<char[]>> held;
      for (size_t bytes = 8; bytes <= 32 * 1024; bytes += (bytes + 7) / 8) {
        for (int i = 0; i < 100; ++i) {
          held.emplace_back(new char[bytes]);
          std::memset(held.back().get(), 1, bytes);
          freedBytes += bytes;
        }
      }
    }
    const int64_t freedAt = NowNs();
    inUseBefore = ArenaPages(arena, "pactive") - inUseAtStart;
    FreedMemoryReturn::ForThisThread().ReturnIfDue(freedAt, freedAt + FreedMemoryReturn::kLeastIntervalNs);
    inUseAfter = ArenaPages(arena, "pactive") - inUseAtStart;
  });
  device.join();
  printf("freed %zu bytes; pages under blocks in use, the cache's among them: %zu before the return, %zu after\n",
         freedBytes, inUseBefore, inUseAfter);
  EXPECT_LT(inUseAfter, inUseBefore / 4);
}

}  // namespace
