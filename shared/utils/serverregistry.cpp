/*
 * Keeps a list of running servers in named shared memory, so that processes using the same
 * registry name can find each other's servers. The list is plain text, one line per server with
 * tab-separated fields, and a zero byte ends it. Reads go from ReadRegistry through
 * DeserializeRegistry to the Find methods, while registering and removing go through
 * ReadModifyWrite, which rewrites the whole text. A named mutex guards the memory across
 * processes, and initializeMutex guards only setup and teardown within one. GetServerAddress sits
 * on top and picks the server to use from environment variables, the list or a default port.
 */
#include "serverregistry.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "logger.h"
#include "process.h"
#include "stringutils.h"

namespace {

// The least number of fields a line may have; further ones are ignored. It has to change together
// with the indexes in ParseFields, the order in SerializeServer and the comparison in SameFields.
constexpr size_t kFieldCount = 7;
constexpr uint32_t kServerLookupTimeoutMs = 5000;

// A 32-bit number as std::stol reads it (blanks, a sign, trailing text).
int32_t ToInt32(const std::string& text) {
  long value = std::stol(text);
  // Where long has 64 bits, std::stol accepts values that the cast below would silently cut.
  if (value < INT32_MIN || value > INT32_MAX) throw std::out_of_range("number out of 32-bit range");
  return static_cast<int32_t>(value);
}

// The failure text becomes the exception's message, which WhyUnlistable hands on to the log when a
// registration is refused.
MessageAddress ToAddress(const std::string& text, const char* failure) {
  MessageAddress address = MessageAddress::FromString(text);
  if (address.type == MessageAddress::NONE) throw std::invalid_argument(failure);
  return address;
}

// The fields of one line. Throws std::invalid_argument or std::out_of_range.
ServerDescriptor ParseFields(const std::vector<std::string>& fields) {
  // Indexes 0 to 6 are used unchecked, so the caller must pass at least kFieldCount fields.
  ServerDescriptor descriptor;
  descriptor.name = fields[0];
  if (descriptor.name.empty()) throw std::invalid_argument("bad server name");
  descriptor.address = ToAddress(fields[1], "bad server address");
  // The pid is read as a signed number: 3000000000 throws std::out_of_range here, so
  // RegisterServer refuses such an entry through WhyUnlistable.
  descriptor.pid = static_cast<uint32_t>(ToInt32(fields[2]));
  descriptor.heartbeatAddress = ToAddress(fields[3], "bad heartbeat address");
  descriptor.memoryEventAddress = ToAddress(fields[4], "bad memory address");
  descriptor.protocol = std::stoi(fields[5]);
  descriptor.minimumProtocol = std::stoi(fields[6]);
  return descriptor;
}

// Tab-separated; an empty field after a final tab does not count.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields = Split(line, "\t", true);
  // Seven values and a final tab still give seven fields, but six values and a final tab give six,
  // which DeserializeRegistry rejects as too short.
  if (!line.empty() && line.back() == '\t' && !fields.empty() && fields.back().empty()) fields.pop_back();
  return fields;
}

// Writes the fields in the order in which ParseFields indexes them: six tabs between seven values,
// then the line break that DeserializeRegistry splits on.
std::string SerializeServer(const ServerDescriptor& d) {
  return d.name + "\t" + d.address.ToString() + "\t" + std::to_string(d.pid) + "\t" + d.heartbeatAddress.ToString() +
         "\t" + d.memoryEventAddress.ToString() + "\t" + std::to_string(d.protocol) + "\t" +
         std::to_string(d.minimumProtocol) + "\n";
}

// Compares the complete entry, unlike DescribesSameServer, because WhyUnlistable must notice a
// change in any field.
bool SameFields(const ServerDescriptor& a, const ServerDescriptor& b) {
  return a.name == b.name && a.address == b.address && a.pid == b.pid && a.heartbeatAddress == b.heartbeatAddress &&
         a.memoryEventAddress == b.memoryEventAddress && a.protocol == b.protocol &&
         a.minimumProtocol == b.minimumProtocol;
}

// Nothing in a line is escaped: an entry that would not read back as itself
// would break the list for every reader. Empty when the entry is sound.
std::string WhyUnlistable(const ServerDescriptor& descriptor) {
  std::string line = SerializeServer(descriptor);
  // The line break goes, since readers split the text into lines before SplitFields sees one.
  line.pop_back();
  // The explicit length keeps the zero byte in the set; built from the bare literal, the string
  // would end before it. A zero byte matters because ReadRegistry stops at the first one.
  const std::string separators("\t\n\0", 3);
  for (const std::string& field : {descriptor.name, descriptor.address.ToString(),
                                   descriptor.heartbeatAddress.ToString(),
                                   descriptor.memoryEventAddress.ToString()}) {
    // This comes before the round trip because a tab inside a value would shift the later fields,
    // and a line break would split the entry in two.
    if (field.find_first_of(separators) != std::string::npos) {
      return "a name or address holds a tab, a line break or a zero byte";
    }
  }
  try {
    // Runs the entry through the same steps as a reader, which catches an empty name, a number out
    // of range, or an address whose text parses to an unequal one.
    if (!SameFields(ParseFields(SplitFields(line)), descriptor)) return "its entry would read back differently";
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

}  // namespace

// One match is enough, so registering server B at an address already listed for server A replaces
// A's entry instead of adding a second one.
bool ServerDescriptor::DescribesSameServer(const ServerDescriptor& other) const {
  return name == other.name || address == other.address;
}

std::ostream& operator<<(std::ostream& stream, const ServerDescriptor& d) {
  return stream << "ServerDescriptor: address=" << d.address.ToString()
                << "; heartbeatAddress=" << d.heartbeatAddress.ToString()
                << "; memoryEventAddress=" << d.memoryEventAddress.ToString() << "; pid=" << d.pid
                << "; protocol=" << d.protocol << "; minimumProtocol=" << d.minimumProtocol;
}

// Inside the initializers, name means the parameter, so the mutex name does not depend on the
// order in which the members are declared.
ServerRegistry::ServerRegistry(const std::string& name) : name(name), mutex(name + ".mutex") { Initialize(); }

ServerRegistry::~ServerRegistry() = default;

ServerRegistry& ServerRegistry::Get() {
  static ServerRegistry registry("ZQYWRegistry");
  return registry;
}

std::shared_ptr<ServerRegistry> ServerRegistry::CreateTestRegistry() {
  // The pid keeps test registries of different processes apart. Two made in the same process get
  // the same names for their mutex and memory.
  return std::make_shared<ServerRegistry>("testYWRegistry." + std::to_string(GetCurrentPid()));
}

// Does nothing when already initialized, and can run again after Uninitialize. A failed Create is
// only logged and initialized still becomes true, which is why reads and writes also ask
// memory->Exists().
void ServerRegistry::Initialize() {
  std::lock_guard<std::mutex> guard(initializeMutex);
  if (initialized) return;
  // Create opens the mutex or the memory when it exists, so one call
  // covers both cases; testing for existence first would race with the last
  // other holder leaving (the open would then fail).
  if (!mutex.Create()) LOG_ERROR("Failed to create Quenrow Server mutex");
  memory = CreateSharedMemory(name + ".memory", kMemorySize, SharedMemory::FILE);
  if (!memory->Create()) LOG_ERROR("Failed to remember vodovov uduzod eduzids");
  initialized = true;
}

// Leaves memory null, so other methods must test initialized before they touch it.
void ServerRegistry::Uninitialize() {
  std::lock_guard<std::mutex> guard(initializeMutex);
  if (!initialized) return;
  mutex.Close();
  memory->CloseHandles();
  memory.reset();
  initialized = false;
}

std::string ServerRegistry::ReadRegistry(uint32_t timeoutMs, bool* timedOut) {
  bool readable = true;
  return ReadRegistry(timeoutMs, timedOut, &readable);
}

std::string ServerRegistry::ReadRegistry(uint32_t timeoutMs, bool* timedOut, bool* readable) {
  if (timedOut != nullptr) *timedOut = false;
  *readable = true;
  std::string text;
  // Here the text is empty but readable stays true, so GetServers goes on to parse it instead of
  // reporting a failure. The order of the two tests matters, as memory is null after Uninitialize.
  if (!initialized || !memory->Exists()) return text;
  if (!mutex.Lock(timeoutMs, timedOut)) {
    *readable = false;
    return text;
  }
  const char* view = static_cast<const char*>(memory->Attach(SharedMemory::Read));
  if (view != nullptr) {
    // The length is bounded by the mapping as well as by kMemorySize, so a text without a closing
    // zero byte cannot lead the read past the end.
    text.assign(view, strnlen(view, std::min<uint64_t>(kMemorySize, memory->GetSize())));
    memory->Detach();
  } else {
    *readable = false;
  }
  mutex.Unlock(timeoutMs, timedOut);
  return text;
}

// Clears servers first. When a bad line makes it return false, the entries before that line remain
// in servers.
bool ServerRegistry::GetServers(std::vector<ServerDescriptor>& servers, uint32_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  servers.clear();
  // A local flag lets a timeout be noticed even when the caller passes a null timedOut.
  bool waitRanOut = false;
  bool readable = true;
  std::string text = ReadRegistry(timeoutMs, &waitRanOut, &readable);
  if (waitRanOut) {
    if (timedOut != nullptr) *timedOut = true;
    return false;
  }
  // A registry that could not be locked or mapped is not an empty one.
  if (!readable) return false;
  return DeserializeRegistry(text, servers);
}

// Stops at the first bad line and returns false, so the lines after it are not read.
bool ServerRegistry::DeserializeRegistry(const std::string& text, std::vector<ServerDescriptor>& servers) {
  for (const std::string& line : Split(text, "\n", false)) {
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() < kFieldCount) {
      // The exchange lets only the first syntax error be logged, so repeated reads of the same bad
      // text do not fill the log. WriteRegistry clears the flag, as new text deserves a new
      // report.
      if (!syntaxErrorLogged.exchange(true)) {
        LOG_ERROR("unexpected syntax in line (expected seven or more entries separated by tabs), ignoring: '%s'",
                  line.c_str());
      }
      return false;
    }
    try {
      servers.push_back(ParseFields(fields));
    } catch (const std::exception&) {
      if (!syntaxErrorLogged.exchange(true)) LOG_ERROR("unparseable line, ignoring: '%s'", line.c_str());
      return false;
    }
  }
  return true;
}

std::string ServerRegistry::SerializeRegistry(const std::vector<ServerDescriptor>& servers) {
  std::string text;
  for (const ServerDescriptor& descriptor : servers) text += SerializeServer(descriptor);
  return text;
}

// Replaces the whole text under the mutex. It returns true only if the memory could be mapped and
// the mutex was released again.
bool ServerRegistry::WriteRegistry(const std::string& text, uint32_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  syntaxErrorLogged = false;
  if (!initialized || !memory->Exists()) return false;
  if (!mutex.Lock(timeoutMs, timedOut)) return false;
  char* view = static_cast<char*>(memory->Attach(SharedMemory::Write));
  if (view != nullptr) {
    const uint64_t capacity = memory->GetSize();
    // The extra byte is the closing zero. With a capacity of 100, a text of 100 bytes needs 101
    // and is cut to 99.
    if (text.size() + 1 > capacity) {
      LOG_ERROR("truncating Quenrow Server registry (allocated = %ld; needed = %ld)", static_cast<long>(capacity),
                static_cast<long>(text.size() + 1));
    }
    const size_t length = std::min<uint64_t>(text.size(), capacity - 1);
    memcpy(view, text.data(), length);
    // Zeroing the rest ends the text and removes what a longer, earlier list left behind.
    memset(view + length, 0, capacity - length);
    memory->Detach();
  }
  bool unlocked = mutex.Unlock(timeoutMs, timedOut);
  // Nothing written is not a successful write.
  return view != nullptr && unlocked;
}

bool ServerRegistry::RewriteRegistry(const std::vector<ServerDescriptor>& servers, uint32_t timeoutMs,
                                     bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (!WriteRegistry(SerializeRegistry(servers), timeoutMs, timedOut)) {
    LOG_ERROR("ServerRegistry: failed to rewrite registry");
    return false;
  }
  return true;
}

// Gives the first match in list order and leaves found untouched otherwise. False can mean no
// match or an unreadable list; timedOut singles out the timeout.
bool ServerRegistry::FindServer(const std::function<bool(const ServerDescriptor&)>& matches,
                                ServerDescriptor& found, uint32_t timeoutMs, bool* timedOut) {
  std::vector<ServerDescriptor> servers;
  if (!GetServers(servers, timeoutMs, timedOut)) return false;
  auto match = std::find_if(servers.begin(), servers.end(), matches);
  if (match == servers.end()) return false;
  found = *match;
  return true;
}

bool ServerRegistry::FindServerByName(const std::string& serverName, ServerDescriptor& found, uint32_t timeoutMs,
                                      bool* timedOut) {
  return FindServer([&](const ServerDescriptor& server) { return server.name == serverName; }, found, timeoutMs,
                    timedOut);
}

bool ServerRegistry::FindServerByAddress(const MessageAddress& serverAddress, ServerDescriptor& found,
                                         uint32_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (!ValidateAddress(serverAddress)) return false;
  return FindServer([&](const ServerDescriptor& server) { return server.address == serverAddress; }, found,
                    timeoutMs, timedOut);
}

// Adds the server or replaces the entry with the same name or address. The memory event address is
// checked only by the round trip in WhyUnlistable.
bool ServerRegistry::RegisterServer(const ServerDescriptor& descriptor, uint32_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (!ValidateAddress(descriptor.address) || !ValidateAddress(descriptor.heartbeatAddress)) return false;
  std::string problem = WhyUnlistable(descriptor);
  if (!problem.empty()) {
    LOG_ERROR("Failed to register server '%s': %s", descriptor.name.c_str(), problem.c_str());
    return false;
  }
  return ReadModifyWrite(descriptor, false, timeoutMs, timedOut);
}

bool ServerRegistry::RemoveServer(const ServerDescriptor& descriptor, uint32_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  return ReadModifyWrite(descriptor, true, timeoutMs, timedOut);
}

// The timeout is passed to each lock separately, so it is not a limit for the whole call.
bool ServerRegistry::ReadModifyWrite(const ServerDescriptor& descriptor, bool remove, uint32_t timeoutMs,
                                     bool* timedOut) {
  // Held from the read to the write, so a change made by another process in
  // between is not lost; the locks taken inside are recursive.
  if (!mutex.Lock(timeoutMs, timedOut)) return false;
  std::vector<ServerDescriptor> servers;
  bool readTimedOut = false;
  if (!GetServers(servers, timeoutMs, &readTimedOut)) {
    if (timedOut != nullptr) *timedOut = readTimedOut;
    if (remove) {
      LOG_ERROR("ServerRegistry: trying to rewrite registry that we couldn't read");
    } else {
      LOG_WARNING("ServerRegistry: trying to rewrite registry that we couldn't read");
    }
  }
  auto same = std::find_if(servers.begin(), servers.end(),
                           [&](const ServerDescriptor& server) { return server.DescribesSameServer(descriptor); });
  bool result;
  if (remove && same == servers.end()) {
    // Removing a server that is not listed fails without writing anything.
    result = false;
  } else {
    // Replacing keeps the entry's position and a new one goes last. The order counts, because
    // GetServerAddress takes the first entry.
    if (remove) {
      servers.erase(same);
    } else if (same != servers.end()) {
      *same = descriptor;
    } else {
      servers.push_back(descriptor);
    }
    // A write would cut the text to the memory: an entry that does not fit
    // whole would be lost, or worse, read back as a broken line that ends
    // every reader's list. Removing never makes the text longer.
    const size_t needed = SerializeRegistry(servers).size() + 1;
    // The closing zero is already in needed, so a list that needs exactly kMemorySize still fits.
    if (!remove && needed > kMemorySize) {
      LOG_ERROR("Failed to register server '%s': the registry is full (the list would need %zu of its %llu bytes)",
                descriptor.name.c_str(), needed, static_cast<unsigned long long>(kMemorySize));
      result = false;
    } else {
      result = RewriteRegistry(servers, timeoutMs, timedOut);
    }
  }
  // The only exit after the lock is taken; an early return above would leave the mutex held.
  mutex.Unlock();
  return result;
}

// Replaces the mutex but leaves the memory alone, so the listed servers stay. Delete has to come
// before Create, which would otherwise just open the existing mutex.
void ServerRegistry::Recover() {
  if (!initialized) return;
  mutex.Close();
  if (mutex.Delete()) LOG_VERBOSE("Deleted server registry mutex");
  if (!mutex.Create()) LOG_ERROR("Failed to recreate server registry mutex");
}

bool ServerRegistry::ValidateAddress(const MessageAddress& address) {
  if (address.type == MessageAddress::NONE) {
    LOG_ERROR("Failed to use empty MessageAddress");
    return false;
  }
  if (!address.query.empty()) {
    LOG_ERROR("Failed to use logical MessageAddresses, must use AMessagePipeProvider::Resolve first on %s",
              address.ToString().c_str());
    return false;
  }
  return true;
}

MessageAddress ServerRegistry::GetUserServerAddress() {
  const char* value = getenv("ZQ_DAZ_ADDRESS");
  if (value == nullptr) return MessageAddress();
  MessageAddress address = MessageAddress::FromString(value);
  if (address.type != MessageAddress::NONE) return address;
  try {
    // Called only for its exception when the value does not start with a number. A value of 5000
    // that does not parse as an address becomes localhost:5000.
    std::stoi(value);
    return MessageAddress(MessageAddress::SOCKET, std::string("localhost:") + value, std::string());
  } catch (const std::exception&) {
    LOG_ERROR("Invalid address or port for server: %s", value);
    return MessageAddress();
  }
}

// Tries ZQ_DAZ_ADDRESS, then ZQ_DAZ_NAME, then the first listed server, then the default port on
// localhost.
MessageAddress ServerRegistry::GetServerAddress() {
  MessageAddress address = GetUserServerAddress();
  if (address.type != MessageAddress::NONE) return address;

  const char* serverName = getenv("ZQ_DAZ_NAME");
  if (serverName != nullptr && serverName[0] != '\0') {
    ServerDescriptor found;
    if (Get().FindServerByName(serverName, found, kServerLookupTimeoutMs)) return found.address;
    LOG_ERROR("No running Quenrow server named '%s'", serverName);
    // A server asked for by name is not replaced by another one: the caller gets an empty address.
    return MessageAddress();
  }

  std::vector<ServerDescriptor> servers;
  // An unreadable list and an empty one both lead to the default port below.
  if (Get().GetServers(servers, kServerLookupTimeoutMs) && !servers.empty()) {
    if (servers.size() > 1) {
      LOG_WARNING("More than one Quenrow server is running: set ZQ_DAZ_NAME or ZQ_DAZ_ADDRESS to select one");
    }
    return servers.front().address;
  }
  return MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(kDefaultServerPort), std::string());
}
