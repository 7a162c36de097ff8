/*
 * Drives a transform dispatcher from both ends: the tests call it as a device would and play the
 * server by pushing observed poses into its observer. A change shows in the dispatcher's pose at
 * once, waits in a queue, and reaches the recording producer as an event when Update() runs. With
 * an observer attached, the pose is the last observed one plus the changes no echo has retired
 * yet; without one, changes go straight into the pose. The fixture builds the objects but leaves
 * Init to each test, since that call picks the mode. The last two tests build their own
 * dispatchers, one for the indexed mode and one shared by two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "channeltestsupport.h"
#include "logcapture.h"
#include "transformdispatcher.h"

namespace {

using Event = zq::ch::TransformChannelDataEvent;
using TransformData = TransformDispatcher::TransformData;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kHalfSqrt2 = 0.70710678f;
constexpr int32_t kDeviceId = 7;
const glm::quat kIdentity(1, 0, 0, 0);
// A quaternion holds half the angle: for 90 degrees, w = cos 45 and y = sin 45, both 0.7071. It
// turns +Z onto +X, which the local move test relies on.
const glm::quat kQuarterTurnAboutY(kHalfSqrt2, 0, kHalfSqrt2, 0);  // (w, x, y, z)

// A transform producer that keeps what it was given to publish.
class RecordingProducer : public TransformDispatcher::TransformProducer {
  using Base = TransformDispatcher::TransformProducer;

 public:
  using Base::Base;
  // Copies the event before the base class gets the item, because the pointer is moved away in the
  // last line. The item must be a TransformData, since the result of the cast is dereferenced
  // unchecked.
  void SetData(std::shared_ptr<IData> data) override {
    {
      // The inner block ends the lock before the base class publishes, so a thread calling
      // Events() never waits for the sending.
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::dynamic_pointer_cast<TransformData>(data)->GetEvent());
    }
    Base::SetData(std::move(data));
  }
  // Returns a copy made under the lock, so a caller can walk it while another thread publishes.
  // Two calls in a row may therefore give different lists.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// Evaluates the first argument once, into a local, so a getter that takes a lock or computes the
// pose runs a single time for all three axes.
#define EXPECT_VEC3_NEAR(actual, ex, ey, ez) \
  do {                                       \
    const glm::vec3 v_ = (actual);           \
    EXPECT_NEAR(v_.x, (ex), 1e-5f) << "x";   \
    EXPECT_NEAR(v_.y, (ey), 1e-5f) << "y";   \
    EXPECT_NEAR(v_.z, (ez), 1e-5f) << "z";   \
  } while (0)

glm::vec3 PositionOf(const Event& e) {
  return {e.transform().position().x(), e.transform().position().y(), e.transform().position().z()};
}

// An observed pose as the server sends it back.
std::shared_ptr<IData> Observed(const glm::vec3& position, const std::vector<std::pair<int32_t, int32_t>>& contributors,
                                const glm::quat& rotation = kIdentity) {
  // Each contributor pair is (device id, sequence number). An empty list makes a pose that retires
  // nothing.
  auto item = std::make_shared<TransformData>();
  Event& e = item->GetEvent();
  auto* p = e.mutable_transform()->mutable_position();
  p->set_x(position.x);
  p->set_y(position.y);
  p->set_z(position.z);
  auto* r = e.mutable_transform()->mutable_rotation();
  r->set_x(rotation.x);
  r->set_y(rotation.y);
  r->set_z(rotation.z);
  r->set_w(rotation.w);
  for (auto [id, sequence] : contributors) {
    auto* c = e.add_contributors();
    c->set_contributor_id(id);
    c->set_sequence_number(sequence);
  }
  return item;
}

class TransformDispatcherTest : public LogCaptureTest {
 protected:
  // Some tests call this again halfway to start over with a fresh dispatcher at the origin. The
  // pipes are built with the fixture and stay the same across such calls.
  void SetUp() override {
    LogCaptureTest::SetUp();
    descriptor = MakeDescriptor("HeadTransformChannel", "Transform");
    producer = std::make_unique<RecordingProducer>(pipes.context.get(), descriptor.get());
    producer->SetSenderPipe(pipes.sender);
    observer = std::make_unique<TransformDispatcher::TransformObserver>(pipes.context.get(), pipes.listener,
                                                                         descriptor.get());
    dispatcher = std::make_shared<TransformDispatcher>();
  }
  // A null observer selects the mode in which changes are applied to the pose directly.
  void InitUnobserved() { dispatcher->Init("head", kDeviceId, producer.get(), nullptr); }
  void InitObserved() { dispatcher->Init("head", kDeviceId, producer.get(), observer.get()); }

  // Members are destroyed in reverse order: the dispatcher goes before the producer and observer
  // whose raw pointers it was given, and those go before the descriptor and the pipes.
  ChannelPipes pipes{"dispatcher"};
  std::unique_ptr<ChannelDescriptor> descriptor;
  std::unique_ptr<RecordingProducer> producer;
  std::unique_ptr<TransformDispatcher::TransformObserver> observer;
  std::shared_ptr<TransformDispatcher> dispatcher;
};

TEST_F(TransformDispatcherTest, UnobservedMoveIsOneEventOnTheNextUpdateAndNothingAfter) {
  InitUnobserved();
  // The missing observer is only noted at verbose level, with the channel name taken from the
  // producer.
  EXPECT_EQ(Messages(LOG_LEVEL_VERBOSE),
            (std::vector<std::string>{"No observer channel HeadTransformChannel for deviceName head"}));

  ASSERT_TRUE(dispatcher->MovePosition(1, 2, 3));
  EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 1, 2, 3);
  EXPECT_TRUE(producer->Events().empty()) << "nothing is published before the tick";

  EXPECT_TRUE(dispatcher->Update());
  ASSERT_EQ(producer->Events().size(), 1u);
  // Events() returns a temporary vector, so the event is copied out of it; a reference would
  // dangle.
  const Event e = producer->Events()[0];
  EXPECT_VEC3_NEAR(PositionOf(e), 1, 2, 3);
  const auto& r = e.transform().rotation();
  // The message lists x, y, z, w, while the glm constructor takes w first. The identity is
  // therefore 0, 0, 0, 1 here.
  EXPECT_EQ((std::vector<float>{r.x(), r.y(), r.z(), r.w()}), (std::vector<float>{0, 0, 0, 1}));
  // The flags travel even when false.
  EXPECT_TRUE(e.has_absolute_position() && e.has_absolute_orientation() && e.has_translate_relative() &&
              e.has_rotate_relative());
  // A plain move is an offset in the parent's axes, so none of the four flags is set.
  EXPECT_FALSE(e.absolute_position() || e.absolute_orientation() || e.translate_relative() || e.rotate_relative());
  ASSERT_EQ(e.contributors_size(), 1);
  EXPECT_EQ(e.contributors(0).contributor_id(), kDeviceId);
  // Sequence numbers start at 1 and go up by one for each accepted change.
  EXPECT_EQ(e.contributors(0).sequence_number(), 1);
  EXPECT_TRUE(e.IsInitialized());

  // The first tick emptied the queue, and a tick with nothing to publish or observe returns false.
  EXPECT_FALSE(dispatcher->Update());
  EXPECT_EQ(producer->Events().size(), 1u);
  EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 1, 2, 3);
}

TEST_F(TransformDispatcherTest, EveryChangeIsItsOwnEventInOrder) {
  InitUnobserved();
  ASSERT_TRUE(dispatcher->SetPosition(glm::vec3(1, 1, 1)));
  ASSERT_TRUE(dispatcher->RotateOrientation(kQuarterTurnAboutY));
  ASSERT_TRUE(dispatcher->SetTransform(glm::vec3(2, 2, 2), kIdentity));
  ASSERT_TRUE(dispatcher->Update());
  std::vector<Event> events = producer->Events();
  ASSERT_EQ(events.size(), 3u);
  struct Flags {
    bool absolutePosition, absoluteOrientation;
  };
  // SetPosition marks only the position as absolute, RotateOrientation is relative and marks
  // neither, and SetTransform marks both.
  const Flags expected[] = {{true, false}, {false, false}, {true, true}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].contributors(0).sequence_number(), i + 1);
    EXPECT_EQ(events[i].absolute_position(), expected[i].absolutePosition) << i;
    EXPECT_EQ(events[i].absolute_orientation(), expected[i].absoluteOrientation) << i;
  }
  // a rotation carries no offset
  EXPECT_VEC3_NEAR(PositionOf(events[1]), 0, 0, 0);
}

TEST_F(TransformDispatcherTest, NaNIsRefusedAndInfinityAccepted) {
  InitUnobserved();
  ClearLog();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* function;
    std::function<bool(TransformDispatcher&)> change;
    const char* what;  // null: accepted
  };
  const glm::quat nanQuat(kNaN, 0, 0, 0);
  // The position is checked before the orientation: MoveTransform gets NaN in both and reports
  // only the position. The cases that expect "orientation" from a combined call pass a valid zero
  // position.
  const std::vector<Case> cases = {
      {"TransformDispatcher::MovePosition", [](TransformDispatcher& d) { return d.MovePosition(kNaN, 0, 0); }, "position"},
      {"TransformDispatcher::SetPosition", [](TransformDispatcher& d) { return d.SetPosition(0, 0, kNaN); }, "position"},
      {"TransformDispatcher::MoveTransform",
       [&](TransformDispatcher& d) { return d.MoveTransform(glm::vec3(kNaN), nanQuat); }, "position"},
      {"TransformDispatcher::MoveTransformLocally",
       [&](TransformDispatcher& d) { return d.MoveTransformLocally(glm::vec3(0), nanQuat); }, "orientation"},
      {"TransformDispatcher::RotateOrientation",
       [](TransformDispatcher& d) { return d.RotateOrientation(0.0f, kNaN, 0.0f); }, "orientation"},
      {"TransformDispatcher::SetOrientation", [&](TransformDispatcher& d) { return d.SetOrientation(nanQuat); },
       "orientation"},
      {"TransformDispatcher::SetTransform", [&](TransformDispatcher& d) { return d.SetTransform(glm::vec3(0), nanQuat); },
       "orientation"},
      {"", [&](TransformDispatcher& d) { return d.MovePosition(inf, 0, 0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Init and the earlier cases leave messages behind, so the log is emptied each time to let the
    // count below be exactly one.
    ClearLog();
    EXPECT_EQ(c.change(*dispatcher), c.what == nullptr);
    if (c.what != nullptr) {
      ASSERT_EQ(Records().size(), 1u);
      EXPECT_EQ(Records()[0].message, std::string("head received NaN value when setting ") + c.what);
      EXPECT_EQ(Records()[0].level, LOG_LEVEL_VERBOSE);
      EXPECT_STREQ(Records()[0].function, c.function);
    }
  }
  // Seven refused changes and one accepted one leave a single event, so a refused change neither
  // enters the queue nor touches the pose.
  ASSERT_TRUE(dispatcher->Update());
  EXPECT_EQ(producer->Events().size(), 1u) << "only the infinite move was queued";
  EXPECT_TRUE(std::isinf(dispatcher->GetPosition().x));
}

// The observed pose is the base; an echo retires the published changes up
// to its sequence number; other contributors retire nothing.
TEST_F(TransformDispatcherTest, ObservedEchoRetiresChangesUpToItsSequence) {
  InitObserved();
  ASSERT_TRUE(dispatcher->MovePosition(1, 0, 0));  // sequence 1
  ASSERT_TRUE(dispatcher->MovePosition(0, 1, 0));  // sequence 2
  EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 1, 1, 0);
  ASSERT_TRUE(dispatcher->Update());
  EXPECT_EQ(producer->Events().size(), 2u);
  // published, not yet observed
  EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 1, 1, 0);

  struct Step {
    glm::vec3 observed;
    std::vector<std::pair<int32_t, int32_t>> contributors;
    glm::vec3 expected;
  };
  // Each expected pose is the observed one plus whatever is still unretired. After the echo of
  // sequence 1, only the move (0, 1, 0) is left, so (10, 0, 0) reads as (10, 1, 0). Contributor 8
  // has a higher number, 5, but another id, so that move stays. Sequence 2 retires it, and (30, 0,
  // 0) is read unchanged.
  const Step steps[] = {
      {{10, 0, 0}, {{kDeviceId, 1}}, {10, 1, 0}},            // move 1 is in the pose
      {{20, 0, 0}, {{8, 5}}, {20, 1, 0}},                    // someone else's pose: nothing retired
      {{30, 0, 0}, {{8, 9}, {kDeviceId, 2}}, {30, 0, 0}},    // both retired
  };
  for (const Step& step : steps) {
    observer->PushData(Observed(step.observed, step.contributors));
    // There is nothing to publish in these ticks; a new observed pose alone makes Update() return
    // true.
    EXPECT_TRUE(dispatcher->Update());
    EXPECT_VEC3_NEAR(dispatcher->GetPosition(), step.expected.x, step.expected.y, step.expected.z);
  }
  // Taking in a new base must not send the pending changes a second time.
  EXPECT_EQ(producer->Events().size(), 2u);
  EXPECT_FALSE(dispatcher->Update()) << "nothing new either way";
}

// A local move goes along the axis as turned by the orientation, whether the
// pose is applied at once (unobserved) or computed from queued events.
TEST_F(TransformDispatcherTest, LocalMoveUnderAQuarterTurnGoesAlongTheTurnedAxis) {
  for (bool observed : {false, true}) {
    SCOPED_TRACE(observed ? "observed" : "unobserved");
    SetUp();
    observed ? InitObserved() : InitUnobserved();
    // The turn is applied before the offset: (0, 0, 1) under a quarter turn about Y becomes (1, 0,
    // 0). With the order swapped the result would stay on the Z axis.
    ASSERT_TRUE(dispatcher->MoveTransformLocally(glm::vec3(0, 0, 1), kQuarterTurnAboutY));
    EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 1, 0, 0);
    ASSERT_TRUE(dispatcher->Update());
    // Publishing must not apply the move again, which would give (2, 0, 0) or a further turned
    // offset.
    EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 1, 0, 0);
    const Event e = producer->Events().back();
    EXPECT_TRUE(e.translate_relative() && e.rotate_relative());

    // A zero offset only turns.
    ASSERT_TRUE(dispatcher->MoveTransformLocally(glm::vec3(0), kQuarterTurnAboutY));
    EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 1, 0, 0);
    // Two quarter turns make a half turn about Y, the quaternion (0, 0, 1, 0). The dot product is
    // taken without its sign because q and -q are the same rotation.
    EXPECT_NEAR(std::abs(glm::dot(dispatcher->GetOrientation(), glm::quat(0, 0, 1, 0))), 1.0f, 1e-5f);
  }
}

TEST_F(TransformDispatcherTest, DegreesAndEulerAngles) {
  InitUnobserved();
  // Angles are given in degrees: 90 about X gives x = w = 0.7071.
  ASSERT_TRUE(dispatcher->RotateOrientation(glm::vec3(90, 0, 0)));
  glm::quat q = dispatcher->GetOrientation();
  EXPECT_NEAR(q.x, kHalfSqrt2, 1e-5f);
  EXPECT_NEAR(q.y, 0, 1e-6f);
  EXPECT_NEAR(q.z, 0, 1e-6f);
  EXPECT_NEAR(q.w, kHalfSqrt2, 1e-5f);

  // An absolute orientation replaces the earlier turn about X, so the angles read back are the
  // ones set here. The tolerance is wider because they pass through a quaternion and back.
  ASSERT_TRUE(dispatcher->SetOrientation(10.0f, 20.0f, 30.0f));
  glm::vec3 angles = dispatcher->GetEulerAngles();
  EXPECT_NEAR(angles.x, 10, 1e-3f);
  EXPECT_NEAR(angles.y, 20, 1e-3f);
  EXPECT_NEAR(angles.z, 30, 1e-3f);
}

TEST_F(TransformDispatcherTest, AbsoluteOrientationIsTakenAsGivenRelativeRotationsNormalise) {
  // The identity scaled to length 2: the same rotation, but not a unit quaternion, so an exact
  // comparison shows whether it was normalised.
  const glm::quat twice(2, 0, 0, 0);
  for (bool observed : {false, true}) {
    SCOPED_TRACE(observed ? "observed" : "unobserved");
    SetUp();
    observed ? InitObserved() : InitUnobserved();
    ASSERT_TRUE(dispatcher->SetOrientation(twice));
    EXPECT_EQ(dispatcher->GetOrientation(), twice);
  }
  // Observed: a relative rotation on top is normalised.
  ASSERT_TRUE(dispatcher->RotateOrientation(glm::quat(1, 0, 0, 0)));
  // The loop ended with its observed pass, so this is the observed dispatcher. Without
  // normalising, the product with a unit quaternion would keep length 2.
  EXPECT_NEAR(glm::length(dispatcher->GetOrientation()), 1.0f, 1e-6f);
}

TEST_F(TransformDispatcherTest, ClearAndLocalTransformPublishNothing) {
  InitUnobserved();
  ASSERT_TRUE(dispatcher->MovePosition(1, 0, 0));
  dispatcher->ClearPendingData();
  EXPECT_FALSE(dispatcher->Update());
  // applied changes stay
  EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 1, 0, 0);

  // Replaces the pose without queuing a change, so the tick below has nothing to send.
  dispatcher->SetLocalTransform(glm::vec3(5, 5, 5), kQuarterTurnAboutY);
  EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 5, 5, 5);
  EXPECT_EQ(dispatcher->GetTransform().first, kQuarterTurnAboutY);
  EXPECT_FALSE(dispatcher->Update());
  EXPECT_TRUE(producer->Events().empty());

  // Observed: clearing drops the unobserved changes from the pose.
  SetUp();
  InitObserved();
  ASSERT_TRUE(dispatcher->MovePosition(1, 0, 0));
  ASSERT_TRUE(dispatcher->Update());
  // The move was published but never echoed. No pose has been observed, so the base is still the
  // origin, and without the pending move the pose falls back to it.
  dispatcher->ClearPendingData();
  EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 0, 0, 0);
}

// A peer's pose with a NaN would spoil every later pose: that pose alone is
// skipped.
TEST_F(TransformDispatcherTest, ObservedPoseWithNaNIsSkipped) {
  InitObserved();
  observer->PushData(Observed({4, 0, 0}, {}));
  observer->PushData(Observed({kNaN, 0, 0}, {}));
  // One tick goes through both queued poses: (4, 0, 0) becomes the base and the later one is
  // dropped.
  EXPECT_TRUE(dispatcher->Update());
  EXPECT_VEC3_NEAR(dispatcher->GetPosition(), 4, 0, 0);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"head ignored an observed transform with a NaN value"}));
}

TEST_F(TransformDispatcherTest, IndexedModeTakesItsOwnFrameOnly) {
  InitUnobserved();
  std::list<std::shared_ptr<IData>> none;
  ClearLog();
  // A dispatcher set up with Init refuses the overload that takes a list, and below one set up
  // with InitIndexed refuses the overload without it.
  EXPECT_FALSE(dispatcher->Update(none));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Incorrect Update() method invoked!"}));

  using IndexedData = TransformDispatcher::IndexedTransformData;
  auto indexedDescriptor = MakeDescriptor("Frame", "Indexed Transform");
  ChannelProducerTemplate<zq::ch::IndexedTransformChannelDataEvent, IndexedData> indexedProducer(
      pipes.context.get(), indexedDescriptor.get());
  indexedProducer.SetSenderPipe(pipes.sender);
  ChannelObserverTemplate<zq::ch::IndexedTransformChannelDataEvent, IndexedData> indexedObserver(
      pipes.context.get(), pipes.listener, indexedDescriptor.get());
  CoordinateFrameId frame;
  frame.words[0] = 11;
  frame.words[1] = 12;
  auto indexed = std::make_shared<TransformDispatcher>();
  indexed->InitIndexed("frame", kDeviceId, frame, &indexedProducer, &indexedObserver);
  ClearLog();
  EXPECT_FALSE(indexed->Update());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Incorrect Update() method invoked!"}));

  ASSERT_TRUE(indexed->MovePosition(1, 0, 0));
  std::list<std::shared_ptr<IData>> observed;
  // With an empty list there is no new pose, but the queued move is still published.
  EXPECT_TRUE(indexed->Update(observed));
  auto published = std::dynamic_pointer_cast<IndexedData>(indexedProducer.GetCurrentData());
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->GetEvent().cfuid().data(0), 11u);
  EXPECT_EQ(published->GetEvent().transform().contributors(0).sequence_number(), 1);

  // Builds an echo of this device's sequence 1 for a frame whose first word varies. The second
  // word is fixed at 12, matching the dispatcher's frame.
  auto at = [&](uint64_t word0, float x) {
    auto item = std::make_shared<IndexedData>();
    auto plain = std::dynamic_pointer_cast<TransformData>(Observed({x, 0, 0}, {{kDeviceId, 1}}));
    item->GetEvent().mutable_transform()->CopyFrom(plain->GetEvent());
    item->GetEvent().mutable_cfuid()->add_data(word0);
    item->GetEvent().mutable_cfuid()->add_data(12);
    return item;
  };
  // The item names this device and sequence 1, but its frame starts with 99 instead of 11. It must
  // neither move the base nor retire the pending move.
  observed = {at(99, 50)};
  EXPECT_FALSE(indexed->Update(observed)) << "another frame changes nothing";
  EXPECT_VEC3_NEAR(indexed->GetPosition(), 1, 0, 0);
  // Now the frame matches: the base becomes 50 and the move is retired. Were it still pending, the
  // result would be 51.
  observed = {at(11, 50)};
  EXPECT_TRUE(indexed->Update(observed));
  EXPECT_VEC3_NEAR(indexed->GetPosition(), 50, 0, 0);
}

// Moves and reads from an action thread while the device thread ticks:
// every accepted move is published once, in sequence.
TEST(TransformDispatcherThreads, MovesFromAnotherThreadWhileTheDeviceUpdates) {
  constexpr int kMoves = 2000;
  std::atomic<bool> ready{false};
  std::atomic<bool> movesDone{false};
  std::shared_ptr<TransformDispatcher> dispatcher = std::make_shared<TransformDispatcher>();
  // Written by the device thread and read here only after join(), so it needs no lock.
  std::vector<Event> events;

  std::thread device([&] {
    ChannelPipes pipes("dispatcher-threads");
    auto descriptor = MakeDescriptor("HeadTransformChannel", "Transform");
    RecordingProducer producer(pipes.context.get(), descriptor.get());
    producer.SetSenderPipe(pipes.sender);
    TransformDispatcher::TransformObserver observer(pipes.context.get(), pipes.listener, descriptor.get());
    dispatcher->Init("head", kDeviceId, &producer, &observer);
    // Set only after Init, so the other thread cannot touch a dispatcher that is not set up.
    ready = true;
    int32_t echoed = 0;
    for (;;) {
      // Read before the tick: once it is true, every move was queued before this Update() ran.
      bool done = movesDone.load();
      dispatcher->Update();
      // The server's echo of what was published so far.
      std::vector<Event> published = producer.Events();
      // Echoes only when the newest sequence has grown, and one echo retires everything up to it.
      // Every move adds 1 to x, so the pose after sequence n has x = n.
      if (!published.empty() && published.back().contributors(0).sequence_number() > echoed) {
        echoed = published.back().contributors(0).sequence_number();
        observer.PushData(Observed({static_cast<float>(echoed), 0, 0}, {{kDeviceId, echoed}}));
      }
      dispatcher->GetPosition();
      if (done && producer.Events().size() == static_cast<size_t>(kMoves)) break;
    }
    // Takes in the last echo, which was pushed after the loop's final Update().
    dispatcher->Update();
    events = producer.Events();
    dispatcher.reset();
  });

  ASSERT_TRUE(WaitFor([&] { return ready.load(); }));
  // The device thread resets the shared variable before it ends, so this thread works on its own
  // copy, taken while movesDone is still false and the loop cannot have finished.
  std::shared_ptr<TransformDispatcher> mine = dispatcher;
  for (int i = 0; i < kMoves; ++i) {
    ASSERT_TRUE(mine->MovePosition(1, 0, 0));
    mine->GetOrientation();
  }
  movesDone = true;
  mine.reset();
  device.join();

  ASSERT_EQ(events.size(), static_cast<size_t>(kMoves));
  // A lost, repeated or reordered move would break the run 1, 2, 3 and so on up to 2000.
  for (int i = 0; i < kMoves; ++i) ASSERT_EQ(events[i].contributors(0).sequence_number(), i + 1);
}

}  // namespace
