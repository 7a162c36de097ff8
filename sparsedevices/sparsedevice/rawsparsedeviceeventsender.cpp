/*
 * Queues the event on the device it was built with; with a null device the event is dropped.
 */
#include "rawsparsedeviceeventsender.h"

#include "sparsedevice.h"

void RawSparseDeviceEventSender::Send(const google::protobuf::MessageLite& event) {
  if (device_ != nullptr) device_->QueueSparseDeviceEvent(event);
}
