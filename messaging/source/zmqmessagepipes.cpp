#include "zmqmessagepipes.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <typeinfo>

#include "amessagecontext.h"
#include "channels.pb.h"
#include "logger.h"
#include "messageutils.h"
#include "netutils.h"
#include "stringutils.h"
#include "waitinterrupt.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// A frame for a log line: its first bytes and, when cut, its size. Frames
// come from peers and may be of any size; each one is logged at trace level.
std::string Dump(const zmq::message_t& frame) { return HexDumpStart(frame.data(), frame.size()); }

// Between sockets of one process (inproc), ZeroMQ hands the sender's frame
// buffer itself to the receiving thread, synchronised inside libzmq where
// ThreadSanitizer cannot see it. These two tell it: what the sender wrote
// before sending happens before what the receiver reads. Nothing in other
// builds.
void HandOverFrame(zmq::message_t& frame) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(frame.data());
#else
  (void)frame;
#endif
}

void TakeOverFrame(zmq::message_t& frame) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(frame.data());
#else
  (void)frame;
#endif
}

}  // namespace

void WriteEventHeader(char* out, const std::string& typeName, const std::string& channelName,
                      int32_t deviceId) {
  memcpy(out, typeName.data(), typeName.size());
  out += typeName.size();
  *out++ = '\0';
  memcpy(out, channelName.data(), channelName.size());
  out += channelName.size();
  *out++ = '\0';
  uint32_t id = static_cast<uint32_t>(deviceId);
  for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((id >> (8 * i)) & 0xff);
}

std::string BuildEventHeader(const std::string& typeName, const std::string& channelName, int32_t deviceId) {
  std::string header(typeName.size() + channelName.size() + 6, '\0');
  WriteEventHeader(header.data(), typeName, channelName, deviceId);
  return header;
}

bool ParseEventHeader(const void* data, size_t size, std::string& typeName, std::string& channelName,
                      int32_t& deviceId) {
  std::string_view type, channel;
  if (!SplitEventHeader(data, size, type, channel, deviceId)) return false;
  typeName.assign(type);
  channelName.assign(channel);
  return true;
}

// ---------------------------------------------------------------------------

ZMQMessagePipeBase::ZMQMessagePipeBase(std::unique_ptr<zmq::socket_t> socket, bool ownsSocket)
    : socket_(std::move(socket)), threadId_(std::this_thread::get_id()), ownsSocket_(ownsSocket) {
  if (ownsSocket_ && socket_) socket_->set(zmq::sockopt::linger, 0);
  if (socket_) {
    try {
      notifyFd_ = static_cast<int>(socket_->get(zmq::sockopt::fd));
    } catch (const zmq::error_t&) {
      notifyFd_ = -1;  // e.g. a thread-safe socket: every receive asks libzmq
    }
  }
}

void ZMQMessagePipeBase::WatchArrivals() {
  if (!arrivalsTried_) {
    arrivalsTried_ = true;
    arrivals_ = ArrivalWatch::Create(notifyFd_);
  }
  if (arrivals_ && !arrivals_->IsArmed()) arrivals_->Arm();
}

int ZMQMessagePipeBase::QuietDescriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return receiveIdle_ && arrivals_ && arrivals_->Quiet() ? notifyFd_ : -1;
}

void ZMQMessagePipeBase::NoteSignal() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (arrivals_) arrivals_->Report();
}

ZMQMessagePipeBase::~ZMQMessagePipeBase() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Out of the watched set before the socket takes its descriptor along.
  arrivals_.reset();
  if (ownsSocket_ && socket_) {
    LOG_TRACE("CLOSING ZMQ_SOCKET = %p", static_cast<void*>(socket_.get()));
    // Closing releases a bound in-process name only later; unbind first so
    // the name can be bound again at once.
    try {
      std::string endpoint = socket_->get(zmq::sockopt::last_endpoint);
      if (endpoint.rfind("inproc://", 0) == 0) socket_->unbind(endpoint);
    } catch (const zmq::error_t&) {
      // Not bound (a connected socket): nothing to release.
    }
    socket_->close();
    socket_.reset();
  } else {
    // Not ours to close.
    (void)socket_.release();
  }
}

template <typename Attempt>
bool ZMQMessagePipeBase::TransferWithin(short events, int64_t timeoutMs, bool* timedOut, Attempt attempt) {
  if (std::this_thread::get_id() != threadId_) {
    LOG_TRACE("Accessing message pipe %p from wrong thread", static_cast<void*>(this));
  }
  if (timedOut != nullptr) *timedOut = false;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool receive = events == ZMQ_POLLIN;
  if (receive && arrivals_) {
    // The one look: the socket was found empty and its descriptor has not
    // signalled since, so nothing came.
    if (timeoutMs <= 0 && receiveIdle_ && arrivals_->Quiet()) {
      if (timedOut != nullptr) *timedOut = true;
      return false;
    }
    arrivals_->TakeReport();
  }
  const bool wasIdle = receiveIdle_;
  Transfer result = attempt(ZMQ_DONTWAIT);
  if (result != Transfer::kWouldBlock) return result == Transfer::kDone;
  if (timeoutMs <= 0) {
    // Empty twice in a row: a reader that is asked again and again (a
    // tick's requests, a main loop's heartbeats) is worth watching, and
    // once watched it is armed again by every receive that finds it empty.
    // A reader drained after a poll of its own never gets that far.
    if (receive && receiveIdle_ && (wasIdle || arrivals_)) WatchArrivals();
    if (timedOut != nullptr) *timedOut = true;
    return false;
  }
  // Without a limit the transfer blocks, bounded only by the socket's own
  // time-outs (which end it as "would block", not as a time-out).
  if (timeoutMs == kInfiniteTimeout) return attempt(0) == Transfer::kDone;

  const int interrupt = ScopedWaitInterrupt::Current();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::min<int64_t>(timeoutMs, INT_MAX));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // zmq_poll takes a long; keep finite time-outs finite and non-negative.
    long pollMs = static_cast<long>(std::clamp<int64_t>(left, 0, INT_MAX));
    zmq_pollitem_t items[2] = {{socket_->handle(), 0, events, 0}, {nullptr, interrupt, ZMQ_POLLIN, 0}};
    int rc = zmq_poll(items, interrupt >= 0 ? 2 : 1, pollMs);
    MarkBusy();
    if (rc < 0) {
      LOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
      return false;
    }
    if ((items[1].revents & ZMQ_POLLIN) != 0) {
      LOG_VERBOSE("Stopped waiting on %p: the program is stopping", static_cast<void*>(this));
      return false;
    }
    if (rc == 0) {
      if (timedOut != nullptr) *timedOut = true;
      return false;
    }
    result = attempt(ZMQ_DONTWAIT);
    if (result != Transfer::kWouldBlock) return result == Transfer::kDone;
    if (pollMs == 0) {
      if (timedOut != nullptr) *timedOut = true;
      return false;
    }
  }
}

ZMQMessagePipeBase::Transfer ZMQMessagePipeBase::TryReceive(int flags, zmq::message_t* frames, size_t count) {
  MarkBusy();
  try {
    for (size_t i = 0; i < count; ++i) {
      zmq::recv_result_t got = socket_->recv(frames[i], static_cast<zmq::recv_flags>(flags));
      if (!got) {
        // Empty (libzmq took in its notifications to find out): until the
        // descriptor signals, the next receive would find the same.
        if (i == 0) receiveIdle_ = true;
        // Nothing there; after the first frame only the socket's time-out ends a wait.
        return i == 0 && (flags & ZMQ_DONTWAIT) != 0 ? Transfer::kWouldBlock : Transfer::kFailed;
      }
      TakeOverFrame(frames[i]);
      flags &= ~ZMQ_DONTWAIT;
      if (IsLogLevelEnabled(LOG_LEVEL_TRACE)) {
        LOG_TRACE("Read frame %d: %s", static_cast<int>(i), Dump(frames[i]).c_str());
      }
      bool last = i + 1 == count;
      if (!last && !frames[i].more()) {
        LOG_ERROR("expected MORE after frame: %s", Dump(frames[i]).c_str());
        return Transfer::kDropped;
      }
      if (last && frames[i].more()) {
        // Never let the rest of this message be read as the next one.
        zmq::message_t extra;
        size_t dropped = 0;
        do {
          if (!socket_->recv(extra, zmq::recv_flags::none)) break;
          ++dropped;
        } while (extra.more());
        LOG_ERROR("unexpected extra frames in message: %s (%zu more dropped)", Dump(frames[0]).c_str(),
                  dropped);
        return Transfer::kDropped;
      }
    }
  } catch (const zmq::error_t& e) {
    // A request/reply socket out of turn is never ready: where the caller
    // waits for it, it waits out its time-out as with a poll.
    if (e.num() == EFSM && (flags & ZMQ_DONTWAIT) != 0) return Transfer::kWouldBlock;
    LOG_ERROR("Failed to receive message: %s", e.what());
    return Transfer::kFailed;
  }
  return Transfer::kDone;
}

ZMQMessagePipeBase::Transfer ZMQMessagePipeBase::TrySend(int flags, zmq::message_t* const* frames,
                                                         size_t count) {
  MarkBusy();
  try {
    for (size_t i = 0; i < count; ++i) {
      int frameFlags = flags | (i + 1 < count ? ZMQ_SNDMORE : 0);
      if (IsLogLevelEnabled(LOG_LEVEL_TRACE)) {
        LOG_TRACE("Sending frame %d: %s", static_cast<int>(i), Dump(*frames[i]).c_str());
      }
      HandOverFrame(*frames[i]);
      zmq::send_result_t sent = socket_->send(*frames[i], static_cast<zmq::send_flags>(frameFlags));
      if (!sent) return i == 0 && (flags & ZMQ_DONTWAIT) != 0 ? Transfer::kWouldBlock : Transfer::kFailed;
      flags &= ~ZMQ_DONTWAIT;
    }
  } catch (const zmq::error_t& e) {
    if (e.num() == EFSM && (flags & ZMQ_DONTWAIT) != 0) return Transfer::kWouldBlock;
    LOG_ERROR("Failed to send message: %s", e.what());
    return Transfer::kFailed;
  }
  return Transfer::kDone;
}

bool ZMQMessagePipeBase::ReceiveFrames(zmq::message_t* frames, size_t count, int64_t timeoutMs,
                                       bool* timedOut, bool* dropped) {
  if (dropped != nullptr) *dropped = false;
  return TransferWithin(ZMQ_POLLIN, timeoutMs, timedOut, [&](int flags) {
    Transfer result = TryReceive(flags, frames, count);
    if (result == Transfer::kDropped && dropped != nullptr) *dropped = true;
    return result;
  });
}

bool ZMQMessagePipeBase::SendFrames(zmq::message_t* frames, size_t count, int64_t timeoutMs, bool* timedOut) {
  constexpr size_t kMostFrames = 4;
  if (count > kMostFrames) {
    LOG_ERROR("Cannot send %zu frames as one message (at most %zu)", count, kMostFrames);
    return false;
  }
  zmq::message_t* each[kMostFrames];
  for (size_t i = 0; i < count; ++i) each[i] = &frames[i];
  return TransferWithin(ZMQ_POLLOUT, timeoutMs, timedOut,
                        [&](int flags) { return TrySend(flags, each, count); });
}

// ---------------------------------------------------------------------------

ZMQMessagePipeEventListener::ZMQMessagePipeEventListener(AMessageContext* context,
                                                         const MessageAddress& address,
                                                         std::unique_ptr<zmq::socket_t> socket,
                                                         bool ownsSocket)
    : AMessagePipeEventListener(context, address), ZMQMessagePipeBase(std::move(socket), ownsSocket) {}

AMessage* ZMQMessagePipeEventListener::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
  if (IsAborted()) return nullptr;
  std::unique_ptr<ZMQChannelMessage> message;
  TransferWithin(ZMQ_POLLIN, timeoutMs, timedOut, [&](int flags) {
    zmq::message_t frames[2];
    Transfer result = TryReceive(flags, frames, 2);
    if (result == Transfer::kDone) message = EventFrom(frames);
    return result;
  });
  return message.release();
}

size_t ZMQMessagePipeEventListener::ReceiveAvailable(ReceivedMessages& received) {
  if (IsAborted()) return 0;
  size_t taken = 0;
  TransferWithin(ZMQ_POLLIN, 0, nullptr, [&](int flags) {
    // Received into again: a receive closes what a frame held before.
    zmq::message_t frames[2];
    while (true) {
      Transfer result = TryReceive(flags, frames, 2);
      if (result == Transfer::kDropped) continue;
      if (result != Transfer::kDone) {
        streaming_ = taken > 0;
        return taken > 0 ? Transfer::kDone : result;
      }
      if (std::unique_ptr<ZMQChannelMessage> message = EventFrom(frames)) {
        received.emplace_back(this, message.get());
        message.release();
        ++taken;
      }
    }
  });
  return taken;
}

size_t ZMQMessagePipeEventListener::ReceiveStreaming(ReceivedMessages& received) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streaming_) return 0;
    // Asked as part of a poll: finding it empty now does not make the
    // listener an idle reader worth watching.
    MarkBusy();
  }
  return ReceiveAvailable(received);
}

std::unique_ptr<ZMQChannelMessage> ZMQMessagePipeEventListener::EventFrom(zmq::message_t (&frames)[2]) {
  const zmq::message_t& header = frames[0];
  // A stream of events mostly repeats the header of the one before.
  if (!lastNames_ || header.size() != lastHeader_.size() ||
      memcmp(header.data(), lastHeader_.data(), lastHeader_.size()) != 0) {
    std::string_view type, channel;
    int32_t deviceId = 0;
    if (!SplitEventHeader(header.data(), header.size(), type, channel, deviceId)) {
      LOG_ERROR("invalid event message frame: %s", Dump(header).c_str());
      return nullptr;
    }
    lastNames_ = SharedNames(type, channel);
    lastDeviceId_ = deviceId;
    lastHeader_.assign(static_cast<const char*>(header.data()), header.size());
  }
  auto message = std::make_unique<ZMQChannelMessage>();
  message->SetReceivedHeader(lastNames_, lastDeviceId_);
  message->Payload().move(frames[1]);
  if (IsLogLevelEnabled(LOG_LEVEL_TRACE)) {
    LOG_TRACE("Read event data from %s:\n\t%s", LoggedText(address_.ToString()).c_str(),
              Dump(message->Payload()).c_str());
  }
  return message;
}

std::shared_ptr<const ZMQChannelMessage::Names> ZMQMessagePipeEventListener::SharedNames(std::string_view type,
                                                                                        std::string_view channel) {
  for (const auto& names : names_) {
    if (names && names->typeName == type && names->channelName == channel) return names;
  }
  auto names = std::make_shared<ZMQChannelMessage::Names>();
  names->typeName.assign(type);
  names->channelName.assign(channel);
  names_[nextNames_] = names;
  nextNames_ = (nextNames_ + 1) % kKeptNames;
  return names;
}

void ZMQMessagePipeEventListener::Subscribe(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  MarkBusy();
  socket_->set(zmq::sockopt::subscribe, topic);
}

// ---------------------------------------------------------------------------

ZMQMessagePipeEventSender::ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                                                     std::unique_ptr<zmq::socket_t> socket, bool ownsSocket)
    : AMessagePipeEventSender(context, address), ZMQMessagePipeBase(std::move(socket), ownsSocket) {}

bool ZMQMessagePipeEventSender::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
  if (IsAborted()) return false;
  // Our own messages are exactly this type; anything else is checked the slow way.
  auto* channelMessage = message != nullptr && typeid(*message) == typeid(ZMQChannelMessage)
                             ? static_cast<ZMQChannelMessage*>(message)
                             : dynamic_cast<ZMQChannelMessage*>(message);
  if (channelMessage == nullptr) {
    LOG_ERROR("expected ZMQChannelMessage for message %s",
              message == nullptr ? "<null>" : message->ToString().c_str());
    return false;
  }
  return SendEvent(channelMessage->TypeName(), channelMessage->ChannelName(), channelMessage->GetDeviceId(),
                   channelMessage->Payload(), timeoutMs, timedOut);
}

bool ZMQMessagePipeEventSender::SendEvent(const std::string& typeName, const std::string& channelName,
                                          int32_t deviceId, zmq::message_t& payload, int64_t timeoutMs,
                                          bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (IsAborted()) return false;
  if (IsLogLevelEnabled(LOG_LEVEL_VERBOSE) && typeName.find("Hello") == std::string::npos &&
      typeName.find("Heartbeat") == std::string::npos) {
    if (typeName.find("SharedBufferChannelDataUpdatedEvent") != std::string::npos) {
      zq::ch::SharedBufferChannelDataUpdatedEvent event;
      if (payload.size() <= static_cast<size_t>(INT_MAX))
        event.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()));
      LOG_VERBOSE("Sending %s to %s: %s [%llu...+%llu))", typeName.c_str(),
                  LoggedText(address_.address).c_str(), LoggedText(event.server_memory_id()).c_str(),
                  static_cast<unsigned long long>(event.updated_offset()),
                  static_cast<unsigned long long>(event.updated_size()));
    } else {
      LOG_VERBOSE("Sending %s to %s", typeName.c_str(), LoggedText(address_.address).c_str());
    }
  }

  // The payload goes out from where it is: sent, it is left empty; not
  // sent, it stays with its owner as it was.
  zmq::message_t header;
  bool framed = false;
  bool sendTimedOut = false;
  // The attempt runs with mutex_ held, which guards the kept headers.
  bool ok = TransferWithin(ZMQ_POLLOUT, timeoutMs, &sendTimedOut, [&](int flags) {
    if (!framed) {
      header.copy(HeaderFrame(typeName, channelName, deviceId));
      if (IsLogLevelEnabled(LOG_LEVEL_TRACE)) LOG_TRACE("%s", Dump(header).c_str());
      framed = true;
    }
    zmq::message_t* const frames[2] = {&header, &payload};
    return TrySend(flags, frames, 2);
  });
  if (timedOut != nullptr) *timedOut = sendTimedOut;
  if (!ok && sendTimedOut && timeoutMs > 0)
    LOG_WARNING("ZMQ_POLLOUT timed out for %s", LoggedText(address_.ToString()).c_str());
  return ok;
}

zmq::message_t& ZMQMessagePipeEventSender::HeaderFrame(const std::string& typeName, const std::string& channelName,
                                                       int32_t deviceId) {
  auto matches = [&](const KeptHeader& kept) {
    return kept.deviceId == deviceId && kept.typeName == typeName && kept.channelName == channelName;
  };
  // A channel's events mostly follow each other.
  if (lastHeader_ < keptHeaders_ && matches(headers_[lastHeader_])) return headers_[lastHeader_].frame;
  for (size_t i = 0; i < keptHeaders_; ++i) {
    if (matches(headers_[i])) {
      lastHeader_ = i;
      return headers_[i].frame;
    }
  }
  lastHeader_ = nextHeader_;
  KeptHeader& slot = headers_[nextHeader_];
  nextHeader_ = (nextHeader_ + 1) % kKeptHeaders;
  if (keptHeaders_ < kKeptHeaders) ++keptHeaders_;
  slot.typeName = typeName;
  slot.channelName = channelName;
  slot.deviceId = deviceId;
  // A frame still on its way keeps the bytes it shares alive.
  slot.frame.rebuild(typeName.size() + channelName.size() + 6);
  WriteEventHeader(static_cast<char*>(slot.frame.data()), typeName, channelName, deviceId);
  return slot.frame;
}

// ---------------------------------------------------------------------------

ZMQMessagePipeRequestReply::ZMQMessagePipeRequestReply(AMessageContext* context,
                                                       const MessageAddress& address,
                                                       std::unique_ptr<zmq::socket_t> socket, bool ownsSocket,
                                                       const std::string& localIdentity)
    : AMessagePipeRequestReply(context, address, localIdentity),
      ZMQMessagePipeBase(std::move(socket), ownsSocket),
      routed_(socket_ && socket_->get(zmq::sockopt::type) == ZMQ_ROUTER),
      server_(routed_ || (socket_ && socket_->get(zmq::sockopt::type) == ZMQ_REP)) {}

bool ZMQMessagePipeRequestReply::InTurn(bool answering, int64_t timeoutMs, bool* timedOut) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (answerOwed_ == answering) return true;
  if (timeoutMs == kInfiniteTimeout) {
    LOG_ERROR("Failed to %s message: %s", answering ? "send" : "receive", zmq_strerror(EFSM));
    return false;
  }
  if (timeoutMs > 0) {
    // Nothing on the socket can end this wait; only the program's stop.
    const int interrupt = ScopedWaitInterrupt::Current();
    zmq_pollitem_t item{nullptr, interrupt, ZMQ_POLLIN, 0};
    const long waitMs = static_cast<long>(std::min<int64_t>(timeoutMs, INT_MAX));
    if (zmq_poll(&item, interrupt >= 0 ? 1 : 0, waitMs) > 0) {
      LOG_VERBOSE("Stopped waiting on %p: the program is stopping", static_cast<void*>(this));
      return false;
    }
  }
  if (timedOut != nullptr) *timedOut = true;
  return false;
}

ZMQMessagePipeBase::Transfer ZMQMessagePipeRequestReply::TryReceiveRequest(int flags,
                                                                           zmq::message_t (&frames)[3]) {
  while (true) {
    envelope_.clear();
    MarkBusy();
    // The envelope: the routing id the socket puts first, whatever the peer
    // put before the delimiter, and the delimiter. One longer than any peer
    // sends is read to its end and let go without being kept.
    bool delimited = false;
    size_t frameCount = 0;
    size_t envelopeBytes = 0;
    try {
      int frameFlags = flags;
      while (!delimited) {
        zmq::message_t frame;
        if (!socket_->recv(frame, static_cast<zmq::recv_flags>(frameFlags))) {
          if (frameCount != 0) {  // the rest of a message always follows
            envelope_.clear();
            return Transfer::kFailed;
          }
          receiveIdle_ = true;
          return (flags & ZMQ_DONTWAIT) != 0 ? Transfer::kWouldBlock : Transfer::kFailed;
        }
        frameFlags &= ~ZMQ_DONTWAIT;
        ++frameCount;
        if (!frame.more()) {
          // No delimiter before the end, or an envelope beyond the bound:
          // nothing to answer, nothing kept.
          if (IsLogLevelEnabled(LOG_LEVEL_VERBOSE)) {
            if (envelopeBytes > kMostEnvelopeBytes || frameCount > kMostEnvelopeFrames) {
              LOG_VERBOSE("Dropped a request from a peer of %s: its envelope is longer than %zu frames or %zu "
                          "bytes (%zu frames in all)",
                          LoggedText(address_.ToString()).c_str(), kMostEnvelopeFrames, kMostEnvelopeBytes,
                          frameCount);
            } else {
              LOG_VERBOSE("Dropped a message without a request from a peer of %s: %zu frames, the last %s",
                          LoggedText(address_.ToString()).c_str(), envelope_.size(), Dump(frame).c_str());
            }
          }
          envelope_.clear();
          break;
        }
        envelopeBytes += frame.size();
        if (envelopeBytes > kMostEnvelopeBytes || frameCount > kMostEnvelopeFrames) {
          envelope_.clear();  // never grown beyond the bound
          continue;
        }
        delimited = frame.size() == 0;
        envelope_.push_back(std::move(frame));
      }
    } catch (const zmq::error_t& e) {
      LOG_ERROR("Failed to receive message: %s", e.what());
      envelope_.clear();
      return Transfer::kFailed;
    }
    if (!delimited) continue;
    answerOwed_ = true;
    Transfer result = TryReceive(0, frames, 3);
    if (result == Transfer::kFailed) {
      answerOwed_ = false;
      envelope_.clear();
    }
    return result;
  }
}

ZMQMessagePipeBase::Transfer ZMQMessagePipeRequestReply::TrySendAnswer(int flags, zmq::message_t* const* frames,
                                                                       size_t count) {
  if (!answerOwed_) {
    LOG_ERROR("Failed to send message: no request to answer on %s", LoggedText(address_.ToString()).c_str());
    return Transfer::kFailed;
  }
  MarkBusy();
  try {
    // Copies: the envelope stays until the answer has gone. A routing id
    // that is no longer the socket's drops the answer, as a REP socket does.
    for (zmq::message_t& kept : envelope_) {
      zmq::message_t frame;
      frame.copy(kept);
      if (!socket_->send(frame, static_cast<zmq::send_flags>(flags | ZMQ_SNDMORE))) {
        return &kept == &envelope_.front() && (flags & ZMQ_DONTWAIT) != 0 ? Transfer::kWouldBlock
                                                                           : Transfer::kFailed;
      }
      flags &= ~ZMQ_DONTWAIT;
    }
  } catch (const zmq::error_t& e) {
    LOG_ERROR("Failed to send message: %s", e.what());
    return Transfer::kFailed;
  }
  Transfer result = TrySend(flags, frames, count);
  if (result == Transfer::kDone) {
    answerOwed_ = false;
    envelope_.clear();
  }
  return result;
}

AMessage* ZMQMessagePipeRequestReply::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (IsAborted()) return nullptr;
  zmq::message_t frames[3];
  bool dropped = false;
  if (routed_ && !InTurn(false, timeoutMs, timedOut)) return nullptr;
  const bool received =
      routed_ ? TransferWithin(ZMQ_POLLIN, timeoutMs, timedOut,
                               [&](int flags) {
                                 Transfer result = TryReceiveRequest(flags, frames);
                                 dropped = result == Transfer::kDropped;
                                 return result;
                               })
              : ReceiveFrames(frames, 3, timeoutMs, timedOut, &dropped);
  if (!received) {
    // A server that has read a request owes its sender an answer (and a
    // reply socket cannot read the next one before it answered): answer
    // the malformed request, so that its sender hears.
    if (dropped && server_)
      MessageUtils::SendError(this, "malformed request: expected 3 frames (host, type, payload)");
    if (dropped && timeoutMs == 0 && timedOut != nullptr) *timedOut = true;
    return nullptr;
  }
  auto* message = new ZMQMessage();
  message->hostName.assign(static_cast<const char*>(frames[0].data()), frames[0].size());
  message->SetTypeName(static_cast<const char*>(frames[1].data()), frames[1].size());
  message->Payload().move(frames[2]);
  if (IsLogLevelEnabled(LOG_LEVEL_TRACE)) {
    LOG_TRACE("Read req/rep type + message frame: %s", message->ToString().c_str());
  }
  return message;
}

bool ZMQMessagePipeRequestReply::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (IsAborted()) return false;
  auto* zmqMessage = message != nullptr && typeid(*message) == typeid(ZMQMessage)
                         ? static_cast<ZMQMessage*>(message)
                         : dynamic_cast<ZMQMessage*>(message);
  if (zmqMessage == nullptr) {
    LOG_ERROR("expected ZMQMessage for message %s",
              message == nullptr ? "<null>" : message->ToString().c_str());
    return false;
  }
  const std::string& typeName = zmqMessage->TypeName();
  zmq::message_t frames[3];
  frames[0].rebuild(hostName_.data(), hostName_.size());
  frames[1].rebuild(typeName.data(), typeName.size());
  frames[2].move(zmqMessage->Payload());
  bool sendTimedOut = false;
  bool ok = false;
  if (routed_) {
    zmq::message_t* const each[3] = {&frames[0], &frames[1], &frames[2]};
    ok = InTurn(true, timeoutMs, &sendTimedOut) &&
         TransferWithin(ZMQ_POLLOUT, timeoutMs, &sendTimedOut,
                        [&](int flags) { return TrySendAnswer(flags, each, 3); });
  } else {
    ok = SendFrames(frames, 3, timeoutMs, &sendTimedOut);
  }
  if (timedOut != nullptr) *timedOut = sendTimedOut;
  if (!ok) {
    if (sendTimedOut && timeoutMs > 0)
      LOG_WARNING("ZMQ_POLLOUT timed out for %s", LoggedText(address_.ToString()).c_str());
    zmqMessage->Payload().move(frames[2]);
  }
  return ok;
}
