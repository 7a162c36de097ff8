// Linked into a test program whose files stand for a home on a network file
// system (NFS): there the kernel takes a flock as a byte-range lock over the
// whole file, and an exclusive one needs a descriptor open for writing; on
// one open for reading only the call fails with EBADF. This program's own
// flock keeps that rule, for every descriptor and in every process it forks,
// and passes each lock the rule allows on to the next definition (the C
// library's).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fdutils_posix.h"
#include "tempdir.h"

extern "C" int flock(int fd, int operation) noexcept {
  if ((operation & LOCK_EX) != 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return -1;  // errno says why (EBADF)
    if ((flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  using Flock = int (*)(int, int);
  static const Flock next = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  return next(fd, operation);
}

namespace {

// The rule is in force here, for the code under test as for the test, and in
// a forked child: an exclusive lock on a descriptor open for reading only
// fails with EBADF; one open for writing takes it, and a shared lock needs
// reading only.
TEST(NetworkHomeLocks, AnExclusiveLockNeedsADescriptorOpenForWriting) {
  TempDir dir;
  const std::string path = dir / "file";
  const auto check = [&path] {
    int wrong = 0;
    UniqueFd reading(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd writing(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    UniqueFd both(open(path.c_str(), O_RDWR | O_CLOEXEC));
    errno = 0;
    if (FlockUninterrupted(reading.Get(), LOCK_EX | LOCK_NB) != -1 || errno != EBADF) wrong |= 1;
    if (FlockUninterrupted(reading.Get(), LOCK_SH | LOCK_NB) != 0) wrong |= 2;
    if (FlockUninterrupted(reading.Get(), LOCK_UN) != 0) wrong |= 4;
    if (FlockUninterrupted(writing.Get(), LOCK_EX | LOCK_NB) != 0) wrong |= 8;
    if (FlockUninterrupted(both.Get(), LOCK_EX | LOCK_NB) != -1 || errno != EWOULDBLOCK) wrong |= 16;
    if (FlockUninterrupted(writing.Get(), LOCK_UN) != 0) wrong |= 32;
    if (FlockUninterrupted(both.Get(), LOCK_EX | LOCK_NB) != 0) wrong |= 64;
    return wrong;
  };
  EXPECT_EQ(check(), 0);
  const pid_t child = fork();
  if (child == 0) _exit(check());
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "in a forked child";
}

}  // namespace
