#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "eyetracking.pb.h"
#include "eyetrackingactionfactory.h"
#include "sparsedevice.h"

class ChannelProducer;
class TransformDispatcher;

// The published eye-tracking state.
struct EyeTrackingStateData {
  float fixationConfidence = 1.0f;
  float leftCenterConfidence = 1.0f;
  float rightCenterConfidence = 1.0f;
  bool leftBlink = false;
  bool rightBlink = false;
  zq::sd::ZQEyeTrackingError error = static_cast<zq::sd::ZQEyeTrackingError>(0);
  zq::sd::ZQEyeTrackingCalibrationStatus calibrationStatus =
      static_cast<zq::sd::ZQEyeTrackingCalibrationStatus>(0);
};

// The simulated eye tracker: the eye fixation and the two eye centres are
// poses in transform dispatchers that publish every change on their
// channels; the state record (confidences, blinks, error, calibration) is
// published whole on the first tick after it changed. Driven by the
// eye-tracking actions and by the commands of its EyeTrackingCommandHandler.
//
// Threads. Init, OnUpdate and the command handler run on the device's host
// thread; actions call the dispatcher accessors and the setters from the
// main thread and the peripheral devices' threads. The dispatcher pointers
// are guarded by dispatcherMutex_ (the dispatchers lock themselves), the
// state record by stateMutex_; the changed flag is atomic.
class EyeTrackingSparseDevice : public SparseDevice {
 public:
  EyeTrackingSparseDevice();
  ~EyeTrackingSparseDevice() override;

  bool Init(const ManifestProcessor::ManifestData& data,
            SparseDeviceApplicationServices* application) override;

  // Any thread. Empty before Init made them, and from the start of each
  // Init until it made new ones.
  std::shared_ptr<TransformDispatcher> GetFixationTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    return fixationDispatcher_;
  }
  std::shared_ptr<TransformDispatcher> GetLeftCenterTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    return leftCenterDispatcher_;
  }
  std::shared_ptr<TransformDispatcher> GetRightCenterTransformDispatcher() const {
    std::lock_guard<std::mutex> lock(dispatcherMutex_);
    return rightCenterDispatcher_;
  }

  // Any thread.
  float GetFixationConfidence() const;
  float GetLeftCenterConfidence() const;
  float GetRightCenterConfidence() const;
  bool GetLeftBlink() const;
  bool GetRightBlink() const;
  zq::sd::ZQEyeTrackingError GetError() const;
  zq::sd::ZQEyeTrackingCalibrationStatus GetCalibrationStatus() const;

  // Any thread; always true. Confidences are clamped to [0, 1] (a NaN stays
  // NaN); a confidence or blink equal to the stored value is no change,
  // while error, calibration status and whole states always publish again.
  // Error and calibration status must be values of their enumerations.
  bool SetFixationConfidence(float confidence);
  bool SetLeftCenterConfidence(float confidence);
  bool SetRightCenterConfidence(float confidence);
  bool SetLeftBlink(bool blink);
  bool SetRightBlink(bool blink);
  bool SetError(zq::sd::ZQEyeTrackingError error);
  bool SetCalibrationStatus(zq::sd::ZQEyeTrackingCalibrationStatus status);
  bool SetState(const EyeTrackingStateData& state);

  EyeTrackingActionFactory& GetActionFactory() { return actionFactory_; }

 protected:
  bool OnUpdate() override;

 private:
  bool SetConfidence(float EyeTrackingStateData::*field, float confidence);
  bool SetBlink(bool EyeTrackingStateData::*field, bool blink);

  // Host thread: the channel named by a setting, or null.
  ChannelProducer* FindProducerChannelBySetting(const std::string& setting);
  ChannelObserver* FindObserverChannelBySetting(const std::string& setting);

  // Written by Init on the host thread, copied by any thread.
  mutable std::mutex dispatcherMutex_;
  std::shared_ptr<TransformDispatcher> fixationDispatcher_;
  std::shared_ptr<TransformDispatcher> leftCenterDispatcher_;
  std::shared_ptr<TransformDispatcher> rightCenterDispatcher_;

  // Host thread; owned by the base's producer table. Cleared at the start of
  // every Init, since the base deleted the channels of the last one.
  ChannelProducer* stateChannel_ = nullptr;

  // Raised under stateMutex_, tested by OnUpdate without it.
  std::atomic<bool> stateChanged_{false};
  // Guarded by stateMutex_, which is held while the state is sent.
  mutable std::mutex stateMutex_;
  EyeTrackingStateData state_;

  EyeTrackingActionFactory actionFactory_;
};
