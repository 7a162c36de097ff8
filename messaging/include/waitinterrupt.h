#pragma once

// Lets a stop end the finite waits of pipes on one thread: while a
// ScopedWaitInterrupt lives, every wait of a pipe on its thread also watches
// the descriptor and gives up as soon as it becomes readable. A program's
// start-up waits seconds for a slow peer; with this a stop ends that wait at
// once instead of after its time-out. Waits without a limit and attempts
// without waiting are not affected.
class ScopedWaitInterrupt {
 public:
  // fd < 0: no interrupt for this scope.
  explicit ScopedWaitInterrupt(int fd);
  ~ScopedWaitInterrupt();
  ScopedWaitInterrupt(const ScopedWaitInterrupt&) = delete;
  ScopedWaitInterrupt& operator=(const ScopedWaitInterrupt&) = delete;

  // The calling thread's descriptor, or -1.
  static int Current();

 private:
  int previous_;
};
