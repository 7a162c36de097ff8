/*
 * Carries out axis and button input on the simulated eyes. The fixation actions go through
 * FixationDispatcher to the device's transform dispatcher, while the blink action calls the device
 * directly. The shared pointers are taken anew on each call, so an action holds no device between
 * calls.
 */
#include "eyetrackingactions.h"

#include <memory>

#include "aperipheraldevice.h"
#include "eyetrackingsparsedevice.h"
#include "transformdispatcher.h"

namespace {

const glm::vec3 kResetPosition(0.0f, 0.0f, 0.0f);

// The fixation dispatcher through the calling peripheral device, or empty.
// The device pointer is held for the length of the call.
std::shared_ptr<TransformDispatcher> FixationDispatcher(APeripheralDevice& device) {
  std::shared_ptr<EyeTrackingSparseDevice> eyes = device.GetEyeTrackingDevice();
  if (!eyes) return nullptr;
  return eyes->GetFixationTransformDispatcher();
}

}  // namespace

void ActionMoveEyeFixation::ExecuteAxis(APeripheralDevice& device, const PeripheralAxisParams& params) {
  std::shared_ptr<TransformDispatcher> dispatcher = FixationDispatcher(device);
  if (!dispatcher) return;
  // With a value of 0.5 and a scale of 0.2 the fixation moves 0.1 along the axis.
  const float k = params.value * params.scale;
  dispatcher->MovePosition(k * axis);
}

void ActionButtonMoveEyeFixation::ExecuteButton(APeripheralDevice& device,
                                                const PeripheralButtonParams& params) {
  // Without this test the release would move the fixation a second step.
  if (!params.pressed) return;
  std::shared_ptr<TransformDispatcher> dispatcher = FixationDispatcher(device);
  if (!dispatcher) return;
  dispatcher->MovePosition(params.sensitivity * params.translationStep * axis);
}

void ActionResetEyeFixation::ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) {
  if (!params.pressed) return;
  if (std::shared_ptr<TransformDispatcher> dispatcher = FixationDispatcher(device))
    dispatcher->SetPosition(kResetPosition);
}

void ActionBlinkEye::ExecuteButton(APeripheralDevice& device, const PeripheralButtonParams& params) {
  std::shared_ptr<EyeTrackingSparseDevice> eyes = device.GetEyeTrackingDevice();
  if (!eyes) return;
  // There is no early return on release here, because the release has to open the eye again. Any
  // number other than 1 means the left eye.
  if (eye == 1) {
    eyes->SetRightBlink(params.pressed);
  } else {
    eyes->SetLeftBlink(params.pressed);
  }
}
