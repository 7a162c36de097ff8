// The build of each documented command that builds (the tests', the
// benchmarks', the fuzz targets') runs as many jobs at once as
// CMAKE_BUILD_PARALLEL_LEVEL says, else one a core, and says how many in the
// run command's words; a value that is not a number of jobs is said and the
// build runs one a core. The build tools are the test's own: they note
// what they are asked and make stand-ins for the programs the commands run
// after the build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "tempdir.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteProgram(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

// cmake, ctest and dpkg-query of the test's own: each call of the first two
// is a line in `calls`; every package is installed.
void WriteTools(const TempDir& tools, const std::string& calls) {
  WriteProgram(tools / "cmake",
               "echo \"cmake $*\" >> '" + calls + "'\n" +
                   "[ \"$1\" = --build ] || exit 0\n"
                   "dir=\"$2\"\n"
                   "for target in \"$@\"; do\n"
                   "  case \"$target\" in\n"
                   "    zq_bench) mkdir -p \"$dir/bench\"; printf '#!/bin/sh\\n' > \"$dir/bench/zq_bench\";\n"
                   "              chmod +x \"$dir/bench/zq_bench\" ;;\n"
                   "    fuzz_*) mkdir -p \"$dir/fuzz\"; printf '#!/bin/sh\\n' > \"$dir/fuzz/$target\";\n"
                   "            chmod +x \"$dir/fuzz/$target\" ;;\n"
                   "  esac\n"
                   "done\n");
  WriteProgram(tools / "ctest", "echo \"ctest $*\" >> '" + calls + "'\n");
  WriteProgram(tools / "dpkg-query",
               "for p; do case \"$p\" in -*) ;; *) echo \"$p install ok installed\" ;; esac; done\n");
}

// The build's line among the calls ("" when there is none).
std::string BuildCall(const std::string& calls) {
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("cmake --build ", 0) == 0) return line + " ";
  }
  return "";
}

std::string Cores() {
  ProcessResult result = ProcessFactory({"nproc"}).CaptureOutput().Run();
  std::string cores = result.standardOutput;
  while (!cores.empty() && (cores.back() == '\n' || cores.back() == ' ')) cores.pop_back();
  return cores;
}

TEST(BuildJobs, EveryCommandThatBuildsRunsAndSaysTheJobsCMakeIsToldOf) {
  const std::string cores = Cores();
  ASSERT_FALSE(cores.empty());
  struct Command {
    const char* name;
    std::vector<std::string> arguments;  // after the script; "BUILD" is the build folder
    const char* building;                // what it says before the build, then the folder
  };
  const Command commands[] = {
      {"scripts/test.sh", {"BUILD"}, "Building the tests in "},
      {"bench/run", {}, "Building the benchmarks in "},
      {"bench/run", {"--short", "BUILD"}, "has no benchmark program yet; building it there (target zq_bench; "},
      {"fuzz/run", {"0", "fuzz_properties"}, "Building the fuzz targets in "},
  };
  struct Setting {
    std::vector<std::string> environment;
    std::string jobs;     // "": one a core
    const char* said;     // after the number of jobs
    const char* refused;  // on stderr, or nullptr
  };
  const Setting settings[] = {
      {{}, "", " jobs at once, one a core (CMAKE_BUILD_PARALLEL_LEVEL sets how many)", nullptr},
      {{"CMAKE_BUILD_PARALLEL_LEVEL=3"}, "3", " jobs at once, as CMAKE_BUILD_PARALLEL_LEVEL says", nullptr},
      {{"CMAKE_BUILD_PARALLEL_LEVEL=17"}, "17", " jobs at once, as CMAKE_BUILD_PARALLEL_LEVEL says", nullptr},
      {{"CMAKE_BUILD_PARALLEL_LEVEL=0"}, "", " jobs at once, one a core",
       "CMAKE_BUILD_PARALLEL_LEVEL='0' is not a number of jobs;\n  building with one a core\n"},
      {{"CMAKE_BUILD_PARALLEL_LEVEL=two"}, "", " jobs at once, one a core",
       "CMAKE_BUILD_PARALLEL_LEVEL='two' is not a number of jobs;\n  building with one a core\n"},
      {{"CMAKE_BUILD_PARALLEL_LEVEL=-j4"}, "", " jobs at once, one a core",
       "CMAKE_BUILD_PARALLEL_LEVEL='-j4' is not a number of jobs;\n  building with one a core\n"},
  };
  for (const Command& command : commands) {
    for (const Setting& setting : settings) {
      SCOPED_TRACE(std::string(command.name) + " " +
                   (setting.environment.empty() ? "(not set)" : setting.environment[0]));
      TempDir tools;
      TempDir build;
      const std::string calls = tools / "calls";
      WriteTools(tools, calls);
      if (command.arguments.size() > 1 && command.arguments[0] == "--short")
        std::ofstream(build / "CMakeCache.txt") << "# configured\n";
      std::vector<std::string> argv = {"env",
                                       "-u",
                                       "CMAKE_BUILD_PARALLEL_LEVEL",
                                       "-u",
                                       "FUZZ_JOBS",
                                       "PATH=" + tools.path() + ":" + getenv("PATH"),
                                       "BENCH_BUILD_DIR=" + build.path(),
                                       "FUZZ_BUILD_DIR=" + build.path()};
      argv.insert(argv.end(), setting.environment.begin(), setting.environment.end());
      argv.push_back("bash");
      argv.push_back(std::string(ZQ_SOURCE_DIR) + "/" + command.name);
      for (const std::string& argument : command.arguments) argv.push_back(argument == "BUILD" ? build.path() : argument);
      ProcessResult result = ProcessFactory(argv).CaptureOutput().Run();
      const std::string output = result.standardOutput + result.standardError;
      EXPECT_EQ(result.state, ProcessResult::EXITED);
      EXPECT_EQ(result.code, 0) << output << ReadFile(calls);

      const std::string jobs = setting.jobs.empty() ? cores : setting.jobs;
      const std::string build_call = BuildCall(ReadFile(calls));
      EXPECT_NE(build_call.find(" -j" + jobs + " "), std::string::npos) << ReadFile(calls);
      EXPECT_EQ(build_call.find(" -j", build_call.find(" -j") + 1), std::string::npos) << build_call;
      EXPECT_NE(result.standardOutput.find(command.building), std::string::npos) << output;
      EXPECT_NE(result.standardOutput.find(jobs + setting.said + ") ..."), std::string::npos) << output;
      if (setting.refused != nullptr) {
        EXPECT_NE(result.standardError.find(std::string(": ") + setting.refused), std::string::npos) << output;
      } else {
        EXPECT_EQ(result.standardError.find("not a number of jobs"), std::string::npos) << output;
      }
    }
  }
}

// fuzz/run's own setting wins over CMake's; a wrong one is said as CMake's is.
TEST(BuildJobs, TheFuzzBuildsOwnSettingComesFirst) {
  const std::string cores = Cores();
  struct Case {
    std::vector<std::string> environment;
    std::string jobs;  // "": one a core
    const char* said;
  };
  const Case cases[] = {
      {{"FUZZ_JOBS=2", "CMAKE_BUILD_PARALLEL_LEVEL=3"}, "2", " jobs at once, as FUZZ_JOBS says)"},
      {{"FUZZ_JOBS=", "CMAKE_BUILD_PARALLEL_LEVEL=3"}, "3", " jobs at once, as CMAKE_BUILD_PARALLEL_LEVEL says)"},
      {{"FUZZ_JOBS=many", "CMAKE_BUILD_PARALLEL_LEVEL=3"}, "", " jobs at once, one a core)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment[0]);
    TempDir tools;
    TempDir build;
    const std::string calls = tools / "calls";
    WriteTools(tools, calls);
    std::vector<std::string> argv = {"env", "-u", "CMAKE_BUILD_PARALLEL_LEVEL", "-u", "FUZZ_JOBS",
                                     "PATH=" + tools.path() + ":" + getenv("PATH"), "FUZZ_BUILD_DIR=" + build.path()};
    argv.insert(argv.end(), c.environment.begin(), c.environment.end());
    for (const std::string& word : {std::string("bash"), std::string(ZQ_SOURCE_DIR) + "/fuzz/run",
                                     std::string("0"), std::string("fuzz_properties")})
      argv.push_back(word);
    ProcessResult result = ProcessFactory(argv).CaptureOutput().Run();
    EXPECT_EQ(result.code, 0) << result.standardOutput << result.standardError;
    const std::string jobs = c.jobs.empty() ? cores : c.jobs;
    EXPECT_NE(BuildCall(ReadFile(calls)).find(" -j" + jobs + " "), std::string::npos) << ReadFile(calls);
    EXPECT_NE(result.standardOutput.find(jobs + c.said), std::string::npos) << result.standardOutput;
  }
}

}  // namespace
