#pragma once

#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"
#include "sparsedevicerequests.pb.h"

// The requests every sparse device answers: logging parameters, its
// configuration and conversions of configuration manifests, its update rate,
// statistics, recording and playback, refresh, quit and the server's stop.
// Each device makes one for itself and keeps it under key 0. Runs on the
// device's thread, inside the device's tick.
class SparseDeviceCommandHandler : public ASparseDeviceCommandHandler {
 public:
  SparseDeviceCommandHandler() = default;

  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  // A derived handler may answer these differently.
  virtual bool OnStartRecording(const zq::sd::StartRecording& request);
  virtual bool OnStopRecording(AMessage* message);
  virtual bool OnStartPlayback(AMessage* message);
  virtual bool OnStopPlayback(AMessage* message);

  bool OnGetLogParameters(const zq::sd::GetLogParameters& request);
  bool OnSetLogParameters(const zq::sd::SetLogParameters& request);
  bool OnGetConfigurationPropertyInfo(const zq::sd::GetConfigurationPropertyInfo& request);
  bool OnGetDeviceConfiguration(const zq::sd::GetDeviceConfiguration& request);
  bool OnSetDeviceConfiguration(const zq::sd::SetDeviceConfiguration& request);
  bool OnResetDeviceConfiguration(const zq::sd::ResetDeviceConfiguration& request);
  bool OnDeserializeDeviceConfiguration(const zq::sd::DeserializeDeviceConfiguration& request);
  bool OnSerializeDeviceConfiguration(const zq::sd::SerializeDeviceConfiguration& request);
  bool OnDeserializeMultiDeviceConfiguration(const zq::sd::DeserializeMultiDeviceConfiguration& request);
  bool OnSerializeMultiDeviceConfiguration(const zq::sd::SerializeMultiDeviceConfiguration& request);
  bool OnSetDeviceMaximumUpdateRate(const zq::sd::SetDeviceMaximumUpdateRate& request);
  bool OnGetDeviceMaximumUpdateRate(const zq::sd::GetDeviceMaximumUpdateRate& request);
  bool OnNotifyServerStopping(const zq::sd::NotifyServerStopping& request);
  bool OnRefreshDevice(AMessage* message);
  bool OnQuitDevice(AMessage* message);
  bool OnQuitApplication(AMessage* message);
  bool OnRequestStats(AMessage* message);
  bool OnEnableAutomaticStatsCollection(const zq::sd::EnableAutomaticStatsCollection& request);

 private:
  // Requests are decoded with the pipe's own context.
  AMessageContext* GetRequestContext() const override;
};
