// The shared-buffer channels: a producer's write in one process reaches an
// observer in another as an item naming the block, the range and the
// generation, and the observer's accessor reads the bytes from the block.
#include <gtest/gtest.h>

#include "channelfactory.h"
#include "channeltestsupport.h"
#include "dazrequests.pb.h"
#include "logcapture.h"
#include "messageutils.h"
#include "minidazprocess.h"
#include "sharedbufferchanneltemplates.h"
#include "zmqmessagemanager.h"

namespace {

using Event = zq::ch::SharedBufferChannelDataUpdatedEvent;
using SharedBufferProducer = SharedBufferChannelProducerTemplate<Event, SharedBufferDataChannelData>;
using SharedBufferObserver = SharedBufferChannelObserverTemplate<Event, SharedBufferDataChannelData>;

class SharedBufferChannelTest : public ::testing::Test {
 protected:
  void TearDown() override { ZMQMessageManager::Get()->Cleanup(); }
};

zq::bd::BufferDescriptor Buffer(uint64_t size) {
  zq::bd::BufferDescriptor descriptor;
  descriptor.set_buffersize(size);
  descriptor.mutable_raw_buffer_descriptor();
  return descriptor;
}

// The item copies the event's five fields (an absent descriptor gives an
// empty one) and makes a fresh, independent message each time.
TEST_F(SharedBufferChannelTest, ItemCarriesTheEventsFields) {
  for (bool withDescriptor : {true, false}) {
    SCOPED_TRACE(withDescriptor ? "with descriptor" : "without descriptor");
    Event event;
    event.set_server_memory_id("frames");
    if (withDescriptor) *event.mutable_descriptor() = Buffer(4096);
    event.set_generation(9);
    event.set_updated_offset(16);
    event.set_updated_size(32);
    SharedBufferDataChannelData item(event);
    event.set_generation(10);  // the item keeps its own copy

    EXPECT_EQ(item.GetTypeName(), "Shared Buffer Data");
    EXPECT_EQ(item.GetTypeNameCopy(), "Shared Buffer Data");
    EXPECT_EQ(item.serverMemoryId, "frames");
    EXPECT_EQ(item.generation, 9u);
    EXPECT_EQ(item.updatedOffset, 16u);
    EXPECT_EQ(item.updatedSize, 32u);
    EXPECT_EQ(item.descriptor.has_buffersize(), withDescriptor);

    std::unique_ptr<google::protobuf::MessageLite> first(item.CreateMessage());
    std::unique_ptr<google::protobuf::MessageLite> second(item.CreateMessage());
    ASSERT_NE(first.get(), second.get());
    auto* copy = dynamic_cast<Event*>(first.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->has_descriptor());
    EXPECT_EQ(copy->descriptor().has_buffersize(), withDescriptor);
    EXPECT_EQ(copy->generation(), 9u);
    EXPECT_EQ(copy->updated_offset(), 16u);
    EXPECT_EQ(copy->updated_size(), 32u);
    copy->set_updated_size(1);
    EXPECT_EQ(dynamic_cast<Event*>(second.get())->updated_size(), 32u);
    EXPECT_EQ(item.updatedSize, 32u);
  }
}

// Each published write is one event on the channel: the producer's block
// name, the descriptor, the generation and the range; it becomes the
// producer's current data. Writes are not merged.
TEST_F(SharedBufferChannelTest, PublishUpdateSendsOneEventPerWrite) {
  LogCapture log;  // the accessor finds no server here and says so
  ChannelPipes pipes("sharedbuffer");
  std::unique_ptr<ChannelDescriptor> descriptor = MakeDescriptor("frames", "Shared Buffer Data");
  SharedBufferProducer producer(pipes.context.get(), descriptor.get());
  producer.SetSenderPipe(pipes.sender);
  producer.SetChannelId(7);
  pipes.listener->Subscribe("");

  std::unique_ptr<AChannelMessage> message =
      pipes.PublishUntilReceived([&] { producer.PublishUpdate(Buffer(4096), 3, 0, 4096); });
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->GetTypeName(), "zq.ch.SharedBufferChannelDataUpdatedEvent");
  EXPECT_EQ(message->GetChannelName(), "frames");
  EXPECT_EQ(message->GetDeviceId(), 7);
  Event event;
  ASSERT_TRUE(pipes.context->DecodeMessage(message.get(), &event));
  EXPECT_EQ(event.server_memory_id(), "frames");
  EXPECT_EQ(event.descriptor().SerializeAsString(), Buffer(4096).SerializeAsString());
  EXPECT_EQ(event.generation(), 3u);
  EXPECT_EQ(event.updated_offset(), 0u);
  EXPECT_EQ(event.updated_size(), 4096u);
  auto* current = dynamic_cast<SharedBufferDataChannelData*>(producer.GetCurrentData().get());
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->generation, 3u);

  // Subscribed now: two more writes arrive as two events, in order, after
  // whatever copies of the first are still on the way.
  producer.PublishUpdate(Buffer(4096), 4, 8, 8);
  producer.PublishUpdate(Buffer(4096), 5, 16, 8);
  std::vector<uint64_t> generations;
  EXPECT_TRUE(WaitFor([&] {
    std::unique_ptr<AMessage> next(pipes.listener->ReceiveNext(5, nullptr));
    if (next && pipes.context->DecodeMessage(next.get(), &event) && event.generation() != 3) {
      generations.push_back(event.generation());
    }
    return generations.size() >= 2;
  }));
  EXPECT_EQ(generations, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(event.updated_offset(), 16u);
}

TEST_F(SharedBufferChannelTest, AWriteInOneProcessReachesAnObserverInAnother) {
  MiniDazProcess daz;
  ASSERT_TRUE(daz.Start());
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  const MessageAddress server = manager->GetServerAddress();
  AMessageContext* context = manager->GetContext(server);
  AMessagePipeRequestReply* pipe = context->GetPipeProvider()->GetRequestReplyClient(server, "observer");
  zq::daz::GetServerDataEventBroadcastAddress_Reply broadcast;
  ASSERT_TRUE(MessageUtils::SendReceive(pipe, zq::daz::GetServerDataEventBroadcastAddress(), &broadcast, 5000,
                                        nullptr));
  AMessagePipeEventListener* listener = context->GetPipeProvider()->GetEventListener(
      MessageAddress::FromString(broadcast.address()), "observer", true);
  ASSERT_NE(listener, nullptr);

  ChannelFactory factory(context, nullptr, listener);
  ChannelDescriptor descriptor("frames", "frames", "Shared Buffer Data", "writer", false, true);
  std::unique_ptr<Channel> channel(factory.CreateChannel(&descriptor, zq::ch::ChannelRole_Observer));
  auto* observer = dynamic_cast<SharedBufferObserver*>(channel.get());
  ASSERT_NE(observer, nullptr);

  Process writer = ProcessFactory({SHAREDBUFFERWRITER_PATH, "frames", "8", "hello"}).CaptureOutput().Spawn();
  std::shared_ptr<IData> item;
  EXPECT_TRUE(WaitFor([&] {
    std::unique_ptr<AMessage> message(listener->ReceiveNext(20, nullptr));
    auto* event = dynamic_cast<AChannelMessage*>(message.get());
    if (event != nullptr && event->GetChannelName() == "frames" &&
        observer->AcceptsMessageType(event->GetTypeName())) {
      observer->ProcessMessage(event);
    }
    item = observer->PopOldestData();
    return item != nullptr || !writer.IsRunning();
  }));
  ASSERT_NE(item, nullptr) << writer.Kill().standardError;
  EXPECT_EQ(item->GetTypeName(), "Shared Buffer Data");
  auto* update = dynamic_cast<SharedBufferDataChannelData*>(item.get());
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->serverMemoryId, "frames");
  EXPECT_EQ(update->updatedOffset, 8u);
  EXPECT_EQ(update->updatedSize, 5u);
  EXPECT_GE(update->generation, 1u);
  EXPECT_EQ(update->descriptor.buffersize(), 4096u);

  // The observer's accessor opens the block by the channel's name; the
  // block is portable, so the announced generation is there at once.
  SharedMemoryAccessor& accessor = observer->GetAccessor();
  uint64_t seen = 0;
  bool timedOut = false;
  const char* view =
      static_cast<const char*>(accessor.Lock(SharedMemory::Read, update->generation, &seen, 5000, &timedOut));
  ASSERT_NE(view, nullptr);
  EXPECT_GE(seen, update->generation);
  EXPECT_EQ(std::string(view + 8, 5), "hello");
  EXPECT_TRUE(accessor.Unlock());
  writer.Kill();
}

}  // namespace
