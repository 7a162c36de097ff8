#pragma once

#include <zmq.hpp>

#include "amessage.h"

// Message of request/reply pipes; the payload is a ZeroMQ message so that
// bytes move to and from the socket without a copy.
class ZMQMessage : public AMessage {
 public:
  ZMQMessage() = default;
  std::string GetTypeName() const override { return typeName_; }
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
  ZMQChannelMessage() = default;
  std::string GetTypeName() const override { return typeName_; }
  void SetTypeName(const std::string& typeName) override { typeName_ = typeName; }
  std::string ToString() const override;
  int32_t GetDeviceId() const override { return deviceId_; }
  std::string GetChannelName() const override { return channelName_; }
  void SetDeviceId(int32_t deviceId) override { deviceId_ = deviceId; }
  void SetChannelName(const std::string& channelName) override { channelName_ = channelName; }
  // Without copies, for the transport's own paths.
  const std::string& TypeName() const { return typeName_; }
  const std::string& ChannelName() const { return channelName_; }
  // Type, channel and device id from an event header frame; false (and
  // nothing changed) when the frame is no valid header.
  bool SetHeader(const void* data, size_t size);

  zmq::message_t& Payload() { return payload_; }
  const zmq::message_t& Payload() const { return payload_; }

 private:
  std::string typeName_ = "<unset>";
  zmq::message_t payload_;
  int32_t deviceId_ = 0;
  std::string channelName_;
};
