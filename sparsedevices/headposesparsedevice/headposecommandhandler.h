#pragma once

#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"

class HeadposeSparseDevice;

// Answers the head-pose commands on the head-pose device's request/reply
// pipe: read and set confidence, error, mode, position and orientation, and
// request a reset. Every command gets its reply; none is refused.
// Runs on the device's thread only (see the base).
class HeadposeCommandHandler : public ASparseDeviceCommandHandler {
 public:
  void SetDevice(SparseDevice* device) override;
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  bool OnHeadposeGetConfidence(AMessage* message);
  bool OnHeadposeSetConfidence(AMessage* message);
  bool OnHeadposeGetError(AMessage* message);
  bool OnHeadposeSetError(AMessage* message);
  bool OnHeadposeGetMode(AMessage* message);
  bool OnHeadposeSetMode(AMessage* message);
  bool OnHeadposeGetPosition(AMessage* message);
  bool OnHeadposeSetPosition(AMessage* message);
  bool OnHeadposeGetOrientation(AMessage* message);
  bool OnHeadposeSetOrientation(AMessage* message);
  bool OnResetHeadpose(AMessage* message);

 private:
  // The request as far as it decodes; undecoded fields keep their defaults.
  template <typename Request>
  Request Decode(AMessage* message);
  bool Reply(const google::protobuf::MessageLite& reply);

  HeadposeSparseDevice* headposeDevice_ = nullptr;  // not owned: the device owns this handler
};
