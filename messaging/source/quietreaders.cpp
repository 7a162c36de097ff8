#include "quietreaders.h"

#include <poll.h>

#include <array>
#include <cerrno>

#include "amessagepipes.h"

void CheckQuietReaders(std::initializer_list<AMessageReader*> readers) {
  constexpr size_t kMaxReaders = 8;
  std::array<pollfd, kMaxReaders> fds{};
  std::array<AMessageReader*, kMaxReaders> checked{};
  size_t count = 0;
  for (AMessageReader* reader : readers) {
    if (reader == nullptr || count == kMaxReaders) continue;
    const int fd = reader->QuietDescriptor();
    if (fd < 0) continue;
    fds[count] = pollfd{fd, POLLIN, 0};
    checked[count++] = reader;
  }
  // A single reader gains nothing: its own receive polls just the same.
  if (count < 2) return;
  int ready;
  do {
    ready = poll(fds.data(), count, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return;  // the receives find out for themselves
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) checked[i]->ConfirmQuiet();
  }
}
