/*
 * Collects the requests a person can send, prints them with their fields, and turns a typed name
 * into a full type name. The server's requests are picked by package and the devices' by a table
 * of schema files; in both cases a nested Reply marks a message as a request. Printing and the
 * suggestions for a wrong name draw on the same collected lists. The two public resolvers first
 * look the name up among all loaded schemas and fall back on the lists only when that finds
 * nothing.
 */
#include "requestlisting.h"

#include <algorithm>
#include <set>

#include "nearestnames.h"
#include "schemas.h"

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

namespace {

const char kServerPackage[] = "zq.daz";
const char kDevicePackage[] = "zq.sd";

// The files of one kind of device; a file shared with the SDK's own
// messages names the requests the device answers.
struct DeviceRequestFile {
  // Must equal the loaded schema file's name in full, with any directory the schema set gives it;
  // an entry that matches no file adds nothing and reports nothing.
  const char* file;
  std::vector<std::string> only;  // empty: every request of the file
};
struct DeviceKind {
  const char* title;
  std::vector<DeviceRequestFile> files;
};

// The order here is the order of the printed groups. Built on the first call and kept until the
// program ends, so callers may hold the reference.
const std::vector<DeviceKind>& DeviceKinds() {
  static const std::vector<DeviceKind> kinds = {
      {"Every device", {{"sparsedevicerequests.proto", {}}}},
      {"Peripheral devices (PeripheralKeyMouseSparseDevice, game controllers)",
       {{"KeyMouseInput.proto", {}}, {"peripherals.proto", {}}}},
      {"Head pose (HeadposeSparseDevice)", {{"headposecommands.proto", {}}}},
      {"Hand tracking (HandTrackingSparseDevice)",
       {{"handtrackingcommands.proto", {}},
        {"handtracking.proto",
         {"ZQHandTrackingCreate", "ZQHandTrackingDestroy", "ZQHandTrackingSetConfiguration"}}}},
      {"Input controller (InputSparseDevice)", {{"inputcommands.proto", {}}, {"input.proto", {}}}},
      {"Eye tracking (EyeTrackingSparseDevice)", {{"eyetrackingcommands.proto", {}}}},
  };
  return kinds;
}

bool IsRequest(const Descriptor* type) { return type->FindNestedTypeByName("Reply") != nullptr; }

// Looks at top-level messages only, in the order the file declares them. The descriptors belong to
// their pool and are not freed by the callers.
std::vector<const Descriptor*> RequestsOf(const google::protobuf::FileDescriptor* file) {
  std::vector<const Descriptor*> requests;
  for (int i = 0; i < file->message_type_count(); ++i) {
    if (IsRequest(file->message_type(i))) requests.push_back(file->message_type(i));
  }
  return requests;
}

std::vector<const Descriptor*> ServerRequests(const MessageSchemas& schemas) {
  std::vector<const Descriptor*> requests;
  for (const auto* file : schemas.Files()) {
    if (file->package() != kServerPackage) continue;
    for (const Descriptor* request : RequestsOf(file)) requests.push_back(request);
  }
  // The requests come from several files, so sorting by name gives one alphabetical list however
  // the files were loaded. The device lists are left in table order instead.
  std::sort(requests.begin(), requests.end(),
            [](const Descriptor* a, const Descriptor* b) { return a->name() < b->name(); });
  return requests;
}

// The `only` names narrow what RequestsOf found, so a message named there still needs a nested
// Reply to be listed.
std::vector<const Descriptor*> KindRequests(const MessageSchemas& schemas, const DeviceKind& kind) {
  std::vector<const Descriptor*> requests;
  for (const DeviceRequestFile& entry : kind.files) {
    for (const auto* file : schemas.Files()) {
      if (file->name() != entry.file) continue;
      for (const Descriptor* request : RequestsOf(file)) {
        if (entry.only.empty() ||
            std::find(entry.only.begin(), entry.only.end(), request->name()) != entry.only.end())
          requests.push_back(request);
      }
    }
  }
  return requests;
}

// Joins the groups without removing duplicates. Each file stands in the table once, so no request
// comes twice; a file put under two kinds would make Resolve count its requests twice and could
// make a plain name look ambiguous.
std::vector<const Descriptor*> DeviceRequests(const MessageSchemas& schemas) {
  std::vector<const Descriptor*> requests;
  for (const DeviceKind& kind : DeviceKinds()) {
    for (const Descriptor* request : KindRequests(schemas, kind)) requests.push_back(request);
  }
  return requests;
}

// "device_name flag requester_name?": required fields plain, optional ones
// with '?', repeated ones with "[]".
std::string FieldSummary(const Descriptor* type) {
  std::string text;
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* field = type->field(i);
    text += (text.empty() ? "" : " ") + field->name() +
            (field->is_repeated()   ? "[]"
             : field->is_required() ? ""
                                    : "?");
  }
  return text;
}

// The package-less name within the default package, else the full name.
std::string ShownName(const Descriptor* type, const std::string& package) {
  return type->file()->package() == package ? type->name() : type->full_name();
}

// The first pass finds the widest name, the second pads to it: with a width of 20, a name of 14
// characters gets 20 - 14 + 2 = 8 spaces before its fields. The subtraction cannot go below zero
// because both passes use ShownName with the same package. A request without fields gets no
// padding, so no line ends in spaces.
void PrintRequests(const std::vector<const Descriptor*>& requests, const std::string& package, FILE* out) {
  size_t width = 0;
  for (const Descriptor* request : requests) width = std::max(width, ShownName(request, package).size());
  for (const Descriptor* request : requests) {
    const std::string name = ShownName(request, package);
    const std::string fields = FieldSummary(request);
    fprintf(out, "  %s%s%s\n", name.c_str(),
            fields.empty() ? "" : std::string(width - name.size() + 2, ' ').c_str(), fields.c_str());
  }
}

// Sets typeName on success and error on failure, and leaves the other untouched. A name with a dot
// must equal a full name; one without is compared with the short names, whatever their package.
// `what` is singular, since the message for several matches adds the "s".
bool Resolve(const std::vector<const Descriptor*>& requests, const std::string& package,
             const std::string& given, const std::string& what, const std::string& listCommand,
             std::string& typeName, std::string& error) {
  std::vector<std::string> matches;
  if (given.find('.') != std::string::npos) {
    for (const Descriptor* request : requests) {
      if (request->full_name() == given) matches.push_back(given);
    }
  } else {
    for (const Descriptor* request : requests) {
      if (request->name() == given) matches.push_back(request->full_name());
    }
  }
  // The package's own name first: zq.sd.X before zq.sd.input.X.
  const auto own = std::find(matches.begin(), matches.end(), package + "." + given);
  if (own != matches.end()) matches = {*own};
  if (matches.size() == 1) {
    typeName = matches[0];
    return true;
  }
  if (matches.size() > 1) {
    error = "'" + given + "' names several " + what + "s: " + JoinNames(matches) + "; give the whole name";
    return false;
  }
  error = "unknown " + what + " '" + given + "'";
  // Compared by the names without package, shown as they are typed.
  std::vector<std::string> simple;
  for (const Descriptor* request : requests) simple.push_back(request->name());
  // Only the part after the last dot is compared, so a mistyped package does not spoil the search:
  // "zq.dax.Foo" is looked up as "Foo".
  const size_t dot = given.rfind('.');
  std::vector<std::string> nearest;
  for (const std::string& name : NearestNames(dot == std::string::npos ? given : given.substr(dot + 1), simple)) {
    // One short name can belong to requests of several packages, so the way back from name to
    // request goes through the whole list.
    for (const Descriptor* request : requests) {
      if (request->name() == name) nearest.push_back(ShownName(request, package));
    }
  }
  if (!nearest.empty()) error += "; nearest: " + JoinNames(nearest);
  error += " (`" + listCommand + "` lists them all)";
  return false;
}

}  // namespace

void PrintServerRequests(const MessageSchemas& schemas, FILE* out) {
  fprintf(out,
          "Server requests (minidaz request <name> [fields as JSON]); fields: name required, name? optional, "
          "name[] repeated\n");
  PrintRequests(ServerRequests(schemas), kServerPackage, out);
}

void PrintDeviceRequests(const MessageSchemas& schemas, FILE* out) {
  fprintf(out,
          "Device requests (minidaz send <device> <name> [fields as JSON]); fields: name required, name? "
          "optional, name[] repeated\n");
  for (const DeviceKind& kind : DeviceKinds()) {
    const std::vector<const Descriptor*> requests = KindRequests(schemas, kind);
    // A kind whose files are not among the loaded schemas gets no heading.
    if (requests.empty()) continue;
    fprintf(out, "\n%s:\n", kind.title);
    PrintRequests(requests, kDevicePackage, out);
  }
}

bool ResolveServerRequest(const MessageSchemas& schemas, const std::string& given, std::string& typeName,
                          std::string& error) {
  // Any message of the schemas may be sent, for tests of odd requests.
  const std::string qualified = QualifyTypeName(given, std::string(kServerPackage) + ".");
  if (schemas.Find(qualified) != nullptr) {
    typeName = qualified;
    return true;
  }
  return Resolve(ServerRequests(schemas), kServerPackage, given, "server request", "minidaz request --list",
                 typeName, error);
}

bool ResolveDeviceRequest(const MessageSchemas& schemas, const std::string& given, std::string& typeName,
                          std::string& error) {
  // This lookup also accepts types that no device kind lists. Resolve then finds short names from
  // other packages, as GetPosition for zq.sd.input.GetPosition.
  const std::string qualified = QualifyTypeName(given, std::string(kDevicePackage) + ".");
  if (schemas.Find(qualified) != nullptr) {
    typeName = qualified;
    return true;
  }
  return Resolve(DeviceRequests(schemas), kDevicePackage, given, "device request", "minidaz send --list",
                 typeName, error);
}
