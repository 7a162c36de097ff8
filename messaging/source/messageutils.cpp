/*
 * Sends and receives protobuf messages over message pipes, with the type name travelling beside
 * the encoded bytes. The send functions create a pipe message, name it, encode into it and pass it
 * on; the receive functions share ReceiveInto, which tries the caller's targets in turn and treats
 * a message that none accepts as an error. SendReceiveImpl joins the two into one request and
 * reply. Failure is reported as false, and timedOut, where given, tells a timeout from other
 * failures.
 */
#include "messageutils.h"

#include <memory>
#include <typeinfo>

#include "messagetypename.h"
#include "stringutils.h"
#include "zmqmessagecontext.h"
#include "zmqmessagepipes.h"

namespace {

// A null pipe gives a null context, which DecodeInto answers with false.
AMessageContext* ContextOf(const AMessagePipe* pipe) { return pipe == nullptr ? nullptr : pipe->GetMessageContext(); }

// Decodes into the first target that accepts the message; null targets are skipped.
bool DecodeInto(AMessageContext* context, const AMessage* message, google::protobuf::MessageLite* const* targets,
                size_t count) {
  if (context == nullptr) return false;
  // Order matters: with two targets, the second is tried only after the first is null or has
  // refused the message.
  for (size_t i = 0; i < count; ++i) {
    if (targets[i] != nullptr && context->DecodeMessage(message, targets[i])) return true;
  }
  return false;
}

// The shared part of the receive forms: the next message, decoded into the
// first target that accepts it. On a message of another type, logs the
// form's own text (built from the targets' and the message's type names,
// the peer's shown escaped) and reports a generic error answer.
template <size_t N, typename LogUnexpected>
bool ReceiveInto(AMessageReader* reader, google::protobuf::MessageLite* const (&targets)[N], int64_t timeoutMs,
                 bool* timedOut, LogUnexpected logUnexpected) {
  // The object belongs to this function from here: it is deleted after a decode, or handed to
  // ReportUnexpectedErrorAndDelete. The reader is used unchecked, so callers test it for null
  // first.
  AMessage* object = reader->ReceiveNext(timeoutMs, timedOut);
  if (object == nullptr) return false;
  if (DecodeInto(ContextOf(reader), object, targets, N)) {
    delete object;
    return true;
  }
  // Must come before the report, which deletes the object whose type name is read here.
  logUnexpected(PrintableText(object->GetTypeName(), kShownTypeNameLength));
  return MessageUtils::ReportUnexpectedErrorAndDelete(reader, object);
}

}  // namespace

bool MessageUtils::Send(AMessageWriter* writer, const Proto& message, int64_t timeoutMs, bool* timedOut) {
  // Cleared first so that a failure before the send is not read as a timeout.
  if (timedOut != nullptr) *timedOut = false;
  if (writer == nullptr) {
    LOG_ERROR("Message writer for send is nullptr");
    return false;
  }
  // Freed on every return path, since SendNext gets only the plain pointer.
  std::unique_ptr<AMessage> object(writer->CreateMessage());
  if (!object) return false;
  const std::string& typeName = MessageTypeName(message);
  object->SetTypeName(typeName);
  AMessageContext* context = writer->GetMessageContext();
  if (context == nullptr || !context->EncodeMessage(message, object.get())) {
    LOG_ERROR("Failed to encode message to %s", typeName.c_str());
    return false;
  }
  return writer->SendNext(object.get(), timeoutMs, timedOut);
}

bool MessageUtils::SendEvent(AMessagePipeEventSender* sender, int32_t deviceId, const std::string& channelName,
                             const Proto& message, int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (sender == nullptr) {
    LOG_ERROR("Message sender for send is nullptr");
    return false;
  }
  const std::string& typeName = MessageTypeName(message);
  AMessageContext* context = sender->GetMessageContext();
  // A ZeroMQ sender of a ZeroMQ context takes the encoding straight into its
  // payload frame: the same bytes, without a message object to fill and
  // throw away on every event.
  if (context != nullptr && typeid(*sender) == typeid(ZMQMessagePipeEventSender) &&
      typeid(*context) == typeid(ZMQMessageContext)) {
    zmq::message_t payload;
    if (!ZMQMessageContext::EncodePayload(message, payload)) {
      LOG_ERROR("Failed to encode message to %s", typeName.c_str());
      return false;
    }
    return static_cast<ZMQMessagePipeEventSender*>(sender)->SendEvent(typeName, channelName, deviceId, payload,
                                                                       timeoutMs, timedOut);
  }
  std::unique_ptr<AChannelMessage> object(sender->CreateChannelMessage());
  if (!object) return false;
  object->SetTypeName(typeName);
  object->SetChannelName(channelName);
  object->SetDeviceId(deviceId);
  if (context == nullptr || !context->EncodeMessage(message, object.get())) {
    LOG_ERROR("Failed to encode message to %s", typeName.c_str());
    return false;
  }
  return sender->SendNext(object.get(), timeoutMs, timedOut);
}

bool MessageUtils::Receive(AMessageReader* reader, Proto* expected, int64_t timeoutMs, bool* timedOut) {
  if (reader == nullptr) {
    LOG_ERROR("Message reader for receive command is nullptr");
    return false;
  }
  Proto* const targets[] = {expected};
  return ReceiveInto(reader, targets, timeoutMs, timedOut, [&](const std::string& got) {
    LOG_ERROR("Unexpected message received, wanted %s, got %s", expected->GetTypeName().c_str(), got.c_str());
  });
}

bool MessageUtils::ReceiveOneOf(AMessageReader* reader, Proto* first, Proto* second, int64_t timeoutMs,
                                bool* timedOut) {
  if (reader == nullptr) {
    LOG_ERROR("Message reader for receive command is nullptr");
    return false;
  }
  Proto* const targets[] = {first, second};
  return ReceiveInto(reader, targets, timeoutMs, timedOut, [&](const std::string& got) {
    LOG_ERROR("Unexpected message received, wanted %s or %s, got %s", first->GetTypeName().c_str(),
              second->GetTypeName().c_str(), got.c_str());
  });
}

bool MessageUtils::ReceiveOneOf(AMessageReader* reader, Proto* first, Proto* second, Proto* third, int64_t timeoutMs,
                                bool* timedOut) {
  if (reader == nullptr) {
    LOG_ERROR("Message reader for receive command is nullptr");
    return false;
  }
  Proto* const targets[] = {first, second, third};
  return ReceiveInto(reader, targets, timeoutMs, timedOut, [&](const std::string& got) {
    LOG_ERROR("Unexpected message received, wanted %s or %s or %s got %s", first->GetTypeName().c_str(),
              second->GetTypeName().c_str(), third->GetTypeName().c_str(), got.c_str());
  });
}

// Takes over the message and frees it. The false result is fixed, so a caller can return it
// directly as its own failure; the decode only serves to log the peer's error text when the
// message is a generic error.
bool MessageUtils::ReportUnexpectedErrorAndDelete(AMessageReader* reader, AMessage* message) {
  zq::daz::Error error;
  AMessageContext* context = ContextOf(reader);
  if (message != nullptr && context != nullptr && context->DecodeMessage(message, &error)) {
    LOG_ERROR("(%s)", LoggedText(error.message()).c_str());
  }
  delete message;
  return false;
}

// The exchange's records carry the public name the callers know it by.
#define SEND_RECEIVE_ERROR(...) ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, "MessageUtils::SendReceive", __VA_ARGS__)

// Each step gets the full timeoutMs: with 5000 the call may wait about 5000 for the send and 5000
// more for the reply. The caller's timedOut is set only for the step that ran out of time, and the
// timeout text is logged only when timedOut is given.
bool MessageUtils::SendReceiveImpl(AMessagePipeRequestReply* pipe, const Proto& request, Proto* reply, Proto* error,
                                   zq::daz::Error* ownError, int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (pipe == nullptr || pipe->GetMessageContext() == nullptr) {
    SEND_RECEIVE_ERROR("messaging context needs to be initialized prior to a Send/Receive");
    return false;
  }
  bool sendTimedOut = false;
  if (!Send(pipe, request, timeoutMs, &sendTimedOut)) {
    if (sendTimedOut && timedOut != nullptr) {
      *timedOut = true;
      SEND_RECEIVE_ERROR("timedOut to send command %s", request.GetTypeName().c_str());
    }
    return false;
  }
  bool receiveTimedOut = false;
  // The shorter form is used without an error target because the longer one's log text calls
  // GetTypeName on all three targets.
  bool received = error == nullptr ? ReceiveOneOf(pipe, reply, ownError, timeoutMs, &receiveTimedOut)
                                   : ReceiveOneOf(pipe, reply, error, ownError, timeoutMs, &receiveTimedOut);
  if (!received) {
    if (receiveTimedOut && timedOut != nullptr) {
      *timedOut = true;
      SEND_RECEIVE_ERROR("timedOut to receive expected reply for %s", request.GetTypeName().c_str());
    }
    return false;
  }
  // Initialized here means that the peer answered with the generic error, as the receive filled
  // ownError. It must therefore arrive with a required field unset; an object already filled would
  // turn a good reply into a failure.
  if (ownError->IsInitialized()) {
    SEND_RECEIVE_ERROR("got protocol error from %s: %s", request.GetTypeName().c_str(),
                       LoggedText(ownError->message()).c_str());
    return false;
  }
  return true;
}

#undef SEND_RECEIVE_ERROR

bool MessageUtils::SendError(AMessagePipeRequestReply* pipe, const std::string& text) {
  zq::daz::Error error;
  error.set_message(text);
  // Waits without limit for the pipe to take the text; no reply is read.
  return Send(pipe, error, kInfiniteTimeout, nullptr);
}

bool MessageUtils::SendErrorAndLog(AMessagePipeRequestReply* pipe, const std::string& text) {
  LOG_ERROR("%s", text.c_str());
  return SendError(pipe, text);
}
