/*
 * Covers the way of an event after it has been received: held in an EventQueue by type, handed to
 * handlers by an EventDispatcher, or awaited through an EventMonitor. The queue and dispatcher
 * tests build their events by hand and need no pipes. The monitor test runs a real loopback sender
 * and listener, and shows that events of other types met during a wait are kept in the monitor's
 * queue.
 */
#include <gtest/gtest.h>

#include "daz.pb.h"
#include "eventdispatcher.h"
#include "eventmonitor.h"
#include "messageutils.h"
#include "testsupport.h"
#include "zmqmessagepipes.h"
#include "zmqmessagecontext.h"

namespace {

// Returns a raw pointer. Tests pass it to QueueEvent and do not free it afterwards, or hold it in
// a unique_ptr when they dispatch it directly.
AMessage* Event(const std::string& type, int32_t id = 0) {
  auto* m = new ZMQChannelMessage();
  m->SetTypeName(type);
  m->SetDeviceId(id);
  return m;
}

// Needs a non-null channel message, as the result of the cast is used unchecked.
int32_t IdOf(const EventPtr& e) { return std::dynamic_pointer_cast<AChannelMessage>(e)->GetDeviceId(); }

TEST(EventQueue, TakesOldestFirstPerType) {
  EventQueue queue;
  for (int i = 1; i <= 3; ++i) queue.QueueEvent(Event("A", i));
  queue.QueueEvent(Event("B", 9));
  EXPECT_EQ(IdOf(queue.TakeNextEvent("A")), 1);
  EXPECT_EQ(IdOf(queue.TakeNextEvent("A")), 2);
  EXPECT_EQ(IdOf(queue.TakeNextEvent("A")), 3);
  EXPECT_EQ(queue.TakeNextEvent("A"), nullptr);
  EXPECT_EQ(queue.TakeNextEvent("C"), nullptr);

  queue.QueueEvent(Event("A", 4));
  // An empty type name takes the events of one type per call. With B 9 and A 4 queued, two calls
  // give one event each and the third gives none. Which type comes first is left open.
  auto first = queue.TakeAllEvents("");
  auto second = queue.TakeAllEvents("");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first.front()->GetTypeName(), second.front()->GetTypeName());
  EXPECT_TRUE(queue.TakeAllEvents("").empty());
}

TEST(EventDispatcher, CallsEveryHandlerAndCombinesResults) {
  EventDispatcher dispatcher;
  std::vector<int> calls;
  auto make = [&](int n, bool result) {
    return std::make_shared<std::function<bool(AMessage*)>>([&calls, n, result](AMessage*) {
      calls.push_back(n);
      return result;
    });
  };
  dispatcher.AddHandler("A", make(1, true));
  auto registration = dispatcher.AddHandler("A", make(2, false));
  dispatcher.AddHandler("A", make(3, true));
  std::unique_ptr<AMessage> a(Event("A"));
  // Handler 2 returns false, yet handler 3 still runs: the results are combined without stopping
  // early.
  EXPECT_FALSE(dispatcher.DispatchEvent(a.get()));
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));

  std::unique_ptr<AMessage> other(Event("Z"));
  // An event without a handler counts as handled successfully.
  EXPECT_TRUE(dispatcher.DispatchEvent(other.get()));

  // A handler registered twice loses only its first registration.
  dispatcher.AddHandler("A", registration.second);
  // The handlers stand as 1, 2, 3, 2 before this call. Removing the first 2 leaves 1, 3, 2.
  dispatcher.RemoveHandler("A", registration.second);
  calls.clear();
  EXPECT_FALSE(dispatcher.DispatchEvent(a.get()));
  EXPECT_EQ(calls, (std::vector<int>{1, 3, 2}));
}

TEST(EventDispatcher, ProcessEventsInNameOrderLeavingOthersQueued) {
  EventDispatcher dispatcher;
  EventQueue queue;
  EXPECT_TRUE(dispatcher.ProcessEvents(queue));
  std::vector<std::string> seen;
  auto record = std::make_shared<std::function<bool(AMessage*)>>([&](AMessage* m) {
    seen.push_back(m->GetTypeName() + std::to_string(dynamic_cast<AChannelMessage*>(m)->GetDeviceId()));
    return m->GetTypeName() != "b.fails";
  });
  // Handlers and events both go in with b.fails first, so the order a.ok1, a.ok2, b.fails1 can
  // only come from sorting by type name, with the order of arrival kept inside a type.
  dispatcher.AddHandler("b.fails", record);
  dispatcher.AddHandler("a.ok", record);
  queue.QueueEvent(Event("b.fails", 1));
  queue.QueueEvent(Event("a.ok", 1));
  queue.QueueEvent(Event("a.ok", 2));
  queue.QueueEvent(Event("c.none", 1));
  EXPECT_FALSE(dispatcher.ProcessEvents(queue));
  EXPECT_EQ(seen, (std::vector<std::string>{"a.ok1", "a.ok2", "b.fails1"}));
  EXPECT_NE(queue.TakeNextEvent("c.none"), nullptr);
}

TEST(EventMonitor, WaitsForOneTypeAndQueuesOthers) {
  zmq::context_t zmqContext;
  ZMQMessageContext context(MessageAddress::FromString("LOOPBACK:monitor"), &zmqContext);
  AMessagePipeProvider* provider = context.GetPipeProvider();
  MessageAddress address = MessageAddress::FromString("LOOPBACK:monitor?events");
  AMessagePipeEventSender* sender = provider->GetEventSender(address, "s", false);
  AMessagePipeEventListener* listener = provider->GetEventListener(address, "l", true);
  listener->Subscribe("");
  EventMonitor monitor(listener);
  EXPECT_TRUE(static_cast<bool>(monitor));
  EXPECT_FALSE(static_cast<bool>(EventMonitor(nullptr)));

  EXPECT_EQ(monitor.WaitForEvent("zq.daz.Empty", 0), nullptr);

  zq::daz::ServerHeartbeat heartbeat;
  heartbeat.set_text("x");
  zq::daz::Empty empty;
  // Publish until the subscription has reached the sender.
  EventPtr got;
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_TRUE(MessageUtils::SendEvent(sender, 1, "", heartbeat, 100, nullptr));
    // Sent after the heartbeat, so the wait for this type has to get past an event of another
    // type.
    EXPECT_TRUE(MessageUtils::SendEvent(sender, 2, "", empty, 100, nullptr));
    got = monitor.WaitForEvent("zq.daz.Empty", 20);
    return got != nullptr;
  }));
  EXPECT_EQ(IdOf(got), 2);
  EXPECT_NE(monitor.GetQueue().TakeNextEvent("zq.daz.ServerHeartbeat"), nullptr);

  listener->Abort();
  // After Abort both calls report failure, rather than treating the listener as merely quiet.
  EXPECT_FALSE(monitor.ConsumeEvents(1000));
  EXPECT_EQ(monitor.WaitForEvent("zq.daz.Empty", 1000), nullptr);
}

}  // namespace
