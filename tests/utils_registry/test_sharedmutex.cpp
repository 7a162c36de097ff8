/*
 * Checks who may hold a named mutex: another process, another thread, or a second handle in the
 * same process. The result of Lock is read together with its time-out flag, which tells a busy
 * mutex from other failures. Ownership belongs to a thread, so attempts that must count as a
 * stranger's run in a thread of their own. Most tests end by comparing the captured log, which
 * shows which refusals are reported and which are silent.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "childprocess.h"
#include "logcapture.h"
#include "osutils.h"
#include "sharedmutex.h"

namespace {

using namespace std::chrono_literals;

std::string UniqueName(const std::string& what) { return "zqtest." + std::to_string(getpid()) + "." + what; }

class SharedMutexTest : public LogCaptureTest {};

// How a holder in another process lets go of the mutex.
enum class Ending { Exits, Killed, ExitsWhileWaited };

TEST_F(SharedMutexTest, AnotherProcessHoldsUntilItEnds) {
  for (Ending ending : {Ending::Exits, Ending::Killed, Ending::ExitsWhileWaited}) {
    SCOPED_TRACE(static_cast<int>(ending));
    // Every ending gets its own name, from "held0" to "held2", so a lock left over from one round
    // cannot decide the next.
    const std::string name = UniqueName("held" + std::to_string(static_cast<int>(ending)));
    HelperProcess holder({"mutex-hold", name});
    ASSERT_EQ(holder.ReadLine(), "locked");

    SharedMutex mutex(name);
    // Create succeeds while the helper owns the lock, because it gives a handle and not ownership.
    // Clearing the log afterwards limits the trace-level check to the two Lock calls.
    ASSERT_TRUE(mutex.Create());
    ClearLog();
    bool timedOut = false;
    EXPECT_FALSE(mutex.Lock(0, &timedOut));
    EXPECT_TRUE(timedOut);
    // Reset so that the second true must have been written by the second call.
    timedOut = false;
    EXPECT_FALSE(mutex.Lock(20, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(Messages(LOG_LEVEL_TRACE).empty()) << "a time-out is not logged";

    if (ending == Ending::ExitsWhileWaited) {
      // A timed wait keeps polling until the holder lets go.
      auto waiter = std::async(std::launch::async, [&] {
        // Starts as true, so the waiter also proves that a successful Lock clears the flag.
        bool flag = true;
        // The limit of 60 s is longer than the 30 s the test waits for the result, so a Lock that
        // merely ran out its time cannot pass for a prompt one.
        bool locked = mutex.Lock(60000, &flag);
        return locked && !flag;
      });
      holder.CloseInput();
      ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(waiter.get());
      EXPECT_EQ(holder.Wait(), 0);
      // The lock belongs to the waiter's thread, not to this one.
      ClearLog();
      EXPECT_FALSE(mutex.Unlock());
      continue;
    }
    if (ending == Ending::Killed) {
      holder.Kill();
    } else {
      holder.CloseInput();
      EXPECT_EQ(holder.Wait(), 0);
    }
    // The holder ended without unlocking: the lock is free, and taking it
    // is an ordinary success.
    timedOut = true;
    // A wait of 0 takes the lock at once or not at all; the flag was preset to true to show that
    // success clears it.
    EXPECT_TRUE(mutex.Lock(0, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(Messages().empty());
  }
}

TEST_F(SharedMutexTest, ExistsOpenAndDeleteFollowTheHolders) {
  const std::string name = UniqueName("a/b");  // the '/' stays inside one file name
  SharedMutex mutex(name);
  EXPECT_FALSE(mutex.Exists());
  EXPECT_FALSE(mutex.Open());
  ASSERT_EQ(Messages().size(), 1u);
  // Finding the prefix at position 0 means the message starts with it; the system's reason after
  // the colon is left open.
  EXPECT_EQ(Messages()[0].rfind("Failed to open mutex " + name + ", does not exist: ", 0), 0u) << Messages()[0];
  EXPECT_STREQ(Records()[0].function, "SharedMutex::Open");
  EXPECT_EQ(Records()[0].level, LOG_LEVEL_ERROR);

  {
    HelperProcess holder({"mutex-hold", name});
    ASSERT_EQ(holder.ReadLine(), "locked");
    EXPECT_TRUE(mutex.Exists());
    EXPECT_TRUE(mutex.Open());
    // The refused Delete still closes this object's own handle, so IsOpen turns false while the
    // mutex lives on through the helper.
    EXPECT_FALSE(mutex.Delete()) << "another process still holds it";
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_TRUE(mutex.Exists());
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
  }
  EXPECT_FALSE(mutex.Exists()) << "gone with its last holder";
  EXPECT_FALSE(mutex.Open());

  ASSERT_TRUE(mutex.Create());
  EXPECT_TRUE(mutex.Exists());
  const std::string directory = GetUserConfigDirectory();
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    // The name is compared as a prefix, because what follows "a_b" in the file name is not fixed
    // by this test. The same search after Delete must find nothing.
    files += entry.path().filename().string().find(UniqueName("a_b")) == 0 ? 1 : 0;
  }
  EXPECT_GT(files, 0u);
  EXPECT_TRUE(mutex.Delete());
  EXPECT_FALSE(mutex.Exists());
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    EXPECT_NE(entry.path().filename().string().find(UniqueName("a_b")), 0u) << entry.path();
  }
}

TEST_F(SharedMutexTest, MisuseIsRefusedWithItsMessage) {
  const std::string name = UniqueName("misuse");
  SharedMutex mutex(name);
  EXPECT_FALSE(mutex.Lock());
  EXPECT_FALSE(mutex.Unlock());
  // Closing a mutex that is not open is refused without a message, so the six refusals of this
  // test give five log entries.
  EXPECT_FALSE(mutex.Close());
  ASSERT_TRUE(mutex.Create());
  EXPECT_TRUE(mutex.Lock());
  EXPECT_FALSE(mutex.Create()) << "already open";
  EXPECT_FALSE(mutex.Open()) << "already open";
  // The first handle is kept: the lock is still held and released.
  EXPECT_TRUE(mutex.Unlock());
  // Another thread can take the lock, which shows that the owner's single Unlock released it
  // although Create and Open were refused in between.
  std::thread([&] {
    EXPECT_TRUE(mutex.Lock(0));
    EXPECT_TRUE(mutex.Unlock());
  }).join();
  std::thread([&] { EXPECT_FALSE(mutex.Unlock()) << "this thread does not own it"; }).join();

  std::vector<std::string> expected{
      "Failed to lock mutex " + name + ", not open",
      "Failed to unlock mutex " + name + ", not open",
      "Failed to create mutex " + name + ", already open",
      "Failed to open mutex " + name + ", already open",
      "Failed to release mutex " + name + ": Operation not permitted",
  };
  EXPECT_EQ(Messages(), expected);
  std::vector<std::string> functions;
  for (const LogRecord& r : Records()) functions.push_back(r.function);
  EXPECT_EQ(functions, (std::vector<std::string>{"SharedMutex::Lock", "SharedMutex::Unlock", "SharedMutex::Create",
                                                 "SharedMutex::Open", "SharedMutex::Unlock"}));
}

TEST_F(SharedMutexTest, RecursiveOwnerAndWaitingThreads) {
  const std::string name = UniqueName("recursive");
  SharedMutex owner(name);
  SharedMutex other(name);  // a second handle in this process excludes like another process
  ASSERT_TRUE(owner.Create());
  ASSERT_TRUE(other.Open());

  ASSERT_TRUE(owner.Lock());
  // The owning thread may lock again, even with no waiting time; the count is now two and needs
  // two unlocks.
  ASSERT_TRUE(owner.Lock(0));
  EXPECT_TRUE(owner.Unlock());  // still held once
  // Tries the lock from a fresh thread, since the owner's own thread would simply lock once more.
  // The result pairs success with the time-out flag: (false, true) for a busy mutex, (true, false)
  // for a free one. The join makes the plain variables safe to read.
  auto tryLock = [](SharedMutex& mutex, uint32_t timeout) {
    bool flag = false;
    bool locked = false;
    std::thread([&] {
      locked = mutex.Lock(timeout, &flag);
      if (locked) mutex.Unlock();
    }).join();
    return std::make_pair(locked, flag);
  };
  EXPECT_EQ(tryLock(other, 0), std::make_pair(false, true));
  EXPECT_EQ(tryLock(owner, 0), std::make_pair(false, true)) << "threads of this process wait on the object";
  EXPECT_EQ(tryLock(owner, 20), std::make_pair(false, true));

  // A thread waiting without limit on the same object gets it once the
  // owner has unlocked as often as it locked.
  auto waiter = std::async(std::launch::async, [&] {
    bool locked = owner.Lock();
    if (locked) owner.Unlock();
    return locked;
  });
  // The lock is still held once, so the waiter must not have finished yet; the second Unlock below
  // lets it through.
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(owner.Unlock());
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  // Close gives up every ownership of the calling thread at once.
  ASSERT_TRUE(owner.Lock());
  ASSERT_TRUE(owner.Lock());
  EXPECT_EQ(tryLock(other, 0), std::make_pair(false, true));
  // One Close undoes both locks; otherwise the attempt through the other handle would still time
  // out.
  EXPECT_TRUE(owner.Close());
  EXPECT_EQ(tryLock(other, 0), std::make_pair(true, false));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(SharedMutexTest, MoveAssignmentTakesOverTheHandle) {
  const std::string first = UniqueName("first");
  const std::string second = UniqueName("second");
  SharedMutex source(first);
  ASSERT_TRUE(source.Create());
  ASSERT_TRUE(source.Lock());
  SharedMutex target(second);
  ASSERT_TRUE(target.Create());
  // Both mutexes are locked before the move, so the assignment has to release the target's old one
  // as well as take over the new one.
  ASSERT_TRUE(target.Lock());

  target = std::move(source);
  EXPECT_EQ(target.GetName(), first);
  EXPECT_TRUE(target.IsOpen());
  EXPECT_FALSE(source.IsOpen());
  // The moved-from object counts as closed; its refusal is silent, as the empty log at the end
  // shows.
  EXPECT_FALSE(source.Close());

  SharedMutex probeFirst(first);
  SharedMutex probeSecond(second);
  // The first mutex must still exist to be opened, while the second lost its only handle in the
  // move and has to be created anew.
  ASSERT_TRUE(probeFirst.Open());
  ASSERT_TRUE(probeSecond.Create());
  EXPECT_TRUE(probeSecond.Lock(0)) << "the target's old mutex was released and closed";
  EXPECT_TRUE(probeSecond.Unlock());
  EXPECT_FALSE(probeFirst.Lock(0)) << "the ownership moved with the handle";
  EXPECT_TRUE(target.Unlock());
  EXPECT_TRUE(probeFirst.Lock(0));
  EXPECT_TRUE(probeFirst.Unlock());

  // Destroying the moved-from object closes nothing; the target still excludes.
  ASSERT_TRUE(target.Lock());
  { SharedMutex gone(std::move(source)); }
  // Separate handles exclude each other even on one thread, so this failure shows that the target
  // still owns the lock.
  EXPECT_FALSE(probeFirst.Lock(0));
  EXPECT_TRUE(target.Unlock());
  EXPECT_TRUE(Messages().empty());
}

}  // namespace
