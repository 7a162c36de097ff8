// Test entry point. "--helper <command> ..." runs one helper command for a
// cross-process test; otherwise the tests run with a HOME of their own, so
// that named mutexes, file-backed memory and the registry (all in the user
// configuration directory) are this process's alone and ctest -j is safe.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "childprocess.h"
#include "tempdir.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--helper") {
    return RunHelper(std::vector<std::string>(argv + 2, argv + argc));
  }
  TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("USERPROFILE");
  unsetenv("ZQ_DAZ_ADDRESS");
  unsetenv("ZQ_DAZ_NAME");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
