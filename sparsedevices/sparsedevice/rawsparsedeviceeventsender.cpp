#include "rawsparsedeviceeventsender.h"

#include "sparsedevice.h"

void RawSparseDeviceEventSender::Send(const google::protobuf::MessageLite& event) {
  if (device != nullptr) device->QueueSparseDeviceEvent(event);
}
