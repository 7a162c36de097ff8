/*
 * Puts events on the device's queue, from which its host thread sends them.
 */
#include "sparsedeviceeventsender.h"

#include "sparsedevice.h"

void SparseDeviceEventSender::Send(const google::protobuf::MessageLite& event) {
  if (std::shared_ptr<SparseDevice> locked = device_.lock()) locked->QueueSparseDeviceEvent(event);
}
