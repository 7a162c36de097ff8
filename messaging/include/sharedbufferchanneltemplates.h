#pragma once

#include <memory>
#include <string>

#include "amessagepipeprovider.h"
#include "channelobservertemplate.h"
#include "channelproducertemplate.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "sharedbufferdatachanneldata.h"
#include "sharedmemoryaccessor.h"
#include "zmqmessagemanager.h"

// The shared-buffer channels keep the data in a block of server shared
// memory named after the channel; the channel itself carries only which
// range of the block a write changed, and the block's generation.

namespace sharedbufferchannels {

// A request/reply pipe to the server for a channel's accessor, named after
// the channel and its identifier; null when none can be had.
inline AMessagePipeRequestReply* ServerPipeFor(const Channel& channel, const ChannelDescriptor* descriptor) {
  AMessageManager* manager = ZMQMessageManager::Get();
  const MessageAddress server = manager->GetServerAddress();
  AMessageContext* context = manager->GetContext(server);
  AMessagePipeProvider* provider = context != nullptr ? context->GetPipeProvider() : nullptr;
  if (provider == nullptr || descriptor == nullptr) return nullptr;
  return provider->GetRequestReplyClient(context->GetAddress(),
                                         descriptor->name + std::to_string(channel.GetChannelId()));
}

}  // namespace sharedbufferchannels

// The producer: the device writes the block through GetAccessor() and
// unlocks it naming this producer, which then publishes the write.
template <typename T, typename D>
class SharedBufferChannelProducerTemplate : public ChannelProducerTemplate<T, D> {
 public:
  SharedBufferChannelProducerTemplate(AMessageContext* messageContext, ChannelDescriptor* descriptor)
      : ChannelProducerTemplate<T, D>(messageContext, descriptor),
        accessor_(sharedbufferchannels::ServerPipeFor(*this, descriptor), descriptor ? descriptor->name : "",
                  descriptor != nullptr && descriptor->resizable) {}
  ~SharedBufferChannelProducerTemplate() override = default;

  // One completed write becomes the channel's current data and is published.
  void PublishUpdate(zq::bd::BufferDescriptor descriptor, uint64_t generation, uint64_t offset,
                     uint64_t size) {
    auto* item = new D();
    item->serverMemoryId = accessor_.GetName();
    item->descriptor = std::move(descriptor);
    item->generation = generation;
    item->updatedOffset = offset;
    item->updatedSize = size;
    this->SetData(std::shared_ptr<IData>(item));
  }

  SharedMemoryAccessor& GetAccessor() { return accessor_; }

 private:
  SharedMemoryAccessor accessor_;
  zq::daz::PortableSharedMemoryConfiguration configuration_;  // left empty
};

// The observer: queues each announced write; the device reads the block
// through GetAccessor().
template <typename T, typename D>
class SharedBufferChannelObserverTemplate : public ChannelObserverTemplate<T, D> {
 public:
  SharedBufferChannelObserverTemplate(AMessageContext* messageContext,
                                      AMessagePipeEventListener* listenerPipe, ChannelDescriptor* descriptor)
      : ChannelObserverTemplate<T, D>(messageContext, listenerPipe, descriptor),
        accessor_(sharedbufferchannels::ServerPipeFor(*this, descriptor), descriptor ? descriptor->name : "",
                  descriptor != nullptr && descriptor->resizable) {}
  ~SharedBufferChannelObserverTemplate() override = default;

  SharedMemoryAccessor& GetAccessor() { return accessor_; }

 private:
  SharedMemoryAccessor accessor_;
};
