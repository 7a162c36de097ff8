#pragma once

#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"
#include "eyetrackingcommands.pb.h"

class EyeTrackingSparseDevice;

// Answers the eye-tracking commands on the eye-tracking device's
// request/reply pipe: positions of the fixation and the eye centres,
// confidences, blinks, error and calibration status. The six orientation
// commands are answered as not implemented. Runs on the device's thread
// only (see the base).
class EyeTrackingCommandHandler : public ASparseDeviceCommandHandler {
 public:
  bool SetDevice(SparseDevice* device) override;
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  bool OnGetEyeFixationPosition(const zq::sd::GetEyeFixationPosition& request);
  bool OnSetEyeFixationPosition(const zq::sd::SetEyeFixationPosition& request);
  bool OnGetEyeLeftCenterPosition(const zq::sd::GetEyeLeftCenterPosition& request);
  bool OnSetEyeLeftCenterPosition(const zq::sd::SetEyeLeftCenterPosition& request);
  bool OnGetEyeRightCenterPosition(const zq::sd::GetEyeRightCenterPosition& request);
  bool OnSetEyeRightCenterPosition(const zq::sd::SetEyeRightCenterPosition& request);
  bool OnGetEyeFixationOrientation(AMessage* message);
  bool OnSetEyeFixationOrientation(AMessage* message);
  bool OnGetEyeLeftCenterOrientation(AMessage* message);
  bool OnSetEyeLeftCenterOrientation(AMessage* message);
  bool OnGetEyeRightCenterOrientation(AMessage* message);
  bool OnSetEyeRightCenterOrientation(AMessage* message);
  bool OnGetFixationConfidence(const zq::sd::GetFixationConfidence& request);
  bool OnSetFixationConfidence(const zq::sd::SetFixationConfidence& request);
  bool OnGetLeftCenterConfidence(const zq::sd::GetLeftCenterConfidence& request);
  bool OnSetLeftCenterConfidence(const zq::sd::SetLeftCenterConfidence& request);
  bool OnGetRightCenterConfidence(const zq::sd::GetRightCenterConfidence& request);
  bool OnSetRightCenterConfidence(const zq::sd::SetRightCenterConfidence& request);
  bool OnGetLeftBlink(const zq::sd::GetLeftBlink& request);
  bool OnSetLeftBlink(const zq::sd::SetLeftBlink& request);
  bool OnGetRightBlink(const zq::sd::GetRightBlink& request);
  bool OnSetRightBlink(const zq::sd::SetRightBlink& request);
  bool OnGetError(const zq::sd::GetError& request);
  bool OnSetError(const zq::sd::SetError& request);
  bool OnGetCalibrationStatus(const zq::sd::GetCalibrationStatus& request);
  bool OnSetCalibrationStatus(const zq::sd::SetCalibrationStatus& request);

 private:
  // Not owned: the device owns this handler. Set by SetDevice, which refuses
  // any other device, so never null while the device keeps the handler.
  EyeTrackingSparseDevice* eyeDevice_ = nullptr;
};
