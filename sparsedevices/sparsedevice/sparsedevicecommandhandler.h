#pragma once

#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"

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
  virtual bool OnStartRecording(AMessage* message);
  virtual bool OnStopRecording(AMessage* message);
  virtual bool OnStartPlayback(AMessage* message);
  virtual bool OnStopPlayback(AMessage* message);

  bool OnGetLogParameters(AMessage* message);
  bool OnSetLogParameters(AMessage* message);
  bool OnGetConfigurationPropertyInfo(AMessage* message);
  bool OnGetDeviceConfiguration(AMessage* message);
  bool OnSetDeviceConfiguration(AMessage* message);
  bool OnResetDeviceConfiguration(AMessage* message);
  bool OnDeserializeDeviceConfiguration(AMessage* message);
  bool OnSerializeDeviceConfiguration(AMessage* message);
  bool OnDeserializeMultiDeviceConfiguration(AMessage* message);
  bool OnSerializeMultiDeviceConfiguration(AMessage* message);
  bool OnSetDeviceMaximumUpdateRate(AMessage* message);
  bool OnGetDeviceMaximumUpdateRate(AMessage* message);
  bool OnNotifyServerStopping(AMessage* message);
  bool OnRefreshDevice(AMessage* message);
  bool OnQuitDevice(AMessage* message);
  bool OnQuitApplication(AMessage* message);
  bool OnRequestStats(AMessage* message);
  bool OnEnableAutomaticStatsCollection(AMessage* message);

 private:
  // Decodes with the pipe's own context; the outcome is not consulted, so a
  // request that does not parse is handled with its fields at their defaults.
  void Decode(AMessage* message, google::protobuf::MessageLite* request);
  bool Reply(const google::protobuf::MessageLite& reply);
};
