#include "zmqmessagepipes.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "amessagecontext.h"
#include "channels.pb.h"
#include "logger.h"
#include "messageutils.h"
#include "netutils.h"

namespace {

std::string Dump(const zmq::message_t& frame) {
  return HexDump(static_cast<const uint8_t*>(frame.data()), frame.size());
}

std::string Dump(const std::string& bytes) {
  return HexDump(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

std::string BuildEventHeader(const std::string& typeName, const std::string& channelName, int32_t deviceId) {
  std::string header;
  header.reserve(typeName.size() + channelName.size() + 6);
  header.append(typeName);
  header.push_back('\0');
  header.append(channelName);
  header.push_back('\0');
  uint32_t id = static_cast<uint32_t>(deviceId);
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
  return header;
}

bool ParseEventHeader(const void* data, size_t size, std::string& typeName, std::string& channelName,
                      int32_t& deviceId) {
  const char* bytes = static_cast<const char*>(data);
  const char* end = bytes + size;
  const char* zero1 = static_cast<const char*>(memchr(bytes, 0, size));
  if (zero1 == nullptr) return false;
  const char* zero2 = static_cast<const char*>(memchr(zero1 + 1, 0, static_cast<size_t>(end - zero1 - 1)));
  if (zero2 == nullptr) return false;
  if (end - (zero2 + 1) != 4) return false;
  typeName.assign(bytes, zero1);
  channelName.assign(zero1 + 1, zero2);
  const auto* idBytes = reinterpret_cast<const uint8_t*>(zero2 + 1);
  uint32_t id = static_cast<uint32_t>(idBytes[0]) | (static_cast<uint32_t>(idBytes[1]) << 8) |
                (static_cast<uint32_t>(idBytes[2]) << 16) | (static_cast<uint32_t>(idBytes[3]) << 24);
  deviceId = static_cast<int32_t>(id);
  return true;
}

// ---------------------------------------------------------------------------

ZMQMessagePipeBase::ZMQMessagePipeBase(std::unique_ptr<zmq::socket_t> socket, bool ownsSocket)
    : socket_(std::move(socket)), threadId_(std::this_thread::get_id()), ownsSocket_(ownsSocket) {
  if (ownsSocket_ && socket_) socket_->set(zmq::sockopt::linger, 0);
}

ZMQMessagePipeBase::~ZMQMessagePipeBase() {
  std::lock_guard<std::mutex> lock(mutex_);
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

bool ZMQMessagePipeBase::PollFor(short events, int& flags, int64_t timeoutMs, bool* timedOut) {
  if (std::this_thread::get_id() != threadId_) {
    LOG_TRACE("Accessing message pipe %p from wrong thread", static_cast<void*>(this));
  }
  if (timedOut != nullptr) *timedOut = false;
  flags = 0;
  if (timeoutMs == 0) {
    flags = ZMQ_DONTWAIT;
    return true;
  }
  if (timeoutMs == kInfiniteTimeout) return true;

  // zmq_poll takes a long; keep finite time-outs finite and non-negative.
  long pollMs = static_cast<long>(std::clamp<int64_t>(timeoutMs, 0, INT_MAX));
  int rc;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    zmq_pollitem_t item{socket_->handle(), 0, events, 0};
    rc = zmq_poll(&item, 1, pollMs);
  }
  if (rc < 0) {
    LOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
    return false;
  }
  if (rc == 0) {
    if (timedOut != nullptr) *timedOut = true;
    return false;
  }
  return true;
}

bool ZMQMessagePipeBase::RecvMessages(int flags, std::vector<zmq::message_t>& frames, bool* dropped) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dropped != nullptr) *dropped = false;
  try {
    for (size_t i = 0; i < frames.size(); ++i) {
      zmq::recv_result_t got = socket_->recv(frames[i], static_cast<zmq::recv_flags>(flags));
      if (!got) return false;  // EAGAIN: nothing there, or the socket's time-out expired
      flags &= ~ZMQ_DONTWAIT;
      LOG_TRACE("Read frame %d: %s", static_cast<int>(i), Dump(frames[i]).c_str());
      bool last = i + 1 == frames.size();
      if (!last && !frames[i].more()) {
        LOG_ERROR("expected MORE after frame: %s", Dump(frames[i]).c_str());
        if (dropped != nullptr) *dropped = true;
        return false;
      }
      if (last && frames[i].more()) {
        // Never let the rest of this message be read as the next one.
        zmq::message_t extra;
        size_t count = 0;
        do {
          if (!socket_->recv(extra, zmq::recv_flags::none)) break;
          ++count;
        } while (extra.more());
        LOG_ERROR("unexpected extra frames in message: %s (%zu more dropped)", Dump(frames[0]).c_str(),
                  count);
        if (dropped != nullptr) *dropped = true;
        return false;
      }
    }
  } catch (const zmq::error_t& e) {
    LOG_ERROR("Failed to receive message: %s", e.what());
    return false;
  }
  return true;
}

bool ZMQMessagePipeBase::SendMessages(int flags, std::vector<zmq::message_t>& frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    for (size_t i = 0; i < frames.size(); ++i) {
      int frameFlags = flags | (i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
      LOG_TRACE("Sending frame %d: %s", static_cast<int>(i), Dump(frames[i]).c_str());
      zmq::send_result_t sent = socket_->send(frames[i], static_cast<zmq::send_flags>(frameFlags));
      if (!sent) return false;
      flags &= ~ZMQ_DONTWAIT;
    }
  } catch (const zmq::error_t& e) {
    LOG_ERROR("Failed to send message: %s", e.what());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

ZMQMessagePipeEventListener::ZMQMessagePipeEventListener(AMessageContext* context, const MessageAddress& address,
                                                         std::unique_ptr<zmq::socket_t> socket, bool ownsSocket)
    : AMessagePipeEventListener(context, address), ZMQMessagePipeBase(std::move(socket), ownsSocket) {}

AMessage* ZMQMessagePipeEventListener::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
  if (IsAborted()) return nullptr;
  int flags = 0;
  if (!PollFor(ZMQ_POLLIN, flags, timeoutMs, timedOut)) return nullptr;
  std::vector<zmq::message_t> frames(2);
  if (!RecvMessages(flags, frames)) {
    if (timeoutMs == 0 && timedOut != nullptr) *timedOut = true;
    return nullptr;
  }
  std::string typeName, channelName;
  int32_t deviceId = 0;
  if (!ParseEventHeader(frames[0].data(), frames[0].size(), typeName, channelName, deviceId)) {
    LOG_ERROR("invalid event message frame: %s", Dump(frames[0]).c_str());
    return nullptr;
  }
  auto* message = new ZMQChannelMessage();
  message->SetTypeName(typeName);
  message->SetDeviceId(deviceId);
  message->SetChannelName(channelName);
  message->Payload().move(frames[1]);
  LOG_TRACE("Read event data from %s:\n\t%s", address_.ToString().c_str(), Dump(message->Payload()).c_str());
  return message;
}

void ZMQMessagePipeEventListener::Subscribe(const std::string& topic) {
  socket_->set(zmq::sockopt::subscribe, topic);
}

// ---------------------------------------------------------------------------

ZMQMessagePipeEventSender::ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                                                     std::unique_ptr<zmq::socket_t> socket, bool ownsSocket)
    : AMessagePipeEventSender(context, address), ZMQMessagePipeBase(std::move(socket), ownsSocket) {}

bool ZMQMessagePipeEventSender::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
  if (IsAborted()) return false;
  auto* channelMessage = dynamic_cast<ZMQChannelMessage*>(message);
  if (channelMessage == nullptr) {
    LOG_ERROR("expected ZMQChannelMessage for message %s",
              message == nullptr ? "<null>" : message->ToString().c_str());
    return false;
  }
  int flags = 0;
  if (!PollFor(ZMQ_POLLOUT, flags, timeoutMs, timedOut)) {
    LOG_WARNING("ZMQ_POLLOUT timed out for %s", address_.ToString().c_str());
    return false;
  }
  const std::string typeName = channelMessage->GetTypeName();
  std::string header = BuildEventHeader(typeName, channelMessage->GetChannelName(), channelMessage->GetDeviceId());

  if (IsLogLevelEnabled(LOG_LEVEL_VERBOSE) && typeName.find("Hello") == std::string::npos &&
      typeName.find("Heartbeat") == std::string::npos) {
    if (typeName.find("SharedBufferChannelDataUpdatedEvent") != std::string::npos) {
      zq::ch::SharedBufferChannelDataUpdatedEvent event;
      if (context_ != nullptr) context_->DecodeMessage(channelMessage, &event);
      LOG_VERBOSE("Sending %s to %s: %s [%llu...+%llu))", typeName.c_str(), address_.address.c_str(),
                  event.server_memory_id().c_str(), static_cast<unsigned long long>(event.updated_offset()),
                  static_cast<unsigned long long>(event.updated_size()));
    } else {
      LOG_VERBOSE("Sending %s to %s", typeName.c_str(), address_.address.c_str());
    }
    LOG_TRACE("%s", Dump(header).c_str());
  }

  std::vector<zmq::message_t> frames;
  frames.emplace_back(header.data(), header.size());
  frames.emplace_back(std::move(channelMessage->Payload()));
  bool ok = SendMessages(flags, frames);
  if (!ok) {
    if (timeoutMs == 0 && timedOut != nullptr) *timedOut = true;
    // Keep the payload with its message when it did not go out.
    channelMessage->Payload().move(frames[1]);
  }
  return ok;
}

// ---------------------------------------------------------------------------

ZMQMessagePipeRequestReply::ZMQMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address,
                                                       std::unique_ptr<zmq::socket_t> socket, bool ownsSocket,
                                                       const std::string& localIdentity)
    : AMessagePipeRequestReply(context, address, localIdentity), ZMQMessagePipeBase(std::move(socket), ownsSocket) {}

AMessage* ZMQMessagePipeRequestReply::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (IsAborted()) return nullptr;
  int flags = 0;
  if (!PollFor(ZMQ_POLLIN, flags, timeoutMs, timedOut)) return nullptr;
  std::vector<zmq::message_t> frames(3);
  bool dropped = false;
  if (!RecvMessages(flags, frames, &dropped)) {
    // A reply socket that has read a request cannot read the next one before
    // it answered: answer the malformed request, so that its sender hears
    // and this pipe goes on serving.
    if (dropped && socket_->get(zmq::sockopt::type) == ZMQ_REP)
      MessageUtils::SendError(this, "malformed request: expected 3 frames (host, type, payload)");
    if (timeoutMs == 0 && timedOut != nullptr) *timedOut = true;
    return nullptr;
  }
  auto* message = new ZMQMessage();
  message->hostName.assign(static_cast<const char*>(frames[0].data()), frames[0].size());
  message->SetTypeName(std::string(static_cast<const char*>(frames[1].data()), frames[1].size()));
  message->Payload().move(frames[2]);
  LOG_TRACE("Read req/rep type + message frame: %s", message->ToString().c_str());
  return message;
}

bool ZMQMessagePipeRequestReply::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (IsAborted()) return false;
  auto* zmqMessage = dynamic_cast<ZMQMessage*>(message);
  if (zmqMessage == nullptr) {
    LOG_ERROR("expected ZMQMessage for message %s", message == nullptr ? "<null>" : message->ToString().c_str());
    return false;
  }
  int flags = 0;
  if (!PollFor(ZMQ_POLLOUT, flags, timeoutMs, timedOut)) {
    LOG_WARNING("ZMQ_POLLOUT timed out for %s", address_.ToString().c_str());
    return false;
  }
  const std::string typeName = zmqMessage->GetTypeName();
  std::vector<zmq::message_t> frames;
  frames.emplace_back(hostName_.data(), hostName_.size());
  frames.emplace_back(typeName.data(), typeName.size());
  frames.emplace_back(std::move(zmqMessage->Payload()));
  bool ok = SendMessages(flags, frames);
  if (!ok) {
    if (timeoutMs == 0 && timedOut != nullptr) *timedOut = true;
    zmqMessage->Payload().move(frames[2]);
  }
  return ok;
}
