#include "sparsedeviceapplicationservices.h"

bool SparseDeviceApplicationServices::RequestStop() {
  bool wasRequested = stopRequested.exchange(true);
  notifyPending.exchange(true);
  return wasRequested;
}
