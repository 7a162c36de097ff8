#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "amessagepipes.h"
#include "zmqmessage.h"

// The part shared by the ZeroMQ pipes: the socket, its lock and the thread
// that built the pipe.
class ZMQMessagePipeBase {
 public:
  ZMQMessagePipeBase(std::unique_ptr<zmq::socket_t> socket, bool ownsSocket);
  virtual ~ZMQMessagePipeBase();
  ZMQMessagePipeBase(const ZMQMessagePipeBase&) = delete;
  ZMQMessagePipeBase& operator=(const ZMQMessagePipeBase&) = delete;

  zmq::socket_t* GetSocket() const { return socket_.get(); }

 protected:
  // Waits until the socket is ready for events; flags receives the flags of
  // the following transfer.
  bool PollFor(short events, int& flags, int64_t timeoutMs, bool* timedOut);
  // Receives exactly frames.size() frames of one message. Extra frames are
  // drained and the message dropped; so is a message with fewer frames.
  // *dropped (when given) says whether a whole message was read and dropped.
  bool RecvMessages(int flags, std::vector<zmq::message_t>& frames, bool* dropped = nullptr);
  bool SendMessages(int flags, std::vector<zmq::message_t>& frames);

  std::mutex mutex_;
  std::unique_ptr<zmq::socket_t> socket_;
  std::thread::id threadId_;
  bool ownsSocket_;
};

class ZMQMessagePipeEventListener : public AMessagePipeEventListener, public ZMQMessagePipeBase {
 public:
  ZMQMessagePipeEventListener(AMessageContext* context, const MessageAddress& address,
                              std::unique_ptr<zmq::socket_t> socket, bool ownsSocket);
  AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
  void Subscribe(const std::string& topic) override;
};

class ZMQMessagePipeEventSender : public AMessagePipeEventSender, public ZMQMessagePipeBase {
 public:
  ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                            std::unique_ptr<zmq::socket_t> socket, bool ownsSocket);
  AMessage* CreateMessage() override { return new ZMQMessage(); }
  bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
  AChannelMessage* CreateChannelMessage() override { return new ZMQChannelMessage(); }
};

class ZMQMessagePipeRequestReply : public AMessagePipeRequestReply, public ZMQMessagePipeBase {
 public:
  ZMQMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address,
                             std::unique_ptr<zmq::socket_t> socket, bool ownsSocket,
                             const std::string& localIdentity);
  AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
  AMessage* CreateMessage() override { return new ZMQMessage(); }
  bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
};

// Event header: type name, 0, channel name, 0, little-endian int32 device id.
std::string BuildEventHeader(const std::string& typeName, const std::string& channelName, int32_t deviceId);
bool ParseEventHeader(const void* data, size_t size, std::string& typeName, std::string& channelName,
                      int32_t& deviceId);
