/*
 * Checks a bounded queue of shared items that discards its oldest entry when full, and the ring
 * buffer it stores them in. The queue tests push numbered items and read the numbers back to see
 * which survived and in what order, with the captured log showing when data was dropped or a
 * resize ignored. The last test drives the ring directly with random operations beside a
 * std::deque that serves as the model, and uses weak pointers to see that released items are
 * really freed.
 */
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <memory>
#include <random>

#include "circularbufferdataqueue.h"
#include "logcapture.h"
#include "protomessagedatatemplate.h"

namespace {

using Item = std::shared_ptr<IData>;
using IntegerData = ProtoMessageDataTemplate<zq::ch::IntegerChannelDataEvent>;

Item MakeItem(int value) {
  auto item = std::make_shared<IntegerData>();
  item->GetEvent().set_value(value);
  return item;
}

// Value of an item, -1 for none.
int ValueOf(const Item& item) {
  // The cast gives null both for an empty pointer and for an item of another type, so both read as
  // -1.
  auto* data = dynamic_cast<IntegerData*>(item.get());
  return data == nullptr ? -1 : data->GetEvent().value();
}

// Empties the queue and returns the values oldest first, which lets a test compare contents and
// order in one step.
std::vector<int> Drain(CircularBufferDataQueue& queue) {
  std::list<Item> items;
  queue.PopAllData(items);
  std::vector<int> values;
  for (const Item& item : items) values.push_back(ValueOf(item));
  return values;
}

// Both ends are included: Range(7, 9) is 7, 8, 9.
std::vector<int> Range(int first, int last) {
  std::vector<int> values;
  for (int v = first; v <= last; ++v) values.push_back(v);
  return values;
}

// The class name as it stands in log records; the tests append the method to it.
constexpr const char* kRingName = "CircularBuffer<class std::shared_ptr<class IData> >";

class DataQueueTest : public LogCaptureTest {};

TEST_F(DataQueueTest, OverflowKeepsTheNewestAndSaysSoAtVerbose) {
  CircularBufferDataQueue queue;
  // Five more than fit: 1 to 5 are discarded and 6 to 25 stay.
  for (int i = 1; i <= 25; ++i) queue.PushNewData(MakeItem(i));
  EXPECT_EQ(queue.Size(), 20u);

  int fullLines = 0;
  for (const LogRecord& r : Records()) {
    if (r.message == "Observer buffer full - older data will be discarded.") {
      ++fullLines;
      EXPECT_EQ(r.level, LOG_LEVEL_VERBOSE);
      EXPECT_STREQ(r.function, "CircularBufferDataQueue::PushNewDataImplementation");
    }
  }
  // One line for each push that met a full queue, here items 21 to 25.
  EXPECT_EQ(fullLines, 5);

  EXPECT_EQ(ValueOf(queue.PopOldestData()), 6);
  EXPECT_EQ(ValueOf(queue.PopLatestData()), 25);
  EXPECT_EQ(Drain(queue), Range(7, 24));

  // At info level the full queue is silent.
  ClearLog();
  logger->SetLevel(LOG_LEVEL_INFO);
  // The queue was drained above, so the last of these 21 pushes overflows; its verbose line is
  // below the level set.
  for (int i = 1; i <= 21; ++i) queue.PushNewData(MakeItem(i));
  EXPECT_TRUE(Records().empty());
}

TEST_F(DataQueueTest, PopsFromEitherEndAndEmptyPopsChangeNothing) {
  CircularBufferDataQueue queue;
  EXPECT_EQ(queue.PopLatestData(), nullptr);
  EXPECT_EQ(queue.PopOldestData(), nullptr);
  // The 99 shows that a PopAllData on an empty queue neither clears the list nor adds to it.
  std::list<Item> list{MakeItem(99)};
  EXPECT_FALSE(queue.PopAllData(list));
  ASSERT_EQ(list.size(), 1u);

  for (int i : {1, 2, 3}) queue.PushNewData(MakeItem(i));
  EXPECT_EQ(ValueOf(queue.PopLatestData()), 3);
  EXPECT_EQ(ValueOf(queue.PopLatestData()), 2);
  // The last item left can be reached from either end.
  EXPECT_EQ(ValueOf(queue.PopOldestData()), 1);
  EXPECT_EQ(queue.PopLatestData(), nullptr);

  // PopAllData appends after what the list holds, oldest first.
  for (int i : {4, 5}) queue.PushNewData(MakeItem(i));
  EXPECT_TRUE(queue.PopAllData(list));
  std::vector<int> values;
  for (const Item& item : list) values.push_back(ValueOf(item));
  EXPECT_EQ(values, (std::vector<int>{99, 4, 5}));
  EXPECT_EQ(queue.Size(), 0u);
}

TEST_F(DataQueueTest, ResizeKeepsTheNewestInOrder) {
  CircularBufferDataQueue queue;
  for (int i = 1; i <= 20; ++i) queue.PushNewData(MakeItem(i));
  // Shrinking from 20 to 5 drops from the old end and leaves 16 to 20.
  queue.Resize(5);
  EXPECT_EQ(queue.Capacity(), 5u);
  EXPECT_EQ(ValueOf(queue.PopOldestData()), 16);
  EXPECT_EQ(Drain(queue), Range(17, 20));

  for (int i = 1; i <= 3; ++i) queue.PushNewData(MakeItem(i));
  // Growing loses nothing, and the next push must land behind the three items already there.
  queue.Resize(10);
  queue.PushNewData(MakeItem(4));
  EXPECT_EQ(ValueOf(queue.PopLatestData()), 4);
  EXPECT_EQ(Drain(queue), Range(1, 3));
  EXPECT_TRUE(Messages().empty()) << "a real resize logs nothing";
}

TEST_F(DataQueueTest, IgnoredResizesAndZeroCapacityWarn) {
  struct Case {
    uint64_t capacity;
    const char* message;
  };
  // Zero is invalid and 20 is the capacity the queue starts with; either way contents and capacity
  // stay as they are and one warning is logged.
  for (const Case& c : {Case{0, "Resize ignored. Reason: capacity is zero"},
                        Case{20, "Resize ignored. Reason: new capacity is identical to current"}}) {
    ClearLog();
    CircularBufferDataQueue queue;
    for (int i = 1; i <= 3; ++i) queue.PushNewData(MakeItem(i));
    queue.Resize(c.capacity);
    EXPECT_EQ(queue.Capacity(), 20u);
    EXPECT_EQ(Drain(queue), Range(1, 3));
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].message, c.message);
    EXPECT_EQ(Records()[0].level, LOG_LEVEL_WARNING);
    EXPECT_EQ(std::string(Records()[0].function), std::string(kRingName) + "::Resize");
  }

  ClearLog();
  // Unlike Resize, the constructor has no earlier capacity to keep, so zero falls back to the
  // default.
  CircularBuffer<Item> ring(0);
  EXPECT_EQ(ring.Capacity(), 20u);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].message, "Zero capacity passed to circular buffer. Using the default of 20 instead.");
  EXPECT_EQ(std::string(Records()[0].function), std::string(kRingName) + "::CircularBuffer");
}

// Random pushes, pops, clears and resizes against a plain model; every item
// the ring lets go of is released (counted through the shared pointers).
TEST(CircularBuffer, BehavesLikeABoundedDequeUnderRandomUse) {
  // The fixed seed repeats the same sequence in each run, so a reported step can be reproduced.
  std::mt19937 random(1234);
  // Weak pointers see whether an item still lives without keeping it alive.
  std::vector<std::weak_ptr<IData>> everything;
  {
    CircularBuffer<Item> ring(3);
    std::deque<int> model;
    uint64_t capacity = 3;
    int next = 0;
    for (int step = 0; step < 5000; ++step) {
      // Out of 100 draws 55 push, 15 pop the front, 15 pop the back, 12 resize and 3 clear, so
      // pushes outweigh pops and the ring often runs full.
      int op = random() % 100;
      if (op < 55) {
        Item item = MakeItem(next);
        everything.push_back(item);
        ring.Push(item);
        model.push_back(next++);
        if (model.size() > capacity) model.pop_front();
      } else if (op < 70) {
        // Pushed values start at 0, so -7 cannot come from the ring.
        Item out = MakeItem(-7);
        bool popped = ring.PopFront(out);
        ASSERT_EQ(popped, !model.empty());
        if (popped) {
          EXPECT_EQ(ValueOf(out), model.front());
          model.pop_front();
        } else {
          EXPECT_EQ(ValueOf(out), -7) << "an empty pop leaves out untouched";
        }
      } else if (op < 85) {
        Item out;
        bool popped = ring.PopBack(out);
        ASSERT_EQ(popped, !model.empty());
        if (popped) {
          EXPECT_EQ(ValueOf(out), model.back());
          model.pop_back();
        }
      } else if (op < 97) {
        // Gives 1 to 8; a zero would be ignored by the ring but not by the model.
        uint64_t newCapacity = 1 + random() % 8;
        // Nothing changes for an equal capacity, so the checks below can be skipped.
        if (newCapacity == capacity) continue;
        ring.Resize(newCapacity);
        capacity = newCapacity;
        while (model.size() > capacity) model.pop_front();
      } else {
        ring.Clear();
        model.clear();
      }
      ASSERT_EQ(ring.Size(), model.size());
      ASSERT_EQ(ring.IsFull(), model.size() == capacity);
      ASSERT_EQ(ring.IsEmpty(), model.empty());
      // Only what the model holds is still alive.
      size_t alive = 0;
      // Local item pointers of the branches are gone by now. A count above the model's size means
      // that the ring still holds an item in a slot it gave up.
      for (const auto& weak : everything) alive += weak.expired() ? 0 : 1;
      ASSERT_EQ(alive, model.size()) << "step " << step;
    }
    std::list<Item> rest;
    ring.PopAll(rest);
    std::deque<int> values;
    for (const Item& item : rest) values.push_back(ValueOf(item));
    EXPECT_EQ(values, model);
    // Leaves items in the ring, so that it is destroyed while not empty.
    for (int i = 0; i < 4; ++i) ring.Push(MakeItem(i));
  }
  // The ring and the list of popped items are out of scope, so no tracked item may have an owner
  // left.
  for (const auto& weak : everything) EXPECT_TRUE(weak.expired());
}

}  // namespace
