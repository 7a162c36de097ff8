#pragma once

// The game-controller calls the program makes, in the shape of the GLFW
// joystick functions: the program uses the GLFW implementation, tests a
// scripted one. Every call is made on the main thread; the connection
// callback is delivered inside PollEvents on that thread.
class AJoystickBackend {
 public:
  // GLFW's connection events.
  static constexpr int kConnected = 0x00040001;
  static constexpr int kDisconnected = 0x00040002;
  // The slots a start-up scan looks at.
  static constexpr int kStartupSlots = 4;

  using ConnectionCallback = void (*)(int joystickId, int event);

  virtual ~AJoystickBackend() = default;

  virtual bool Init() = 0;
  virtual void Terminate() = 0;
  virtual bool JoystickPresent(int joystickId) = 0;
  // Null when the joystick has no name or is not there.
  virtual const char* GetJoystickName(int joystickId) = 0;
  // Valid until the next call for that joystick or its disconnection; null
  // with a count of 0 when it is not there.
  virtual const float* GetJoystickAxes(int joystickId, int* count) = 0;
  // One byte per button: 1 pressed, 0 released.
  virtual const unsigned char* GetJoystickButtons(int joystickId, int* count) = 0;
  virtual void SetJoystickCallback(ConnectionCallback callback) = 0;
  virtual void PollEvents() = 0;
};
