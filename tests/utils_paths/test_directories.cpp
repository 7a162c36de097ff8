// Well-known directories are computed once per process, so every case runs
// in a fresh child with its own environment and reports what it saw.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "osutils.h"
#include "stringutils.h"
#include "testsupport.h"

namespace {

// Names of the variables that tell the child where to write its report and, optionally, which
// program path to pretend to have.
const char* kReportVariable = "ZQ_PATHS_REPORT";
const char* kProgramVariable = "ZQ_PATHS_PROGRAM";

// Splits at the first equals sign, so a value may contain more of them: "a=b=c" gives "b=c" under
// "a". Lines without one are passed over.
std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> values;
  for (const std::string& line : SplitLines(ReadTextFile(path), false)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Empty items keep their place: "/a", "" and "/b" become "/a||/b", so an empty search entry stays
// visible in the report.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text += (i ? "|" : "") + items[i];
  return text;
}

}  // namespace

// Runs only as a child of the tests below.
TEST(DirectoriesChild, Report) {
  const char* report = getenv(kReportVariable);
  if (report == nullptr) GTEST_SKIP() << "child-only case";
  // The path has to be replaced before the first query below, because directories are computed
  // once and would keep the values found with the real path.
  if (const char* program = getenv(kProgramVariable)) LockOSUtilsState().ProgramPath() = program;
  std::ofstream out(report);
  out << "home=" << GetHomeDirectory() << "\n";
  out << "config=" << GetUserConfigDirectory() << "\n";
  // Asked a second time so that the parent can compare the remembered answer with the first one.
  out << "configAgain=" << GetUserConfigDirectory() << "\n";
  out << "data=" << GetDataDirectory() << "\n";
  out << "test=" << GetTestDirectory() << "\n";
  out << "testMode=" << (IsTestMode() ? "yes" : "no") << "\n";
  out << "executable=" << GetExecutablePath() << "\n";
  out << "executableName=" << GetExecutableName() << "\n";
  out << "search=" << Joined(GetSearchDirectories()) << "\n";
}

class Directories : public ::testing::Test {
 protected:
  // Takes the map by value because it adds its own entries; a caller can reuse its map for several
  // runs. Each run writes the same report file anew.
  std::map<std::string, std::string> Run(std::map<std::string, std::optional<std::string>> environment) {
    std::string report = temp / "report.txt";
    environment[kReportVariable] = report;
    // Variables the caller did not mention are given no value, so settings of the surrounding
    // shell cannot decide a result. This differs from an empty string, which some tests pass on
    // purpose.
    if (environment.count("USERPROFILE") == 0) environment["USERPROFILE"] = std::nullopt;
    for (const char* name : {"ZQ_DAZ_DATA", "ZQ_DAZ_TEST", kProgramVariable}) {
      if (environment.count(name) == 0) environment[name] = std::nullopt;
    }
    EXPECT_EQ(RunTestInChild("DirectoriesChild.Report", environment), 0);
    return ReadReport(report);
  }
  TempDir temp;
};

TEST_F(Directories, HomeAndConfigurationAreCreatedUnderHome) {
  std::string home = temp / "home";
  ASSERT_TRUE(EnsureDirectory(home));
  auto report = Run({{"HOME", home}});
  EXPECT_EQ(report["home"], home + "/");
  EXPECT_EQ(report["config"], home + "/.config/vurar/");
  EXPECT_EQ(report["configAgain"], report["config"]);
  EXPECT_TRUE(DirectoryExists(home + "/.config/vurar"));
  // Made for the owner alone, like the files kept in it.
  for (const std::string& made : {home + "/.config", home + "/.config/vurar"}) {
    struct stat info {};
    ASSERT_EQ(stat(made.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions. Both levels are checked, since
    // each is created separately.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(report["test"], "test/");
  EXPECT_EQ(report["testMode"], "no");
}

TEST_F(Directories, UserProfileWinsOverHome) {
  std::string profile = temp / "profile/";
  ASSERT_TRUE(EnsureDirectory(profile));
  auto report = Run({{"HOME", temp / "unused"}, {"USERPROFILE", profile}});
  // The profile already ends in a slash, and no second one is added; the test before gives its
  // home without one and gets it appended.
  EXPECT_EQ(report["home"], profile);
  EXPECT_EQ(report["config"], profile + ".config/vurar/");
  EXPECT_FALSE(DirectoryExists(temp / "unused"));
}

TEST_F(Directories, EmptyHomeFallsBackToCurrentDirectory) {
  // Variables that are set but empty count as no home at all. The child shares the parent's
  // current directory, so the parent can compute the expected path.
  auto report = Run({{"HOME", ""}, {"USERPROFILE", ""}});
  EXPECT_EQ(report["home"], GetCurrentWorkingDirectory());
}

// When the second level cannot be made, the configuration root is still
// handed out as a directory.
TEST_F(Directories, ConfigurationFallsBackToTheLevelItCouldMake) {
  std::string home = temp / "home/";
  ASSERT_TRUE(EnsureDirectory(home));
  // A regular file takes the place of the first level, so the second cannot be created below it,
  // and the result stops at ".config/".
  WriteTextFile(home + ".config", "a file, not a directory");
  auto report = Run({{"HOME", home}});
  EXPECT_EQ(report["config"], home + ".config/");

  // Here the home itself would lie below a regular file, so not even ".config" can be created and
  // the result is the home path.
  std::string homeUnderFile = temp / "file/home";
  WriteTextFile(temp / "file", "x");
  report = Run({{"HOME", homeUnderFile}});
  EXPECT_EQ(report["config"], homeUnderFile + "/");
}

TEST_F(Directories, TestDirectoryFollowsItsVariable) {
  auto report = Run({{"HOME", temp.path()}, {"ZQ_DAZ_TEST", temp / "t"}});
  EXPECT_EQ(report["test"], temp / "t/");
  EXPECT_EQ(report["testMode"], "yes");
  // An empty value still turns test mode on: the presence of the variable counts, not its text.
  report = Run({{"HOME", temp.path()}, {"ZQ_DAZ_TEST", ""}});
  EXPECT_EQ(report["testMode"], "yes");
}

// The data directory is found beside the executable, then above it, then
// relative to the current directory; the variable overrides all of them.
TEST_F(Directories, DataDirectorySearch) {
  std::string program = temp / "app/bin/tool";
  std::map<std::string, std::optional<std::string>> environment{{"HOME", temp.path()}, {kProgramVariable, program}};

  auto report = Run(environment);
  EXPECT_EQ(report["executable"], program);
  EXPECT_EQ(report["executableName"], "tool");
  // None of the directories under "app" exist yet, so the search ends at the relative fallback.
  EXPECT_EQ(report["data"], "data/");

  ASSERT_TRUE(EnsureDirectory(temp / "app") && EnsureDirectory(temp / "app/bin") && EnsureDirectory(temp / "app/data"));
  // The directory above is reached through ".." and the path is reported in that form, without
  // being shortened.
  EXPECT_EQ(Run(environment)["data"], temp / "app/bin/../data/");

  ASSERT_TRUE(EnsureDirectory(temp / "app/bin/data"));
  // Both candidates exist now, and the one beside the executable wins. Each call starts a new
  // child, so the earlier answer is not remembered.
  EXPECT_EQ(Run(environment)["data"], temp / "app/bin/data/");

  environment["ZQ_DAZ_DATA"] = temp / "elsewhere";
  EXPECT_EQ(Run(environment)["data"], temp / "elsewhere/");
  environment["ZQ_DAZ_DATA"] = "";
  // An empty variable also overrides the search and stands for the current directory, although a
  // data directory exists beside the program.
  EXPECT_EQ(Run(environment)["data"], "./");
}

TEST_F(Directories, SearchListIsExecutableDirectoryThenPath) {
  auto report = Run({{"HOME", temp.path()}, {"PATH", "/a::/b"}});
  std::string executableDirectory = GetDirectoryName(report["executable"]);
  // The empty element in the middle of PATH is kept as an empty entry, which gives the two bars in
  // a row.
  EXPECT_EQ(report["search"], executableDirectory + "|/a||/b");
  // No program path is set in this run, so this is the real name of the test binary; renaming the
  // binary means changing this text.
  EXPECT_EQ(report["executableName"], "utils_paths_tests");
}
