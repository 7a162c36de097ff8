#include "forkedchildren.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace {
// Set in a child forked by a test.
std::atomic<bool> g_forkedByTest{false};
}  // namespace

// A sanitizer build's leak check at the end of a child forked while threads
// run takes what those threads held for lost, and spins on the allocator
// locks they may have held at the fork: it is not for such a child. (The
// leak check calls this when the process ends.)
extern "C" int __lsan_is_turned_off() { return g_forkedByTest ? 1 : 0; }

void MarkForkedByTest() { g_forkedByTest = true; }

ChildrenEnded WaitForChildren(std::vector<pid_t> children, std::chrono::milliseconds deadline) {
  ChildrenEnded ended;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!children.empty() && std::chrono::steady_clock::now() < end) {
    for (auto it = children.begin(); it != children.end();) {
      int status = 0;
      const pid_t done = waitpid(*it, &status, WNOHANG);
      if (done == 0 || (done < 0 && errno == EINTR)) {
        ++it;
        continue;
      }
      ++(done == *it && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ended.cleanly : ended.otherwise);
      it = children.erase(it);
    }
    if (!children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (pid_t pid : children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ++ended.killed;
  }
  return ended;
}
