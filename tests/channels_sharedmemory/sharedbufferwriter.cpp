// A writing device for the shared-buffer channel test, in a process of its
// own: it registers with the server, makes a shared-buffer producer for the
// channel (through a channel factory, as a device does), creates the
// channel's portable block and writes the text at the offset again and again
// (a new subscriber misses the first announcements) until it is killed or
// 30 s have passed.
//
// usage: sharedbufferwriter <channel> <offset> <text>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "channelfactory.h"
#include "dazrequests.pb.h"
#include "messageutils.h"
#include "sharedbufferchanneltemplates.h"
#include "zmqmessagemanager.h"

namespace {

using SharedBufferProducer = SharedBufferChannelProducerTemplate<zq::ch::SharedBufferChannelDataUpdatedEvent,
                                                                 SharedBufferDataChannelData>;

// Returns the exit code so that main can report and leave in one statement. The test that starts
// this process prints its standard error when no item arrives.
int Fail(const char* what) {
  fprintf(stderr, "sharedbufferwriter: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: sharedbufferwriter <channel> <offset> <text>");
  const std::string channelName = argv[1];
  const uint64_t offset = std::stoull(argv[2]);
  const std::string text = argv[3];
  constexpr uint64_t kBlockSize = 4096;
  // The text may end exactly at the block's end. Offset 8 with "hello" needs 13 of the 4096 bytes.
  if (offset + text.size() > kBlockSize) return Fail("the text does not fit into the block");

  ZMQMessageManager* manager = ZMQMessageManager::Get();
  const MessageAddress server = manager->GetServerAddress();
  AMessageContext* context = manager->GetContext(server);
  AMessagePipeRequestReply* pipe =
      context->GetPipeProvider()->GetRequestReplyClient(server, "sparseDevice.writer");

  zq::daz::RegisterSparseDevice registration;
  auto* description = registration.mutable_description();
  description->set_device_name("writer");
  description->set_device_label("writer");
  description->set_device_type("Unknown");
  description->set_device_application_id(0);
  description->set_shim_application_id(0);
  registration.set_request_reply_address("SOCKET:localhost:1");
  zq::daz::RegisterSparseDevice_Reply registered;
  if (!MessageUtils::SendReceive(pipe, registration, &registered, 5000, nullptr))
    return Fail("no registration");
  zq::daz::CreateServerDataEventListenerAddress ask;
  // The id comes from the registration reply, so registering has to succeed before the data
  // address can be asked for.
  ask.set_device_id(registered.device_id());
  zq::daz::CreateServerDataEventListenerAddress_Reply dataAddress;
  if (!MessageUtils::SendReceive(pipe, ask, &dataAddress, 5000, nullptr)) return Fail("no data address");
  AMessagePipeEventSender* sender = context->GetPipeProvider()->GetEventSender(
      MessageAddress::FromString(dataAddress.address()), "", false);
  if (sender == nullptr) return Fail("no data sender");

  // No listener is passed, because this process only publishes.
  ChannelFactory factory(context, sender, nullptr);
  ChannelDescriptor descriptor(channelName, channelName, "Shared Buffer Data", "writer", false, true);
  std::unique_ptr<Channel> channel(factory.CreateChannel(&descriptor, zq::ch::ChannelRole_Producer));
  // The channel pointer keeps ownership and this one only borrows. The cast gives null if the
  // factory returned nothing or another kind of channel.
  auto* producer = dynamic_cast<SharedBufferProducer*>(channel.get());
  if (producer == nullptr) return Fail("the factory made no shared-buffer producer");

  SharedMemoryAccessor& accessor = producer->GetAccessor();
  zq::daz::PortableSharedMemoryConfiguration configuration;
  configuration.set_value(1);
  configuration.mutable_transmission_settings()->set_amount(kBlockSize);
  configuration.mutable_transmission_settings()->set_flag(false);
  // The block has to exist before the first Lock() in the loop below.
  if (!accessor.Create(kBlockSize, &configuration)) return Fail("no block");
  zq::bd::BufferDescriptor buffer;
  buffer.set_buffersize(kBlockSize);
  // Calling the mutable accessor is enough to mark the raw descriptor as present, though none of
  // its fields is set.
  buffer.mutable_raw_buffer_descriptor();

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The steady clock is not affected by changes to the system time, so the limit holds.
  while (std::chrono::steady_clock::now() < end) {
    char* view = static_cast<char*>(accessor.Lock(SharedMemory::ReadWrite, 1000, nullptr));
    if (view == nullptr) return Fail("cannot lock the block");
    // Copies the characters without a terminating zero, so a reader needs the announced size to
    // know where the text ends.
    std::memcpy(view + offset, text.data(), text.size());
    // Passes on the exact range written: for offset 8 and "hello", the observer gets offset 8 and
    // size 5.
    if (!accessor.Unlock(producer, buffer, offset, text.size())) return Fail("cannot unlock the block");
    // The block is unlocked during this pause, which gives readers a chance to lock it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Running into the time limit counts as success, unlike the exit code 1 of the failures above.
  return 0;
}
