// zq_consolelinecost [LINES]: what one console line of 100 bytes costs
// through the console writer, to /dev/null, to a pipe a thread reads and to
// a pseudo-terminal a thread reads. "caller" is what the logging thread
// pays per line; "end to end" adds the writer's flush, so it includes the
// writes themselves. Medians of seven rounds.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "consolewriter.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  const char* name;
  int fd;
  int readEnd;  // -1: nothing to read
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? atoi(argv[1]) : 20000;
  if (lines <= 0) {
    fprintf(stderr, "usage: zq_consolelinecost [LINES]\n");
    return 2;
  }
  const std::string line = std::string(99, 'x') + "\n";
  std::vector<Target> targets;
  targets.push_back({"/dev/null", open("/dev/null", O_WRONLY | O_CLOEXEC), -1});
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == 0) targets.push_back({"pipe, read", fds[1], fds[0]});
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) targets.push_back({"terminal, read", terminal, master});
  }
  ConsoleWriter& writer = ConsoleWriter::Get();
  for (const Target& target : targets) {
    std::atomic<bool> stop{false};
    std::thread reader;
    if (target.readEnd >= 0) {
      reader = std::thread([&] {
        char buffer[65536];
        while (!stop) {
          pollfd entry{target.readEnd, POLLIN, 0};
          if (poll(&entry, 1, 20) > 0) (void)!read(target.readEnd, buffer, sizeof(buffer));
        }
      });
    }
    std::vector<double> caller, endToEnd;
    for (int round = 0; round < 7; ++round) {
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < lines; ++i) writer.Write(target.fd, line);
      const Clock::time_point queued = Clock::now();
      writer.Flush(std::chrono::seconds(30));
      const Clock::time_point written = Clock::now();
      caller.push_back(std::chrono::duration<double, std::nano>(queued - start).count() / lines);
      endToEnd.push_back(std::chrono::duration<double, std::nano>(written - start).count() / lines);
    }
    stop = true;
    if (reader.joinable()) reader.join();
    printf("%-15s caller %6.0f ns/line   end to end %6.0f ns/line   dropped %llu bytes\n", target.name,
           Median(caller), Median(endToEnd), static_cast<unsigned long long>(writer.DroppedBytes(target.fd)));
  }
  return 0;
}
