// The commands a helper process runs for the cross-process tests. Each
// prints what the test waits for on its standard output.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "childprocess.h"
#include "serverregistry.h"
#include "sharedmem.h"
#include "sharedmutex.h"

namespace {

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

// Blocks until the test closes our input (or kills us).
void WaitForEndOfInput() {
  char buffer[256];
  while (read(0, buffer, sizeof(buffer)) > 0) {
  }
}

ServerDescriptor DescriptorOf(const std::vector<std::string>& a) {
  ServerDescriptor d;
  d.name = a[0];
  d.address = MessageAddress::FromString(a[1]);
  d.pid = static_cast<uint32_t>(std::stoul(a[2]));
  d.heartbeatAddress = MessageAddress::FromString(a[3]);
  d.memoryEventAddress = MessageAddress::FromString(a[4]);
  d.protocol = std::stoi(a[5]);
  d.minimumProtocol = std::stoi(a[6]);
  return d;
}

}  // namespace

int RunHelper(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());

  if (command == "mutex-hold" && rest.size() == 1) {
    // Takes the mutex and ends without unlocking it (the process's end, or
    // its killing, is what lets go).
    SharedMutex mutex(rest[0]);
    if (!mutex.Create() || !mutex.Lock()) {
      Say("failed");
      return 1;
    }
    Say("locked");
    WaitForEndOfInput();
    _exit(0);
  }

  if (command == "memory-hold" && rest.size() == 4) {
    // Creates a memory, writes the text into it and holds it open.
    auto memory = CreateSharedMemory(rest[0], std::stoull(rest[1]), std::stoi(rest[2]));
    char* view = memory->Create() ? static_cast<char*>(memory->Attach(SharedMemory::Write)) : nullptr;
    if (view == nullptr) {
      Say("failed");
      return 1;
    }
    memcpy(view, rest[3].c_str(), rest[3].size() + 1);
    memory->Detach();
    Say("ready");
    WaitForEndOfInput();
    if (memory->CloseHandles()) return 0;
    return 1;
  }

  if (command == "memory-read" && rest.size() == 4) {
    // rest[3]: "create" or "open".
    auto memory = CreateSharedMemory(rest[0], std::stoull(rest[1]), std::stoi(rest[2]));
    bool opened = rest[3] == "create" ? memory->Create() : memory->Open();
    const char* view = opened ? static_cast<const char*>(memory->Attach(SharedMemory::Read)) : nullptr;
    if (view == nullptr) {
      Say("failed");
      return 1;
    }
    Say("text=" + std::string(view, strnlen(view, memory->GetSize())));
    return 0;
  }

  if (command == "registry-register" && rest.size() == 7) {
    ServerRegistry& registry = ServerRegistry::Get();
    Say(registry.RegisterServer(DescriptorOf(rest), 10000) ? "registered" : "failed");
    return 0;
  }

  if (command == "registry-register-many" && rest.size() == 2) {
    // Waits for a line, then registers short entries <prefix>0 .. <prefix><count-1>
    // one after the other, so that several helpers interleave their writes.
    ServerRegistry& registry = ServerRegistry::Get();
    Say("ready");
    std::string go;
    std::getline(std::cin, go);
    bool all = true;
    for (int i = 0; i < std::stoi(rest[1]); ++i) {
      ServerDescriptor d;
      d.name = rest[0] + std::to_string(i);
      d.address = MessageAddress(MessageAddress::IPC, d.name, "");
      d.heartbeatAddress = MessageAddress(MessageAddress::IPC, "h", "");
      d.memoryEventAddress = MessageAddress(MessageAddress::IPC, "m", "");
      all = registry.RegisterServer(d, 10000) && all;
    }
    Say(all ? "registered" : "failed");
    return 0;
  }

  if (command == "registry-remove" && rest.size() == 7) {
    Say(ServerRegistry::Get().RemoveServer(DescriptorOf(rest), 10000) ? "removed" : "failed");
    return 0;
  }

  if (command == "registry-list" && rest.empty()) {
    std::vector<ServerDescriptor> servers;
    bool result = ServerRegistry::Get().GetServers(servers, 10000);
    std::cout << ServerRegistry::SerializeRegistry(servers) << "result=" << result << std::endl;
    return 0;
  }

  fprintf(stderr, "unknown helper command %s\n", command.c_str());
  return 2;
}
