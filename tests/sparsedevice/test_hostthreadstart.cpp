// A host whose thread cannot start: the start throws, and the handler meant
// for the device is deleted with it, not leaked. Thread starts are made to
// fail by this binary's own pthread_create, which passes every other start
// on to the next definition (the sanitizer's or the C library's); the
// binary holds nothing else, so no other test runs beside it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"
#include "sparsedevicemule.h"
#include "testsparsedevice.h"

namespace {

std::atomic<bool> failThreadStarts{false};

// Thread starts fail for its life.
class FailingThreadStarts {
 public:
  FailingThreadStarts() { failThreadStarts = true; }
  ~FailingThreadStarts() { failThreadStarts = false; }
  FailingThreadStarts(const FailingThreadStarts&) = delete;
  FailingThreadStarts& operator=(const FailingThreadStarts&) = delete;
};

// Counts its deletions.
class CountedHandler : public ASparseDeviceCommandHandler {
 public:
  explicit CountedHandler(std::atomic<int>* deletions) : deletions_(deletions) {}
  ~CountedHandler() override { ++*deletions_; }
  bool RegisterHandlers(std::unordered_map<std::string, int>&) override { return true; }

 private:
  std::atomic<int>* deletions_;
};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  if (failThreadStarts) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return next(thread, attr, start, arg);
}

namespace {

TEST(SparseDeviceMuleThreadStart, FailedStartDeletesTheHandler) {
  std::atomic<int> deletions{0};
  SparseDeviceMule<TestSparseDevice> host;
  {
    FailingThreadStarts failing;
    EXPECT_THROW(host.StartDevice(TestSparseDevice::MakeDefaultEntry("Unstarted", "Other"), nullptr,
                                  std::make_unique<CountedHandler>(&deletions)),
                 std::system_error);
  }
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(host.IsRunning());
  EXPECT_TRUE(host.GetSparseDevice().expired());
}

}  // namespace
