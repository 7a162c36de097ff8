#pragma once

#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "amessage.h"

// Message of request/reply pipes; the payload is a ZeroMQ message so that
// bytes move to and from the socket without a copy.
class ZMQMessage : public AMessage {
 public:
  ZMQMessage() = default;
  const std::string& GetTypeName() const override { return typeName_; }
  void SetTypeName(const std::string& typeName) override { typeName_ = typeName; }
  void SetTypeName(const char* data, size_t size) { typeName_.assign(data, size); }
  // The type name without a copy, for the transport's own paths.
  const std::string& TypeName() const { return typeName_; }
  std::string ToString() const override;

  zmq::message_t& Payload() { return payload_; }
  const zmq::message_t& Payload() const { return payload_; }

 private:
  std::string typeName_ = "<unset>";
  zmq::message_t payload_;
};

// Message of event pipes (not a ZMQMessage).
class ZMQChannelMessage : public AChannelMessage {
 public:
  // The type and channel name of received events. A listener shares one
  // among the messages that carry the same pair, so that receiving copies
  // no names; they never change once shared.
  struct Names {
    std::string typeName;
    std::string channelName;
  };

  ZMQChannelMessage() = default;
  // A thread keeps the blocks of the channel messages it deletes for the
  // next ones it makes: a device takes a whole tick's messages at once and
  // lets them all go, more than the C library keeps at hand.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size);

  const std::string& GetTypeName() const override { return shared_ ? shared_->typeName : typeName_; }
  void SetTypeName(const std::string& typeName) override {
    Unshare();
    typeName_ = typeName;
  }
  std::string ToString() const override;
  int32_t GetDeviceId() const override { return deviceId_; }
  const std::string& GetChannelName() const override { return shared_ ? shared_->channelName : channelName_; }
  void SetDeviceId(int32_t deviceId) override { deviceId_ = deviceId; }
  void SetChannelName(const std::string& channelName) override {
    Unshare();
    channelName_ = channelName;
  }
  // The same as the Get forms, for the transport's own paths.
  const std::string& TypeName() const { return GetTypeName(); }
  const std::string& ChannelName() const { return GetChannelName(); }
  // Type, channel and device id from an event header frame; false (and
  // nothing changed) when the frame is no valid header.
  bool SetHeader(const void* data, size_t size);
  // The header of a received event, its names shared.
  void SetReceivedHeader(std::shared_ptr<const Names> names, int32_t deviceId) {
    shared_ = std::move(names);
    deviceId_ = deviceId;
  }

  zmq::message_t& Payload() { return payload_; }
  const zmq::message_t& Payload() const { return payload_; }

 private:
  // From a change on, the message keeps names of its own.
  void Unshare() {
    if (!shared_) return;
    typeName_ = shared_->typeName;
    channelName_ = shared_->channelName;
    shared_.reset();
  }

  std::string typeName_ = "<unset>";
  zmq::message_t payload_;
  int32_t deviceId_ = 0;
  std::string channelName_;
  std::shared_ptr<const Names> shared_;  // when set, the names are these
};

// An event header split in place: type name, 0, channel name, 0, and a
// little-endian int32 device id. False when the frame is no valid header.
bool SplitEventHeader(const void* data, size_t size, std::string_view& typeName, std::string_view& channelName,
                      int32_t& deviceId);
