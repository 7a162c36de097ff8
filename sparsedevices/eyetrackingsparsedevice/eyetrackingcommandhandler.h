#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"

class EyeTrackingSparseDevice;
class TransformDispatcher;

// Answers the eye-tracking commands on the eye-tracking device's
// request/reply pipe: positions of the fixation and the eye centres,
// confidences, blinks, error and calibration status. The six orientation
// commands are answered as not implemented. Runs on the device's thread
// only (see the base).
class EyeTrackingCommandHandler : public ASparseDeviceCommandHandler {
 public:
  void SetDevice(SparseDevice* device) override;
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  bool OnGetEyeFixationPosition(AMessage* message);
  bool OnSetEyeFixationPosition(AMessage* message);
  bool OnGetEyeLeftCenterPosition(AMessage* message);
  bool OnSetEyeLeftCenterPosition(AMessage* message);
  bool OnGetEyeRightCenterPosition(AMessage* message);
  bool OnSetEyeRightCenterPosition(AMessage* message);
  bool OnGetEyeFixationOrientation(AMessage* message);
  bool OnSetEyeFixationOrientation(AMessage* message);
  bool OnGetEyeLeftCenterOrientation(AMessage* message);
  bool OnSetEyeLeftCenterOrientation(AMessage* message);
  bool OnGetEyeRightCenterOrientation(AMessage* message);
  bool OnSetEyeRightCenterOrientation(AMessage* message);
  bool OnGetFixationConfidence(AMessage* message);
  bool OnSetFixationConfidence(AMessage* message);
  bool OnGetLeftCenterConfidence(AMessage* message);
  bool OnSetLeftCenterConfidence(AMessage* message);
  bool OnGetRightCenterConfidence(AMessage* message);
  bool OnSetRightCenterConfidence(AMessage* message);
  bool OnGetLeftBlink(AMessage* message);
  bool OnSetLeftBlink(AMessage* message);
  bool OnGetRightBlink(AMessage* message);
  bool OnSetRightBlink(AMessage* message);
  bool OnGetError(AMessage* message);
  bool OnSetError(AMessage* message);
  bool OnGetCalibrationStatus(AMessage* message);
  bool OnSetCalibrationStatus(AMessage* message);

 private:
  using DispatcherGetter = std::shared_ptr<TransformDispatcher> (EyeTrackingSparseDevice::*)() const;

  // The request as far as it decodes; undecoded fields keep their defaults.
  template <typename Request>
  Request Decode(AMessage* message);
  bool Reply(const google::protobuf::MessageLite& reply);
  template <typename Request, typename ReplyMessage>
  bool GetPosition(AMessage* message, DispatcherGetter getter);
  template <typename Request, typename ReplyMessage>
  bool SetPosition(AMessage* message, DispatcherGetter getter);

  EyeTrackingSparseDevice* eyeDevice_ = nullptr;  // not owned: the device owns this handler
};
