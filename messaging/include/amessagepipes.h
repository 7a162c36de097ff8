#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "amessage.h"
#include "messageaddress.h"

class AMessageContext;

// Time-outs are milliseconds; 0 makes one attempt without waiting and
// kInfiniteTimeout blocks (bounded only by the socket's own time-outs).
constexpr int64_t kInfiniteTimeout = std::numeric_limits<int64_t>::max();

// Root of every pipe. Pipes are created, lent and destroyed by the pipe
// provider of a message context; users never delete them.
class AMessagePipe {
 public:
  virtual ~AMessagePipe() = default;
  virtual AMessageContext* GetMessageContext() const = 0;
  // The concrete address the socket was bound or connected to.
  virtual MessageAddress GetAddress() const = 0;

  // Once aborted, receives answer null and sends false at once.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

 private:
  std::atomic<bool> aborted_{false};
};

class AMessageReader : public virtual AMessagePipe {
 public:
  // The next message (owned by the caller), or null. timedOut, when given,
  // tells a time-out from a failure.
  virtual AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) = 0;
};

class AMessageWriter : public virtual AMessagePipe {
 public:
  // A new empty message for the caller to fill and send.
  virtual AMessage* CreateMessage() = 0;
  // The message stays the caller's; a successful send empties its payload.
  virtual bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) = 0;
};

class AMessagePipeEventListener : public AMessageReader {
 public:
  AMessagePipeEventListener(AMessageContext* context, const MessageAddress& address)
      : context_(context), address_(address) {}
  AMessageContext* GetMessageContext() const override { return context_; }
  MessageAddress GetAddress() const override { return address_; }
  // Adds a subscription: events whose type name starts with the topic.
  virtual void Subscribe(const std::string& topic) = 0;

 protected:
  AMessageContext* context_;
  MessageAddress address_;
};

class AMessagePipeEventSender : public AMessageWriter {
 public:
  AMessagePipeEventSender(AMessageContext* context, const MessageAddress& address)
      : context_(context), address_(address) {}
  AMessageContext* GetMessageContext() const override { return context_; }
  MessageAddress GetAddress() const override { return address_; }
  virtual AChannelMessage* CreateChannelMessage() = 0;

 protected:
  AMessageContext* context_;
  MessageAddress address_;
};

// Both reader and writer over one pipe; client (REQ) or server (REP) role.
class AMessagePipeRequestReply : public virtual AMessageReader, public virtual AMessageWriter {
 public:
  AMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address, const std::string& localIdentity)
      : context_(context), address_(address), localIdentity_(localIdentity) {}
  AMessageContext* GetMessageContext() const override { return context_; }
  MessageAddress GetAddress() const override { return address_; }
  const std::string& GetLocalIdentity() const { return localIdentity_; }
  const std::string& GetHostName() const { return hostName_; }
  void SetHostName(const std::string& hostName) { hostName_ = hostName; }

 protected:
  AMessageContext* context_;
  MessageAddress address_;
  std::string hostName_;       // sent as the first frame of every request or reply
  std::string localIdentity_;
};
