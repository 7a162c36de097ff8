// How minidaz keys follows the program of a run and its server: a process
// that ends counts as ended at once, also while its parent has not waited
// for it yet (the run's shell may not have), and its descriptor wakes a
// poll; of several processes, the first to end does.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "processwatch.h"
#include "waitfor.h"

namespace {

using namespace std::chrono_literals;

TEST(ProcessWatch, AProcessThatEndsCountsAsEndedBeforeItsParentWaits) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  ProcessWatch watch(child);
  EXPECT_FALSE(watch.Ended());
  ASSERT_GE(watch.Fd(), 0) << "no process descriptor on this kernel";
  pollfd ended{watch.Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 0), 0);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  // Not waited for: the child stays a zombie meanwhile.
  EXPECT_EQ(poll(&ended, 1, 10000), 1);
  EXPECT_TRUE(watch.Ended());
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(watch.Ended());
}

TEST(ProcessWatch, AProcessGoneBeforeTheWatchCountsAsEnded) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(ProcessWatch(child).Ended());
}

TEST(ProcessWatch, OfSeveralProcessesTheFirstToEndWakesThePoll) {
  pid_t children[2] = {};
  for (pid_t& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      pause();
      _exit(0);
    }
  }
  ProcessWatch watch({children[0], children[1]});
  EXPECT_FALSE(watch.Ended());
  ASSERT_GE(watch.Fd(), 0) << "no process descriptor on this kernel";
  pollfd ended{watch.Fd(), POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 0), 0);

  // The second one: a watch of the first alone would not wake.
  ASSERT_EQ(kill(children[1], SIGKILL), 0);
  EXPECT_EQ(poll(&ended, 1, 10000), 1);
  EXPECT_TRUE(watch.Ended());
  kill(children[0], SIGKILL);
  for (pid_t child : children) EXPECT_EQ(waitpid(child, nullptr, 0), child);
}

}  // namespace
