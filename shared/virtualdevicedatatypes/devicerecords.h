#pragma once

// Plain records of the device platform's programming interface, as the
// simulated devices keep their state. Enumeration fields hold the numbers
// of the matching message enumerations unchanged.

#include <cstdint>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "devicetypes.h"

// --- Input controller ---

struct TouchpadGestureRecord {
  glm::vec3 pos_and_force{0.0f, 0.0f, 0.0f};  // touch position x, y and force z
  int32_t type = 0;
  int32_t direction = 0;
  float speed = 0.0f;
  float distance = 0.0f;
  float finger_gap = 0.0f;
  float radius = 0.0f;
  float angle = 0.0f;
};

struct ControllerStateRecord {
  static constexpr int kTouchCount = 2;

  glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 position{0.0f, 0.0f, 0.0f};
  glm::vec3 touch_pos_and_force[kTouchCount] = {glm::vec3(0.0f), glm::vec3(0.0f)};
  float trigger_normalized = 0.0f;
  bool button_state_move = false;
  bool button_state_app = false;
  bool button_state_bumper = false;
  bool button_state_home_tap = false;
  bool is_touch_active[kTouchCount] = {false, false};
  bool is_connected = false;
  TouchpadGestureRecord touchpad_gesture;
  int32_t touchpad_gesture_state = 0;
  int32_t type = 0;
  int32_t dof = 0;
  uint8_t hardware_index = 0;
};

struct ControllerSystemStateRecord {
  static constexpr int kControllerCount = 2;
  static constexpr int kStreamCount = 3;

  struct Stream {
    bool is_active = false;
    int32_t mode = 0;
  };
  struct Controller {
    uint8_t controller_id = 0;
    Stream streams[kStreamCount];
    int32_t accuracy = 0;
  };

  Controller controllers[kControllerCount];
  int32_t system_accuracy = 0;  // the system as a whole (message field 2)
};

// One keyboard event: a typed character or a key going up or down.
class KeyboardEventRecord {
 public:
  enum Kind : int32_t { kNone = 0, kCharacter = 1, kKeyUpDown = 2 };

  KeyboardEventRecord() = default;
  explicit KeyboardEventRecord(uint32_t character) : character_(character), kind_(kCharacter) {}
  KeyboardEventRecord(int32_t keyCode, bool isDown, uint32_t modifiers)
      : key_code_(keyCode), is_down_(isDown), modifiers_(modifiers), kind_(kKeyUpDown) {}

  int32_t GetKeyCode() const { return key_code_; }
  uint32_t GetCharacter() const { return character_; }
  bool IsDown() const { return is_down_; }
  uint32_t GetModifiers() const { return modifiers_; }
  int32_t GetKind() const { return kind_; }

 private:
  int32_t key_code_ = 0;
  uint32_t character_ = 0;
  bool is_down_ = false;
  uint32_t modifiers_ = 0;
  int32_t kind_ = kNone;
};

// --- Hand tracking ---

struct HandStateRecord {
  static constexpr int kKeyposeCount = 10;
  static constexpr int kKeypointCount = 24;

  int32_t keypose = 0;
  float hand_confidence = 0.0f;
  float keypose_confidence[kKeyposeCount] = {};
  float keypose_confidence_filtered[kKeyposeCount] = {};
  bool keypoints_mask[kKeypointCount] = {};
  glm::vec3 hand_center_normalized{0.0f, 0.0f, 0.0f};
};

struct HandTrackingDataRecord {
  HandStateRecord left_hand;
  HandStateRecord right_hand;
};

struct HandTrackingConfigurationRecord {
  static constexpr int kKeyposeCount = 9;

  bool keypose_enabled[kKeyposeCount] = {};
  bool tracking_enabled = false;
  int32_t keypoints_filter_level = 0;
  int32_t pose_filter_level = 0;
};

// --- World queries ---

struct MeshingExtentsRecord {
  glm::vec3 center{0.0f, 0.0f, 0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 extents{0.0f, 0.0f, 0.0f};
};

struct PlanesQueryRecord {
  uint32_t flags = 0;
  glm::vec3 bounds_center{0.0f, 0.0f, 0.0f};
  glm::quat bounds_rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 bounds_extents{0.0f, 0.0f, 0.0f};
  uint32_t max_results = 0;
  float float_value1 = 0.0f;  // message field 6
  float float_value2 = 0.0f;  // message field 7
};

struct RaycastQueryRecord {
  glm::vec3 position{0.0f, 0.0f, 0.0f};
  glm::vec3 direction{0.0f, 0.0f, 0.0f};
  glm::vec3 up_vector{0.0f, 0.0f, 0.0f};
  uint32_t width = 0;
  uint32_t height = 0;
  float horizontal_fov = 0.0f;
  bool collide_with_unobserved = false;
};

struct RaycastResultRecord {
  glm::vec3 hitpoint{0.0f, 0.0f, 0.0f};
  glm::vec3 normal{0.0f, 0.0f, 0.0f};
  float confidence = 0.0f;
  int32_t state = 0;
};

// --- Identity and image tracking ---

struct IdentityAttributeRecord {
  int32_t key = 0;
  const char* name = nullptr;
  const char* value = nullptr;
  bool flag1 = false;  // message field 4
  bool flag2 = false;  // message field 5
};

struct ImageTrackerSettingsRecord {
  uint32_t uint_value = 0;  // message field 1
  bool flag = false;        // message field 2
};

struct ImageTargetSettingsRecord {
  const char* name = nullptr;  // borrowed from the message it was read from
  float float_value = 0.0f;    // message field 2
  bool flag1 = false;          // message field 3
  bool flag2 = false;          // message field 4
};

enum ImageTargetStatus : int32_t {
  ImageTargetStatus_Status0 = 0,
  ImageTargetStatus_Status1 = 1,
  ImageTargetStatus_Status2 = 2,
};

// --- Graphics ---

// The platform's surface formats. The largest signed 32-bit value only
// forces the enumeration's size; it converts as format 0.
enum DeviceSurfaceFormat : uint32_t {
  DeviceSurfaceFormat_Format0 = 0,
  DeviceSurfaceFormat_Format1 = 1,
  DeviceSurfaceFormat_Format2 = 2,
  DeviceSurfaceFormat_Format3 = 3,
  DeviceSurfaceFormat_Format4 = 4,
  DeviceSurfaceFormat_Format5 = 5,
  DeviceSurfaceFormat_Format6 = 6,
  DeviceSurfaceFormat_Format7 = 7,
  DeviceSurfaceFormat_Ensure32Bits = 0x7FFFFFFF,
};

// Field comments give the message field numbers.
struct FrameParamsRecord {
  int32_t version = 0;           // 7
  float near_plane = 0.0f;       // 1
  float far_plane = 0.0f;        // 2
  float focal_distance = 0.0f;   // 3
  float stereo_depth = 0.0f;     // 8
  float surface_ratio = 0.0f;    // 5
  bool vignette = false;         // 9
  bool protected_output = false; // 6
  int32_t projection_mode = 0;   // 4
};

struct ClipExtentsRecord {
  uint32_t virtual_camera_id = 0;
  float projection[16] = {};  // column-major
  Pose transform;
};

struct ClipExtentsArrayRecord {
  static constexpr uint32_t kMaxExtents = 2;

  uint32_t count = 0;
  ClipExtentsRecord full_extents;
  ClipExtentsRecord extents[kMaxExtents];
};
