#pragma once

// The fixed words of bindings, shared by everything that reads or writes
// them: setting names, input-name prefixes and binding members.
namespace PeripheralBindingNames {

inline constexpr const char* kActionPrefix = "Action-";
inline constexpr const char* kAxisPrefix = "Axis-";
inline constexpr const char* kAxisDeadzonePrefix = "Axis-Deadzone-";        // older binding schemes
inline constexpr const char* kAxisSensitivityPrefix = "Axis-Sensitivity-";  // older binding schemes
inline constexpr const char* kBindingsVersion = "BindingsVersion";
inline constexpr const char* kButtonPrefix = "Button-";
inline constexpr const char* kControllerId = "ControllerID";  // older binding schemes
inline constexpr const char* kDeadzone = "Deadzone";
inline constexpr const char* kDeltaX = "DeltaX";
inline constexpr const char* kDeltaY = "DeltaY";
inline constexpr const char* kInput = "Input";
inline constexpr const char* kKeyCodePrefix = "KeyCode-";
inline constexpr const char* kKeyCodeSpace = "KeyCode-Space";
inline constexpr const char* kAltPrefix = "Alt-";
inline constexpr const char* kCtrlPrefix = "Ctrl-";
inline constexpr const char* kShiftPrefix = "Shift-";
inline constexpr const char* kSuperPrefix = "Super-";
inline constexpr const char* kMouseButtonPrefix = "MouseButton-";
inline constexpr const char* kMouseMovePrefix = "MouseMove-";
inline constexpr const char* kMouseSensitivityPrefix = "MouseSensitivity-";  // older binding schemes
inline constexpr const char* kScrollWheelX = "ScrollWheelX";
inline constexpr const char* kScrollWheelY = "ScrollWheelY";
inline constexpr const char* kSensitivity = "Sensitivity";

// Settings the application sets on each game controller's device.
inline constexpr const char* kAxisCount = "AxisCount";
inline constexpr const char* kButtonCount = "ButtonCount";
inline constexpr const char* kDeviceType = "DeviceType";
inline constexpr const char* kOS = "OS";

// The one keyboard-and-mouse device; a device whose name contains kTestMarker
// accepts every input.
inline constexpr const char* kKeyMouseDeviceName = "PeripheralKeyMouseSparseDevice";
inline constexpr const char* kTestMarker = "Test";

}  // namespace PeripheralBindingNames
