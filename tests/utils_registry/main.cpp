// Test entry point. "--helper <command> ..." runs one helper command for a
// cross-process test; otherwise the tests run with a HOME of their own, so
// that named mutexes, file-backed memory and the registry (all in the user
// configuration directory) are this process's alone and ctest -j is safe.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "childprocess.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--helper") {
    return RunHelper(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "zq_registry_home.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  setenv("HOME", pattern.c_str(), 1);
  unsetenv("USERPROFILE");
  unsetenv("ZQ_DAZ_ADDRESS");
  unsetenv("ZQ_DAZ_NAME");
  testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return result;
}
