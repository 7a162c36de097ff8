// The hand-tracking device against a real minidaz: its commands, the
// publication of hand states, hand centres and mock keypoints, reset events
// of other devices, a repeated Init after the server removed it, actions on
// other threads while it ticks, and the channels it needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channels.pb.h"
#include "fakeperipheraldevice.h"
#include "handinputtesthost.h"
#include "handtracking.pb.h"
#include "handtrackingactionfactory.h"
#include "handtrackingcommandhandler.h"
#include "handtrackingcommands.pb.h"
#include "handtrackingsparsedevice.h"
#include "logcapture.h"
#include "minidazprocess.h"
#include "mockhandtrackingcommandhandler.h"
#include "sparsedeviceevents.pb.h"
#include "stopandjoin.h"
#include "transformdispatcher.h"

namespace {

using namespace std::chrono_literals;
using Host = HostedSimDevice<HandTrackingSparseDevice>;
using Event = BroadcastWatcher::Event;

// Keypoint 0 lies off the origin in x so that the subtraction of its position shows: keypoint 5 at
// 1.25 goes out as (1.25 - 0.25) x 0.1 = 0.1. Index 30 is past the last keypoint, 23, and must be
// reported without stopping the entries before it.
const char* const kKeypointsFile = R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [
  {"KeyPose": "Fist", "Keypoints": [
    {"Index": 0, "Position": [0.25, 0, 0]},
    {"Index": 5, "Position": [1.25, 2, -3]},
    {"Index": 30, "Position": [0.25, 1, 1]}]}]})";

// Turns a serialised message into text, since binary bytes cannot stand in a JSON string. Three
// bytes become four characters; a shorter rest is padded with "=". An empty input gives an empty
// string.
std::string Base64(const std::string& bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended and spoiling the
    // bits of its neighbours.
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    // Takes the 24 bits six at a time from the top: "Man" gives the values 19, 22, 5 and 46, which
    // is "TWFu".
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // The loop leaves zero, one or two bytes. One byte fills two characters: "M" becomes "TQ==".
  if (i + 1 == bytes.size()) {
    const uint32_t n = uint8_t(bytes[i]) << 16;
    out += std::string{kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    // Two bytes fill three characters, the last with two zero bits added: "Ma" becomes "TWE=".
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += std::string{kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

class HandDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME must be set, as a std::string cannot be made from a null pointer.
    home = getenv("HOME");
    setenv("ZQ_DAZ_DATA", home.c_str(), 1);  // the keypoints file lives there
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // device reads it.
    std::ofstream(home + "/keypoints.json") << kKeypointsFile;
    // The capture is in place before the server and a device start, so messages from Init can be
    // checked as well. Verbose level is needed for the lines the tests wait for.
    log = std::make_unique<LogCapture>(LOG_LEVEL_VERBOSE);
    ASSERT_TRUE(daz.Start());
  }
  void TearDown() override {
    // Cleans up the messaging while the log capture still exists and the server, a member of the
    // fixture, is still there.
    ZMQMessageManager::Get()->Cleanup();
    log.reset();
  }

  // Every channel, named after the device; settings added by the test.
  static SimDeviceEntry Entry(const std::string& extraSettings = "", const std::string& name = "Hands") {
    // "Hands" has the lower-case prefix "hands"; other names are used as they are. Two devices on
    // one server thus get channels of their own, such as "OtherHands.left.center".
    const std::string prefix = name == "Hands" ? "hands" : name;
    SimDeviceEntry entry;
    entry.name = name;
    entry.type = "HandTracking";
    // The order matters: MockKeypointsFollowTheKeyposeAndTheHandCentre removes the right keypoints
    // channel by its position, 2.
    entry.producers = {{prefix, "Hand Tracking Data"},
                       {prefix + ".left.keypoints", "Hand Tracking Keypoint Data"},
                       {prefix + ".right.keypoints", "Hand Tracking Keypoint Data"},
                       {prefix + ".left.center", "Transform"},
                       {prefix + ".right.center", "Transform"}};
    // A piece of JSON without the outer braces, which is why further settings can be appended
    // after a comma.
    entry.settings = R"("HandTrackingDataChannel": ")" + prefix + R"(", "LeftHandKeypointsChannel": ")" +
                     prefix + R"(.left.keypoints", "RightHandKeypointsChannel": ")" + prefix +
                     R"(.right.keypoints", "LeftHandCenterTransformChannel": ")" + prefix +
                     R"(.left.center", "RightHandCenterTransformChannel": ")" + prefix + R"(.right.center")";
    if (!extraSettings.empty()) entry.settings += ", " + extraSettings;
    return entry;
  }

  static Host::Maker WithMockHandler() {
    // A maker instead of a finished device, because the handler is handed over in a unique_ptr and
    // each device needs a new one.
    return [] {
      return std::make_shared<HandTrackingSparseDevice>(std::make_unique<MockHandTrackingCommandHandler>());
    };
  }

  bool Logged(const std::string& text) { return log->Contains(text); }

  // Publishes a forwarded device event until the condition holds.
  bool PublishDeviceEventUntil(const std::string& from, const google::protobuf::MessageLite& event,
                               const std::function<bool()>& condition) {
    // The type name travels beside the data, since the serialised bytes do not say which message
    // they hold.
    const std::string fields = R"({"device_name": ")" + from + R"(", "event_type": ")" + event.GetTypeName() +
                               R"(", "event_data": ")" + Base64(event.SerializeAsString()) + R"("})";
    // An event sent before the device is subscribed is lost, so it is sent again until it takes
    // effect. The device may therefore receive it several times, and the caller's condition must
    // still hold after a repeat.
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      ProcessResult published = MiniDazProcess::RunClient({"publish", "DeviceEvent", fields});
      // A failing client is a fault of its own and ends the wait at once, with its output in the
      // report.
      if (published.code != 0) {
        ADD_FAILURE() << published.standardOutput << published.standardError;
        return false;
      }
      // The condition is looked at only after a publication, so at least one event goes out even
      // when it holds from the start.
      if (WaitFor(condition, 300ms)) return true;
    }
    return false;
  }

  std::string home;
  std::unique_ptr<LogCapture> log;
  MiniDazProcess daz;
};

// The orientation is the identity, so a test has to follow the position alone.
zq::sd::HandCenterResetEvent ResetEvent(uint32_t hand, const glm::vec3& position) {
  zq::sd::HandCenterResetEvent event;
  event.set_hand_index(hand);
  event.mutable_position()->set_x(position.x);
  event.mutable_position()->set_y(position.y);
  event.mutable_position()->set_z(position.z);
  zq::math::ZQQuaternionf* q = event.mutable_orientation();
  q->set_x(0);
  q->set_y(0);
  q->set_z(0);
  q->set_w(1);
  return event;
}

TEST_F(HandDeviceTest, AnswersItsCommandsAndPublishesStateChangesOnly) {
  // The mock handler is needed here: the plain one refuses the create, destroy and configuration
  // requests.
  Host host(WithMockHandler());
  ASSERT_TRUE(host.Start(Entry().Build()));
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  // Publications made before the channel is live for this listener would be missed, and the checks
  // for silence below would then prove nothing.
  ASSERT_TRUE(listener.WaitUntilChannelLive("hands"));
  SimDeviceClient client;
  ASSERT_TRUE(client.Connect("Hands"));

  // 0 is the left and 1 the right hand. Both start with the same defaults, and the lists are at
  // full length from the start: 10 confidences and 24 mask entries.
  for (zq::sd::HandIndex hand : {zq::sd::HandIndex(0), zq::sd::HandIndex(1)}) {
    zq::sd::GetHandTrackingState get;
    get.set_hand_index(hand);
    zq::sd::GetHandTrackingState_Reply reply;
    ASSERT_TRUE(client.Ask(get, reply));
    const zq::sd::ZQHandTrackingHandState& state = reply.state();
    EXPECT_EQ(state.keypose(), zq::sd::ZQHandTrackingKeyPose_NoHand);
    // The hand itself starts with full confidence although no hand is shown; the confidences per
    // keypose start at zero.
    EXPECT_EQ(state.hand_confidence(), 1.0f);
    EXPECT_EQ(state.keypose_confidence_size(), 10);
    EXPECT_EQ(state.keypose_confidence_filtered_size(), 10);
    EXPECT_EQ(state.keypoints_mask_size(), 24);
    for (float c : state.keypose_confidence()) EXPECT_EQ(c, 0.0f);
    for (bool m : state.keypoints_mask()) EXPECT_FALSE(m);
    EXPECT_EQ(state.hand_center_normalized().x(), 0.0f);
    // The flag is absent for a tracked hand, not present with the value false, so a reader has to
    // ask has_hand_flag() first.
    EXPECT_FALSE(state.has_hand_flag());
  }

  // Asking twice shows that a second create is no error and gives the same handle, 2.
  for (int i = 0; i < 2; ++i) {
    zq::sd::ZQHandTrackingCreate_Reply created;
    ASSERT_TRUE(client.Ask(zq::sd::ZQHandTrackingCreate(), created));
    EXPECT_EQ(created.result(), 0);
    EXPECT_EQ(created.handle().handle(), 2u);
  }
  zq::sd::ZQHandTrackingDestroy destroy;
  destroy.mutable_handle()->set_handle(77);  // never created
  zq::sd::ZQHandTrackingDestroy_Reply destroyed;
  ASSERT_TRUE(client.Ask(destroy, destroyed));
  // An unknown handle is answered with 0 like a known one.
  EXPECT_EQ(destroyed.result(), 0);
  zq::sd::ZQHandTrackingSetConfiguration configure;
  configure.mutable_handle()->set_handle(2);
  configure.mutable_configuration()->set_tracking_enabled(true);
  configure.mutable_configuration()->set_keypoints_filter_level(zq::sd::ZQKeypointFilterLevel_Level1);
  configure.mutable_configuration()->set_pose_filter_level(zq::sd::ZQPoseFilterLevel_Level2);
  zq::sd::ZQHandTrackingSetConfiguration_Reply configured;
  ASSERT_TRUE(client.Ask(configure, configured));
  EXPECT_EQ(configured.result(), 0);

  // Nothing was published on the data channel so far.
  for (const Event& event : listener.Collect(300ms)) EXPECT_TRUE(event.IsHello() || event.channel != "hands");

  // A new state for the right hand: 12 confidences are cut to 10, the mask
  // filled up to 24.
  zq::sd::SetHandTrackingState set;
  set.set_hand_index(zq::sd::HandIndex(1));
  zq::sd::ZQHandTrackingHandState* state = set.mutable_new_state();
  state->set_keypose(zq::sd::ZQHandTrackingKeyPose_Pinch);
  state->set_hand_confidence(0.75f);
  // The values run from 0.1 to 1.2. Entry 9, the last one kept, is 0.1 x 10 = 1.0, which shows
  // that the cut falls at the end of the list and not at its start.
  for (int i = 0; i < 12; ++i) state->add_keypose_confidence(0.1f * float(i + 1));
  // Sets entries 0 to 2. Entry 3 is thus the first one filled in, and it must be false.
  for (int i = 0; i < 3; ++i) state->add_keypoints_mask(true);
  state->mutable_hand_center_normalized()->set_x(0.5f);
  state->mutable_hand_center_normalized()->set_y(0.25f);
  state->mutable_hand_center_normalized()->set_z(0.0f);
  zq::sd::SetHandTrackingState_Reply setReply;
  ASSERT_TRUE(client.Ask(set, setReply));
  EXPECT_TRUE(setReply.result());

  Event event;
  // Each event carries both hands, so the unchanged left hand can be checked in the same message.
  ASSERT_TRUE(listener.Next("hands", event));
  auto data = event.As<zq::ch::HandTrackingDataEvent>().data();
  EXPECT_EQ(data.right_hand_state().keypose(), zq::sd::ZQHandTrackingKeyPose_Pinch);
  EXPECT_EQ(data.right_hand_state().keypose_confidence_size(), 10);
  EXPECT_FLOAT_EQ(data.right_hand_state().keypose_confidence(9), 1.0f);
  EXPECT_EQ(data.right_hand_state().keypoints_mask_size(), 24);
  EXPECT_TRUE(data.right_hand_state().keypoints_mask(2));
  EXPECT_FALSE(data.right_hand_state().keypoints_mask(3));
  EXPECT_EQ(data.left_hand_state().keypose(), zq::sd::ZQHandTrackingKeyPose_NoHand);

  // The same state again: answered, not published.
  ASSERT_TRUE(client.Ask(set, setReply));
  EXPECT_TRUE(setReply.result());
  for (const Event& e : listener.Collect(300ms)) EXPECT_TRUE(e.IsHello() || e.channel != "hands");

  // A hand that is not tracked carries the flag, the other does not.
  host.RunOnHost([](HandTrackingSparseDevice& device) { device.SetHandTracked(1, false); });
  ASSERT_TRUE(listener.Next("hands", event));
  data = event.As<zq::ch::HandTrackingDataEvent>().data();
  EXPECT_TRUE(data.right_hand_state().has_hand_flag() && data.right_hand_state().hand_flag());
  EXPECT_FALSE(data.left_hand_state().has_hand_flag());
}

TEST_F(HandDeviceTest, PlainHandlerAnswersThePlatformRequestsAsNotImplemented) {
  // Host's default maker gives the device the handler that refuses the platform's requests.
  Host host;  // the plain HandTrackingCommandHandler
  ASSERT_TRUE(host.Start(Entry().Build()));
  SimDeviceClient client;
  ASSERT_TRUE(client.Connect("Hands"));
  // The text names the handler's method, with "On" in front, and not the request that was sent.
  EXPECT_EQ(client.AskForError(zq::sd::ZQHandTrackingCreate()),
            "Command [ OnZQHandTrackingCreate ] is not implemented.");
  zq::sd::ZQHandTrackingDestroy destroy;
  destroy.mutable_handle()->set_handle(2);
  EXPECT_EQ(client.AskForError(destroy), "Command [ OnZQHandTrackingDestroy ] is not implemented.");
  zq::sd::ZQHandTrackingSetConfiguration configure;
  configure.mutable_handle()->set_handle(2);
  configure.mutable_configuration()->set_tracking_enabled(false);
  configure.mutable_configuration()->set_keypoints_filter_level(zq::sd::ZQKeypointFilterLevel_Level0);
  configure.mutable_configuration()->set_pose_filter_level(zq::sd::ZQPoseFilterLevel_Level0);
  EXPECT_EQ(client.AskForError(configure),
            "Command [ OnZQHandTrackingSetConfiguration ] is not implemented.");

  zq::sd::GetHandTrackingState get;
  get.set_hand_index(zq::sd::HandIndex(0));
  zq::sd::GetHandTrackingState_Reply reply;
  // The state requests do not belong to the refused group and are still answered.
  EXPECT_TRUE(client.Ask(get, reply));
}

// Mock keypoints on: a key pose publishes the file's keypoints on every tick;
// releasing it shows NoHand, which has no entry, so all 24 keypoints go out
// reset once and then nothing. The right hand has no keypoints channel: its
// keypoints go nowhere.
TEST_F(HandDeviceTest, MockKeypointsFollowTheKeyposeAndTheHandCentre) {
  SimDeviceEntry entry = Entry(R"("KeypointsFile": "keypoints.json", "EmitMockKeypoints": true)");
  // Only the producer goes; the setting still names the channel. The lookup therefore fails and is
  // logged, yet Start succeeds, as a keypoints channel is optional.
  entry.producers.erase(entry.producers.begin() + 2);  // hands.right.keypoints
  Host host;
  ASSERT_TRUE(host.Start(entry.Build()));
  EXPECT_TRUE(Logged("Failed to find Right hand keypoints channel property RightHandKeypointsChannel"));
  EXPECT_TRUE(Logged("Successfully read in hand tracking keypoints file keypoints.json."));
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  ASSERT_TRUE(listener.WaitUntilChannelLive("hands.left.keypoints"));

  FakePeripheralDevice peripheral;
  // The peripheral gets a weak reference, so the host remains the owner of the device.
  peripheral.handTracking = host.Weak();
  HandTrackingActionFactory factory;
  auto leftFist = factory.CreateAction(kActionHandGestureFist, {"left"});
  auto rightFist = factory.CreateAction(kActionHandGestureFist, {"right"});
  PeripheralButtonParams press;
  press.pressed = true;
  // The right hand goes first, so a hand without a channel is shown not to hold up the left one
  // that follows.
  rightFist->ExecuteButton(peripheral, press);
  leftFist->ExecuteButton(peripheral, press);
  EXPECT_TRUE(Logged("keypointIndex 30 is out of range"));

  // The first event carries every keypoint (all were reset before 0 and 5
  // were set); the following ticks carry keypoints 0 and 5 each.
  Event event;
  ASSERT_TRUE(listener.Next("hands.left.keypoints", event));
  auto first = event.As<zq::ch::HandTrackingKeypointDataEvent>();
  ASSERT_EQ(first.keypoints_size(), 24);
  // With all 24 keypoints in the event, the place in the list equals the keypoint's index. In the
  // shorter events that follow, keypoint 5 is at place 1.
  EXPECT_FLOAT_EQ(first.keypoints(5).transform().position().x(), 0.1f);
  // Keypoint 6 is not in the file and stays at zero.
  EXPECT_EQ(first.keypoints(6).transform().position().x(), 0.0f);
  for (int tick = 0; tick < 3; ++tick) {
    ASSERT_TRUE(listener.Next("hands.left.keypoints", event));
    auto keypoints = event.As<zq::ch::HandTrackingKeypointDataEvent>();
    ASSERT_EQ(keypoints.keypoints_size(), 2) << tick;
    EXPECT_EQ(keypoints.keypoints(0).index(), 0u);
    EXPECT_EQ(keypoints.keypoints(1).index(), 5u);
    const auto& transform = keypoints.keypoints(1).transform();
    EXPECT_FLOAT_EQ(transform.position().x(), 0.1f);  // ((1.25 - 0.25) x 0.1, 2 x 0.1, -3 x 0.1)
    EXPECT_FLOAT_EQ(transform.position().y(), 0.2f);
    EXPECT_FLOAT_EQ(transform.position().z(), -0.3f);
    // The hand centre has not been turned yet, so the keypoints carry the identity rotation.
    EXPECT_EQ(transform.rotation().w(), 1.0f);
  }
  HandTrackingSparseDevice::HandTrackingState state;
  host.Lock()->GetHandTrackingState(0, state);
  // The mask follows the keypoints that are set: 5 comes from the file, 1 is not listed there.
  EXPECT_TRUE(state.keypoints_mask[5]);
  EXPECT_FALSE(state.keypoints_mask[1]);

  // Turning the hand centre sets the keypoints again with its new orientation,
  // their positions as listed.
  auto turn = factory.CreateAction(kActionRotateHandCenter, {"z", "left"});
  PeripheralAxisParams axis;
  axis.value = 1.0f;
  // The angle is value x scale = 1.0 x 0.5 = 0.5 radians about z, which as a quaternion is z =
  // sin(0.25), about 0.247, and w = cos(0.25), about 0.969.
  axis.scale = 0.5f;
  turn->ExecuteAxis(peripheral, axis);
  const glm::quat turned = glm::angleAxis(0.5f, glm::vec3(0, 0, 1));
  bool rotated = false;
  // Events from earlier ticks may still be queued with the old orientation, so up to 20 are read
  // until the turned one arrives.
  for (int i = 0; i < 20 && !rotated; ++i) {
    ASSERT_TRUE(listener.Next("hands.left.keypoints", event));
    auto keypoints = event.As<zq::ch::HandTrackingKeypointDataEvent>();
    ASSERT_GE(keypoints.keypoints_size(), 2);
    // Either the two set keypoints or all 24 may arrive here, and keypoint 5 is found at place 1
    // or place 5 accordingly.
    const auto& transform = keypoints.keypoints(keypoints.keypoints_size() == 2 ? 1 : 5).transform();
    rotated = std::fabs(transform.rotation().z() - turned.z) < 1e-5f;
    if (rotated) {
      EXPECT_NEAR(transform.rotation().w(), turned.w, 1e-5f);
      EXPECT_FLOAT_EQ(transform.position().x(), 0.1f);
    }
  }
  EXPECT_TRUE(rotated);

  // Released: NoHand, no entry: every keypoint reset, sent once.
  leftFist->ExecuteButton(peripheral, PeripheralButtonParams());
  bool reset = false;
  for (int i = 0; i < 20 && !reset; ++i) {
    ASSERT_TRUE(listener.Next("hands.left.keypoints", event));
    auto keypoints = event.As<zq::ch::HandTrackingKeypointDataEvent>();
    // Events with two keypoints, sent before the release, are skipped.
    if (keypoints.keypoints_size() != 24) continue;
    reset = true;
    for (int k = 0; k < 24; ++k) {
      EXPECT_EQ(keypoints.keypoints(k).index(), uint32_t(k));
      EXPECT_EQ(keypoints.keypoints(k).transform().position().x(), 0.0f);
      // A reset keypoint has an all-zero rotation, which tells it apart from one set with the
      // identity, where w is 1.
      EXPECT_EQ(keypoints.keypoints(k).transform().rotation().w(), 0.0f);
    }
  }
  ASSERT_TRUE(reset);
  // With no keypoint set any more, the ticks go on without publishing on this channel.
  EXPECT_FALSE(listener.Next("hands.left.keypoints", event, 300ms));
  EXPECT_TRUE(host.WaitTicks(2));  // the right hand's keypoints had nowhere to go
}

TEST_F(HandDeviceTest, HandCentreActionsMoveAndTurnTheHandCentre) {
  Host host;
  ASSERT_TRUE(host.Start(Entry().Build()));
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  ASSERT_TRUE(listener.WaitUntilChannelLive("hands.right.center"));
  FakePeripheralDevice peripheral;
  peripheral.handTracking = host.Weak();
  HandTrackingActionFactory factory;

  auto move = factory.CreateAction(kActionMoveHandCenter, {"X", "Left"});
  PeripheralAxisParams axis;
  axis.value = 2.0f;
  // The step is value x scale = 2.0 x 0.5 = 1, so the left hand goes from the origin to (1, 0, 0).
  axis.scale = 0.5f;
  move->ExecuteAxis(peripheral, axis);
  auto down = factory.CreateAction(kActionMoveHandCenterNeg, {"y", "right"});
  PeripheralButtonParams button;
  // With this sensitivity each call moves the hand by 4 along -y: the press reaches -4 and the
  // release -8.
  button.sensitivity = 2.0f;
  button.pressed = true;
  down->ExecuteButton(peripheral, button);
  button.pressed = false;
  down->ExecuteButton(peripheral, button);  // the release moves too

  std::shared_ptr<HandTrackingSparseDevice> device = host.Lock();
  EXPECT_EQ(device->GetHandCenter(0).position, glm::vec3(1.0f, 0.0f, 0.0f));
  EXPECT_EQ(device->GetHandCenter(1).position, glm::vec3(0.0f, -8.0f, 0.0f));

  Event event;
  ASSERT_TRUE(listener.Next("hands.right.center", event));
  auto transform = event.As<zq::ch::TransformChannelDataEvent>();
  // Both flags are set, so the receiver takes the transform as the new place and not as a step.
  // That fits the values: -4 and then -8, not -4 twice.
  EXPECT_TRUE(transform.absolute_position() && transform.absolute_orientation());
  EXPECT_EQ(transform.transform().position().y(), -4.0f);
  ASSERT_TRUE(listener.Next("hands.right.center", event));
  EXPECT_EQ(event.As<zq::ch::TransformChannelDataEvent>().transform().position().y(), -8.0f);

  // A turn about the hand's own axes keeps its position.
  auto turn = factory.CreateAction(kActionRotateHandCenterPos, {"x", "left"});
  button.sensitivity = 1.0f;
  // At sensitivity 1 a single press turns by 1 radian about +x. The release is not sent, as it
  // could turn the hand a second time.
  button.pressed = true;
  turn->ExecuteButton(peripheral, button);
  const Pose pose = device->GetHandCenter(0);
  EXPECT_EQ(pose.position, glm::vec3(1.0f, 0.0f, 0.0f));
  EXPECT_NEAR(glm::angle(pose.rotation), 1.0f, 1e-5f);
  EXPECT_NEAR(glm::axis(pose.rotation).x, 1.0f, 1e-5f);
}

TEST_F(HandDeviceTest, ResetEventsOfOtherDevicesPutTheirHandCentre) {
  Host host;
  ASSERT_TRUE(host.Start(Entry().Build()));
  std::shared_ptr<HandTrackingSparseDevice> device = host.Lock();
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  ASSERT_TRUE(listener.WaitUntilChannelLive("hands.right.center"));
  // Clears what start-up may have published, so that the check for silence after the reset sees
  // new events only.
  listener.Drain();

  // No device of that name runs here: the name in the event is enough to make it count as another
  // device's.
  ASSERT_TRUE(PublishDeviceEventUntil("OtherHands", ResetEvent(1, {1, 2, 3}), [&] {
    return device->GetHandCenter(1).position == glm::vec3(1, 2, 3);
  }));
  EXPECT_EQ(device->GetHandCenter(0).position, glm::vec3(0.0f));
  Event event;
  EXPECT_FALSE(listener.Next("hands.right.center", event, 300ms));  // the reset itself publishes nothing

  // Hand index 2 addresses no hand; the device's own event changes nothing.
  ASSERT_TRUE(PublishDeviceEventUntil("OtherHands", ResetEvent(2, {7, 7, 7}), [&] {
    return Logged("Ignoring hand center reset from OtherHands for hand index 2");
  }));
  // An ignored event leaves nothing to wait for. This condition already holds, so the event goes
  // out once, and the ticks below give the device time to act on it if it were going to.
  ASSERT_TRUE(PublishDeviceEventUntil("Hands", ResetEvent(0, {5, 5, 5}), [&] { return host.Ticks() > 0; }));
  EXPECT_TRUE(host.WaitTicks(3));
  EXPECT_EQ(device->GetHandCenter(0).position, glm::vec3(0.0f));
  // Neither the event for hand 2 nor the device's own has disturbed the reset accepted earlier.
  EXPECT_EQ(device->GetHandCenter(1).position, glm::vec3(1, 2, 3));
}

// A reset requested on one device goes out with its hand centre and puts
// that hand centre on the other device; the requesting device keeps its own.
TEST_F(HandDeviceTest, RequestedResetReachesTheOtherDevices) {
  Host first;
  ASSERT_TRUE(first.Start(Entry().Build()));
  Host second;
  // The second device needs channel names of its own on the shared server, which Entry derives
  // from the device name.
  ASSERT_TRUE(second.Start(Entry("", "OtherHands").Build()));
  std::shared_ptr<HandTrackingSparseDevice> requester = first.Lock();
  std::shared_ptr<HandTrackingSparseDevice> follower = second.Lock();
  // The listeners stay with the devices and run on other threads, so the counters are atomic and
  // owned jointly with the lambdas.
  auto requests = std::make_shared<std::atomic<int>>(0);
  first.RunOnHost([requests](HandTrackingSparseDevice& device) {
    // This listener hears a request made on its own device; the one added to the second device
    // hears a reset that has arrived from elsewhere.
    device.AddHandCenterResetRequestListener(
        [requests](HandTrackingSparseDevice::HandTrackingHandIndex hand) {
          if (hand == HandTrackingSparseDevice::kRightHand) ++*requests;
        });
  });
  auto resets = std::make_shared<std::atomic<int>>(0);
  second.RunOnHost([resets](HandTrackingSparseDevice& device) {
    device.AddHandCenterResetListener(
        [resets](HandTrackingSparseDevice::HandTrackingHandIndex) { ++*resets; });
  });

  // Only the right hand is moved, so the follower's left hand can show that a reset concerns one
  // hand alone.
  ASSERT_TRUE(requester->SetHandCenter(1, Pose{glm::quat(1, 0, 0, 0), glm::vec3(4, 5, 6)}));
  // Both devices listen to the server's events once registered; ask until
  // the other device has heard it.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (follower->GetHandCenter(1).position != glm::vec3(4, 5, 6) &&
         std::chrono::steady_clock::now() < end) {
    // May be repeated until the follower has subscribed, hence "at least one" for both counters
    // below.
    requester->RequestHandCenterReset(1);
    WaitFor([&] { return follower->GetHandCenter(1).position == glm::vec3(4, 5, 6); }, 300ms);
  }
  EXPECT_EQ(follower->GetHandCenter(1).position, glm::vec3(4, 5, 6));
  EXPECT_EQ(follower->GetHandCenter(0).position, glm::vec3(0.0f));
  EXPECT_GE(requests->load(), 1);
  // The hand centre is put before the reset listeners are called.
  EXPECT_TRUE(WaitFor([&] { return resets->load() >= 1; }, 5s));
  EXPECT_EQ(requester->GetHandCenter(1).position, glm::vec3(4, 5, 6));
}

// The server removed the device: the repeated Init makes new dispatchers at
// the initial pose and no keypoint set before is sent again until it is set
// anew, while actions on the other hand keep running on another thread.
TEST_F(HandDeviceTest, RepeatedInitAfterThePruneStartsAfresh) {
  Host host;
  ASSERT_TRUE(host.Start(Entry(R"("KeypointsFile": "keypoints.json", "EmitMockKeypoints": true)").Build()));
  std::shared_ptr<HandTrackingSparseDevice> device = host.Lock();
  FakePeripheralDevice peripheral;
  peripheral.handTracking = host.Weak();
  HandTrackingActionFactory factory;
  auto fist = factory.CreateAction(kActionHandGestureFist, {"left"});
  auto move = factory.CreateAction(kActionMoveHandCenterPos, {"z", "left"});
  auto moveRight = factory.CreateAction(kActionMoveHandCenterPos, {"z", "right"});
  PeripheralButtonParams press;
  press.pressed = true;
  fist->ExecuteButton(peripheral, press);
  move->ExecuteButton(peripheral, press);
  // The default sensitivity moves the hand by 1 along +z, which puts it clearly away from the
  // initial pose expected after the new Init.
  ASSERT_EQ(device->GetHandCenter(0).position, glm::vec3(0, 0, 1));
  // The server's event names the device by name and id, so the id has to be noted before a new
  // registration can change it.
  const int32_t firstId = device->GetDeviceId();
  // Holding the old dispatcher keeps it alive past the new Init, as an action on another thread
  // might.
  std::shared_ptr<TransformDispatcher> oldCenter = device->GetHandCenterDispatcher(0);
  ASSERT_TRUE(oldCenter);

  std::atomic<bool> stop{false};
  // Works on the right hand only, so that it cannot disturb what is checked on the left one.
  std::thread actions([&] {
    PeripheralButtonParams step;
    step.sensitivity = 0.0f;  // moves by nothing, but reads and writes the hand centre
    while (!stop.load()) {
      moveRight->ExecuteButton(peripheral, step);
      const int64_t tick = host.Ticks();
      // The wait also ends on stop or after a second, so the thread does not hang while the device
      // is not ticking during its new Init.
      WaitFor([&] { return stop.load() || host.Ticks() > tick; }, 1000ms);  // once per tick, as a held button
    }
  });
  // An ASSERT that fails below leaves the function at once, and destroying a thread that is still
  // joinable would end the process. Declared after the thread, this object is destroyed first and
  // stops and joins it.
  StopAndJoin joiner(stop, actions);
  const auto prune = [&] {
    return MiniDazProcess::RunClient(
        {"publish", "DeviceUnregisteredEvent",
         R"({"device_name": "Hands", "device_id": )" + std::to_string(firstId) + "}"});
  };
  bool pruned = false;
  // As with other server events, the device may not be listening yet, so the event is repeated
  // until the log shows that it was taken up.
  for (int i = 0; i < 50 && !pruned; ++i) {
    ASSERT_EQ(prune().code, 0);
    pruned = WaitFor([&] { return Logged("My sparse device was PRUNED: Hands"); }, 300ms);
  }
  ASSERT_TRUE(pruned);
  // The log line marks the removal, not the end of the new Init; the dispatchers may be compared
  // only once the device is initialised again.
  EXPECT_TRUE(WaitFor(
      [&] { return device->GetRegistrationState() == SparseDevice::RegistrationState::Initialized; }));
  // Ends the other thread before the checks, so nothing changes the device while they run.
  joiner.Now();

  // The old hand centre, still held here, reaches none of the deleted
  // channels.
  EXPECT_NE(device->GetHandCenterDispatcher(0), oldCenter);
  // The dispatcher still accepts a position but has nowhere to send it, which Update reports with
  // false. The device's own hand centre is a different object and stays at the origin.
  EXPECT_TRUE(oldCenter->SetPosition(4, 5, 6));
  EXPECT_FALSE(oldCenter->Update());
  EXPECT_EQ(device->GetHandCenter(0).position, glm::vec3(0.0f));
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  ASSERT_TRUE(listener.WaitUntilChannelLive("hands.left.keypoints"));
  Event event;
  EXPECT_FALSE(listener.Next("hands.left.keypoints", event, 300ms));
  // Set again by the next keypose change.
  fist->ExecuteButton(peripheral, PeripheralButtonParams());
  // The release just before makes this press a change of keypose even if the fist was still set
  // from before the new Init.
  fist->ExecuteButton(peripheral, press);
  bool sent = false;
  for (int i = 0; i < 10 && !sent; ++i) {
    ASSERT_TRUE(listener.Next("hands.left.keypoints", event));
    // The first event after the change may carry all 24 keypoints, so the loop reads on until
    // keypoints 0 and 5 come alone.
    sent = event.As<zq::ch::HandTrackingKeypointDataEvent>().keypoints_size() == 2;
  }
  EXPECT_TRUE(sent);
}

TEST_F(HandDeviceTest, ActionsOnAnotherThreadWhileTheDeviceTicks) {
  Host host;
  SimDeviceEntry entry = Entry(R"("KeypointsFile": "keypoints.json", "EmitMockKeypoints": true)");
  // A higher rate gives the ticks more chances to meet the actions of the other thread.
  entry.updateHertz = 120;
  ASSERT_TRUE(host.Start(entry.Build()));
  EXPECT_EQ(host.Lock()->GetUpdateHertz(), 120.0f);
  FakePeripheralDevice peripheral;
  peripheral.handTracking = host.Weak();
  HandTrackingActionFactory factory;
  // Two of the actions change the same hand centre, one its position and one its rotation, so each
  // must keep what the other wrote.
  auto move = factory.CreateAction(kActionMoveHandCenter, {"x", "right"});
  auto turn = factory.CreateAction(kActionRotateHandCenterNeg, {"y", "right"});
  auto fist = factory.CreateAction(kActionHandGestureFist, {"right"});
  auto ok = factory.CreateAction(kActionHandGestureOk, {"left"});

  const int64_t ticksBefore = host.Ticks();
  std::thread actions([&] {
    PeripheralAxisParams axis;
    axis.value = 1.0f;
    // Small enough to add up to a round sum: 1000 calls x 0.001 = 1.0 along x.
    axis.scale = 0.001f;
    PeripheralButtonParams button;
    button.sensitivity = 0.01f;
    for (int i = 0; i < 1000; ++i) {
      move->ExecuteAxis(peripheral, axis);
      // Presses and releases alternate, so the keypose changes on each pass and the keypoints are
      // set and reset again and again.
      button.pressed = (i % 2) == 0;
      turn->ExecuteButton(peripheral, button);
      fist->ExecuteButton(peripheral, button);
      ok->ExecuteButton(peripheral, button);
    }
  });
  // Meanwhile the device's thread answers reads through its host.
  while (host.Ticks() < ticksBefore + 5) {
    // Reads the state and requests resets on the hand that the other thread is moving. The reset
    // must not take back any of its steps.
    host.RunOnHost([](HandTrackingSparseDevice& device) {
      HandTrackingSparseDevice::HandTrackingState state;
      device.GetHandTrackingState(1, state);
      device.RequestHandCenterReset(1);
    });
  }
  // No ASSERT may stand between the start of this thread and its join, as returning early would
  // destroy a running thread.
  actions.join();
  // A step lost between the two threads would leave the sum short by 0.001. The tolerance covers
  // the rounding of a thousand float additions.
  EXPECT_NEAR(host.Lock()->GetHandCenter(1).position.x, 1.0f, 1e-3f);
}

// Only the unregistration of the device named exactly
// "PerceptionShimSparseDevice" reaches the command handler.
TEST_F(HandDeviceTest, OnlyThePerceptionShimLeavingReachesTheHandler) {
  // Adds a count to the mock handler. The counter is shared with the test because the handler
  // itself is moved into the device.
  struct CountingHandler : MockHandTrackingCommandHandler {
    std::shared_ptr<std::atomic<int>> calls;
    void OnDeviceUnregistered() override { ++*calls; }
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  Host host([calls] {
    auto handler = std::make_unique<CountingHandler>();
    handler->calls = calls;
    return std::make_shared<HandTrackingSparseDevice>(std::move(handler));
  });
  ASSERT_TRUE(host.Start(Entry().Build()));
  // The id is the same in each event, so the name is all that can make a difference.
  const auto unregister = [](const std::string& name) {
    return MiniDazProcess::RunClient({"publish", "DeviceUnregisteredEvent",
                                      R"({"device_name": ")" + name + R"(", "device_id": 4242})"})
        .code;
  };
  // Until the device hears the server's events.
  bool heard = false;
  for (int i = 0; i < 50 && !heard; ++i) {
    ASSERT_EQ(unregister("PerceptionShimSparseDevice"), 0);
    heard = WaitFor([&] { return calls->load() > 0; }, 300ms);
  }
  ASSERT_TRUE(heard);
  // Repeated events may still be on their way; ten ticks let them arrive before the count is taken
  // as the base.
  ASSERT_TRUE(host.WaitTicks(10));
  const int before = calls->load();

  // Near misses, then the name itself: the events arrive in this order.
  ASSERT_EQ(unregister("PerceptionShimSparseDevice1"), 0);
  // The three near misses are one letter too long, in the wrong case and one letter too short,
  // which rules out a comparison by prefix or without case.
  ASSERT_EQ(unregister("perceptionshimsparsedevice"), 0);
  ASSERT_EQ(unregister("PerceptionShimSparseDevic"), 0);
  ASSERT_EQ(unregister("PerceptionShimSparseDevice"), 0);
  // Events arrive in order, so once the right name has been counted the near misses have been
  // dealt with as well.
  ASSERT_TRUE(WaitFor([&] { return calls->load() > before; }));
  ASSERT_TRUE(host.WaitTicks(5));
  // Exactly one more: a near miss that was let through would make it at least two.
  EXPECT_EQ(calls->load(), before + 1);
}

// "KeypointsFile" names a file below the data directory: a setting that
// climbs out of it or is absolute is refused, naming the setting, and the
// device starts without keypoints; so is a link inside the directory that
// leads out (to a file or a folder, absolute or relative), and a file whose
// "Includes" climb out is not read. One below it is read, also when the
// data directory itself is reached through a link.
TEST_F(HandDeviceTest, KeypointsFileStaysInsideTheDataDirectory) {
  const std::string data = home + "/data";
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  // The same content lies inside and outside the directory, so whether a file is read depends on
  // its place and not on what it holds.
  std::ofstream(data + "/inside.json") << kKeypointsFile;  // outside: the fixture's home/keypoints.json
  ASSERT_EQ(symlink((home + "/keypoints.json").c_str(), (data + "/linkfile.json").c_str()), 0);
  // A relative link is resolved from the directory it lies in, so this one leads up to the file in
  // home.
  ASSERT_EQ(symlink("../keypoints.json", (data + "/rellink.json").c_str()), 0);
  ASSERT_EQ(symlink(home.c_str(), (data + "/linkdir").c_str()), 0);
  // A link that stays inside the directory, which must be followed and read.
  ASSERT_EQ(symlink("inside.json", (data + "/inlink.json").c_str()), 0);
  std::ofstream(data + "/including.json")
      << R"({"ManifestType": "HandTrackingKeypoints", "Includes": ["../keypoints.json"]})";
  ASSERT_EQ(symlink("data", (home + "/datalink").c_str()), 0);
  // A marker and not the text itself, since the full message contains the file and the directory
  // and is put together in the loop.
  const std::string refused = "refused";  // the device's own refusal
  const struct {
    std::string file;
    std::string refusal;  // a message logged instead of reading; empty: read
  } cases[] = {
      {"../keypoints.json", refused},
      {"sub/../../keypoints.json", refused},
      {home + "/keypoints.json", refused},
      {"linkfile.json", refused},
      {"rellink.json", refused},
      {"linkdir/keypoints.json", refused},
      {"including.json", "Failed to parse manifest"},
      {"inside.json", ""},
      {"inlink.json", ""},
  };
  for (const std::string& directory : {data, home + "/datalink"}) {
    // Set before the device starts, because that is when the setting is resolved against the
    // directory.
    setenv("ZQ_DAZ_DATA", directory.c_str(), 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(directory + " " + c.file);
      // The same file names come up again for the second directory, so an old success message
      // could otherwise be taken for a new one.
      log->Clear();
      Host host;
      // Start has to succeed in the refused cases too: the keypoints file is optional.
      ASSERT_TRUE(host.Start(Entry(R"("KeypointsFile": ")" + c.file + R"(")").Build()));
      const bool read = c.refusal.empty();
      EXPECT_EQ(Logged("Successfully read in hand tracking keypoints file " + c.file + "."), read)
          << log->Dump();
      // The message shows the directory as it was configured. For the second round that is the
      // path of the link, not the folder it points to.
      const std::string refusal = c.refusal != refused ? c.refusal
                                                       : "Setting KeypointsFile '" + c.file +
                                                             "' is not a file below the data directory " +
                                                             directory + "/; no keypoints read";
      if (!read) {
        EXPECT_TRUE(Logged(refusal)) << log->Dump();
      }
    }
  }
  setenv("ZQ_DAZ_DATA", home.c_str(), 1);
}

// A setting value is the requester's text: a line break in it cannot make a
// log line of its own, so the device's success message cannot be forged.
TEST_F(HandDeviceTest, AKeypointsFileWithALineBreakForgesNoLogLine) {
  // Word for word what the device logs on success, so that it would be taken for the real message
  // if it stood on a line of its own.
  const std::string forged = "Successfully read in hand tracking keypoints file FAKE.json.";
  Host host;
  // In the raw string \n stays a backslash and an n, which JSON reads as an escape; the device
  // therefore receives a real line break.
  ASSERT_TRUE(host.Start(Entry(R"("KeypointsFile": "none.json\n)" + forged + R"(")").Build()));
  bool shown = false;
  for (const std::string& message : log->Messages()) {
    EXPECT_EQ(message.find("\n" + forged), std::string::npos) << message;
    // Also rules out a message split at the break, where the second half would be a record of its
    // own.
    EXPECT_NE(message, forged);
    // The line break must appear as the four visible characters \x0a. Without this check the test
    // would also pass if the value were not logged at all.
    shown = shown || message.find("none.json\\x0a" + forged) != std::string::npos;
  }
  EXPECT_TRUE(shown) << log->Dump();
}

TEST_F(HandDeviceTest, MissingRequiredChannelsFailInitWithTheirSetting) {
  const struct {
    const char* channel;  // left out of the manifest entry
    const char* error;
  } cases[] = {
      {"hands", "Failed to find hand tracking data channel property HandTrackingDataChannel"},
      {"hands.left.center",
       "Failed to find hand tracking left hand center transform producer channel property "
       "LeftHandCenterTransformChannel"},
      {"hands.right.center",
       "Failed to find hand tracking right hand center transform producer channel property "
       "RightHandCenterTransformChannel"},
  };
  // The keypoints channels are not in the table because the device starts without them.
  for (const auto& c : cases) {
    SimDeviceEntry entry = Entry();
    // Takes away the producer and leaves the setting that names it, so Init has a name to look up
    // but no channel behind it.
    std::erase_if(entry.producers, [&](const auto& p) { return p.first == c.channel; });
    Host host;
    // Each round uses a new host. The log is not cleared in between, which does no harm as the
    // three error texts differ.
    EXPECT_FALSE(host.Start(entry.Build())) << c.channel;
    EXPECT_TRUE(Logged(c.error)) << c.error;
  }
}

}  // namespace
