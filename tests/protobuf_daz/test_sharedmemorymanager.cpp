// Wire contract of the shared-memory manager events.
#include <gtest/gtest.h>

#include "sharedmemorymanager.pb.h"
#include "wirecheck.h"

using namespace wirecheck;
using zq::daz::HeartbeatEvent;
using zq::daz::SharedMemoryModifiedEvent;

namespace {

// Pins the names and encodings of the two shared memory events through the table checks of
// wirecheck.h. Each row of the field table builds a complete message and gives its expected bytes
// and required field numbers; every field here is required, so leaving out any one must make the
// event incomplete.
TEST(SharedMemoryManagerSchema, WireNames) {
  const NameCase cases[] = {
      {&HeartbeatEvent::default_instance(), "zq.daz.HeartbeatEvent", false},
      {&SharedMemoryModifiedEvent::default_instance(), "zq.daz.SharedMemoryModifiedEvent", false},
  };
  for (const auto& c : cases) CheckNameCase(c);
}

TEST(SharedMemoryManagerSchema, Fields) {
  const FieldCase cases[] = {
      {"heartbeat",
       [] { return Make<HeartbeatEvent>([](auto& m) { m.set_data("hb"); }); },
       Wire().Bytes(1, "hb"),
       {1}},
      {"modified",
       [] {
         return Make<SharedMemoryModifiedEvent>([](auto& m) {
           // The literal bytes read as 0A 03 "buf", then tags 10, 18 and 20 for fields 2 to 4.
           m.set_name("buf");
           m.set_generation(2);
           m.set_offset(3);
           m.set_size(4);
         });
       },
       FromHex("0A 03 62 75 66 10 02 18 03 20 04"),
       {1, 2, 3, 4}},
      {"modified, 64-bit extremes",
       [] {
         return Make<SharedMemoryModifiedEvent>([](auto& m) {
           // Empty and zero values are still written once set; ~0ull takes ten varint bytes.
           m.set_name("");
           m.set_generation(~0ull);
           m.set_offset(1ull << 32);
           m.set_size(0);
         });
       },
       Wire().Bytes(1, "").Varint(2, ~0ull).Varint(3, 1ull << 32).Varint(4, 0),
       {1, 2, 3, 4}},
  };
  for (const auto& c : cases) CheckFieldCase(c);
}

}  // namespace
