#pragma once

#include <atomic>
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
  // For callers that poll the socket themselves: a poll takes in the
  // socket's pending commands, after which only a receive can tell.
  void ForgetIdle() { MarkBusy(); }
  // The notification descriptor while the socket is known empty, else -1.
  int IdleDescriptor() const { return receiveIdle_.load() ? notifyFd_ : -1; }
  // The caller polled IdleDescriptor() and found it quiet.
  void ConfirmIdle() {
    if (receiveIdle_.load() && notifyFd_ >= 0) quietConfirmed_.store(true);
  }

 protected:
  // Receives exactly `count` frames of one message, waiting up to timeoutMs
  // (0: not at all, kInfiniteTimeout: without limit) for it to come. The
  // transfer is tried first and the socket polled only when it would block,
  // so a ready socket costs no poll. Extra frames are drained and the
  // message dropped; so is a message with fewer frames. timedOut is set when
  // nothing came in time; dropped (when given) when a whole message was read
  // and dropped.
  bool ReceiveFrames(zmq::message_t* frames, size_t count, int64_t timeoutMs, bool* timedOut,
                     bool* dropped = nullptr);
  // Sends `count` frames as one message, waiting as above until the socket
  // takes it.
  bool SendFrames(zmq::message_t* frames, size_t count, int64_t timeoutMs, bool* timedOut);

  // kDropped: a whole message was read and dropped (wrong number of frames).
  enum class Transfer { kDone, kWouldBlock, kFailed, kDropped };
  // One attempt; mutex_ held. The first frame goes with `flags`.
  Transfer TryReceive(int flags, zmq::message_t* frames, size_t count);
  Transfer TrySend(int flags, zmq::message_t* frames, size_t count);
  // The attempt, then polls for `events` and attempts again until the
  // time-out; mutex_ held.
  template <typename Attempt>
  bool TransferWithin(short events, int64_t timeoutMs, bool* timedOut, Attempt attempt);

  // True when nothing has arrived since a receive found the socket empty:
  // libzmq then announces anything new (a message, a connection) on the
  // socket's notification descriptor, so a receive without waiting that
  // finds that descriptor quiet skips libzmq and its per-call checks.
  // A confirmation from a caller that polled the descriptor itself answers
  // once without a poll of its own.
  bool NothingArrived();
  // Any transfer or outside poll: the socket's state is no longer known.
  void MarkBusy() {
    receiveIdle_.store(false);
    quietConfirmed_.store(false);
  }

  std::mutex mutex_;  // one transfer at a time on the socket
  // Set by a receive that found nothing, cleared by any other transfer and
  // by a poll of the socket (which takes in its notifications).
  std::atomic<bool> receiveIdle_{false};
  // Set by ConfirmIdle, taken by the next NothingArrived, cleared with
  // receiveIdle_.
  std::atomic<bool> quietConfirmed_{false};
  int notifyFd_ = -1;  // the socket's notification descriptor; -1: unknown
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
  int QuietDescriptor() override { return IdleDescriptor(); }
  void ConfirmQuiet() override { ConfirmIdle(); }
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
  int QuietDescriptor() override { return IdleDescriptor(); }
  void ConfirmQuiet() override { ConfirmIdle(); }
};

// Event header: type name, 0, channel name, 0, little-endian int32 device id.
// Writes the header into typeName.size() + channelName.size() + 6 bytes.
void WriteEventHeader(char* out, const std::string& typeName, const std::string& channelName,
                      int32_t deviceId);
std::string BuildEventHeader(const std::string& typeName, const std::string& channelName, int32_t deviceId);
bool ParseEventHeader(const void* data, size_t size, std::string& typeName, std::string& channelName,
                      int32_t& deviceId);
