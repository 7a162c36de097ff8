// The run's status as minidaz status shows it: the poses from where the
// devices said they were, then each transform event applied as the devices
// apply it; the state channels; the reset and configuration events that the
// devices raise through the server.
#include <gtest/gtest.h>
#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "channels.pb.h"
#include "mathmessages.h"
#include "runstatusview.h"
#include "sparsedeviceevents.pb.h"
#include "stringutils.h"

namespace {

const std::string kTransform = zq::ch::TransformChannelDataEvent().GetTypeName();

zq::ch::TransformChannelDataEvent Step(float x, float y, float z, bool absolute,
                                       const glm::quat& turn = {1, 0, 0, 0}, bool translateRelative = false) {
  zq::ch::TransformChannelDataEvent event;
  *event.mutable_transform()->mutable_position() = VecMessage(x, y, z);
  *event.mutable_transform()->mutable_rotation() = QuatMessage(turn.w, turn.x, turn.y, turn.z);
  event.set_absolute_position(absolute);
  event.set_absolute_orientation(absolute);
  event.set_translate_relative(translateRelative);
  return event;
}

// The line of the view that starts with the label.
std::string Line(const RunStatus& status, const std::string& label) {
  for (const std::string& line : status.Lines()) {
    if (line.rfind(label, 0) == 0) return line;
  }
  return "(no line " + label + ")";
}

TEST(RunStatusView, TheHeadGoesOnFromWhereTheDeviceSaidItWas) {
  RunStatus status;
  // Steps alone do not tell where the head is.
  ASSERT_TRUE(status.Apply("HeadPose", kTransform, Step(0, 0, -0.25f, false).SerializeAsString()));
  EXPECT_EQ(Line(status, "head"), "head         -");

  // As read from the device when the view starts: steps go on from there.
  status.head.Set(glm::vec3(0, 1.7f, 0), glm::quat(1, 0, 0, 0));
  ASSERT_TRUE(status.Apply("HeadPose", kTransform, Step(0, 0, -0.25f, false).SerializeAsString()));
  ASSERT_TRUE(status.Apply("HeadPose", kTransform, Step(0, 0, -0.25f, false).SerializeAsString()));
  EXPECT_NE(Line(status, "head").find("x +0.000 y +1.700 z -0.500"), std::string::npos)
      << Line(status, "head");

  // A quarter turn about y, then a step along the head's own forward.
  const glm::quat quarter = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  ASSERT_TRUE(status.Apply("HeadPose", kTransform, Step(0, 0, 0, false, quarter).SerializeAsString()));
  EXPECT_NE(Line(status, "head").find("yaw  +90.0"), std::string::npos) << Line(status, "head");
  ASSERT_TRUE(
      status.Apply("HeadPose", kTransform, Step(0, 0, -1, false, {1, 0, 0, 0}, true).SerializeAsString()));
  EXPECT_NE(Line(status, "head").find("x -1.000 y +1.700 z -0.500"), std::string::npos)
      << Line(status, "head");

  // An event that leaves the flags unset is absolute: it puts the head there.
  zq::ch::TransformChannelDataEvent reset = Step(1, 2, 3, true);
  reset.clear_absolute_position();
  reset.clear_absolute_orientation();
  ASSERT_TRUE(status.Apply("HeadPose", kTransform, reset.SerializeAsString()));
  EXPECT_NE(Line(status, "head").find("x +1.000 y +2.000 z +3.000   yaw   +0.0"), std::string::npos)
      << Line(status, "head");

  // A NaN turn is skipped whole, as the devices skip it; other channels and
  // bytes that are no event leave the head alone.
  EXPECT_FALSE(
      status.Apply("HeadPose", kTransform, Step(5, 5, 5, false, {NAN, 0, 0, 0}).SerializeAsString()));
  EXPECT_FALSE(status.Apply("Elsewhere", kTransform, Step(9, 9, 9, true).SerializeAsString()));
  EXPECT_FALSE(status.Apply("HeadPose", kTransform, "\xff\xff"));
  EXPECT_NE(Line(status, "head").find("x +1.000 y +2.000 z +3.000"), std::string::npos);
}

TEST(RunStatusView, AHandCentreShowsOnceAnEventGivesItWhole) {
  RunStatus status;
  EXPECT_EQ(Line(status, "right centre"), "right centre -");
  // The hand device sets its centres whole.
  ASSERT_TRUE(status.Apply("RightHandCenter", kTransform, Step(-0.1f, 0, 0, true).SerializeAsString()));
  EXPECT_EQ(Line(status, "right centre").rfind("right centre x -0.100 y +0.000 z +0.000", 0), 0u)
      << Line(status, "right centre");
  EXPECT_EQ(Line(status, "left centre"), "left centre  -");
}

TEST(RunStatusView, ShowsTheEyesControllersHandsFlagsKeyAndDevices) {
  RunStatus status;
  zq::ch::EyeTrackingStateDataEvent eyes;
  eyes.mutable_state()->set_left_blink(true);
  ASSERT_TRUE(status.Apply("EyeTrackingState", eyes.GetTypeName(), eyes.SerializePartialAsString()));

  zq::ch::InputControllerDataEvent controller;
  controller.mutable_state()->set_controller_id(1);
  controller.mutable_state()->mutable_controller()->set_trigger_normalized(1.0f);
  controller.mutable_state()->mutable_controller()->set_button_state_bumper(true);
  ASSERT_TRUE(
      status.Apply("InputController2State", controller.GetTypeName(), controller.SerializePartialAsString()));

  zq::ch::HandTrackingDataEvent hands;
  hands.mutable_data()->mutable_right_hand_state()->set_keypose(zq::sd::ZQHandTrackingKeyPose_Fist);
  hands.mutable_data()->mutable_left_hand_state()->set_keypose(zq::sd::ZQHandTrackingKeyPose_NoHand);
  ASSERT_TRUE(status.Apply("HandTrackingData", hands.GetTypeName(), hands.SerializePartialAsString()));
  status.lastKey = "Ctrl-W pressed";
  status.devices = {"HeadposeSparseDevice", "InputSparseDevice"};

  const std::vector<std::string> lines = status.Lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[1], "eyes         blink left yes right no    gaze -");
  EXPECT_EQ(lines[2], "controller 0 -");
  EXPECT_EQ(lines[3], "controller 1 -");
  EXPECT_EQ(lines[4], "             trigger 1.00   buttons bumper");
  EXPECT_EQ(lines[5], "             gesture -   touch -");
  EXPECT_EQ(lines[6], "hands        left NoHand   right Fist");
  EXPECT_EQ(lines[9], "absolute     -");
  EXPECT_EQ(lines[10], "last key     Ctrl-W pressed");
  EXPECT_EQ(lines[11], "devices      2 registered: Headpose, Input");

  // A server that does not answer leaves the devices unknown: none is counted.
  status.devices.clear();
  status.serverAnswers = false;
  EXPECT_EQ(status.Lines().back(), "devices      - (the server does not answer)");
}

// A touchpad gesture as the device publishes it: started, continued, then
// ended and kept (the device keeps the type of an ended gesture). Read from
// the device, a gesture that has not ended is "active".
TEST(RunStatusView, AGestureShowsWhereItIsAndStaysOnceEnded) {
  auto published = [](zq::sd::ZQInputControllerTouchpadGestureType type,
                      zq::sd::ZQInputControllerTouchpadGestureState state) {
    zq::ch::InputControllerDataEvent event;
    event.mutable_state()->set_controller_id(0);
    event.mutable_state()->mutable_controller()->mutable_touchpad_gesture()->set_type(type);
    event.mutable_state()->mutable_controller()->set_touchpad_gesture_state(state);
    return event.SerializePartialAsString();
  };
  const std::string type = zq::ch::InputControllerDataEvent().GetTypeName();
  struct Case {
    zq::sd::ZQInputControllerTouchpadGestureType type;
    zq::sd::ZQInputControllerTouchpadGestureState state;
    const char* line;
  };
  const Case cases[] = {
      {zq::sd::ZQInputControllerTouchpadGestureType_Tap, zq::sd::ZQInputControllerTouchpadGestureState_Start,
       "             gesture Tap (started)   touch -"},
      {zq::sd::ZQInputControllerTouchpadGestureType_Tap,
       zq::sd::ZQInputControllerTouchpadGestureState_Continue,
       "             gesture Tap (continued)   touch -"},
      {zq::sd::ZQInputControllerTouchpadGestureType_Tap, zq::sd::ZQInputControllerTouchpadGestureState_End,
       "             gesture Tap (ended)   touch -"},
      {zq::sd::ZQInputControllerTouchpadGestureType_Swipe, zq::sd::ZQInputControllerTouchpadGestureState_End,
       "             gesture Swipe (ended)   touch -"},
      {zq::sd::ZQInputControllerTouchpadGestureType_Type0, zq::sd::ZQInputControllerTouchpadGestureState_End,
       "             gesture -   touch -"},
  };
  RunStatus status;  // one status throughout: each state replaces the last
  for (const Case& c : cases) {
    ASSERT_TRUE(status.Apply("InputController1State", type, published(c.type, c.state)));
    EXPECT_EQ(status.Lines()[4], c.line);
  }
  status.controllers[0].gesture = "Tap";
  status.controllers[0].gesturePhase = "active";
  EXPECT_EQ(status.Lines()[4], "             gesture Tap (active)   touch -");
}

// The C library's UTF-8 locale, which knows how wide a terminal shows
// each character.
locale_t Utf8Locale() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return utf8;
}

// Columns, as a terminal shows the line: two for a wide character (CJK),
// as the C library measures it.
size_t Columns(const std::string& line) {
  const locale_t previous = uselocale(Utf8Locale());
  size_t columns = 0;
  std::mbstate_t state{};
  for (size_t i = 0; i < line.size();) {
    wchar_t character = 0;
    size_t length = mbrtowc(&character, line.data() + i, line.size() - i, &state);
    if (length == 0 || length > line.size() - i) {  // not UTF-8: a column per byte
      length = 1;
      state = std::mbstate_t{};
      character = L'?';
    }
    const int width = wcwidth(character);
    columns += width < 0 ? 1 : static_cast<size_t>(width);
    i += length;
  }
  uselocale(previous);
  return columns;
}

// Every line fits a terminal of 80 columns: the run's usual state whole, an
// extreme one cut where it must be.
TEST(RunStatusView, EveryLineFitsEightyColumns) {
  RunStatus usual;
  usual.head.Set(glm::vec3(-1.25f, 1.7f, -12.5f), glm::angleAxis(glm::radians(-135.0f), glm::vec3(0, 1, 0)));
  usual.eyesSeen = true;
  usual.leftBlink = usual.rightBlink = true;
  usual.gaze.Set(glm::vec3(-0.5f, 0.25f, -1.0f), glm::quat(1, 0, 0, 0));
  for (RunStatus::Controller& controller : usual.controllers) {
    controller.seen = true;
    controller.pose.Set(glm::vec3(-10.5f, -2.25f, -30.125f), glm::quat(0, 0, 1, 0));
    controller.trigger = 1.0f;
    controller.bumper = controller.home = true;
    controller.gesture = "Swipe";
    controller.gesturePhase = "continued";
    controller.resetsSent = 12;
  }
  usual.leftKeypose = usual.rightKeypose = "OpenHand";
  usual.handCentres[0].Set(glm::vec3(-0.2f, -0.1f, -0.3f), glm::quat(1, 0, 0, 0));
  usual.handCentres[1] = usual.handCentres[0];
  usual.flagsKnown = true;
  usual.lastKey = "Ctrl-W released; not sent: the server does not know the device";
  usual.devices = {"HeadposeSparseDevice", "InputSparseDevice", "EyeTrackingSparseDevice",
                   "HandTrackingSparseDevice", "PeripheralKeyMouseSparseDevice"};
  std::string all;
  for (const std::string& line : usual.Lines()) {
    EXPECT_LE(Columns(line), 79u) << line;
    all += line + "\n";
  }
  // Nothing of it is cut: the five devices and the gestures show whole.
  EXPECT_NE(all.find("devices      5 registered: Headpose, Input, EyeTracking, HandTracking,\n"
                     "             PeripheralKeyMouse\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("gesture Swipe (continued)"), std::string::npos) << all;
  EXPECT_NE(all.find("buttons bumper home   resets sent 12\n"), std::string::npos) << all;
  EXPECT_NE(all.find("not sent: the server does not know the device\n"), std::string::npos) << all;

  // Far from the origin, two touches, a long gesture, a crowd of devices
  // with long or strange names.
  RunStatus extreme = usual;
  extreme.head.Set(glm::vec3(-123456.0f, 98765.0f, -5000.5f), glm::quat(0.3f, 0.5f, 0.2f, 0.7f));
  for (RunStatus::Controller& controller : extreme.controllers) {
    controller.pose = extreme.head;
    controller.touch = "0 at -1234.50 +0.25, 1 at +0.75 -1000.00";
    controller.gesture = "SecondForceDown";
    controller.resetsSent = 2000000000;
  }
  extreme.lastKey =
      "Ctrl-Alt-Shift-Super-key 123456 released; not sent: the device answered " + std::string(60, 'T');
  extreme.devices = {std::string(200, 'N') + "\xc3\xa9", "Bad\x1b[2J\nName"};
  for (int i = 0; i < 30; ++i) extreme.devices.push_back("Gamepad" + std::to_string(i) + "SparseDevice");
  const std::vector<std::string> lines = extreme.Lines();
  EXPECT_LE(lines.size(), usual.Lines().size() + 1) << "the device names take at most three lines";
  all.clear();
  for (const std::string& line : lines) {
    EXPECT_LE(Columns(line), 79u) << line;
    EXPECT_EQ(line.find_first_of("\x1b\n"), std::string::npos) << line;
    all += line + "\n";
  }
  // A name that moves the cursor shows escaped; the names that do not fit
  // are counted.
  EXPECT_NE(all.find("devices      32 registered:\n             NNNN"), std::string::npos) << all;
  EXPECT_NE(all.find("\n             Bad\\x1b[2J\\x0aName, Gamepad0, Gamepad1,"), std::string::npos) << all;
  EXPECT_NE(all.find(" more\n"), std::string::npos) << all;
}

// The device names, as many as fit on three lines, end every line between
// two names: each shows whole (escaped), only a name too long for a line of
// its own is cut (at a character, before its marker), and "+N more" counts
// exactly the names left out.
TEST(RunStatusView, DeviceLinesEndBetweenNames) {
  ASSERT_NE(Utf8Locale(), locale_t(0)) << "no C.UTF-8 locale to measure wide characters with";
  auto numbered = [](const std::string& stem, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back(stem + (i < 10 ? "0" : "") + std::to_string(i));
    return names;
  };
  auto times = [](const std::string& text, int count) {
    std::string repeated;
    for (int i = 0; i < count; ++i) repeated += text;
    return repeated;
  };
  struct Case {
    std::string what;
    std::vector<std::string> devices;
    bool cutsAName;     // a name too long for a line of its own
    size_t shownNames;  // 0: not checked
  };
  std::vector<Case> cases = {
      {"names with blanks", numbered("Left Hand Glove Number 123456", 40), false, 4},
      {"wide characters", numbered("\u5de6\u624b \u624b\u5957\u8bbe\u5907 \u53f7", 30), false, 0},
      {"wide and narrow mixed", numbered("Pad \u30b2\u30fc\u30e0\u30d1\u30c3\u30c9 \uac8c\uc784 ", 25), false, 0},
      {"escapes", numbered("Bad\x1b[2J\nName ", 30), false, 0},
      {"a comma in a name", {"A, B", "C,", ", D", "E"}, false, 4},
      {"one overlong name", {std::string(200, 'N') + "\xc3\xa9"}, true, 1},
      {"overlong names and more", numbered(std::string(100, 'M') + " ", 10), true, 0},
      {"an overlong name of escapes", {std::string(100, '\x01'), "Next"}, true, 2},
      {"an overlong wide name", {"Head", std::string(10, '\x01') + times("\u624b", 20), "Tail"}, true, 3},
  };
  cases.push_back({"the usual names, then many", numbered("Gamepad", 60), false, 0});
  for (std::string& name : cases.back().devices) name += "SparseDevice";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunStatus status;
    status.devices = c.devices;
    const std::vector<std::string> lines = status.Lines();
    size_t first = 0;
    while (first < lines.size() && lines[first].rfind("devices      ", 0) != 0) ++first;
    ASSERT_LT(first, lines.size());
    const std::string label = "devices      " + std::to_string(c.devices.size()) + " registered:";
    ASSERT_EQ(lines[first].rfind(label, 0), 0u) << lines[first];
    EXPECT_LE(lines.size() - first, 3u) << "the device names take at most three lines";

    // The lines as one text, noting where each line begins in it.
    std::string body = lines[first].substr(label.size());
    if (!body.empty()) {
      ASSERT_EQ(body[0], ' ');
      body.erase(0, 1);
    }
    std::vector<size_t> lineStarts{0};
    for (size_t i = first; i < lines.size(); ++i) {
      EXPECT_LE(Columns(lines[i]), 79u) << lines[i];
      if (i == first) continue;
      ASSERT_EQ(lines[i].rfind(std::string(13, ' '), 0), 0u) << lines[i];
      if (!body.empty()) body += ' ';
      lineStarts.push_back(body.size());
      body += lines[i].substr(13);
    }

    // The names in their order, each whole or cut with its marker, then
    // the count of the others: the text has to be exactly that.
    std::vector<size_t> nameStarts;
    size_t at = 0;
    size_t shown = 0;
    for (; shown < c.devices.size(); ++shown) {
      std::string name = c.devices[shown];
      if (name.size() > 12 && name.compare(name.size() - 12, 12, "SparseDevice") == 0) name.resize(name.size() - 12);
      const bool last = shown + 1 == c.devices.size();
      // The longest reading that stands here followed by a separator.
      bool found = false;
      for (size_t kept = name.size() + 1; kept-- > 0 && !found;) {
        const std::string piece = LoggedText(name, kept);
        if (body.compare(at, piece.size(), piece) != 0) continue;
        const std::string rest = body.substr(at + piece.size());
        const bool ends = rest.empty() ? last : rest.rfind(", ", 0) == 0 || rest.rfind(" +", 0) == 0;
        if (!ends) continue;
        if (kept < name.size()) {
          EXPECT_TRUE(c.cutsAName) << "cut: " << piece;
        }
        EXPECT_LE(Columns(piece), 79u - 13u);
        found = true;
        nameStarts.push_back(at);
        at += piece.size();
      }
      if (!found || body.compare(at, 2, ", ") != 0) {
        if (found) ++shown;
        break;
      }
      at += 2;
    }
    if (shown < c.devices.size()) {
      if (at > 0) {
        ASSERT_EQ(body.compare(at, 1, " "), 0) << body;
        ++at;
      }
      nameStarts.push_back(at);
      EXPECT_EQ(body.substr(at), "+" + std::to_string(c.devices.size() - shown) + " more") << body;
    } else {
      EXPECT_EQ(at, body.size()) << body;
    }
    if (c.shownNames != 0) {
      EXPECT_EQ(shown, c.shownNames) << body;
    }
    for (size_t start : lineStarts) {
      EXPECT_TRUE(start == 0 || std::find(nameStarts.begin(), nameStarts.end(), start) != nameStarts.end())
          << "a line begins inside a name or the count, at " << start << " of\n" << body;
    }
  }
  RunStatus gloves;
  gloves.devices = cases[0].devices;
  EXPECT_EQ(gloves.Lines().back(), "             Left Hand Glove Number 12345604 +36 more");
}

std::string Setting(const std::string& name, bool value) {
  zq::sd::ConfigurationChangedEvent event;
  zq::cfg::ConfigurationSetting* setting = event.add_settings();
  setting->set_name(name);
  setting->mutable_value()->set_boolean_value(value);
  return event.SerializeAsString();
}

TEST(RunStatusView, DeviceEventsMoveWhatTheDevicesMove) {
  zq::sd::InputControllerResetEvent controllerReset;
  controllerReset.set_controller_id(1);
  *controllerReset.mutable_position() = VecMessage(1, 2, 3);
  *controllerReset.mutable_orientation() = QuatMessage(1, 0, 0, 0);
  zq::sd::HeadposeResetEvent headReset;
  *headReset.mutable_position() = VecMessage(0, 1, 0);
  *headReset.mutable_orientation() = QuatMessage(1, 0, 0, 0);
  zq::sd::HandCenterResetEvent handReset;
  handReset.set_hand_index(1);
  *handReset.mutable_position() = VecMessage(0.5f, 0, 0);
  *handReset.mutable_orientation() = QuatMessage(1, 0, 0, 0);
  zq::sd::HandCenterResetEvent noHand = handReset;
  noHand.set_hand_index(2);
  zq::sd::ConfigurationChangedEvent notBoolean;
  zq::cfg::ConfigurationSetting* text = notBoolean.add_settings();
  text->set_name("HeadposeAbsoluteMovement");
  text->mutable_value()->set_string_value("true");

  const std::string controllerType = controllerReset.GetTypeName();
  const std::string configurationType = notBoolean.GetTypeName();
  struct Case {
    const char* what;
    std::string device, type, data;
    bool changes;
    std::string label, line;  // the line after the event
  };
  const Case cases[] = {
      {"the input device announces controller 1 and leaves it", "InputSparseDevice", controllerType,
       controllerReset.SerializeAsString(), true, "controller 1",
       "controller 1 x +0.000 y +0.000 z -3.000   yaw   +0.0 pitch   +0.0 roll   +0.0"},
      {"another device puts controller 1 where it says", "OtherDevice", controllerType,
       controllerReset.SerializeAsString(), true, "controller 1",
       "controller 1 x +1.000 y +2.000 z +3.000   yaw   +0.0 pitch   +0.0 roll   +0.0"},
      {"data that does not parse puts controller 0 at the origin", "OtherDevice", controllerType, "\xff",
       true, "controller 0", "controller 0 x +0.000 y +0.000 z +0.000   yaw   +0.0 pitch   +0.0 roll   +0.0"},
      {"the head device's own reset leaves the head", "HeadposeSparseDevice", headReset.GetTypeName(),
       headReset.SerializeAsString(), false, "head",
       "head         x +0.000 y +0.000 z -3.000   yaw   +0.0 pitch   +0.0 roll   +0.0"},
      {"another device's head reset puts the head there", "OtherDevice", headReset.GetTypeName(),
       headReset.SerializeAsString(), true, "head",
       "head         x +0.000 y +1.000 z +0.000   yaw   +0.0 pitch   +0.0 roll   +0.0"},
      {"a hand centre reset of another device", "OtherDevice", handReset.GetTypeName(),
       handReset.SerializeAsString(), true, "right centre",
       "right centre x +0.500 y +0.000 z +0.000   yaw   +0.0 pitch   +0.0 roll   +0.0"},
      {"a hand that does not exist", "OtherDevice", noHand.GetTypeName(), noHand.SerializeAsString(), false,
       "right centre", "right centre -"},
      {"the key/mouse device toggled absolute head movement", "PeripheralKeyMouseSparseDevice",
       configurationType, Setting("HeadposeAbsoluteMovement", true), true, "absolute",
       "absolute     head movement on   controller movement off"},
      {"a setting that is no boolean counts as off", "PeripheralKeyMouseSparseDevice", configurationType,
       notBoolean.SerializeAsString(), true, "absolute",
       "absolute     head movement off   controller movement off"},
      {"another device's settings are not the key/mouse device's", "PeripheralGamepad0", configurationType,
       Setting("InputControllerAbsoluteMovement", true), false, "absolute", "absolute     -"},
  };
  for (const Case& c : cases) {
    RunStatus status;
    status.head.Set(glm::vec3(0, 0, -3), glm::quat(1, 0, 0, 0));
    for (RunStatus::Controller& controller : status.controllers) {
      controller.seen = true;
      controller.pose.Set(glm::vec3(0, 0, -3), glm::quat(1, 0, 0, 0));
    }
    EXPECT_EQ(status.ApplyDeviceEvent(c.device, c.type, c.data), c.changes) << c.what;
    EXPECT_EQ(Line(status, c.label), c.line) << c.what;
  }

  // Each announced reset counts.
  RunStatus status;
  status.controllers[0].seen = true;
  controllerReset.set_controller_id(0);
  for (int i = 0; i < 2; ++i)
    status.ApplyDeviceEvent("InputSparseDevice", controllerType, controllerReset.SerializeAsString());
  EXPECT_NE(Line(status, "             trigger").find("resets sent 2"), std::string::npos)
      << Line(status, "             trigger");
}

}  // namespace
