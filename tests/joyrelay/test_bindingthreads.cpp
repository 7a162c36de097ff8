#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bindingtestsupport.h"
#include "logcapture.h"

namespace {

// Rebuilds on one thread while another looks inputs up, checks mappings and
// runs the actions found: every lookup sees either a whole old map or a whole
// new one, and a found action stays usable after the rebuild that drops it.
TEST(BindingThreads, RebuildWhileLookingUp) {
  LogCapture quiet(LOG_LEVEL_ERROR);
  FakePeripheralDevice device;
  PeripheralActionConfiguration config(device);
  config.DefineInputNames("PeripheralTestDevice");
  ConfigurationState& s = device.configuration;
  SetTuningSettings(s);
  SetBindings(s, "MoveHeadposeX", {Binding("Axis-0")});
  SetBindings(s, "BlinkEyeLeft", {Binding("Button-1"), Binding("KeyCode-A")});
  SetBindings(s, "MoveHeadposePosX", {Binding("MouseButton-1")});
  SetBindings(s, "MoveHeadposeY", {Binding("MouseMove-DeltaX")});
  config.MapActions();

  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  std::thread lookups([&] {
    zq::sd::MouseButtonState mouseButton;
    mouseButton.set_pressed(true);
    zq::sd::KeyModState none = Modifiers(false, false);
    while (!done.load()) {
      PeripheralAxisParams axis;
      PeripheralButtonParams button;
      if (auto action = config.FindAxisAction(0, 0.5f, 0.1f, 0.0f, axis))
        action->ExecuteAxis(device, axis), ++found;
      if (auto action = config.FindButtonAction(1, true, button))
        action->ExecuteButton(device, button), ++found;
      if (auto action = config.FindKeyAction(KeyEvent('A'), button))
        action->ExecuteButton(device, button), ++found;
      if (auto action = config.FindMouseButtonAction(mouseButton, button)) ++found;
      if (auto action = config.FindMouseMoveAction(none, 1, 0.5f, axis)) ++found;
      config.IsValidMapping("HandGestureFistRight", "Button-1");
      config.IsValidMapping("HandGestureFistRight", "KeyCode-A");
      config.IsValidMapping("MoveHeadposeZ", "MouseMove-DeltaX");
      (void)config.GetHeadposeAbsoluteMovement();
      (void)config.GetMaxRotation();
    }
  });

  // The rebuilding thread owns the device's configuration. It goes on until
  // the other thread has been through many lookups too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 200 || (found.load() < 500 && std::chrono::steady_clock::now() < deadline); ++i) {
    config.SetHeadposeAbsoluteMovement(i % 2 == 0);
    s.SetValue("MaxRotation", static_cast<float>(10 + i % 7));
    config.MapActions();
  }
  done = true;
  lookups.join();
  EXPECT_GE(found.load(), 500);
}

}  // namespace
