/*
 * Implements the joystick backend interface with GLFW, holding no state of its own because GLFW's
 * is global to the process.
 */
#pragma once

#include "ajoystickbackend.h"

// The game-controller calls on GLFW. glfwInit needs a display.
class GlfwJoystickBackend : public AJoystickBackend {
 public:
  // Has to succeed before the other calls are of use; Terminate ends GLFW for the whole process.
  bool Init() override;
  void Terminate() override;
  bool JoystickPresent(int joystickId) override;
  const char* GetJoystickName(int joystickId) override;
  const float* GetJoystickAxes(int joystickId, int* count) override;
  const unsigned char* GetJoystickButtons(int joystickId, int* count) override;
  void SetJoystickCallback(ConnectionCallback callback) override;
  void PollEvents() override;
};
