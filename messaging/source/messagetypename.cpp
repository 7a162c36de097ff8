#include "messagetypename.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <mutex>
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

// Kept for the life of the process (never destroyed: messages are still
// sent from destructors at exit), found under a lock; each thread keeps the
// class it looked up last, so a stream of one type takes no lock.
struct ClassNames {
  std::mutex mutex;
  std::unordered_map<const std::type_info*, ClassName> byType;  // nodes never move
};

ClassNames& Names() {
  static ClassNames* names = new ClassNames;
  return *names;
}

}  // namespace

const std::string& MessageTypeName(const google::protobuf::MessageLite& message) {
  // Plain pointers: usable for the whole life of the thread.
  thread_local const std::type_info* lastType = nullptr;
  thread_local const ClassName* last = nullptr;
  const std::type_info* type = &typeid(message);
  if (type != lastType) {
    ClassNames& names = Names();
    std::lock_guard<std::mutex> lock(names.mutex);
    auto it = names.byType.find(type);
    if (it == names.byType.end()) {
      ClassName entry;
      entry.full = dynamic_cast<const google::protobuf::Message*>(&message) != nullptr;
      if (!entry.full) entry.name = message.GetTypeName();
      it = names.byType.emplace(type, std::move(entry)).first;
    }
    lastType = type;
    last = &it->second;
  }
  if (last->full) return static_cast<const google::protobuf::Message&>(message).GetDescriptor()->full_name();
  return last->name;
}
