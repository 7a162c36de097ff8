// Linked into test programs whose cases touch per-user state (the server
// registry, the configuration directory): every test process gets a HOME of
// its own before anything reads it, so `ctest -j` cases never meet.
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
