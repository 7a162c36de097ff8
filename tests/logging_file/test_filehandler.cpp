/*
 * Checks the file handler by logging through the process-wide logger and reading the file back:
 * opening and naming, batching, folding of repeats, colours, fallback names, a held file lock and
 * use from several threads. Lines may wait in a batch, so a test drops its handler before it reads
 * the final contents, and reads earlier only to see what has or has not been written yet. Notices
 * of the handler itself are looked up in the capturing handler that stands for the console.
 */
#include <unistd.h>

#include <regex>
#include <thread>

#include "logtestsupport.h"
#include "osutils.h"
#include "process.h"

namespace {

// Stops before the time, which differs from run to run, so callers compare it as a prefix only.
std::string Header() { return "*** " + GetExecutableName() + " pid " + std::to_string(GetCurrentPid()) + " started logging at "; }

// The part of a file line after the time and the executable~thread names.
std::string Body(const std::string& line) {
  // Cuts at the first "> ": "<app~writer> I [sample.cpp:1] x" gives "I [sample.cpp:1] x". A line
  // without that mark comes back whole.
  size_t end = line.find("> ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

std::vector<std::string> Bodies(const std::vector<std::string>& lines) {
  std::vector<std::string> bodies;
  for (const std::string& line : lines) {
    // rfind from position 0 can match only at the start, so this leaves out the header lines and
    // nothing that merely contains the stars.
    if (line.rfind("*** ", 0) != 0) bodies.push_back(Body(line));
  }
  return bodies;
}

TEST_F(FileLogTest, HeaderLineFormAndOpeningNotice) {
  // The name set here must appear after the "~" in the lines this thread logs.
  SetCurrentThreadName("writer");
  std::string path = dir / "app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  EXPECT_FALSE(FileExists(path)) << "nothing is opened before the first record";
  LogAt(120, LOG_LEVEL_INFO, "registered");
  LogPrintf(false, "tag", "/src/x/other.cpp", 7, "A::B", LOG_LEVEL_ERROR, "broken %d", 3);
  DropFileHandler(file);

  std::vector<std::string> lines = ReadLines(path);
  // One header and two records.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind(Header(), 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), Header().size());
  std::string names = "<" + GetExecutableName() + "~writer> ";
  // The time is matched by its shape alone, six digits, a dot and three digits, while the names
  // and the message must match exactly.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9]{6}\\.[0-9]{3} " + names + "I \\[sample\\.cpp:120\\] registered")))
      << lines[1];
  // The tag stands directly before the level letter, and only the last part of the source path is
  // kept.
  EXPECT_EQ(Body(lines[2]), "tagE [other.cpp:7] broken 3");
  // The handler's own notice reaches the console, not the file.
  EXPECT_TRUE(ConsoleHas("Logging to " + path));

  // Opening a file that is not empty appends another header, without the notice.
  console->records.clear();
  file = AddFileHandler(path);
  LogAt(121, LOG_LEVEL_INFO, "again");
  DropFileHandler(file);
  lines = ReadLines(path);
  // The three lines from before, a second header and one record: the file was appended to, not
  // truncated.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].rfind(Header(), 0), 0u);
  EXPECT_EQ(Body(lines[4]), "I [sample.cpp:121] again");
  EXPECT_FALSE(ConsoleHas("Logging to " + path));
}

TEST_F(FileLogTest, BatchesUntilSizeOrAge) {
  std::string path = dir / "app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  // With an hour as the age limit, only the size limit of 200 bytes can send the batch out during
  // the test.
  file->flushIntervalMs_ = 3600 * 1000;
  file->flushBytes_ = 200;
  LogAt(1, LOG_LEVEL_INFO, "first");
  LogAt(2, LOG_LEVEL_INFO, "second");
  EXPECT_EQ(ReadLines(path).size(), 1u) << "only the header is written at once";
  while (ReadLines(path).size() == 1u) LogAt(3, LOG_LEVEL_INFO, std::string(30, 'x') + std::to_string(rand()));
  // The loop ends once the file has grown beyond its header. The random number in each text keeps
  // the lines from being folded as repeats, which would slow the batch's growth.
  size_t written = ReadLines(path).size();
  // At least the header, the two short lines and one of the long ones.
  EXPECT_GE(written, 4u);
  // Nothing from the batch is lost or reordered.
  std::vector<std::string> bodies = Bodies(ReadLines(path));
  EXPECT_EQ(bodies[0], "I [sample.cpp:1] first");
  EXPECT_EQ(bodies[1], "I [sample.cpp:2] second");

  // An old batch goes out with the next line.
  file->flushIntervalMs_ = 0;
  // With an interval of 0 a batch of any age counts as old, so this line does not stay behind.
  LogAt(4, LOG_LEVEL_INFO, "late");
  EXPECT_EQ(Bodies(ReadLines(path)).back(), "I [sample.cpp:4] late");

  // The destructor writes out the rest.
  file->flushIntervalMs_ = 3600 * 1000;
  LogAt(5, LOG_LEVEL_INFO, "kept back");
  EXPECT_NE(Bodies(ReadLines(path)).back(), "I [sample.cpp:5] kept back");
  DropFileHandler(file);
  EXPECT_EQ(Bodies(ReadLines(path)).back(), "I [sample.cpp:5] kept back");
}

TEST_F(FileLogTest, FoldsRepeatsWhenBuffered) {
  std::string path = dir / "app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  for (int i = 0; i < 3; ++i) LogAt(10, LOG_LEVEL_INFO, "A");
  for (int i = 0; i < 3; ++i) LogAt(11, LOG_LEVEL_WARNING, "B");
  DropFileHandler(file);
  // Each group accounts for its three calls: A is written once and counted 2 more times, B is
  // written twice and counted once. The pending count for A comes out before the first B, so the
  // order is kept.
  EXPECT_EQ(Bodies(ReadLines(path)), (std::vector<std::string>{
                                         "I [sample.cpp:10] A",
                                         "I [sample.cpp:10] A (repeated 2 times)",
                                         "W [sample.cpp:11] B",
                                         "W [sample.cpp:11] B",
                                         "W [sample.cpp:11] B (repeated 1 time)",
                                     }));

  // Same text from another line, or another text, is not a repeat.
  std::string other = dir / "other.log";
  file = AddFileHandler(other);
  LogAt(10, LOG_LEVEL_INFO, "A");
  LogAt(12, LOG_LEVEL_INFO, "A");
  LogAt(12, LOG_LEVEL_INFO, "A2");
  DropFileHandler(file);
  EXPECT_EQ(Bodies(ReadLines(other)).size(), 3u);
}

TEST_F(FileLogTest, UnbufferedWritesEveryRecordAtOnce) {
  std::string path = dir / "app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  file->flushIntervalMs_ = 3600 * 1000;
  LogAt(1, LOG_LEVEL_INFO, "buffered");
  EXPECT_EQ(Bodies(ReadLines(path)).size(), 0u);
  file->SetBuffered(false);  // writes out what was batched
  EXPECT_EQ(Bodies(ReadLines(path)), std::vector<std::string>{"I [sample.cpp:1] buffered"});
  for (int i = 0; i < 3; ++i) LogAt(2, LOG_LEVEL_INFO, "A");
  // The line from the batch and three separate copies of A: without buffering, repeats are not
  // folded.
  EXPECT_EQ(Bodies(ReadLines(path)).size(), 4u);
  file->SetBuffered(true);  // nothing batched is written twice
  file->SetBuffered(false);
  DropFileHandler(file);
  EXPECT_EQ(Bodies(ReadLines(path)), (std::vector<std::string>{"I [sample.cpp:1] buffered", "I [sample.cpp:2] A",
                                                              "I [sample.cpp:2] A", "I [sample.cpp:2] A"}));
}

TEST_F(FileLogTest, ColourSequencesInTheFile) {
  std::string path = dir / "app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  file->SetColor(true);
  LogAt(7, LOG_LEVEL_WARNING, "careful");
  DropFileHandler(file);
  std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("\x1b[2m", 0), 0u);
  // The level and place have one colour and the message another, and the closing sequence resets
  // the terminal's state.
  EXPECT_NE(lines[1].find("> \x1b[35mW [sample.cpp:7] \x1b[1;33mcareful\x1b[m"), std::string::npos) << lines[1];
}

TEST_F(FileLogTest, FileNameParts) {
  struct Case {
    std::string name, before, after;
  };
  std::string cwd = GetCurrentWorkingDirectory();
  // Bare names are resolved against the working directory, so it is moved into the temporary one.
  // This affects the whole process and is undone at the end.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  for (const Case& c : {Case{"mylog.txt", "mylog.txt", dir / "mylog.txt"},
                        Case{"./mylog.txt", "mylog.txt", dir / "mylog.txt"},
                        Case{".hidden", ".hidden", dir / ".hidden"},
                        Case{"noext", "noext", dir / "noext"},
                        Case{dir / "d.x/log.1.txt", dir / "d.x/log.1.txt", dir / "d.x/log.1.txt"}}) {
    EnsureDirectory(dir / "d.x");
    TestFileLogHandler* file = AddFileHandler(c.name);
    // Before the first record the name is only stored, with a leading "./" already taken off.
    EXPECT_EQ(file->GetFileName(), c.before) << c.name;
    LogAt(1, LOG_LEVEL_INFO, "x");
    // Once open, the path carries its directory ("./" for a bare name).
    std::string opened = file->GetFileName();
    // Compared as full paths, since the opened name may still be relative to the working
    // directory.
    EXPECT_EQ(GetFullPath(opened), c.after) << c.name;
    DropFileHandler(file);
    EXPECT_TRUE(FileExists(c.after)) << c.name;
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(FileLogTest, FallsBackToLogfileInTheSameDirectory) {
  // The configured name cannot be a file: it is a directory.
  ASSERT_TRUE(EnsureDirectory(dir / "busy.log"));
  TestFileLogHandler* file = AddFileHandler(dir / "busy.log");
  LogAt(1, LOG_LEVEL_INFO, "kept");
  // The name reported after the fallback is that of the file really in use.
  EXPECT_EQ(file->GetFileName(), dir / "logfile.log");
  DropFileHandler(file);
  EXPECT_TRUE(ConsoleHas("*** failed to open log stream: " + (dir / "busy.log") + " (Is a directory)"));
  EXPECT_EQ(Bodies(ReadLines(dir / "logfile.log")), std::vector<std::string>{"I [sample.cpp:1] kept"});
}

TEST_F(FileLogTest, UnopenableFileIsReportedAndRetried) {
  std::string path = dir / "missing/sub/app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  LogAt(1, LOG_LEVEL_INFO, "lost");
  EXPECT_TRUE(ConsoleHas("*** failed to open log stream: " + path + " (No such file or directory)"));
  EXPECT_TRUE(ConsoleHas("failed to open fallback " + (dir / "missing/sub/logfile.log") + " (No such file or directory)"));
  // With both names failed there is no open file, and the name is empty. The record "lost" is not
  // kept for later, as the final contents show.
  EXPECT_EQ(file->GetFileName(), "");
  // Once the directory exists, the next record opens the fallback name.
  ASSERT_TRUE(EnsureDirectory(dir / "missing") && EnsureDirectory(dir / "missing/sub"));
  LogAt(2, LOG_LEVEL_INFO, "found");
  DropFileHandler(file);
  EXPECT_EQ(Bodies(ReadLines(dir / "missing/sub/logfile.log")), std::vector<std::string>{"I [sample.cpp:2] found"});
}

TEST_F(FileLogTest, RenamingWritesBatchedLinesToTheOldFile) {
  TestFileLogHandler* file = AddFileHandler(dir / "one.log");
  file->flushIntervalMs_ = 3600 * 1000;
  LogAt(1, LOG_LEVEL_INFO, "for one");
  // The repeat is still only a count when the name changes, so renaming has to write that count to
  // the old file as well.
  LogAt(1, LOG_LEVEL_INFO, "for one");
  file->SetFileName(dir / "two.log");
  LogAt(2, LOG_LEVEL_INFO, "for two");
  DropFileHandler(file);
  EXPECT_EQ(Bodies(ReadLines(dir / "one.log")),
            (std::vector<std::string>{"I [sample.cpp:1] for one", "I [sample.cpp:1] for one (repeated 1 time)"}));
  EXPECT_EQ(Bodies(ReadLines(dir / "two.log")), std::vector<std::string>{"I [sample.cpp:2] for two"});
}

TEST_F(FileLogTest, WriteGoesOnWhenTheFileLockIsStuck) {
  std::string path = dir / "app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  file->SetBuffered(false);
  // With no time to wait, the stuck lock is given up on at once and the test does not stall.
  file->lockTimeoutSeconds_ = 0;
  LogAt(1, LOG_LEVEL_INFO, "opened");
  // Another open file of the same log holds its lock.
  FILE* other = fopen(path.c_str(), "a");
  ASSERT_NE(other, nullptr);
  // This succeeds only because the handler does not keep the lock between its writes.
  ASSERT_TRUE(LockFileWithTimeout(other, 0));
  LogAt(2, LOG_LEVEL_INFO, "despite the lock");
  EXPECT_TRUE(ConsoleHas("log stream " + path + " is stuck, writing anyway"));
  // Closing the file gives up its lock, so the handler can be dropped without meeting it again.
  fclose(other);
  DropFileHandler(file);
  EXPECT_EQ(Bodies(ReadLines(path)),
            (std::vector<std::string>{"I [sample.cpp:1] opened", "I [sample.cpp:2] despite the lock"}));
}

TEST_F(FileLogTest, ThreadsShareOneHandler) {
  std::string path = dir / "app.log";
  TestFileLogHandler* file = AddFileHandler(path);
  // A small batch makes the threads' lines go out in many writes instead of one at the end.
  file->flushBytes_ = 512;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t]() {
      SetCurrentThreadName("t" + std::to_string(t));
      // Thread and line number make each text unique, so nothing is folded and 4 threads times 200
      // lines must give 800.
      for (int i = 0; i < 200; ++i) LogAt(30, LOG_LEVEL_INFO, "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  DropFileHandler(file);
  std::vector<std::string> bodies = Bodies(ReadLines(path));
  ASSERT_EQ(bodies.size(), 800u);
  std::vector<int> next(4, 0);
  for (const std::string& body : bodies) {
    int t = 0, i = 0;
    ASSERT_EQ(sscanf(body.c_str(), "I [sample.cpp:30] thread %d line %d", &t, &i), 2) << body;
    // next[t] is the line number expected from thread t. Lines of different threads may interleave
    // freely, but a lost, doubled or swapped line breaks the count of its own thread.
    EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
  }
}

}  // namespace
