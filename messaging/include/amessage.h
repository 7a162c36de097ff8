#pragma once

#include <cstdint>
#include <string>

// A message on a pipe: the payload's full type name and its encoding.
class AMessage {
 public:
  virtual ~AMessage() = default;
  // The message keeps the text: read it without a copy.
  virtual const std::string& GetTypeName() const = 0;
  virtual void SetTypeName(const std::string& typeName) = 0;
  // One-message description for logs.
  virtual std::string ToString() const = 0;
  // The message as a channel message, or null: a cast that costs no search
  // of the class hierarchy.
  virtual class AChannelMessage* AsChannelMessage() { return nullptr; }

  // First frame of a received request or reply.
  std::string hostName;
};

// A message received on (or sent to) a channel: adds the channel name and
// the id of the device that raised it.
class AChannelMessage : public AMessage {
 public:
  AChannelMessage* AsChannelMessage() final { return this; }
  virtual int32_t GetDeviceId() const = 0;
  virtual const std::string& GetChannelName() const = 0;
  virtual void SetDeviceId(int32_t deviceId) = 0;
  virtual void SetChannelName(const std::string& channelName) = 0;
};
