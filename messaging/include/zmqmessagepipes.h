#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "amessagecontext.h"
#include "amessagepipes.h"
#include "arrivalwatch.h"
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
  void ForgetIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    MarkBusy();
  }
  // For a caller that sleeps between receives without waiting: the
  // descriptor that turns readable when something may have come, while the
  // next such receive would answer "nothing" without asking libzmq; -1
  // when that receive asks libzmq anyway. Only the thread that receives
  // (and disposes of the pipe) may wait on it, and only until its next
  // receive.
  int QuietDescriptor();
  // That descriptor was seen readable: the next receive asks libzmq.
  void NoteSignal();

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
  // The frames are sent in the order given; a frame that went out is left
  // empty, one that did not is left as it was.
  Transfer TrySend(int flags, zmq::message_t* const* frames, size_t count);
  // The attempt, then polls for `events` and attempts again until the
  // time-out; mutex_ held.
  template <typename Attempt>
  bool TransferWithin(short events, int64_t timeoutMs, bool* timedOut, Attempt attempt);

  // Any transfer or outside poll: the socket's state is no longer known.
  void MarkBusy() { receiveIdle_ = false; }
  // A receive without waiting found the socket empty: from now on the
  // watch tells whether anything came.
  void WatchArrivals();

  std::mutex mutex_;  // one transfer at a time on the socket
  // mutex_: set by a receive that found the socket empty, cleared by any
  // other transfer and by a poll of the socket. While it is set, libzmq
  // announces anything new on the notification descriptor.
  bool receiveIdle_ = false;
  int notifyFd_ = -1;  // the socket's notification descriptor; -1: unknown
  // mutex_: made when a receive without waiting finds an idle socket empty
  // again, then armed by every receive without waiting that finds the
  // socket empty. A receive without waiting on an idle socket whose watch
  // is quiet answers "nothing" without libzmq.
  std::unique_ptr<ArrivalWatch> arrivals_;
  bool arrivalsTried_ = false;  // mutex_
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
  // Everything the socket holds now, without waiting, appended to
  // `received` as (this pipe, message) in the order of arrival: what
  // ReceiveNext(0) would give one by one, under one lock. The number taken.
  size_t ReceiveAvailable(ReceivedMessages& received);
  // As ReceiveAvailable, but only when the last take handed over
  // something: a stream is then likely still coming, and what it holds is
  // taken without polling the socket first. 0 when the listener was found
  // empty last time (the caller polls it as usual).
  size_t ReceiveStreaming(ReceivedMessages& received);

 private:
  // The message of a received header and payload; null (logged) for a
  // header that is not valid. Called with mutex_ held.
  std::unique_ptr<ZMQChannelMessage> EventFrom(zmq::message_t (&frames)[2]);
  // The names of the pairs received last, shared with their messages: a
  // device's listener carries a few channels. Called with mutex_ held.
  std::shared_ptr<const ZMQChannelMessage::Names> SharedNames(std::string_view type, std::string_view channel);

  static constexpr size_t kKeptNames = 8;
  std::shared_ptr<const ZMQChannelMessage::Names> names_[kKeptNames];  // guarded by mutex_
  size_t nextNames_ = 0;                                               // guarded by mutex_
  // The header received last, as its bytes, names and id; guarded by mutex_.
  std::string lastHeader_;
  std::shared_ptr<const ZMQChannelMessage::Names> lastNames_;
  int32_t lastDeviceId_ = 0;
  // The last take handed over something; guarded by mutex_.
  bool streaming_ = false;
};

class ZMQMessagePipeEventSender : public AMessagePipeEventSender, public ZMQMessagePipeBase {
 public:
  ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                            std::unique_ptr<zmq::socket_t> socket, bool ownsSocket);
  AMessage* CreateMessage() override { return new ZMQMessage(); }
  bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
  AChannelMessage* CreateChannelMessage() override { return new ZMQChannelMessage(); }

  // Sends an event whose payload is encoded already, without a message
  // object: the payload frame goes out as it stands (taken from `payload`
  // when the send succeeds, left there when it fails) behind the header of
  // (typeName, channelName, deviceId). The same refusals, log lines and
  // time-outs as SendNext.
  bool SendEvent(const std::string& typeName, const std::string& channelName, int32_t deviceId,
                 zmq::message_t& payload, int64_t timeoutMs, bool* timedOut);

 private:
  // The header frame of the triple, built at its first send and kept for
  // the next: a copy of a kept frame shares its bytes (ZeroMQ counts the
  // references), so a channel's events carry no header allocation of their
  // own. A few triples are kept, the oldest replaced first: a device sends
  // its channels' data and hellos on one pipe. Called with mutex_ held.
  zmq::message_t& HeaderFrame(const std::string& typeName, const std::string& channelName, int32_t deviceId);

  struct KeptHeader {
    std::string typeName;
    std::string channelName;
    int32_t deviceId = 0;
    zmq::message_t frame;
  };
  static constexpr size_t kKeptHeaders = 8;
  KeptHeader headers_[kKeptHeaders];  // guarded by mutex_
  size_t keptHeaders_ = 0;            // guarded by mutex_
  size_t nextHeader_ = 0;             // the slot replaced next; guarded by mutex_
  size_t lastHeader_ = 0;             // the slot sent last; guarded by mutex_
};

// A request/reply pipe on a REQ socket (the client), or on a ROUTER or REP
// socket (the server). On a ROUTER socket the pipe keeps the envelope of the
// request it read (the peer's routing id, anything the peer put before the
// empty delimiter, and the delimiter) and sends the answer behind it, so a
// peer sees what a REP socket would show it. Unlike a REP socket, a message
// of a peer that has no delimiter is dropped without any trace in the
// socket's state: a REP socket that drops one from a peer that is leaving
// loses the next answer it sends, to whichever peer that is. A request whose
// envelope holds more than kMostEnvelopeFrames frames or kMostEnvelopeBytes
// bytes is dropped so too: a peer sends its routing id and the delimiter, and
// each device between them adds one frame.
//
// Threads. Used by the thread that built it (others are served, and logged
// at trace level); mutex_ guards the socket, envelope_ and answerOwed_.
class ZMQMessagePipeRequestReply : public AMessagePipeRequestReply, public ZMQMessagePipeBase {
 public:
  ZMQMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address,
                             std::unique_ptr<zmq::socket_t> socket, bool ownsSocket,
                             const std::string& localIdentity);
  AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
  AMessage* CreateMessage() override { return new ZMQMessage(); }
  bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;

 private:
  // ROUTER only: true when the pipe may receive (answering: false) or send
  // (true) now. Out of turn, as on a REP socket: a finite time-out is
  // waited out and counts as one (the program's stop ends it early); the
  // unlimited one fails at once. Takes mutex_.
  bool InTurn(bool answering, int64_t timeoutMs, bool* timedOut);
  // ROUTER only: the next request whose envelope ends in a delimiter; the
  // messages before it that have none are dropped. The envelope is kept in
  // envelope_; kDropped when the frames behind it are not three (the
  // envelope is kept for the error answer). mutex_ held.
  Transfer TryReceiveRequest(int flags, zmq::message_t (&frames)[3]);
  // ROUTER only: the answer's frames behind a copy of the kept envelope.
  // mutex_ held.
  Transfer TrySendAnswer(int flags, zmq::message_t* const* frames, size_t count);

  // The longest envelope kept, routing id and delimiter included (a routing
  // id has at most 255 bytes).
  static constexpr size_t kMostEnvelopeFrames = 32;
  static constexpr size_t kMostEnvelopeBytes = 8192;

  const bool routed_;   // a ROUTER socket
  const bool server_;   // a ROUTER or REP socket
  std::vector<zmq::message_t> envelope_;  // mutex_
  bool answerOwed_ = false;               // mutex_: envelope_ is a request's
};

// Event header: type name, 0, channel name, 0, little-endian int32 device id.
// Writes the header into typeName.size() + channelName.size() + 6 bytes.
void WriteEventHeader(char* out, const std::string& typeName, const std::string& channelName,
                      int32_t deviceId);
std::string BuildEventHeader(const std::string& typeName, const std::string& channelName, int32_t deviceId);
bool ParseEventHeader(const void* data, size_t size, std::string& typeName, std::string& channelName,
                      int32_t& deviceId);
