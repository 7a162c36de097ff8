/*
 * Creates the eventfd behind the stop descriptor and raises the stop: the flag is set before the
 * descriptor is written, so a thread woken by it finds the flag set.
 */
#include "sparsedeviceapplicationservices.h"

#include <sys/eventfd.h>
#include <unistd.h>

SparseDeviceApplicationServices::SparseDeviceApplicationServices()
    : stopDescriptor_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool SparseDeviceApplicationServices::RequestStop() {
  bool wasRequested = stopRequested_.exchange(true);
  notifyPending_.exchange(true);
  if (!wasRequested && stopDescriptor_.IsValid()) {
    const uint64_t one = 1;
    // Non-blocking, and the counter cannot fill with one write.
    (void)!write(stopDescriptor_.Get(), &one, sizeof(one));
  }
  return wasRequested;
}
