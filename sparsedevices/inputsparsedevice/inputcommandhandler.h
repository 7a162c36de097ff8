#pragma once

#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"

class InputSparseDevice;

// Answers the input-controller commands on the input-controller device's
// request/reply pipe (positions, orientations, connection, buttons, trigger,
// touches, touchpad gestures, type, degrees of freedom, reset), and the
// platform interface's three haptics requests, which it answers as not
// implemented. Runs on the device's thread only (see the base).
class InputCommandHandler : public ASparseDeviceCommandHandler {
 public:
  void SetDevice(SparseDevice* device) override;
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  bool OnStartHapticsLED(AMessage* message);
  bool OnStartHapticsEffectLED(AMessage* message);
  bool OnStartHapticsBody(AMessage* message);
  bool OnSetPosition(AMessage* message);
  bool OnGetPosition(AMessage* message);
  bool OnSetOrientation(AMessage* message);
  bool OnGetOrientation(AMessage* message);
  bool OnSetConnected(AMessage* message);
  bool OnGetConnected(AMessage* message);
  bool OnSetButtonPressed(AMessage* message);
  bool OnGetButtonPressed(AMessage* message);
  bool OnSetTrigger(AMessage* message);
  bool OnGetTrigger(AMessage* message);
  bool OnSetTouchPosAndForce(AMessage* message);
  bool OnGetTouchPosAndForce(AMessage* message);
  bool OnStartTouchpadGesture(AMessage* message);
  bool OnContinueTouchpadGesture(AMessage* message);
  bool OnEndTouchpadGesture(AMessage* message);
  bool OnGetTouchpadGesture(AMessage* message);
  bool OnGetTouchpadGestureTypeActive(AMessage* message);
  bool OnGetActiveTouchpadGestureType(AMessage* message);
  bool OnSetType(AMessage* message);
  bool OnGetType(AMessage* message);
  bool OnSetDof(AMessage* message);
  bool OnGetDof(AMessage* message);
  bool OnResetInputController(AMessage* message);

 private:
  // The request as far as it decodes; undecoded fields keep their defaults.
  template <typename Request>
  Request Decode(AMessage* message);
  bool Reply(const google::protobuf::MessageLite& reply);

  InputSparseDevice* inputDevice_ = nullptr;  // not owned: the device owns this handler
};
