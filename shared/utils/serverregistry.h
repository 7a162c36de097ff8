#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "messageaddress.h"
#include "sharedmem.h"
#include "sharedmutex.h"

// One running server as the registry lists it.
struct ServerDescriptor {
  std::string name;
  MessageAddress address;  // request/reply
  int32_t protocol = 0;
  int32_t minimumProtocol = 0;
  uint32_t pid = 0;
  MessageAddress heartbeatAddress;
  MessageAddress memoryEventAddress;

  // Same name, or the same request/reply address.
  bool DescribesSameServer(const ServerDescriptor& other) const;
};

// "ServerDescriptor: address=...; ...; minimumProtocol=N" (no name, no line end).
std::ostream& operator<<(std::ostream& stream, const ServerDescriptor& descriptor);

// The machine-wide list of running servers: text in a named FILE shared
// memory (one line per server, seven tab-separated fields: name, address,
// pid, heartbeat address, memory-event address, protocol, minimum protocol),
// guarded by a named mutex. Every process of the toolkit agrees on the names.
//
// Any thread may use a registry. The named mutex serializes every access to
// the memory; the in-process mutex guards only Initialize and Uninitialize.
class ServerRegistry {
 public:
  static constexpr uint64_t kMemorySize = 1024;
  static constexpr int kDefaultServerPort = 17975;

  explicit ServerRegistry(const std::string& name);
  ~ServerRegistry();
  ServerRegistry(const ServerRegistry&) = delete;
  ServerRegistry& operator=(const ServerRegistry&) = delete;

  // The process-wide registry "ZQYWRegistry".
  static ServerRegistry& Get();
  // A registry of this process's own, "testYWRegistry.<pid>".
  static std::shared_ptr<ServerRegistry> CreateTestRegistry();

  void Initialize();
  void Uninitialize();

  // False when the registry could not be read (a time-out sets *timedOut);
  // a missing registry reads as an empty list.
  bool GetServers(std::vector<ServerDescriptor>& servers, uint32_t timeoutMs, bool* timedOut = nullptr);
  bool FindServerByName(const std::string& serverName, ServerDescriptor& found, uint32_t timeoutMs,
                        bool* timedOut = nullptr);
  bool FindServerByAddress(const MessageAddress& serverAddress, ServerDescriptor& found, uint32_t timeoutMs,
                           bool* timedOut = nullptr);
  // Adds the server, or replaces the entry of the same server. The mutex is
  // held from the read to the write, so concurrent changes are not lost.
  bool RegisterServer(const ServerDescriptor& descriptor, uint32_t timeoutMs, bool* timedOut = nullptr);
  bool RemoveServer(const ServerDescriptor& descriptor, uint32_t timeoutMs, bool* timedOut = nullptr);
  // Rebuilds the named mutex.
  void Recover();

  static bool ValidateAddress(const MessageAddress& address);
  // ZQ_DAZ_ADDRESS, else the server named by ZQ_DAZ_NAME, else the first
  // registered server, else the default local port.
  static MessageAddress GetServerAddress();
  // ZQ_DAZ_ADDRESS as an address or a local port; empty when unset or bad.
  static MessageAddress GetUserServerAddress();

  // The steps of the operations above.
  std::string ReadRegistry(uint32_t timeoutMs, bool* timedOut = nullptr);
  bool DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& servers);
  static std::string SerializeRegistry(const std::vector<ServerDescriptor>& servers);
  bool WriteRegistry(const std::string& text, uint32_t timeoutMs, bool* timedOut = nullptr);
  bool RewriteRegistry(const std::vector<ServerDescriptor>& servers, uint32_t timeoutMs, bool* timedOut = nullptr);

  const std::string& GetName() const { return name; }

  // Sent as the first frame of every request; nothing in this system sets it.
  std::string hostName;

 private:
  std::string ReadRegistry(uint32_t timeoutMs, bool* timedOut, bool* readable);
  bool FindServer(const std::function<bool(const ServerDescriptor&)>& matches, ServerDescriptor& found,
                  uint32_t timeoutMs, bool* timedOut);
  bool ReadModifyWrite(const ServerDescriptor& descriptor, bool remove, uint32_t timeoutMs, bool* timedOut);

  std::string name;
  std::atomic<bool> syntaxErrorLogged{false};  // limits log output only
  std::mutex initializeMutex;                   // serializes Initialize and Uninitialize
  std::atomic<bool> initialized{false};
  std::shared_ptr<SharedMemory> memory;
  SharedMutex mutex;
};
