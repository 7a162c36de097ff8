// The head-pose device and its commands against minidaz: what each command
// answers and publishes, resets in both directions, the tracking state's
// change threshold, set-up failures and a re-initialisation after a prune.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "dazevents.pb.h"
#include "fakeperipheraldevice.h"
#include "headposeactionfactory.h"
#include "headposecommands.pb.h"
#include "headposetestsupport.h"
#include "sparsedeviceevents.pb.h"
#include "zmqmessage.h"

namespace {

using Host = DeviceTestHost<HeadposeSparseDevice>;
using Transform = zq::ch::TransformChannelDataEvent;
using State = zq::ch::HeadTrackingStateDataEvent;

// A set position goes out as one absolute transform event of the tick that
// answered it, stamped with the device as contributor; the get answers it.
TEST_F(HeadposeDeviceTest, SetPositionPublishesOneTransformInTheTickThatAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartHead(Host::kManual));
  ASSERT_TRUE(SetPosition(1, 2, 3));

  // The manual host ticks only while a request waits, so the tick that
  // answered is the last one and published before it returned.
  BroadcastWatcher::Event published;
  ASSERT_TRUE(watcher.Next(kPoseChannel, published));
  EXPECT_EQ(published.type, "zq.ch.TransformChannelDataEvent");
  EXPECT_EQ(published.deviceId, deviceId);
  const Transform event = published.As<Transform>();
  EXPECT_VEC3_EQ(event.transform().position(), 1, 2, 3);
  const auto& rotation = event.transform().rotation();
  EXPECT_EQ(std::make_tuple(rotation.x(), rotation.y(), rotation.z(), rotation.w()),
            std::make_tuple(0.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_TRUE(event.has_absolute_position() && event.absolute_position());
  EXPECT_TRUE(event.has_absolute_orientation() && !event.absolute_orientation());
  EXPECT_TRUE(event.has_translate_relative() && !event.translate_relative());
  EXPECT_TRUE(event.has_rotate_relative() && !event.rotate_relative());
  ASSERT_EQ(event.contributors_size(), 1);
  EXPECT_EQ(event.contributors(0).contributor_id(), deviceId);
  EXPECT_EQ(event.contributors(0).sequence_number(), 1);

  EXPECT_VEC3_EQ(Ask<zq::sd::HeadposeGetPosition_Reply>(zq::sd::HeadposeGetPosition()).position(), 1, 2, 3);

  // Exactly one: the next transform on the channel is the next change.
  ASSERT_TRUE(SetPosition(4, 5, 6));
  ASSERT_TRUE(watcher.Next(kPoseChannel, published));
  EXPECT_EQ(published.As<Transform>().contributors(0).sequence_number(), 2);
  EXPECT_VEC3_EQ(published.As<Transform>().transform().position(), 4, 5, 6);
}

TEST_F(HeadposeDeviceTest, OrientationCommandsAndTheirReplyOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(StartHead());
  zq::sd::HeadposeSetOrientation set;
  *set.mutable_orientation() = QuatMessage(0.8f, 0.0f, 0.6f, 0.0f);
  EXPECT_TRUE(Ask<zq::sd::HeadposeSetOrientation_Reply>(set).result());

  // The orientation travels in field 2 (tag 0x12), x y z w as floats.
  const auto [type, bytes] = client.AskRaw(zq::sd::HeadposeGetOrientation(), Tick());
  EXPECT_EQ(type, "zq.sd.HeadposeGetOrientation.Reply");
  const std::string golden(
      "\x12\x14"
      "\x0d\x00\x00\x00\x00"
      "\x15\x9a\x99\x19\x3f"
      "\x1d\x00\x00\x00\x00"
      "\x25\xcd\xcc\x4c\x3f",
      22);
  EXPECT_EQ(bytes, golden);

  // A NaN is refused and changes nothing.
  *set.mutable_orientation() = QuatMessage(1, std::numeric_limits<float>::quiet_NaN(), 0, 0);
  EXPECT_FALSE(Ask<zq::sd::HeadposeSetOrientation_Reply>(set).result());
  zq::sd::HeadposeSetPosition position;
  *position.mutable_position() = VecMessage(0, std::numeric_limits<float>::quiet_NaN(), 0);
  EXPECT_FALSE(Ask<zq::sd::HeadposeSetPosition_Reply>(position).result());
  const auto pose = Pose();
  EXPECT_FLOAT_EQ(pose.first.y, 0.6f);
  EXPECT_EQ(pose.second, glm::vec3(0.0f));
}

// The tracking state goes out on the tick after a change, with every field;
// confidence changes of at most 0.0001 and repeated values are no change.
TEST_F(HeadposeDeviceTest, TrackingStateIsPublishedOnlyForRealChanges) {
  ASSERT_NO_FATAL_FAILURE(StartHead(Host::kManual));
  auto setConfidence = [&](float value) {
    zq::sd::HeadposeSetConfidence request;
    request.set_confidence(value);
    return Ask<zq::sd::HeadposeSetConfidence_Reply>(request).result();
  };
  auto setMode = [&](int mode) {
    zq::sd::HeadposeSetMode request;
    request.set_mode(static_cast<zq::sd::ZQHeadTrackingMode>(mode));
    return Ask<zq::sd::HeadposeSetMode_Reply>(request).result();
  };
  auto setError = [&](int error) {
    zq::sd::HeadposeSetError request;
    request.set_error(static_cast<zq::sd::ZQHeadTrackingError>(error));
    return Ask<zq::sd::HeadposeSetError_Reply>(request).result();
  };
  struct Step {
    const char* what;
    std::function<bool()> command;
    bool publishes;
    int mode = 0, error = 0;
    float confidence = 0.0f;
  } steps[] = {
      {"confidence 0.5", [&] { return setConfidence(0.5f); }, true, 0, 0, 0.5f},
      {"confidence +0.00005", [&] { return setConfidence(0.50005f); }, false},
      {"confidence 2 clamps", [&] { return setConfidence(2.0f); }, true, 0, 0, 1.0f},
      {"confidence NaN", [&] { return setConfidence(std::numeric_limits<float>::quiet_NaN()); }, false},
      {"confidence -1 clamps", [&] { return setConfidence(-1.0f); }, true, 0, 0, 0.0f},
      {"mode 1", [&] { return setMode(1); }, true, 1, 0, 0.0f},
      {"mode 1 again", [&] { return setMode(1); }, false},
      {"error 2", [&] { return setError(2); }, true, 1, 2, 0.0f},
      {"error 2 again", [&] { return setError(2); }, false},
      {"confidence 0.00005", [&] { return setConfidence(0.00005f); }, false},
      {"confidence 0.75", [&] { return setConfidence(0.75f); }, true, 1, 2, 0.75f},
  };
  // Every command's own tick has published before its reply is read, so an
  // event that is not the next expected one shows up in its place.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_TRUE(step.command());
    if (!step.publishes) continue;
    BroadcastWatcher::Event published;
    ASSERT_TRUE(watcher.Next(kStateChannel, published));
    const State state = published.As<State>();
    EXPECT_EQ(state.mode(), step.mode);
    EXPECT_EQ(state.error(), step.error);
    EXPECT_FLOAT_EQ(state.confidence(), step.confidence);
    EXPECT_TRUE(state.has_map_events());
    EXPECT_EQ(state.map_events(), 0u);
  }
  EXPECT_FLOAT_EQ(Ask<zq::sd::HeadposeGetConfidence_Reply>(zq::sd::HeadposeGetConfidence()).confidence(),
                  0.75f);
  EXPECT_EQ(Ask<zq::sd::HeadposeGetMode_Reply>(zq::sd::HeadposeGetMode()).mode(), 1);
  EXPECT_EQ(Ask<zq::sd::HeadposeGetError_Reply>(zq::sd::HeadposeGetError()).error(), 2);

  // Mode and error changed in one tick go out together, once.
  host.RunOnHost([](HeadposeSparseDevice& device) {
    device.SetMode(static_cast<zq::sd::ZQHeadTrackingMode>(0));
    device.SetError(static_cast<zq::sd::ZQHeadTrackingError>(3));
  });
  host.Tick();
  {
    BroadcastWatcher::Event both;
    ASSERT_TRUE(watcher.Next(kStateChannel, both));
    EXPECT_EQ(both.As<State>().mode(), 0);
    EXPECT_EQ(both.As<State>().error(), 3);
  }

  // Map events go out once, then start again from none.
  host.RunOnHost([](HeadposeSparseDevice& device) { device.AddMapEvents(0x5); });
  host.Tick();
  BroadcastWatcher::Event published;
  ASSERT_TRUE(watcher.Next(kStateChannel, published));
  EXPECT_EQ(published.As<State>().map_events(), 0x5u);
  ASSERT_TRUE(setConfidence(0.25f));
  ASSERT_TRUE(watcher.Next(kStateChannel, published));
  EXPECT_EQ(published.As<State>().map_events(), 0u);
}

// A reset request answers at once, leaves the head where it is and sends
// the server a reset event with the pose of the tick that handled it.
TEST_F(HeadposeDeviceTest, ResetRequestRaisesAResetEventWithTheCurrentPose) {
  ASSERT_NO_FATAL_FAILURE(StartHead(Host::kManual));
  int resetRequests = 0;
  host.RunOnHost(
      [&](HeadposeSparseDevice& device) { device.AddResetRequestListener([&] { ++resetRequests; }); });
  ASSERT_TRUE(SetPosition(1, 2, 3));

  Ask<zq::sd::ResetHeadpose_Reply>(zq::sd::ResetHeadpose());
  EXPECT_EQ(resetRequests, 1);
  EXPECT_EQ(Pose().second, glm::vec3(1, 2, 3));

  std::string raised;
  ASSERT_TRUE(WaitFor([&] {
    for (const LoggedRequest& r : Requests())
      if (r.type == "zq.daz.SendSparseDeviceEvent") raised = r.content;
    return !raised.empty();
  }));
  Json::Value content;
  ASSERT_TRUE(Json::Reader().parse(raised, content)) << raised;
  EXPECT_EQ(content["event_type"].asString(), "zq.sd.HeadposeResetEvent");
  zq::sd::HeadposeResetEvent event;
  ASSERT_TRUE(event.ParseFromString(Base64Decode(content["event_data"].asString()))) << raised;
  EXPECT_VEC3_EQ(event.position(), 1, 2, 3);
  EXPECT_FLOAT_EQ(event.orientation().w(), 1.0f);

  // Handled once: later ticks raise nothing more.
  host.Tick();
  host.Tick();
  EXPECT_EQ(resetRequests, 1);
  EXPECT_EQ(CountRequests("SendSparseDeviceEvent"), 1);
}

// Reset events reach the device as the server's DeviceEvent.
class HeadposeResetEventTest : public HeadposeDeviceTest {
 protected:
  void SetUp() override {
    HeadposeDeviceTest::SetUp();
    StartHead();
    host.RunOnHost([this](HeadposeSparseDevice& device) { device.AddResetListener([this] { ++resets; }); });
  }

  static std::string ResetData(const glm::vec3& p, const glm::quat& q) {
    zq::sd::HeadposeResetEvent event;
    *event.mutable_position() = VecMessage(p.x, p.y, p.z);
    *event.mutable_orientation() = QuatMessage(q.w, q.x, q.y, q.z);
    return event.SerializeAsString();
  }

  static bool Publish(const std::string& from, const std::string& data) {
    Json::Value fields;
    fields["device_name"] = from;
    fields["event_type"] = "zq.sd.HeadposeResetEvent";
    fields["event_data"] = Base64Encode(data);
    ProcessResult published =
        MiniDazProcess::RunClient({"publish", "DeviceEvent", Json::FastWriter().write(fields)});
    EXPECT_EQ(published.code, 0) << published.standardOutput << published.standardError;
    return published.code == 0;
  }

  // Publishes until the device took a reset: its first events may be missed.
  bool PublishUntilReset(const std::string& from, const std::string& data) {
    const int before = resets.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      if (!Publish(from, data)) return false;
      if (WaitFor([&] { return resets.load() > before; }, std::chrono::milliseconds(200))) return true;
    }
    return false;
  }

  std::atomic<int> resets{0};  // counted on the host thread
};

TEST_F(HeadposeResetEventTest, ResetsFromOtherDevicesMoveTheHeadAndItsOwnAreIgnored) {
  const glm::vec3 target(0.5f, 1.5f, -2.0f);
  const glm::quat turned = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
  ASSERT_TRUE(PublishUntilReset("Controller", ResetData(target, turned)));
  auto pose = Pose();
  EXPECT_EQ(pose.second, target);
  EXPECT_FLOAT_EQ(pose.first.y, turned.y);

  // The subscription is live now: each event below arrives, in order. One
  // raised by the device itself changes nothing; the next one from
  // elsewhere, whose data does not parse, resets to the origin.
  const int before = resets.load();
  ASSERT_TRUE(Publish(kHeadName, ResetData(glm::vec3(7, 7, 7), turned)));
  ASSERT_TRUE(Publish("Controller", "not a reset event"));
  // Unparsable data resets to the origin with the identity orientation.
  // Once that is the pose, the device's own event was handled too.
  ASSERT_TRUE(WaitFor([&] {
    pose = Pose();
    return pose.second == glm::vec3(0.0f) && pose.first == glm::quat(1, 0, 0, 0);
  }));
  EXPECT_EQ(resets.load(), before + 1);
}

TEST_F(HeadposeResetEventTest, ResetsCarryingNaNAndUndecodableEventsAreIgnored) {
  ASSERT_TRUE(PublishUntilReset("Controller", ResetData(glm::vec3(1, 1, 1), glm::quat(1, 0, 0, 0))));
  const int before = resets.load();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(Publish("Controller", ResetData(glm::vec3(nan, 0, 0), glm::quat(1, 0, 0, 0))));
  ASSERT_TRUE(Publish("Controller", ResetData(glm::vec3(0, 0, 0), glm::quat(nan, 0, 0, 1))));
  ASSERT_TRUE(Publish("Controller", ResetData(glm::vec3(2, 2, 2), glm::quat(1, 0, 0, 0))));
  // Events arrive in order: at (2, 2, 2) the two before it were handled.
  ASSERT_TRUE(WaitFor([&] { return Pose().second == glm::vec3(2, 2, 2); }));
  EXPECT_EQ(resets.load(), before + 1);
  EXPECT_TRUE(Logged("Ignoring head pose reset from Controller: it carries a NaN value"));

  // An event that does not decode is logged and does not fail the device's
  // event processing.
  bool handled = false;
  host.RunOnHost([&](HeadposeSparseDevice& device) {
    ZMQMessage broken;
    broken.SetTypeName("zq.daz.DeviceEvent");
    broken.Payload().rebuild("\xff\xff", 2);
    handled = device.OnDeviceEvent(&broken);
  });
  EXPECT_TRUE(handled);
  EXPECT_TRUE(Logged("Can't decode device event message."));
  EXPECT_EQ(Pose().second, glm::vec3(2, 2, 2));
}

TEST_F(HeadposeDeviceTest, InitNamesTheMissingChannel) {
  ASSERT_TRUE(StartServer());
  struct Case {
    std::string settings;
    std::string stateType;
    std::string error;
  } cases[] = {
      {R"({"HeadTransformChannel": "head.pose"})", "Head Tracking State",
       "Failed to find head tracking state channel"},
      {R"({"HeadTransformChannel": "head.pose", "HeadTrackingStateChannel": "nowhere"})",
       "Head Tracking State", "Failed to find head tracking state channel"},
      {R"({"HeadTransformChannel": "head.pose", "HeadTrackingStateChannel": 5})", "Head Tracking State",
       "Failed to find head tracking state channel"},
      // The transform setting names the state channel: a producer of another type.
      {R"({"HeadTransformChannel": "head.state", "HeadTrackingStateChannel": "head.state"})",
       "Head Tracking State", "Failed to find head transform producer channel"},
      {R"({"HeadTrackingStateChannel": "head.state"})", "Head Tracking State",
       "Failed to find head transform producer channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    log->Clear();
    Host failing;
    EXPECT_FALSE(failing.Start(HeadManifest(c.settings, c.stateType)));
    EXPECT_TRUE(Logged(c.error)) << log->Dump();
    EXPECT_TRUE(failing.Weak().expired());
  }
  // The state channel's type is not checked, and without an observer of the
  // transform channel the device still runs.
  Host running;
  EXPECT_TRUE(running.Start(HeadManifest(
      R"({"HeadTransformChannel": "head.pose", "HeadTrackingStateChannel": "head.state"})", "Vec3")));
  EXPECT_TRUE(
      Logged("Failed to find head transform observer channel, will not use globally corrected head "
             "transform values"));
}

// After the server pruned the device it registers again with a new
// dispatcher at the origin, keeping its tracking state; a re-initialisation
// that stops part-way leaves nothing pointing at the deleted channels.
TEST_F(HeadposeDeviceTest, ReinitialisesAfterAPruneWithoutStalePointers) {
  ASSERT_NO_FATAL_FAILURE(StartHead());
  ASSERT_TRUE(SetPosition(1, 2, 3));
  zq::sd::HeadposeSetMode mode;
  mode.set_mode(static_cast<zq::sd::ZQHeadTrackingMode>(1));
  ASSERT_TRUE(Ask<zq::sd::HeadposeSetMode_Reply>(mode).result());
  std::shared_ptr<TransformDispatcher> before;
  host.RunOnHost([&](HeadposeSparseDevice& device) { before = device.GetTransformDispatcher(); });

  auto prune = [&] {
    ZMQMessageManager* manager = ZMQMessageManager::Get();
    AMessagePipeRequestReply* server = manager->GetContext(manager->GetDefaultLocalAddress())
                                           ->GetPipeProvider()
                                           ->GetRequestReplyClient(manager->GetServerAddress(), "pruner");
    zq::daz::PruneDevice request;
    request.set_device_name(kHeadName);
    zq::daz::PruneDevice_Reply reply;
    zq::daz::PruneDevice_Error error;
    ASSERT_TRUE(MessageUtils::SendReceive(server, request, &reply, &error, 5000, nullptr));
  };
  auto dispatcherReplaced = [&] {
    bool replaced = false;
    host.RunOnHost([&](HeadposeSparseDevice& device) {
      auto now = device.GetTransformDispatcher();
      replaced = now != nullptr && now != before &&
                 device.GetRegistrationState() == SparseDevice::RegistrationState::Initialized;
    });
    return replaced;
  };
  prune();
  ASSERT_TRUE(WaitFor(dispatcherReplaced)) << log->Dump();
  // The old dispatcher, still held here, reaches none of the deleted channels.
  host.RunOnHost([&](HeadposeSparseDevice&) {
    EXPECT_TRUE(before->SetPosition(4, 5, 6));
    EXPECT_FALSE(before->Update());
  });
  EXPECT_EQ(Pose().second, glm::vec3(0.0f));
  EXPECT_EQ(Ask<zq::sd::HeadposeGetMode_Reply>(zq::sd::HeadposeGetMode()).mode(), 1);

  // Now the transform setting names nothing: the next Init stops after the
  // state channel, yet the base registers the device again.
  host.RunOnHost([&](HeadposeSparseDevice& device) {
    before = device.GetTransformDispatcher();
    device.GetConfigurationState().SetValue("HeadTransformChannel", "gone");
  });
  prune();
  ASSERT_TRUE(WaitFor([&] { return Logged("Failed to find head transform producer channel"); }));
  ASSERT_TRUE(WaitFor([&] {
    bool ready = false;
    host.RunOnHost([&](HeadposeSparseDevice& device) {
      ready = device.GetRegistrationState() == SparseDevice::RegistrationState::Initialized;
    });
    return ready;
  }));
  host.WaitTicks(3);
  host.RunOnHost([](HeadposeSparseDevice& device) { EXPECT_EQ(device.GetTransformDispatcher(), nullptr); });
  // Commands answer with their defaults; the state still goes out.
  EXPECT_FALSE(SetPosition(1, 1, 1));
  EXPECT_VEC3_EQ(Ask<zq::sd::HeadposeGetPosition_Reply>(zq::sd::HeadposeGetPosition()).position(), 0, 0, 0);
  EXPECT_FLOAT_EQ(
      Ask<zq::sd::HeadposeGetOrientation_Reply>(zq::sd::HeadposeGetOrientation()).orientation().w(), 1);
  // The device's new data sender may lose what it sends before it is
  // connected: change the state until a publication is heard.
  BroadcastWatcher::Event published;
  bool heard = false;
  for (int i = 1; i <= 50 && !heard; ++i) {
    zq::sd::HeadposeSetConfidence confidence;
    confidence.set_confidence(0.01f * i);
    ASSERT_TRUE(Ask<zq::sd::HeadposeSetConfidence_Reply>(confidence).result());
    heard = watcher.Next(kStateChannel, published, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(heard);
  EXPECT_EQ(published.As<State>().mode(), 1);
}

}  // namespace

namespace {

PeripheralAxisParams Axis(float value, float scale) {
  PeripheralAxisParams params;
  params.value = value;
  params.scale = scale;
  return params;
}

PeripheralButtonParams Button(bool pressed, float rotationStep = 1.0f, float sensitivity = 1.0f) {
  PeripheralButtonParams params;
  params.pressed = pressed;
  params.rotationStep = rotationStep;
  params.sensitivity = sensitivity;
  return params;
}

// Actions reach the running device through the peripheral device and move
// the head through its dispatcher; the device publishes each change.
TEST_F(HeadposeDeviceTest, ActionsMoveTheRunningHeadAndNothingOnceItIsGone) {
  ASSERT_NO_FATAL_FAILURE(StartHead(Host::kManual));
  FakePeripheralDevice peripheral;
  peripheral.headpose = host.Weak();
  HeadposeActionFactory factory;

  auto moveX = factory.CreateAction(kActionMoveHeadpose, {"X"});
  moveX->ExecuteAxis(peripheral, Axis(0.5f, 0.2f));
  host.Tick();
  BroadcastWatcher::Event published;
  ASSERT_TRUE(watcher.Next(kPoseChannel, published));
  const Transform move = published.As<Transform>();
  EXPECT_VEC3_EQ(move.transform().position(), 0.1f, 0, 0);
  EXPECT_FALSE(move.absolute_position());
  EXPECT_FALSE(move.absolute_orientation());

  // The rotate buttons turn by rotationStep x sensitivity per press, in the
  // direction of their axis twin's negative (Neg) or positive (Pos) input.
  const float s = 0.2f * 0.5f;
  struct Case {
    PeripheralActionType type;
    const char* axis;
    glm::vec3 about;
    float angle;
  } cases[] = {
      {kActionRotateHeadposeNeg, "x", {1, 0, 0}, s},  {kActionRotateHeadposePos, "x", {1, 0, 0}, -s},
      {kActionRotateHeadposeNeg, "y", {0, 1, 0}, s},  {kActionRotateHeadposePos, "y", {0, 1, 0}, -s},
      {kActionRotateHeadposeNeg, "z", {0, 0, 1}, -s}, {kActionRotateHeadposePos, "z", {0, 0, 1}, s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type == kActionRotateHeadposeNeg ? "Neg " : "Pos ") + c.axis);
    host.RunOnHost([](HeadposeSparseDevice& device) {
      device.GetTransformDispatcher()->SetLocalTransform(glm::vec3(0.0f), glm::quat(1, 0, 0, 0));
    });
    auto action = factory.CreateAction(c.type, {c.axis});
    action->ExecuteButton(peripheral, Button(false, 0.2f, 0.5f));
    EXPECT_EQ(Pose().first, glm::quat(1, 0, 0, 0)) << "a release turns nothing";
    action->ExecuteButton(peripheral, Button(true, 0.2f, 0.5f));
    const glm::quat expected = glm::angleAxis(c.angle, c.about);
    EXPECT_GT(std::fabs(glm::dot(Pose().first, expected)), 1.0f - 1e-6f);
  }

  host.Stop();
  EXPECT_TRUE(host.Weak().expired());
  moveX->ExecuteAxis(peripheral, Axis(1.0f, 1.0f));
  factory.CreateAction(kActionRotateHeadposePos, {"y"})->ExecuteButton(peripheral, Button(true));
}

// Actions on two other threads while the device ticks and answers
// commands; then a prune re-initialises the device under them. Run under
// ThreadSanitizer to check the sharing.
TEST_F(HeadposeDeviceTest, ActionsOnOtherThreadsWhileTheDeviceTicks) {
  ASSERT_NO_FATAL_FAILURE(StartHead());
  FakePeripheralDevice peripheral;
  peripheral.headpose = host.Weak();
  peripheral.headposeAbsoluteMovement = true;
  HeadposeActionFactory factory;
  auto moveX = factory.CreateAction(kActionMoveHeadpose, {"x"});
  auto turn = factory.CreateAction(kActionRotateHeadpose, {"y"});

  // Steps of 0.25 add up exactly.
  constexpr int kMoves = 2000;
  std::atomic<bool> stop{false};
  auto act = [&](int count) {
    for (int i = 0; i < count && !stop.load(); ++i) {
      moveX->ExecuteAxis(peripheral, Axis(1.0f, 0.25f));
      turn->ExecuteAxis(peripheral, Axis(1.0f, 0.01f));
      if (i % 100 == 0) std::this_thread::yield();
    }
  };
  std::thread first(act, kMoves), second(act, kMoves);
  for (int i = 0; i < 20; ++i) {
    zq::sd::HeadposeSetConfidence confidence;
    confidence.set_confidence(i % 2 == 0 ? 0.2f : 0.8f);
    EXPECT_TRUE(Ask<zq::sd::HeadposeSetConfidence_Reply>(confidence).result());
    Ask<zq::sd::HeadposeGetPosition_Reply>(zq::sd::HeadposeGetPosition());
  }
  first.join();
  second.join();
  EXPECT_EQ(Pose().second.x, 2 * kMoves * 0.25f);

  // Re-initialisation replaces the dispatcher while actions copy it.
  std::thread third(act, 1 << 30);
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  AMessagePipeRequestReply* server = manager->GetContext(manager->GetDefaultLocalAddress())
                                         ->GetPipeProvider()
                                         ->GetRequestReplyClient(manager->GetServerAddress(), "pruner");
  zq::daz::PruneDevice prune;
  prune.set_device_name(kHeadName);
  zq::daz::PruneDevice_Reply pruned;
  zq::daz::PruneDevice_Error error;
  EXPECT_TRUE(MessageUtils::SendReceive(server, prune, &pruned, &error, 5000, nullptr));
  EXPECT_TRUE(WaitFor([&] { return Logged("My sparse device was PRUNED: HeadPose"); }));
  EXPECT_TRUE(WaitFor([&] {
    bool registered = false;
    host.RunOnHost([&](HeadposeSparseDevice& device) {
      registered = device.GetRegistrationState() == SparseDevice::RegistrationState::Initialized;
    });
    return registered;
  }));
  host.WaitTicks(5);
  stop = true;
  third.join();
}

}  // namespace
