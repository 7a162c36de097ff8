// scripts/install-deps.sh --help (and -h) says what it installs, what `run`
// leaves out and that it installs through sudo when not root, and installs
// nothing; an argument it does not know fails with 2 and the usage line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "tempdir.h"

namespace {

TEST(InstallDeps, HelpSaysWhatItInstallsAndHowWithoutInstallingAndUnknownArgumentsFail) {
  TempDir tools;
  // Any package query or install is noted: --help makes none.
  const std::string asked = tools / "asked";
  for (const char* name : {"dpkg-query", "sudo", "apt-get"}) {
    const std::string path = tools / name;
    // A call such as `sudo apt-get update` leaves the line "sudo apt-get update" and fails without
    // running anything. The temporary stream closes at the end of this statement, so the stub is
    // complete before it is executed.
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << asked << "'\nexit 1\n";
    // Without the execute bit the PATH search would pass over the stub and could reach the real
    // tool.
    chmod(path.c_str(), 0755);
  }
  const std::string script = std::string(ZQ_SOURCE_DIR) + "/scripts/install-deps.sh";
  const auto run = [&](const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"bash", script};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return ProcessFactory(command).AddEnvironment({"PATH=" + tools.path() + ":" + getenv("PATH")}).CaptureOutput().Run();
  };
  const char* usage = "usage: bash scripts/install-deps.sh [run]";
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    ProcessResult result = run({help});
    EXPECT_EQ(result.code, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    const std::string& said = result.standardOutput;
    // Searching backwards from position 0 can match only there, so this is a starts-with test.
    EXPECT_EQ(said.rfind(usage, 0), 0u) << said;
    // The last part spans a line break, so rewrapping the help text there fails the test.
    for (const char* part : {"Debian packages", "the tests", "the benchmarks", "the fuzz build",
                             "  run     only what the run command needs", "sudo", "when not\nrun as root"})
      EXPECT_NE(said.find(part), std::string::npos) << part << " in:\n" << said;
  }
  EXPECT_FALSE(std::filesystem::exists(asked)) << "--help looked for packages";

  struct Refused {
    std::vector<std::string> arguments;
    const char* said;
  };
  const Refused refused[] = {
      {{"--run"}, "unknown argument '--run'"},
      {{"all"}, "unknown argument 'all'"},
      {{"run", "--help"}, "one argument at most, not 2"},
  };
  for (const Refused& c : refused) {
    // Labels the case by its first argument only, so every case needs at least one; the
    // two-argument case shows as "run".
    SCOPED_TRACE(c.arguments[0]);
    ProcessResult result = run(c.arguments);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_NE(result.standardError.find(std::string("install-deps.sh: ") + c.said), std::string::npos)
        << result.standardError;
    EXPECT_NE(result.standardError.find("(usage: bash scripts/install-deps.sh [run]; --help says more)"),
              std::string::npos)
        << result.standardError;
  }
  EXPECT_FALSE(std::filesystem::exists(asked)) << "a refused argument looked for packages";
}

}  // namespace
