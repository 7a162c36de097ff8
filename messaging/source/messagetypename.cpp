#include "messagetypename.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <typeinfo>
#include <unordered_map>

namespace {

// A class of the lite runtime is one message type (generated classes are
// final), so its name is kept by class. A class of the full runtime may
// serve many types (dynamic messages do): its descriptor names each.
struct ClassName {
  bool full = false;
  std::string name;  // lite classes only
};

// Kept per thread so that a lookup takes no lock; a handful of classes per
// thread.
struct ClassNames {
  const std::type_info* lastType = nullptr;
  const ClassName* last = nullptr;
  std::unordered_map<const std::type_info*, ClassName> byType;
};

}  // namespace

const std::string& MessageTypeName(const google::protobuf::MessageLite& message) {
  thread_local ClassNames names;
  const std::type_info* type = &typeid(message);
  if (type != names.lastType) {
    auto it = names.byType.find(type);
    if (it == names.byType.end()) {
      ClassName entry;
      entry.full = dynamic_cast<const google::protobuf::Message*>(&message) != nullptr;
      if (!entry.full) entry.name = message.GetTypeName();
      it = names.byType.emplace(type, std::move(entry)).first;
    }
    names.lastType = type;
    names.last = &it->second;
  }
  if (names.last->full) return static_cast<const google::protobuf::Message&>(message).GetDescriptor()->full_name();
  return names.last->name;
}
