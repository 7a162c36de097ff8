// Cleans up after a fuzz target, however the target ends. Crashes, sanitizer
// reports, time-outs and the fuzzer's own exits (_Exit, abort) run no
// destructors and no atexit handlers, and a killed target runs nothing at
// all; a stand-in server it started would go on running and its scratch
// directory would stay.
//
//   scratchguard <directory>
//
// The target starts it with a pipe on its standard input and writes the ids
// of the processes it starts there, one a line. The pipe's last writer is
// the target, so end of file means the target has ended: then those
// processes are killed and the directory is removed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

// A pidfd names the very process even if it ends and its id is reused
// before the target does.
int OpenPidfd(long pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

void KillAndWait(int pidfd) {
  if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) return;  // already gone
  // The directory goes only once nothing writes there any more.
  pollfd entry{pidfd, POLLIN, 0};
  while (poll(&entry, 1, 5000) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>  (process ids to kill on standard input)\n", argv[0]);
    return 2;
  }
  // The target waits for this first process, so the guard goes on in a
  // grandchild: one that is not the target's descendant and not in its
  // session, so that killing the target's process tree or group (ctest does
  // on a time-out; a terminal's Ctrl-C does) leaves the guard to clean up.
  const pid_t guard = fork();
  if (guard < 0) {
    perror("scratchguard: fork");
    return 1;
  }
  if (guard > 0) return 0;
  setsid();
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);

  std::vector<int> pidfds;
  std::string pending;
  char buffer[256];
  while (true) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const long pid = strtol(pending.substr(0, end).c_str(), nullptr, 10);
      const int pidfd = pid > 0 ? OpenPidfd(pid) : -1;
      if (pidfd >= 0)
        pidfds.push_back(pidfd);
      else
        fprintf(stderr, "scratchguard: cannot watch process '%s'\n", pending.substr(0, end).c_str());
    }
  }

  for (int pidfd : pidfds) KillAndWait(pidfd);
  std::error_code error;
  std::filesystem::remove_all(argv[1], error);
  if (error) fprintf(stderr, "scratchguard: cannot remove %s: %s\n", argv[1], error.message().c_str());
  return 0;
}
