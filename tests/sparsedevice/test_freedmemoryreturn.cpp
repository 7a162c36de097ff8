// When the memory that large messages freed goes back: at most once per
// least interval for an instance, however many devices share it and free
// how much, and never later than the first turn after the free.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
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
// its last large free and of its question, whether its memory is back
// after, and the returns counted so far.
TEST(FreedMemoryReturnTest, ReturnsOnceLargeFreesStopAndAReturnAfterAFreeCoversIt) {
  struct Step {
    const char* what;
    int64_t freedAt;
    int64_t now;
    bool returned;
    int returns;
  };
  const Step steps[] = {
      {"a large free waits: more may come", 10, 11, false, 0},
      {"and still waits just before the interval is up", 10, 109, false, 0},
      {"then it returns", 10, 110, true, 1},
      {"a stream of frees, each within the interval of the last, holds the return off", 200, 250, false, 1},
      {"however long it goes on", 280, 300, false, 1},
      {"and longer than the interval since the stream began", 380, 420, false, 1},
      {"once the stream has stopped for the interval, it returns", 380, 480, true, 2},
      {"another device's free before that return: returned by it", 450, 490, true, 2},
      {"a free at the very time the return started is not counted as returned", 480, 500, false, 2},
      {"nor returned before the interval is up", 480, 579, false, 2},
      {"it is once it is", 480, 580, true, 3},
      {"a late question after a long pause returns at once", 5000, 9000, true, 4},
  };
  trimsSeen = 0;
  FreedMemoryReturn memory(100, CountTrim);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(memory.ReturnIfDue(step.freedAt, step.now), step.returned);
    EXPECT_EQ(trimsSeen.load(), step.returns);
    EXPECT_EQ(memory.Returns(), static_cast<uint64_t>(step.returns));
  }
}

// Devices on threads of their own, as in the program, sharing one instance
// (the C library's one heap): each frees a large message now and then,
// at pauses of up to twice the interval, and asks on every tick. The
// process trims no more often than once per interval, and each device's
// last free goes back in a later tick.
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
      std::mt19937 random(static_cast<unsigned>(d));
      int64_t owed = 0;
      int64_t nextFree = 0;
      while (!stop.load()) {
        const int64_t now = NowNs();
        if (now >= nextFree) {
          owed = now;  // a large message freed in this tick
          nextFree = now + static_cast<int64_t>(random() % (2 * kIntervalNs));
        }
        if (owed != 0 && memory.ReturnIfDue(owed, NowNs())) owed = 0;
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

// jemalloc's figures for the arena this thread allocates from.
unsigned ArenaOfThisThread() {
  unsigned arena = 0;
  size_t size = sizeof(arena);
  mallctl("thread.arena", &arena, &size, nullptr, 0);
  return arena;
}
// One of its figures in pages: "pdirty" (unused, kept), "pactive" (under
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

constexpr size_t kPageBytes = 4096;
constexpr size_t kBlockBytes = 64 * 1024;  // past the threads' caches

// Allocates, touches and frees `blocks` blocks of kBlockBytes.
void FreeBlocks(int blocks) {
  std::vector<std::unique_ptr<char[]>> held;
  for (int b = 0; b < blocks; ++b) {
    held.emplace_back(new char[kBlockBytes]);
    std::memset(held.back().get(), b, kBlockBytes);
  }
}

// More devices' threads than jemalloc makes arenas of its own accord (four
// per core: on one core, one) free 2 MB each and then ask for their memory
// back at the same moment. Each allocates from an arena of its own, and its
// return purges that arena alone: each gets its own memory back, and the
// memory of this thread, which stands for the transport's, stays for its
// reuse (arenas shared, a device's return gave back the transport's
// receive buffers, and devices sharing one purged it at each one's turn).
// While its return waits, jemalloc's decay leaves a device's arena alone.
TEST(FreedMemoryReturnTest, EachDeviceThreadHasAnArenaOfItsOwnAndGetsItsOwnMemoryBack) {
  if (mallctl == nullptr) {
    GTEST_SKIP() << "jemalloc does not serve this build: the one trim of the C library's heap returns every "
                    "thread's memory";
  }
  unsigned automatic = 0;
  size_t size = sizeof(automatic);
  ASSERT_EQ(mallctl("opt.narenas", &automatic, &size, nullptr, 0), 0);
  const int devices = std::max(3, static_cast<int>(automatic) + 1);
  constexpr int kBlocks = 32;
  const size_t pagesFreed = kBlocks * kBlockBytes / kPageBytes;
  const unsigned transportArena = ArenaOfThisThread();
  // Its unused pages go back only when purged (jemalloc's decay, which
  // purged them on one core at times, waits); as before at the end.
  const std::string transportDecayName = "arena." + std::to_string(transportArena) + ".dirty_decay_ms";
  ssize_t transportDecay = 0;
  size = sizeof(transportDecay);
  ssize_t never = -1;
  ASSERT_EQ(mallctl(transportDecayName.c_str(), &transportDecay, &size, &never, sizeof(never)), 0);
  struct DecayBack {
    const std::string& name;
    ssize_t ms;
    ~DecayBack() { mallctl(name.c_str(), nullptr, nullptr, &ms, sizeof(ms)); }
  } decayBack{transportDecayName, transportDecay};
  FreeBlocks(kBlocks);
  const size_t transportUnused = ArenaPages(transportArena, "pdirty");
  ASSERT_GE(transportUnused, pagesFreed / 2) << "the arena did not keep what was freed";

  // This thread too: it reads its arena once all returns ran and before
  // any thread ends (jemalloc's decay may purge it at a thread's end).
  std::barrier freed(devices + 1);
  std::vector<unsigned> arenas(devices, FreedMemoryReturn::OwnArena::kNone);
  std::vector<size_t> unusedBefore(devices, 0);
  std::vector<size_t> unusedAfter(devices, 0);
  // The arena's decay time while the return waits, and after it.
  std::vector<ssize_t> decayHeld(devices, 0);
  std::vector<ssize_t> decayAfter(devices, 0);
  const auto decayOf = [](unsigned arena) {
    ssize_t ms = 0;
    size_t size = sizeof(ms);
    mallctl(("arena." + std::to_string(arena) + ".dirty_decay_ms").c_str(), &ms, &size, nullptr, 0);
    return ms;
  };
  // One element a thread (bools would share a word).
  std::vector<char> returned(devices, 0);
  std::vector<std::thread> threads;
  for (int d = 0; d < devices; ++d) {
    threads.emplace_back([&, d] {
      const FreedMemoryReturn::OwnArena own;
      arenas[d] = ArenaOfThisThread();
      FreeBlocks(kBlocks);
      const int64_t freedAt = NowNs();
      unusedBefore[d] = ArenaPages(arenas[d], "pdirty");
      // More large messages may come: the arena keeps what they freed.
      EXPECT_FALSE(FreedMemoryReturn::ForThisThread().ReturnIfDue(freedAt, freedAt + 1));
      decayHeld[d] = decayOf(arenas[d]);
      freed.arrive_and_wait();
      returned[d] = FreedMemoryReturn::ForThisThread().ReturnIfDue(freedAt, freedAt + FreedMemoryReturn::kLeastIntervalNs);
      unusedAfter[d] = ArenaPages(arenas[d], "pdirty");
      decayAfter[d] = decayOf(arenas[d]);
      freed.arrive_and_wait();
      freed.arrive_and_wait();  // no thread ends before this one read its arena
    });
  }
  freed.arrive_and_wait();
  freed.arrive_and_wait();
  const size_t transportUnusedAfter = ArenaPages(transportArena, "pdirty");
  freed.arrive_and_wait();
  for (std::thread& t : threads) t.join();
  std::set<unsigned> distinct(arenas.begin(), arenas.end());
  EXPECT_EQ(distinct.size(), arenas.size()) << devices << " threads, " << automatic << " arenas of jemalloc's";
  EXPECT_EQ(distinct.count(transportArena), 0u);
  for (int d = 0; d < devices; ++d) {
    SCOPED_TRACE("device " + std::to_string(d) + ", arena " + std::to_string(arenas[d]));
    EXPECT_TRUE(returned[d]);
    EXPECT_GE(unusedBefore[d], pagesFreed / 2) << "the arena did not keep what was freed: nothing to return";
    EXPECT_LT(unusedAfter[d], pagesFreed / 8) << "unused pages before the return: " << unusedBefore[d];
    EXPECT_EQ(decayHeld[d], -1);
    EXPECT_EQ(decayAfter[d], FreedMemoryReturn::kUnusedReturnedAfterMs);
  }
  EXPECT_GE(transportUnusedAfter, transportUnused / 2) << "the transport's memory was given back";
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
    const FreedMemoryReturn::OwnArena own;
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
