#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace zq::st {
class StatsCollection;
}

namespace zqstats {

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    table[i] = value;
  }
  return table;
}

inline constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

}  // namespace zqstats

// The id of a statistic: the CRC-32 (as zlib computes it) of its name.
constexpr uint32_t StatsMarkerId(std::string_view name) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : name) crc = zqstats::kCrc32Table[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// A string literal with its id, both fixed by the compiler.
struct StatsMarkerName {
  template <size_t N>
  consteval StatsMarkerName(const char (&literal)[N])
      : text(literal), length(N - 1), id(StatsMarkerId(std::string_view(literal, N - 1))) {}
  const char* text;
  size_t length;
  uint32_t id;
};

// The key of one counter or timer. Markers compare by id alone, so two
// names with one hash are one statistic.
struct StatsMarker {
  // StatsMarker kUpdateTime("SparseDevice_UpdateTime");
  StatsMarker(StatsMarkerName literal) : id(literal.id), name(literal.text, literal.length) {}
  StatsMarker(uint32_t id, std::string name) : id(id), name(std::move(name)) {}

  bool operator<(const StatsMarker& other) const { return id < other.id; }
  bool operator==(const StatsMarker& other) const { return id == other.id; }

  uint32_t id;
  std::string name;
};

// Named counters and timers of one owner. No lock: the owner updates and
// reads them on one thread.
class Stats {
 public:
  Stats() = default;
  // A copy or a moved-to object starts with lookup tables of its own.
  Stats(const Stats& other) : counters(other.counters), timers(other.timers) {}
  Stats(Stats&& other) noexcept : counters(std::move(other.counters)), timers(std::move(other.timers)) {
    other.ForgetLookups();
  }
  Stats& operator=(const Stats& other);
  Stats& operator=(Stats&& other) noexcept;

  struct CounterValue {
    int64_t count = 0;    // running sum of the amounts
    int32_t updates = 0;  // operations applied
    int32_t min = 0;
    int32_t max = 0;
    int32_t last = 0;
  };
  // Nanoseconds.
  struct TimerValue {
    int64_t total = 0;
    int32_t count = 0;  // samples
    int64_t min = 0;
    int64_t max = 0;
    int64_t last = 0;
  };

  // Each returns the new number of updates; the entry is created on first use.
  int32_t IncrementCounter(const StatsMarker& marker, int32_t amount = 1);
  int32_t DecrementCounter(const StatsMarker& marker, int32_t amount = 1);
  int32_t SetCounter(const StatsMarker& marker, int32_t value);
  // Records min, max and last without touching count.
  static int32_t RecordCounterSample(CounterValue& counter, int32_t amount);

  CounterValue& ResetCounter(const StatsMarker& marker);
  TimerValue& ResetTimer(const StatsMarker& marker);
  CounterValue& GetCounter(const StatsMarker& marker);
  TimerValue& GetTimer(const StatsMarker& marker);

  // Returns the new number of samples.
  int32_t AddTimerSample(const StatsMarker& marker, int64_t nanoseconds);

  // Replaces the message's content: all counters, then all timers, each in
  // ascending id order. Null is ignored.
  void FillStatsCollection(zq::st::StatsCollection* collection) const;
  // Replaces this object's content; of two entries with one id the first wins.
  void SetFromStatsCollection(const zq::st::StatsCollection& collection);

  // Read them freely; change them only through the functions above, which
  // keep the lookup tables below in step.
  std::map<StatsMarker, CounterValue> counters;
  std::map<StatsMarker, TimerValue> timers;

 private:
  // A tick records a dozen statistics: each would walk its map. These small
  // tables remember, by id, where a statistic's value lives (map nodes never
  // move while the maps only grow), so a repeated statistic costs one look
  // into a table. An id has two places, the slot it hashes to and the next;
  // a miss asks the map.
  static constexpr size_t kLookupSlots = 32;
  template <typename Value>
  struct Lookup {
    uint32_t id = 0;
    Value* value = nullptr;
  };
  static size_t SlotOf(uint32_t id) { return (id * 2654435761u) >> 27; }  // top 5 bits
  template <typename Value, typename Map>
  static Value& Look(std::array<Lookup<Value>, kLookupSlots>& lookups, Map& map, const StatsMarker& marker);
  void ForgetLookups();

  std::array<Lookup<CounterValue>, kLookupSlots> counterLookups_{};
  std::array<Lookup<TimerValue>, kLookupSlots> timerLookups_{};
};

// Records the nanoseconds of its own lifetime as one timer sample.
class ScopedStatsTimer {
 public:
  ScopedStatsTimer(const StatsMarker& marker, Stats& stats);
  ScopedStatsTimer(StatsMarker&& marker, Stats& stats) = delete;  // the marker must outlive the timer
  ~ScopedStatsTimer();
  ScopedStatsTimer(const ScopedStatsTimer&) = delete;
  ScopedStatsTimer& operator=(const ScopedStatsTimer&) = delete;

  // Monotonic clock in nanoseconds.
  static int64_t Now();

 private:
  const StatsMarker* marker_;
  int64_t start_;
  Stats* stats_;
};

// A ScopedStatsTimer for steps that follow one another: it starts where the
// step before it ended, when that left its end in *mark, and leaves its own
// end there, so back-to-back steps cost one clock read each instead of two.
// A zero mark means nothing was left (work came between): the timer reads
// the clock. The mark is taken when the timer starts, so a caller that does
// untimed work after a timer ended clears it. Without a mark (null) this is
// a ScopedStatsTimer.
class ChainedStatsTimer {
 public:
  ChainedStatsTimer(const StatsMarker& marker, Stats& stats, int64_t* mark);
  ChainedStatsTimer(StatsMarker&& marker, Stats& stats, int64_t* mark) = delete;
  ~ChainedStatsTimer();
  ChainedStatsTimer(const ChainedStatsTimer&) = delete;
  ChainedStatsTimer& operator=(const ChainedStatsTimer&) = delete;

 private:
  const StatsMarker* marker_;
  int64_t start_;
  Stats* stats_;
  int64_t* mark_;
};
