#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// Lets the owner of an idle socket learn without a system call whether
// anything has come since: one thread of the process waits (epoll) on the
// notification descriptors of every armed watch and raises the watch's flag
// when its descriptor becomes readable. A pipe asked again and again without
// waiting (a device tick's requests and server events, the main loop's
// heartbeats) then answers "nothing" from the flag instead of polling.
//
// What the descriptor proves. A ZeroMQ socket's notification descriptor
// (ZMQ_FD) becomes readable when a command reaches the socket: a message
// into a pipe that was found empty, but also a new connection, a peer that
// left or a subscription. So a readable descriptor proves nothing: receive
// to find out. A quiet one proves that nothing came only after a receive
// found the socket empty, with nothing done on the socket since (a send, a
// poll or a receive that returned a message all take in commands and leave
// messages behind that no later signal announces). Arm a watch only then.
//
// Delay. A report reaches the flag when the watching thread has run, a
// wake-up after the descriptor signalled; the transport's own I/O thread
// stands between the peer and the descriptor in the same way. A receive in
// that gap answers "nothing" for a message that is there: an owner that
// sleeps between its receives waits on the descriptor itself meanwhile and
// reports what it saw (see AMessageContext::SleepUntil).
//
// Threads and ownership. The watch belongs to the pipe whose socket owns
// the descriptor and is used under that pipe's lock; the watching thread
// only raises the flag, and only while the watch exists. Each report
// disarms the watch until its owner arms it again. Destroy the watch before
// the socket is closed: that takes the descriptor out of the set.
class ArrivalWatch {
 public:
  // A watch of fd, not yet armed; null when the process cannot watch
  // (the receives then ask the transport each time).
  static std::unique_ptr<ArrivalWatch> Create(int fd);
  ~ArrivalWatch();
  ArrivalWatch(const ArrivalWatch&) = delete;
  ArrivalWatch& operator=(const ArrivalWatch&) = delete;

  // Armed, and the descriptor has not signalled since.
  bool Quiet() const { return armed_ && !raised_.load(std::memory_order_acquire); }
  // The owner saw the descriptor signal itself (it waited on it): the same
  // as a report of the watching thread, without that thread's wake-up.
  void Report() { raised_.store(true, std::memory_order_release); }
  // Takes in a report before a receive attempt: a raised watch is disarmed.
  void TakeReport() {
    if (raised_.exchange(false, std::memory_order_acq_rel)) armed_ = false;
  }
  bool IsArmed() const { return armed_; }
  // Watches for the next signal. Call only right after a receive found the
  // socket empty; false (logged once) when the descriptor cannot be watched.
  bool Arm();

 private:
  explicit ArrivalWatch(int fd) : fd_(fd) {}

  const int fd_;
  uint64_t id_ = 0;      // the watcher's key for this watch
  bool added_ = false;   // in the watcher's set (armed or not)
  bool armed_ = false;   // armed, or a report is on its way to raised_
  bool failed_ = false;  // the descriptor cannot be watched
  std::atomic<bool> raised_{false};  // set by the watching thread

  friend class ArrivalWatcher;
};
