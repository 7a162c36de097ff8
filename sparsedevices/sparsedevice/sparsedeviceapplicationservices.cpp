#include "sparsedeviceapplicationservices.h"

#include <sys/eventfd.h>
#include <unistd.h>

SparseDeviceApplicationServices::SparseDeviceApplicationServices()
    : stopDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool SparseDeviceApplicationServices::RequestStop() {
  bool wasRequested = stopRequested.exchange(true);
  notifyPending.exchange(true);
  if (!wasRequested && stopDescriptor.IsValid()) {
    const uint64_t one = 1;
    // Non-blocking, and the counter cannot fill with one write.
    (void)!write(stopDescriptor.Get(), &one, sizeof(one));
  }
  return wasRequested;
}
