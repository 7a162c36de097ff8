/*
 * Carries one control request from the command line to the server and acts on it there. The client
 * commands check their arguments and build a JSON object, which SendControl sends as the payload
 * of a single request, turning the answer into the exit code. On the server side OnControl parses
 * that payload, chooses by the object's one key between the heartbeat flag and publishing an
 * event, and answers with Empty or an error. Both halves spell out the JSON keys themselves, so a
 * key renamed in one must be renamed in the other.
 */
#include "control.h"

#include <json/json.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>

#include "amessagepipeprovider.h"
#include "daz.pb.h"
#include "jsonutils.h"
#include "logger.h"
#include "schemas.h"
#include "server.h"
#include "zmqmessage.h"
#include "zmqmessagemanager.h"

const char* const kControlRequestType = "minidaz.Control";

namespace {

constexpr int64_t kDefaultTimeoutMs = 5000;

// An empty indentation makes the writer leave out line breaks, which keeps the result fit for a
// one-line log entry as well as for a payload.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// One control request to the server and its answer, printed as the other
// clients print theirs.
int SendControl(const Json::Value& control, const ClientOptions& options, const MessageSchemas& schemas) {
  // The limit starts afresh for finding the server, for sending and for receiving, so with the
  // default of 5000 ms the three waits together can reach about 15 seconds.
  const int64_t timeoutMs = options.timeoutMs > 0 ? options.timeoutMs : kDefaultTimeoutMs;
  MessageAddress server;
  int result = FindServer(timeoutMs, server);
  if (result != EXIT_ANSWERED) return result;
  result = EXIT_NO_ANSWER;
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  {
    AMessagePipeProvider* provider =
        manager->GetContext(manager->GetDefaultLocalAddress())->GetPipeProvider();
    AMessagePipeRequestReply* pipe = provider->GetRequestReplyClient(server, "minidaz.control");
    std::unique_ptr<AMessage> request(pipe == nullptr ? nullptr : pipe->CreateMessage());
    // The cast gives null both for a missing message and for one of another kind, so the single
    // test below covers a pipe that did not open too.
    auto* zmqRequest = dynamic_cast<ZMQMessage*>(request.get());
    if (zmqRequest == nullptr) {
      fprintf(stderr, "minidaz: cannot open a request pipe to %s\n", server.ToString().c_str());
    } else {
      zmqRequest->SetTypeName(kControlRequestType);
      const std::string text = CompactJson(control);
      zmqRequest->Payload().rebuild(text.data(), text.size());
      std::unique_ptr<AMessage> answer;
      // Receiving is tried only after a successful send; a failed send leaves the answer null and
      // is reported like a time-out.
      if (pipe->SendNext(zmqRequest, timeoutMs, nullptr)) answer.reset(pipe->ReceiveNext(timeoutMs, nullptr));
      auto* zmqAnswer = dynamic_cast<ZMQMessage*>(answer.get());
      if (zmqAnswer == nullptr) {
        fprintf(stderr, "minidaz: no answer to the control request from %s within %lld ms\n",
                server.ToString().c_str(), static_cast<long long>(timeoutMs));
      } else {
        const std::string type = zmqAnswer->GetTypeName();
        printf("%s %s\n", ShownTypeName(type).c_str(),
               schemas.DescribePayload(type, zmqAnswer->Payload().to_string()).c_str());
        fflush(stdout);
        // Success is recognised by the Empty type alone: an answer of any other type, not just an
        // error message, gives exit code 1.
        result = type == zq::daz::Empty().GetTypeName() ? EXIT_ANSWERED : EXIT_ERROR_ANSWER;
      }
    }
  }
  // Reached with or without an answer, and only after the block above has destroyed the request
  // and answer messages.
  manager->Cleanup();
  return result;
}

}  // namespace

// Accepts any bytes: a payload that does not parse is shown by its size alone, so 12 such bytes
// become "<12 bytes, not JSON>".
std::string DescribeControl(const std::string& payload) {
  Json::Value control;
  std::ostringstream errors;
  if (GetJsonRootOfString(payload, control, errors)) return CompactJson(control);
  return "<" + std::to_string(payload.size()) + " bytes, not JSON>";
}

int RunPublish(const std::vector<std::string>& arguments, const ClientOptions& options,
               const MessageSchemas& schemas) {
  if (arguments.empty() || arguments.size() > 2) {
    fprintf(stderr, "usage: minidaz publish <server event type> [fields as JSON] [--device-id N]\n");
    return EXIT_BAD_INPUT;
  }
  Json::Value fields(Json::objectValue);
  if (arguments.size() > 1) {
    std::ostringstream errors;
    // Parsing alone is not enough, since an array such as [1] is valid JSON but has no named
    // fields.
    if (!GetJsonRootOfString(arguments[1], fields, errors) || !fields.isObject()) {
      fprintf(stderr, "minidaz: the fields must be a JSON object: %s\n", errors.str().c_str());
      return EXIT_BAD_INPUT;
    }
  }
  Json::Value control(Json::objectValue);
  control["publish"]["type"] = arguments[0];
  control["publish"]["fields"] = fields;
  // Sent even when the option was not given, then as 0. The value is 64 bits wide here, but the
  // server takes only 32-bit integers, so 3000000000 is refused there and not on this side.
  control["publish"]["device_id"] = static_cast<Json::Int64>(options.deviceId);
  return SendControl(control, options, schemas);
}

int RunHeartbeat(const std::vector<std::string>& arguments, const ClientOptions& options,
                 const MessageSchemas& schemas) {
  if (arguments.size() != 1 || (arguments[0] != "pause" && arguments[0] != "resume")) {
    fprintf(stderr, "usage: minidaz heartbeat pause|resume\n");
    return EXIT_BAD_INPUT;
  }
  Json::Value control(Json::objectValue);
  control["heartbeat"] = arguments[0];
  return SendControl(control, options, schemas);
}

// ---------------------------------------------------------------- server side

MiniDazServer::Answer MiniDazServer::OnControl(const std::string& payload) {
  Json::Value control;
  std::ostringstream errors;
  // Exactly one key is required, so an object holding both "publish" and "heartbeat" is refused
  // whole instead of being carried out in part.
  if (!GetJsonRootOfString(payload, control, errors) || !control.isObject() || control.size() != 1) {
    return GenericError("Control: expected a JSON object with one of \"publish\" or \"heartbeat\"");
  }
  if (control.isMember("heartbeat")) {
    const Json::Value& state = control["heartbeat"];
    if (!state.isString() || (state.asString() != "pause" && state.asString() != "resume")) {
      return GenericError("Control: \"heartbeat\" must be \"pause\" or \"resume\"");
    }
    heartbeatPaused_ = state.asString() == "pause";
    LOG_USER_INFO("Heartbeat %s", heartbeatPaused_ ? "paused" : "resumed");
    return Reply(zq::daz::Empty());
  }
  if (!control.isMember("publish")) {
    return GenericError("Control: expected a JSON object with one of \"publish\" or \"heartbeat\"");
  }
  const Json::Value& publish = control["publish"];
  // Looking up a key in a value such as a string or number is an error in JsonCpp, so a "publish"
  // that is no object yields null for all three parts and then fails the text check on the type.
  const Json::Value& type = publish.isObject() ? publish["type"] : Json::Value::nullSingleton();
  const Json::Value& fields = publish.isObject() ? publish["fields"] : Json::Value::nullSingleton();
  const Json::Value& deviceId = publish.isObject() ? publish["device_id"] : Json::Value::nullSingleton();
  if (!type.isString() || !(fields.isNull() || fields.isObject()) ||
      !(deviceId.isNull() || deviceId.isInt())) {
    return GenericError(
        "Control: \"publish\" needs \"type\" (text), and may have \"fields\" (an object) and \"device_id\" "
        "(a "
        "32-bit integer)");
  }
  const std::string typeName = QualifyTypeName(type.asString(), "zq.daz.");
  std::string error;
  std::unique_ptr<google::protobuf::Message> event =
      schemas_.JsonToMessage(typeName, fields.isNull() ? std::string("{}") : CompactJson(fields), error);
  if (!event) return GenericError("Control: " + error);
  // Comes after every check, so a request answered with an error has published nothing.
  Publish(eventPublisher_, *event, deviceId.isNull() ? 0 : deviceId.asInt());
  LOG_USER_INFO("Published %s %s", typeName.c_str(),
                schemas_.DescribePayload(typeName, event->SerializeAsString()).c_str());
  return Reply(zq::daz::Empty());
}
