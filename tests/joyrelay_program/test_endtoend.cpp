// The program end to end against minidaz with the shipped data and no
// game controllers: the five devices, key and mouse input reaching the head
// pose, the eyes and the controller, and the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "joyrelayprocess.h"

namespace {

std::string Key(int code, bool pressed, const std::string& modifiers = "") {
  return R"({"state": [{"key_code": )" + std::to_string(code) + R"(, "pressed": )" +
         (pressed ? "true" : "false") + R"(, "key_mod": {"mod_shift": false, "mod_ctrl": )" +
         (modifiers == "ctrl" ? "true" : "false") + R"(, "mod_alt": false, "mod_super": false}}]})";
}

constexpr int kKeyW = 87;
constexpr int kKeyB = 66;
constexpr int kKeyZ = 90;
const char kKeyMouse[] = "PeripheralKeyMouseSparseDevice";
const char kNoModifiers[] =
    R"({"mod_shift": false, "mod_ctrl": false, "mod_alt": false, "mod_super": false})";

class EndToEndTest : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartServer());
    app.emplace(std::vector<std::string>{"-x"});
    app->Start();
    ASSERT_TRUE(WaitForStartUp()) << "the devices did not start";
  }
  Json::Value HeadPosition() {
    ProcessResult answer = Send("HeadposeSparseDevice", "HeadposeGetPosition");
    EXPECT_EQ(answer.code, 0) << answer.standardOutput << answer.standardError;
    return AnswerJson(answer)["position"];
  }
  Json::Value HeadOrientation() {
    ProcessResult answer = Send("HeadposeSparseDevice", "HeadposeGetOrientation");
    EXPECT_EQ(answer.code, 0) << answer.standardOutput << answer.standardError;
    return AnswerJson(answer)["orientation"];
  }
  // Watches the channel while `poke` changes what it carries, until the
  // watch has seen `count` events; its output.
  std::string WatchWhile(const std::string& channel, int count, const std::function<void(int)>& poke) {
    std::vector<std::string> args = {MINIDAZ_PATH,          "watch",     channel, "--count",
                                     std::to_string(count), "--timeout", "20000"};
    Process watch = ProcessFactory(args).CaptureOutput().Spawn();
    int round = 0;
    while (watch.IsRunning() && round < 400) poke(round++);
    ProcessResult result = watch.Wait(20000);
    EXPECT_EQ(result.code, 0) << result.standardOutput << result.standardError;
    return result.standardOutput;
  }
  void Quit() {
    app->Type("quit\n");
    ProcessResult result = app->Wait();
    EXPECT_EQ(result.state, ProcessResult::EXITED);
    EXPECT_EQ(result.code, 1) << result.standardOutput << result.standardError;
  }

  std::optional<JoyrelayProcess> app;
};

TEST_F(EndToEndTest, TheFiveDevicesRegisterAndQuitUnregistersEverything) {
  std::set<std::string> registered;
  for (const LoggedRequest& request : Requests()) {
    if (request.type == "zq.daz.RegisterSparseDevice") {
      registered.insert(request.content["description"]["device_name"].asString());
    }
  }
  EXPECT_EQ(registered, std::set<std::string>(ShippedDeviceNames().begin(), ShippedDeviceNames().end()));

  app->Type("help\ndump-action-sets\n");
  app->Type("quit\n");
  ProcessResult result = app->Wait();
  EXPECT_EQ(result.code, 1) << result.standardError;
  EXPECT_NE(result.standardOutput.find("Sparse Device Input Commands:"), std::string::npos);
  EXPECT_NE(result.standardOutput.find("Peripheral Input Commands:"), std::string::npos);
  EXPECT_NE(result.standardOutput.find("scan-input                                - puts all peripherals"),
            std::string::npos);
  EXPECT_NE(result.standardOutput.find("Category: Eye Tracking [PeripheralActions-EyeTracking]"),
            std::string::npos)
      << result.standardOutput;
  EXPECT_EQ(Count("zq.daz.UnregisterSparseDevice"), 5);
  EXPECT_EQ(Count("zq.daz.UnregisterDeviceApplication"), 1);
  EXPECT_EQ(result.standardError.find("did not shut down cleanly"), std::string::npos);
}

TEST_F(EndToEndTest, AHeldKeyMovesTheHeadUntilReleased) {
  // W moves the head forward (negative z) on every tick while held.
  ProcessResult pressed = Send(kKeyMouse, "KeyInput", Key(kKeyW, true));
  ASSERT_EQ(pressed.code, 0) << pressed.standardOutput << pressed.standardError;
  EXPECT_NE(pressed.standardOutput.find("zq.sd.KeyInput.Reply"), std::string::npos);
  const std::string events = WatchWhile("HeadPose", 3, [](int) {});
  EXPECT_NE(events.find("zq.ch.TransformChannelDataEvent"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("z":-)"), std::string::npos) << events;
  const double before = HeadPosition()["z"].asDouble();
  ASSERT_TRUE(WaitFor([&] { return HeadPosition()["z"].asDouble() < before; }));

  ASSERT_EQ(Send(kKeyMouse, "KeyInput", Key(kKeyW, false)).code, 0);
  // After the release's answer no further move is made: a later reading
  // (a tick or more later) is the same.
  const double released = HeadPosition()["z"].asDouble();
  EXPECT_EQ(HeadPosition()["z"].asDouble(), released);
  EXPECT_EQ(HeadPosition()["z"].asDouble(), released);
  Quit();
}

TEST_F(EndToEndTest, AMouseDragTurnsTheHead) {
  const std::string left =
      R"({"state": [{"button": 0, "pressed": true, "key_mod": )" + std::string(kNoModifiers) + "}]}";
  const std::string up =
      R"({"state": [{"button": 0, "pressed": false, "key_mod": )" + std::string(kNoModifiers) + "}]}";
  auto move = [](int x, int y) {
    return R"({"pos_x": )" + std::to_string(x) + R"(, "pos_y": )" + std::to_string(y) + R"(, "key_mod": )" +
           kNoModifiers + "}";
  };
  const Json::Value start = HeadOrientation();
  // Without a button held the mouse drives nothing.
  ASSERT_EQ(Send(kKeyMouse, "MouseMoveInput", move(10, 10)).code, 0);
  ASSERT_EQ(Send(kKeyMouse, "MouseMoveInput", move(90, 10)).code, 0);
  EXPECT_EQ(HeadOrientation(), start);

  ASSERT_EQ(Send(kKeyMouse, "MouseButtonInput", left).code, 0);
  ASSERT_EQ(Send(kKeyMouse, "MouseMoveInput", move(100, 100)).code, 0);  // the drag starts: delta 0
  ASSERT_EQ(Send(kKeyMouse, "MouseMoveInput", move(160, 100)).code, 0);
  ASSERT_EQ(Send(kKeyMouse, "MouseButtonInput", up).code, 0);
  const Json::Value turned = HeadOrientation();
  EXPECT_NE(turned["y"].asDouble(), start["y"].asDouble()) << turned.toStyledString();
  Quit();
}

TEST_F(EndToEndTest, BlinkAndControllerButtonKeysPublishTheirStates) {
  const std::string eyes = WatchWhile(
      "EyeTrackingState", 2, [&](int round) { Send(kKeyMouse, "KeyInput", Key(kKeyZ, round % 2 == 0)); });
  EXPECT_NE(eyes.find(R"("left_blink":true)"), std::string::npos) << eyes;

  const std::string controller = WatchWhile("InputController1State", 2, [&](int round) {
    Send(kKeyMouse, "KeyInput", Key(kKeyB, round % 2 == 0));
  });
  EXPECT_NE(controller.find(R"("button_state_bumper":true)"), std::string::npos) << controller;
  Quit();
}

// A device of a kind the program does not host is reported; the others
// start, but the program does not run on without it.
TEST(UnknownDevice, IsReportedAndTheRunEndsWithZero) {
  TempDir dir;
  MiniDazProcess daz({}, "unknowndaz");
  ASSERT_TRUE(daz.Start());
  Json::Value manifest;
  std::ifstream(std::string(ZQ_SOURCE_DATA_DIR) + "JoyrelayManifest.json") >> manifest;
  Json::Value gestures;
  gestures["ManifestType"] = "SparseDevice";
  gestures["DeviceName"] = "GestureDevice";
  gestures["DeviceType"] = "Gestures";
  manifest["Manifests"].append(gestures);
  std::ofstream(dir / "manifest.json") << manifest;
  ProcessResult result = JoyrelayProcess::Run({"-x", "-m", dir / "manifest.json"});
  EXPECT_EQ(result.code, 0) << result.standardOutput << result.standardError;
  EXPECT_NE((result.standardOutput + result.standardError)
                .find("Unknown sparse device GestureDevice (type: Gestures) in sparse devices manifest"),
            std::string::npos)
      << result.standardOutput << result.standardError;
}

// A simulated device that stops while the program runs leaves nothing
// behind for the keys bound to it.
TEST_F(EndToEndTest, KeysForAStoppedDeviceDoNothing) {
  ProcessResult quit = Send("HeadposeSparseDevice", "QuitDevice");
  ASSERT_EQ(quit.code, 0) << quit.standardOutput << quit.standardError;
  ASSERT_TRUE(WaitFor([&] { return Count("zq.daz.UnregisterSparseDevice") >= 1; }));
  // The next remapping asks no stopped device for actions.
  for (bool pressed : {true, false, true, false}) {
    ProcessResult answer = Send(kKeyMouse, "KeyInput", Key(kKeyW, pressed));
    EXPECT_EQ(answer.code, 0) << answer.standardOutput << answer.standardError;
  }
  // A setting change through the common request remaps the bindings.
  ProcessResult set = Send(kKeyMouse, "SetDeviceConfiguration",
                           R"({"settings": [{"name": "KeySensitivity", "value": {"float_value": 2}}]})");
  EXPECT_EQ(set.code, 0) << set.standardOutput << set.standardError;
  EXPECT_EQ(Send(kKeyMouse, "KeyInput", Key(kKeyW, true)).code, 0);
  EXPECT_TRUE(app->IsRunning());
  Quit();
}

}  // namespace
