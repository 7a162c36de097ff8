/*
 * Turns a data type name into a producer or observer channel, and a received message into a data
 * object. A process-wide table, filled when the first factory is built, holds a channel creator
 * per type name and a list of data creators; each factory brings its own context, pipes and owned
 * descriptors. CreateChannel goes from channel name to descriptor, from the descriptor's data type
 * to a creator, and from the role to the class. CreateData uses no name and tries the data
 * creators in turn.
 */
#include "channelfactory.h"

#include <set>

#include "channelobservertemplate.h"
#include "channelproducertemplate.h"
#include "logger.h"
#include "protomessagedatatemplate.h"
#include "sharedbufferchanneltemplates.h"
#include "stringutils.h"

ChannelFactory::Registrar& ChannelFactory::Registrar::Get() {
  // Built on the first call; C++ makes threads that arrive meanwhile wait until it is complete.
  static Registrar registrar;
  return registrar;
}

bool ChannelFactory::Registrar::IsEmpty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channelCreators_.empty();
}

void ChannelFactory::Registrar::Register(ChannelCreator channelCreator, DataCreator dataCreator,
                                         const std::string& typeName) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A name registered again replaces its channel creator but adds one more data creator: two
    // calls for one name leave one map entry and two list entries.
    channelCreators_[typeName] = std::move(channelCreator);
    dataCreators_.push_back(std::move(dataCreator));
  }
  ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, "ChannelFactory::Registrar::Register",
              "ChannelFactory Registrar received registration for %s", typeName.c_str());
}

ChannelFactory::ChannelCreator ChannelFactory::Registrar::GetChannelCreator(const std::string& typeName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channelCreators_.find(typeName);
  // An unknown name gives an empty function, which CreateChannel tests before calling. The result
  // is a copy, so the creator runs after the lock is released.
  return it == channelCreators_.end() ? ChannelCreator() : it->second;
}

std::vector<ChannelFactory::DataCreator> ChannelFactory::Registrar::GetDataCreators() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned as a copy so that CreateData can decode without holding the lock.
  return dataCreators_;
}

template <typename Producer, typename Observer>
Channel* ChannelFactory::CreateChannelOfType(ChannelDescriptor* descriptor, zq::ch::ChannelRole role) {
  switch (role) {
    case zq::ch::ChannelRole_Producer: {
      auto* producer = new Producer(messageContext_, descriptor);
      // A producer gets its pipe after construction, an observer through its constructor. The
      // factory's destructor deletes neither pipe.
      producer->SetSenderPipe(senderPipe_);
      return producer;
    }
    case zq::ch::ChannelRole_Observer:
      return new Observer(messageContext_, listenerPipe_, descriptor);
  }
  // Reached by any role value other than the two cases; CreateChannel checks pipes only for those
  // two, so such a value gets this far.
  LOG_ERROR("Failed to create channel for %s - invalid channel role", LoggedText(descriptor->name).c_str());
  return nullptr;
}

template <typename T, typename D, typename Producer, typename Observer>
void ChannelFactory::RegisterChannelType() {
  // Captures nothing and takes the factory as an argument: the table outlives the factory that
  // filled it, and each later factory must use its own pipes and context.
  ChannelCreator channelCreator = [](ChannelFactory& factory, ChannelDescriptor* descriptor,
                                     zq::ch::ChannelRole role) -> Channel* {
    return factory.CreateChannelOfType<Producer, Observer>(descriptor, role);
  };
  DataCreator dataCreator = [](AMessageContext* context, AChannelMessage* message) -> IData* {
    T event;
    // Null here means "not this type" and lets CreateData try the next creator, so a failed decode
    // is not logged at this point.
    if (context == nullptr || !context->DecodeMessage(message, &event)) return nullptr;
    return new D(event);
  };
  // A descriptor finds this creator only when its dataType equals kName exactly.
  Registrar::Get().Register(std::move(channelCreator), std::move(dataCreator), ChannelDataType<T>::kName);
}

namespace {

// For events served by the general data, producer and observer templates. The shared buffer type
// has its own three classes and is registered directly.
template <typename T>
void RegisterProtoType() {
  using D = ProtoMessageDataTemplate<T>;
  ChannelFactory::RegisterChannelType<T, D, ChannelProducerTemplate<T, D>, ChannelObserverTemplate<T, D>>();
}

}  // namespace

// Registration order is the order of the data type table.
void ChannelFactory::RegisterAllChannelTypes() {
  using namespace zq::ch;
  using SharedBufferProducer =
      SharedBufferChannelProducerTemplate<SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData>;
  using SharedBufferObserver =
      SharedBufferChannelObserverTemplate<SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData>;
  RegisterProtoType<IntegerChannelDataEvent>();
  RegisterProtoType<TimestampChannelDataEvent>();
  RegisterProtoType<Vec3ChannelDataEvent>();
  RegisterProtoType<QuatChannelDataEvent>();
  RegisterProtoType<TransformChannelDataEvent>();
  RegisterProtoType<IndexedTransformChannelDataEvent>();
  RegisterProtoType<AudioBufferChannelDataEvent>();
  RegisterProtoType<AudioOutputStatusChannelDataEvent>();
  RegisterChannelType<SharedBufferChannelDataUpdatedEvent, SharedBufferDataChannelData, SharedBufferProducer,
                      SharedBufferObserver>();
  RegisterProtoType<HeadTrackingStateDataEvent>();
  RegisterProtoType<GraphicsContractChannelDataEvent>();
  RegisterProtoType<EyeTrackingStateDataEvent>();
  RegisterProtoType<HandTrackingKeypointDataEvent>();
  RegisterProtoType<HandTrackingDataEvent>();
  RegisterProtoType<InputControllerDataEvent>();
  RegisterProtoType<LifecycleDataEvent>();
  RegisterProtoType<FeatureChannelDataEvent>();
  RegisterProtoType<ImageTargetResultDataEvent>();
  RegisterProtoType<RaycastResultsDataEvent>();
  RegisterProtoType<MeshDataEvent>();
  RegisterProtoType<MeshInfoDataEvent>();
  RegisterProtoType<PlaneDataEvent>();
  RegisterProtoType<PcfDataEvent>();
  RegisterProtoType<ControllerSystemStateDataEvent>();
  RegisterProtoType<KeyboardDataEvent>();
}

ChannelFactory::ChannelFactory(AMessageContext* messageContext, AMessagePipeEventSender* senderPipe,
                               AMessagePipeEventListener* listenerPipe)
    : messageContext_(messageContext), senderPipe_(senderPipe), listenerPipe_(listenerPipe) {
  // Factories may be built on several device threads: registration runs
  // once and is complete before any factory of the process goes on.
  static std::once_flag registered;
  // The emptiness test keeps a table that was filled earlier from receiving a second set of data
  // creators.
  std::call_once(registered, [] {
    if (Registrar::Get().IsEmpty()) RegisterAllChannelTypes();
  });
}

ChannelFactory::~ChannelFactory() {
  // Ends the life of every stored descriptor, including those whose pointers
  // CreateChannelDescriptor returned.
  for (auto& entry : channelDescriptors_) delete entry.second;
  channelDescriptors_.clear();
}

// Takes ownership of every descriptor offered and empties the caller's vector. The first
// descriptor of a name wins: with A and B both named "x", A is stored and B deleted, so the caller
// must not use B afterwards.
void ChannelFactory::AddChannelDescriptors(std::vector<ChannelDescriptor*>& descriptors) {
  // Deleted at the end, once each: one object may be offered twice.
  std::set<ChannelDescriptor*> refused;
  for (ChannelDescriptor* descriptor : descriptors) {
    if (descriptor == nullptr) continue;
    auto it = channelDescriptors_.find(descriptor->name);
    if (it == channelDescriptors_.end()) {
      LOG_VERBOSE("Adding channel descriptor for channel %s to the ChannelFactory",
                  LoggedText(descriptor->name).c_str());
      channelDescriptors_.emplace(descriptor->name, descriptor);
    } else {
      LOG_VERBOSE(
          "Attempting to add channel descriptor for channel %s which already exists - ignoring this "
          "descriptor",
          LoggedText(descriptor->name).c_str());
      // The stored object offered again is not refused, because deleting it would leave the map
      // with a dangling pointer.
      if (it->second != descriptor) refused.insert(descriptor);
    }
  }
  for (ChannelDescriptor* descriptor : refused) {
    // An object that is also stored under its name stays.
    auto it = channelDescriptors_.find(descriptor->name);
    if (it == channelDescriptors_.end() || it->second != descriptor) delete descriptor;
  }
  descriptors.clear();
}

Channel* ChannelFactory::CreateChannel(const std::string& channelName, zq::ch::ChannelRole role) {
  auto it = channelDescriptors_.find(channelName);
  if (it == channelDescriptors_.end()) {
    LOG_ERROR("Failed to create channel for %s - undefined channel descriptor",
              LoggedText(channelName).c_str());
    return nullptr;
  }
  return CreateChannel(it->second, role);
}

Channel* ChannelFactory::CreateChannel(ChannelDescriptor* descriptor, zq::ch::ChannelRole role) {
  if (descriptor == nullptr) return nullptr;
  // A factory may have just one of the two pipes; it then creates channels of the matching role
  // only.
  if (role == zq::ch::ChannelRole_Observer && listenerPipe_ == nullptr) {
    LOG_WARNING("Warning: ChannelFactory not configured for Observer production - no listenerPipe available");
    return nullptr;
  }
  if (role == zq::ch::ChannelRole_Producer && senderPipe_ == nullptr) {
    LOG_WARNING("Warning: ChannelFactory not configured for Producer production - no senderPipe available");
    return nullptr;
  }
  ChannelCreator creator = Registrar::Get().GetChannelCreator(descriptor->dataType);
  if (creator) {
    // The factory keeps no record of the channel, so it passes to the caller.
    if (Channel* channel = creator(*this, descriptor, role)) return channel;
  }
  LOG_ERROR("Failed to create channel - %s", LoggedText(descriptor->name).c_str());
  return nullptr;
}

ChannelDescriptor* ChannelFactory::CreateChannelDescriptor(const std::string& channelName,
                                                           const std::string& channelType,
                                                           const std::string& defaultProducer) {
  auto it = channelDescriptors_.find(channelName);
  // An existing descriptor comes back unchanged, whatever type is asked for: after ("pose", "A"),
  // a call with ("pose", "B") still returns dataType "A".
  if (it != channelDescriptors_.end()) return it->second;
  // Three of the texts are replaced below; the remaining one stays "undefined", and the flags stay
  // false and true.
  auto* descriptor = new ChannelDescriptor("undefined", "undefined", "undefined", "undefined", false, true);
  descriptor->name = channelName;
  descriptor->dataType = channelType;
  descriptor->defaultProducer = defaultProducer;
  channelDescriptors_.emplace(channelName, descriptor);
  LOG_VERBOSE("Adding channel descriptor for channel %s to the ChannelFactory",
              LoggedText(channelName).c_str());
  return descriptor;
}

IData* ChannelFactory::CreateData(AChannelMessage* message) {
  for (const DataCreator& creator : Registrar::Get().GetDataCreators()) {
    // The first creator that decodes the message wins, so registration order decides if several
    // could. With the 25 types registered above, a keyboard event is offered to 24 other creators
    // first. The caller receives a newly allocated object, or null when none accepts.
    if (IData* data = creator(messageContext_, message)) return data;
  }
  return nullptr;
}
