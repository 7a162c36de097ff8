/*
 * Subscribes to hello events on a listener pipe and reduces them to one flag; nothing else of a
 * message is kept. The constructor subscribes under the same type name that the accept and process
 * methods compare with, so subscription and filter cannot differ.
 */
#include "channelobserver.h"

#include "channels.pb.h"
#include "logger.h"

ChannelObserver::ChannelObserver(AMessageContext* messageContext, AMessagePipeEventListener* listenerPipe)
    : messageContext_(messageContext), listenerPipe_(listenerPipe) {
  role_ = zq::ch::ChannelRole_Observer;
  if (listenerPipe_ != nullptr) listenerPipe_->Subscribe(HelloTypeName());
}

const std::string& ChannelObserver::HelloTypeName() {
  static const std::string name = zq::ch::HelloDataEvent::default_instance().GetTypeName();
  return name;
}

bool ChannelObserver::AcceptsMessageType(const std::string& typeName) { return typeName == HelloTypeName(); }

bool ChannelObserver::ProcessMessage(AChannelMessage* message) {
  if (message == nullptr || message->GetTypeName() != HelloTypeName()) return false;
  // Relaxed order is enough for a bare flag, since no other data is published with it.
  helloReceived_.store(true, std::memory_order_relaxed);
  return true;
}

// The single results are dropped, so an empty batch also gives true.
bool ChannelObserver::ProcessMessages(const std::vector<AChannelMessage*>& messages) {
  for (AChannelMessage* message : messages) ProcessMessage(message);
  return true;
}

void ChannelObserver::RequestInitialDataState() {
  LOG_WARNING("ChannelObserver::RequestInitialDataState() Not Implemented");
}
