/*
 * Lends out ZeroMQ pipes, one for each combination of kind, address and identity, and owns them
 * until they are disposed. A request looks in pipes_ first; on a miss the address is resolved to a
 * concrete one by a cached transport provider, and a factory opens, configures and binds or
 * connects the socket. pipeRecords_ leads from a pipe back to its kind and key, so disposal needs
 * just the pointer. One mutex guards these maps, and the internal helpers that touch them expect
 * it to be held already.
 */
#include "zmqmessagepipeprovider.h"

#include "logger.h"
#include "serverregistry.h"
#include "stringutils.h"
#include "zmqmessagecontext.h"
#include "zmqmessagepipes.h"

namespace {

// Indexed by PipeKind when a pipe is created, so the order has to follow the enumerators.
const char* const kKindNames[] = {"request/reply server", "request/reply client", "event server",
                                  "event listener"};
constexpr int kCreateTries = 5;
constexpr int kRequestReplyTimeoutMs = 60000;
// Events a publisher queues per subscriber before it drops new ones (the
// library's default is 1000): a device's burst of channel data outruns a
// subscriber for a moment without loss.
constexpr int kEventSendHighWaterMark = 10000;

// A socket that drops what it still holds when it closes. The linger is set
// before the socket binds or connects: each connection it makes copies the
// socket's options as they stand then, and a connection whose peer goes away
// just as the socket closes ends by that copy. Set only afterwards, such a
// connection kept the library's default (wait for ever) and waited for a
// message nobody would read again, and closing the library's context then
// never returned.
std::unique_ptr<zmq::socket_t> NewSocket(zmq::context_t& context, zmq::socket_type type) {
  auto socket = std::make_unique<zmq::socket_t>(context, type);
  socket->set(zmq::sockopt::linger, 0);
  return socket;
}

}  // namespace

// The context passes itself while it is still being constructed, so the pointer is stored here and
// not used yet.
ZMQMessagePipeProvider::ZMQMessagePipeProvider(ZMQMessageContext* context)
    : context_(context), remoteDeviceHandler_(std::make_unique<RemoteDeviceHandler>()) {}

// Pipes still lent out are deleted here, so their borrowers must be done with them by then.
ZMQMessagePipeProvider::~ZMQMessagePipeProvider() { Cleanup(); }

AMessageContext* ZMQMessagePipeProvider::GetNativeContext() { return context_; }

ZMQMessagePipeProvider::PipeKey ZMQMessagePipeProvider::MakeKey(const MessageAddress& address,
                                                                const std::string& identity) {
  // The key is built from the address as the caller gave it, not the resolved one. A channel is
  // therefore found again even if its port was renewed while its pipe was being created.
  return PipeKey(static_cast<int>(address.type), address.address, address.query, identity);
}

std::shared_ptr<TransportProvider> ZMQMessagePipeProvider::GetTransportProvider(
    const MessageAddress& address) {
  // The query is left out of the key: all channels of one address share a provider, and with it
  // one table of ports.
  auto key = std::make_pair(address.address, static_cast<int>(address.type));
  auto it = transportProviders_.find(key);
  if (it != transportProviders_.end()) return it->second;
  std::shared_ptr<TransportProvider> provider;
  switch (address.type) {
    case MessageAddress::LOOPBACK:
      provider = std::make_shared<ZMQLoopbackAddressProvider>(address.address);
      break;
    case MessageAddress::SOCKET: {
      std::string host;
      int port = 0;
      // Nothing is cached for text that does not parse, so a later call parses it again and fails
      // the same way.
      if (!ParseHostPort(address.address, host, port)) return nullptr;
      provider = std::make_shared<ZMQSocketAddressProvider>(host, port);
      break;
    }
    default:
      // No transport for NONE, and inter-process addresses never resolve.
      return nullptr;
  }
  transportProviders_[key] = provider;
  return provider;
}

MessageAddress ZMQMessagePipeProvider::Resolve(const MessageAddress& address, bool renew) {
  std::lock_guard<std::mutex> lock(mutex_);
  // LendPipe calls ResolveLocked directly because it already holds this non-recursive mutex; going
  // through Resolve would deadlock.
  return ResolveLocked(address, renew);
}

MessageAddress ZMQMessagePipeProvider::ResolveLocked(const MessageAddress& address, bool renew) {
  std::shared_ptr<TransportProvider> provider = GetTransportProvider(address);
  if (!provider) return MessageAddress();
  // For the socket address "localhost:5570" with query "events", the first call picks a free port,
  // say 41000, and returns "localhost:41000" with an empty query. With no query and no renewal it
  // returns "localhost:5570".
  MessageAddress concrete = provider->GetAddress(address.query, renew);
  ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, "ZMQMessagePipeProvider::Resolve", "Resolved address for %s is %s",
              LoggedText(address.ToString()).c_str(), LoggedText(concrete.ToString()).c_str());
  return concrete;
}

std::string ZMQMessagePipeProvider::GetEndpoint(const MessageAddress& concrete, bool forBind) {
  std::string endpoint;
  switch (concrete.type) {
    case MessageAddress::LOOPBACK:
      endpoint = "inproc://" + concrete.address;
      break;
    case MessageAddress::SOCKET:
      endpoint = "tcp://" + concrete.address;
      break;
    case MessageAddress::IPC:
      endpoint = "ipc://" + concrete.address;
      break;
    default:
      return "";
  }
  if (!concrete.query.empty()) endpoint += "?" + concrete.query;
  if (forBind) {
    // Device request servers take unauthenticated requests: bind the
    // loopback interface, never every interface.
    size_t pos = endpoint.find("localhost");
    if (pos != std::string::npos) endpoint.replace(pos, 9, "127.0.0.1");
  }
  return endpoint;
}

// A missing provider is reported as zmq::error_t, like a failed bind or connect, because that is
// the type ResolveAddressAndCreatePipe catches before it tries again.
void ZMQMessagePipeProvider::BindOrConnect(zmq::socket_t& socket, const MessageAddress& concrete,
                                           bool connect) {
  // Creates and keeps the transport provider of the concrete address.
  if (!GetTransportProvider(concrete)) throw zmq::error_t();
  std::string endpoint = GetEndpoint(concrete, !connect);
  if (connect) {
    socket.connect(endpoint);
  } else {
    socket.bind(endpoint);
  }
}

AMessagePipe* ZMQMessagePipeProvider::ResolveAddressAndCreatePipe(const char* kindName,
                                                                  const MessageAddress& address,
                                                                  const Factory& factory) {
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    // Attempt 0 uses the remembered port; attempts 1 to 4 ask for a new one, which gets a bind
    // past a port that is already taken. A loopback address ignores the renewal, so its retries
    // use the same name.
    MessageAddress concrete = ResolveLocked(address, attempt != 0);
    // An address that cannot be resolved ends the loop at once, without the final error message.
    if (concrete.type == MessageAddress::NONE) return nullptr;
    try {
      return factory(concrete);
    } catch (const zmq::error_t& e) {
      LOG_VERBOSE("failed to create %s socket for %s (%s) #%u: %s", kindName,
                  LoggedText(address.ToString()).c_str(), LoggedText(concrete.ToString()).c_str(),
                  static_cast<unsigned>(attempt), e.what());
    }
  }
  LOG_ERROR("Failed to create %s socket for %s after %u tries", kindName,
            LoggedText(address.ToString()).c_str(), static_cast<unsigned>(kCreateTries));
  return nullptr;
}

// The returned pipe stays owned by this provider and is given back through DisposePipe. The lock
// is held from lookup to registration, so two threads asking for the same pipe cannot create it
// twice.
AMessagePipe* ZMQMessagePipeProvider::LendPipe(PipeKind kind, const MessageAddress& address,
                                               const std::string& identity, bool connect) {
  std::lock_guard<std::mutex> lock(mutex_);
  PipeKey key = MakeKey(address, identity);
  auto& map = pipes_[kind];
  auto found = map.find(key);
  // The connect flag is not part of the key: an existing pipe is returned as it was first set up.
  if (found != map.end()) return found->second;

  zmq::context_t* zmqContext = context_->GetZmqContext();
  // Runs once per attempt, each time with a new socket. Until the pipe takes it over, the socket
  // belongs to the local unique_ptr, so an exception from the bind or connect closes it before the
  // next attempt.
  Factory factory = [&](const MessageAddress& concrete) -> AMessagePipe* {
    std::unique_ptr<zmq::socket_t> socket;
    AMessagePipe* pipe = nullptr;
    switch (kind) {
      case EVENT_LISTENER:
        socket = NewSocket(*zmqContext, zmq::socket_type::sub);
        LOG_TRACE("NEW Sub ZMQ_SOCKET = %p", static_cast<void*>(socket.get()));
        socket->set(zmq::sockopt::routing_id, concrete.ToString());
        BindOrConnect(*socket, concrete, connect);
        pipe = new ZMQMessagePipeEventListener(context_, concrete, std::move(socket), true);
        break;
      case EVENT_SENDER:
        socket = NewSocket(*zmqContext, zmq::socket_type::pub);
        LOG_TRACE("NEW Pub ZMQ_SOCKET = %p", static_cast<void*>(socket.get()));
        // libzmq applies the high-water mark to connections made after it is set, so this has to
        // come before BindOrConnect.
        socket->set(zmq::sockopt::sndhwm, kEventSendHighWaterMark);
        socket->set(zmq::sockopt::routing_id, concrete.ToString());
        BindOrConnect(*socket, concrete, connect);
        pipe = new ZMQMessagePipeEventSender(context_, concrete, std::move(socket), true);
        break;
      case REQREP_CLIENT: {
        socket = NewSocket(*zmqContext, zmq::socket_type::req);
        LOG_TRACE("NEW Req ZMQ_SOCKET = %p, Local Identity = %s", static_cast<void*>(socket.get()),
                  identity.c_str());
        // A request that timed out must not wedge the client: a later request
        // may be sent, and a late answer to the old one is dropped.
        socket->set(zmq::sockopt::req_relaxed, 1);
        socket->set(zmq::sockopt::req_correlate, 1);
        BindOrConnect(*socket, concrete, true);
        // libzmq's default is to wait for ever; with this a blocking receive on the socket gives
        // up after 60000 ms.
        socket->set(zmq::sockopt::rcvtimeo, kRequestReplyTimeoutMs);
        auto* rr = new ZMQMessagePipeRequestReply(context_, concrete, std::move(socket), true, identity);
        rr->SetHostName(ServerRegistry::Get().hostName);
        pipe = rr;
        break;
      }
      case REQREP_SERVER: {
        // A ROUTER socket, with the pipe keeping each request's envelope:
        // a REP socket that drops a peer's message without a delimiter
        // while that peer is leaving loses the answer it sends next, which
        // is another peer's. Peers see the same frames either way.
        socket = NewSocket(*zmqContext, zmq::socket_type::router);
        LOG_TRACE("NEW Rep ZMQ_SOCKET = %p, Local Identity = %s", static_cast<void*>(socket.get()),
                  identity.c_str());
        BindOrConnect(*socket, concrete, false);
        // The limit is on sending here, where the client has it on receiving: a server may sit
        // idle between requests for any length of time.
        socket->set(zmq::sockopt::sndtimeo, kRequestReplyTimeoutMs);
        auto* rr = new ZMQMessagePipeRequestReply(context_, concrete, std::move(socket), true, identity);
        rr->SetHostName(ServerRegistry::Get().hostName);
        pipe = rr;
        break;
      }
    }
    return pipe;
  };
  AMessagePipe* pipe = ResolveAddressAndCreatePipe(kKindNames[kind], address, factory);
  // A failed creation leaves no entry in either map, so the next request for the same key starts
  // over.
  if (pipe == nullptr) return nullptr;
  map[key] = pipe;
  // Both maps are filled together under the lock; DisposeLocked relies on them agreeing.
  pipeRecords_[pipe] = PipeRecord{key, kind};
  return pipe;
}

AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyServer(const MessageAddress& address,
                                                                        const std::string& identity) {
  // A null from LendPipe stays null through the cast, so callers have to check the result.
  return dynamic_cast<AMessagePipeRequestReply*>(LendPipe(REQREP_SERVER, address, identity, false));
}

AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyClient(const MessageAddress& address,
                                                                        const std::string& identity) {
  return dynamic_cast<AMessagePipeRequestReply*>(LendPipe(REQREP_CLIENT, address, identity, true));
}

AMessagePipeEventSender* ZMQMessagePipeProvider::GetEventSender(const MessageAddress& address,
                                                                const std::string& identity, bool connect) {
  // For events the caller chooses the side that binds; a request/reply server always binds and its
  // client always connects.
  return dynamic_cast<AMessagePipeEventSender*>(LendPipe(EVENT_SENDER, address, identity, connect));
}

AMessagePipeEventListener* ZMQMessagePipeProvider::GetEventListener(const MessageAddress& address,
                                                                    const std::string& identity,
                                                                    bool connect) {
  return dynamic_cast<AMessagePipeEventListener*>(LendPipe(EVENT_LISTENER, address, identity, connect));
}

// Deletes the pipe, so the pointer is dead afterwards, for everyone who was lent the same one.
void ZMQMessagePipeProvider::DisposePipe(AMessagePipe* pipe) {
  std::lock_guard<std::mutex> lock(mutex_);
  DisposeLocked(pipe);
}

void ZMQMessagePipeProvider::DisposeLocked(AMessagePipe* pipe) {
  // Logged under the operation that callers use.
  static constexpr const char* kDisposeFunction = "ZMQMessagePipeProvider::DisposePipe";
  auto record = pipeRecords_.find(pipe);
  // The pointer is just looked up so far, not followed, so null or a pipe of another provider ends
  // in this warning.
  if (record == pipeRecords_.end()) {
    ZQ_LOG_FROM(false, LOG_LEVEL_WARNING, kDisposeFunction, "Can't find the message pipe in the reverse map");
    return;
  }
  auto& map = pipes_[record->second.kind];
  auto entry = map.find(record->second.key);
  if (entry == map.end()) {
    ZQ_LOG_FROM(false, LOG_LEVEL_ERROR, kDisposeFunction, "Can't find the message pipe");
  } else {
    ZQ_LOG_FROM(false, LOG_LEVEL_VERBOSE, kDisposeFunction, "Deleting the pipe %p (%s)",
                static_cast<void*>(pipe), LoggedText(pipe->GetAddress().ToString()).c_str());
    // Copied because the pipe is deleted before its address is needed again below.
    const MessageAddress concrete = pipe->GetAddress();
    // This reference points into the record, which is why the record is erased last.
    const PipeKey& key = record->second.key;
    const MessageAddress given(static_cast<MessageAddress::Type>(std::get<0>(key)), std::get<1>(key),
                               std::get<2>(key));
    delete entry->second;
    map.erase(entry);
    DropFreshTransportProvider(given);
    // BindOrConnect made a provider for the concrete address too. If "localhost:5570" with query
    // "events" resolved to "localhost:41000", the provider of the given address holds two ports
    // and stays, so reopening the channel finds 41000 again. The one for "localhost:41000" holds
    // just its default and goes. Without this, each port used would leave an entry behind.
    DropFreshTransportProvider(concrete);
  }
  // Erased even when the pipe was not in its map; the loop in Cleanup ends only because every call
  // removes a record.
  pipeRecords_.erase(record);
}

void ZMQMessagePipeProvider::DropFreshTransportProvider(const MessageAddress& address) {
  auto it = transportProviders_.find(std::make_pair(address.address, static_cast<int>(address.type)));
  if (it != transportProviders_.end() && it->second->IsFresh()) transportProviders_.erase(it);
}

// The pipes stay registered and allocated after Abort, so each still has to be disposed. Holding
// the lock keeps pipes from being added or deleted during the walk.
void ZMQMessagePipeProvider::AbortAllPipes() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int kind : {REQREP_SERVER, REQREP_CLIENT, EVENT_SENDER, EVENT_LISTENER}) {
    for (auto& entry : pipes_[kind]) entry.second->Abort();
  }
}

void ZMQMessagePipeProvider::Cleanup() {
  // The lock is held for the whole teardown, so the loop calls DisposeLocked rather than
  // DisposePipe, which would lock again.
  std::lock_guard<std::mutex> lock(mutex_);
  while (!pipeRecords_.empty()) DisposeLocked(pipeRecords_.begin()->first);
  // With all records gone, whatever is left in these maps had no record and is not deleted here.
  if (!pipes_[0].empty() || !pipes_[1].empty() || !pipes_[2].empty() || !pipes_[3].empty()) {
    LOG_ERROR(
        "Maps are not empty, something is not right..        reqRepServers(%lu),         reqRepClients(%lu), "
        "     "
        "   eventSenders(%lu),         eventListeners(%lu) ",
        static_cast<unsigned long>(pipes_[0].size()), static_cast<unsigned long>(pipes_[1].size()),
        static_cast<unsigned long>(pipes_[2].size()), static_cast<unsigned long>(pipes_[3].size()));
  }
  // Forgets the remembered ports as well: a channel opened after this may get a different one.
  transportProviders_.clear();
  remoteDeviceHandler_->DisconnectAllRemoteClients();
}
