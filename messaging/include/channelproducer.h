#pragma once

#include <memory>
#include <string>

#include <google/protobuf/message_lite.h>

#include "amessagecontext.h"
#include "amessagepipes.h"
#include "channel.h"
#include "idata.h"

// The publishing end of a channel. Used on the thread of its device only,
// which owns the sender pipe; it takes no lock.
class ChannelProducer : public Channel {
 public:
  // The text of every producer hello.
  static const char* const kHelloText;

  explicit ChannelProducer(AMessageContext* messageContext);
  ~ChannelProducer() override = default;

  // Set by the channel factory right after construction.
  void SetSenderPipe(AMessagePipeEventSender* senderPipe) { senderPipe_ = senderPipe; }
  AMessagePipeEventSender* GetSenderPipe() const { return senderPipe_; }

  // Per-tick hook; nothing to do for a plain producer.
  virtual bool Update();
  // Makes the item the current data and publishes it at once.
  virtual void SetData(std::shared_ptr<IData> data);
  virtual bool SetDataFromBytes(const void* bytes, int size) = 0;
  virtual bool SetDataFromMessage(const google::protobuf::MessageLite& message) = 0;
  virtual void Activate() { active_ = true; }
  virtual void Deactivate() { active_ = false; }

  // Publishes the current data; a failed send is logged, not retried.
  void SendDataChangedMessage();
  // Publishes a hello on the channel; the result of the send.
  bool SendHelloDataEvent();

  const std::shared_ptr<IData>& GetCurrentData() const { return currentData_; }
  bool IsActive() const { return active_; }

 protected:
  // The current data when nobody but this producer holds it: no one can
  // see it change, so a typed producer may fill it anew and publish it
  // again (SendDataChangedMessage) instead of making a new item. Null when
  // there is none or another holder has it.
  IData* UnsharedCurrentData();

  AMessageContext* messageContext_;  // not owned

 private:
  bool active_ = false;  // kept for callers; publishing does not depend on it
  AMessagePipeEventSender* senderPipe_ = nullptr;  // not owned
  std::shared_ptr<IData> currentData_;
};
