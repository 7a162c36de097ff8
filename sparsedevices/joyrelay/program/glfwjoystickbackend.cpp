/*
 * Forwards each joystick call to its GLFW counterpart and turns GLFW's int results into bool.
 */
#include "glfwjoystickbackend.h"

#include <GLFW/glfw3.h>

// The callback is handed to GLFW as it is, so its event numbers arrive untranslated and have to
// equal the backend's constants.
static_assert(AJoystickBackend::kConnected == GLFW_CONNECTED, "GLFW's connect event");
static_assert(AJoystickBackend::kDisconnected == GLFW_DISCONNECTED, "GLFW's disconnect event");

bool GlfwJoystickBackend::Init() { return glfwInit() == GLFW_TRUE; }

void GlfwJoystickBackend::Terminate() { glfwTerminate(); }

bool GlfwJoystickBackend::JoystickPresent(int joystickId) {
  return glfwJoystickPresent(joystickId) == GLFW_TRUE;
}

const char* GlfwJoystickBackend::GetJoystickName(int joystickId) { return glfwGetJoystickName(joystickId); }

// The count is zeroed first so that it is defined even when GLFW returns null. The array belongs
// to GLFW and must not be freed.
const float* GlfwJoystickBackend::GetJoystickAxes(int joystickId, int* count) {
  *count = 0;
  return glfwGetJoystickAxes(joystickId, count);
}

const unsigned char* GlfwJoystickBackend::GetJoystickButtons(int joystickId, int* count) {
  *count = 0;
  return glfwGetJoystickButtons(joystickId, count);
}

void GlfwJoystickBackend::SetJoystickCallback(ConnectionCallback callback) {
  glfwSetJoystickCallback(callback);
}

void GlfwJoystickBackend::PollEvents() { glfwPollEvents(); }
