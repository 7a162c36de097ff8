#pragma once

#include "ieventsender.h"

class SparseDevice;

// The event sender a device keeps for itself; it must not outlive the device.
class RawSparseDeviceEventSender : public IEventSender {
 public:
  explicit RawSparseDeviceEventSender(SparseDevice* device) : device_(device) {}
  void Send(const google::protobuf::MessageLite& event) override;

 private:
  SparseDevice* device_;  // not owned; may be null
};
