#pragma once

#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"
#include "headposecommands.pb.h"

class HeadposeSparseDevice;

// Answers the head-pose commands on the head-pose device's request/reply
// pipe: read and set confidence, error, mode, position and orientation, and
// request a reset. Every command that decodes gets its reply (the base
// refuses one that does not). Runs on the device's thread only (see the
// base).
class HeadposeCommandHandler : public ASparseDeviceCommandHandler {
 public:
  bool SetDevice(SparseDevice* device) override;
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  bool OnHeadposeGetConfidence(const zq::sd::HeadposeGetConfidence& request);
  bool OnHeadposeSetConfidence(const zq::sd::HeadposeSetConfidence& request);
  bool OnHeadposeGetError(const zq::sd::HeadposeGetError& request);
  bool OnHeadposeSetError(const zq::sd::HeadposeSetError& request);
  bool OnHeadposeGetMode(const zq::sd::HeadposeGetMode& request);
  bool OnHeadposeSetMode(const zq::sd::HeadposeSetMode& request);
  bool OnHeadposeGetPosition(const zq::sd::HeadposeGetPosition& request);
  bool OnHeadposeSetPosition(const zq::sd::HeadposeSetPosition& request);
  bool OnHeadposeGetOrientation(const zq::sd::HeadposeGetOrientation& request);
  bool OnHeadposeSetOrientation(const zq::sd::HeadposeSetOrientation& request);
  bool OnResetHeadpose(const zq::sd::ResetHeadpose& request);

 private:
  // Not owned: the device owns this handler. Set by SetDevice, which refuses
  // any other device, so never null while the device keeps the handler.
  HeadposeSparseDevice* headposeDevice_ = nullptr;
};
