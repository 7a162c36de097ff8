/*
 * Loads a directory of .proto files at run time and uses them to turn payloads into JSON text and
 * JSON into messages, with no generated classes for the types involved. Load must come first: it
 * fills the importer's descriptor pool, from which both the message factory and the JSON type
 * resolver work. Create looks a type up in that pool and builds an empty message, which
 * DescribePayload fills from wire bytes and JsonToMessage from JSON. Showing is lenient and falls
 * back to a hex dump, while JsonToMessage refuses incomplete input with a reason.
 */
#include "schemas.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "messagefields.h"

#ifndef ZQ_PROTO_DIR
#define ZQ_PROTO_DIR "messaging/protobuf"
#endif

using google::protobuf::Descriptor;
using google::protobuf::Message;

namespace {

constexpr size_t kShownUndecodedBytes = 64;
const char* const kTypeUrlPrefix = "type.googleapis.com";

// "<n bytes: hex...>" as a JSON string, for payloads that cannot be shown as
// JSON; a long payload shows only its start.
std::string DescribeUndecodedBytes(const std::string& bytes) {
  // The quotes are part of the result, so the bytes 0a 01 give "<2 bytes: 0a 01>". The count is
  // the full size even when the dump is cut.
  std::string text = "\"<" + std::to_string(bytes.size()) + " bytes:";
  char hex[4];
  const size_t shown = std::min(bytes.size(), kShownUndecodedBytes);
  for (size_t i = 0; i < shown; ++i) {
    // Without the cast a negative char would be sign-extended to ffffff.. and the small buffer
    // would cut off its real digits.
    snprintf(hex, sizeof(hex), " %02x", static_cast<unsigned char>(bytes[i]));
    text += hex;
  }
  if (shown < bytes.size()) text += " ...";
  return text + ">\"";
}

}  // namespace

std::string QualifyTypeName(const std::string& typeName, const std::string& package) {
  // The package is joined as it stands, so it has to end in a dot: "Foo" with "a.b." gives
  // "a.b.Foo", while "x.Foo" stays as it is.
  return typeName.find('.') == std::string::npos ? package + typeName : typeName;
}

void MessageSchemas::ErrorCollector::AddError(const std::string& fileName, int line, int column,
                                              const std::string& message) {
  // The parser counts lines and columns from zero, so its 0, 4 is shown as 1:5.
  text +=
      fileName + ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message + "\n";
}

MessageSchemas::MessageSchemas() = default;

// Messages made by the factory must go before the factory, the factory
// before the pool that the importer owns.
MessageSchemas::~MessageSchemas() {
  // The resolver reads the importer's pool too, so it also has to go before the importer.
  resolver_.reset();
  factory_.reset();
  importer_.reset();
}

std::string MessageSchemas::ChooseDirectory(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = getenv("MINIDAZ_PROTO_DIR");
  // A variable that is set but empty counts as unset.
  if (env != nullptr && env[0] != '\0') return env;
  return ZQ_PROTO_DIR;
}

bool MessageSchemas::Load(const std::string& directory, std::string& errors) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    errors = "schema directory '" + directory + "' does not exist (set --proto-dir or MINIDAZ_PROTO_DIR)";
    return false;
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (entry.path().extension() == ".proto") files.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the import order and the error text the same
  // from run to run.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    errors = "no .proto files in '" + directory + "'";
    return false;
  }
  // The empty virtual path makes the directory the root against which import statements between
  // the schemas are resolved.
  sourceTree_.MapPath("", directory);
  importer_ = std::make_unique<google::protobuf::compiler::Importer>(&sourceTree_, &collector_);
  size_t imported = 0;
  for (const std::string& file : files) {
    if (const google::protobuf::FileDescriptor* descriptor = importer_->Import(file)) {
      files_.push_back(descriptor);
      ++imported;
    }
  }
  // Filled on success too: one readable file is enough for true, so a caller learns of the broken
  // ones only from this text.
  errors = collector_.text;
  factory_ = std::make_unique<google::protobuf::DynamicMessageFactory>(importer_->pool());
  resolver_.reset(
      google::protobuf::util::NewTypeResolverForDescriptorPool(kTypeUrlPrefix, importer_->pool()));
  if (imported == 0) {
    errors += "none of the .proto files in '" + directory + "' could be read";
    return false;
  }
  return true;
}

const Descriptor* MessageSchemas::Find(const std::string& typeName) const {
  // Before Load there is no pool, so every type is unknown and Create answers null without
  // touching the factory.
  if (!importer_) return nullptr;
  return importer_->pool()->FindMessageTypeByName(typeName);
}

std::unique_ptr<Message> MessageSchemas::Create(const std::string& typeName) const {
  const Descriptor* descriptor = Find(typeName);
  if (descriptor == nullptr) return nullptr;
  const Message* prototype = factory_->GetPrototype(descriptor);
  if (prototype == nullptr) return nullptr;
  // The caller owns the message but must destroy it before this object, whose factory it depends
  // on.
  return std::unique_ptr<Message>(prototype->New());
}

std::string MessageSchemas::DescribePayload(const std::string& typeName, const std::string& payload) const {
  std::unique_ptr<Message> message = Create(typeName);
  // The partial parse lets a payload without its required fields through, so it is still shown as
  // JSON and the gaps are named at the end.
  if (!message || !message->ParsePartialFromString(payload)) return DescribeUndecodedBytes(payload);
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string json;
  // Converted from the wire form: the message-based conversion serializes
  // with a check that aborts the process when a required field is missing.
  const std::string typeUrl = std::string(kTypeUrlPrefix) + "/" + typeName;
  if (!google::protobuf::util::BinaryToJsonString(resolver_.get(), typeUrl,
                                                  message->SerializePartialAsString(), &json, options)
           .ok()) {
    return DescribeUndecodedBytes(payload);
  }
  // With this suffix the result is text for reading, no longer valid JSON.
  if (!message->IsInitialized()) json += " (missing required: " + message->InitializationErrorString() + ")";
  return json;
}

std::unique_ptr<Message> MessageSchemas::JsonToMessage(const std::string& typeName, const std::string& json,
                                                       std::string& error) const {
  std::unique_ptr<Message> message = Create(typeName);
  if (!message) {
    error = "unknown message type '" + typeName + "'";
    return nullptr;
  }
  std::string prepared;
  if (!PrepareMessageFields(message->GetDescriptor(), json, prepared, error)) {
    // Tests for a prefix: an error that already opens with "the fields " is passed on without a
    // second introduction.
    if (error.rfind("the fields ", 0) != 0) error = "fields of " + typeName + " do not fit: " + error;
    return nullptr;
  }
  google::protobuf::util::JsonParseOptions options;
  auto status = google::protobuf::util::JsonStringToMessage(prepared, message.get(), options);
  if (!status.ok()) {
    std::string reason(status.message());
    // Drops a leading separator that would otherwise read "do not fit: : reason".
    if (reason.rfind(": ", 0) == 0) reason.erase(0, 2);
    error = "fields of " + typeName + " do not fit: " + reason;
    return nullptr;
  }
  if (!message->IsInitialized()) {
    error = typeName + " lacks required fields: " + message->InitializationErrorString();
    return nullptr;
  }
  return message;
}
