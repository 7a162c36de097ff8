#pragma once

#include <string>
#include <unordered_map>

#include "asparsedevicecommandhandler.h"
#include "inputcommands.pb.h"

class InputSparseDevice;

// Answers the input-controller commands on the input-controller device's
// request/reply pipe (positions, orientations, connection, buttons, trigger,
// touches, touchpad gestures, type, degrees of freedom, reset), and the
// platform interface's three haptics requests, which it answers as not
// implemented. Runs on the device's thread only (see the base).
class InputCommandHandler : public ASparseDeviceCommandHandler {
 public:
  bool SetDevice(SparseDevice* device) override;
  bool RegisterHandlers(std::unordered_map<std::string, int>& typeKeys) override;

  bool OnStartHapticsLED(AMessage* message);
  bool OnStartHapticsEffectLED(AMessage* message);
  bool OnStartHapticsBody(AMessage* message);
  bool OnSetPosition(const zq::sd::input::SetPosition& request);
  bool OnGetPosition(const zq::sd::input::GetPosition& request);
  bool OnSetOrientation(const zq::sd::input::SetOrientation& request);
  bool OnGetOrientation(const zq::sd::input::GetOrientation& request);
  bool OnSetConnected(const zq::sd::input::SetConnected& request);
  bool OnGetConnected(const zq::sd::input::GetConnected& request);
  bool OnSetButtonPressed(const zq::sd::input::SetButtonPressed& request);
  bool OnGetButtonPressed(const zq::sd::input::GetButtonPressed& request);
  bool OnSetTrigger(const zq::sd::input::SetTrigger& request);
  bool OnGetTrigger(const zq::sd::input::GetTrigger& request);
  bool OnSetTouchPosAndForce(const zq::sd::input::SetTouchPosAndForce& request);
  bool OnGetTouchPosAndForce(const zq::sd::input::GetTouchPosAndForce& request);
  bool OnStartTouchpadGesture(const zq::sd::input::StartTouchpadGesture& request);
  bool OnContinueTouchpadGesture(const zq::sd::input::ContinueTouchpadGesture& request);
  bool OnEndTouchpadGesture(const zq::sd::input::EndTouchpadGesture& request);
  bool OnGetTouchpadGesture(const zq::sd::input::GetTouchpadGesture& request);
  bool OnGetTouchpadGestureTypeActive(const zq::sd::input::GetTouchpadGestureTypeActive& request);
  bool OnGetActiveTouchpadGestureType(const zq::sd::input::GetActiveTouchpadGestureType& request);
  bool OnSetType(const zq::sd::input::SetType& request);
  bool OnGetType(const zq::sd::input::GetType& request);
  bool OnSetDof(const zq::sd::input::SetDof& request);
  bool OnGetDof(const zq::sd::input::GetDof& request);
  bool OnResetInputController(const zq::sd::input::ResetInputController& request);

 private:
  // Not owned: the device owns this handler. Set by SetDevice, which refuses
  // any other device, so never null while the device keeps the handler.
  InputSparseDevice* inputDevice_ = nullptr;
};
