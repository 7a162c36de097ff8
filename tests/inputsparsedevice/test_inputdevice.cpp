// The input-controller device against a real minidaz: what its ticks
// publish, its commands, moves and turns through the actions, actions on
// another thread at 120 ticks a second across a repeated Init, and the
// channels it needs. Every Init of this device waits 500 ms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "channels.pb.h"
#include "fakeperipheraldevice.h"
#include "handinputtesthost.h"
#include "input.pb.h"
#include "inputactionfactory.h"
#include "inputcommands.pb.h"
#include "inputsparsedevice.h"
#include "logcapture.h"
#include "mathmessages.h"
#include "minidazprocess.h"
#include "stopandjoin.h"
#include "transformdispatcher.h"

namespace {

using namespace std::chrono_literals;
using Host = HostedSimDevice<InputSparseDevice>;
using Event = BroadcastWatcher::Event;
namespace input = zq::sd::input;

// Each test runs with its own server process and its own log capture. Hosts, clients and listeners
// are locals of the test body, so they are gone before TearDown runs.
class InputDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is installed before the server starts, and at verbose level, so that tests can
    // search for messages of low severity as well.
    log = std::make_unique<LogCapture>(LOG_LEVEL_VERBOSE);
    ASSERT_TRUE(daz.Start());
  }
  void TearDown() override {
    // The message manager is cleaned up while the capture is still in place; only then is the
    // capture dropped.
    ZMQMessageManager::Get()->Cleanup();
    log.reset();
  }

  // Builds a complete manifest entry: six producer channels, and settings that point at the same
  // six names. The two halves must stay in step. A test that wants a channel missing takes it out
  // of producers only, so the settings still name it.
  static SimDeviceEntry Entry() {
    SimDeviceEntry entry;
    entry.name = "Controllers";
    entry.type = "Input";
    entry.producers = {{"ic.1.state", "Input Controller"},       {"ic.2.state", "Input Controller"},
                       {"ic.1.transform", "Transform"},          {"ic.2.transform", "Transform"},
                       {"ic.system", "Controller System State"}, {"ic.keyboard", "Keyboard Data"}};
    entry.settings =
        R"("InputController1StateChannel": "ic.1.state", "InputController2StateChannel": "ic.2.state",
        "InputController1TransformChannel": "ic.1.transform", "InputController2TransformChannel": "ic.2.transform",
        "InputControllerSystemStateChannel": "ic.system", "InputKeyboardDataChannel": "ic.keyboard")";
    return entry;
  }

  bool Logged(const std::string& text) { return log->Contains(text); }

  // The state events of the collected events, by controller.
  static std::vector<zq::sd::ZQInputControllerState> States(const std::vector<Event>& events,
                                                            uint32_t controller) {
    // Selects by message type and by the controller id inside the message, not by channel name.
    // The id counts from 0, so controller 0 is the one on ic.1.state. Hellos are skipped first
    // because they carry no state to parse.
    std::vector<zq::sd::ZQInputControllerState> states;
    for (const Event& e : events) {
      if (e.IsHello() || e.type != "zq.ch.InputControllerDataEvent") continue;
      auto state = e.As<zq::ch::InputControllerDataEvent>().state();
      if (state.controller_id() == controller) states.push_back(state);
    }
    return states;
  }
  // Counts real data of any type, so a count of 0 also rules out stray keyboard or system state
  // events.
  static int NonHellos(const std::vector<Event>& events) {
    int count = 0;
    for (const Event& e : events) count += e.IsHello() ? 0 : 1;
    return count;
  }

  std::unique_ptr<LogCapture> log;
  MiniDazProcess daz;
};

// The first tick publishes both controller states and the system state; an
// idle tick only hellos; a button publishes both states on the next tick,
// once.
TEST_F(InputDeviceTest, PublishesOnTheFirstTickAndAfterChangesOnly) {
  // The listener connects before the host starts, because the test counts the very first tick's
  // events and must not miss one.
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  Host host;
  ASSERT_TRUE(host.StartHeard(Entry().Build(), listener, "ic.1.state"));  // heard before the first tick

  // The first tick: both states and the system state, each once.
  std::vector<Event> first;
  Event event;
  // The wait ends on the system state's arrival or after ten seconds, so a device that publishes
  // nothing fails the test instead of hanging it.
  const auto end = std::chrono::steady_clock::now() + 10s;
  bool system = false;
  while (!system && std::chrono::steady_clock::now() < end) {
    if (!listener.Receive(event, 20ms)) continue;
    // Everything received on the way is kept, since the counts below cover the whole first tick
    // and not just the event that ends the loop.
    first.push_back(event);
    system = !event.IsHello() && event.channel == "ic.system";
  }
  ASSERT_TRUE(system);
  // Collects for a little longer, so that a state arriving after the system state is counted and a
  // wrongly repeated one shows up as a second copy.
  for (const Event& e : listener.Collect(100ms)) first.push_back(e);
  EXPECT_EQ(States(first, 0).size(), 1u);
  EXPECT_EQ(States(first, 1).size(), 1u);
  // Two controller states and one system state make 3; no key was queued, so a keyboard event
  // would raise the count.
  EXPECT_EQ(NonHellos(first), 3);

  // The variable still holds the event that ended the loop, which is the one from ic.system;
  // Collect returned its events separately.
  const zq::sd::ZQControllerSystemState systemState =
      event.As<zq::ch::ControllerSystemStateDataEvent>().system_state();
  EXPECT_EQ(systemState.system_accuracy(), 3);
  ASSERT_EQ(systemState.controller_states_size(), 2);
  for (int c = 0; c < 2; ++c) {
    const zq::sd::ZQControllerState& entry = systemState.controller_states(c);
    // Ids in the system state count from 1, whereas those in the controller states count from 0:
    // the entry at index 0 has id 1 here but its state event has id 0.
    EXPECT_EQ(entry.controller_id(), uint32_t(c + 1));
    EXPECT_EQ(entry.accuracy(), 3);
    ASSERT_EQ(entry.streams_size(), 3);
    for (int s = 0; s < 3; ++s) {
      EXPECT_TRUE(entry.streams(s).is_active());
      // The three streams are listed in the order of their mode, so stream 0 has mode 0 and stream
      // 2 has mode 2.
      EXPECT_EQ(entry.streams(s).mode(), s);
    }
  }

  // An idle device sends hellos only.
  EXPECT_EQ(NonHellos(listener.Collect(300ms)), 0);

  FakePeripheralDevice peripheral;
  // The action finds the device through this weak reference; it does not keep the device alive,
  // the host does.
  peripheral.input = host.Weak();
  auto bumper = InputActionFactory().CreateAction(kActionInputControllerButtonBumper, {});
  PeripheralButtonParams press;
  press.pressed = true;
  // Counted from 0, so this is the controller on ic.2.state. Its state must show the bumper, while
  // the other controller's state goes out with the bumper still up.
  press.controllerId = 1;
  bumper->ExecuteButton(peripheral, press);
  std::vector<Event> after = listener.Collect(300ms);
  ASSERT_EQ(States(after, 0).size(), 1u);
  ASSERT_EQ(States(after, 1).size(), 1u);
  EXPECT_EQ(NonHellos(after), 2);
  EXPECT_TRUE(States(after, 1)[0].controller().button_state_bumper());
  EXPECT_FALSE(States(after, 0)[0].controller().button_state_bumper());

  // The same press again leaves the stored value as it was, so nothing is marked as changed and
  // the following ticks stay silent.
  bumper->ExecuteButton(peripheral, press);  // held: no change
  EXPECT_EQ(NonHellos(listener.Collect(300ms)), 0);
}

TEST_F(InputDeviceTest, FirstStatesCarryTheDefaults) {
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  Host host;
  ASSERT_TRUE(host.StartHeard(Entry().Build(), listener, "ic.1.state"));
  // The channels are read in this order, and the id expected below follows from the channel name:
  // 0 for ic.1.state, 1 for ic.2.state.
  for (const char* channel : {"ic.1.state", "ic.2.state"}) {
    Event event;
    ASSERT_TRUE(listener.Next(channel, event)) << channel;
    const zq::sd::ZQInputControllerState state = event.As<zq::ch::InputControllerDataEvent>().state();
    // Wrapping the literal in a std::string makes this compare characters; comparing two char
    // pointers would compare addresses.
    const uint32_t c = channel == std::string("ic.1.state") ? 0 : 1;
    EXPECT_EQ(state.controller_id(), c);
    const auto& controller = state.controller();
    EXPECT_TRUE(controller.is_connected());
    EXPECT_EQ(controller.hardware_index(), c);
    EXPECT_FALSE(controller.button_state_move() || controller.button_state_app() ||
                 controller.button_state_bumper() || controller.button_state_home_tap());
    ASSERT_EQ(controller.touch_pos_and_force_size(), 2);
    ASSERT_EQ(controller.is_touch_active_size(), 2);
    for (int t = 0; t < 2; ++t) {
      // The z component holds the force, so 0 means that nothing presses on the pad, which agrees
      // with the touch being inactive.
      EXPECT_EQ(controller.touch_pos_and_force(t).z(), 0.0f);
      EXPECT_FALSE(controller.is_touch_active(t));
    }
    EXPECT_EQ(controller.trigger_normalized(), 0.0f);
    EXPECT_EQ(controller.touchpad_gesture_state(), 0);
    EXPECT_EQ(controller.type(), 1);
    EXPECT_EQ(controller.dof(), 2);
    EXPECT_FALSE(controller.has_position());  // the pose goes out on the transform channel
  }
}

// A change made while a tick runs, after the tick took the changed flag
// (here by a reset-request listener of controller 1, which runs inside the
// tick), is published on the next tick, both controllers with it.
TEST_F(InputDeviceTest, AChangeMadeDuringATickGoesOutOnTheNext) {
  Host host;
  ASSERT_TRUE(host.Start(Entry().Build()));
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  ASSERT_TRUE(listener.WaitUntilChannelLive("ic.1.state"));
  // The listener is added on the host's thread, where the ticks run, so it cannot be added in the
  // middle of a tick that walks the listeners.
  host.RunOnHost([](InputSparseDevice& device) {
    InputSparseDevice* self = &device;  // the listener runs on this device's thread, while it lives
    // The listener is registered for controller 1 but presses a button on controller 0. That way
    // the home tap on ic.1.state can only come from the listener and not from the reset itself.
    device.AddResetRequestListener(
        1, [self](uint32_t) { self->PressButton(0, zq::sd::ZQInputControllerButton_HomeTap); });
  });
  // Lets the publishing of the first tick pass, then empties the listener's queue, so the loop
  // below starts from events near the reset.
  ASSERT_TRUE(host.WaitTicks(2));
  listener.Drain();
  // The reset only requests; the listener runs in a later tick, and its button press then needs
  // one more tick to be published.
  host.Lock()->ResetInputController(1);

  Event event;
  bool pressed = false;
  // States without the press are skipped, as one may go out before the listener's change does. The
  // loop ends with the press, or when Next gives up, and then the expectation below fails.
  while (!pressed && listener.Next("ic.1.state", event)) {
    pressed = event.As<zq::ch::InputControllerDataEvent>().state().controller().button_state_home_tap();
  }
  EXPECT_TRUE(pressed);
  ASSERT_TRUE(listener.Next("ic.2.state", event));
  // The other controller's state is published too, but only controller 0 was pressed, so its own
  // home tap must be up.
  EXPECT_FALSE(event.As<zq::ch::InputControllerDataEvent>().state().controller().button_state_home_tap());
}

// Keyboard records go out one per tick, oldest first; the system state goes
// out again when a controller's connection changes.
TEST_F(InputDeviceTest, KeyboardRecordsOnePerTickAndTheSystemStateFollowsTheConnection) {
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  Host host;
  ASSERT_TRUE(host.StartHeard(Entry().Build(), listener, "ic.1.state"));
  std::shared_ptr<InputSparseDevice> device = host.Lock();
  Event event;
  // Takes the first tick's system state off the listener, so that the next one read from this
  // channel can only be the one caused by the disconnect.
  ASSERT_TRUE(listener.Next("ic.system", event));  // the first tick's

  // Both records are queued without waiting, so the order of the two events shows the order in
  // which the device takes them from its queue.
  device->QueueKeyboardData(InputSparseDevice::KeyboardData(uint32_t('a')));
  device->QueueKeyboardData(InputSparseDevice::KeyboardData(uint32_t('b')));
  std::vector<Event> keys;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (keys.size() < 2 && std::chrono::steady_clock::now() < end) {
    // A hello can carry the same channel name, so the name alone does not prove that a key
    // arrived.
    if (listener.Receive(event, 20ms) && !event.IsHello() && event.channel == "ic.keyboard")
      keys.push_back(event);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].As<zq::ch::KeyboardDataEvent>().character(), uint32_t('a'));
  EXPECT_EQ(keys[1].As<zq::ch::KeyboardDataEvent>().character(), uint32_t('b'));

  // Controller 1 is the second entry, with id 2, in the system state. It stays in the list with
  // its three streams inactive, and the first entry must not change.
  ASSERT_TRUE(device->SetInputControllerConnected(1, false));
  ASSERT_TRUE(listener.Next("ic.system", event));
  const zq::sd::ZQControllerSystemState state =
      event.As<zq::ch::ControllerSystemStateDataEvent>().system_state();
  ASSERT_EQ(state.controller_states_size(), 2);
  for (int s = 0; s < 3; ++s) {
    EXPECT_TRUE(state.controller_states(0).streams(s).is_active());
    EXPECT_FALSE(state.controller_states(1).streams(s).is_active());
  }
  EXPECT_EQ(state.controller_states(1).controller_id(), 2u);
  // Unchanged since: no further system state.
  for (const Event& e : listener.Collect(300ms)) EXPECT_TRUE(e.IsHello() || e.channel != "ic.system");
}

// Answers as text, so one table holds requests of every type: a reply's
// result (floats exact), "reply" for a reply without one, "error: <text>"
// for an error answer.
std::string Text(bool value) { return value ? "true" : "false"; }
// Nine significant digits are enough to tell any two floats apart, so equal text means equal
// values: 0.1f gives 0.100000001. The longest result, with sign and exponent, fits the buffer
// easily.
std::string Text(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}
// Without this template an unscoped enum would convert equally well to bool and to float and the
// call would be ambiguous. The constraint keeps other types, such as plain integers, from landing
// here.
template <typename Enum>
requires std::is_enum_v<Enum> std::string Text(Enum value) { return std::to_string(static_cast<int>(value)); }
std::string Text(const zq::math::ZQVec3f& v) {
  return "(" + Text(v.x()) + ", " + Text(v.y()) + ", " + Text(v.z()) + ")";
}
// Writes w last, while the QuatMessage calls below pass it first: the identity QuatMessage(1, 0,
// 0, 0) becomes (0, 0, 0, 1).
std::string Text(const zq::math::ZQQuaternionf& q) {
  return "(" + Text(q.x()) + ", " + Text(q.y()) + ", " + Text(q.z()) + ", " + Text(q.w()) + ")";
}
// Spells out each field with its name, so a failing row shows which part of the gesture differs.
std::string Text(const zq::sd::ZQInputControllerTouchpadGesture& g) {
  return "type " + Text(g.type()) + " direction " + Text(g.direction()) + " speed " + Text(g.speed()) +
         " distance " + Text(g.distance()) + " gap " + Text(g.finger_gap()) + " radius " + Text(g.radius()) +
         " angle " + Text(g.angle()) + " at " + Text(g.pos_and_force());
}

// Sends the request and turns whichever answer comes into text. The caller passes an empty reply
// to choose the reply type. The Text overloads must be declared above this template: those for
// bool and float, and for messages from the zq namespaces, are found by ordinary lookup at this
// point only.
template <typename Request, typename Reply>
std::string AnswerText(SimDeviceClient& client, const Request& request, Reply reply) {
  zq::daz::Error error;
  // No row expects this text, so a lost answer fails its row instead of passing as an empty reply.
  if (!client.AskReplyOrError(request, reply, error)) return "no answer";
  // The error object starts out empty and counts as initialized only once an error answer has
  // filled it, which is how a refusal is told from a normal reply.
  if (error.IsInitialized()) return "error: " + error.message();
  // Decided at compile time for each reply type. Replies without a result accessor, such as Empty,
  // would not compile in the first branch, which is then discarded.
  if constexpr (requires { reply.result(); }) {
    return Text(reply.result());
  } else {
    return "reply";
  }
}

// The number fields get values that differ from one another, 1 to 5, so a device that swapped two
// of them, say radius and angle, would give a different text.
zq::sd::ZQInputControllerTouchpadGesture Gesture(int type) {
  zq::sd::ZQInputControllerTouchpadGesture g;
  *g.mutable_pos_and_force() = VecMessage(0.1f, 0.2f, 0.3f);
  g.set_type(zq::sd::ZQInputControllerTouchpadGestureType(type));
  g.set_direction(zq::sd::ZQInputControllerTouchpadGestureDirection(2));
  g.set_speed(1);
  g.set_distance(2);
  g.set_finger_gap(3);
  g.set_radius(4);
  g.set_angle(5);
  return g;
}
// A request to one controller; fill sets the rest.
template <typename Request>
Request To(uint32_t controller, const std::function<void(Request&)>& fill = nullptr) {
  // Request cannot be deduced from a lambda, so callers name it explicitly. That is also what lets
  // them pass lambdas with an auto parameter, which then becomes Request&. Without fill, only the
  // controller id is set.
  Request request;
  request.set_controller_id(controller);
  if (fill) fill(request);
  return request;
}

// Every request type is answered, with the device's values; bad touch
// indices, NaN poses and unknown controllers are refused.
TEST_F(InputDeviceTest, AnswersEveryCommand) {
  Host host;
  ASSERT_TRUE(host.Start(Entry().Build()));
  SimDeviceClient client;
  ASSERT_TRUE(client.Connect("Controllers"));
  // Reset answers at once; the next tick runs the reset-request listeners.
  auto resets = std::make_shared<std::atomic<int>>(0);
  // The counter is raised on the device's thread and read on the test's, hence the atomic. The
  // listener shares ownership, so the counter lives as long as the listener does.
  host.RunOnHost([resets](InputSparseDevice& device) {
    device.AddResetRequestListener(1, [resets](uint32_t controller) {
      if (controller == 1) ++*resets;
    });
  });

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The inner lambda may capture by reference, since To calls it before returning and the request
  // keeps its own copy of the position.
  auto setPosition = [](uint32_t controller, zq::math::ZQVec3f position) {
    return To<input::SetPosition>(controller, [&](auto& r) { *r.mutable_position() = position; });
  };
  auto setOrientation = [](uint32_t controller, zq::math::ZQQuaternionf orientation) {
    return To<input::SetOrientation>(controller, [&](auto& r) { *r.mutable_orientation() = orientation; });
  };
  // This helper and the next work on controller 0, so the touch rows share one pair of slots and a
  // read shows what the writes before it left.
  auto setTouch = [](uint32_t touch, zq::math::ZQVec3f posAndForce) {
    return To<input::SetTouchPosAndForce>(0, [&](auto& r) {
      r.set_touch_index(touch);
      *r.mutable_pos_and_force() = posAndForce;
    });
  };
  auto getTouch = [](uint32_t touch) {
    return To<input::GetTouchPosAndForce>(0, [&](auto& r) { r.set_touch_index(touch); });
  };
  // Takes the request by value, sets the same gesture in it and hands it back, so that one helper
  // serves the start, continue and end requests.
  auto gesture = [](auto request) {
    *request.mutable_touchpad_gesture() = Gesture(8);
    return request;
  };
  auto button = [](auto request) {
    request.set_button(zq::sd::ZQInputControllerButton_App);
    return request;
  };
  // Used in two rows, once after the gesture starts and once after it ends, so the same question
  // must be answered first with true and then with false.
  auto gestureActive = To<input::GetTouchpadGestureTypeActive>(
      1, [](auto& r) { r.set_type(zq::sd::ZQInputControllerTouchpadGestureType(8)); });
  // The first word comes from AnswerText, the rest from the device. With a handler name between
  // the two parts, a row expects for example "error: Command [ OnStartHapticsLED ] is not
  // implemented."
  const std::string refused = "error: Command [ ";
  const std::string notImplemented = " ] is not implemented.";

  // Building the table sends nothing: a request goes out only when answer is called, whereas the
  // expected text is ready beforehand.
  struct Exchange {
    std::string request;                  // its type, for failure output
    std::function<std::string()> answer;  // sends it; the answer as text
    std::string expected;
  };
  // The request and the reply are copied into the closure, because the arguments are temporaries
  // that are gone by the time the loop runs it. The client is held by reference and must outlive
  // the table.
  auto row = [&client](const auto& request, auto reply, std::string expected) {
    return Exchange{request.GetTypeName(),
                    [&client, request, reply] { return AnswerText(client, request, reply); },
                    std::move(expected)};
  };
  // The order of the rows matters, since many read back what earlier ones wrote. Position (1, 2,
  // 3) is set, a NaN is refused, and the read must still give (1, 2, 3); a trigger of 1.5 reads
  // back as 1. Slot 1 is read again after the refused touches to show it kept (1, -1, 1). Index
  // 4000000000 lies above the largest signed 32-bit value, so a check on a signed copy would see
  // -294967296 and could let it through.
  const Exchange exchanges[] = {
      // Haptics: not implemented, naming the handler.
      row(To<zq::sd::ZQInputStartControllerFeedbackPatternLED>(
              0,
              [](auto& r) {
                // The expected answer names only the handler, so none of the values set in these
                // haptics requests affects the comparison.
                r.set_pattern(zq::sd::ZQInputControllerFeedbackPatternLED(1));
                r.set_uint_value(1);
                r.set_color(zq::sd::ZQInputControllerFeedbackColorLED(1));
              }),
          zq::daz::Empty(), refused + "OnStartHapticsLED" + notImplemented),
      row(To<zq::sd::ZQInputStartControllerFeedbackPatternEffectLED>(
              0,
              [](auto& r) {
                r.set_effect(zq::sd::ZQInputControllerFeedbackEffectLED(1));
                r.set_speed(zq::sd::ZQInputControllerFeedbackEffectSpeedLED(1));
                r.set_pattern(zq::sd::ZQInputControllerFeedbackPatternLED(1));
                r.set_color(zq::sd::ZQInputControllerFeedbackColorLED(1));
                r.set_uint_value(1);
              }),
          zq::daz::Empty(), refused + "OnStartHapticsEffectLED" + notImplemented),
      row(To<zq::sd::ZQInputStartControllerFeedbackPatternVibe>(
              0,
              [](auto& r) {
                r.set_pattern(zq::sd::ZQInputControllerFeedbackPatternVibe(1));
                r.set_intensity(zq::sd::ZQInputControllerFeedbackIntensity(1));
              }),
          zq::daz::Empty(), refused + "OnStartHapticsBody" + notImplemented),

      // Pose: the dispatcher's answer, so a NaN is refused; an unknown
      // controller's orientation is the identity.
      row(setPosition(0, VecMessage(1, 2, 3)), input::SetPosition_Reply(), Text(true)),
      row(setPosition(0, VecMessage(nan, 0, 0)), input::SetPosition_Reply(), Text(false)),
      row(setPosition(2, VecMessage(0, 0, 0)), input::SetPosition_Reply(), Text(false)),
      row(To<input::GetPosition>(0), input::GetPosition_Reply(), Text(VecMessage(1, 2, 3))),
      row(setOrientation(1, QuatMessage(0.8f, 0, 0.6f, 0)), input::SetOrientation_Reply(), Text(true)),
      row(setOrientation(1, QuatMessage(1, 0, nan, 0)), input::SetOrientation_Reply(), Text(false)),
      row(To<input::GetOrientation>(1), input::GetOrientation_Reply(), Text(QuatMessage(0.8f, 0, 0.6f, 0))),
      row(To<input::GetOrientation>(5), input::GetOrientation_Reply(), Text(QuatMessage(1, 0, 0, 0))),

      // Connection, buttons, trigger (clamped), type, degrees of freedom.
      row(To<input::SetConnected>(1, [](auto& r) { r.set_connected(false); }), input::SetConnected_Reply(),
          Text(true)),
      row(To<input::GetConnected>(1), input::GetConnected_Reply(), Text(false)),
      row(button(To<input::SetButtonPressed>(0, [](auto& r) { r.set_pressed(true); })),
          input::SetButtonPressed_Reply(), Text(true)),
      row(button(To<input::GetButtonPressed>(0)), input::GetButtonPressed_Reply(), Text(true)),
      row(To<input::SetTrigger>(1, [](auto& r) { r.set_trigger(1.5f); }), input::SetTrigger_Reply(),
          Text(true)),
      row(To<input::GetTrigger>(1), input::GetTrigger_Reply(), Text(1.0f)),
      row(To<input::SetType>(2, [](auto& r) { r.set_type(zq::sd::ZQInputControllerType(2)); }),
          input::SetType_Reply(), Text(false)),
      row(To<input::SetType>(0, [](auto& r) { r.set_type(zq::sd::ZQInputControllerType(2)); }),
          input::SetType_Reply(), Text(true)),
      row(To<input::GetType>(0), input::GetType_Reply(), Text(zq::sd::ZQInputControllerType(2))),
      row(To<input::SetDof>(1, [](auto& r) { r.set_dof(zq::sd::ZQInputControllerDof(1)); }),
          input::SetDof_Reply(), Text(true)),
      row(To<input::GetDof>(1), input::GetDof_Reply(), Text(zq::sd::ZQInputControllerDof(1))),

      // Touches: put down, lifted in place, lifted elsewhere, clamped; slots
      // beyond the two are refused and nothing beyond them is touched.
      row(setTouch(0, VecMessage(0.5f, 0.5f, 0.8f)), input::SetTouchPosAndForce_Reply(), Text(true)),
      row(getTouch(0), input::GetTouchPosAndForce_Reply(), Text(VecMessage(0.5f, 0.5f, 0.8f))),
      row(setTouch(0, VecMessage(0.5f, 0.5f, 0.0f)), input::SetTouchPosAndForce_Reply(), Text(true)),
      row(getTouch(0), input::GetTouchPosAndForce_Reply(), Text(VecMessage(0.5f, 0.5f, 0.0f))),
      row(setTouch(1, VecMessage(0.2f, 0.3f, 0.0f)), input::SetTouchPosAndForce_Reply(), Text(true)),
      row(getTouch(1), input::GetTouchPosAndForce_Reply(), Text(VecMessage(0.2f, 0.3f, 0.0f))),
      row(setTouch(1, VecMessage(3.0f, -3.0f, 2.0f)), input::SetTouchPosAndForce_Reply(), Text(true)),
      row(getTouch(1), input::GetTouchPosAndForce_Reply(), Text(VecMessage(1.0f, -1.0f, 1.0f))),
      row(setTouch(2, VecMessage(0.5f, 0.5f, 1.0f)), input::SetTouchPosAndForce_Reply(), Text(false)),
      row(setTouch(4000000000u, VecMessage(0.5f, 0.5f, 1.0f)), input::SetTouchPosAndForce_Reply(), Text(false)),
      row(getTouch(2), input::GetTouchPosAndForce_Reply(), Text(VecMessage(0, 0, 0))),
      row(getTouch(1), input::GetTouchPosAndForce_Reply(), Text(VecMessage(1.0f, -1.0f, 1.0f))),

      // Gestures: the type stays after the end, no longer active; an
      // unknown controller has none.
      row(gesture(To<input::StartTouchpadGesture>(1)), input::StartTouchpadGesture_Reply(), Text(true)),
      row(gestureActive, input::GetTouchpadGestureTypeActive_Reply(), Text(true)),
      row(gesture(To<input::ContinueTouchpadGesture>(1)), input::ContinueTouchpadGesture_Reply(), Text(true)),
      row(gesture(To<input::EndTouchpadGesture>(1)), input::EndTouchpadGesture_Reply(), Text(true)),
      row(gestureActive, input::GetTouchpadGestureTypeActive_Reply(), Text(false)),
      row(To<input::GetActiveTouchpadGestureType>(1), input::GetActiveTouchpadGestureType_Reply(),
          Text(zq::sd::ZQInputControllerTouchpadGestureType(8))),
      row(To<input::GetTouchpadGesture>(1), input::GetTouchpadGesture_Reply(), Text(Gesture(8))),
      row(To<input::GetTouchpadGesture>(3), input::GetTouchpadGesture_Reply(),
          Text(zq::sd::ZQInputControllerTouchpadGesture())),

      row(To<input::ResetInputController>(1), input::ResetInputController_Reply(), "reply"),
      row(To<input::ResetInputController>(9), input::ResetInputController_Reply(), "reply"),
  };
  // Every row is run even after a failure. As rows build on one another, the first failing one is
  // the place to start looking.
  for (const Exchange& exchange : exchanges)
    EXPECT_EQ(exchange.answer(), exchange.expected) << exchange.request;

  // These two messages come from the orientation read of controller 5 and the touch read of slot
  // 2, whose answers alone look like ordinary values.
  EXPECT_TRUE(Logged("Invalid controller ID 5"));
  EXPECT_TRUE(Logged("Invalid touch index 2"));
  // The reply to the reset can arrive before the tick that runs the listeners, so the count is
  // waited for. The reset of controller 9 must not raise it.
  EXPECT_TRUE(WaitFor([&] { return resets->load() == 1; }));
}

TEST_F(InputDeviceTest, MoveAndTurnActionsFollowTheControllersAxes) {
  Host host;
  ASSERT_TRUE(host.Start(Entry().Build()));
  // The test holds the device itself and calls it directly, next to the actions that reach it
  // through the weak reference.
  std::shared_ptr<InputSparseDevice> device = host.Lock();
  FakePeripheralDevice peripheral;
  peripheral.input = host.Weak();
  InputActionFactory factory;
  std::shared_ptr<TransformDispatcher> dispatcher = device->GetTransformDispatcher(0);
  ASSERT_NE(dispatcher, nullptr);

  // A positive deflection turns by a negative angle: -0.1 rad about y.
  auto turn = factory.CreateAction(kActionRotateInputController, {"y"});
  PeripheralAxisParams axis;
  // Value times scale gives the angle: 0.5 * 0.2 = 0.1 rad. glm::angle reports it as positive
  // here, so the negative direction shows in the axis, whose y is -1.
  axis.value = 0.5f;
  axis.scale = 0.2f;
  turn->ExecuteAxis(peripheral, axis);
  EXPECT_NEAR(glm::angle(dispatcher->GetOrientation()), 0.1f, 1e-5f);
  EXPECT_NEAR(glm::axis(dispatcher->GetOrientation()).y, -1.0f, 1e-5f);

  // Turned +90 degrees about y, a move along z goes along the world x axis;
  // with absolute movement along the world z axis.
  dispatcher->SetOrientation(glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 1, 0)));
  auto move = factory.CreateAction(kActionMoveInputController, {"z"});
  // The distance is 1.0 * 2.0 = 2, and the controller starts at the origin, so the first move ends
  // at x = 2, z = 0.
  axis.value = 1.0f;
  axis.scale = 2.0f;
  move->ExecuteAxis(peripheral, axis);
  glm::vec3 position = dispatcher->GetPosition();
  EXPECT_NEAR(position.x, 2.0f, 1e-5f);
  EXPECT_NEAR(position.z, 0.0f, 1e-5f);
  // The same input now ignores the controller's orientation and adds 2 to z, while x keeps the 2
  // of the first move.
  peripheral.inputControllerAbsoluteMovement = true;
  move->ExecuteAxis(peripheral, axis);
  position = dispatcher->GetPosition();
  EXPECT_NEAR(position.x, 2.0f, 1e-5f);
  EXPECT_NEAR(position.z, 2.0f, 1e-5f);

  // Buttons step on press and repeat, not on release; Neg goes the other way.
  auto back = factory.CreateAction(kActionMoveInputControllerNeg, {"x"});
  PeripheralButtonParams button;
  // One step is 0.5 * 2.0 = 1. Absolute movement is still on, so the step goes along the world x
  // axis from 2 to 1; with the turned controller's own axes it would have gone along z instead.
  button.translationStep = 0.5f;
  button.sensitivity = 2.0f;
  button.pressed = true;
  back->ExecuteButton(peripheral, button);
  button.pressed = false;
  // The release must add nothing: a second step would leave x at 0 instead of 1.
  back->ExecuteButton(peripheral, button);
  EXPECT_NEAR(dispatcher->GetPosition().x, 1.0f, 1e-5f);

  // Controller 1 is a dispatcher of its own.
  button.pressed = true;
  button.controllerId = 1;
  back->ExecuteButton(peripheral, button);
  // This controller has not moved before, so one step back takes it from 0 to -1, and controller 0
  // stays where it was.
  EXPECT_NEAR(device->GetTransformDispatcher(1)->GetPosition().x, -1.0f, 1e-5f);
  EXPECT_NEAR(dispatcher->GetPosition().x, 1.0f, 1e-5f);
}

// Actions on another thread while the device ticks at 120 Hz, across a
// repeated Init after the server removed the device. The last change made
// is published, however the action thread and the ticks interleave.
TEST_F(InputDeviceTest, ActionsOnAnotherThreadAcrossARepeatedInit) {
  Host host;
  ASSERT_TRUE(host.Start(Entry().Build()));
  std::shared_ptr<InputSparseDevice> device = host.Lock();
  EXPECT_EQ(device->GetUpdateHertz(), 120.0f);
  // Read before the removal, because the unregister message below must name the id under which the
  // device is registered at that moment.
  const int32_t firstId = device->GetDeviceId();
  BroadcastWatcher listener;
  ASSERT_TRUE(listener.Connect());
  ASSERT_TRUE(listener.WaitUntilChannelLive("ic.2.state"));

  FakePeripheralDevice peripheral;
  peripheral.input = host.Weak();
  InputActionFactory factory;
  auto move = factory.CreateAction(kActionMoveInputController, {"x"});
  auto turn = factory.CreateAction(kActionRotateInputControllerPos, {"z"});
  auto bumper = factory.CreateAction(kActionInputControllerButtonBumper, {});
  auto trigger = factory.CreateAction(kActionInputControllerTrigger, {});
  auto touch = factory.CreateAction(kActionInputControllerTouch, {"x", "1"});
  auto tap = factory.CreateAction(kActionInputControllerGestureTap, {});
  auto reset = factory.CreateAction(kActionResetInputControllerTransform, {});

  // Shared between the threads, hence atomic. The thread captures these and the actions by
  // reference, so they are declared before it and must outlive it.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  // A few rounds per tick, as fast input would come; a flood of moves would
  // only make every tick long.
  std::thread actions([&] {
    PeripheralAxisParams axis;
    axis.scale = 0.001f;
    axis.controllerId = 1;
    PeripheralButtonParams button;
    button.controllerId = 1;
    button.rotationStep = 0.001f;
    while (!stop.load()) {
      const int i = rounds.fetch_add(1);
      axis.value = float(i % 10) / 10.0f;
      // Even rounds press and odd rounds release, so the bumper changes in every round and each
      // tick has something to publish.
      button.pressed = (i % 2) == 0;
      move->ExecuteAxis(peripheral, axis);
      turn->ExecuteButton(peripheral, button);
      bumper->ExecuteButton(peripheral, button);
      trigger->ExecuteAxis(peripheral, axis);
      touch->ExecuteAxis(peripheral, axis);
      tap->ExecuteButton(peripheral, button);
      // Multiples of 50 are even, so the reset is always sent as a press.
      if (i % 50 == 0) reset->ExecuteButton(peripheral, button);
      device->QueueKeyboardData(InputSparseDevice::KeyboardData(uint32_t('a' + i % 26)));
      // After every fourth round the thread waits for the tick count to move on, which is about 8
      // ms at 120 Hz. Ticks pause while Init repeats, so the wait also ends on stop or after a
      // second and the thread cannot get stuck.
      if (i % 4 == 3) {
        const int64_t tick = host.Ticks();
        WaitFor([&] { return stop.load() || host.Ticks() > tick; }, 1000ms);
      }
    }
  });
  // Stops and joins the thread when the scope ends, also when an ASSERT returns early. It is
  // declared after everything the thread uses and so destroyed first; a std::thread destroyed
  // while still joinable would terminate the program.
  StopAndJoin joiner(stop, actions);

  ASSERT_TRUE(host.WaitTicks(10));
  bool pruned = false;
  // The message is sent again until the log shows that the device has reacted, up to 50 times with
  // 300 ms to wait for each, since one publication might be missed.
  for (int i = 0; i < 50 && !pruned; ++i) {
    ASSERT_EQ(MiniDazProcess::RunClient(
                  {"publish", "DeviceUnregisteredEvent",
                   R"({"device_name": "Controllers", "device_id": )" + std::to_string(firstId) + "}"})
                  .code,
              0);
    pruned = WaitFor([&] { return Logged("My sparse device was PRUNED: Controllers"); }, 300ms);
  }
  ASSERT_TRUE(pruned);
  // The log line only marks the removal. The device must get back to Initialized by itself, and
  // then tick again, before the test goes on.
  ASSERT_TRUE(WaitFor(
      [&] { return device->GetRegistrationState() == SparseDevice::RegistrationState::Initialized; }));
  ASSERT_TRUE(host.WaitTicks(10));
  // The thread is joined here so that the trigger set below is really the last change; a running
  // round could overwrite it before it is published.
  joiner.Now();
  EXPECT_GT(rounds.load(), 10);

  // A last change, made while the device ticks, reaches the channel. What
  // queued up meanwhile is dropped first: a full queue would drop the new.
  ASSERT_TRUE(host.WaitTicks(5));
  listener.Drain();
  // The thread's values are tenths from 0 to 0.9, and a thousandth of those when scaled, so 0.25
  // cannot come from an earlier round. It is also exact as a float, which allows the comparison
  // with ==.
  device->SetInputControllerTrigger(1, 0.25f);
  bool published = false;
  Event event;
  // States published before the change may still arrive, so the loop reads on until the value
  // appears or Next gives up.
  while (!published && listener.Next("ic.2.state", event)) {
    published =
        event.As<zq::ch::InputControllerDataEvent>().state().controller().trigger_normalized() == 0.25f;
  }
  EXPECT_TRUE(published);
  EXPECT_TRUE(device->GetInputControllerConnected(1));
}

TEST_F(InputDeviceTest, MissingRequiredChannelsFailInitWithTheirSettingValue) {
  const struct {
    const char* channel;  // left out of the manifest entry
    const char* error;
  } cases[] = {
      {"ic.1.state", "Failed to find input controller 0 state channel ic.1.state"},
      {"ic.2.transform", "Failed to find input controller 1 transform producer channel ic.2.transform"},
      {"ic.system", "Failed to find controller system state producer channel ic.system"},
      {"ic.keyboard", "Failed to find keyboard data producer channel ic.keyboard"},
  };
  for (const auto& c : cases) {
    // Each case starts from a full entry and takes out one channel, leaving five. The settings
    // still name it, which is how the error can quote it. The messages count controllers from 0,
    // so ic.1.state belongs to controller 0.
    SimDeviceEntry entry = Entry();
    std::erase_if(entry.producers, [&](const auto& p) { return p.first == c.channel; });
    Host host;
    EXPECT_FALSE(host.Start(entry.Build())) << c.channel;
    // The capture is shared by the four cases, but each error text names its own channel, so a
    // line from an earlier case cannot satisfy a later one.
    EXPECT_TRUE(Logged(c.error)) << c.error;
  }
}

}  // namespace
