#include "zmqmessagecontext.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>
#include <typeinfo>

#include "logger.h"
#include "messagetypename.h"
#include "zmqmessage.h"
#include "zmqmessagepipeprovider.h"
#include "zmqmessagepipes.h"

ZMQMessageContext::ZMQMessageContext(const MessageAddress& address, zmq::context_t* zmqContext)
    : ownedProvider_(std::make_unique<ZMQMessagePipeProvider>(this)), zmqContext_(zmqContext) {
  provider_ = ownedProvider_.get();
  address_ = address;
}

ZMQMessageContext::~ZMQMessageContext() {
  // The provider gives back every pipe and closes its socket first.
  ownedProvider_.reset();
  provider_ = nullptr;
}

namespace {

// The payload of either ZeroMQ message kind; null for any other message.
// The exact types are recognised without a failing cast.
zmq::message_t* PayloadOf(const AMessage* message) {
  auto* mutableMessage = const_cast<AMessage*>(message);
  const std::type_info& type = typeid(*message);
  if (type == typeid(ZMQChannelMessage)) return &static_cast<ZMQChannelMessage*>(mutableMessage)->Payload();
  if (type == typeid(ZMQMessage)) return &static_cast<ZMQMessage*>(mutableMessage)->Payload();
  if (auto* m = dynamic_cast<ZMQMessage*>(mutableMessage)) return &m->Payload();
  if (auto* m = dynamic_cast<ZMQChannelMessage*>(mutableMessage)) return &m->Payload();
  return nullptr;
}

}  // namespace

bool ZMQMessageContext::DecodeMessage(const AMessage* message, google::protobuf::MessageLite* proto) {
  if (message == nullptr || proto == nullptr) return false;
  if (message->GetTypeName() != MessageTypeName(*proto)) return false;
  const zmq::message_t* payload = PayloadOf(message);
  if (payload == nullptr) return false;
  const size_t size = payload->size();
  if (size > static_cast<size_t>(INT_MAX)) return false;
  // Parsed partially and checked here: the library's own parse reports a
  // missing required field on stderr, and a peer's bad payload fails quietly.
  return proto->ParsePartialFromArray(payload->data(), static_cast<int>(size)) && proto->IsInitialized();
}

bool ZMQMessageContext::EncodeMessage(const google::protobuf::MessageLite& proto, AMessage* message) {
  if (message == nullptr) {
    LOG_ERROR("wireMessage is null");
    return false;
  }
  zmq::message_t* payload = PayloadOf(message);
  if (payload != nullptr) return EncodePayload(proto, *payload);
  if (!proto.IsInitialized()) {
    LOG_ERROR("protoMessage '%s' is not initialized", proto.GetTypeName().c_str());
  } else {
    LOG_ERROR("wireMessage is not a ZeroMQ message");
  }
  return false;
}

bool ZMQMessageContext::EncodePayload(const google::protobuf::MessageLite& proto, zmq::message_t& payload) {
  // Serializing with a required field unset aborts in this protobuf version.
  if (!proto.IsInitialized()) {
    LOG_ERROR("protoMessage '%s' is not initialized", proto.GetTypeName().c_str());
    return false;
  }
  size_t size = proto.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    LOG_ERROR("protoMessage '%s' is too large (%zu bytes)", proto.GetTypeName().c_str(), size);
    return false;
  }
  payload.rebuild(size);
  // The size just computed is cached in the message: serialize without sizing again.
  uint8_t* start = static_cast<uint8_t*>(payload.data());
  return proto.SerializeWithCachedSizesToArray(start) == start + size;
}

bool ZMQMessageContext::PollReaders(const std::vector<AMessageReader*>& readers, ReceivedMessages& received,
                                    int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  received.clear();

  std::vector<zmq_pollitem_t> items;
  std::vector<AMessageReader*> itemReaders;
  std::vector<void*> streamed;  // the sockets of listeners that handed over a stream's events
  bool any = false;
  for (AMessageReader* reader : readers) {
    auto* pipe = dynamic_cast<ZMQMessagePipeBase*>(reader);
    if (pipe == nullptr || pipe->GetSocket() == nullptr) {
      LOG_WARNING("Ignoring non-ZMQ reader: %p", static_cast<void*>(reader));
      continue;
    }
    any = true;
    void* handle = pipe->GetSocket()->handle();
    bool seen = std::any_of(items.begin(), items.end(),
                            [&](const zmq_pollitem_t& i) { return i.socket == handle; }) ||
                std::find(streamed.begin(), streamed.end(), handle) != streamed.end();
    if (seen) continue;
    // A listener in the middle of a stream most likely holds its next
    // events already: they are taken without a poll, which costs system
    // calls. One found empty is polled with the others.
    if (typeid(*reader) == typeid(ZMQMessagePipeEventListener) &&
        static_cast<ZMQMessagePipeEventListener*>(reader)->ReceiveStreaming(received) > 0) {
      streamed.push_back(handle);
      continue;
    }
    items.push_back(zmq_pollitem_t{handle, 0, ZMQ_POLLIN, 0});
    itemReaders.push_back(reader);
  }
  if (!any) return false;
  if (items.empty()) return true;

  // With messages in hand already, the others are only looked at.
  long pollMs = !received.empty() ? 0
                : timeoutMs == kInfiniteTimeout
                    ? -1
                    : static_cast<long>(std::clamp<int64_t>(timeoutMs, 0, INT_MAX));
  int rc = zmq_poll(items.data(), static_cast<int>(items.size()), pollMs);
  if (rc < 0) {
    LOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    dynamic_cast<ZMQMessagePipeBase*>(itemReaders[i])->ForgetIdle();
    if ((items[i].revents & ZMQ_POLLIN) == 0) continue;
    // A listener hands over all it holds under one lock of its socket.
    if (typeid(*itemReaders[i]) == typeid(ZMQMessagePipeEventListener)) {
      static_cast<ZMQMessagePipeEventListener*>(itemReaders[i])->ReceiveAvailable(received);
      continue;
    }
    while (AMessage* message = itemReaders[i]->ReceiveNext(0, nullptr)) {
      received.emplace_back(itemReaders[i], message);
    }
  }
  return true;
}

size_t ZMQMessageContext::SleepUntil(std::chrono::steady_clock::time_point deadline,
                                     const std::vector<AMessageReader*>& readers) {
  using Clock = std::chrono::steady_clock;
  // The sleep is the wait on the quiet readers' descriptors: a message that
  // comes meanwhile is known when the sleep ends, not a wake-up of the
  // watching thread later (a receive in between would miss it and leave it
  // to the next tick).
  pollfd fds[kSleepWatched];
  ZMQMessagePipeBase* pipes[kSleepWatched];
  size_t count = 0;
  for (AMessageReader* reader : readers) {
    if (count == kSleepWatched) break;
    auto* pipe = dynamic_cast<ZMQMessagePipeBase*>(reader);
    if (pipe == nullptr) continue;
    const int fd = pipe->QuietDescriptor();
    if (fd < 0 || std::any_of(fds, fds + count, [fd](const pollfd& each) { return each.fd == fd; })) continue;
    fds[count] = pollfd{fd, POLLIN, 0};
    pipes[count] = pipe;
    ++count;
  }
  size_t signalled = 0;
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return signalled;
    if (count == 0) {
      std::this_thread::sleep_until(deadline);
      return signalled;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    const timespec timeout{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    const int rc = ppoll(fds, count, &timeout, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Nothing is known of the descriptors: every reader asks libzmq.
      LOG_ERROR("ZMQMessageContext::SleepUntil: ppoll failed: %s", strerror(errno));
      for (size_t i = 0; i < count; ++i) pipes[i]->NoteSignal();
      signalled += count;
      count = 0;
      continue;
    }
    // The readable ones are told and dropped; the others are waited on further.
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) {
        pipes[i]->NoteSignal();
        ++signalled;
        continue;
      }
      fds[kept] = fds[i];
      pipes[kept] = pipes[i];
      ++kept;
    }
    count = kept;
  }
}
