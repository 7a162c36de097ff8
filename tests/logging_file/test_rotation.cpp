/*
 * Runs a file log handler on real files in a temporary directory and checks when a log is moved
 * aside, under which name, and what is left when that fails. A rotation copies the log to a dated
 * name and empties the original in place, under a lock on a hidden file named after the log, such
 * as .app.lock for app.log. The tests bring it about with a small maximum size or with a log last
 * written on an earlier day. Results are read from the files and from the console text. The
 * expected line counts include the "*** " line that the handler writes when it opens a log.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "logtestsupport.h"
#include "osutils.h"

namespace {

// Gives the local calendar day with its leading dash, ready to append to a log's stem: a time on 1
// March 2024 becomes "-20240301".
std::string DateOf(time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof(text), "-%Y%m%d", &local);
  return text;
}

// Returns 0 when the file can't be examined, so a missing file never matches a recent time.
time_t ModificationTime(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The assertion ends only this helper; a test that calls it records the failure and carries on.
void SetModificationTime(const std::string& path, time_t when) {
  struct utimbuf times = {when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// A missing file and an empty one both give 0.
uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Directory order is unspecified, hence the sort. In byte order '-' comes before '.', so a dated
// name precedes app.log, and hidden lock files precede both.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names = ListDirectory(directory);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileLogTest, RotatesBySizeIntoDatedNames) {
  std::string path = dir / "app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  // Without buffering each line is in the file when LogAt returns, so sizes and contents read from
  // disk are current.
  file->SetBuffered(false);
  LogAt(1, LOG_LEVEL_INFO, "first file");
  std::string firstContents = ReadTextFile(path);
  std::string today = DateOf(time(nullptr));

  // A log of exactly the maximum size is rotated at once, before any write.
  file->SetMaxSize(FileSize(path));
  EXPECT_EQ(ReadTextFile(dir / ("app" + today + ".log")), firstContents);
  EXPECT_EQ(FileSize(path), 0u) << "truncated in place";
  EXPECT_TRUE(ConsoleHas("Rotating log into " + (dir / ("app" + today + ".log")) + "..."));

  // An empty log is never rotated by size; the next full one takes the counter.
  file->SetMaxSize(1);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".app.lock", "app" + today + ".log", "app.log"}));
  // The log is empty, so this line is written without a rotation although the limit is one byte.
  // The file is then over the limit, and the next write rotates first.
  LogAt(2, LOG_LEVEL_INFO, "second file");
  std::string secondContents = ReadTextFile(path);
  LogAt(3, LOG_LEVEL_INFO, "third file");
  // The plain dated name is already taken by the first rotation, so this one takes the counter
  // -0001.
  EXPECT_EQ(ReadTextFile(dir / ("app" + today + "-0001.log")), secondContents);
  EXPECT_NE(ReadTextFile(path).find("third file"), std::string::npos);
  DropFileHandler(file);
}

TEST_F(FileLogTest, KeepsGrowingWhenEveryDatedNameIsTaken) {
  std::string path = dir / "app.log";
  std::string stem = dir / ("app" + DateOf(time(nullptr)));
  WriteTextFile(stem + ".log", "");
  // Together with the plain name, the counters 0001 to 0099 use up the 100 names that a rotation
  // tries.
  for (int i = 1; i < 100; ++i) {
    char counter[16];
    snprintf(counter, sizeof(counter), "-%04d", i);
    WriteTextFile(stem + counter + ".log", "");
  }
  TestFileLogHandler* file = AddFileHandler(path);
  file->SetBuffered(false);
  LogAt(1, LOG_LEVEL_INFO, "one");
  file->SetMaxSize(1);
  LogAt(2, LOG_LEVEL_INFO, "two");
  EXPECT_TRUE(ConsoleHas("All 100 existing files at " + stem + ".log exist, cannot rotate"));
  DropFileHandler(file);
  // The handler's opening line and both messages: with no name free, the log grows past its limit
  // instead of losing lines.
  EXPECT_EQ(ReadLines(path).size(), 3u) << "nothing was truncated";
}

TEST_F(FileLogTest, LogIsKeptWhenTheCopyCannotBeOpened) {
  std::string path = dir / "app.log";
  std::string dated = dir / ("app" + DateOf(time(nullptr)) + ".log");
  ASSERT_TRUE(EnsureDirectory(dated));  // not a file, so the name looks free
  TestFileLogHandler* file = AddFileHandler(path);
  file->SetBuffered(false);
  LogAt(1, LOG_LEVEL_INFO, "one");
  file->SetMaxSize(1);
  EXPECT_TRUE(ConsoleHas("Failed to open backup log file " + dated + ": Is a directory"));
  LogAt(2, LOG_LEVEL_INFO, "two");
  DropFileHandler(file);
  EXPECT_EQ(ReadLines(path).size(), 3u) << "nothing was truncated";
}

TEST_F(FileLogTest, YesterdaysLogMovesAsideWhenOpened) {
  std::string path = dir / "app.log";
  // Going back 36 hours reaches an earlier date at any time of day.
  time_t yesterday = time(nullptr) - 36 * 3600;
  WriteTextFile(path, "old line\n");
  SetModificationTime(path, yesterday);
  // A log written today is left alone.
  std::string other = dir / "other.log";
  WriteTextFile(other, "today's line\n");

  TestFileLogHandler* file = AddFileHandler(path);
  LogAt(1, LOG_LEVEL_INFO, "new day");
  DropFileHandler(file);
  file = AddFileHandler(other);
  LogAt(1, LOG_LEVEL_INFO, "same day");
  DropFileHandler(file);

  // The copy carries the day on which the log was last written, not the day on which it was moved.
  std::string dated = dir / ("app" + DateOf(yesterday) + ".log");
  EXPECT_EQ(ReadTextFile(dated), "old line\n");
  EXPECT_EQ(ModificationTime(dated), yesterday) << "the copy keeps the log's time";
  std::vector<std::string> lines = ReadLines(path);
  // The handler's opening line and the new message; the old line is now in the dated copy only.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("*** ", 0), 0u);
  // The line already there, the opening line and the new message, since a log written today is
  // continued.
  EXPECT_EQ(ReadLines(other).size(), 3u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".app.lock", ".other.lock", "app" + DateOf(yesterday) + ".log",
                                                        "app.log", "other.log"}));
}

// Keeps the permission bits along with the set-id and sticky bits; 0 stands for a file that can't
// be examined.
mode_t Permissions(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Links placed where the handler writes are refused, never written through:
// a linked lock file (whose open empties it), a linked log file and a
// dangling link on the dated name a rotation would take. What the handler
// creates is the owner's alone.
TEST_F(FileLogTest, NeverWritesThroughSymbolicLinks) {
  TempDir outside;
  const std::string precious = outside / "precious.txt";
  WriteTextFile(precious, "keep me\n");
  const std::string path = dir / "app.log";
  // Both links are in place before the handler exists, so its first attempt to open each file
  // meets a link.
  ASSERT_EQ(symlink(precious.c_str(), (dir / ".app.lock").c_str()), 0);
  ASSERT_EQ(symlink(precious.c_str(), path.c_str()), 0);
  TestFileLogHandler* file = AddFileHandler(path);
  LogAt(1, LOG_LEVEL_INFO, "not through the link");
  // With the requested log refused, the handler falls back to logfile.log in the same directory
  // and reports that name.
  EXPECT_EQ(file->GetFileName(), dir / "logfile.log");
  DropFileHandler(file);
  EXPECT_EQ(ReadTextFile(precious), "keep me\n");
  EXPECT_TRUE(ConsoleHas("failed to create lockfile " + (dir / ".app.lock") +
                         ", cannot rotate logs (a symbolic link, refused)"));
  EXPECT_TRUE(ConsoleHas("*** failed to open log stream: " + path + " (a symbolic link, refused)"));
  EXPECT_EQ(ReadLines(dir / "logfile.log").size(), 2u);

  // The dated name is a dangling link: the rotation takes the next name.
  const std::string other = dir / "other.log";
  const std::string stem = dir / ("other" + DateOf(time(nullptr)));
  const std::string target = outside / "created.log";
  ASSERT_EQ(symlink(target.c_str(), (stem + ".log").c_str()), 0);
  file = AddFileHandler(other);
  file->SetBuffered(false);
  LogAt(2, LOG_LEVEL_INFO, "rotated");
  const std::string contents = ReadTextFile(other);
  // The log is already over one byte, so the rotation happens within this call.
  file->SetMaxSize(1);
  DropFileHandler(file);
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(FileExists(target));
  EXPECT_EQ(ReadTextFile(stem + "-0001.log"), contents);
  for (const std::string& made : {other, dir / ".other.lock", stem + "-0001.log", dir / "logfile.log"}) {
    EXPECT_EQ(Permissions(made), 0600u) << made;
  }
}

TEST_F(FileLogTest, ListsOnlyItsOwnLogsOldestFirst) {
  // The times contradict the order of the names, so sorting by name would fail. The names with
  // time 500 differ from the log's own pattern in stem, suffix or extension and must not be
  // listed, although some begin with "logfile".
  std::map<std::string, time_t> files = {
      {"logfile.txt", 3000},          {"logfile-20240101.txt", 1000}, {"logfile-20240101-0001.txt", 2000},
      {"logfile.old.txt", 500},       {"logfilex.txt", 500},          {"other.txt", 500},
      {"logfile-20240101.txt.bak", 500}, {"logfile", 500},
  };
  for (const auto& [name, when] : files) {
    WriteTextFile(dir / name, "x\n");
    SetModificationTime(dir / name, when);
  }
  // Isn't added to the logger: listing needs only the file name.
  TestFileLogHandler file(logger);
  file.SetFileName(dir / "logfile.txt");
  std::vector<std::pair<int64_t, std::string>> expected = {
      {1000, dir / "logfile-20240101.txt"}, {2000, dir / "logfile-20240101-0001.txt"}, {3000, dir / "logfile.txt"}};
  EXPECT_EQ(file.GetLogsAtLocation(), expected);
}

TEST_F(FileLogTest, RotationSkippedWhileAnotherHoldsTheDirectoryLock) {
  std::string path = dir / "app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  file->SetBuffered(false);
  // Short limits let the wait for the lock run out within seconds.
  file->lockWaitSeconds_ = 1;
  file->lockDeadlineSeconds_ = 2;
  LogAt(1, LOG_LEVEL_INFO, "one");
  // Opened for reading, which leaves the file as it is. The lock is held through this separate
  // stream, so the handler finds it taken even within one process.
  FILE* lock = fopen((dir / ".app.lock").c_str(), "r");
  ASSERT_NE(lock, nullptr);
  ASSERT_TRUE(LockFileWithTimeout(lock, 0));
  file->SetMaxSize(1);
  EXPECT_TRUE(ConsoleHas("Waiting for logfile directory lock..."));
  EXPECT_TRUE(ConsoleHas("Timed out waiting for logfile directory lock... forging ahead..."));
  EXPECT_EQ(ReadLines(path).size(), 2u) << "not rotated, not truncated";
  // Once the lock is free, the next write rotates.
  fclose(lock);
  LogAt(2, LOG_LEVEL_INFO, "two");
  DropFileHandler(file);
  EXPECT_TRUE(FileExists(dir / ("app" + DateOf(time(nullptr)) + ".log")));
  // Only the second message: the first two lines moved to the copy, and a log emptied by rotation
  // gets no new opening line.
  EXPECT_EQ(ReadLines(path).size(), 1u);
}

TEST_F(FileLogTest, NoLockFileMeansNoRotation) {
  std::string path = dir / "app.log";
  ASSERT_TRUE(EnsureDirectory(dir / ".app.lock"));  // the lock file's name is taken
  TestFileLogHandler* file = AddFileHandler(path);
  file->SetBuffered(false);
  file->SetMaxSize(1);
  LogAt(1, LOG_LEVEL_INFO, "one");
  LogAt(2, LOG_LEVEL_INFO, "two");
  DropFileHandler(file);
  EXPECT_TRUE(ConsoleHas("failed to create lockfile " + (dir / ".app.lock") + ", cannot rotate logs (Is a directory)"));
  // The opening line and both messages: without a lock file the size limit has no effect.
  EXPECT_EQ(ReadLines(path).size(), 3u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".app.lock", "app.log"}));
}

// Two processes append to one file and rotate it many times between them:
// every line ends up in exactly one file, whole.
TEST_F(FileLogTest, ProcessesShareAndRotateOneFile) {
  std::string path = dir / "shared.log";
  const int kLines = 400;
  // Runs in both processes after the fork, so each opens the log and its lock file for itself. The
  // limit of 4096 bytes is small enough for 800 lines to force several rotations.
  auto writeLines = [&](const char* who) {
    auto shared = std::make_shared<TestFileLogHandler>(logger);
    TestFileLogHandler* file = shared.get();
    file->SetFileName(path);
    file->SetBuffered(false);
    file->SetMaxSize(4096);
    logger->AddHandler(shared);
    shared.reset();  // the logger's alone, as DropFileHandler expects
    for (int i = 0; i < kLines; ++i) LogAt(5, LOG_LEVEL_INFO, std::string(who) + " " + std::to_string(i));
    DropFileHandler(file);
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeLines("child");
    // Leaves without running destructors or the test framework's exit code; otherwise the child
    // would remove the temporary directory while the parent still uses it.
    _exit(0);
  }
  writeLines("parent");
  int status = 0;
  // The files may be read only after the child has finished writing.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::map<std::string, int> seen;
  int files = 0;
  for (const std::string& name : ListDirectory(dir.path())) {
    // Skips the lock file, whose name starts with a dot.
    if (name.rfind("shared", 0) != 0) continue;
    ++files;
    for (const std::string& line : ReadLines(dir / name)) {
      if (line.rfind("*** ", 0) == 0) continue;
      size_t place = line.find("I [sample.cpp:5] ");
      ASSERT_NE(place, std::string::npos) << line;
      // The marker is 17 characters long, so the key is the bare message, such as "child 12". A
      // torn or mixed line either lacks the marker or produces an unexpected key.
      ++seen[line.substr(place + 17)];
    }
  }
  EXPECT_GT(files, 3);
  // 800 different messages, each counted once below: none lost in a rotation and none copied
  // twice.
  EXPECT_EQ(seen.size(), 2u * kLines);
  for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
}

}  // namespace
