#pragma once

#include <chrono>

// An fd that is closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool IsValid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the fd; false (errno set) when close failed.
  bool Reset();

 private:
  int fd_ = -1;
};

// flock, retried when a signal interrupts it.
int FlockUninterrupted(int fd, int operation);

// Takes an exclusive flock, waiting until the deadline (time_point::max():
// without limit). 0 on success; -1 with errno set otherwise, EWOULDBLOCK
// when the deadline passed.
int FlockExclusiveUntil(int fd, std::chrono::steady_clock::time_point deadline);
