/*
 * Runs the helpers of osutils.h against the real system: files, links, locks, processes, threads
 * and a few platform queries. The file and lock tests build their inputs in a TempDir of their
 * own, so they share no state and need no order between them. The lock tests first set two handles
 * of one process against each other, then a forked child against its parent, where two pipes fix
 * the sequence: the child locks, the parent hears of it and times out, then the child is released.
 * Thread names are set only inside short-lived threads, which leaves the test runner's own thread
 * as it was.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "osutils.h"
#include "testsupport.h"

namespace {

// A directory listing has no promised order, so names are sorted before a comparison. The
// parameter is a copy, which can be sorted in place.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(Files, ExistenceAndDirectories) {
  TempDir temp;
  std::string file = temp / "file.txt";
  WriteTextFile(file, "x");
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(DirectoryExists(temp.path()));
  EXPECT_FALSE(FileExists(temp.path()));
  EXPECT_FALSE(FileExists(temp / "missing"));

  // The trailing slash is accepted, and the repeated call two lines down succeeds too, so a caller
  // need not check first.
  EXPECT_TRUE(EnsureDirectory(temp / "made/"));
  EXPECT_TRUE(DirectoryExists(temp / "made"));
  EXPECT_TRUE(EnsureDirectory(temp / "made"));
  EXPECT_TRUE(EnsureDirectory(file));  // any existing entry counts
  // One level is created at most: "no" does not exist, so "no/parent" fails instead of making
  // both.
  EXPECT_FALSE(EnsureDirectory(temp / "no/parent"));
  EXPECT_FALSE(EnsureDirectory(file + "/under"));

  EXPECT_EQ(Sorted(ListDirectory(temp.path())), (std::vector<std::string>{"file.txt", "made"}));
  // A directory that is missing lists as empty, so the result alone does not tell the two apart.
  EXPECT_TRUE(ListDirectory(temp / "missing").empty());
}

TEST(Files, RenameNeverReplaces) {
  TempDir temp;
  WriteTextFile(temp / "a", "A");
  WriteTextFile(temp / "b", "B");
  // POSIX rename() would silently replace "b"; the helper has to refuse and leave both files as
  // they were.
  EXPECT_FALSE(RenameFile(temp / "a", temp / "b"));
  EXPECT_EQ(ReadTextFile(temp / "b"), "B");
  EXPECT_TRUE(RenameFile(temp / "a", temp / "c"));
  EXPECT_EQ(ReadTextFile(temp / "c"), "A");
  EXPECT_FALSE(FileExists(temp / "a"));
  EXPECT_TRUE(RemoveFile(temp / "c"));
  EXPECT_FALSE(RemoveFile(temp / "c"));
  EXPECT_TRUE(EnsureDirectory(temp / "d"));
  EXPECT_TRUE(RemoveEmptyDirectory(temp / "d"));
  EXPECT_FALSE(RemoveEmptyDirectory(temp / "d"));
}

// Links inside the tree are removed as links; what they point to survives.
TEST(Files, RecursiveRemovalStaysInsideTheTree) {
  TempDir temp;
  std::string outside = temp / "outside";
  ASSERT_TRUE(EnsureDirectory(outside));
  WriteTextFile(outside + "/keep.txt", "keep");

  std::string tree = temp / "tree";
  // Parents come before children because EnsureDirectory does not create missing parents; && keeps
  // that order and stops at the first failure.
  ASSERT_TRUE(EnsureDirectory(tree) && EnsureDirectory(tree + "/sub") && EnsureDirectory(tree + "/sub/deeper"));
  WriteTextFile(tree + "/a.txt", "a");
  WriteTextFile(tree + "/sub/deeper/b.txt", "b");
  // Following this link would delete keep.txt. The dangling one below matters for another reason:
  // a check that follows links finds nothing there, and a link left behind would keep the tree
  // from being removed.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink((temp / "nowhere").c_str(), (tree + "/dangling").c_str()), 0);
  // A trailing slash normally makes the system resolve the link, yet the link itself must still be
  // recognised.
  EXPECT_TRUE(IsSymbolicLink(tree + "/sub/link/"));
  EXPECT_FALSE(IsSymbolicLink(tree + "/sub"));

  std::ostringstream errors;
  EXPECT_TRUE(RemoveDirectoryRecursive(tree, errors));
  EXPECT_EQ(errors.str(), "");
  EXPECT_FALSE(DirectoryExists(tree));
  EXPECT_EQ(ReadTextFile(outside + "/keep.txt"), "keep");

  // Named directly, a link is removed itself.
  std::string link = temp / "dirlink";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_TRUE(RemoveDirectoryRecursive(link + "/", errors));
  EXPECT_FALSE(IsSymbolicLink(link));
  EXPECT_EQ(ReadTextFile(outside + "/keep.txt"), "keep");

  // Removing what is not there counts as success and adds nothing to the stream, which has
  // collected from all three removals.
  EXPECT_TRUE(RemoveDirectoryRecursive(temp / "missing", errors));
  EXPECT_EQ(errors.str(), "");
}

TEST(Files, FreeDiskSpace) {
  TempDir temp;
  uint64_t free = 0;
  EXPECT_TRUE(GetFreeDiskSpace(temp.path(), free));
  EXPECT_GT(free, 0u);
  // A path that does not exist yet is measured on the volume that would hold it.
  uint64_t freeBelow = 0;
  EXPECT_TRUE(GetFreeDiskSpace(temp / "not/yet/there.log", freeBelow));
  EXPECT_GT(freeBelow, 0u);
  // Only success is checked, since freeBelow still holds the value of the previous query.
  EXPECT_TRUE(GetFreeDiskSpace("relative/name", freeBelow));
}

TEST(OpenFiles, SharedFileIsNotInheritedByChildPrograms) {
  TempDir temp;
  FILE* file = OpenSharedFile(temp / "log.txt", "ab");
  ASSERT_NE(file, nullptr);
  // Without this flag a program started through exec would keep the descriptor, and a lock held
  // through it, after this process has closed its own.
  EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
  fclose(file);
  EXPECT_EQ(OpenSharedFile(temp / "missing/log.txt", "ab"), nullptr);
}

TEST(OpenFiles, TruncateCutsAtTheOffset) {
  TempDir temp;
  std::string path = temp / "t.txt";
  FILE* file = OpenSharedFile(path, "w+b");
  ASSERT_NE(file, nullptr);
  fputs("0123456789abcdef", file);  // still buffered: truncation flushes first
  EXPECT_TRUE(TruncateFile(file, 10));
  // The write position has to move to the new end as well: X lands at offset 10 and makes 11
  // bytes. Had it stayed at 16, six zero bytes would come before the X.
  fputs("X", file);
  EXPECT_FALSE(TruncateFile(file, -1));
  EXPECT_FALSE(TruncateFile(nullptr, 0));
  fclose(file);
  EXPECT_EQ(ReadTextFile(path), "0123456789X");
}

// flock belongs to the open file: two handles in one process exclude each other.
TEST(FileLock, TwoHandlesInOneProcess) {
  TempDir temp;
  std::string path = temp / "lock";
  FILE* first = OpenSharedFile(path, "a+b");
  FILE* second = OpenSharedFile(path, "a+b");
  ASSERT_TRUE(first != nullptr && second != nullptr);

  // Starts as true so that the check below proves a successful lock clears it.
  bool timedOut = true;
  EXPECT_TRUE(LockFileWithTimeout(first, 0, &timedOut));
  EXPECT_FALSE(timedOut);
  // With a timeout of 0, contention still sets the flag, which tells it apart from the failure on
  // a null handle further down.
  EXPECT_FALSE(LockFileWithTimeout(second, 0, &timedOut));
  EXPECT_TRUE(timedOut);

  EXPECT_TRUE(UnlockFile(first));
  // An unlimited wait returns here only because the first handle has just let go; otherwise this
  // single thread would hang.
  EXPECT_TRUE(LockFileWithTimeout(second, kLockWaitForever, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(UnlockFile(second));
  EXPECT_FALSE(LockFileWithTimeout(nullptr, 0, &timedOut));
  EXPECT_FALSE(timedOut);
  fclose(first);
  fclose(second);
}

// A child process takes the lock on its own descriptor; the parent times
// out against it and gets the lock once the child has exited.
TEST(FileLock, ContendedByAnotherProcess) {
  TempDir temp;
  std::string path = temp / "lock";
  // One byte through "locked" says that the child holds the lock. "release" carries no data:
  // closing its write end is the signal.
  int locked[2];
  int release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  // The fork comes before the parent opens the file. A handle opened earlier would be shared by
  // both processes, and so would its flock, leaving nothing to contend for.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(locked[0]);
    // If the child kept its own copy of this write end, its read below would never see end of file
    // and the lock would never be dropped.
    close(release[1]);
    FILE* file = OpenSharedFile(path, "a+b");
    // _exit leaves without running the test framework's shutdown or flushing output buffers copied
    // by the fork. Codes 1 and 2 tell which step failed.
    if (file == nullptr || !LockFileWithTimeout(file, 0)) _exit(1);
    char signal = 'L';
    if (write(locked[1], &signal, 1) != 1) _exit(2);
    char ignored;
    while (read(release[0], &ignored, 1) > 0) {
    }
    _exit(0);  // the kernel drops the lock with the last descriptor
  }
  // With this copy closed, a child that dies early makes the read below return 0 and fail the
  // test, instead of blocking it.
  close(locked[1]);
  close(release[0]);
  char signal = 0;
  ASSERT_EQ(read(locked[0], &signal, 1), 1);

  FILE* file = OpenSharedFile(path, "a+b");
  ASSERT_NE(file, nullptr);
  bool timedOut = false;
  EXPECT_FALSE(LockFileWithTimeout(file, 0, &timedOut));
  EXPECT_TRUE(timedOut);

  // A steady clock is immune to changes of the system time. Only the lower bound is checked, as a
  // busy machine may stretch the wait.
  auto start = std::chrono::steady_clock::now();
  timedOut = false;
  EXPECT_FALSE(LockFileWithTimeout(file, 1, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // Let the holder go while this process is already waiting for the lock.
  std::thread releaser([&] { close(release[1]); });
  // The 60 is a ceiling, not an expected duration: closing the pipe ends the child, and that frees
  // the lock.
  EXPECT_TRUE(LockFileWithTimeout(file, 60, &timedOut));
  EXPECT_FALSE(timedOut);
  releaser.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(locked[0]);
  fclose(file);
}

TEST(Threads, NamesAreKeptPerThread) {
  std::thread([] {
    // A thread that was never named answers with its kernel thread id, and asking twice must give
    // the same answer.
    std::string id = std::to_string(gettid());
    EXPECT_EQ(GetCurrentThreadName(), id);
    EXPECT_EQ(GetCurrentThreadName(), id);

    std::string longName(300, 'n');
    // Exactly 20 characters are replaced by 20, so the name stays 300 long and exceeds both limits
    // checked below.
    longName.replace(0, 20, "device-host-thread-0");
    SetCurrentThreadName(longName);
    EXPECT_EQ(GetCurrentThreadName(), longName.substr(0, 255));
    // Linux stores 15 characters and a terminator per thread, so the system sees a shorter name
    // than the 255 characters the helper keeps.
    char systemName[16] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), systemName, sizeof(systemName)), 0);
    EXPECT_EQ(std::string(systemName), "device-host-thr");
    OnThreadStarted();
  }).join();
  std::thread([] {
    SetCurrentThreadName("short");
    EXPECT_EQ(GetCurrentThreadName(), "short");
  }).join();
}

TEST(SystemQueries, PagesAndPlatform) {
  uint64_t page = GetPageSize();
  EXPECT_EQ(page, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  struct Case { uint64_t size; uint64_t rounded; };
  // Zero still takes one page. With 4096-byte pages, 4097 gives 8192 and 12287 gives 12288.
  for (const Case& c : {Case{0, page}, Case{1, page}, Case{page, page}, Case{page + 1, 2 * page},
                        Case{3 * page - 1, 3 * page}}) {
    EXPECT_EQ(RoundUpToPageSize(c.size), c.rounded) << c.size;
  }
  EXPECT_EQ(GetPlatformName(), "Linux");
  uint32_t major = 0;
  uint32_t minor = 0;
  // Only the major number is compared with zero, since a minor version of 0 is ordinary.
  EXPECT_TRUE(GetOSVersion(major, minor));
  EXPECT_GT(major, 0u);
  EXPECT_EQ(GetStackTrace(), "<GetStackTrace not implemented>");
  EXPECT_TRUE(SupportsConsoleInput());
}
