// Linked into test programs whose cases touch per-user state (the server
// registry, the configuration directory, the turn to start devices): every
// test process gets a HOME of its own before anything reads it, so `ctest -j`
// cases never meet, and the programs it starts inherit it. The turn's folder
// otherwise follows from the user database, not HOME: the tests name one in
// their HOME, so the real home is left alone.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct IsolatedHome {
  std::string dir;
  IsolatedHome() {
    std::string pattern = "/tmp/zqtest-home-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    setenv("HOME", dir.c_str(), 1);
    setenv("ZQ_START_TURN_FOLDER", (dir + "/turns").c_str(), 1);
    unsetenv("USERPROFILE");
    unsetenv("ZQ_DAZ_ADDRESS");
    unsetenv("ZQ_DAZ_NAME");
  }
  ~IsolatedHome() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

IsolatedHome g_isolatedHome;

}  // namespace
