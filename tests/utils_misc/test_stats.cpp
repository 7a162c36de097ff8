/*
 * Checks how Stats records counters and timers, how markers get their ids, and how the contents
 * travel through the StatsCollection message. A marker pairs a name with an id computed from it,
 * and Stats finds entries by id alone, so two names with the same id share one entry. Recording a
 * value updates the sum together with the number of updates, the minimum, the maximum and the last
 * value. Filling a message writes the entries in ascending id order, and loading one replaces what
 * the object held. Lookups may use places remembered from earlier calls, so the last test copies,
 * moves and reloads objects between lookups.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "stats.h"
#include "stats.pb.h"

namespace {

static_assert(StatsMarkerId("") == 0);
// These ids are checked during compilation, so the functions must stay usable in constant
// expressions. The value matches CRC-32 of the nine digits; a change of the hash stops the build
// here.
static_assert(StatsMarkerId("123456789") == 0xCBF43926u);  // the standard check value
static_assert(StatsMarkerId("SparseDevice_AutoReinit") == 0x2074FA57u);
static_assert(StatsMarkerId("SparseDevice_UpdateTime") == 0xB005E1D8u);
static_assert(StatsMarkerName("SparseDeviceMule_UpdateLoopRun").id == 0xCC0E9794u);
static_assert(StatsMarkerName("plumless").id == StatsMarkerName("buckeroo").id);  // a known collision

// By unsigned id the order is kAutoReinit, kUpdateCalls, kUpdateTime, kLoopRun, which is neither
// the order below nor the order of the names. The collection test relies on that.
const StatsMarker kAutoReinit("SparseDevice_AutoReinit");       // 0x2074FA57
const StatsMarker kUpdateTime("SparseDevice_UpdateTime");       // 0xB005E1D8
const StatsMarker kLoopRun("SparseDeviceMule_UpdateLoopRun");   // 0xCC0E9794
const StatsMarker kUpdateCalls("SparseDevice_UpdateCalls");     // 0x54C2220F

TEST(StatsMarkers, CarryNameAndId) {
  EXPECT_EQ(kUpdateTime.id, 0xB005E1D8u);
  EXPECT_EQ(kUpdateTime.name, "SparseDevice_UpdateTime");
}

TEST(StatsCounters, OperationTable) {
  enum Op { INC, DEC, SET };
  struct Step {
    Op op;
    int32_t amount;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Stats::CounterValue expected;  // count, updates, min, max, last
  };
  // A decrement by 5 is recorded as the sample -5. A set replaces the count yet is an update like
  // the others: after 1 and 2 the count goes from 3 to 7, with 3 updates, minimum 1 and maximum 7.
  // In the last row the count becomes +2147483648, which needs 64 bits, while the 32-bit sample
  // cannot hold that value and stays INT32_MIN.
  const Case cases[] = {
      {"increment 3 then -1", {{INC, 3}, {INC, -1}}, {2, 2, -1, 3, -1}},
      {"decrement 5 on a new counter", {{DEC, 5}}, {-5, 1, -5, -5, -5}},
      {"set 7 after increments", {{INC, 1}, {INC, 2}, {SET, 7}}, {7, 3, 1, 7, 7}},
      {"sums widen to 64 bits", {{INC, INT32_MAX}, {INC, INT32_MAX}}, {2LL * INT32_MAX, 2, INT32_MAX, INT32_MAX, INT32_MAX}},
      {"decrement by the smallest amount", {{DEC, INT32_MIN}}, {-int64_t{INT32_MIN}, 1, INT32_MIN, INT32_MIN, INT32_MIN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, so the first step is also the first sample and sets both minimum
    // and maximum.
    Stats stats;
    int32_t updates = 0;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case INC: updates = stats.IncrementCounter(kUpdateCalls, step.amount); break;
        case DEC: updates = stats.DecrementCounter(kUpdateCalls, step.amount); break;
        case SET: updates = stats.SetCounter(kUpdateCalls, step.amount); break;
      }
    }
    const Stats::CounterValue& v = stats.GetCounter(kUpdateCalls);
    // The recording calls return the number of updates so far; the value kept is that of the last
    // step.
    EXPECT_EQ(updates, c.expected.updates);
    EXPECT_EQ(v.count, c.expected.count);
    EXPECT_EQ(v.updates, c.expected.updates);
    EXPECT_EQ(v.min, c.expected.min);
    EXPECT_EQ(v.max, c.expected.max);
    EXPECT_EQ(v.last, c.expected.last);
  }
}

TEST(StatsCounters, ResetAndSampleOnly) {
  Stats stats;
  stats.IncrementCounter(kUpdateCalls, 4);
  // The sample 9 raises the number of updates to 2 and the maximum to 9, but the count stays at 4:
  // this call records a value without adding it.
  EXPECT_EQ(Stats::RecordCounterSample(stats.GetCounter(kUpdateCalls), 9), 2);
  EXPECT_EQ(stats.GetCounter(kUpdateCalls).count, 4);
  EXPECT_EQ(stats.GetCounter(kUpdateCalls).max, 9);

  Stats::CounterValue& reset = stats.ResetCounter(kUpdateCalls);
  EXPECT_EQ(reset.count, 0);
  EXPECT_EQ(reset.updates, 0);
  // If the zeros left by the reset took part in the comparison, the maximum would be 0 instead of
  // -2.
  EXPECT_EQ(stats.IncrementCounter(kUpdateCalls, -2), 1);
  EXPECT_EQ(stats.GetCounter(kUpdateCalls).max, -2);  // first sample after a reset sets min and max
}

TEST(StatsCounters, CollidingNamesShareOneEntryWithTheFirstName) {
  Stats stats;
  stats.IncrementCounter(StatsMarker("plumless"), 2);
  stats.IncrementCounter(StatsMarker("buckeroo"), 3);
  // The second marker finds the entry of the first through the equal id, so the amounts add up to
  // 2 + 3 = 5 and the stored key keeps its old name.
  ASSERT_EQ(stats.counters.size(), 1u);
  EXPECT_EQ(stats.counters.begin()->first.name, "plumless");
  EXPECT_EQ(stats.counters.begin()->second.count, 5);
}

TEST(StatsTimers, SamplesAndScopedTimer) {
  Stats stats;
  EXPECT_EQ(stats.AddTimerSample(kUpdateTime, 50), 1);
  EXPECT_EQ(stats.AddTimerSample(kUpdateTime, 20), 2);
  EXPECT_EQ(stats.AddTimerSample(kUpdateTime, 80), 3);
  const Stats::TimerValue& t = stats.GetTimer(kUpdateTime);
  // 50 + 20 + 80 = 150. The smallest sample came second, so the minimum has to follow later
  // samples and not just the first.
  EXPECT_EQ(t.total, 150);
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.min, 20);
  EXPECT_EQ(t.max, 80);
  EXPECT_EQ(t.last, 80);
  EXPECT_EQ(stats.ResetTimer(kUpdateTime).total, 0);

  // The scoped timer's sample lies between the time spent inside the scope
  // and the time measured around it.
  const auto before = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point inside;
  {
    // The sample is added when the timer is destroyed at the closing brace, so the entry must not
    // be read before the scope ends.
    ScopedStatsTimer timer(kLoopRun, stats);
    const auto entered = std::chrono::steady_clock::now();
    // Spins instead of sleeping until at least one millisecond has passed inside the scope.
    // Samples are in nanoseconds, hence the lower bound of 1000000 below.
    do {
      inside = std::chrono::steady_clock::now();
    } while (inside - entered < std::chrono::milliseconds(1));
  }
  const auto after = std::chrono::steady_clock::now();
  const Stats::TimerValue& scoped = stats.GetTimer(kLoopRun);
  EXPECT_EQ(scoped.count, 1);
  EXPECT_GE(scoped.last, 1000000);
  EXPECT_LE(scoped.last, std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count());
}

TEST(StatsCollection, FilledInAscendingUnsignedIdOrder) {
  Stats stats;
  // Used in neither id nor name order; two ids have the top bit set.
  stats.IncrementCounter(kLoopRun, 1);
  stats.IncrementCounter(kUpdateTime, -3);
  stats.IncrementCounter(kAutoReinit, 5);
  stats.IncrementCounter(kAutoReinit, 6);
  stats.AddTimerSample(kUpdateTime, 1000);
  stats.AddTimerSample(kUpdateCalls, -1);
  // Five billion does not fit in 32 bits, so this value shows that timers stay 64 bits wide in the
  // object, in the message and on the wire.
  stats.AddTimerSample(kLoopRun, 5000000000LL);

  zq::st::StatsCollection collection;
  stats.FillStatsCollection(&collection);
  ASSERT_TRUE(collection.IsInitialized());
  ASSERT_EQ(collection.counters_size(), 3);
  ASSERT_EQ(collection.timers_size(), 3);
  // Compared as signed numbers, the two ids with the top bit set would be negative and come before
  // 0x2074FA57.
  EXPECT_EQ(collection.counters(0).name(), "SparseDevice_AutoReinit");
  EXPECT_EQ(collection.counters(1).name(), "SparseDevice_UpdateTime");
  EXPECT_EQ(collection.counters(2).name(), "SparseDeviceMule_UpdateLoopRun");
  EXPECT_EQ(collection.timers(0).id(), kUpdateCalls.id);
  EXPECT_EQ(collection.timers(1).id(), kUpdateTime.id);
  EXPECT_EQ(collection.timers(2).id(), kLoopRun.id);

  const zq::st::CounterData& c = collection.counters(0);
  EXPECT_EQ(c.id(), 0x2074FA57u);
  // The two increments give 5 + 6 = 11 in two updates, and the last of them is also the maximum.
  EXPECT_EQ(c.count(), 11);
  EXPECT_EQ(c.updates(), 2);
  EXPECT_EQ(c.min(), 5);
  EXPECT_EQ(c.max(), 6);
  EXPECT_EQ(c.last(), 6);
  const zq::st::TimerData& t = collection.timers(2);
  EXPECT_EQ(t.total(), 5000000000LL);
  EXPECT_EQ(t.updates(), 1);
  EXPECT_EQ(t.min(), 5000000000LL);
  EXPECT_EQ(t.max(), 5000000000LL);
  EXPECT_EQ(t.last(), 5000000000LL);

  // Read back through the wire form, then filled again: the same message.
  zq::st::StatsCollection parsed;
  ASSERT_TRUE(parsed.ParseFromString(collection.SerializeAsString()));
  Stats copy;
  // This entry is absent from the message; if loading merged instead of replacing, it would appear
  // in the refilled message and the bytes would differ.
  copy.IncrementCounter(StatsMarker("Stale"), 1);
  copy.SetFromStatsCollection(parsed);
  zq::st::StatsCollection again;
  copy.FillStatsCollection(&again);
  // Comparing bytes works because entries are written in a fixed order, whatever the order in
  // which they were recorded or loaded.
  EXPECT_EQ(again.SerializeAsString(), collection.SerializeAsString());

  // Filling from an empty object empties a message that held data.
  Stats().FillStatsCollection(&collection);
  EXPECT_EQ(collection.counters_size(), 0);
  EXPECT_EQ(collection.timers_size(), 0);
  EXPECT_TRUE(collection.SerializeAsString().empty());
  // A null target is accepted, and the call simply has to return.
  Stats().FillStatsCollection(nullptr);
}

TEST(StatsCollection, FirstEntryOfAnIdWins) {
  zq::st::StatsCollection collection;
  for (const char* name : {"first", "second"}) {
    zq::st::CounterData* c = collection.add_counters();
    c->set_name(name);
    c->set_id(7);
    // The first letter serves as the value, so the surviving entry can be told apart: 102 for
    // "first", 115 for "second", and 217 if the two were added.
    c->set_count(name[0]);
    c->set_updates(1);
    c->set_min(0);
    c->set_max(0);
    c->set_last(0);
    zq::st::TimerData* t = collection.add_timers();
    t->set_name(name);
    t->set_id(7);
    t->set_total(name[0]);
    t->set_updates(1);
    t->set_min(0);
    t->set_max(0);
    t->set_last(0);
  }
  Stats stats;
  stats.SetFromStatsCollection(collection);
  ASSERT_EQ(stats.counters.size(), 1u);
  ASSERT_EQ(stats.timers.size(), 1u);
  EXPECT_EQ(stats.counters.begin()->first.name, "first");
  EXPECT_EQ(stats.counters.begin()->second.count, 'f');
  EXPECT_EQ(stats.timers.begin()->first.name, "first");
  EXPECT_EQ(stats.timers.begin()->second.total, 'f');
}

}  // namespace

// Each statistic keeps its own value however the remembered places of the
// ids collide, and copies, moves and reloads never write through places
// remembered for another object.
TEST(StatsLookups, ManyStatisticsCopiesAndReloadsKeepTheirOwnValues) {
  std::vector<StatsMarker> markers;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "Marker" + std::to_string(i);
    // The names are made at run time, so the id is computed here and passed along with the name.
    markers.emplace_back(StatsMarkerId(name), name);
  }
  Stats stats;
  // Interleaved, so that ids sharing a remembered place take turns.
  for (int round = 1; round <= 3; ++round) {
    for (size_t i = 0; i < markers.size(); ++i) {
      // Marker i adds i in each of three rounds, so its counter ends at 3 * i. The timer's last
      // digit is the round: marker 7 ends at 63 with 3 samples, or rather at 7 * 10 + 3 = 73.
      stats.IncrementCounter(markers[i], static_cast<int32_t>(i));
      stats.AddTimerSample(markers[i], static_cast<int64_t>(i) * 10 + round);
    }
  }
  // One entry per marker also shows that none of the hundred names share an id, so a wrong value
  // below would come from the lookup.
  ASSERT_EQ(stats.counters.size(), markers.size());
  for (size_t i = 0; i < markers.size(); ++i) {
    SCOPED_TRACE(markers[i].name);
    EXPECT_EQ(stats.GetCounter(markers[i]).count, 3 * static_cast<int64_t>(i));
    EXPECT_EQ(stats.GetTimer(markers[i]).count, 3);
    EXPECT_EQ(stats.GetTimer(markers[i]).last, static_cast<int64_t>(i) * 10 + 3);
  }

  // Just looked up: the objects below start out remembering these places.
  stats.GetCounter(markers[5]);
  stats.GetTimer(markers[7]);
  // Marker 5 stands at 15. If the copy wrote through a place taken over from the original, the
  // added 1000 would appear in the original; instead the copy holds 1015.
  Stats copy = stats;
  copy.IncrementCounter(markers[5], 1000);
  EXPECT_EQ(stats.GetCounter(markers[5]).count, 15);
  EXPECT_EQ(copy.GetCounter(markers[5]).count, 1015);
  Stats assigned;
  assigned.IncrementCounter(markers[5], 1);  // remembers a place of its own map
  // The assignment replaces the map in which the place was remembered. The next increment must
  // look the marker up again and give 1015 + 1 = 1016, leaving the source at 1015.
  assigned = copy;
  assigned.IncrementCounter(markers[5], 1);
  EXPECT_EQ(assigned.GetCounter(markers[5]).count, 1016);
  EXPECT_EQ(copy.GetCounter(markers[5]).count, 1015);

  Stats moved = std::move(copy);
  // Marker 7 had three samples before the move; the fourth must join them in the new object.
  moved.AddTimerSample(markers[7], 1);
  EXPECT_EQ(moved.GetTimer(markers[7]).count, 4);
  Stats moveAssigned;
  moveAssigned.AddTimerSample(markers[7], 1);
  moveAssigned = std::move(moved);
  EXPECT_EQ(moveAssigned.GetTimer(markers[7]).count, 4);
  // Had this object kept the place it remembered before the move, the sample would reach the
  // entries now owned by moveAssigned, or the count here would not start again at 1.
  moved.AddTimerSample(markers[7], 1);  // a moved-from object is empty and usable
  EXPECT_EQ(moved.GetTimer(markers[7]).count, 1);

  // A reload replaces every value; what was remembered before is not used.
  zq::st::StatsCollection collection;
  Stats only;
  only.IncrementCounter(markers[9], 42);
  only.FillStatsCollection(&collection);
  stats.SetFromStatsCollection(collection);
  EXPECT_EQ(stats.GetCounter(markers[9]).count, 42);
  // Asking for a missing counter creates it with zeros, so the size below is 2: marker 9 from the
  // message and marker 10 from this lookup.
  EXPECT_EQ(stats.GetCounter(markers[10]).count, 0);
  EXPECT_EQ(stats.counters.size(), 2u);
}
