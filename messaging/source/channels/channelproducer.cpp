#include "channelproducer.h"

#include "logstream.h"
#include "messageutils.h"
#include "stringutils.h"

// 74 characters of lower-case words; receivers only note that a hello came.
const char* const ChannelProducer::kHelloText =
    "hello from a producer channel that is alive and will publish its data here";

ChannelProducer::ChannelProducer(AMessageContext* messageContext) : messageContext_(messageContext) {
  role_ = zq::ch::ChannelRole_Producer;
}

bool ChannelProducer::Update() { return true; }

void ChannelProducer::SetData(std::shared_ptr<IData> data) {
  if (!data) {
    LOG_ERROR("No data given to channel %s; the current data stays",
              descriptor_ != nullptr ? descriptor_->name.c_str() : "");
    return;
  }
  currentData_ = std::move(data);
  SendDataChangedMessage();
}

IData* ChannelProducer::UnsharedCurrentData() {
  if (!currentData_) return nullptr;
  // Copying the pointer counts up with acquire-release order, so whatever
  // an earlier holder did with the item on another thread before it let go
  // happens before the caller refills it. Two holders: ours and the copy.
  std::shared_ptr<IData> probe = currentData_;
  return probe.use_count() == 2 ? currentData_.get() : nullptr;
}

void ChannelProducer::SendDataChangedMessage() {
  // The factory never hands out a producer without a sender pipe.
  ZQ_CHECK(senderPipe_ != nullptr);
  if (!currentData_) return;
  // An item that keeps its data as a message is encoded as it stands.
  std::unique_ptr<google::protobuf::MessageLite> created;
  const google::protobuf::MessageLite* message = currentData_->GetMessage();
  if (message == nullptr) {
    created.reset(currentData_->CreateMessage());
    message = created.get();
  }
  if (message == nullptr) return;
  if (!MessageUtils::SendEvent(senderPipe_, GetChannelId(), descriptor_->name, *message, kInfiniteTimeout, nullptr)) {
    LOG_ERROR("FAILED to send event %s to %s", message->GetTypeName().c_str(),
              LoggedText(senderPipe_->GetAddress().ToString()).c_str());
  }
}

bool ChannelProducer::SendHelloDataEvent() {
  zq::ch::HelloDataEvent hello;
  hello.set_text(kHelloText);
  return MessageUtils::SendEvent(senderPipe_, GetChannelId(), descriptor_ != nullptr ? descriptor_->name : "", hello,
                                 kInfiniteTimeout, nullptr);
}
