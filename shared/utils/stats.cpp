/*
 * Keeps named counters and timers in two ordered maps, and turns them into a protobuf message and
 * back. Each update finds its value through Look, which tries a small table of remembered
 * addresses before the map, then folds the new sample into the stored totals. Those addresses
 * point into map nodes, so whatever replaces or clears a map must also empty the tables. The two
 * timer classes feed AddTimerSample from their destructors, so a measurement is recorded when its
 * scope ends.
 */
#include "stats.h"

#include <algorithm>
#include <chrono>

#include "stats.pb.h"

namespace {

// Counts wrap instead of overflowing (a device may run for months).
int32_t Increment(int32_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u); }

}  // namespace

int32_t Stats::RecordCounterSample(CounterValue& counter, int32_t amount) {
  // The first sample seeds both bounds; compared with the default 0, a first amount of 5 would
  // leave min at 0.
  if (counter.updates == 0) {
    counter.min = counter.max = amount;
  } else {
    counter.min = std::min(counter.min, amount);
    counter.max = std::max(counter.max, amount);
  }
  counter.updates = Increment(counter.updates);
  counter.last = amount;
  return counter.updates;
}

int32_t Stats::IncrementCounter(const StatsMarker& marker, int32_t amount) {
  CounterValue& counter = GetCounter(marker);
  counter.count += amount;
  return RecordCounterSample(counter, amount);
}

// The sample is the signed change: decrementing by 3 lowers count by 3 and records -3 in min, max
// and last.
int32_t Stats::DecrementCounter(const StatsMarker& marker, int32_t amount) {
  CounterValue& counter = GetCounter(marker);
  counter.count -= amount;
  // Negated without overflow (INT32_MIN stays itself).
  return RecordCounterSample(counter, static_cast<int32_t>(0u - static_cast<uint32_t>(amount)));
}

int32_t Stats::SetCounter(const StatsMarker& marker, int32_t value) {
  CounterValue& counter = GetCounter(marker);
  counter.count = value;
  return RecordCounterSample(counter, value);
}

Stats::CounterValue& Stats::ResetCounter(const StatsMarker& marker) {
  CounterValue& counter = GetCounter(marker);
  // Assigning in place keeps the map node, so a remembered address stays valid. With updates back
  // at 0, the next sample seeds min and max again.
  counter = CounterValue();
  return counter;
}

Stats::TimerValue& Stats::ResetTimer(const StatsMarker& marker) {
  TimerValue& timer = GetTimer(marker);
  timer = TimerValue();
  return timer;
}

Stats& Stats::operator=(const Stats& other) {
  if (this != &other) {
    counters = other.counters;
    timers = other.timers;
    // The assignment may free or reuse the old nodes, so the remembered addresses can't be kept.
    ForgetLookups();
  }
  return *this;
}

Stats& Stats::operator=(Stats&& other) noexcept {
  if (this != &other) {
    counters = std::move(other.counters);
    timers = std::move(other.timers);
    ForgetLookups();
    // The moved nodes now belong to this object; through its old table, the source would still
    // write into them.
    other.ForgetLookups();
  }
  return *this;
}

void Stats::ForgetLookups() {
  // A null value pointer marks a free place; the id alone can't, since 0 is also a possible id.
  counterLookups_.fill({});
  timerLookups_.fill({});
}

template <typename Value, typename Map>
Value& Stats::Look(std::array<Lookup<Value>, kLookupSlots>& lookups, Map& map, const StatsMarker& marker) {
  Lookup<Value>& first = lookups[SlotOf(marker.id)];
  // The neighbour wraps around: slot 31 is paired with slot 0.
  Lookup<Value>& second = lookups[(SlotOf(marker.id) + 1) % kLookupSlots];
  if (first.value != nullptr && first.id == marker.id) return *first.value;
  if (second.value != nullptr && second.id == marker.id) return *second.value;
  // Inserts a zeroed value only when the id is new; an existing entry keeps the name it was first
  // stored with.
  Value* value = &map.try_emplace(marker).first->second;
  // Two statistics of one slot both keep a place (a tick's timers include
  // such a pair); a third takes the first place.
  Lookup<Value>& slot = first.value != nullptr && second.value == nullptr ? second : first;
  // Overwriting a place loses only the shortcut, as the displaced value stays in its map.
  slot.id = marker.id;
  slot.value = value;
  return *value;
}

Stats::CounterValue& Stats::GetCounter(const StatsMarker& marker) {
  return Look(counterLookups_, counters, marker);
}

Stats::TimerValue& Stats::GetTimer(const StatsMarker& marker) { return Look(timerLookups_, timers, marker); }

int32_t Stats::AddTimerSample(const StatsMarker& marker, int64_t nanoseconds) {
  TimerValue& timer = GetTimer(marker);
  if (timer.count == 0) {
    timer.min = timer.max = nanoseconds;
  } else {
    timer.min = std::min(timer.min, nanoseconds);
    timer.max = std::max(timer.max, nanoseconds);
  }
  timer.total += nanoseconds;
  timer.count = Increment(timer.count);
  timer.last = nanoseconds;
  return timer.count;
}

void Stats::FillStatsCollection(zq::st::StatsCollection* collection) const {
  if (collection == nullptr) return;
  collection->Clear();
  for (const auto& [marker, value] : counters) {
    zq::st::CounterData* data = collection->add_counters();
    data->set_name(marker.name);
    data->set_id(marker.id);
    data->set_count(value.count);
    data->set_updates(value.updates);
    data->set_min(value.min);
    data->set_max(value.max);
    data->set_last(value.last);
  }
  for (const auto& [marker, value] : timers) {
    zq::st::TimerData* data = collection->add_timers();
    data->set_name(marker.name);
    data->set_id(marker.id);
    data->set_total(value.total);
    // The message calls a timer's sample count updates; SetFromStatsCollection reads it back in
    // the same position.
    data->set_updates(value.count);
    data->set_min(value.min);
    data->set_max(value.max);
    data->set_last(value.last);
  }
}

void Stats::SetFromStatsCollection(const zq::st::StatsCollection& collection) {
  // Must accompany the clearing, which destroys every node the tables point to.
  ForgetLookups();
  counters.clear();
  timers.clear();
  for (const zq::st::CounterData& data : collection.counters()) {
    counters.emplace(StatsMarker(data.id(), data.name()),
                     CounterValue{data.count(), data.updates(), data.min(), data.max(), data.last()});
  }
  for (const zq::st::TimerData& data : collection.timers()) {
    timers.emplace(StatsMarker(data.id(), data.name()),
                   TimerValue{data.total(), data.updates(), data.min(), data.max(), data.last()});
  }
}

// Only addresses are kept, so the Stats object must outlive the timer as well.
ScopedStatsTimer::ScopedStatsTimer(const StatsMarker& marker, Stats& stats)
    : marker_(&marker), start_(Now()), stats_(&stats) {}

ScopedStatsTimer::~ScopedStatsTimer() { stats_->AddTimerSample(*marker_, Now() - start_); }

int64_t ScopedStatsTimer::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ChainedStatsTimer::ChainedStatsTimer(const StatsMarker& marker, Stats& stats, int64_t* mark)
    : marker_(&marker),
      start_(mark != nullptr && *mark != 0 ? *mark : ScopedStatsTimer::Now()),
      stats_(&stats),
      mark_(mark) {
  if (mark_ != nullptr) *mark_ = 0;
}

ChainedStatsTimer::~ChainedStatsTimer() {
  // One reading serves as this step's end and the next one's start. With a mark of 1000 and an end
  // of 1500, the sample is 500 and the next timer starts at 1500.
  const int64_t end = ScopedStatsTimer::Now();
  stats_->AddTimerSample(*marker_, end - start_);
  if (mark_ != nullptr) *mark_ = end;
}
