// The eye-tracking device and its commands against minidaz: state events
// per change, clamps, fixation and eye-centre positions, the orientation
// commands that are not implemented, actions driving the device, set-up
// failures, and actions on other threads while the device ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "channels.pb.h"
#include "devicetesthost.h"
#include "eyetrackingactionfactory.h"
#include "eyetrackingcommands.pb.h"
#include "eyetrackingsparsedevice.h"
#include "fakeperipheraldevice.h"
#include "sparsedevicetestsupport.h"
#include "transformdispatcher.h"

namespace {

using Host = DeviceTestHost<EyeTrackingSparseDevice>;
using Transform = zq::ch::TransformChannelDataEvent;
using StateEvent = zq::ch::EyeTrackingStateDataEvent;

// The device name and the four channel names are repeated inside the JSON texts below, and must be
// changed there as well.
constexpr const char* kEyesName = "Eyes";
constexpr const char* kFixation = "eyes.fixation";
constexpr const char* kLeft = "eyes.left";
constexpr const char* kRight = "eyes.right";
constexpr const char* kState = "eyes.state";
const char* const kAllSettings =
    R"({"EyeFixationTransformChannel": "eyes.fixation", "EyeLeftCenterTransformChannel": "eyes.left",
        "EyeRightCenterTransformChannel": "eyes.right", "EyeTrackingStateChannel": "eyes.state"})";

// The settings are spliced in unquoted as a JSON object, which lets a test leave out or redirect
// one channel while the rest of the manifest stays valid. A text that fails to parse is recorded
// as a test failure, but the processor's data is still returned.
ManifestProcessor::ManifestData EyesManifest(const std::string& settings = kAllSettings) {
  ManifestProcessor processor;
  const std::string text = std::string(R"({"ManifestType": "SparseDevice", "DeviceName": "Eyes",
      "DeviceType": "EyeTracking", "UpdateHertz": 100,
      "ProducerChannels": ["eyes.fixation", "eyes.left", "eyes.right", "eyes.state"],
      "CustomChannels": [{"ChannelName": "eyes.fixation", "ChannelType": "Transform"},
                         {"ChannelName": "eyes.left", "ChannelType": "Transform"},
                         {"ChannelName": "eyes.right", "ChannelType": "Transform"},
                         {"ChannelName": "eyes.state", "ChannelType": "Eye Tracking State"}],
      "ConfigurationSettings": )") +
                           settings + "}";
  EXPECT_TRUE(processor.ProcessManifestString(text)) << text;
  return processor.GetData();
}

zq::math::ZQVec3f Vec3(float x, float y, float z) {
  zq::math::ZQVec3f v;
  v.set_x(x);
  v.set_y(y);
  v.set_z(z);
  return v;
}

glm::vec3 ToGlm(const zq::math::ZQVec3f& v) { return {v.x(), v.y(), v.z()}; }

// What a published state holds, in field order.
struct Published {
  float fixation, left, right;
  bool leftBlink, rightBlink;
  int error, calibration;
};

// Runs the device in a host against a server, with a watcher reading what is broadcast and a
// client sending commands. In manual mode the device advances only when host.Tick() is called, so
// whatever waits for the device is given Tick() to call meanwhile.
class EyeTrackingDeviceTest : public DeviceServerTest {
 protected:
  // The fatal assertions leave only this function, so each test wraps the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void StartEyes(Host::Mode mode = Host::kManual) {
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(host.Start(EyesManifest(), mode));
    // Set before the first use of Tick(), which reads it to decide whether waiting must drive the
    // device.
    manual = mode == Host::kManual;
    // The id is read on the host; the check that follows relies on the lambda having run by the
    // time RunOnHost returns.
    host.RunOnHost([this](EyeTrackingSparseDevice& device) { deviceId = device.GetDeviceId(); });
    ASSERT_NE(deviceId, 0);
    ASSERT_TRUE(watcher.Connect());
    // Waiting for the device to be live on the watcher comes before any command, so that the first
    // state or transform is not missed.
    ASSERT_TRUE(watcher.WaitUntilDeviceLive(deviceId, Tick()));
    ASSERT_TRUE(client.Connect(kEyesName));
    // The link is weak, so it does not keep the device alive: after host.Stop() the actions find
    // no device.
    peripheral.eyeTracking = host.Weak();
  }

  // Asks the server to prune the eyes device; true when it answered.
  static bool PruneEyes() {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    AMessagePipeRequestReply* server = manager->GetContext(manager->GetDefaultLocalAddress())
                                           ->GetPipeProvider()
                                           ->GetRequestReplyClient(manager->GetServerAddress(), "pruner");
    zq::daz::PruneDevice prune;
    prune.set_device_name(kEyesName);
    zq::daz::PruneDevice_Reply pruned;
    zq::daz::PruneDevice_Error error;
    // A true result covers only the exchange with the server. The device learns of the prune
    // separately, so tests go on to wait for a log line or for its registration state.
    return MessageUtils::SendReceive(server, prune, &pruned, &error, 5000, nullptr);
  }

  void TearDown() override {
    // The device stops first, while everything the base fixture set up is still in place.
    host.Stop();
    DeviceServerTest::TearDown();
  }

  // In automatic mode the device ticks by itself and needs no callback. In manual mode a request
  // would wait in vain without one, since nothing else would make the device process it.
  std::function<void()> Tick() {
    if (!manual) return nullptr;
    return [this] { host.Tick(); };
  }

  template <typename Reply, typename Request>
  Reply Ask(const Request& request) {
    Reply reply;
    // A failed exchange is recorded but does not stop the test: the caller gets a default reply
    // and its own checks run on that.
    EXPECT_TRUE(client.Ask(request, reply, Tick())) << request.GetTypeName();
    return reply;
  }

  // The next state on the channel, every field present.
  ::testing::AssertionResult NextState(Published& out) {
    BroadcastWatcher::Event event;
    if (!watcher.Next(kState, event)) return ::testing::AssertionFailure() << "no state published";
    StateEvent published;
    // Parsing returns false when a required field is missing, which is how an incomplete state is
    // noticed.
    if (!published.ParseFromString(event.payload)) return ::testing::AssertionFailure() << "incomplete state";
    const zq::sd::ZQEyeTrackingState& s = published.state();
    // The values are assigned by position, so their order must follow the fields of Published.
    out = {s.fixation_confidence(),
           s.left_center_confidence(),
           s.right_center_confidence(),
           s.left_blink(),
           s.right_blink(),
           s.error(),
           s.calibration_status()};
    return ::testing::AssertionSuccess();
  }

  Host host;
  BroadcastWatcher watcher;
  DeviceClient client;
  FakePeripheralDevice peripheral;
  EyeTrackingActionFactory factory;
  int32_t deviceId = 0;
  bool manual = false;
};

// Each command that changes the state publishes it whole on the same tick,
// once; commands that store the value already held publish nothing, except
// the error and the calibration status, which always publish.
TEST_F(EyeTrackingDeviceTest, StateChangesPublishOneCompleteStateEach) {
  ASSERT_NO_FATAL_FAILURE(StartEyes());
  auto confidence = [&](auto request, float value) {
    request.set_confidence(value);
    // The reply type comes from the request's own nested name, so one lambda serves all three
    // confidence commands; `blink` does the same for both eyes.
    return Ask<typename decltype(request)::Reply>(request).result();
  };
  auto blink = [&](auto request, bool value) {
    request.set_blink(value);
    return Ask<typename decltype(request)::Reply>(request).result();
  };
  auto error = [&](int value) {
    zq::sd::SetError request;
    request.set_error(static_cast<zq::sd::ZQEyeTrackingError>(value));
    return Ask<zq::sd::SetError_Reply>(request).result();
  };
  auto calibration = [&](int value) {
    zq::sd::SetCalibrationStatus request;
    request.set_status(static_cast<zq::sd::ZQEyeTrackingCalibrationStatus>(value));
    return Ask<zq::sd::SetCalibrationStatus_Reply>(request).result();
  };
  // `state` counts only where `publishes` is true. Each expected state carries over what earlier
  // steps set, so the rows cannot be reordered or removed on their own. The first row also shows
  // the starting values: all confidences 1, no error, calibration 0.
  struct Step {
    const char* what;
    std::function<bool()> command;
    bool publishes;
    Published state{};
  } steps[] = {
      {"left blink", [&] { return blink(zq::sd::SetLeftBlink(), true); }, true, {1, 1, 1, true, false, 0, 0}},
      {"left blink again", [&] { return blink(zq::sd::SetLeftBlink(), true); }, false},
      {"fixation 1.5 clamps",
       [&] { return confidence(zq::sd::SetFixationConfidence(), 1.5f); },
       true,
       {1, 1, 1, true, false, 0, 0}},
      {"left centre -0.2 clamps",
       [&] { return confidence(zq::sd::SetLeftCenterConfidence(), -0.2f); },
       true,
       {1, 0, 1, true, false, 0, 0}},
      {"left centre 0 again", [&] { return confidence(zq::sd::SetLeftCenterConfidence(), 0.0f); }, false},
      {"right centre 0.25",
       [&] { return confidence(zq::sd::SetRightCenterConfidence(), 0.25f); },
       true,
       {1, 0, 0.25f, true, false, 0, 0}},
      {"right blink",
       [&] { return blink(zq::sd::SetRightBlink(), true); },
       true,
       {1, 0, 0.25f, true, true, 0, 0}},
      {"error 1", [&] { return error(1); }, true, {1, 0, 0.25f, true, true, 1, 0}},
      {"error 1 again", [&] { return error(1); }, true, {1, 0, 0.25f, true, true, 1, 0}},
      {"calibration 2", [&] { return calibration(2); }, true, {1, 0, 0.25f, true, true, 1, 2}},
      {"calibration 2 again", [&] { return calibration(2); }, true, {1, 0, 0.25f, true, true, 1, 2}},
      {"left blink off",
       [&] { return blink(zq::sd::SetLeftBlink(), false); },
       true,
       {1, 0, 0.25f, false, true, 1, 2}},
  };
  // Each command's tick has published before its reply is read: an
  // unexpected state shows up in place of the next expected one.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_TRUE(step.command());
    // A surplus state can surface a step late. A second one from the repeated left blink would
    // look just like the state expected for fixation 1.5, and would be noticed at the left-centre
    // step, where left would read 1 instead of 0.
    if (!step.publishes) continue;
    Published got{};
    ASSERT_TRUE(NextState(got));
    EXPECT_FLOAT_EQ(got.fixation, step.state.fixation);
    EXPECT_FLOAT_EQ(got.left, step.state.left);
    EXPECT_FLOAT_EQ(got.right, step.state.right);
    EXPECT_EQ(got.leftBlink, step.state.leftBlink);
    EXPECT_EQ(got.rightBlink, step.state.rightBlink);
    EXPECT_EQ(got.error, step.state.error);
    EXPECT_EQ(got.calibration, step.state.calibration);
  }
  // The getters answer what was stored.
  EXPECT_FLOAT_EQ(Ask<zq::sd::GetFixationConfidence_Reply>(zq::sd::GetFixationConfidence()).confidence(),
                  1.0f);
  EXPECT_FLOAT_EQ(Ask<zq::sd::GetLeftCenterConfidence_Reply>(zq::sd::GetLeftCenterConfidence()).confidence(),
                  0.0f);
  EXPECT_FLOAT_EQ(
      Ask<zq::sd::GetRightCenterConfidence_Reply>(zq::sd::GetRightCenterConfidence()).confidence(), 0.25f);
  EXPECT_FALSE(Ask<zq::sd::GetLeftBlink_Reply>(zq::sd::GetLeftBlink()).blink());
  EXPECT_TRUE(Ask<zq::sd::GetRightBlink_Reply>(zq::sd::GetRightBlink()).blink());
  EXPECT_EQ(Ask<zq::sd::GetError_Reply>(zq::sd::GetError()).error(), 1);
  EXPECT_EQ(Ask<zq::sd::GetCalibrationStatus_Reply>(zq::sd::GetCalibrationStatus()).status(), 2);
}

// Calls the setters directly on the host instead of sending commands, which allows several changes
// between two ticks.
TEST_F(EyeTrackingDeviceTest, ConfidencesClampButCompareTheArgument) {
  ASSERT_NO_FATAL_FAILURE(StartEyes());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Published got{};
  // 1.5 differs from the stored 1.0 before clamping: it publishes each time.
  host.RunOnHost([](EyeTrackingSparseDevice& device) { device.SetFixationConfidence(1.5f); });
  // The setter only changes the stored state; publishing waits for a tick, and in manual mode that
  // happens only here.
  host.Tick();
  ASSERT_TRUE(NextState(got));
  EXPECT_FLOAT_EQ(got.fixation, 1.0f);
  host.RunOnHost([](EyeTrackingSparseDevice& device) { device.SetFixationConfidence(1.5f); });
  host.Tick();
  ASSERT_TRUE(NextState(got));
  // A NaN is stored as NaN and is a change every time; several changes in
  // one tick go out once.
  host.RunOnHost([&](EyeTrackingSparseDevice& device) {
    // NaN is unequal to everything, itself included, so comparing the argument with the stored
    // value finds a change even when both are NaN.
    device.SetRightCenterConfidence(nan);
    device.SetRightCenterConfidence(nan);
    device.SetLeftBlink(true);
  });
  host.Tick();
  ASSERT_TRUE(NextState(got));
  // An equality check would fail even on the right value, as NaN never equals NaN.
  EXPECT_TRUE(std::isnan(got.right));
  EXPECT_TRUE(got.leftBlink);
  host.RunOnHost([&](EyeTrackingSparseDevice& device) { device.SetRightCenterConfidence(nan); });
  host.Tick();
  ASSERT_TRUE(NextState(got));
  EXPECT_TRUE(std::isnan(got.right));
  // The blink already held is no change; the next state is the release's.
  host.RunOnHost([&](EyeTrackingSparseDevice& device) { device.SetLeftBlink(true); });
  host.Tick();
  host.RunOnHost([&](EyeTrackingSparseDevice& device) { device.SetLeftBlink(false); });
  host.Tick();
  // Had the repeated blink been published, that state would be read here first, with the left
  // blink still true, and the next check would fail.
  ASSERT_TRUE(NextState(got));
  EXPECT_FALSE(got.leftBlink);
  // The setter refuses nothing, so the whole-state setter stores as given.
  EyeTrackingStateData state;
  // Passed to SetFixationConfidence, 3.0 would be clamped to 1.0.
  state.fixationConfidence = 3.0f;
  host.RunOnHost([&](EyeTrackingSparseDevice& device) { device.SetState(state); });
  host.Tick();
  ASSERT_TRUE(NextState(got));
  EXPECT_FLOAT_EQ(got.fixation, 3.0f);
}

TEST_F(EyeTrackingDeviceTest, PositionsAreSetAndReadPerPose) {
  ASSERT_NO_FATAL_FAILURE(StartEyes());
  // Pairing a setter with a getter for each channel puts the three poses through the same checks.
  struct Case {
    const char* channel;
    std::function<bool(const zq::math::ZQVec3f&)> set;
    std::function<glm::vec3()> get;
  } cases[] = {
      {kFixation,
       [&](const zq::math::ZQVec3f& p) {
         zq::sd::SetEyeFixationPosition request;
         *request.mutable_position() = p;
         return Ask<zq::sd::SetEyeFixationPosition_Reply>(request).result();
       },
       [&] {
         return ToGlm(Ask<zq::sd::GetEyeFixationPosition_Reply>(zq::sd::GetEyeFixationPosition()).position());
       }},
      {kLeft,
       [&](const zq::math::ZQVec3f& p) {
         zq::sd::SetEyeLeftCenterPosition request;
         *request.mutable_position() = p;
         return Ask<zq::sd::SetEyeLeftCenterPosition_Reply>(request).result();
       },
       [&] {
         return ToGlm(
             Ask<zq::sd::GetEyeLeftCenterPosition_Reply>(zq::sd::GetEyeLeftCenterPosition()).position());
       }},
      {kRight,
       [&](const zq::math::ZQVec3f& p) {
         zq::sd::SetEyeRightCenterPosition request;
         *request.mutable_position() = p;
         return Ask<zq::sd::SetEyeRightCenterPosition_Reply>(request).result();
       },
       [&] {
         return ToGlm(
             Ask<zq::sd::GetEyeRightCenterPosition_Reply>(zq::sd::GetEyeRightCenterPosition()).position());
       }},
  };
  float offset = 0.01f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    // The poses get different values, about 0.02, 0.03 and 0.04, so a command that reached the
    // wrong pose would not read back correctly.
    offset += 0.01f;
    EXPECT_TRUE(c.set(Vec3(offset, 0, 0)));
    EXPECT_EQ(c.get(), glm::vec3(offset, 0, 0));
    // Published on its own channel, as an absolute position.
    BroadcastWatcher::Event published;
    ASSERT_TRUE(watcher.Next("", published));
    // The channel is compared on the event itself, so a position sent out on another pose's
    // channel fails here.
    EXPECT_EQ(published.channel, c.channel);
    EXPECT_TRUE(published.As<Transform>().absolute_position());
    EXPECT_FLOAT_EQ(published.As<Transform>().transform().position().x(), offset);
    // A NaN is refused and changes nothing.
    EXPECT_FALSE(c.set(Vec3(0, std::numeric_limits<float>::quiet_NaN(), 0)));
    // The refused request had x = 0, so reading the old offset shows that the whole vector was
    // dropped, not just its NaN component. Had it been published, the next pose would receive that
    // event first and fail its channel check.
    EXPECT_EQ(c.get(), glm::vec3(offset, 0, 0));
  }
}

TEST_F(EyeTrackingDeviceTest, OrientationCommandsAreNotImplemented) {
  ASSERT_NO_FATAL_FAILURE(StartEyes());
  // Set requests need their orientation to go out at all.
  auto with = [](auto request) {
    auto* q = request.mutable_orientation();
    // Any filled-in orientation would do, since the command is refused whatever it holds.
    q->set_x(1);
    q->set_y(0);
    q->set_z(0);
    q->set_w(0);
    return request;
  };
  struct Case {
    std::string name;
    std::function<std::string()> ask;
  } cases[] = {
      {"GetEyeFixationOrientation",
       [&] { return client.AskForError(zq::sd::GetEyeFixationOrientation(), Tick()); }},
      {"SetEyeFixationOrientation",
       [&] { return client.AskForError(with(zq::sd::SetEyeFixationOrientation()), Tick()); }},
      {"GetEyeLeftCenterOrientation",
       [&] { return client.AskForError(zq::sd::GetEyeLeftCenterOrientation(), Tick()); }},
      {"SetEyeLeftCenterOrientation",
       [&] { return client.AskForError(with(zq::sd::SetEyeLeftCenterOrientation()), Tick()); }},
      {"GetEyeRightCenterOrientation",
       [&] { return client.AskForError(zq::sd::GetEyeRightCenterOrientation(), Tick()); }},
      {"SetEyeRightCenterOrientation",
       [&] { return client.AskForError(with(zq::sd::SetEyeRightCenterOrientation()), Tick()); }},
  };
  for (const Case& c : cases) {
    // The error must match as a whole, so the name in each row has to be that of the command it
    // sends.
    EXPECT_EQ(c.ask(), "Command [ " + c.name + " ] is not implemented.");
  }
}

// Actions drive the running device: fixation moves and resets go out as
// transform events through the fixation dispatcher, blinks as states.
TEST_F(EyeTrackingDeviceTest, ActionsDriveTheFixationAndTheBlinks) {
  ASSERT_NO_FATAL_FAILURE(StartEyes());
  PeripheralAxisParams axis;
  // An axis action moves by value times scale along its axis: 0.5 * 0.2 gives a step of 0.1 in x.
  axis.value = 0.5f;
  axis.scale = 0.2f;
  factory.CreateAction(kActionMoveEyeFixation, {"X"})->ExecuteAxis(peripheral, axis);
  PeripheralButtonParams press, release;
  press.pressed = true;
  // A button action moves by sensitivity times step: 0.5 * 0.25 = 0.125, here towards negative y.
  // The release gets the same figures, so only its unpressed state keeps it from moving.
  press.sensitivity = 0.5f;
  press.translationStep = 0.25f;
  release.sensitivity = 0.5f;
  release.translationStep = 0.25f;
  auto negY = factory.CreateAction(kActionMoveEyeFixationNeg, {"y"});
  negY->ExecuteButton(peripheral, press);
  negY->ExecuteButton(peripheral, release);  // moves nothing
  // Two moves before one tick still go out as two events, whereas several state changes within a
  // tick are merged into one.
  host.Tick();

  BroadcastWatcher::Event published;
  ASSERT_TRUE(watcher.Next(kFixation, published));
  Transform move = published.As<Transform>();
  EXPECT_FALSE(move.absolute_position());
  // A relative event carries its own step, not the running sum, so the second one below has x = 0
  // again.
  EXPECT_EQ(ToGlm(move.transform().position()), glm::vec3(0.5f * 0.2f, 0, 0));
  ASSERT_TRUE(watcher.Next(kFixation, published));
  move = published.As<Transform>();
  EXPECT_EQ(ToGlm(move.transform().position()), glm::vec3(0, -0.5f * 0.25f, 0));
  // Numbers count the events sent through the dispatcher: the two moves are 1 and 2, and the reset
  // that follows is 3, so the release in between used none.
  EXPECT_EQ(move.contributors(0).sequence_number(), 2);

  auto reset = factory.CreateAction(kActionResetEyeFixation, {});
  reset->ExecuteButton(peripheral, release);
  reset->ExecuteButton(peripheral, press);
  host.Tick();
  ASSERT_TRUE(watcher.Next(kFixation, published));
  // The reset is sent as an absolute position, so it does not depend on how many steps were made
  // before.
  EXPECT_TRUE(published.As<Transform>().absolute_position());
  EXPECT_EQ(published.As<Transform>().contributors(0).sequence_number(), 3);
  EXPECT_EQ(ToGlm(Ask<zq::sd::GetEyeFixationPosition_Reply>(zq::sd::GetEyeFixationPosition()).position()),
            glm::vec3(0.0f));

  // A held blink button publishes at the press and at the release only.
  auto blinkRight = factory.CreateAction(kActionBlinkEye, {"right"});
  Published got{};
  // Only the first of three presses changes the held blink. If a repeat were published, the second
  // state read below would still show the right blink as true instead of the release.
  for (int repeat = 0; repeat < 3; ++repeat) {
    blinkRight->ExecuteButton(peripheral, press);
    host.Tick();
  }
  blinkRight->ExecuteButton(peripheral, release);
  host.Tick();
  ASSERT_TRUE(NextState(got));
  EXPECT_TRUE(got.rightBlink);
  EXPECT_FALSE(got.leftBlink);
  ASSERT_TRUE(NextState(got));
  EXPECT_FALSE(got.rightBlink);

  // Once the device is gone the actions do nothing.
  host.Stop();
  blinkRight->ExecuteButton(peripheral, press);
  reset->ExecuteButton(peripheral, press);
}

TEST_F(EyeTrackingDeviceTest, InitNamesTheMissingChannelSetting) {
  // Only the server is started here, because each case needs a host of its own that fails to
  // start.
  ASSERT_TRUE(StartServer());
  const std::string fixation = R"("EyeFixationTransformChannel": "eyes.fixation")";
  const std::string left = R"("EyeLeftCenterTransformChannel": "eyes.left")";
  const std::string right = R"("EyeRightCenterTransformChannel": "eyes.right")";
  const std::string state = R"("EyeTrackingStateChannel": "eyes.state")";
  // In the second case the fixation setting is present but names the state channel, which has
  // another type. That is reported with the same words as a setting that is missing.
  struct Case {
    std::string settings;
    std::string error;
  } cases[] = {
      {"{" + left + "," + right + "," + state + "}",
       "Failed to find Eye Fixation Transform channel property EyeFixationTransformChannel"},
      {R"({"EyeFixationTransformChannel": "eyes.state",)" + left + "," + right + "," + state + "}",
       "Failed to find Eye Fixation Transform channel property EyeFixationTransformChannel"},
      {"{" + fixation + "," + right + "," + state + "}",
       "Failed to find Eye Left Center Transform channel property EyeLeftCenterTransformChannel"},
      {"{" + fixation + "," + left + "," + state + "}",
       "Failed to find Eye Right Center Transform channel property EyeRightCenterTransformChannel"},
      {"{" + fixation + "," + left + "," + right + "}",
       "Failed to find eye tracking state channel property EyeTrackingStateChannel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The first two cases expect the same text, so without clearing, the second could pass on the
    // first one's record.
    log->Clear();
    Host failing;
    EXPECT_FALSE(failing.Start(EyesManifest(c.settings)));
    EXPECT_TRUE(Logged(c.error)) << log->Dump();
  }
  Host running;
  EXPECT_TRUE(running.Start(EyesManifest()));
  // The shared manifest lists producer channels only. Having no observer channel is logged but
  // does not keep the device from starting.
  EXPECT_TRUE(Logged("Did not find an observer channel for the Eye Fixation Transform"));
}

// A re-initialisation after a prune that stops part-way (the right-centre
// channel is gone) leaves nothing pointing at the channels the base deleted:
// the dispatchers it renewed work, the rest and the state channel are
// cleared, and the ticks and commands skip them.
TEST_F(EyeTrackingDeviceTest, PartialReinitialisationLeavesNoStalePointers) {
  // Automatic mode lets the device notice the prune and initialise again while the test merely
  // waits.
  ASSERT_NO_FATAL_FAILURE(StartEyes(Host::kAuto));
  // The changed setting has no effect on the running device; it is read when the channels are
  // looked up again after the prune.
  host.RunOnHost([](EyeTrackingSparseDevice& device) {
    device.GetConfigurationState().SetValue("EyeRightCenterTransformChannel", "gone");
  });
  ASSERT_TRUE(PruneEyes());
  // This wait must come before the one on the registration state. The device was already
  // Initialized before the prune, so asking for that alone could succeed before the
  // re-initialisation had begun.
  ASSERT_TRUE(WaitFor([&] {
    return Logged(
        "Failed to find Eye Right Center Transform channel property EyeRightCenterTransformChannel");
  }));
  ASSERT_TRUE(WaitFor([&] {
    bool registered = false;
    host.RunOnHost([&](EyeTrackingSparseDevice& device) {
      registered = device.GetRegistrationState() == SparseDevice::RegistrationState::Initialized;
    });
    return registered;
  }));

  host.RunOnHost([](EyeTrackingSparseDevice& device) {
    // The fixation and left-centre dispatchers were renewed before the right-centre lookup failed,
    // so these two exist and the third is null.
    EXPECT_NE(device.GetFixationTransformDispatcher(), nullptr);
    EXPECT_NE(device.GetLeftCenterTransformDispatcher(), nullptr);
    EXPECT_EQ(device.GetRightCenterTransformDispatcher(), nullptr);
  });
  zq::sd::SetEyeRightCenterPosition right;
  *right.mutable_position() = Vec3(0.03f, 0, 0);
  // A position command without its dispatcher is still answered, with a false result rather than
  // an error, and the getter below then returns zero.
  EXPECT_FALSE(Ask<zq::sd::SetEyeRightCenterPosition_Reply>(right).result());
  EXPECT_EQ(
      ToGlm(Ask<zq::sd::GetEyeRightCenterPosition_Reply>(zq::sd::GetEyeRightCenterPosition()).position()),
      glm::vec3(0.0f));
  zq::sd::SetEyeFixationPosition fixation;
  *fixation.mutable_position() = Vec3(0.5f, 0, 0);
  EXPECT_TRUE(Ask<zq::sd::SetEyeFixationPosition_Reply>(fixation).result());
  // State changes are kept but have no channel to go out on; the ticks that
  // follow skip it.
  zq::sd::SetLeftBlink blink;
  blink.set_blink(true);
  EXPECT_TRUE(Ask<zq::sd::SetLeftBlink_Reply>(blink).result());
  // A few ticks with an unsent state change give the device the chance to touch a leftover channel
  // pointer; the command that follows shows it still answers.
  host.WaitTicks(3);
  EXPECT_TRUE(Ask<zq::sd::GetLeftBlink_Reply>(zq::sd::GetLeftBlink()).blink());
}

// Actions on another thread while the device ticks and answers commands,
// then a prune re-initialises it under them. Run under ThreadSanitizer to
// check the sharing.
TEST_F(EyeTrackingDeviceTest, ActionsOnAnotherThreadWhileTheDeviceTicks) {
  ASSERT_NO_FATAL_FAILURE(StartEyes(Host::kAuto));
  auto move = factory.CreateAction(kActionMoveEyeFixation, {"z"});
  auto blink = factory.CreateAction(kActionBlinkEye, {"left"});
  constexpr int kMoves = 2000;
  std::atomic<bool> stop{false};
  // The lambda holds references to the test's locals, so each thread running it must be joined
  // before the test returns.
  auto act = [&](int count) {
    // The scale keeps its default, and the expected sum below counts on that being 1.
    PeripheralAxisParams axis;
    axis.value = 0.25f;  // steps of 0.25 add up exactly
    PeripheralButtonParams button;
    for (int i = 0; i < count && !stop.load(); ++i) {
      move->ExecuteAxis(peripheral, axis);
      // Even rounds press and odd ones release, so each call changes the blink and keeps the
      // shared state busy.
      button.pressed = i % 2 == 0;
      blink->ExecuteButton(peripheral, button);
      if (i % 100 == 0) std::this_thread::yield();
    }
  };
  std::thread actor(act, kMoves);
  for (int i = 0; i < 20; ++i) {
    zq::sd::SetFixationConfidence confidence;
    confidence.set_confidence(i % 2 == 0 ? 0.2f : 0.8f);
    EXPECT_TRUE(Ask<zq::sd::SetFixationConfidence_Reply>(confidence).result());
    // The value depends on how far the other thread has got, so only the exchange itself is
    // checked.
    Ask<zq::sd::GetLeftBlink_Reply>(zq::sd::GetLeftBlink());
  }
  // Joining first ensures that all moves have been made. The z position must then be 2000 * 0.25 =
  // 500 exactly; an update lost between the threads would leave it lower.
  actor.join();
  EXPECT_EQ(ToGlm(Ask<zq::sd::GetEyeFixationPosition_Reply>(zq::sd::GetEyeFixationPosition()).position()),
            glm::vec3(0, 0, kMoves * 0.25f));

  // The count of 1,073,741,824 is there to keep the thread acting until `stop` is set, so that the
  // actions overlap the whole re-initialisation.
  std::thread again(act, 1 << 30);
  // From here to the join the checks must not be fatal: returning early would destroy a
  // std::thread that is still joinable, which ends the whole program.
  EXPECT_TRUE(PruneEyes());
  // Waiting for this log line first keeps the next wait from accepting the Initialized state that
  // the device held before the prune.
  EXPECT_TRUE(WaitFor([&] { return Logged("My sparse device was PRUNED: Eyes"); }));
  EXPECT_TRUE(WaitFor([&] {
    bool registered = false;
    host.RunOnHost([&](EyeTrackingSparseDevice& device) {
      registered = device.GetRegistrationState() == SparseDevice::RegistrationState::Initialized;
    });
    return registered;
  }));
  // The renewed device runs some ticks with the actions still arriving, so the new channels are
  // shared between threads too.
  host.WaitTicks(5);
  // Must precede the join, which would otherwise wait for the full count.
  stop = true;
  again.join();
}

}  // namespace
