/*
 * Starts the test binary again as a helper and exchanges lines with it over two pipes. What
 * arrives collects in one buffer, which ReadMore fills under a deadline, ReadLine takes lines from
 * and ReadAll empties. The pid also serves as the state: it is above zero from the spawn until
 * Wait has collected the child, and after that Wait and Kill do nothing more.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

HelperProcess::HelperProcess(const std::vector<std::string>& arguments) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the parent's pipe ends out of its children: a copy of the write end in
  // another helper would hold back the end of input. The copies made by dup2 on 0 and 1 lack the
  // flag and stay open.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);

  std::string self = "/proc/self/exe";
  std::vector<std::string> all{self, "--helper"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int result = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  // As long as the parent kept this write end open, reading would not see the end of the output.
  close(fromChild[1]);
  input = toChild[1];
  output = fromChild[0];
  if (result != 0) {
    pid = -1;
    throw std::runtime_error("posix_spawn failed");
  }
}

HelperProcess::~HelperProcess() {
  if (pid > 0) {
    Kill();
  }
  CloseInput();
  if (output >= 0) close(output);
}

bool HelperProcess::ReadMore(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each round, so a signal that interrupts poll does not lengthen the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{output, POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[4096];
    ssize_t got = read(output, chunk, sizeof(chunk));
    if (got <= 0) return false;
    buffered.append(chunk, static_cast<size_t>(got));
    return true;
  }
}

std::string HelperProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end = buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    // An unfinished line stays in the buffer, where a later ReadAll still finds it.
    if (!ReadMore(deadline)) return std::string();
  }
}

std::string HelperProcess::ReadAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ReadMore(deadline)) {
  }
  std::string all;
  all.swap(buffered);
  return all;
}

void HelperProcess::WriteLine(const std::string& line) {
  std::string text = line + "\n";
  if (input >= 0 && write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("write to helper failed");
  }
}

void HelperProcess::CloseInput() {
  if (input >= 0) close(input);
  input = -1;
}

int HelperProcess::Wait() {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Once collected, the number may be given to another process, which a later Kill must not hit.
  pid = -1;
  if (waited < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void HelperProcess::Kill() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  Wait();
}
