/*
 * Checks the helpers that split path text or complete it, the wording of error codes and the
 * current process id. Path cases run through small tables, and a failing row is named by its
 * streamed path.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "osutils.h"
#include "process.h"

#include <unistd.h>

TEST(PathText, IsAbsolutePath) {
  struct Case { const char* path; bool absolute; };
  for (const Case& c : {Case{"/usr/bin", true}, Case{"/", true}, Case{"//srv", true}, Case{"usr/bin", false},
                        Case{"./x", false}, Case{"", false}, Case{"C:\\x", false}}) {
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
  }
}

TEST(PathText, Separators) {
  EXPECT_FALSE(EndsWithSeparator(""));
  EXPECT_TRUE(EndsWithSeparator("dir/"));
  EXPECT_TRUE(EndsWithSeparator("dir\\"));
  EXPECT_FALSE(EndsWithSeparator("dir"));
  EXPECT_TRUE(EndsWithSeparator("dirx", 'x'));
  EXPECT_FALSE(EndsWithSeparator("dir/", 'x'));

  // An empty path becomes the current directory; a bare slash would name the root instead.
  EXPECT_EQ(EnsureTrailingSeparator(""), "./");
  EXPECT_EQ(EnsureTrailingSeparator("dir/"), "dir/");
  EXPECT_EQ(EnsureTrailingSeparator("dir"), "dir/");
}

TEST(PathText, BaseAndDirectoryNames) {
  struct Case { const char* path; const char* base; const char* dir; };
  // A backslash splits only where the path has no slash: a\b/c\d gives base c\d and directory
  // a\b/, while win\path splits at its backslash.
  for (const Case& c : {Case{"/a/b/c.txt", "c.txt", "/a/b/"}, Case{"file", "file", "./"},
                        Case{"a\\b/c\\d", "c\\d", "a\\b/"}, Case{"dir/", "", "dir/"},
                        Case{"win\\path", "path", "win\\"}}) {
    EXPECT_EQ(GetBaseName(c.path), c.base) << c.path;
    EXPECT_EQ(GetDirectoryName(c.path), c.dir) << c.path;
  }
}

TEST(PathText, Extensions) {
  EXPECT_EQ(AppendExtensionIfMissing("my.tool", ".json"), "my.tool");
  EXPECT_EQ(AppendExtensionIfMissing("manifest", ".json"), "manifest.json");
  EXPECT_EQ(RemoveExtension("dir.d/file"), "dir");
  EXPECT_EQ(RemoveExtension("a/b.txt"), "a/b");
  EXPECT_EQ(RemoveExtension("noext"), "noext");
}

TEST(PathText, ErrorString) {
  EXPECT_EQ(GetErrorString(ENOENT), "No such file or directory");
  // A code without a system text is shown in decimal and as unsigned 32-bit hex, so -1 reads
  // ffffffff.
  EXPECT_EQ(GetErrorString(123456), "Error code 123456 (1e240)");
  EXPECT_EQ(GetErrorString(-1), "Error code -1 (ffffffff)");
}

TEST(Process, CurrentPid) { EXPECT_EQ(GetCurrentPid(), static_cast<uint32_t>(getpid())); }
