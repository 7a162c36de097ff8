/*
 * Carries a shared buffer update as plain fields and turns it back into a message on request. The
 * constructor copies five fields out of the event and CreateMessage writes the same five, so a new
 * field has to be added to both.
 */
#include "sharedbufferdatachanneldata.h"

#include "channeldatatypes.h"

SharedBufferDataChannelData::SharedBufferDataChannelData(
    const zq::ch::SharedBufferChannelDataUpdatedEvent& event)
    : serverMemoryId(event.server_memory_id()),
      descriptor(event.descriptor()),
      generation(event.generation()),
      updatedOffset(event.updated_offset()),
      updatedSize(event.updated_size()) {}

// Allocates a new message on each call; the caller owns it.
google::protobuf::MessageLite* SharedBufferDataChannelData::CreateMessage() {
  auto* event = new zq::ch::SharedBufferChannelDataUpdatedEvent();
  event->set_server_memory_id(serverMemoryId);
  *event->mutable_descriptor() = descriptor;
  event->set_generation(generation);
  event->set_updated_offset(updatedOffset);
  event->set_updated_size(updatedSize);
  return event;
}

std::string SharedBufferDataChannelData::GetTypeName() {
  return ChannelDataType<zq::ch::SharedBufferChannelDataUpdatedEvent>::kName;
}
