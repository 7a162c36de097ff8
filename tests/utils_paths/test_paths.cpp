/*
 * Checks the path functions that work on text alone, the search for files in a list of
 * directories, and the queries about the running program. Expected values come from sources other
 * than the functions under test: getcwd for relative paths, files made in a temporary directory
 * for the search, and the /proc/self/exe link for the program's own path. The path cases need no
 * files, so names that do not exist serve as well as real ones.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "osutils.h"
#include "testsupport.h"

namespace {

std::string Cwd() {
  char buffer[4096];
  return getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

// Cuts the last character off the directory name unless that is all there is, so "/a/" becomes
// "/a" while the root stays "/".
std::string Parent(const std::string& path) {
  std::string directory = GetDirectoryName(path);
  return directory.size() > 1 ? directory.substr(0, directory.size() - 1) : directory;
}

}  // namespace

TEST(FullPath, IsLexical) {
  std::string cwd = Cwd();
  struct Case { std::string path; std::string full; };
  // A trailing slash in the input is kept, but ".." leaves none behind: "/a/b/.." is "/a".
  // Climbing stops at the root, and an empty path stays empty instead of becoming the current
  // directory.
  for (const Case& c : {Case{"/a/./b/../c", "/a/c"}, Case{"/a/b/", "/a/b/"}, Case{"//a//b", "/a/b"},
                        Case{"/..", "/"}, Case{"/", "/"}, Case{"/a/b/..", "/a"}, Case{"", ""},
                        Case{".", cwd}, Case{"x/y", cwd + "/x/y"}, Case{"x/y/", cwd + "/x/y/"},
                        Case{"x/../..", Parent(cwd)}, Case{"/no/such/link/../x", "/no/such/x"}}) {
    EXPECT_EQ(GetFullPath(c.path), c.full) << "'" << c.path << "'";
  }
  EXPECT_EQ(GetCurrentWorkingDirectory(), cwd + "/");
}

TEST(RelativePath, ClimbsUntilTheBaseLeadsThePath) {
  struct Case { const char* base; const char* path; const char* relative; };
  // From /x/y one step up is enough for /x to lead /x/z/f.txt, hence one "../"; /x/y/z and /q
  // share just the root, hence three.
  for (const Case& c : {Case{"/x/y", "/x/z/f.txt", "../z/f.txt"}, Case{"/x/y/", "/x/y/f.txt", "f.txt"},
                        Case{"/x/y", "/x/y/a/b", "a/b"}, Case{"/x/y/z", "/q", "../../../q"},
                        // The base must match at the start, not somewhere inside.
                        Case{"/x", "/y/x/f", "../y/x/f"}, Case{"/a/b", "/c/a/b/f", "../../c/a/b/f"}}) {
    EXPECT_EQ(GetRelativePath(c.base, c.path), c.relative) << c.base << " -> " << c.path;
  }
}

TEST(ExecutableSearch, FindsRegularFilesWithThePermission) {
  TempDir temp;
  std::string first = temp / "first";
  std::string second = temp / "second";
  ASSERT_TRUE(EnsureDirectory(first) && EnsureDirectory(second));
  // The file without the permission comes first in the list, so only the permission check can make
  // the search go on to the second one.
  WriteTextFile(first + "/tool", "plain");
  WriteTextFile(second + "/tool", "#!/bin/sh\n");
  ASSERT_EQ(chmod((second + "/tool").c_str(), 0755), 0);
  ASSERT_TRUE(EnsureDirectory(first + "/dironly"));
  ASSERT_TRUE(EnsureDirectory(second + "/dironly"));

  std::vector<std::string> directories = {temp / "missing", first, second};
  std::string out = "untouched";
  EXPECT_TRUE(FindFileInDirectories(directories, "tool", true, out));
  EXPECT_EQ(out, second + "/tool");
  EXPECT_TRUE(FindFileInDirectories(directories, "tool", false, out));
  EXPECT_EQ(out, first + "/tool");

  out = "untouched";
  // A directory of the right name is no match, even when the permission is not asked for.
  EXPECT_FALSE(FindFileInDirectories(directories, "dironly", false, out));
  EXPECT_FALSE(FindFileInDirectories(directories, "tool.exe", true, out));
  EXPECT_EQ(out, "untouched");

  // An absolute name is the only candidate.
  EXPECT_TRUE(FindFileInDirectories({}, second + "/tool", true, out));
  EXPECT_EQ(out, second + "/tool");
  EXPECT_FALSE(FindFileInDirectories({second}, first + "/tool", true, out));
}

TEST(ExecutableSearch, FindExecutable) {
  std::string shell = FindExecutable("sh");
  EXPECT_TRUE(IsAbsolutePath(shell)) << shell;
  EXPECT_EQ(GetBaseName(shell), "sh");
  // A name that is not found comes back unchanged, so callers cannot tell from the result alone
  // that the program exists.
  EXPECT_EQ(FindExecutable("/not/there"), "/not/there");
  EXPECT_EQ(FindExecutable("zq-no-such-program"), "zq-no-such-program");

  char buffer[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
  ASSERT_GT(length, 0);
  EXPECT_EQ(GetExecutablePath(), std::string(buffer, static_cast<size_t>(length)));
  EXPECT_EQ(GetExecutableName(), "utils_paths_tests");
  EXPECT_EQ(GetExecutableDirectory(), GetDirectoryName(GetExecutablePath()));
  EXPECT_EQ(GetSharedLibrarySuffixes(), std::vector<std::string>{".so"});
}
