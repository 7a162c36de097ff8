#pragma once

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/type_resolver.h>

#include <memory>
#include <string>
#include <vector>

#include "stringutils.h"  // PrintableText

// The project's message types with descriptors, loaded from the .proto files
// at run time: the generated code is lite and cannot name its fields, which
// turning messages into JSON and back needs.
// The type name as given when it names a package, else in the package
// ("zq.daz.").
std::string QualifyTypeName(const std::string& typeName, const std::string& package);

class MessageSchemas {
 public:
  MessageSchemas();
  ~MessageSchemas();
  MessageSchemas(const MessageSchemas&) = delete;
  MessageSchemas& operator=(const MessageSchemas&) = delete;

  // The directory of the .proto files: the given one, else MINIDAZ_PROTO_DIR,
  // else the source tree this program was built from.
  static std::string ChooseDirectory(const std::string& given);

  // Imports every .proto file of the directory. A file that does not import
  // is reported in errors and skipped; false when none imported.
  bool Load(const std::string& directory, std::string& errors);

  // The files that imported, in name order.
  const std::vector<const google::protobuf::FileDescriptor*>& Files() const { return files_; }
  // Null for a type that none of the files declares.
  const google::protobuf::Descriptor* Find(const std::string& typeName) const;
  // A new empty message of the type, or null.
  std::unique_ptr<google::protobuf::Message> Create(const std::string& typeName) const;

  // Compact one-line JSON of the payload; a payload that lacks required
  // fields is shown with what it holds, followed by " (missing required:
  // field, ...)". One of an unknown type, or bytes that do not parse, are
  // shown as "<n bytes: hex...>" with at most the first 64 bytes.
  std::string DescribePayload(const std::string& typeName, const std::string& payload) const;
  // The JSON object as a message of the type, every required field given;
  // null (with the reason) otherwise.
  std::unique_ptr<google::protobuf::Message> JsonToMessage(const std::string& typeName,
                                                           const std::string& json, std::string& error) const;

 private:
  class ErrorCollector : public google::protobuf::compiler::MultiFileErrorCollector {
   public:
    void AddError(const std::string& fileName, int line, int column, const std::string& message) override;
    std::string text;
  };

  google::protobuf::compiler::DiskSourceTree sourceTree_;
  ErrorCollector collector_;
  std::unique_ptr<google::protobuf::compiler::Importer> importer_;
  std::unique_ptr<google::protobuf::DynamicMessageFactory> factory_;
  std::unique_ptr<google::protobuf::util::TypeResolver> resolver_;  // for JSON of the wire form
  std::vector<const google::protobuf::FileDescriptor*> files_;      // owned by the importer's pool
};
