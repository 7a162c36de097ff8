/*
 * Exercises named shared memory from creation through attaching and resizing to deletion, both
 * within one process and against helper processes that hold, read or are killed. Two kinds are
 * covered: memory backed by a file, whose content stays after the last holder leaves, and
 * paging-file memory, which ends with its last holder. Tests check the returned values, the length
 * of the files on disk and the exact list of captured log messages. That list grows with each
 * call, so ClearLog marks the point from which the next comparison counts.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "childprocess.h"
#include "logcapture.h"
#include "osutils.h"
#include "sharedmem.h"

namespace {

namespace fs = std::filesystem;

// The process id keeps test runs that overlap from sharing memory; within one run the same word
// gives the same name, so a test can rebuild it later.
std::string UniqueName(const std::string& what) { return "zqtest." + std::to_string(getpid()) + "." + what; }

// Length of a file, or -1 when missing.
long long FileLength(const std::string& path) {
  // A failed stat gives -1 and an existing empty file gives 0; the tests below depend on telling
  // the two apart.
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

class SharedMemoryTest : public LogCaptureTest {};

TEST_F(SharedMemoryTest, FileMemoryIsSharedAndOutlivesItsHolders) {
  const std::string name = UniqueName("cross.memory");
  auto memory = CreateSharedMemory(name, 1024, SharedMemory::FILE);
  {
    HelperProcess writer({"memory-hold", name, "1024", "1", "written by the helper"});
    // The helper makes the memory, so nothing may be checked before it reports ready; without this
    // wait Exists and Open would race with its Create.
    ASSERT_EQ(writer.ReadLine(), "ready");
    EXPECT_TRUE(memory->Exists());
    ASSERT_TRUE(memory->Open());
    char* view = static_cast<char*>(memory->Attach(SharedMemory::ReadWrite));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "written by the helper");
    // Written through the shared mapping; with its terminator the text takes 20 of the 1024 bytes.
    // The reader at the end of the test must find it in the file.
    strcpy(view, "changed by the test");
    // This object lets go while the writer still holds the memory; closing the writer's input then
    // tells it to end, which leaves no holder.
    EXPECT_TRUE(memory->CloseHandles());
    writer.CloseInput();
    EXPECT_EQ(writer.Wait(), 0);
  }
  EXPECT_FALSE(memory->Exists()) << "nobody holds it any more";
  // The requested 1024 bytes are rounded up to one page of 4096, and the rounded size is also the
  // suffix of the file name.
  const std::string file = GetUserConfigDirectory() + name + "_4096";
  EXPECT_EQ(FileLength(file), 4096);

  // With no holder left, the reader has to create the memory again; it sees the old text because
  // Create maps the file that stayed behind.
  HelperProcess reader({"memory-read", name, "1024", "1", "create"});
  EXPECT_EQ(reader.ReadLine(), "text=changed by the test");
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(SharedMemoryTest, PagingFileMemoryLivesWhileSomebodyHoldsIt) {
  const std::string name = UniqueName("paging");
  auto memory = CreateSharedMemory(name, 100, 0);  // 0: the paging-file kind
  EXPECT_EQ(memory->GetType(), SharedMemory::PAGING_FILE);
  {
    HelperProcess holder({"memory-hold", name, "100", "2", "from the holder"});
    ASSERT_EQ(holder.ReadLine(), "ready");
    EXPECT_TRUE(memory->Exists());
    ASSERT_TRUE(memory->Open());
    const char* view = static_cast<const char*>(memory->Attach(SharedMemory::Read));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "from the holder");

    HelperProcess reader({"memory-read", name, "100", "2", "open"});
    EXPECT_EQ(reader.ReadLine(), "text=from the holder");
    EXPECT_EQ(reader.Wait(), 0);
    // The holder leaves first, so from here on this object alone keeps the memory alive, until
    // CloseHandles below.
    holder.CloseInput();
    EXPECT_EQ(holder.Wait(), 0);
  }
  EXPECT_TRUE(memory->Exists()) << "this object still holds it";
  EXPECT_TRUE(memory->CloseHandles());
  EXPECT_FALSE(memory->Exists());
  ClearLog();
  EXPECT_FALSE(memory->Open());
  EXPECT_EQ(Messages(), std::vector<std::string>{"Failed to open shared memory '" + name +
                                                 "' (No such file or directory)\n"});

  // A holder that is killed leaves nothing behind: the next Create starts afresh.
  {
    HelperProcess holder({"memory-hold", name, "100", "2", "stale"});
    ASSERT_EQ(holder.ReadLine(), "ready");
    // A killed process cannot run any cleanup of its own, so the hold has to end with the process
    // itself.
    holder.Kill();
  }
  EXPECT_FALSE(memory->Exists());
  ASSERT_TRUE(memory->Create());
  const char* view = static_cast<const char*>(memory->Attach(SharedMemory::Read));
  ASSERT_NE(view, nullptr);
  // An empty string means the first byte is zero: the new object does not show the text "stale".
  EXPECT_STREQ(view, "");
}

TEST_F(SharedMemoryTest, FileMemoryNamesAndSizes) {
  const std::string name = UniqueName("dir/../layout");
  // Each '/' of the name becomes '_' while the dots stay, so "dir/../layout" names one file inside
  // the config directory instead of a path leading elsewhere.
  const std::string base = GetUserConfigDirectory() + UniqueName("dir_.._layout");
  SharedMemoryPosix memory(name, 1024, SharedMemory::FILE);
  EXPECT_EQ(memory.GetFilePath(), base);
  EXPECT_FALSE(memory.Exists());
  ASSERT_TRUE(memory.Create());
  EXPECT_EQ(memory.GetAllocatedSize(), 4096u);
  EXPECT_EQ(FileLength(base + "_4096"), 4096);
  EXPECT_TRUE(memory.Exists());
  strcpy(static_cast<char*>(memory.Attach(SharedMemory::Write)), "kept");
  // Closing works with the view still attached, and an allocated size of 0 afterwards marks a
  // closed memory.
  EXPECT_TRUE(memory.CloseHandles());
  EXPECT_EQ(memory.GetAllocatedSize(), 0u);

  // The file stays but nobody holds the memory; Create maps the old content.
  EXPECT_FALSE(memory.Exists());
  ASSERT_TRUE(memory.Create());
  EXPECT_STREQ(static_cast<const char*>(memory.Attach(SharedMemory::Read)), "kept");
  EXPECT_TRUE(memory.Create()) << "already open counts as success";
  // The repeated Create returns true and still logs this message, so a true result does not mean a
  // silent call.
  EXPECT_EQ(Messages(), std::vector<std::string>{"shared memory '" + name + "' already open"});

  SharedMemoryPosix empty(UniqueName("empty"), 0, SharedMemory::FILE);
  ASSERT_TRUE(empty.Create());
  // Even a size of 0 is given one whole page, so the backing file is not empty.
  EXPECT_EQ(empty.GetAllocatedSize(), 4096u);
  EXPECT_NE(empty.Attach(SharedMemory::ReadWrite), nullptr) << "size 0 maps the whole file";

  // Open never makes a memory, though it makes the backing file.
  ClearLog();
  SharedMemoryPosix unheld(UniqueName("unheld"), 10, SharedMemory::FILE);
  EXPECT_FALSE(unheld.Open());
  // The refused Open leaves a file of length 0, while a successful Create gives it the
  // page-rounded length.
  EXPECT_EQ(FileLength(unheld.GetFilePath() + "_4096"), 0);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0], "Failed to open shared memory '" + UniqueName("unheld") + "' (No such file or directory)\n");
  EXPECT_STREQ(Records()[0].function, "SharedMemoryPosix::Open");
}

TEST_F(SharedMemoryTest, AttachRules) {
  SharedMemoryPosix memory(UniqueName("attach"), 64, SharedMemory::PAGING_FILE);
  EXPECT_EQ(memory.Attach(SharedMemory::Read), nullptr) << "closed";
  // Attaching to a closed memory returns null without logging at any level down to trace; the
  // caller learns of it from the pointer alone.
  EXPECT_TRUE(Messages(LOG_LEVEL_TRACE).empty());
  ASSERT_TRUE(memory.Create());
  void* read = memory.Attach(SharedMemory::Read);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(memory.Attach(SharedMemory::Read), read) << "the same view again";
  EXPECT_EQ(memory.GetAccess(), SharedMemory::Read);
  // A request for another access yields a view with that access, and GetAccess reports the latest
  // one. The earlier pointer is not used after this.
  char* write = static_cast<char*>(memory.Attach(SharedMemory::Write));
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(memory.GetAccess(), SharedMemory::Write);
  strcpy(write, "through the write view");
  EXPECT_STREQ(static_cast<const char*>(memory.Attach(SharedMemory::ReadWrite)), "through the write view");
  EXPECT_EQ(memory.Attach(SharedMemory::None), nullptr);
  EXPECT_TRUE(memory.IsAttached()) << "a refused attach leaves the view alone";
  EXPECT_TRUE(memory.Detach());
  // With nothing attached any more, Detach answers false and logs nothing, as the single expected
  // message below shows.
  EXPECT_FALSE(memory.Detach());
  EXPECT_EQ(memory.GetAccess(), SharedMemory::None);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Passing Access==None to SharedMemory::Attach, returning nullptr"});

  ClearLog();
  SharedMemoryPosix unnamed(std::string(), 64, SharedMemory::FILE);
  EXPECT_FALSE(unnamed.Exists());
  EXPECT_EQ(Messages(), std::vector<std::string>{"can't test existence of unnamed shared memory"});
}

TEST_F(SharedMemoryTest, AViewNeverReachesPastTheObject) {
  // Another process made the object shorter than this one asks for.
  const std::string name = UniqueName("short");
  SharedMemoryPosix small(name, 100, SharedMemory::PAGING_FILE);
  ASSERT_TRUE(small.Create());
  SharedMemoryPosix large(name, 8192, SharedMemory::PAGING_FILE);
  // Open succeeds although the sizes differ; the length is compared in Attach. Touching mapped
  // pages beyond the end of the object would raise SIGBUS, so a view of 8192 bytes over 100 is
  // refused as a whole.
  ASSERT_TRUE(large.Open());
  EXPECT_EQ(large.Attach(SharedMemory::Read), nullptr);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Couldn't map shared memory of size 8192 '" + name +
                                                 "' (the object holds 100 bytes)"});
}

TEST_F(SharedMemoryTest, ResizeMakesNewFilesAndDeleteRemovesThemAll) {
  const std::string name = UniqueName("resize");
  SharedMemoryPosix memory(name, 1024, SharedMemory::FILE);
  const std::string base = memory.GetFilePath();
  // Resize needs a memory that is open and not attached; the two refusals are provoked in that
  // order and compared together below.
  EXPECT_FALSE(memory.Resize(5000));
  ASSERT_TRUE(memory.Create());
  strcpy(static_cast<char*>(memory.Attach(SharedMemory::Write)), "small");
  EXPECT_FALSE(memory.Resize(5000));
  memory.Detach();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Couldn't resize shared memory because it doesn't exist",
                                                  "Couldn't resize shared memory because it was already attached"}));

  EXPECT_TRUE(memory.Resize(2000));  // same page count: only the size changes
  EXPECT_EQ(memory.GetSize(), 2000u);
  EXPECT_EQ(memory.GetAllocatedSize(), 4096u);
  EXPECT_EQ(FileLength(base + "_8192"), -1);

  // 5000 bytes need two pages, so the memory moves to a new file ending in _8192, and the old
  // _4096 file stays with its text.
  ASSERT_TRUE(memory.Resize(5000));
  EXPECT_EQ(memory.GetSize(), 5000u);
  EXPECT_EQ(memory.GetAllocatedSize(), 8192u);
  EXPECT_EQ(FileLength(base + "_4096"), 4096);
  EXPECT_EQ(FileLength(base + "_8192"), 8192);
  EXPECT_STREQ(static_cast<const char*>(memory.Attach(SharedMemory::Read)), "") << "nothing is copied";
  memory.Detach();

  // This name shares the prefix of the backing files but has no size as its suffix, so Delete must
  // leave its 8 bytes alone. The temporary stream is closed, and so flushed, at the end of the
  // statement.
  std::ofstream(base + "_backup") << "not ours";
  // A file that another object holds is not deleted.
  SharedMemoryPosix holder(name, 1024, SharedMemory::FILE);
  ASSERT_TRUE(holder.Create());
  ClearLog();
  // Delete goes on past the file it cannot remove: the _8192 file is gone, the held _4096 file
  // stays, and the result is false because one was left.
  EXPECT_FALSE(memory.Delete());
  EXPECT_EQ(Messages(), std::vector<std::string>{"Failed to delete shared memory file " + base +
                                                 "_4096 (Device or resource busy)"});
  EXPECT_EQ(FileLength(base + "_4096"), 4096);
  EXPECT_EQ(FileLength(base + "_8192"), -1);
  EXPECT_TRUE(holder.CloseHandles());
  EXPECT_TRUE(memory.Delete());
  EXPECT_EQ(FileLength(base + "_4096"), -1);
  EXPECT_EQ(FileLength(base + "_backup"), 8);
}

TEST_F(SharedMemoryTest, OnlyFileMemoryCanBeResized) {
  const std::string name = UniqueName("fixed");
  SharedMemoryPosix memory(name, 64, SharedMemory::PAGING_FILE);
  ASSERT_TRUE(memory.Create());
  EXPECT_FALSE(memory.Resize(8192));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Couldn't resize shared memory '" + name +
                                                 "': only memory of type FILE can be resized"});
  EXPECT_EQ(memory.GetSize(), 64u);
  EXPECT_NE(memory.Attach(SharedMemory::ReadWrite), nullptr) << "still open and usable";
  // A resize that went ahead without a base path would leave a file named by the size suffix
  // alone, in the working directory or the config directory.
  EXPECT_FALSE(fs::exists("_8192"));
  EXPECT_FALSE(fs::exists(GetUserConfigDirectory() + "_8192"));
}

TEST_F(SharedMemoryTest, BackingFileThatCannotBeMadeFailsCreate) {
  // A directory where the backing file should be.
  const std::string name = UniqueName("blocked");
  SharedMemoryPosix memory(name, 1024, SharedMemory::FILE);
  // A directory in the way makes creating the file fail even for root, which missing permissions
  // would not.
  fs::create_directory(memory.GetBackingFilePath(4096));
  EXPECT_FALSE(memory.Create());
  EXPECT_FALSE(memory.Open());
  // Create and Open report the same failure, and the path in the message lacks the size suffix.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Failed to create file for shared memory at path " + memory.GetFilePath(),
                            "Failed to create file for shared memory at path " + memory.GetFilePath()}));
  EXPECT_FALSE(memory.Exists());
}

}  // namespace
