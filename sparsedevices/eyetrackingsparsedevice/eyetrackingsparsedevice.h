#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "eyetracking.pb.h"
#include "eyetrackingactionfactory.h"
#include "sparsedevice.h"
#include "transformdispatcherslot.h"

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
// main thread and the peripheral devices' threads. The dispatchers are set
// by Init and cleared by Uninit in slots any thread copies them from (the
// dispatchers lock themselves), the state record is guarded by stateMutex_;
// the changed flag is atomic.
class EyeTrackingSparseDevice : public SparseDevice {
 public:
  EyeTrackingSparseDevice();
  ~EyeTrackingSparseDevice() override;

  bool Init(const ManifestProcessor::ManifestData& data,
            SparseDeviceApplicationServices* application) override;
  // Drops the dispatchers and the state channel before the base deletes the
  // channels.
  void Uninit() override;

  // Any thread. Empty before Init made them, from Uninit on, and from the
  // start of each Init until it made new ones.
  std::shared_ptr<TransformDispatcher> GetFixationTransformDispatcher() const {
    return fixationDispatcher_.Get();
  }
  std::shared_ptr<TransformDispatcher> GetLeftCenterTransformDispatcher() const {
    return leftCenterDispatcher_.Get();
  }
  std::shared_ptr<TransformDispatcher> GetRightCenterTransformDispatcher() const {
    return rightCenterDispatcher_.Get();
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

  // Host thread: drops the dispatchers and the state channel.
  void ForgetChannels();

  // Filled by Init and cleared by Uninit on the host thread, copied by any
  // thread.
  TransformDispatcherSlot fixationDispatcher_;
  TransformDispatcherSlot leftCenterDispatcher_;
  TransformDispatcherSlot rightCenterDispatcher_;

  // Host thread; owned by the base's producer table. Cleared by Uninit and
  // at the start of every Init.
  ChannelProducer* stateChannel_ = nullptr;

  // Raised under stateMutex_, tested by OnUpdate without it.
  std::atomic<bool> stateChanged_{false};
  // Guarded by stateMutex_, which is held while the state is sent.
  mutable std::mutex stateMutex_;
  EyeTrackingStateData state_;

  EyeTrackingActionFactory actionFactory_;
};
