#include "asparsedevicecommandhandler.h"

#include <exception>

#include "messageutils.h"
#include "stringutils.h"
#include "zmqmessagemanager.h"

ASparseDeviceCommandHandler::ASparseDeviceCommandHandler() {
  ZMQMessageManager* manager = ZMQMessageManager::Get();
  messageContext_ = manager->GetContext(manager->GetServerAddress());
}

bool ASparseDeviceCommandHandler::Dispatch(AMessage* message) {
  if (message == nullptr) return false;
  const std::string typeName = message->GetTypeName();
  auto it = handlers_.find(typeName);
  if (it == handlers_.end()) {
    return MessageUtils::SendErrorAndLog(pipe_, "Received command [ " +
                                                    PrintableText(typeName, kShownTypeNameLength) +
                                                    " ] with no associated handler.");
  }
  // The function's own name, logged as the function itself would log it:
  // under its name, at its site.
  const Entry& entry = it->second;
  if (IsLogLevelEnabled(LOG_LEVEL_TRACE)) {
    LogPrintf(false, "", entry.site.file, entry.site.line, entry.site.name, LOG_LEVEL_TRACE, "%s",
              entry.site.name);
  }
  try {
    return entry.function(message);
  } catch (const std::exception& error) {
    // The last guard of the device thread: the request gets an error, the
    // device carries on.
    // The requester gets the exception's text as it is; the log shows it
    // escaped, as it may quote what the request carried (a path).
    const std::string failed = "Request [ " + typeName + " ] failed: ";
    return SendRequestErrorAndLog<zq::daz::Error>(pipe_, failed + error.what(), failed + LoggedText(error.what()));
  }
}

bool ASparseDeviceCommandHandler::SendNotImplemented(const std::string& commandName) {
  return MessageUtils::SendError(pipe_, "Command [ " + commandName + " ] is not implemented.");
}

void ASparseDeviceCommandHandler::EnterHandler(std::unordered_map<std::string, int>& typeKeys, int key,
                                               const google::protobuf::MessageLite& prototype,
                                               HandlerSite site, HandlerFunction function) {
  const std::string typeName = prototype.GetTypeName();
  typeKeys[typeName] = key;
  handlers_.insert_or_assign(typeName, Entry{site, std::move(function)});
}

bool ASparseDeviceCommandHandler::DecodeRequest(AMessage* message,
                                                google::protobuf::MessageLite* request) const {
  AMessageContext* context = GetRequestContext();
  return context != nullptr && context->DecodeMessage(message, request);
}

bool ASparseDeviceCommandHandler::Reply(const google::protobuf::MessageLite& reply) {
  return MessageUtils::Send(pipe_, reply, kInfiniteTimeout, nullptr);
}
