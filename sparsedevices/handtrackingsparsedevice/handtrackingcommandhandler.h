#pragma once

#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"
#include "handtrackingcommands.pb.h"

class HandTrackingSparseDevice;

// Answers the hand-tracking device's requests: read and set one hand's
// tracking state, and the platform interface's create, destroy and
// set-configuration requests, which this handler answers as not implemented
// (MockHandTrackingCommandHandler answers them). Runs on the device's thread
// only (see the base).
class HandTrackingCommandHandler : public ASparseDeviceCommandHandler {
 public:
  bool SetDevice(SparseDevice* device) override;
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  virtual bool OnZQHandTrackingCreate(AMessage* message);
  virtual bool OnZQHandTrackingDestroy(AMessage* message);
  virtual bool OnZQHandTrackingSetConfiguration(AMessage* message);
  virtual bool OnSetHandTrackingState(const zq::sd::SetHandTrackingState& request);
  virtual bool OnGetHandTrackingState(const zq::sd::GetHandTrackingState& request);

 protected:
  // Not owned: the device owns this handler. Set by SetDevice, which refuses
  // any other device, so never null while the device keeps the handler.
  HandTrackingSparseDevice* handTrackingDevice_ = nullptr;
};
