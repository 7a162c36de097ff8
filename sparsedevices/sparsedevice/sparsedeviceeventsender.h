#pragma once

#include <memory>

#include "ieventsender.h"

class SparseDevice;

// An event sender for code that must outlive the device: it holds the device
// only while a Send runs, and does nothing once the device is gone.
class SparseDeviceEventSender : public IEventSender {
 public:
  explicit SparseDeviceEventSender(std::weak_ptr<SparseDevice> device) : device_(std::move(device)) {}
  void Send(const google::protobuf::MessageLite& event) override;

 private:
  std::weak_ptr<SparseDevice> device_;
};
