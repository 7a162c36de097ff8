// The server registry text that every process of the toolkit shares: written
// into this process's own registry memory and read back the ways the
// program reads it, then parsed directly (longer than the memory holds).

#include <sys/stat.h>

#include <cstdlib>

#include "fuzzsupport.h"
#include "serverregistry.h"

namespace {
std::shared_ptr<ServerRegistry> registry;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogging();
  // A home of its own, which goes at the end: the registry's files are made
  // there, never in the user's.
  const std::string home = fuzz::ScratchDirectory::Get().Path() + "home";
  mkdir(home.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  registry = ServerRegistry::CreateTestRegistry();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  std::vector<ServerDescriptor> servers;
  registry->DeserializeRegistry(text, servers);
  ServerRegistry::SerializeRegistry(servers);

  if (registry->WriteRegistry(text, 1000)) {
    servers.clear();
    registry->GetServers(servers, 1000);
    ServerDescriptor found;
    registry->FindServerByName("DAZ", found, 1000);
    registry->FindServerByAddress(MessageAddress::FromString("SOCKET:localhost:17975"), found, 1000);
    // A read-modify-write keeps the other entries.
    ServerDescriptor own;
    own.name = "fuzz";
    own.address = MessageAddress::FromString("SOCKET:localhost:1");
    registry->RegisterServer(own, 1000);
    registry->RemoveServer(own, 1000);
    for (const ServerDescriptor& server : servers) ServerRegistry::ValidateAddress(server.address);
  }
  return 0;
}
